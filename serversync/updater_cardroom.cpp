// The card's room during a run: the new rotation taking over once it has a
// video stored, and the removal of files that nothing plays or shares.

#include "serversync/updater.h"

#include "store/datamanager.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>

#include <cerrno>

namespace {

// Room kept beyond a download's own length for what the run writes beside
// it (the database, the log).
constexpr qint64 kRoomMargin = 256 * 1024;

// Whether the write failed because the file system was full.
bool lacksRoom(const QFile *file)
{
    const QString error = file->errorString();
    if (error == qt_error_string(ENOSPC) || error == qt_error_string(EDQUOT))
        return true;
    // A write cut short without an error of its own, on a card with no
    // room left.
    QStorageInfo storage(file->fileName());
    return storage.isValid() && storage.bytesAvailable() < kRoomMargin;
}

// Closes and removes a download's file, so that its blocks are free (an
// open file keeps them even once removed). One that cannot be removed is
// only logged: the download's own clearing tries again after the reclaim.
void giveBackPart(QFile *file)
{
    file->close();
    if (file->exists() && !file->remove())
        qWarning() << "Cannot remove" << file->fileName() << "to make room:" << file->errorString();
}

} // namespace

void Updater::noteContentStored(const kivara::Content &item, int collection)
{
    if (!rotationPending || collection != DataManager::SelfUsed || item.type != kivara::ContentType::VIDEO)
        return;
    if (dataManager->replaceRotation(pendingNamed, pendingPlayorder)) {
        rotationPending = false;
        pendingNamed.clear();
        pendingPlayorder.clear();
    }
}

bool Updater::reclaimRoomFor(QNetworkReply *reply, QFile *file)
{
    if (roomReclaimed || !contentSelected || !file || !lacksRoom(file))
        return false;
    roomReclaimed = true;
    // The failed ".part" goes first: on a card it filled, the room it took
    // is all there is, and the store's removal of rows needs some of it for
    // the database's log before any file can go.
    giveBackPart(file);
    // The download's announced length; everything unused when unknown.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 wanted = length.isValid() ? length.toLongLong() + kRoomMargin : -1;
    const DataManager::RemovedFiles removed = dataManager->removeUnusedFiles(wanted, namedIds);
    noteRemoved(removed.count, removed.bytes);
    return removed.count > 0;
}

void Updater::removeUnusedFiles()
{
    if (!contentSelected)
        return;
    const DataManager::RemovedFiles removed = dataManager->removeUnusedFiles(-1, namedIds);
    // The line that ends the run says what went.
    noteRemoved(removed.count, removed.bytes);
}

void Updater::noteRemoved(int count, qint64 bytes)
{
    removedFiles += count;
    removedBytes += bytes;
}
