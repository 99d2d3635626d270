#pragma once

#include "kivod/playlistbuilder.h"
#include "schema/KivoClient.h"
#include "schema/KivoService.h"
#include "store/datamanager.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QElapsedTimer>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ConnectivityManager;
class Updater;

// The daemon's implementation of the RPC service. The application creates
// one on the main thread; the RPC server calls its service methods on its
// worker threads, concurrently across connections. As a QObject it lives on
// the main thread: it holds the connection back to the one subscriber, the
// regular and special playlists with the active template, and the
// once-a-second update trigger.
class KivoServiceAsyncHandler : public QObject, public kivara::KivoServiceIf
{
    Q_OBJECT

public:
    // A playlist entry: the local file URL handed out (as its text, made
    // when its row enters the playlist), and the stored row.
    using PlaylistEntry = PlaylistBuilder::Entry;
    using Playlist = PlaylistBuilder::Playlist;

    // A subscriber that stops reading must not hold up the sending thread
    // (normally the main thread) for longer than this.
    static constexpr int kCallbackSendTimeoutMs = 2000;
    // Nor may a subscriber whose port never completes the handshake (its
    // listen queue is full) hold a pool thread, and with it the next
    // subscription and the daemon's shutdown, for the system's two minutes.
    static constexpr int kCallbackConnectTimeoutMs = 2000;
    // Buffers of the callback connection's transport.
    static constexpr int kCallbackBufferSize = 512;
    // Every this many heartbeats one RUNNING event is recorded.
    static constexpr int kHeartbeatsPerRunningEvent = 60;

    // The waits of the update trigger: the tick that looks for a due slot,
    // the longest wait for the Wi-Fi connection, and the delay of a run that
    // was not asked for by hand once the connection is up.
    static constexpr int DefaultTickIntervalMs = 1000;
    static constexpr int DefaultNetworkWaitTimeoutMs = 60000;
    static constexpr int DefaultScheduledStartDelayMs = 10000;

    // Tests shorten the waits. The tick applies to handlers made afterwards,
    // the others to waits that begin afterwards; a value below 0 restores
    // the default.
    static void setTickInterval(int msecs);
    static int tickInterval();
    static void setNetworkWaitTimeout(int msecs);
    static int networkWaitTimeout();
    static void setScheduledStartDelay(int msecs);
    static int scheduledStartDelay();

    // The states of an update run, as the run reports them to
    // updaterStateChanged().
    enum UpdateState {
        UpdateNotStarted = 0,
        UpdateStarted = 1,
        UpdateAnswerReceived = 2,
        UpdateLogosHandled = 3,
        UpdateIconsHandled = 4,
        UpdateContentHandled = 5,
        UpdateFinished = 6,
        UpdateFailed = 7,
    };

    KivoServiceAsyncHandler();
    ~KivoServiceAsyncHandler() override;

    // The handler's store facade. It is made on the main thread by the
    // constructor, so that it shares the main thread's store back end and
    // hears of the changes made by update runs.
    DataManager *dataManager() const { return m_dataManager; }

    // KivoServiceIf. Subscription.
    void subscribe(const int32_t port, const kivara::KivoClientType::type clientType) override;
    void unsubscribe(const int32_t port, const bool runScreensaver) override;

    // Playlists and the active template.
    void nextVideo(kivara::Content &result) override;
    void nextSpecialVideo(kivara::Content &result) override;

    // Store answers.
    void getInfo(kivara::ProductInfo &result) override;
    bool hasProductInfo() override;
    int32_t getAllErrors() override;
    void updateSettings(const kivara::KivaraSettings &settings) override;
    void activeTemplate(std::string &result) override;
    void getSettings(kivara::KivaraSettings &result) override;
    void getUpdateLogTail(std::vector<std::string> &result, const int32_t lines) override;
    bool isUpdating() override;
    bool hasGroup() override;
    void getGroup(kivara::Group &result) override;
    void getScheduledUpdateTime(std::string &result) override;
    void resetScheduledUpdateTime() override;
    void recordEvent(const kivara::EventType::type type, const int32_t contentId) override;
    void heartbeat() override;
    int32_t getUpdateTriesCount() override;
    void appUpdate(kivara::AppUpdate &result) override;
    bool hasSpecialVideos() override;
    void nextSpecialVideoName(std::string &result) override;
    void activeContent(std::vector<kivara::Content> &result) override;

    // Sends servicePropertyChanged(key) to the subscriber, if there is one.
    // Safe on any thread.
    void sentServicePropertyChanged(kivara::DataKey::type key);

    // Rebuilds both playlists from the store as a content change does, each
    // pass going on where it was as far as its new playlist allows, and
    // chooses the active template anew; true when either playlist holds an
    // entry.
    bool reloadContent();

    // Whether a subscriber's callback connection is held.
    bool hasSubscriber() const;

    // Whether the "updater" thread still runs: a run, or the end of one
    // (its outcome handled, the thread not finished yet).
    bool isUpdateThreadRunning() const { return m_updateThread.isRunning(); }

    // How many ticks of the update trigger have passed: an idle tick leaves
    // no trace in the log, and a test waits for ticks to pass by this.
    quint64 ticks() const { return m_ticks; }

private:
    // Stores the slot of an update asked for during the run that just
    // ended, if there was such a request.
    void rescheduleAskedUpdate();

public:

signals:
    void clientSubscribed();
    void clientUnsubscribed();
    // Declared for the application, which starts the screen saver on it;
    // the handler itself never emits it.
    void runScreensaver();

public slots:
    // The halves of subscribe/unsubscribe that run on the global thread pool.
    void subscribeSync(int32_t port);
    void unsubscribeSync(int32_t port);
    // Relays of an update run's progress to the subscriber; newState is an
    // UpdateState.
    void updaterStateChanged(int newState);
    void updaterStatusChanged(QString status);
    // The update trigger.
    void onNetworkingEnabledChanged();
    void onFailedToConnect();
    void runUpdate();
    void requestUpdate();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    using CallbackClient = kivara::KivoClientConcurrentClient;

    // One playlist and the pass through it: the entry handed out last
    // (-1: none yet), and the count of content changes it was built at.
    struct Pass
    {
        Playlist playlist;
        int index = -1;
        quint64 builtAt = 0;
        // Moves at every change of the playlist's entries: whether one
        // looked at without the lock is still where it was.
        quint64 edits = 0;
    };

    void getNextVideo(kivara::Content &result, DataManager::ContentCollection collection, Pass &pass);
    // Rebuilds the playlist from the store; the pass starts anew.
    bool reloadContent(DataManager::ContentCollection collection, Pass &pass);
    // Rebuilds a playlist whose rows may have changed since it was built,
    // as rebuildKeepingPlace does; true when it rebuilt.
    bool refreshChangedPass(DataManager::ContentCollection collection, Pass &pass);
    // Rebuilds the playlist from the store, keeping the pass where it was as
    // far as the new playlist allows; true when it holds an entry.
    bool rebuildKeepingPlace(DataManager::ContentCollection collection, Pass &pass);
    // Moves the pass on to the next entry whose file is still there, past
    // the end to the start when `wrap`; none when no such entry is left.
    // `lock` holds the playlists' mutex once, and is let go while a file is
    // looked at; an entry is returned with it let go (the caller needs no
    // more of the playlists then), none with it held.
    std::optional<PlaylistEntry> nextPlayableEntry(Pass &pass, bool wrap,
                                                   std::unique_lock<std::recursive_mutex> &lock);
    bool setActiveTemplate(const kivara::Content &row);

    std::shared_ptr<CallbackClient> callbackClient() const;
    // How a failed send is written to the log.
    enum class SendFailureWarning {
        ErrorPrefix,   // "ERROR: " and the exception's text
        ExceptionText, // the exception's text alone
    };
    // Sends through `client`; a failed send is logged and reported, and the
    // subscriber dropped. `function` names the sender in the report.
    template <typename Send>
    void sendCallback(const std::shared_ptr<CallbackClient> &client, const char *function,
                      SendFailureWarning warning, Send &&send);
    // Drops `failed` if it is still the subscriber.
    void dropFailedSubscriber(const std::shared_ptr<CallbackClient> &failed);

    // Sets a default tag of every later error report, when the process has
    // an error-report client.
    static void setReportTag(const QString &key, const QString &value);

    // The outcome of a run, handled on the "updater" thread inside the
    // run's emission, before its last state change reaches the main thread.
    void onUpdateFinished(Updater *updater);
    void onUpdateFailed(Updater *updater);
    void onUpdateInvalidated(Updater *updater);
    // Stops the update thread once the run returns to its event loop; the
    // run is deleted on that thread before it finishes.
    void endRun(Updater *updater);
    // The store's retry count plus one.
    void countFailedAttempt();
    // The wait for the network has taken too long: a failed attempt.
    void networkWaitTimedOut();
    // Stores the slot of the next attempt after a failed one, for the
    // reason; a manual one on a first start.
    void rescheduleRetry(UpdateScheduler::RescheduleUpdateReason reason);
    // The connection of the current wait is up: starts its run, at once
    // for a manual slot, otherwise after scheduledStartDelay().
    void startRunOnceConnected();

    std::shared_ptr<CallbackClient> m_client;
    DataManager *m_dataManager = nullptr;
    ConnectivityManager *m_connectivityManager = nullptr;
    Pass m_pass;
    kivara::Content m_activeTemplate;
    Pass m_specialPass;
    // Moves on with every contentChanged of the store, on the thread that
    // made the change; a pass built at another count is rebuilt before it
    // hands out its next entry.
    std::atomic<quint64> m_contentChanges{1};
    std::atomic<int32_t> m_heartbeatCounter{0};
    std::atomic_bool m_waitingForNetwork{false};
    // Main thread only. Each wait has a number of its own, so that the
    // delayed start of one wait never starts the run of a later one.
    // Clock::steadyMsecs() when the wait began.
    qint64 m_networkWaitStartMs = 0;
    int m_networkWait = 0;
    // The connection of the current wait is up and its run starts now or
    // after the delay: the wait no longer times out.
    bool m_runStartPending = false;
    // Main thread only. The slot a first start puts aside, in its text form,
    // while it does: the tick says so once for each slot, not every second.
    std::optional<QString> m_slotPutAside;
    std::atomic<quint64> m_ticks{0};
    QThread m_updateThread;
    // An update was asked for while a run was on its way: the slot that
    // request stored is overwritten by the run's end, which asks again.
    std::atomic_bool m_updateAskedDuringRun{false};
    // Standard mutexes rather than Qt's, so that thread sanitizers see the
    // locks (Qt's contended and recursive paths are outside their view).
    mutable std::recursive_mutex m_playlistMutex;
    mutable std::mutex m_clientMutex;
};
