#include "store/replacefile.h"

#include "store/storelock.h"

#include <QDebug>
#include <QFile>

bool replaceFile(QFile *temporary, const QString &target)
{
    if (!temporary)
        return false;
    StoreLock lock;

    QFile old(target);
    if (old.exists() && !old.remove()) {
        qWarning() << "Couldn't delete file" << target << ":" << old.errorString() << "- the download stays at"
                   << temporary->fileName();
        return false;
    }

    // Closing flushes what the download still buffers. The caller's QFile
    // keeps its name: it stands for the temporary file, which is gone after a
    // successful move.
    const QString temporaryName = temporary->fileName();
    temporary->close();
    // A rename within the directory is instant; across file systems Qt
    // copies and removes the source, and cleans up a partial copy itself.
    QFile download(temporaryName);
    if (download.rename(target))
        return true;
    qWarning() << "Cannot move" << temporaryName << "to" << target << ":" << download.errorString()
               << "- the download stays where it is";
    return false;
}
