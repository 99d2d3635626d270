#include "store/replacefile.h"

#include "common/cardfile.h"
#include "store/storelock.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

bool syncDownload(QFile *temporary)
{
    if (!temporary)
        return false;
    const QString temporaryName = temporary->fileName();
    // A download already closed is synced through a descriptor of its own.
    if (!temporary->isOpen() && !temporary->open(QIODevice::ReadOnly)) {
        qWarning() << "Cannot bring" << temporaryName << "to the card:" << temporary->errorString()
                   << "- the download stays where it is";
        return false;
    }
    QString why;
    if (!CardFile::sync(*temporary, &why, CardFile::Size::Recorded)) {
        qWarning() << "Cannot bring" << temporaryName << "to the card:" << why << "- the download stays where it is";
        return false;
    }
    return true;
}

bool replaceFile(QFile *temporary, const QString &target, Synced synced)
{
    if (!temporary)
        return false;
    StoreLock lock;

    const QString temporaryName = temporary->fileName();
    if (synced == Synced::NotYet && !syncDownload(temporary)) {
        qWarning() << "Cannot move" << temporaryName << "to" << target << "- it stays as it was";
        return false;
    }

    // A file in the target's place is replaced by the rename in one step:
    // were it removed first, a power cut in between would leave its row
    // without a file. Anything else there has to go first.
    QFile old(target);
    if (old.exists() && !QFileInfo(target).isFile() && !old.remove()) {
        qWarning() << "Couldn't delete file" << target << ":" << old.errorString() << "- the download stays at"
                   << temporaryName;
        return false;
    }

    // The caller's QFile keeps its name: it stands for the temporary file,
    // which is gone after a successful move.
    temporary->close();
    QString why;
    if (CardFile::rename(temporaryName, target, &why))
        return true;
    qWarning() << "Cannot move" << temporaryName << "to" << target << ":" << why
               << "- the download stays where it is";
    return false;
}
