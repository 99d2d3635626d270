/*
 * Converts between the bytes of a QSettings INI file and a map of keys to values, following Qt 5's
 * rules. parse first scans for section headers and joins the bodies of sections named more than
 * once. It then reads each body's lines into keys under the section's prefix, counting the lines
 * it cannot read. write groups keys by their first path part and writes each section's keys in
 * name order. Each value passes through a typed text form (variantText, textValue) and then
 * through C-like escapes (appendEscapedString, unescapeValue), so each writing step has a reading
 * step that must stay its exact inverse.
 */
#include "common/settings/inisettingstext.h"

#include <QDataStream>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>

namespace {

// Uppercase digits for key escapes only; string escapes go through QByteArray::number, which gives
// lowercase.
const char kHexDigits[] = "0123456789ABCDEF";

bool isHexDigit(uint ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Expects a byte that isHexDigit accepted; the last branch takes any other byte as an uppercase
// letter.
uint hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return uint(ch - '0');
    if (ch >= 'a' && ch <= 'f')
        return uint(ch - 'a' + 10);
    return uint(ch - 'A' + 10);
}

// ---- Writing ----------------------------------------------------------------

bool isPlainKeyCharacter(ushort ch)
{
    // The characters written as they are; each other character of a key is percent-encoded, so
    // '=', '[', ']', spaces and the backslash never appear raw.
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'
            || ch == '-' || ch == '.';
}

// A group separator becomes a backslash; what is not a letter, digit, '_',
// '-' or '.' is "%XX" (Latin-1) or "%UXXXX".
void appendEscapedKey(const QString &key, QByteArray &out)
{
    // Example: the key "a b/é" becomes a%20b\%E9, and U+20AC becomes %U20AC; appendUnescapedKey
    // reverses each form.
    for (const QChar c : key) {
        const ushort ch = c.unicode();
        if (ch == '/') {
            out += '\\';
        } else if (isPlainKeyCharacter(ch)) {
            out += char(ch);
        } else if (ch <= 0xFF) {
            out += '%';
            out += kHexDigits[ch >> 4];
            out += kHexDigits[ch & 0xF];
        } else {
            out += "%U";
            // Four hex digits, from the top nibble down, cover one 16-bit code unit, so a
            // character outside the BMP is written as its two surrogates, each in its own %U
            // escape.
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHexDigits[(ch >> shift) & 0xF];
        }
    }
}

// Lowercase and with no leading zeros: 0x01 gives \x1 and 0x7F gives \x7f. The reader takes as
// many hex digits as follow, which is why appendEscapedString escapes the next hex digit.
void appendHexEscape(ushort ch, QByteArray &out)
{
    out += "\\x";
    out += QByteArray::number(ch, 16);
}

// C-like escapes; a hex digit right after a numeric escape is escaped too,
// or it would be read as part of it. Quoted when it holds a separator or
// begins or ends with a space.
void appendEscapedString(const QString &text, QByteArray &out)
{
    // The escaped text starts here in `out`, so the quotes can go around just this value even when
    // `out` already holds the key and '='.
    const int start = out.size();
    bool needsQuotes = false;
    bool afterNumericEscape = false;
    for (const QChar c : text) {
        const ushort ch = c.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        // The flag stays set while hex digits follow, so "\x01AB" becomes \x1\x41\x42 and each
        // digit reads back on its own.
        if (afterNumericEscape && isHexDigit(ch)) {
            appendHexEscape(ch, out);
            continue;
        }
        afterNumericEscape = false;
        switch (ch) {
        // \0 counts as a numeric escape, because the reader goes on taking octal digits after it.
        case 0:
            out += "\\0";
            afterNumericEscape = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        // Left raw, either would end a quoted part or begin an escape when read.
        case '"':
        case '\\':
            out += '\\';
            out += char(ch);
            break;
        default:
            // Control bytes and everything past ASCII are escaped, so the file stays printable
            // ASCII whatever the text holds.
            if (ch < 0x20 || ch >= 0x7F) {
                appendHexEscape(ch, out);
                afterNumericEscape = true;
            } else {
                out += char(ch);
            }
        }
    }
    // The test looks at the escaped bytes: a leading or trailing space is a raw ' ' there, since
    // spaces are never escaped. Example: "a;b" is written "a;b" inside quotes. An empty value
    // stays unquoted.
    if (needsQuotes || (out.size() > start && (out.at(start) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

QString streamedVariant(const QVariant &value, const char *form, QDataStream::Version version)
{
    // The stream's bytes are taken one for one as Latin-1 characters. appendEscapedString then
    // escapes those outside printable ASCII, and streamedValue turns them back with toLatin1 under
    // the same stream version.
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(version);
        stream << value;
    }
    return QLatin1String(form) + QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
}

// A value as text: numbers, booleans and strings as they read, an '@' that
// begins a string doubled, other types in their "@Type(...)" forms.
QString variantText(const QVariant &value)
{
    // Example: the string "@home" is written "@@home" and textValue strips one '@'; the int 5 is
    // written "5" and reads back as the string "5".
    switch (int(value.type())) {
    case QVariant::Invalid:
        return QStringLiteral("@Invalid()");
    case QVariant::ByteArray: {
        const QByteArray bytes = value.toByteArray();
        return QStringLiteral("@ByteArray(") + QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    case QVariant::String:
    case QVariant::LongLong:
    case QVariant::ULongLong:
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::Bool:
    case QVariant::Double:
    case QVariant::KeySequence: {
        QString text = value.toString();
        if (text.contains(QChar::Null))
            return QStringLiteral("@String(") + text + QLatin1Char(')');
        if (text.startsWith(QLatin1Char('@')))
            text.prepend(QLatin1Char('@'));
        return text;
    }
    // Plain numbers separated by spaces, which splitArguments splits again: a rectangle at (1, 2)
    // of size 3 by 4 gives "@Rect(1 2 3 4)".
    case QVariant::Rect: {
        const QRect r = value.toRect();
        return QString::asprintf("@Rect(%d %d %d %d)", r.x(), r.y(), r.width(), r.height());
    }
    case QVariant::Size: {
        const QSize s = value.toSize();
        return QString::asprintf("@Size(%d %d)", s.width(), s.height());
    }
    case QVariant::Point: {
        const QPoint p = value.toPoint();
        return QString::asprintf("@Point(%d %d)", p.x(), p.y());
    }
    // Each streamed form must use the same QDataStream version that textValue passes to
    // streamedValue for the same prefix.
    case QVariant::DateTime:
        return streamedVariant(value, "@DateTime(", QDataStream::Qt_5_6);
    default:
        return streamedVariant(value, "@Variant(", QDataStream::Qt_4_0);
    }
}

void appendValue(const QVariant &value, QByteArray &out)
{
    // A list of one element cannot be told from a plain value in the
    // comma form: it goes whole, in the streamed form.
    const bool asList = value.type() == QVariant::StringList
            || (value.type() == QVariant::List && value.toList().size() != 1);
    if (!asList) {
        appendEscapedString(variantText(value), out);
        return;
    }
    const QVariantList elements = value.toList();
    if (elements.isEmpty()) {
        // What an empty list reads back as.
        out += "@Invalid()";
        return;
    }
    // Each element is escaped and quoted on its own, so a comma inside one is quoted and not read
    // as a separator: the list ["a,b", "c"] gives a quoted a,b followed by ", c".
    for (int i = 0; i < elements.size(); ++i) {
        if (i != 0)
            out += ", ";
        appendEscapedString(variantText(elements.at(i)), out);
    }
}

// ---- Reading ----------------------------------------------------------------

bool isLineSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// The bytes nextLine must stop at; every other byte is passed over with no test of its own.
bool isLineSpecial(char ch)
{
    return ch == '\n' || ch == '\r' || ch == '"' || ch == ';' || ch == '=' || ch == '\\';
}

// One logical line, given as offsets into the data; [start, start + length) leaves out the line
// end or ';' that closed it.
struct Line
{
    int start = 0;
    int length = 0;
    int equals = -1; // the first '=' outside quotes, or -1
};

// The next line from `pos`: from its first byte that is not white space to
// a line end or a ';' outside quotes. A backslash keeps the byte after it
// (an escaped line end continues the line); a comment at the start of a
// line is passed over with the line ends after it. False when nothing is
// left.
bool nextLine(const QByteArray &data, int &pos, Line &line)
{
    const int size = data.size();
    bool inQuotes = false;
    line.equals = -1;
    int start = pos;
    // Blank lines are skipped here too, because line ends count as space.
    while (start < size && isLineSpace(data.at(start)))
        ++start;
    int i = start;
    while (i < size) {
        const char ch = data.at(i++);
        if (!isLineSpecial(ch))
            continue;
        if (ch == '=') {
            if (!inQuotes && line.equals == -1)
                line.equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            // A line end right at the start only happens after a skipped comment; the line then
            // starts past it.
            if (i == start + 1) {
                ++start;
            } else if (!inQuotes) {
                // Steps back so the line end is not part of the line; the next call skips it as
                // leading space.
                --i;
                break;
            }
        } else if (ch == '\\') {
            // The escaped byte is taken whatever it is, so an escaped '"', ';' or '=' neither
            // toggles quotes nor ends the line. A CR LF or LF CR pair after the backslash is taken
            // as one line end.
            if (i < size) {
                const char escaped = data.at(i++);
                if (i < size) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else { // ';'
            // A ';' that begins a line is a comment: the bytes up to its line end are skipped and
            // the line starts over from there. Elsewhere an unquoted ';' ends the line, so "key=v
            // ; note" gives the value "v", and the next call takes "; note" as a comment.
            if (i == start + 1) {
                while (i < size && data.at(i) != '\n' && data.at(i) != '\r')
                    ++i;
                start = i;
            } else if (!inQuotes) {
                --i;
                break;
            }
        }
    }
    pos = i;
    line.start = start;
    line.length = i - start;
    // A length of zero means only space and comments were left, with pos at the end.
    return line.length > 0;
}

// Appends the key of data[from, to): a backslash is a group separator,
// "%XX" and "%UXXXX" are characters; anything else is Latin-1.
void appendUnescapedKey(const QByteArray &data, int from, int to, QString &key)
{
    int i = from;
    while (i < to) {
        const char ch = data.at(i);
        if (ch == '\\') {
            key += QLatin1Char('/');
            ++i;
            continue;
        }
        // A '%' in the last position is kept as it is.
        if (ch != '%' || i == to - 1) {
            // Latin-1: each byte is one character, so "%E9" and a raw 0xE9 byte give the same key.
            key += QLatin1Char(ch);
            ++i;
            continue;
        }
        int firstDigit = i + 1;
        int digits = 2;
        // "%U" takes four digits, so "%U20AC" gives U+20AC.
        if (data.at(i + 1) == 'U') {
            ++firstDigit;
            digits = 4;
        }
        bool ok = false;
        // An escape cut short by the end, or one whose digits do not parse, keeps the '%' as a
        // plain character and goes on with the next byte: "a%zz" stays "a%zz".
        const int code = firstDigit + digits > to ? 0 : data.mid(firstDigit, digits).toInt(&ok, 16);
        if (!ok) {
            key += QLatin1Char('%');
            ++i;
            continue;
        }
        key += QChar(ushort(code & 0xFFFF));
        i = firstDigit + digits;
    }
}

// Stops at `limit`, so spaces that an escape or a closing quote put before it are kept.
void chopTrailingSpaces(QString &text, int limit)
{
    int n = text.size() - 1;
    while (n >= limit && (text.at(n) == QLatin1Char(' ') || text.at(n) == QLatin1Char('\t')))
        text.truncate(n--);
}

// Gives 0 for a code with no one-character meaning; the caller then tries numeric escapes and line
// continuations.
char simpleEscape(char code)
{
    switch (code) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
        return code;
    default:
        return 0;
    }
}

// The value of data[from, to): quotes, escapes and a continued line as Qt
// reads them, spaces around an unquoted element cut. Returns whether it is
// a list (an unquoted comma), then in `list`; else the text is in `text`.
bool unescapeValue(const QByteArray &data, int from, int to, bool utf8, QString &text, QStringList &list)
{
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;
    // Reached the end inside an escape: nothing is cut.
    bool cut = true;
    int i = from;
    const auto skipSpaces = [&] {
        while (i < to && (data.at(i) == ' ' || data.at(i) == '\t'))
            ++i;
    };
    // Spaces and tabs after the '=' are never part of the value.
    skipSpaces();
    // Spaces before it were written on purpose (escaped or quoted).
    int cutLimit = text.size();
    while (i < to) {
        const char ch = data.at(i);
        if (ch == '\\') {
            ++i;
            if (i >= to) {
                cut = false;
                break;
            }
            const char code = data.at(i++);
            if (const char plain = simpleEscape(code)) {
                text += QLatin1Char(plain);
            } else if ((code == 'x' && i < to && isHexDigit(uchar(data.at(i)))) || (code >= '0' && code <= '7')) {
                // The digits run as long as they last, and only the low 16 bits are kept: "\x41"
                // and "\101" both give 'A'.
                const bool hex = code == 'x';
                uint value = hex ? 0 : uint(code - '0');
                while (i < to && (hex ? isHexDigit(uchar(data.at(i))) : (data.at(i) >= '0' && data.at(i) <= '7'))) {
                    value = hex ? (value << 4) + hexValue(data.at(i)) : (value << 3) + uint(data.at(i) - '0');
                    ++i;
                }
                text += QChar(ushort(value & 0xFFFF));
                if (i >= to) {
                    cut = false;
                    break;
                }
            } else if (code == 'x' && i >= to) {
                cut = false;
                break;
            } else if (code == '\n' || code == '\r') {
                // A continued line; its line end may be two bytes.
                if (i < to) {
                    const char next = data.at(i);
                    if ((next == '\n' || next == '\r') && next != code)
                        ++i;
                }
            }
            // Any other escaped byte is dropped.
            cutLimit = text.size();
        } else if (ch == '"') {
            // Quotes toggle. A value that holds any quote is never trimmed at its end, so a quoted
            // " a " keeps both of its spaces. After a closing quote, the spaces up to the next
            // text are skipped.
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                skipSpaces();
                cutLimit = text.size();
            }
        } else if (ch == ',' && !inQuotes) {
            // Each element is trimmed on its own unless it had a quote. The first comma turns the
            // value into a list: "a , b" gives ["a", "b"].
            if (!quoted)
                chopTrailingSpaces(text, cutLimit);
            if (!isList) {
                isList = true;
                list.clear();
            }
            list.append(text);
            text.clear();
            quoted = false;
            ++i;
            skipSpaces();
            cutLimit = text.size();
        } else {
            // A run of plain bytes up to the next byte the loop must look at. A comma inside
            // quotes starts such a run, so it stays in the text. The stop bytes are all ASCII, so
            // a UTF-8 sequence is never split between runs.
            int j = i + 1;
            while (j < to && data.at(j) != '\\' && data.at(j) != '"' && data.at(j) != ',')
                ++j;
            if (utf8)
                text += QString::fromUtf8(data.constData() + i, j - i);
            else
                text += QString::fromLatin1(data.constData() + i, j - i);
            i = j;
        }
    }
    if (cut && !quoted)
        chopTrailingSpaces(text, cutLimit);
    // With commas, the last element is added here: "a," gives ["a", ""].
    if (isList)
        list.append(text);
    return isList;
}

// "@Type(a b c)": the words between the parentheses; `open` is the index
// of '('.
QStringList splitArguments(const QString &text, int open)
{
    // Splits at every space, so "1  2" gives three words; the word before ')' is added when the
    // ')' is reached.
    QStringList arguments;
    QString word;
    for (int i = open + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(')')) {
            arguments.append(word);
        } else if (c == QLatin1Char(' ')) {
            arguments.append(word);
            word.clear();
        } else {
            word.append(c);
        }
    }
    return arguments;
}

// Turns the text after the prefix, ')' included, back into the stream's bytes; the variant is read
// from their start.
QVariant streamedValue(const QString &text, int offset, QDataStream::Version version)
{
    QByteArray bytes = text.mid(offset).toLatin1();
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    stream.setVersion(version);
    QVariant value;
    stream >> value;
    return value;
}

QVariant textValue(const QString &text)
{
    // Text without a leading '@' is a plain string; numbers and booleans stay strings here.
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.endsWith(QLatin1Char(')'))) {
        // 11 and 8 are the lengths of the prefixes; the last character, the ')', is dropped.
        if (text.startsWith(QLatin1String("@ByteArray(")))
            return text.mid(11, text.size() - 12).toLatin1();
        if (text.startsWith(QLatin1String("@String(")))
            return text.mid(8, text.size() - 9);
        if (text.startsWith(QLatin1String("@Variant(")))
            return streamedValue(text, 9, QDataStream::Qt_4_0);
        if (text.startsWith(QLatin1String("@DateTime(")))
            return streamedValue(text, 10, QDataStream::Qt_5_6);
        // The index of '(' is passed: 5 in "@Rect(" and "@Size(", 6 in "@Point(". A wrong number
        // of words falls through, and the text is kept as a string.
        if (text.startsWith(QLatin1String("@Rect("))) {
            const QStringList a = splitArguments(text, 5);
            if (a.size() == 4)
                return QRect(a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt());
        } else if (text.startsWith(QLatin1String("@Size("))) {
            const QStringList a = splitArguments(text, 5);
            if (a.size() == 2)
                return QSize(a.at(0).toInt(), a.at(1).toInt());
        } else if (text.startsWith(QLatin1String("@Point("))) {
            const QStringList a = splitArguments(text, 6);
            if (a.size() == 2)
                return QPoint(a.at(0).toInt(), a.at(1).toInt());
        } else if (text == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    // Undoes the doubling of a leading '@'; any other '@' form not matched above is kept as the
    // text it is.
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    return text;
}

// A list stays a string list unless an element has a "@Type(...)" form.
QVariant listValue(const QStringList &elements)
{
    // An element starting with "@@" loses one '@' in the string list. The first element with any
    // other '@' start turns the whole list into a QVariantList, with each element read by
    // textValue from the untouched input: ["@@a", "@Size(1 2)"] gives ["@a", QSize(1, 2)].
    QStringList strings = elements;
    for (int i = 0; i < strings.size(); ++i) {
        if (!strings.at(i).startsWith(QLatin1Char('@')))
            continue;
        if (strings.at(i).size() >= 2 && strings.at(i).at(1) == QLatin1Char('@')) {
            strings[i].remove(0, 1);
            continue;
        }
        QVariantList values;
        values.reserve(elements.size());
        for (const QString &element : elements)
            values.append(textValue(element));
        return values;
    }
    return strings;
}

// The keys of one section's lines, below its prefix ("" or "name/").
void parseSection(const QString &prefix, const QByteArray &data, bool utf8, IniSettingsText::Parsed &parsed)
{
    int pos = 0;
    Line line;
    while (nextLine(data, pos, line)) {
        // A line with no '=' outside quotes is counted and skipped.
        if (line.equals == -1) {
            ++parsed.unreadableLines;
            continue;
        }
        int keyEnd = line.equals;
        // The key ends before the spaces and tabs ahead of its '='; nextLine already skipped those
        // in front of it.
        while (keyEnd > line.start && (data.at(keyEnd - 1) == ' ' || data.at(keyEnd - 1) == '\t'))
            --keyEnd;
        QString key = prefix;
        appendUnescapedKey(data, line.start, keyEnd, key);
        QString text;
        QStringList list;
        const bool isList = unescapeValue(data, line.equals + 1, line.start + line.length, utf8, text, list);
        // insert replaces, so a key given twice keeps its last value. Sections are read in name
        // order, so a later section wins over an earlier one for the same key.
        parsed.values.insert(key, isList ? listValue(list) : textValue(text));
    }
}

} // namespace

IniSettingsText::Parsed IniSettingsText::parse(const QByteArray &text)
{
    Parsed parsed;
    // A byte order mark makes the values' bytes UTF-8 (keys stay Latin-1).
    const bool utf8 = text.startsWith("\xEF\xBB\xBF");
    // The lines of each section, those of a section named twice together;
    // the sections are read in the order of their names.
    QMap<QString, QByteArray> sections;
    // A section named twice has its bodies joined by a line end, so the last line of one cannot
    // run into the first line of the next.
    const auto addToSection = [&](const QString &prefix, const QByteArray &lines) {
        QByteArray &data = sections[prefix];
        if (!data.isEmpty())
            data += '\n';
        data += lines;
    };
    QString prefix;
    int sectionStart = 0;
    int pos = utf8 ? 3 : 0;
    Line line;
    // This pass only finds section headers; key lines are read afterwards, section by section.
    while (nextLine(text, pos, line)) {
        if (text.at(line.start) != '[')
            continue;
        // The lines since the last header belong to the section read so far; lines before any
        // header belong to the section without a name.
        addToSection(prefix, text.mid(sectionStart, line.start - sectionStart));
        const int close = text.indexOf(']', line.start);
        QByteArray name;
        // A header with no ']' on its line is counted as unreadable, but it still names a section,
        // running from the '[' to the end of the line.
        if (close == -1 || close >= line.start + line.length) {
            ++parsed.unreadableLines;
            name = text.mid(line.start + 1, line.length - 1);
        } else {
            name = text.mid(line.start + 1, close - line.start - 1);
        }
        name = name.trimmed();
        // "general" in any case is the section for keys without a group.
        if (qstricmp(name.constData(), "general") == 0) {
            prefix.clear();
        } else {
            prefix.clear();
            // "[%General]" is the group named "General".
            if (qstricmp(name.constData(), "%general") == 0)
                prefix = QString::fromLatin1(name.constData() + 1);
            else
                appendUnescapedKey(name, 0, name.size(), prefix);
            // The group name becomes a prefix: under "[a%20b]", each key becomes "a b/key".
            prefix += QLatin1Char('/');
        }
        // The next section's body starts after the end of the header line.
        sectionStart = pos;
    }
    // The last section's body runs to the end of the text.
    addToSection(prefix, text.mid(sectionStart));
    for (auto it = sections.cbegin(); it != sections.cend(); ++it)
        parseSection(it.key(), it.value(), utf8, parsed);
    return parsed;
}

QByteArray IniSettingsText::write(const QSettings::SettingsMap &values)
{
    // A key's first part is its section; keys with none are "[General]".
    QMap<QString, QSettings::SettingsMap> sections;
    // Keys are split at the first '/': "a/b/c" goes under the section "a" as "b/c", which
    // appendEscapedKey writes as b\c.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        if (slash == -1)
            sections[QString()].insert(it.key(), it.value());
        else
            sections[it.key().left(slash)].insert(it.key().mid(slash + 1), it.value());
    }
    QByteArray out;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        QByteArray header;
        // The empty group sorts first in the map, so "[General]" is always the first section when
        // it is present.
        appendEscapedKey(section.key(), header);
        // A group spelled "general" in any case gets "[%General]", so parse does not take it for
        // the section of keys without a group.
        if (header.isEmpty())
            header = "[General]";
        else if (qstricmp(header.constData(), "general") == 0)
            header = "[%General]";
        else
            header = '[' + header + ']';
        // A blank line goes between sections, and none goes before the first.
        if (section != sections.cbegin())
            out += '\n';
        out += header;
        out += '\n';
        // Keys within a section come in name order, because SettingsMap is a QMap.
        for (auto it = section.value().cbegin(); it != section.value().cend(); ++it) {
            appendEscapedKey(it.key(), out);
            out += '=';
            appendValue(it.value(), out);
            out += '\n';
        }
    }
    return out;
}
