// The run's downloads: the price tag, logos, icons and content files, one at
// a time, each into a ".part" file first, with retries and alternative links.

#include "serversync/updater.h"

#include "common/cardfile.h"
#include "common/datahome.h"
#include "common/report/raven.h"
#include "serversync/downloadfailure.h"
#include "serversync/downloadfile.h"
#include "serversync/downloadresult.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/loggedreply.h"
#include "serversync/requestattributes.h"
#include "store/datamanager.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <limits>

namespace {

// The suffix's character count (5) is what the icon handler chops off to get the final name.
const char kPartSuffix[] = ".part";
const char kPricetagFile[] = "pricetag.png";
const char kPricetagTemporary[] = "pricetag.part";
// Files read back for hashing are read 64 KiB at a time.
constexpr qint64 kHashChunk = 1 << 16;

// Reports at error level, located under "updater" like the state reports.
void reportError(const char *function, int line, const QString &message)
{
    qapp_raven(Raven::Error, Raven::locationInfo("updater", function, line)) << message << Raven::send;
}

// The manager attaches the download's target file to the request. This is null when no file is
// attached or when the object is not a QFile.
QFile *temporaryFile(const QNetworkRequest &request)
{
    return qobject_cast<QFile *>(RequestAttribute::targetFile(request));
}

// A request for a URL other than http(s) is never sent: the manager's reply
// finishes at once with this error and without a file.
bool isRefused(const QNetworkReply *reply)
{
    return reply->error() == QNetworkReply::ProtocolUnknownError;
}

// Whether everything received reached the disk. A write that failed while
// the data arrived aborts the reply, but not one of the last piece, drained
// after the reply has finished; one that failed on the last flush leaves
// the file's error set.
bool isWritten(QFile *file)
{
    // A DownloadFile records a failed write that its reply could not abort; any other QFile is
    // judged only by its flush and error state.
    const auto *download = qobject_cast<const DownloadFile *>(file);
    if (download && download->hasFailedWrite())
        return false;
    return file->flush() && file->error() == QFileDevice::NoError;
}

// Lower-case hexadecimal MD5 of the first `size` bytes of the file: the
// digest taken while the download was written when it covers them all,
// otherwise read back in chunks; empty when the file cannot be read back.
QString md5Hex(QFile *file, qint64 size)
{
    // Only the digest kept while writing is used here when it covers the asked size; otherwise the
    // file is hashed again from its start.
    if (const auto *download = qobject_cast<const DownloadFile *>(file)) {
        const QString written = download->writtenMd5(size);
        if (!written.isEmpty())
            return written;
    }
    if (!file->isReadable() || !file->seek(0))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 left = size;
    // Example: 150000 bytes are read as 65536, 65536 and 18928. A read that comes back empty
    // before size is reached makes the whole result empty.
    while (left > 0) {
        const QByteArray chunk = file->read(qMin(left, kHashChunk));
        if (chunk.isEmpty())
            return QString();
        hash.addData(chunk);
        left -= chunk.size();
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Puts the finished download in place of target in one step: readers see
// the old file or the new one, never none, and a failed move keeps the old
// one. Its bytes are on the card before it takes the name, and the name
// before anything reads it as stored (common/cardfile.h).
bool moveOver(QFile *file, const QString &target, QString *problem)
{
    // The bytes are synced before the file is closed, and it is renamed only after that, so the
    // final name never points at unsynced data.
    const QString source = file->fileName();
    if (!CardFile::sync(*file, problem, CardFile::Size::Recorded))
        return false;
    file->close();
    return CardFile::rename(source, target, problem);
}

// An empty path, or a file already gone, is passed over quietly; a failed removal is only logged.
void removeTemporary(const QString &path)
{
    QFile file(path);
    if (!path.isEmpty() && file.exists() && !file.remove())
        qWarning() << "Cannot remove temporary file" << path << ":" << file.errorString()
                   << "- it goes at the next start";
}

QString dataHomeFile(const char *name)
{
    return QDir(dataHomeDirectory()).filePath(QLatin1String(name));
}

// A request with no retry count reads as 0.
int retriesOf(const QNetworkRequest &request)
{
    return request.attribute(RequestAttribute::RetryCount).toInt();
}

// The kinds of content the store makes file names for.
bool isKnownContentType(kivara::ContentType::type type)
{
    switch (type) {
    case kivara::ContentType::VIDEO:
    case kivara::ContentType::UPDATE:
    case kivara::ContentType::TEMPLATE:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- Common rules ---------------------------------------------------------

bool Updater::isFailedReply(QNetworkReply *reply) const
{
    // Refused, cancelled and non-http replies are given up at once, and so is an HTTP 404.
    // Anything else is retried until the failing request already carried a count above 2. Counts
    // 0, 1, 2 and 3 make four attempts in all.
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::OperationCanceledError: // the inactivity abort and write failures
    case QNetworkReply::ProtocolUnknownError:   // a link that is not http(s)
        return true;
    default:
        break;
    }
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qWarning() << "HttpStatusCode" << httpStatus;
    if (httpStatus == 404)
        return true;
    return retriesOf(reply->request()) > 2;
}

// The wait is the delay the request carries, or the default one, and the next wait stored on it is
// that wait times count. With 1000 ms, the waits of retries 1, 2 and 3 are 1000, 1000 and 2000 ms.
void Updater::retry(QNetworkRequest request, int count, Family family)
{
    request.setAttribute(RequestAttribute::RetryCount, count);
    const QVariant delay = request.attribute(RequestAttribute::RetryDelay);
    const int wait = delay.isValid() ? delay.toInt() : retryDelay();
    request.setAttribute(RequestAttribute::RetryDelay, wait * count);
    // Only one retry may be scheduled at a time; a second request to retry while one waits is
    // logged and dropped.
    if (retryPending) {
        qWarning() << "A retry is already scheduled; not retrying" << loggedUrl(request.url());
        return;
    }
    qDebug() << "Retry" << count << "of" << loggedUrl(request.url()) << "in" << wait << "ms";
    retryPending = true;
    // The retry restarts the family's start step with the updated request, unless the run ended
    // during the wait. A logo or icon retry applies to whatever is first in its queue then.
    QTimer::singleShot(wait, this, [this, request, family] {
        retryPending = false;
        if (isOver())
            return;
        switch (family) {
        case Family::Content:
            startDownloadRequest(request);
            break;
        case Family::Logo:
            if (!logoQueue.isEmpty())
                startLogoDownloadRequest(request, logoQueue.first());
            break;
        case Family::Icon:
            if (!iconQueue.isEmpty())
                startIconDownloadRequest(request, iconQueue.first());
            break;
        case Family::Pricetag:
            startPricetagDownloadRequest(request);
            break;
        }
    });
}

// ---- Content --------------------------------------------------------------

void Updater::fetchNextContent()
{
    // The rotation's items are downloaded first, then the shared queue. fetchingShared sends
    // stored items of that second pass to the shared-only collection.
    if (isOver())
        return;
    probeStep("fetchNextContent");
    if (contentQueue.isEmpty()) {
        if (sharedContentQueue.isEmpty()) {
            qInfo() << "Fetched all content";
            status(tr("Fetched all content"));
            fetchingShared = false;
            // Unused files are removed before the outcome is decided, so even a failed run gives
            // back the card's room.
            removeUnusedFiles();
            if (rotationPending && contentWriteFailed) {
                // The previous rotation plays on; the failed run's retry
                // brings the new one as soon as its files fit.
                qWarning() << "None of the new rotation's videos could be stored; the run counts as failed";
                status(tr("Couldn't store the new content"));
                setState(Failed);
                return;
            }
            // On a device that is not the main computer, setState() moves straight on to Finished.
            // A meta run selects no content, reaches this point with both queues empty and removes
            // nothing.
            setState(ContentHandled);
            // Still in that state only on the main computer.
            if (state == ContentHandled)
                sendLocalLinksOrFinish();
            return;
        }
        contentQueue = sharedContentQueue;
        sharedContentQueue.clear();
        fetchingShared = true;
        qInfo() << "Rotation content fetched. Fetching shared content...";
    }

    const kivara::Content &item = contentQueue.first();
    if (!isKnownContentType(item.type)) {
        // A newer server's kind of content, which this version neither
        // stores nor plays: nothing went wrong, and it is left alone.
        qDebug() << "Content" << item.id << "is of a type this version does not know, skipping";
        contentQueue.removeFirst();
        emit startFetchingNextContent();
        return;
    }
    if (dataManager->generateContentFileName(item).isEmpty()) {
        // Nowhere to put it: not one byte of it is fetched, and it counts
        // as a download given up.
        qWarning() << "Content" << item.id << "has no file name, skipping";
        dataManager->setErrors(kivara::Errors::DOWNLOAD_FROM_SERVER);
        contentQueue.removeFirst();
        emit startFetchingNextContent();
        return;
    }
    // Each item starts with its own links, an empty broken-link list and one chance to make room
    // on the card.
    contentLinks = QList<std::string>(item.links.begin(), item.links.end());
    brokenLinks.clear();
    roomReclaimed = false;
    QTimer::singleShot(itemPause(), this, [this] {
        if (!isOver())
            emit startFetchFromNextLink();
    });
}

// When the links are used up the item is dropped. The download error flag is set only if the item
// had links to try, so an item with none is passed over silently.
void Updater::fetchFromNextLink()
{
    if (isOver())
        return;
    probeStep("fetchFromNextLink");
    if (contentQueue.isEmpty()) {
        emit startFetchingNextContent();
        return;
    }
    if (contentLinks.isEmpty()) {
        const kivara::Content item = contentQueue.takeFirst();
        if (!item.links.empty()) {
            qWarning() << "Content" << item.id << "could not be fetched from any of its links";
            dataManager->setErrors(kivara::Errors::DOWNLOAD_FROM_SERVER);
        }
        brokenLinks.clear();
        emit startFetchingNextContent();
        return;
    }

    // takeFirst() means each link is tried once per item; that link's retries reuse the request
    // through retry() and do not go back to this list.
    QNetworkRequest request(QUrl(QString::fromStdString(contentLinks.takeFirst()), QUrl::TolerantMode));
    request.setAttribute(RequestAttribute::Type, int(kivara::REQUEST_TYPE::REQUEST_CONTENT));
    // Backs off as every download does: a link that failed now (a cut
    // connection, a server error) is no better a moment later.
    request.setAttribute(RequestAttribute::RetryDelay, retryDelay());
    startDownloadRequest(request);
}

// A new link's request has no retry count and no result yet. A retry is a copy of the earlier
// request, so it keeps both and reuses the same DownloadResult.
void Updater::startDownloadRequest(QNetworkRequest req)
{
    if (isOver() || contentQueue.isEmpty())
        return;
    if (!req.attribute(RequestAttribute::RetryCount).isValid())
        req.setAttribute(RequestAttribute::RetryCount, 0);
    // One report per link: a retry carries the one of its first attempt.
    if (!RequestAttribute::downloadResult(req))
        RequestAttribute::setDownloadResult(req, new DownloadResult(this));

    // The number shown is the attempt on this link, that is the retry count plus one.
    status(tr("Downloading content from link №%1 %2").arg(retriesOf(req) + 1).arg(req.url().host()));
    const QString path = dataManager->generateContentFileName(currentContent()) + QLatin1String(kPartSuffix);
    // If the download cannot even be set up, the run fails at once instead of trying the next
    // link.
    if (!networkManager->downloadToFile(req, path)) {
        status(tr("Couldn't download file"));
        qCritical() << "Could not create download request" << loggedUrl(req.url());
        reportError("startDownloadRequest", __LINE__,
                    QStringLiteral("Could not download file %1").arg(loggedUrl(req.url())));
        setState(Failed);
    }
}

// A refused link (not http(s)) arrives with no file. It then counts as unwritten with size 0 and
// is given up for the next link; a missing file in any other case fails the run.
void Updater::finishedContentDownloadRequest(QNetworkReply *reply)
{
    const QNetworkRequest request = reply->request();
    const QString url = loggedUrl(request.url());
    QFile *file = temporaryFile(request);
    if (!file && !isRefused(reply)) {
        qCritical() << "No temporary file associated with request" << url;
        status(tr("Couldn't download content"));
        reportError("finishedContentDownloadRequest", __LINE__,
                    QStringLiteral("No temporary file associated with request %1").arg(url));
        setState(Failed);
        return;
    }
    // A late reply after the queue has emptied is only cleaned up.
    if (contentQueue.isEmpty()) {
        delete file;
        return;
    }

    const kivara::Content item = currentContent();
    const QString temporaryName = file ? file->fileName()
                                       : dataManager->generateContentFileName(item) + QLatin1String(kPartSuffix);
    const qint64 size = file ? file->size() : 0;
    const bool written = file && isWritten(file);
    if (file && !written) {
        qWarning() << "Could not write" << temporaryName << ":" << file->errorString();
        contentWriteFailed = true;
    }

    bool verified = false;
    // The digest is compared only for a reply without error whose data all reached the card.
    if (reply->error() == QNetworkReply::NoError && written) {
        // Hexadecimal digits mean the same in either case.
        verified = md5Hex(file, size).compare(QString::fromStdString(item.checksum), Qt::CaseInsensitive) == 0;
        if (!verified) {
            qWarning() << "Checksum mismatch for content" << item.id << "fetched from" << url;
            reportError("finishedContentDownloadRequest", __LINE__,
                        QStringLiteral("Checksum mismatch for content %1 fetched from %2")
                            .arg(item.id)
                            .arg(url));
        }
    }

    if (verified) {
        qInfo() << "Downloaded file" << item.id << "from" << url;
        const qint64 tookTime = requestElapsedMsecs(request);
        // Special content goes to its own collection whichever pass it comes in.
        const DataManager::ContentCollection collection = item.isSpecial
            ? DataManager::Special
            : (fetchingShared ? DataManager::SharedOnly : DataManager::SelfUsed);
        // Only what the store has taken is reported; the item stays current
        // until then.
        if (dataManager->addContent(item, file, collection)) {
            contentQueue.removeFirst();
            ++fetchedContent;
            noteContentStored(item, collection);
            reportStoredContent(item, request, size, tookTime);
        } else {
            qWarning() << "The store refused content" << item.id << "from" << url << ", trying next link";
            status(tr("Couldn't download content %1, trying next link").arg(item.id));
            giveUpLink(request, temporaryName);
        }
    } else {
        warnDownloadFailure(reply, size);
        const int count = retriesOf(request) + 1;
        if (!written && reclaimRoomFor(reply, file)) {
            // Room was made: the same attempt once more, from the start.
            qWarning() << "Content" << item.id << "did not fit; trying" << url << "again after making room";
            removeTemporary(temporaryName);
            QTimer::singleShot(0, this, [this, request] {
                if (!isOver())
                    startDownloadRequest(request);
            });
        } else if (!written || isFailedReply(reply)) {
            qWarning() << "Failed to get content " << item.id << "from" << url << "after" << count
                       << "retries, skipping";
            status(tr("Couldn't download content %1, trying next link").arg(item.id));
            giveUpLink(request, temporaryName);
        } else {
            qWarning() << "Failed to get content " << item.id << "from" << url << "retrying";
            status(tr("Couldn't download content %1, retrying").arg(item.id));
            retry(request, count, Family::Content);
        }
    }
    // The file object is deleted whichever branch was taken, once the store or the rename code has
    // had its turn with it.
    delete file;
}

// The link is recorded so that the report of the item that is finally stored lists it. Its result
// is released because the next link's request gets a new one.
void Updater::giveUpLink(const QNetworkRequest &request, const QString &temporaryName)
{
    brokenLinks.append(DownloadResult::linkText(request.url()));
    removeTemporary(temporaryName);
    if (DownloadResult *result = RequestAttribute::downloadResult(request))
        result->deleteLater();
    emit startFetchFromNextLink();
}

// Without a result the next item starts directly. A stored report is sent, and the answer's
// arrival in finishedRequest() starts the next item.
void Updater::reportStoredContent(const kivara::Content &item, const QNetworkRequest &request, qint64 size,
                                  qint64 tookTime)
{
    DownloadResult *result = RequestAttribute::downloadResult(request);
    if (!result) {
        brokenLinks.clear();
        emit startFetchingNextContent();
        return;
    }
    result->from_link = DownloadResult::linkText(request.url());
    // Clamped so a very long download cannot overflow the report's int field.
    result->took_time = int(qMin<qint64>(tookTime, std::numeric_limits<int>::max()));
    result->size = size;
    result->showcase = DownloadResult::showcaseNumber(dataManager->showcaseCode());
    result->wifi = dataManager->wifiNetwork();
    result->broken_links = brokenLinks;
    brokenLinks.clear();
    // Its answer starts the next item.
    QNetworkReply *sent = api->onDownloaded(item.id, *result);
    // Example: 2500 ms shows as 2 s, and anything up to 1000 ms shows as 1 s.
    const int seconds = result->took_time <= 1000 ? 1 : result->took_time / 1000;
    status(tr("Downloaded content %1 in %2 sec").arg(item.id).arg(seconds));
    result->deleteLater();
    // When nothing was sent, no answer will arrive to move on, so the next item starts here.
    if (!sent)
        emit startFetchingNextContent();
}

// ---- Logos ----------------------------------------------------------------

void Updater::fetchNextLogo()
{
    if (isOver())
        return;
    probeStep("fetchNextLogo");
    // Once all logos are done the run enters LogosHandled and goes on to the icons.
    if (logoQueue.isEmpty()) {
        setState(LogosHandled);
        status(tr("Fetched all logos"));
        qInfo() << "Fetched all logos";
        emit startFetchingNextIcon();
        return;
    }
    const kivara::Logo logo = logoQueue.first();
    QNetworkRequest request(QUrl(QString::fromStdString(logo.source), QUrl::TolerantMode));
    request.setAttribute(RequestAttribute::Type, int(kivara::REQUEST_TYPE::REQUEST_LOGO));
    startLogoDownloadRequest(request, logo);
}

// A logo with no file name is dropped from the queue and flagged as a download error. The download
// otherwise goes to its final name with ".part" appended.
void Updater::startLogoDownloadRequest(QNetworkRequest req, const kivara::Logo &logo)
{
    if (isOver())
        return;
    const QString target = dataManager->generateLogoFileName(logo);
    if (target.isEmpty()) {
        qWarning() << "Logo" << loggedUrl(QUrl(QString::fromStdString(logo.source), QUrl::TolerantMode))
                   << "has no file name, skipping";
        dataManager->setErrors(kivara::Errors::DOWNLOAD_FROM_SERVER);
        if (!logoQueue.isEmpty())
            logoQueue.removeFirst();
        emit startFetchingNextLogo();
        return;
    }
    if (!networkManager->downloadToFile(req, target + QLatin1String(kPartSuffix))) {
        qCritical() << "Could not create download request" << loggedUrl(req.url());
        status(tr("Couldn't download logo"));
        setState(Failed);
    }
}

void Updater::finishedLogoDownloadRequest(QNetworkReply *reply)
{
    const QNetworkRequest request = reply->request();
    const QString url = loggedUrl(request.url());
    QFile *file = temporaryFile(request);
    if (!file && !isRefused(reply)) {
        qCritical() << "No temporary file associated with request" << url;
        status(tr("Couldn't download logo"));
        setState(Failed);
        return;
    }
    if (logoQueue.isEmpty()) {
        delete file;
        return;
    }

    const QString temporaryName = file ? file->fileName() : QString();
    const bool written = file && isWritten(file);
    // The logo leaves the queue before it is saved; a save the store refuses removes the .part and
    // goes on to the next logo.
    if (reply->error() == QNetworkReply::NoError && written) {
        qInfo() << "Downloaded logo from" << url;
        status(tr("Downloaded logo"));
        const kivara::Logo logo = logoQueue.takeFirst();
        if (dataManager->saveLogoFile(logo, file))
            ++fetchedLogos;
        else
            removeTemporary(temporaryName);
        emit startFetchingNextLogo();
    } else {
        warnDownloadFailure(reply, file ? file->size() : 0);
        // HTTP 416 is "range not satisfiable"; removing the .part means a retry does not meet the
        // same file again.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 416)
            removeTemporary(temporaryName);
        const int count = retriesOf(request) + 1;
        if (!written || isFailedReply(reply)) {
            qWarning() << "Failed to get logo from" << url << "after" << count << "retries, skipping";
            status(tr("Couldn't download logo"));
            removeTemporary(temporaryName);
            logoQueue.removeFirst();
            emit startFetchingNextLogo();
        } else {
            qWarning() << "Failed to get logo from" << url << "retrying";
            status(tr("Couldn't download logo, retrying"));
            retry(request, count, Family::Logo);
        }
    }
    delete file;
}

// ---- Icons ----------------------------------------------------------------

void Updater::fetchNextIcon()
{
    if (isOver())
        return;
    probeStep("fetchNextIcon");
    // Once all icons are done the run enters IconsHandled, tells the store, and goes on to the
    // content.
    if (iconQueue.isEmpty()) {
        setState(IconsHandled);
        status(tr("Fetched all icons"));
        qInfo() << "Fetched all icons";
        dataManager->iconsDownloaded();
        emit startFetchingNextContent();
        return;
    }
    const QString iconUrl = iconQueue.first();
    QNetworkRequest request(QUrl(iconUrl, QUrl::TolerantMode));
    request.setAttribute(RequestAttribute::Type, int(kivara::REQUEST_TYPE::REQUEST_ICON));
    startIconDownloadRequest(request, iconUrl);
}

void Updater::startIconDownloadRequest(QNetworkRequest req, const QString &iconUrl)
{
    if (isOver())
        return;
    // An icon with no file name is dropped from the queue and flagged as a download error.
    const QString target = dataManager->generateIconFileName(iconUrl);
    if (target.isEmpty()) {
        qWarning() << "Icon" << loggedUrl(QUrl(iconUrl, QUrl::TolerantMode)) << "has no file name, skipping";
        dataManager->setErrors(kivara::Errors::DOWNLOAD_FROM_SERVER);
        if (!iconQueue.isEmpty())
            iconQueue.removeFirst();
        emit startFetchingNextIcon();
        return;
    }
    if (!networkManager->downloadToFile(req, target + QLatin1String(kPartSuffix))) {
        qCritical() << "Could not create download request" << loggedUrl(req.url());
        status(tr("Couldn't download icon"));
        setState(Failed);
    }
}

void Updater::finishedIconDownloadRequest(QNetworkReply *reply)
{
    const QNetworkRequest request = reply->request();
    const QString url = loggedUrl(request.url());
    QFile *file = temporaryFile(request);
    if (!file && !isRefused(reply)) {
        qCritical() << "No temporary file associated with request" << url;
        status(tr("Couldn't download icon"));
        setState(Failed);
        return;
    }
    if (iconQueue.isEmpty()) {
        delete file;
        return;
    }

    const QString temporaryName = file ? file->fileName() : QString();
    const bool written = file && isWritten(file);
    if (reply->error() == QNetworkReply::NoError && written) {
        qInfo() << "Downloaded icon from" << url;
        // The final name is the .part name with its suffix chopped off.
        QString target = temporaryName;
        target.chop(int(sizeof(kPartSuffix)) - 1);
        QString problem;
        if (!moveOver(file, target, &problem)) {
            // Not left behind as a ".part" file; the previous icon stays.
            qWarning() << "Failed to rename icon file from " << temporaryName << ":" << problem;
            removeTemporary(temporaryName);
        } else {
            ++fetchedIcons;
        }
        // The icon leaves the queue whether or not the rename worked, so a failed rename is not
        // downloaded again in this run.
        iconQueue.removeFirst();
        emit startFetchingNextIcon();
    } else {
        warnDownloadFailure(reply, file ? file->size() : 0);
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 416)
            removeTemporary(temporaryName);
        const int count = retriesOf(request) + 1;
        // As for logos: an unwritten download, or one isFailedReply() gives up, skips the icon;
        // anything else is retried with a growing wait.
        if (!written || isFailedReply(reply)) {
            qWarning() << "Failed to get icon from" << url << "after" << count << "retries, skipping";
            status(tr("Couldn't download icon"));
            removeTemporary(temporaryName);
            iconQueue.removeFirst();
            emit startFetchingNextIcon();
        } else {
            qWarning() << "Failed to get icon from" << url << "retrying";
            retry(request, count, Family::Icon);
        }
    }
    delete file;
}

// ---- Price tag ------------------------------------------------------------

void Updater::startPricetagDownloadRequest(QNetworkRequest req)
{
    // The price tag is always downloaded to one fixed .part name in the data home.
    if (isOver())
        return;
    if (!networkManager->downloadToFile(req, dataHomeFile(kPricetagTemporary))) {
        qCritical() << "Could not create download request" << loggedUrl(req.url());
        status(tr("Couldn't download pricetag"));
        setState(Failed);
    }
}

// There is no queue here, only a single price tag. Success puts it in place and goes on to the
// logos; every failure, a failed move included, goes through the retry rules below.
void Updater::finishedPricetagDownloadRequest(QNetworkReply *reply)
{
    const QNetworkRequest request = reply->request();
    const QString url = loggedUrl(request.url());
    QFile *file = temporaryFile(request);
    if (!file && !isRefused(reply)) {
        qCritical() << "No temporary file associated with request" << url;
        status(tr("Couldn't download pricetag"));
        reportError("finishedPricetagDownloadRequest", __LINE__,
                    QStringLiteral("No temporary file associated with request %1").arg(url));
        setState(Failed);
        return;
    }

    const QString temporaryName = file ? file->fileName() : dataHomeFile(kPricetagTemporary);
    const bool written = file && isWritten(file);
    if (reply->error() == QNetworkReply::NoError && written) {
        QString problem;
        if (moveOver(file, dataHomeFile(kPricetagFile), &problem)) {
            fetchedPricetag = true;
            delete file;
            emit startFetchingNextLogo();
            return;
        }
        // The previous price tag stays; the download counts as failed.
        qWarning() << "Cannot put the price tag in place:" << problem;
    }

    warnDownloadFailure(reply, file ? file->size() : 0);
    const int count = retriesOf(request) + 1;
    // A price tag that could not be put in place is retried like a failed
    // download (its reply has no error, so only the count decides).
    if (!written || isFailedReply(reply)) {
        qWarning() << "Failed to get pricetag from server after" << count << "retries, skipping"
                   << loggedUrl(request.url());
        status(tr("Couldn't download pricetag"));
        removeTemporary(temporaryName);
        // A meta run finishes after the price tag is given up, as it does when there is none;
        // other runs go on to the logos.
        if (updateType == UpdateSlot::Meta)
            setState(Finished);
        else
            emit startFetchingNextLogo();
    } else {
        qWarning() << "Failed to get pricetag, retrying" << loggedUrl(request.url());
        status(tr("Couldn't download pricetag retrying"));
        retry(request, count, Family::Pricetag);
    }
    delete file;
}
