// The settings file's INI text, measured against Qt's own INI format on the
// same values and texts: what the daemon's format writes is what Qt writes,
// and what it reads from any text is what Qt reads.
#include "common/settings/inisettingstext.h"

#include "tests/support/qstringprinters.h"

#include <QDate>
#include <QDebug>
#include <QDateTime>
#include <QFile>
#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QTemporaryDir>
#include <QTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <random>

namespace {

QString describe(const QVariant &value)
{
    QString text;
    QDebug(&text) << value;
    return text;
}

// Type and value, so that an int read back as text counts as a difference.
bool sameValue(const QVariant &a, const QVariant &b)
{
    return a.userType() == b.userType() && a == b;
}

class IniText : public ::testing::Test
{
protected:
    // A file of its own for every use: Qt keeps what it read of a file by
    // its name for the rest of the process.
    QString freshPath()
    {
        return m_directory.filePath(QStringLiteral("f%1.ini").arg(m_files++));
    }

    // The bytes Qt's INI format writes for the values, set in this order.
    QByteArray qtWrites(const QVector<QPair<QString, QVariant>> &values)
    {
        const QString path = freshPath();
        {
            QSettings settings(path, QSettings::IniFormat);
            for (const auto &value : values)
                settings.setValue(value.first, value.second);
            settings.sync();
            EXPECT_EQ(settings.status(), QSettings::NoError);
        }
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // What Qt's INI format reads from the text: every key it lists that a
    // handle can ask for, with its value.
    QSettings::SettingsMap qtReads(const QByteArray &text)
    {
        const QString path = freshPath();
        {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        QSettings settings(path, QSettings::IniFormat);
        QSettings::SettingsMap values;
        for (const QString &key : settings.allKeys()) {
            if (askable(key))
                values.insert(key, settings.value(key));
        }
        return values;
    }

    // A key a handle can ask for: Qt cuts slashes at either end and merges
    // double ones before it looks a key up.
    static bool askable(const QString &key)
    {
        return !key.isEmpty() && !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/'))
                && !key.contains(QLatin1String("//"));
    }

    static QSettings::SettingsMap askableOnly(const QSettings::SettingsMap &values)
    {
        QSettings::SettingsMap result;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (askable(it.key()))
                result.insert(it.key(), it.value());
        }
        return result;
    }

    static void expectSameValues(const QSettings::SettingsMap &ours, const QSettings::SettingsMap &qt)
    {
        EXPECT_EQ(ours.keys(), qt.keys());
        for (auto it = qt.cbegin(); it != qt.cend(); ++it) {
            const QVariant value = ours.value(it.key());
            EXPECT_TRUE(sameValue(value, it.value()))
                    << it.key().toStdString() << ": ours " << describe(value).toStdString() << ", Qt's "
                    << describe(it.value()).toStdString();
        }
    }

    QTemporaryDir m_directory;
    int m_files = 0;
};

// What a reader gets back where it is not the value itself: Qt's form
// cannot tell a number or a one-element text list from a text, nor an empty
// list from no value.
struct ReadBack
{
    bool asWritten = true;
    QVariant value;
    // The key read back, where it is not the key written.
    QString key;
};

ReadBack asText(const QString &text)
{
    return {false, text, {}};
}

struct ValueCase
{
    const char *name;
    QString key;
    QVariant value;
    ReadBack readBack;
};

// Keys the daemon and its settings application store, and every form a
// value takes in the file.
std::vector<ValueCase> valueCases()
{
    const QDateTime local(QDate(2024, 5, 1), QTime(22, 30, 15, 250), Qt::LocalTime);
    QString withNull = QStringLiteral("a");
    withNull += QChar(0);
    withNull += QStringLiteral("b");
    return {
        {"url", QStringLiteral("apiRoot"), QStringLiteral("https://api.kivara.invalid/api/v4"), {}},
        {"token", QStringLiteral("apiToken"), QStringLiteral("t0ken/with+signs=="), {}},
        {"empty", QStringLiteral("wifiNetwork"), QString(), {}},
        {"padded", QStringLiteral("padded"), QStringLiteral("  two spaces  "), {}},
        {"separators", QStringLiteral("separators"), QStringLiteral("a;b,c=d"), {}},
        {"quotesAndBackslashes", QStringLiteral("quoted"), QStringLiteral("say \"hi\" C:\\dir\\"), {}},
        {"controls", QStringLiteral("controls"), QStringLiteral("line\nnext\ttab\r\a\b\f\v\x01\x1f end"), {}},
        {"nul", QStringLiteral("nul"), withNull, {}},
        {"hexDigitAfterEscape", QStringLiteral("hexAfter"), QStringLiteral("\x01" "f00\x7f" "9"), {}},
        {"latin1", QStringLiteral("productCode"), QStringLiteral("K\u00e4se-\u00ff"), {}},
        {"beyondLatin1", QStringLiteral("showcaseCode"), QStringLiteral("\u03a9-\u20ac-\U0001F600"), {}},
        {"at", QStringLiteral("at"), QStringLiteral("@home"), {}},
        {"atAt", QStringLiteral("atAt"), QStringLiteral("@@twice"), {}},
        {"looksLikeAForm", QStringLiteral("form"), QStringLiteral("@Invalid()"), {}},
        {"int", QStringLiteral("maxLogFilesNum"), 100, asText(QStringLiteral("100"))},
        {"negative", QStringLiteral("timeCorrection"), -3600000, asText(QStringLiteral("-3600000"))},
        {"uint", QStringLiteral("fileserverPort"), 4000000000u, asText(QStringLiteral("4000000000"))},
        {"longLong", QStringLiteral("maxLogsSize"), qlonglong(1) << 40, asText(QStringLiteral("1099511627776"))},
        {"boolTrue", QStringLiteral("isMainComputer"), true, asText(QStringLiteral("true"))},
        {"boolFalse", QStringLiteral("isFirstRun"), false, asText(QStringLiteral("false"))},
        {"double", QStringLiteral("ratio"), 0.1, asText(QStringLiteral("0.1"))},
        {"isoDateText", QStringLiteral("updateRequestedAt"), local.toString(Qt::ISODateWithMs), {}},
        {"dateTime", QStringLiteral("firstRunAt"), local, {}},
        {"dateTimeUtc", QStringLiteral("utcAt"), QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC), {}},
        {"dateTimeZone", QStringLiteral("zoneAt"),
         QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), QTimeZone(QByteArrayLiteral("Europe/Berlin"))), {}},
        {"date", QStringLiteral("date"), QDate(2019, 10, 1), {}},
        {"time", QStringLiteral("time"), QTime(10, 0, 0, 500), {}},
        {"bytes", QStringLiteral("bytes"), QByteArray("\x00\x01\xff bin\n", 8), {}},
        {"textList", QStringLiteral("list"),
         QStringList{QStringLiteral("a"), QStringLiteral("b c"), QStringLiteral(" d "), QStringLiteral("e,f"),
                     QStringLiteral("@g")},
         {}},
        {"emptyList", QStringLiteral("emptyList"), QStringList(), ReadBack{false, QVariant(), {}}},
        {"oneElementList", QStringLiteral("oneList"), QStringList{QStringLiteral("x")}, asText(QStringLiteral("x"))},
        {"variantList", QStringLiteral("variantList"),
         QVariantList{1, QStringLiteral("two"), 3.5, QDate(2020, 2, 29)}, {}},
        {"oneElementVariantList", QStringLiteral("variantOne"), QVariantList{5}, {}},
        {"map", QStringLiteral("map"),
         QVariantMap{{QStringLiteral("k"), 1}, {QStringLiteral("l"), QStringLiteral("v")}}, {}},
        {"rect", QStringLiteral("rect"), QRect(1, -2, 30, 40), {}},
        {"size", QStringLiteral("size"), QSize(1920, 1080), {}},
        {"point", QStringLiteral("point"), QPoint(-5, 7), {}},
        {"invalid", QStringLiteral("invalid"), QVariant(), {}},
        {"group", QStringLiteral("screen/width"), 1920, asText(QStringLiteral("1920"))},
        {"deepGroup", QStringLiteral("a/b/c"), QStringLiteral("deep"), {}},
        {"groupNamedGeneral", QStringLiteral("General/x"), QStringLiteral("g"), {}},
        // Qt's own section name for it, read back with a capital.
        {"groupNamedgeneral", QStringLiteral("general/y"), QStringLiteral("lower"),
         ReadBack{true, {}, QStringLiteral("General/y")}},
        {"keyWithSpace", QStringLiteral("with space"), QStringLiteral("s"), {}},
        {"keyWithSpecials", QStringLiteral("per%cent;=,\"\\[x]"), QStringLiteral("s"), {}},
        {"keyBeyondAscii", QStringLiteral("\u00fcmlaut-\u03a9"), QStringLiteral("u"), {}},
        {"keyPlainCharacters", QStringLiteral("dotted.key-name_1"), QStringLiteral("p"), {}},
    };
}

// Each value alone: the same bytes as Qt's, and read back as Qt reads it.
TEST_F(IniText, eachValueIsWrittenAndReadAsQtDoes)
{
    for (const ValueCase &c : valueCases()) {
        SCOPED_TRACE(c.name);
        const QByteArray qt = qtWrites({{c.key, c.value}});
        const QByteArray ours = IniSettingsText::write({{c.key, c.value}});
        EXPECT_EQ(ours, qt) << "ours:\n" << ours.toStdString() << "\nQt's:\n" << qt.toStdString();
        const IniSettingsText::Parsed parsed = IniSettingsText::parse(qt);
        EXPECT_EQ(parsed.unreadableLines, 0);
        const QVariant expected = c.readBack.asWritten ? c.value : c.readBack.value;
        const QString key = c.readBack.key.isEmpty() ? c.key : c.readBack.key;
        ASSERT_TRUE(parsed.values.contains(key)) << parsed.values.keys().join(' ').toStdString();
        EXPECT_TRUE(sameValue(parsed.values.value(key), expected))
                << describe(parsed.values.value(key)).toStdString() << " for " << describe(expected).toStdString();
        expectSameValues(parsed.values, qtReads(ours));
    }
}

// A whole file: sections in the order of their names, keys in theirs, as
// Qt writes the keys of a file it writes anew.
TEST_F(IniText, aWholeFileIsWhatQtWrites)
{
    QSettings::SettingsMap values;
    for (const ValueCase &c : valueCases())
        values.insert(c.key, c.value);
    // The order Qt keeps for keys set anew: the keys without a group, then
    // the groups, each in the order of the names.
    QVector<QPair<QString, QVariant>> ordered;
    for (const bool grouped : {false, true}) {
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (it.key().contains(QLatin1Char('/')) == grouped)
                ordered.append({it.key(), it.value()});
        }
    }
    const QByteArray qt = qtWrites(ordered);
    const QByteArray ours = IniSettingsText::write(values);
    EXPECT_EQ(ours, qt) << "ours:\n" << ours.toStdString() << "\nQt's:\n" << qt.toStdString();
    expectSameValues(IniSettingsText::parse(qt).values, qtReads(qt));
    expectSameValues(qtReads(ours), qtReads(qt));
}

// Texts that Qt did not write (by hand, by other programs, damaged):
// comments, quotes, continued lines, escapes, sections named twice, byte
// order marks, lines with no '='. A fixed seed, so that a failure can be
// repeated.
TEST_F(IniText, anyTextIsReadAsQtReadsIt)
{
    const char *const pieces[] = {
        "[", "]", "[General]", "[%General]", "[general]", "[sec]", "[a%20b]", "[x\\y]", "=", "==", ";", ",", ", ",
        "\"", "\\", "\\\n", "\\\r\n", "\\x41", "\\x", "\\x4g", "\\101", "\\1777", "\\0", "\\n", "\\t",
        "\\a", "\\?", "\\'", "\\\"", "\\\\", "\\q", "\n", "\r\n", "\r", " ", "\t", "%", "%4", "%41",
        "%U03A9", "%U", "%zz", "@", "@@", "@Invalid()", "@ByteArray(", "@ByteArray(b)", "@String(s)",
        "@Rect(1 2 3 4)", "@Size(5 6)", "@Point(7 8)", "@Rect(1 2)", ")", "(", "key", "k", "v", "value", "a/b", "0",
        "7", "f", "F", "x", "\xc3\xa4", "\xff", "\x01", "general",
    };
    constexpr int kPieces = int(sizeof(pieces) / sizeof(pieces[0]));
    std::mt19937 random(20240501);
    std::uniform_int_distribution<int> pieceOf(0, kPieces - 1);
    std::uniform_int_distribution<int> lengthOf(1, 40);
    std::uniform_int_distribution<int> percent(0, 99);
    constexpr int kTexts = 3000;
    int differing = 0;
    for (int n = 0; n < kTexts; ++n) {
        QByteArray text;
        if (percent(random) < 5)
            text += "\xEF\xBB\xBF";
        const int length = lengthOf(random);
        for (int i = 0; i < length; ++i) {
            // Mostly lines of a key, an '=' and a value.
            if (percent(random) < 30)
                text += "\nk" + QByteArray::number(i % 4) + '=';
            text += pieces[pieceOf(random)];
        }
        const QSettings::SettingsMap qt = qtReads(text);
        const QSettings::SettingsMap ours = askableOnly(IniSettingsText::parse(text).values);
        bool same = ours.keys() == qt.keys();
        for (auto it = qt.cbegin(); same && it != qt.cend(); ++it)
            same = sameValue(ours.value(it.key()), it.value());
        if (!same && ++differing <= 5) {
            ADD_FAILURE() << "text " << n << ": " << text.toPercentEncoding().toStdString();
            expectSameValues(ours, qt);
        }
    }
    EXPECT_EQ(differing, 0) << "of " << kTexts << " texts";
}

// Lines that are neither a key, a section nor a comment are counted.
TEST_F(IniText, unreadableLinesAreCounted)
{
    struct Case
    {
        QByteArray text;
        int keys;
        int unreadable;
    };
    const Case cases[] = {
        {QByteArray("[General]\nkey=1\n; a comment\n"), 1, 0},
        {QByteArray("key=1\nno equals sign\n"), 1, 1},
        {QByteArray("[unclosed\nkey=1\n"), 1, 1},
        {QByteArray(4, '\0'), 0, 1},
        {QByteArray(), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toPercentEncoding().toStdString());
        const IniSettingsText::Parsed parsed = IniSettingsText::parse(c.text);
        EXPECT_EQ(parsed.values.size(), c.keys);
        EXPECT_EQ(parsed.unreadableLines, c.unreadable);
    }
}

} // namespace
