/*
 * Picks the one log line that describes a start's settings file. It returns nothing for a missing
 * file. For a path that is not a regular file, cannot be opened or fails while being read, it
 * returns a message that the file cannot be read. For an empty file, or one where Qt's INI format
 * finds no key, it returns a message that the stored settings are missing. For a file with keys
 * among unreadable lines, it returns a message that those lines are passed over.
 */
#include "common/settings/settingsfilecheck.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

QString withConsequence(const QString &path, const QString &finding)
{
    return QStringLiteral("The settings file \"%1\" %2: the stored settings (the server's address and token, the"
                          " screen code) are not there, and the start goes on without them as a first start")
            .arg(path, finding);
}

// Qt's INI format reads such a file as an empty one; a save over it would
// drop the keys it holds.
QString unreadable(const QString &path, const QString &why)
{
    return withConsequence(path, QStringLiteral("cannot be read (%1)").arg(why))
            + QStringLiteral("; nothing is saved to the file while it cannot be read");
}

} // namespace

QString settingsFileProblem(const QString &path)
{
    const QFileInfo info(path);
    // A dangling link does not "exist" but is a link, so it goes on and fails the file test below
    // as "not a file".
    if (!info.exists() && !info.isSymLink())
        return QString();
    if (!info.isFile())
        return unreadable(path, QStringLiteral("it is not a file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadable(path, file.errorString());
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return unreadable(path, file.errorString());
    // An empty file gets its own wording, before any parse.
    if (text.isEmpty())
        return withConsequence(path, QStringLiteral("is empty"));
    const QSettings settings(path, QSettings::IniFormat);
    const int keys = settings.allKeys().size();
    // This covers text with no key Qt can take, for example only comments; the byte count is given
    // so the report differs from an empty file.
    if (keys == 0)
        return withConsequence(path, QStringLiteral("holds %1 bytes but no setting that can be read").arg(text.size()));
    // Checked only once at least one key was read; that file is still used, so the line warns
    // without the first-start consequence.
    if (settings.status() == QSettings::FormatError)
        return QStringLiteral("The settings file \"%1\" has lines that cannot be read: they are passed over, the %2"
                              " settings that can be read are used")
                .arg(path)
                .arg(keys);
    return QString();
}
