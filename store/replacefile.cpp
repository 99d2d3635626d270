#include "store/replacefile.h"

#include "common/cardfile.h"
#include "store/storelock.h"

#include <QDebug>
#include <QFile>

bool replaceFile(QFile *temporary, const QString &target)
{
    if (!temporary)
        return false;
    StoreLock lock;

    const QString temporaryName = temporary->fileName();
    // A download already closed is synced through a descriptor of its own.
    if (!temporary->isOpen() && !temporary->open(QIODevice::ReadOnly)) {
        qWarning() << "Cannot move" << temporaryName << "to" << target << ":" << temporary->errorString()
                   << "- the download stays where it is";
        return false;
    }
    QString why;
    if (!CardFile::sync(*temporary, &why, CardFile::Size::Recorded)) {
        qWarning() << "Cannot bring" << temporaryName << "to the card:" << why << "- the download stays where it is,"
                   << target << "as it was";
        return false;
    }

    QFile old(target);
    if (old.exists() && !old.remove()) {
        qWarning() << "Couldn't delete file" << target << ":" << old.errorString() << "- the download stays at"
                   << temporaryName;
        return false;
    }

    // The caller's QFile keeps its name: it stands for the temporary file,
    // which is gone after a successful move.
    temporary->close();
    if (CardFile::rename(temporaryName, target, &why))
        return true;
    // Moved, but its new name may not be on the card: it takes its old one
    // back, so that nothing names it.
    if (!QFile::exists(temporaryName) && !QFile::rename(target, temporaryName))
        qWarning() << "Cannot move" << target << "back to" << temporaryName;
    qWarning() << "Cannot move" << temporaryName << "to" << target << ":" << why
               << "- the download stays where it is";
    return false;
}
