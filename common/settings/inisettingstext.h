#pragma once

#include <QByteArray>
#include <QSettings>

// The text of a settings file in QSettings' INI form, as Qt 5 reads and
// writes it without a text codec: what is not printable ASCII is escaped,
// keys are percent-encoded, a group is a section, values are typed by their
// "@Type(...)" forms. A settings format of the application's own reads every
// file Qt wrote exactly as Qt reads it, and writes what Qt reads back the
// same (the bytes Qt writes for keys it did not read from a file: sections
// and keys in the order of their names).
class IniSettingsText
{
public:
    struct Parsed
    {
        QSettings::SettingsMap values;
        // Lines that are neither a key, a section nor a comment (a value
        // with no '=', a section with no ']'): passed over, as Qt does.
        int unreadableLines = 0;
    };

    static Parsed parse(const QByteArray &text);
    static QByteArray write(const QSettings::SettingsMap &values);
};
