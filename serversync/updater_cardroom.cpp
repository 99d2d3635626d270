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
    // The download's announced length, less what its ".part" holds now
    // (removed before the next attempt); everything unused when unknown.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 wanted = length.isValid() ? qMax<qint64>(0, length.toLongLong() - file->size()) + kRoomMargin : -1;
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
