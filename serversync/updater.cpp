// The update run: its start, the server's answer and the run's states.

#include "serversync/updater.h"

#include "common/datahome.h"
#include "common/report/raven.h"
#include "common/settings/settingsfile.h"
#include "platform/platformoperations.h"
#include "serversync/commandhandler.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/requestattributes.h"
#include "store/datamanager.h"
#include "syncmodel/servercode.h"

#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <new>

namespace {

// These waits are process-wide and shared by every Updater. They are atomic so that a setter on
// one thread and a run on another can use them without a lock. The item pause and the retry delay
// are read each time they are used; the progress window is read once, in run().
std::atomic<int> itemPauseMs{Updater::DefaultItemPauseMs};
std::atomic<int> retryDelayMs{Updater::DefaultRetryDelayMs};
std::atomic<int> progressWindowMs{Updater::DefaultProgressWindowMs};

// A function-local static exists before its first use, whatever order the other statics of the
// program are initialised in.
QMutex &probeMutex()
{
    static QMutex mutex;
    return mutex;
}

// Holds the test probe; it is read and written only under probeMutex().
std::function<void(const char *)> &stepProbe()
{
    static std::function<void(const char *)> probe;
    return probe;
}

// Without a probe no step takes the lock.
std::atomic<bool> probeSet{false};

// Removed from the data home whenever the answer names no price tag, so that a stale one is not
// kept.
const char kPricetagFile[] = "pricetag.png";

// Sends one report at the given level, located as "updater" plus the calling function and line.
void report(Raven::RavenLevel level, const char *function, int line, const QString &message)
{
    qapp_raven(level, Raven::locationInfo("updater", function, line)) << message << Raven::send;
}

} // namespace

// Below 0 restores the default, but 0 is kept. A pause of 0 starts the first link of an item on
// the next pass of the event loop.
void Updater::setItemPause(int msecs)
{
    itemPauseMs = msecs < 0 ? DefaultItemPauseMs : msecs;
}

int Updater::itemPause()
{
    return itemPauseMs;
}

// Below 0 restores the default, but 0 is kept. The delay grows by multiplying by the retry count,
// so 0 stays 0 and every retry is scheduled at once.
void Updater::setRetryDelay(int msecs)
{
    retryDelayMs = msecs < 0 ? DefaultRetryDelayMs : msecs;
}

int Updater::retryDelay()
{
    return retryDelayMs;
}

// Unlike the other two waits, 0 is refused here as well, so the window is always at least 1 ms.
void Updater::setProgressWindow(int msecs)
{
    progressWindowMs = msecs < 1 ? DefaultProgressWindowMs : msecs;
}

int Updater::progressWindow()
{
    return progressWindowMs;
}

// Both the swap and the flag are set under the lock. An empty function clears the flag, so
// probeStep() goes back to returning without taking the lock.
void Updater::setStepProbeForTesting(std::function<void(const char *step)> probe)
{
    QMutexLocker locker(&probeMutex());
    stepProbe() = std::move(probe);
    probeSet = bool(stepProbe());
}

// The probe is copied out under the lock and called outside it. A probe that calls
// setStepProbeForTesting() itself therefore does not block on the same non-recursive mutex.
void Updater::probeStep(const char *step)
{
    if (!probeSet)
        return;
    std::function<void(const char *)> probe;
    {
        QMutexLocker locker(&probeMutex());
        probe = stepProbe();
    }
    if (probe)
        probe(step);
}

// Progress is noted after the event has been handled, so the window counts from the end of the
// step rather than its start.
bool Updater::event(QEvent *event)
{
    // A queued call is a step of the chain or a finished request.
    const bool step = event->type() == QEvent::MetaCall;
    // Only std::bad_alloc is caught here; any other exception leaves this handler.
    try {
        const bool handled = QObject::event(event);
        if (step)
            noteProgress();
        return handled;
    } catch (const std::bad_alloc &) {
        failForLackOfMemory();
        return true;
    }
}

// Called directly from event() and from the manager's dataMoved signal; checkProgress() compares
// the elapsed time against the window.
void Updater::noteProgress()
{
    sinceProgress.restart();
}

// Example with a 600000 ms window: progress 450000 ms ago rearms the single-shot timer for 150000
// ms, while 600000 ms or more of quiet fails the run. A run that is already over ignores a late
// timeout.
void Updater::checkProgress()
{
    if (isOver())
        return;
    const qint64 quiet = sinceProgress.elapsed();
    if (quiet < window) {
        // Moved meanwhile: one timer for the rest of the window, however
        // much arrived in it.
        progressTimer->start(int(window - quiet));
        return;
    }
    qWarning() << "Nothing of the update run moved for" << quiet << "msecs (at most" << window
               << "allowed); it ends as failed";
    status(tr("Update stalled"));
    setState(Failed);
}

// The message is logged before the isOver() check, so even a shortage after the outcome leaves a
// trace.
void Updater::failForLackOfMemory()
{
    qCritical() << "Out of memory during the update run; the run ends as failed";
    if (isOver())
        return;
    // The fallback sets the state and emits failed() directly. It skips setState()'s bookkeeping
    // (run-end line, events, stateChanged), because those need memory too.
    try {
        setState(Failed);
    } catch (const std::bad_alloc &) {
        // Still no memory for the bookkeeping of the outcome: the owner
        // hears of the end all the same.
        state = Failed;
        emit failed();
    }
}

// The API client is handed the network manager at construction, so its requests and the updater's
// downloads go through the same manager and its finished signal.
Updater::Updater(QObject *parent)
    : QObject(parent)
    , networkManager(new KNetworkAccessManager(this))
    , api(new KivaraApi(networkManager))
    , dataManager(new DataManager(this))
{
    // QNetworkReply* crosses the queued connection to finishedRequest(), and a queued argument
    // type must be registered with the meta-type system.
    qRegisterMetaType<QNetworkReply *>();

    connect(api, &KivaraApi::fetchedProductInfo, this, &Updater::fetchedInfo);
    connect(api, &KivaraApi::screenCreated, this, &Updater::screenCreated);
    connect(api, &KivaraApi::failedProductInfoFetch, this, &Updater::failedInfoFetch);
    // Queued: the server client's direct handler reads the reply first, and
    // every step of the chain starts from the event loop.
    connect(networkManager, &QNetworkAccessManager::finished, this, &Updater::finishedRequest, Qt::QueuedConnection);
    connect(this, &Updater::startFetchFromNextLink, this, &Updater::fetchFromNextLink, Qt::QueuedConnection);
    connect(this, &Updater::startFetchingNextContent, this, &Updater::fetchNextContent, Qt::QueuedConnection);
    connect(this, &Updater::startFetchingNextLogo, this, &Updater::fetchNextLogo, Qt::QueuedConnection);
    connect(this, &Updater::startFetchingNextIcon, this, &Updater::fetchNextIcon, Qt::QueuedConnection);
    // Direct: the manager lives on the run's thread, and a byte that
    // arrives is progress whoever reads it.
    connect(networkManager, &KNetworkAccessManager::dataMoved, this, &Updater::noteProgress);
}

Updater::~Updater() = default;

// A run invalidated by a command keeps its last state but still counts as over for every guard.
bool Updater::isOver() const
{
    return invalidated || state == Finished || state == Failed;
}

void Updater::status(const QString &text)
{
    emit updateStatus(text);
}

// The run is started once per object. The scheduled slot decides the run's kind, and a meta run
// later skips the content selection.
void Updater::run()
{
    updateType = dataManager->scheduledUpdateSlot().type();
    // A rejected type fails the run before the progress timer exists, so that timer is never left
    // behind for it.
    if (updateType == UpdateSlot::Invalid || updateType == 2) {
        qWarning() << "Updater::run() -> called with invalid update type. Aborting...";
        setState(Failed);
        return;
    }

    // Made here, on the run's thread, so that it fires there.
    window = progressWindow();
    sinceProgress.start();
    progressTimer = new QTimer(this);
    progressTimer->setSingleShot(true);
    connect(progressTimer, &QTimer::timeout, this, &Updater::checkProgress);
    // Started before the first request goes out, so a server that never answers still ends the run
    // after one window.
    progressTimer->start(window);

    setState(Started);
    status(tr("Update started"));
    dataManager->clearErrors();
    dataManager->setUpdating(true);
    dataManager->recordEvent(kivara::EventType::UPDATE_STARTED, 0);

    // A device without a screen code registers first. screenCreated() then stores the new code and
    // asks for the screen's info, so both paths end in fetchedInfo() or failedInfoFetch().
    const QString screenCode = dataManager->screenCode();
    if (!screenCode.isEmpty())
        api->getScreenInfo(screenCode);
    else
        api->createScreen(dataManager->productCode(), dataManager->showcaseCode());
}

// A screen code is required to go on, while a showcase code is optional. The code is stored before
// the info request, so the next run asks for the info directly.
void Updater::screenCreated(std::shared_ptr<kivara::Screen> screen)
{
    if (isOver())
        return;
    const QString code = screen ? QString::fromStdString(screen->code) : QString();
    if (!ServerCode::isUsable(code)) {
        // Without a code there is no screen to ask about.
        qWarning() << "The registration answer carries no usable screen code";
        status(tr("Failed to fetch product info"));
        setState(Failed);
        return;
    }
    const QString showcase = QString::fromStdString(screen->showcaseCode);
    if (!ServerCode::isUsable(showcase))
        qWarning() << "The registration answer carries no usable showcase code; the stored one stays";
    else
        dataManager->setShowcaseCode(showcase);
    dataManager->setScreenCode(code);
    api->getScreenInfo(code);
}

void Updater::failedInfoFetch()
{
    if (isOver())
        return;
    qInfo() << "Failed fetching info";
    status(tr("Failed to fetch product info"));
    setState(Failed);
}

// Steps run in this order: the answer is marked received, settings are stored, commands are run,
// codes and product info are stored, download queues are filled, and the chain begins with the
// price tag. A missing product info takes the same path as a failed fetch.
void Updater::fetchedInfo(KivaraApi::ProductInfoReply infoReply)
{
    if (isOver())
        return;
    std::shared_ptr<kivara::ProductInfo> info = infoReply.productInfo;
    if (!info) {
        failedInfoFetch();
        return;
    }

    qInfo() << "Fetched product info";
    status(tr("Fetched product info"));
    qInfo() << QString::fromStdString(info->name) << QString::fromStdString(info->productCode);

    setState(AnswerReceived);
    dataManager->removeErrors(kivara::Errors::DOWNLOAD_FROM_SERVER);
    processShowcaseInfo(infoReply.showcaseInfo);
    // Only while the settings file's first-update flag holds.
    if (SettingsFile().value(SettingKeys::kFirstUpdate))
        runInstallerDeletion();
    dataManager->saveUpdateSchedule(infoReply.updateSlots);

    // May invalidate the run; the answer is stored all the same.
    processCommands(infoReply.commands);

    if (infoReply.screen) {
        const QString showcase = QString::fromStdString(infoReply.screen->showcaseCode);
        if (showcaseCodeSetByCommand)
            qInfo() << "The showcase code was changed by a command; the answer's" << showcase << "is not stored";
        else if (!ServerCode::isUsable(showcase))
            qWarning() << "The answer carries no usable showcase code; the stored one stays";
        else
            dataManager->setShowcaseCode(showcase);
        dataManager->saveScreenSizes(infoReply.screen);
    } else {
        dataManager->resetScreenSizes();
    }

    // Filling the empty code in before setProductInfo() keeps the stored info bound to the
    // device's current product.
    if (info->productCode.empty()) {
        // The device's product stays what it is, and so does the product
        // its logos are kept for.
        qWarning() << "The answer carries no product code; the product is stored under the stored one";
        info->productCode = dataManager->productCode().toStdString();
    }
    dataManager->setProductInfo(*info);
    if (productCodeSetByCommand)
        qInfo() << "The product code was changed by a command; the answer's"
                << QString::fromStdString(info->productCode) << "is not stored";
    else if (!info->productCode.empty())
        dataManager->setProductCode(info->productCode);

    if (infoReply.group) {
        dataManager->setGroup(*infoReply.group);
        dataManager->installGroupShortcut();
    } else {
        dataManager->removeGroupShortcut();
    }

    if (info->pricetag.empty())
        QFile::remove(QDir(dataHomeDirectory()).filePath(QLatin1String(kPricetagFile)));

    // Logos are selected for every kind of run; content is selected only for runs other than meta.
    if (updateType != UpdateSlot::Meta)
        selectContentForDownload(info);
    selectLogosForDownload(info, infoReply.group);

    // A URL is queued only when it is non-empty and the store lacks that icon; icons from
    // properties and features go into one queue.
    auto queueIcon = [this](const std::string &icon) {
        const QString url = QString::fromStdString(icon);
        if (!url.isEmpty() && !dataManager->hasIcon(url))
            iconQueue.append(url);
    };
    for (const kivara::ProductProperty &property : info->properties)
        queueIcon(property.icon);
    for (const kivara::ProductFeature &feature : info->features)
        queueIcon(feature.icon);
    if (!iconQueue.isEmpty())
        status(tr("%1 icons added to queue").arg(iconQueue.size()));

    // Everything above has been stored, but no download starts, so the invalidated run goes no
    // further.
    if (invalidated) {
        qInfo() << "Update invalidated: nothing is downloaded";
        return;
    }
    // Begins the chain: price tag, then logos, icons and content in turn, each started by a queued
    // signal.
    checkPricetag(info);
}

// An answer with an invalid showcase action also removes any scheduled shutdown. The
// time-correction outcome is only logged and never fails the run.
void Updater::processShowcaseInfo(ShowcaseInfo info)
{
    qInfo() << "Processing showcase info...";
    if (info.action() == ShowcaseInfo::InvalidAction) {
        removeScheduledShutdown();
        qInfo() << "No valid information about showcase passed - removing information";
    }
    if (info.saveTimeCorrectionParams())
        qDebug() << "Setting time correction params -> success";
    else
        qInfo() << "Setting time correction params -> fail";
}

// The flags are OR-ed in, so a later call in the same run cannot clear them. On a restart the run
// is marked invalidated before updateInvalidated() is emitted, so every guard already sees it as
// over when the owner reacts.
void Updater::processCommands(QList<Command> &commands)
{
    dataManager->saveCommands(commands);
    CommandHandler handler(dataManager);
    handler.processUndoneCommands();
    productCodeSetByCommand = productCodeSetByCommand || handler.changedProductCode();
    showcaseCodeSetByCommand = showcaseCodeSetByCommand || handler.changedShowcaseCode();
    if (handler.restartRequired()) {
        status(tr("Update should be restarted after 10 sec"));
        dataManager->setUpdating(false);
        invalidated = true;
        emit updateInvalidated();
    }
}

// With no price tag, a meta run finishes here and fetches no logos or icons; any other run goes on
// to the logos. A present tag is downloaded, and its reply continues the chain.
void Updater::checkPricetag(std::shared_ptr<kivara::ProductInfo> &info)
{
    if (isOver())
        return;
    if (!info || info->pricetag.empty()) {
        QFile::remove(QDir(dataHomeDirectory()).filePath(QLatin1String(kPricetagFile)));
        if (updateType == UpdateSlot::Meta)
            setState(Finished);
        else
            emit startFetchingNextLogo();
        return;
    }
    QNetworkRequest request(QUrl(QString::fromStdString(info->pricetag), QUrl::TolerantMode));
    request.setAttribute(RequestAttribute::Type, int(kivara::REQUEST_TYPE::REQUEST_PRICETAG));
    startPricetagDownloadRequest(request);
}

// A null reply is ignored. Replies of other operations, and any reply once the run is over, are
// only scheduled for deletion, which keeps the reply alive until after this queued call.
void Updater::finishedRequest(QNetworkReply *reply)
{
    if (!reply)
        return;
    probeStep("finishedRequest");
    const QNetworkAccessManager::Operation operation = reply->operation();
    // Once the run has its outcome, late replies are only cleaned up.
    if ((operation == QNetworkAccessManager::GetOperation || operation == QNetworkAccessManager::PostOperation)
        && !isOver()) {
        switch (reply->request().attribute(RequestAttribute::Type).toInt()) {
        case kivara::REQUEST_TYPE::REQUEST_CONTENT:
            finishedContentDownloadRequest(reply);
            break;
        case kivara::REQUEST_TYPE::REQUEST_LOGO:
            finishedLogoDownloadRequest(reply);
            break;
        case kivara::REQUEST_TYPE::REQUEST_ICON:
            finishedIconDownloadRequest(reply);
            break;
        // This is the server's answer to a stored-content report. The next item starts whatever
        // that answer says; a failed answer only adds its opening bytes to the debug log.
        case kivara::REQUEST_TYPE::REQUEST_DOWNLOADED: {
            emit startFetchingNextContent();
            const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The server client's warning has told of the failure; the
            // start of the answer is enough to tell what went wrong.
            if (reply->error() != QNetworkReply::NoError || httpStatus != 200)
                qDebug() << "\tReceived Data: " << QString::fromUtf8(reply->read(KivaraApi::LoggedAnswerBytes));
            break;
        }
        // The answer to the local links ends the run as finished, whatever its HTTP status.
        case kivara::REQUEST_TYPE::REQUEST_LOCAL_LINKS:
            setState(Finished);
            break;
        case kivara::REQUEST_TYPE::REQUEST_PRICETAG:
            finishedPricetagDownloadRequest(reply);
            break;
        default:
            break;
        }
    }
    reply->deleteLater();
}

void Updater::sendLocalLinksOrFinish()
{
    // A device that stopped being the main computer meanwhile sends
    // nothing, and the run must not wait for an answer that never comes.
    if (!api->sendLocalLinks())
        setState(Finished);
}

namespace {

// "1 logo", "3 logos".
QString counted(int count, const char *one, const char *many)
{
    // A count of 0 takes the plural: "0 icons".
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

} // namespace

// Called before setState() resets updateType, so the line still names the run's kind. An example
// tail: "stored 2 content files, 1 logo, 0 icons, the price tag; removed 3 unused files of 1048576
// bytes".
void Updater::logRunEnd(bool finished) const
{
    QStringList stored{counted(fetchedContent, "content file", "content files"),
                       counted(fetchedLogos, "logo", "logos"), counted(fetchedIcons, "icon", "icons")};
    if (fetchedPricetag)
        stored.append(QStringLiteral("the price tag"));
    QString line = QStringLiteral("Update run %1 (%2): stored %3")
                       .arg(QLatin1String(finished ? "finished" : "failed"), UpdateSlot::typeToString(UpdateSlot::Type(updateType)),
                            stored.join(QStringLiteral(", ")));
    if (removedFiles > 0)
        line += QStringLiteral("; removed %1 of %2 bytes").arg(counted(removedFiles, "unused file", "unused files"))
                    .arg(removedBytes);
    qInfo().noquote() << line;
}

// An invalidated run refuses only Finished and Failed; other states are still entered.
// stateChanged is emitted only on a change, while the side effects run each time the state is
// entered.
void Updater::setState(int newState)
{
    if (invalidated && (newState == Finished || newState == Failed)) {
        qInfo() << "Update invalidated: state" << newState << "is not entered";
        return;
    }

    switch (newState) {
    case Started:
        report(Raven::Info, "setState", __LINE__, QStringLiteral("Update started"));
        break;
    case Failed:
        logRunEnd(false);
        report(Raven::Info, "setState", __LINE__, QStringLiteral("Update failed"));
        dataManager->setUpdating(false);
        dataManager->recordEvent(kivara::EventType::UPDATE_FAILED, 0);
        updateType = UpdateSlot::Invalid;
        emit failed();
        break;
    case Finished: {
        logRunEnd(true);
        report(Raven::Info, "setState", __LINE__, QStringLiteral("Update finished"));
        dataManager->setUpdating(false);
        dataManager->recordEvent(kivara::EventType::UPDATE_FINISHED, 0);
        updateType = UpdateSlot::Invalid;
        emit finished();
        // Checked after finished() is emitted; an update with a content id and a source starts the
        // automatic app update.
        const kivara::AppUpdate update = dataManager->getActualAppUpdate();
        if (update.contentId != -1 && !update.source.empty()) {
            report(Raven::Info, "setState", __LINE__, QStringLiteral("App update started"));
            dataManager->recordEvent(kivara::EventType::APP_AUTOUPDATE_STARTED, update.contentId);
            status(tr("Application will be updated automatically"));
            runKVAutoupdate(QString::fromStdString(update.source));
        }
        break;
    }
    default:
        break;
    }

    if (newState != state)
        emit stateChanged(newState);
    state = newState;

    // This nested call runs after ContentHandled is stored and announced, so on a device that is
    // not the main computer, stateChanged reports ContentHandled and then Finished.
    if (newState == ContentHandled && !dataManager->isMainComputer())
        setState(Finished);
}
