#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "schema/kivara_types.h"
#include "serversync/kivaraapi.h"
#include "syncmodel/command.h"
#include "syncmodel/showcaseinfo.h"

class DataManager;
class KNetworkAccessManager;
class QFile;
class QNetworkReply;
class QTimer;

// One update run: registers the screen when the device has none, asks the
// server for everything bound to the screen, stores the answer, runs the
// server's commands, and then downloads, one item at a time, the price tag,
// the logos, the icons and the content files. Each stored content file is
// reported to the server; a main computer finally publishes its local links.
//
// The owner creates the object without a parent, moves it to a thread of
// its own and calls run() from that thread. The run ends with exactly one of
// finished(), failed() or updateInvalidated(); after that nothing more of
// the run happens, and the owner is expected to stop the thread and delete
// the object.
//
// Every step of the chain is a queued signal or the reply of a request, so
// the run returns to its thread's event loop between items and has at most
// one download in flight.
class Updater : public QObject
{
    Q_OBJECT

public:
    // The run's states, sent with stateChanged().
    enum State {
        NotStarted = 0,
        Started = 1,
        AnswerReceived = 2,
        LogosHandled = 3,
        IconsHandled = 4,
        ContentHandled = 5,
        Finished = 6,
        Failed = 7
    };

    // Pause before the first link of each content item.
    static constexpr int DefaultItemPauseMs = 500;
    // The first retry delay of every download (content, logos, icons, the
    // price tag); it grows with every failure of the request.
    static constexpr int DefaultRetryDelayMs = 1000;

    // How long a run may go without moving before it ends as failed, so
    // that the next one can start. Moving is a byte of an answer or a
    // download arriving, or a request or a step of the chain finishing; a
    // run that keeps moving is never ended, however long it takes, so a
    // large item over a slow but steady link arrives whole. Every request
    // and download has bounds of its own (KNetworkAccessManager: 10 s
    // without data, the rate floor over a minute) and the longest step
    // between two of them is a few seconds of hashing or a retry's pause:
    // ten minutes without any of that is a run that is stuck.
    static constexpr int DefaultProgressWindowMs = 10 * 60 * 1000;

    // The waits apply to runs that start afterwards; tests shorten them.
    // A value below 0 restores the default.
    static void setItemPause(int msecs);
    static int itemPause();
    static void setRetryDelay(int msecs);
    static int retryDelay();
    // A value below 1 restores the default.
    static void setProgressWindow(int msecs);
    static int progressWindow();
    // Called with the name of each queued step of the chain as it begins
    // (fetchNextLogo, fetchNextIcon, fetchNextContent, fetchFromNextLink,
    // finishedRequest); for tests that make a step fail. An empty function
    // removes it.
    static void setStepProbeForTesting(std::function<void(const char *step)> probe);

    explicit Updater(QObject *parent = nullptr);
    ~Updater() override;

    void processShowcaseInfo(ShowcaseInfo info);
    void processCommands(QList<Command> &commands);
    void selectLogosForDownload(std::shared_ptr<kivara::ProductInfo> info, std::shared_ptr<kivara::Group> group);
    // The content item being downloaded: the first one of contentQueue.
    // Only while that queue is not empty.
    kivara::Content currentContent() const;
    // Whether a failed download is given up instead of retried.
    bool isFailedReply(QNetworkReply *reply) const;

Q_SIGNALS:
    void stateChanged(int state);
    void updateStatus(QString status);
    void finished();
    void failed();
    void updateInvalidated();
    void startFetchFromNextLink();
    void startFetchingNextContent();
    void startFetchingNextLogo();
    void startFetchingNextIcon();

public Q_SLOTS:
    void fetchedInfo(KivaraApi::ProductInfoReply infoReply);
    void failedInfoFetch();
    void screenCreated(std::shared_ptr<kivara::Screen> screen);
    void run();
    void setState(int newState);
    // The info line that ends a run: how it ended and what it stored.
    void logRunEnd(bool finished) const;
    void fetchFromNextLink();
    void fetchNextContent();
    void fetchNextLogo();
    void fetchNextIcon();
    void finishedRequest(QNetworkReply *reply);
    void finishedContentDownloadRequest(QNetworkReply *reply);
    void finishedLogoDownloadRequest(QNetworkReply *reply);
    void finishedIconDownloadRequest(QNetworkReply *reply);
    void finishedPricetagDownloadRequest(QNetworkReply *reply);
    void startDownloadRequest(QNetworkRequest req);
    void startLogoDownloadRequest(QNetworkRequest req, const kivara::Logo &logo);
    void startIconDownloadRequest(QNetworkRequest req, const QString &iconUrl);
    void startPricetagDownloadRequest(QNetworkRequest req);
    void selectContentForDownload(std::shared_ptr<kivara::ProductInfo> &info);
    void checkPricetag(std::shared_ptr<kivara::ProductInfo> &info);

protected:
    // Every queued step of the run arrives here: running out of memory in
    // one ends the run as failed instead of the daemon.
    bool event(QEvent *event) override;

private:
    enum class Family { Content, Logo, Icon, Pricetag };

    // Something of the run moved: the progress window starts again.
    void noteProgress();
    // The progress window's timer fired: ends a run that has not moved
    // for the whole window, otherwise waits for the rest of it.
    void checkProgress();
    void probeStep(const char *step);
    void failForLackOfMemory();

    // True once the run has an outcome (finished, failed or invalidated):
    // no further step may act, download or report.
    bool isOver() const;
    void status(const QString &text);
    // Schedules the family's start step again for the request, which has
    // failed `count` times.
    void retry(QNetworkRequest request, int count, Family family);
    // Leaves the current link of the current content item for the next one.
    void giveUpLink(const QNetworkRequest &request, const QString &temporaryName);
    // The content item is stored: reports it and moves on.
    void reportStoredContent(const kivara::Content &item, const QNetworkRequest &request, qint64 size,
                             qint64 tookTime);
    void sendLocalLinksOrFinish();
    // A content item is stored: the first regular video of a new list that
    // waits for one brings the list in.
    void noteContentStored(const kivara::Content &item, int collection);
    // A content download could not be written: when the card lacked room
    // for it and this item has not had its turn yet, its ".part" is closed
    // and removed, then the store removes unused files; whether that freed
    // anything (the download is then tried again once).
    bool reclaimRoomFor(QNetworkReply *reply, QFile *file);
    // The end of the content step: unused files go, with one line for the
    // run.
    void removeUnusedFiles();
    // Adds what the store removed to the run's count.
    void noteRemoved(int count, qint64 bytes);

    KNetworkAccessManager *networkManager;
    KivaraApi *api;
    DataManager *dataManager;
    int state = NotStarted;
    int updateType = -1;
    QList<kivara::Content> contentQueue;
    QList<kivara::Logo> logoQueue;
    QList<std::string> contentLinks;
    QStringList iconQueue;
    QList<kivara::Content> sharedContentQueue;
    bool fetchingShared = false;
    bool retryPending = false;
    QStringList brokenLinks;

    // The list of this run's answer, stored while the previous rotation
    // still plays because none of its regular videos is on the card yet
    // (DataManager::replaceRotation).
    bool rotationPending = false;
    std::vector<kivara::Content> pendingNamed;
    std::vector<kivara::Content> pendingPlayorder;
    // The ids of the content the answer names for this device (its
    // rotation, special and hero-feature content, on a main computer also
    // what it shares): their files stay when room is made. Empty until the
    // content is selected; a meta run selects none and removes nothing.
    QList<int> namedIds;
    bool contentSelected = false;
    // A content download of this run could not be written to the card.
    bool contentWriteFailed = false;
    // Whether the current content item has had its room made once.
    bool roomReclaimed = false;
    // Unused files removed during the run.
    int removedFiles = 0;
    qint64 removedBytes = 0;
    // What the run stored, for the line that ends it.
    int fetchedContent = 0;
    int fetchedLogos = 0;
    int fetchedIcons = 0;
    bool fetchedPricetag = false;

    // A server command of this run asked for a restart; the run has no
    // other outcome then.
    bool invalidated = false;
    // Codes that a command of this run stored; the answer of the same run
    // was made for the old ones and must not set them back.
    bool productCodeSetByCommand = false;
    bool showcaseCodeSetByCommand = false;

    // Monotonic: a clock set back or forward during the run changes nothing.
    QElapsedTimer sinceProgress;
    QTimer *progressTimer = nullptr;
    int window = DefaultProgressWindowMs;
};
