#pragma once

// What Qt's INI format reads of a settings file, as a process that has never
// read it would, and what a save left beside it.

#include "tests/support/testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The keys and values of `bytes` as Qt's INI format reads them, from a file
// of a name this process has not read (a handle of the settings' own name
// would be served from the process's copy).
inline QSettings::SettingsMap qtReadsOf(const QByteArray &bytes)
{
    static int copies = 0;
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("copy%1.ini").arg(copies++));
    if (!writeFile(path, bytes))
        return {};
    const QSettings copy(path, QSettings::IniFormat);
    QSettings::SettingsMap values;
    for (const QString &key : copy.allKeys())
        values.insert(key, copy.value(key));
    return values;
}

// The names in the settings' directory besides the file itself.
inline QStringList besidesTheFile(const QString &path)
{
    QStringList names = QFileInfo(path).dir().entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.removeAll(QFileInfo(path).fileName());
    return names;
}
