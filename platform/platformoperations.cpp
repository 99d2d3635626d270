/*
 * Board operations that are stubs here: each returns 0 (getIdleTime returns -1.0), and three of
 * them log a warning on every call. Only removeDir does work, removing a tree depth first.
 */
#include "platform/platformoperations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

double getIdleTime()
{
    return -1.0;
}

int runKVAutoupdate(const QString &source)
{
    Q_UNUSED(source)
    return 0;
}

int runTimeCorrectionTask()
{
    qWarning() << "runScheduledTask in not supported for this platform yet";
    return 0;
}

int runInstallerDeletion()
{
    qWarning() << "runScheduledTask in not supported for this platform yet";
    return 0;
}

int removeScheduledShutdown()
{
    qWarning() << "Schedule shutdown in not supported for this platform yet";
    return 0;
}

bool removeDir(const QString &path)
{
    QDir dir(path);
    if (!dir.exists())
        return true;

    // Hidden and system entries are listed too, or they would stay and the final rmdir would fail.
    // The dot entries are left out so the walk never climbs to the parent.
    const QFileInfoList entries = dir.entryInfoList(
            QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDir::DirsFirst);
    for (const QFileInfo &entry : entries) {
        // A link to a directory elsewhere is not part of this tree: only the
        // link goes.
        const bool removed = entry.isDir() && !entry.isSymLink()
                ? removeDir(entry.absoluteFilePath())
                : QFile::remove(entry.absoluteFilePath());
        if (!removed)
            return false;
    }
    // rmdir takes only an empty directory, which this one is once every entry is gone.
    return QDir().rmdir(path);
}
