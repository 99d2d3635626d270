// Construction of the handler and the service methods that answer from the
// store. Playlists, the subscriber and the update trigger have files of
// their own.

#include "kivod/kivoserviceasynchandler.h"

#include "common/log/debuglog.h"
#include "common/report/raven.h"
#include "connectivity/connectivitymanager.h"
#include "syncmodel/servercode.h"
#include "syncmodel/updatescheduler.h"
#include "syncmodel/updateslot.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QThreadPool>

#include <thrift/TApplicationException.h>

namespace {

// The longest network name accepted, in UTF-8 bytes. Real ones are a few
// dozen; the settings file that holds it is read whole at every start. Codes
// are held to ServerCode::kMaxBytes, as the server's commands are: they go
// into every request line.
constexpr std::size_t kMaxSettingTextBytes = 4096;

// Tells the caller that its call did not take effect.
[[noreturn]] void failCall(const char *method, const char *reason)
{
    qWarning() << method << "failed:" << reason;
    throw apache::thrift::TApplicationException(reason);
}

std::string toUtf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

KivoServiceAsyncHandler::KivoServiceAsyncHandler()
    : QObject(nullptr)
    , m_connectivityManager(new ConnectivityManager(this))
{
    connect(m_connectivityManager, &ConnectivityManager::isNetworkingEnabledChanged, this,
            &KivoServiceAsyncHandler::onNetworkingEnabledChanged, Qt::QueuedConnection);
    connect(m_connectivityManager, &ConnectivityManager::failedToConnect, this,
            &KivoServiceAsyncHandler::onFailedToConnect, Qt::QueuedConnection);
    startTimer(tickInterval(), Qt::CoarseTimer);

    // Made here, on the main thread, rather than on first use: a facade made
    // by an RPC worker would get a store back end of its own and never hear
    // of the changes an update run makes through the main thread's.
    m_dataManager = new DataManager(nullptr);

    // A rotation replaced or rows removed with their files: the passes must
    // not hand out what they held before. Direct, so that the next answer
    // of any worker sees it whether or not the main thread's loop has come
    // round: the signal comes on the thread of the change (an update run's,
    // a worker's), inside the store's emission with the store lock held,
    // so the receiver only moves a counter and takes no lock of its own.
    connect(m_dataManager, &DataManager::contentChanged, this,
            [this] { m_contentChanges.fetch_add(1, std::memory_order_acq_rel); }, Qt::DirectConnection);

    // The store signals arrive on the thread of the operation that caused
    // them; the forwarding to the subscriber runs on the handler's thread.
    struct Forward
    {
        void (DataManager::*signal)();
        const char *name;
        kivara::DataKey::type key;
    };
    const Forward forwards[] = {
        {&DataManager::contentChanged, "contentChanged", kivara::DataKey::CONTENT},
        {&DataManager::logosChanged, "logosChanged", kivara::DataKey::LOGOS},
        {&DataManager::iconsChanged, "iconsChanged", kivara::DataKey::PROPERTY_ICONS},
        {&DataManager::errorsChanged, "errorsChanged", kivara::DataKey::ERRORS},
        {&DataManager::productInfoChanged, "productInfoChanged", kivara::DataKey::INFO},
        {&DataManager::groupChanged, "groupChanged", kivara::DataKey::GROUP},
        {&DataManager::scheduledUpdateTimeChanged, "scheduledUpdateTimeChanged", kivara::DataKey::UPDATE_TIME},
    };
    for (const Forward &forward : forwards) {
        const char *name = forward.name;
        const kivara::DataKey::type key = forward.key;
        connect(m_dataManager, forward.signal, this, [this, name, key] {
            qDebug() << name;
            sentServicePropertyChanged(key);
        }, Qt::QueuedConnection);
    }
}

KivoServiceAsyncHandler::~KivoServiceAsyncHandler()
{
    // A facade left to its own thread's loop below must not reach a handler
    // that is gone.
    disconnect(m_dataManager, nullptr, this, nullptr);
    if (m_updateThread.isRunning()) {
        m_updateThread.quit();
        m_updateThread.wait();
    }
    // Subscribe and unsubscribe tasks still on the pool use the handler.
    QThreadPool::globalInstance()->waitForDone();

    if (m_dataManager->thread() == QThread::currentThread())
        delete m_dataManager;
    else
        m_dataManager->deleteLater();
    m_dataManager = nullptr;
}

void KivoServiceAsyncHandler::setReportTag(const QString &key, const QString &value)
{
    // RPC workers get here while the application may be deleting the
    // client: only the guarded setter may touch it.
    qapp_raven_tag(key, value);
}

void KivoServiceAsyncHandler::getInfo(kivara::ProductInfo &result)
{
    result = m_dataManager->productInfo();
}

bool KivoServiceAsyncHandler::hasProductInfo()
{
    return m_dataManager->hasProductInfo();
}

int32_t KivoServiceAsyncHandler::getAllErrors()
{
    return m_dataManager->getAllErrors();
}

void KivoServiceAsyncHandler::updateSettings(const kivara::KivaraSettings &settings)
{
    qDebug() << "KivoServiceAsyncHandler::updateSettings() call";

    // Refused as a whole, before anything is written.
    for (const std::string *code : {&settings.productCode, &settings.showcaseCode}) {
        if (!ServerCode::fitsRequestLine(QString::fromStdString(*code))) {
            static const QByteArray reason =
                QByteArrayLiteral("a code is longer than ") + QByteArray::number(ServerCode::kMaxBytes) + " bytes";
            failCall("updateSettings", reason.constData());
        }
    }
    if (settings.wifiProfile.size() > kMaxSettingTextBytes)
        failCall("updateSettings", "the network name is longer than 4096 bytes");

    DataManager *store = m_dataManager;
    const QString wifiProfile = QString::fromStdString(settings.wifiProfile);
    qDebug() << "SETTINGS UPDATE :: WiFi :: " << store->wifiNetwork() << " -> " << wifiProfile;
    DataManager::DeviceSettings wanted;
    wanted.productCode = QString::fromStdString(settings.productCode);
    wanted.showcaseCode = QString::fromStdString(settings.showcaseCode);
    wanted.wifiNetwork = wifiProfile;
    wanted.isMainComputer = settings.isMainComputer;
    wanted.isFaceDetectorOn = settings.isFaceDetectorOn;
    wanted.showSpecialOffers = settings.showSpecialOffers;
    // All or nothing: a call that fails leaves every setting as it was, in
    // the file and as served.
    const DataManager::DeviceSettingsSave save = store->saveDeviceSettings(wanted);
    if (save.wifiNetworkChanged) {
        qDebug() << "(!) Settings updated on daemon. Target network is " << wifiProfile;
        m_connectivityManager->setActiveNetworkIndex(m_connectivityManager->indexByName(wifiProfile));
    }

    setReportTag(QStringLiteral("product_code"), store->productCode());
    setReportTag(QStringLiteral("showcase_code"), store->showcaseCode());
    setReportTag(QStringLiteral("is_main_computer"),
                 store->isMainComputer() ? QStringLiteral("1") : QStringLiteral("0"));

    if (!save.saved)
        failCall("updateSettings", "the settings could not be saved");
}

void KivoServiceAsyncHandler::getSettings(kivara::KivaraSettings &result)
{
    DataManager *store = m_dataManager;
    result.productCode = toUtf8(store->productCode());
    result.showcaseCode = toUtf8(store->showcaseCode());
    result.wifiProfile = toUtf8(store->wifiNetwork());
    result.isMainComputer = store->isMainComputer();
    result.showSpecialOffers = store->showSpecialOffers();
    result.isFaceDetectorOn = store->isFaceDetectorOn();
    result.showcaseSettings = store->getShowcaseSettings();
}

void KivoServiceAsyncHandler::getUpdateLogTail(std::vector<std::string> &result, const int32_t lines)
{
    // The daemon keeps no update log of its own to tail.
    Q_UNUSED(result)
    Q_UNUSED(lines)
}

bool KivoServiceAsyncHandler::isUpdating()
{
    // A run belongs to this process and its "updater" thread: the stored
    // flag may be a leftover, and its age is wall-clock text that a change
    // of time zone or clock makes wrong.
    return m_updateThread.isRunning();
}

bool KivoServiceAsyncHandler::hasGroup()
{
    return m_dataManager->hasGroup();
}

void KivoServiceAsyncHandler::getGroup(kivara::Group &result)
{
    result = m_dataManager->group();
}

void KivoServiceAsyncHandler::getScheduledUpdateTime(std::string &result)
{
    // An answer that never waits on the card: a slot chosen again after a
    // step of the clock is saved by the daemon's next tick.
    const QDateTime at = m_dataManager->peekScheduledUpdateSlot().datetime();
    result = at.isValid() ? toUtf8(at.toString(Qt::ISODate)) : std::string();
}

void KivoServiceAsyncHandler::resetScheduledUpdateTime()
{
    m_dataManager->rescheduleUpdate(UpdateScheduler::UpdateRequested);
    if (m_updateThread.isRunning())
        m_updateAskedDuringRun = true;
}

void KivoServiceAsyncHandler::recordEvent(const kivara::EventType::type type, const int32_t contentId)
{
    if (!m_dataManager->recordEvent(type, contentId))
        failCall("recordEvent", "the event could not be stored");
}

void KivoServiceAsyncHandler::heartbeat()
{
    // Counting, comparing and resetting form one step, so that exactly one
    // call in sixty records the event however the calls are spread over the
    // worker threads.
    int32_t count = m_heartbeatCounter.load();
    bool record = false;
    int32_t next = 0;
    do {
        next = count + 1;
        record = next >= kHeartbeatsPerRunningEvent;
        if (record)
            next = 0;
    } while (!m_heartbeatCounter.compare_exchange_weak(count, next));
    qCDebug(defaultLogCategory) << "Heartbeat";

    if (record) {
        int32_t templateId = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
            templateId = m_activeTemplate.id;
        }
        if (!m_dataManager->recordEvent(kivara::EventType::RUNNING, templateId))
            failCall("heartbeat", "the running event could not be stored");
    }
}

int32_t KivoServiceAsyncHandler::getUpdateTriesCount()
{
    return m_dataManager->updateRetriesCount();
}

void KivoServiceAsyncHandler::appUpdate(kivara::AppUpdate &result)
{
    result = m_dataManager->getActualAppUpdate();
}

bool KivoServiceAsyncHandler::hasSpecialVideos()
{
    return m_dataManager->hasSpecialVideos();
}
