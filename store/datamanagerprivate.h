#pragma once

#include "common/settings/settingsfile.h"
#include "syncmodel/updatescheduler.h"
#include "syncmodel/updateslottable.h"
#include "store/datamanager.h"
#include "store/storelock.h"
#include "store/storetransaction.h"

#include <QEnableSharedFromThis>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

class Command;
class QFile;
class StoreStatement;

// The store back end of one thread, shared by every facade constructed on
// that thread and alive while one of them holds it. Not a QObject: it emits
// its changes through the facades.
//
// Every public member takes the store lock itself, so members may call each
// other and facades on any thread may use it. A read takes the lock
// (StoreLock) and runs one query on the calling thread's connection
// (database()), without a transaction; the frequent reads of the RPC
// service (product information, logos, active content, the settings) take
// no lock but a StoreRead, so that they run beside each other and beside a
// write. A write goes through write(), which joins a transaction already
// open on the thread and signals after the outermost commit. Values from
// outside are bound, never spliced into SQL.
class DataManagerPrivate : public QEnableSharedFromThis<DataManagerPrivate>, public UpdateSlotTable
{
public:
    using Signal = void (DataManager::*)();

    DataManagerPrivate();
    ~DataManagerPrivate();

    // The calling thread's private, made anew when the thread has none alive.
    static QSharedPointer<DataManagerPrivate> get();

    void addFacade(DataManager *facade);
    void removeFacade(DataManager *facade);
    // Emits `signal` now, on the calling thread, on every live facade in the
    // order of their construction.
    void notifyFacades(Signal signal);

    // The calling thread's database connection. Call with the lock held or
    // inside a StoreRead.
    QSqlDatabase database() const;

    // The product whose logos an operation means: an empty code stands for
    // the device's current product.
    QString logoProduct(const QString &productCode) const;

    // Runs `statements` (called with the StoreTransaction&, returning true to
    // keep its work) as one write: under the store lock, in a transaction
    // that joins one already open on this thread. Returning false, or a
    // failed begin or commit, undoes this write's statements only. Signals
    // queued with notifyOnCommit reach the facades after the outermost
    // commit, never after a rollback. Returns whether the work was kept (for
    // a nested write: handed on to the outer transaction).
    template <typename Statements>
    bool write(Statements &&statements)
    {
        StoreLock lock;
        StoreTransaction transaction(database());
        if (!transaction.isOpen())
            return false;
        if (!std::forward<Statements>(statements)(transaction)) {
            transaction.rollback();
            return false;
        }
        return transaction.commit();
    }
    void notifyOnCommit(StoreTransaction &transaction, Signal signal);

    // SQL conditions of the content collections (columns selfUsed and
    // is_special of table content).
    QString collectionEnumToSqlValue(DataManager::ContentCollection collection) const;
    QString collectionCondition(DataManager::ContentCollection collection) const;
    QString collectionConditionAnd(DataManager::ContentCollection collection) const;
    QString collectionConditionWhere(DataManager::ContentCollection collection) const;

    // Error mask.
    int getAllErrors() const override;
    void setErrors(int bits);
    void removeErrors(int bits);
    void clearErrors();

    // Flags, counters, codes.
    bool isMainComputer() const override;
    bool isFaceDetectorOn() const;
    bool showSpecialOffers() const;
    bool isUpdating() const override;
    bool settingsValid() const;
    bool isReadOnly() const;
    bool setMainComputer(bool isMainComputer);
    bool setIsFaceDetectorOn(bool isFaceDetectorOn);
    bool setShowSpecialOffers(bool showSpecialOffers);
    void setUpdating(bool isUpdating);
    bool setUpdateRetriesCount(int count);
    int updateRetriesCount() const;
    void setScheduledUpdateTime(const QDateTime &time);
    QString wifiNetwork() const;
    QString screenCode() const;
    QString showcaseCode() const;
    QString productCode() const;
    bool setWifiNetwork(const QString &wifiNetwork);
    bool setScreenCode(const QString &screenCode);
    bool setShowcaseCode(const QString &showcaseCode);
    bool setProductCode(const QString &productCode);
    DataManager::DeviceSettingsSave saveDeviceSettings(const DataManager::DeviceSettings &settings);

    // The longest time for which a set "isUpdating" counts, in milliseconds.
    static constexpr qint64 kUpdatingFreshForMs = 599999;

    // Directories below the data home directory, created when missing.
    QString contentDirectory() const;
    QString logosDirectory() const;
    QString iconsDirectory() const;
    // The same directories for readers, which only look for files in them:
    // made when missing at their first use in the process, not checked again.
    QString contentDirectoryForReading() const;
    QString logosDirectoryForReading() const;
    QString iconsDirectoryForReading() const;

    // The decoded last path segment of `url`: the file name that logos and
    // icons are stored under. Empty for a name that would leave its
    // directory ("", "." and "..").
    static QString urlFileName(const QString &url);

    QString generateContentFileName(const kivara::Content &content) const;
    QString generateLogoFileName(const kivara::Logo &logo) const;
    QString generateIconFileName(const QString &url) const;
    bool hasIcon(const QString &url) const;

    // Device files.
    void saveScreenSizes(const std::shared_ptr<kivara::Screen> &screen);
    void resetScreenSizes();
    void removeDownloadLeftovers();
    // Removes the content files that are not as they were stored (common/
    // cardfile.h: not of their recorded size, or empty): part of the
    // start's leftovers.
    void removeShortContentFiles();
    void installGroupShortcut();
    void removeGroupShortcut();
    void iconsDownloaded();

    // How long the lookup of the desktop directory may take.
    static constexpr int kDesktopLookupTimeoutMs = 10000;
    // What is kept of the tool's answer: a directory name and its line end
    // (PATH_MAX counts the name's terminating zero). A longer answer is no
    // usable directory.
    static constexpr int kDesktopAnswerLimit = 4096;

    // Product information, logos, groups, events and commands.
    // A description stored with a group id of 0 or more belongs to a group
    // and signals nothing itself; called inside setGroup it joins the
    // group's transaction and undoes only its own rows when it fails.
    void setProductInfo(const kivara::ProductInfo &info, int groupId, int orderInGroup);
    kivara::ProductInfo productInfo(const QString &productCode) const;
    bool hasProductInfo() const;
    bool saveLogoInfo(const kivara::Logo &logo, const QString &productCode);
    bool saveLogoFile(const kivara::Logo &logo, QFile *file);
    QList<kivara::Logo> activeLogos(const QString &productCode) const;
    bool addLogo(const kivara::Logo &logo, const QString &productCode);
    bool updateLogo(const kivara::Logo &logo, const QString &productCode);
    bool hasLogo(const kivara::Logo &logo, const QString &productCode) const;
    bool removeLogo(const kivara::Logo &logo);
    // Whether the image stored as source (a name under the logos directory) is on disk.
    bool logoFileExists(const QString &source) const;
    void setGroup(const kivara::Group &group);
    kivara::Group group() const;
    bool hasGroup() const;
    bool recordEvent(kivara::EventType::type type, int value);
    QList<kivara::EventStat> aggregatedEvents();
    bool clearEvents();
    bool saveCommands(const QList<Command> &commands);
    bool updateCommandResult(const Command &command);
    QList<Command> doneCommands() const;
    QList<Command> undoneCommands() const;
    bool clearDoneCommands();
    QList<kivara::EventStat> aggregatedEventsThrough(qint64 &lastEventId);
    bool clearEventsThrough(qint64 lastEventId);
    bool clearDoneCommands(const QStringList &ids);
    // Deletes what earlier reports carried and could not be deleted then
    // (ReportedBacklog); true when nothing of it is left.
    bool flushReportedBacklog();

    // Content, playlists, list upkeep and the application update offer.
    bool addContent(const kivara::Content &content, QFile *file, DataManager::ContentCollection collection);
    bool addContent(const kivara::Content &content, const QString &path, DataManager::ContentCollection collection);
    bool hasContent(const kivara::Content &content, DataManager::ContentCollection collection);
    bool updateContent(const kivara::Content &content, DataManager::ContentCollection collection);
    bool removeContent(const kivara::Content &content, DataManager::ContentCollection collection, bool force);
    // Whether the item's file (a template's archive) exists and its MD5
    // digest is the item's checksum, in either letter case.
    bool hasContentOnDisk(const kivara::Content &content) const;
    // Whether the item has its row (of its checksum, in the collection);
    // a missing one is written for the file assumed on disk.
    bool hasContentRow(const kivara::Content &content, DataManager::ContentCollection collection);
    QList<bool> applyContentSelection(const std::vector<kivara::Content> &named,
                                      const QList<DataManager::SelectedContent> &items,
                                      const std::vector<kivara::Content> &playorder, bool *rotationReplaced);
    bool replaceRotation(const std::vector<kivara::Content> &named, const std::vector<kivara::Content> &playorder);
    // Called with 1, 2, ... after each step of applyContentSelection (the
    // last one after its commit), on the calling thread; tests stop or
    // observe the store there. Empty: none.
    static void setContentSelectionStepHook(std::function<void(int)> hook);
    // Unpacks a template's archive when its directory is missing.
    bool ensureTemplateUnpacked(const kivara::Content &content);
    QList<kivara::Content> activeContent(DataManager::ContentCollection collection) const;
    QList<kivara::Content> shareableContent() const;
    // Binds ":showcaseCode", runs the prepared statement and appends its rows
    // as content items with absolute sources; false when it failed (logged).
    bool readContentRows(StoreStatement &statement, const QString &showcase, QList<kivara::Content> &contents) const;
    bool removeLogosNotInList(const std::vector<kivara::Logo> &logos);
    bool removeContentNotInList(const std::vector<kivara::Content> &contents);
    void saveContentPlayorder(std::vector<kivara::Content> contents);
    // saveContentPlayorder with its outcome, for writes that must not keep
    // half of their work.
    bool storeContentPlayorder(const std::vector<kivara::Content> &contents);
    bool hasSpecialVideos() const;
    DataManager::RemovedFiles removeUnusedFiles(qint64 wantedBytes, const QList<int> &namedIds);
    int logosCount() const;
    int contentCount(DataManager::ContentCollection collection) const;
    bool clearLogos();
    bool clearContent();
    kivara::AppUpdate getActualAppUpdate() const;
    // The row of `content` stored under `path` in `collection`, inside the
    // open transaction; a row of that id is brought up to date. False (and
    // nothing written) when the statement fails.
    bool writeContentRow(StoreTransaction &transaction, const kivara::Content &content, const QString &path,
                         DataManager::ContentCollection collection);
    // Up to this many logo URLs travel as placeholders of one statement;
    // longer lists go through a temporary table.
    static constexpr int kMaxBoundLogoUrls = 500;

    // Update schedule (the table "updateSlots" under the private's own
    // scheduler) and showcase settings.
    UpdateSlot scheduledUpdateSlot();
    UpdateSlot peekScheduledUpdateSlot();
    void rescheduleUpdate(UpdateScheduler::RescheduleUpdateReason reason);
    bool saveUpdateSchedule(const QList<UpdateSlot> &updateSlots) override;
    UpdateSlot nearestUpdateSlot(const QList<int> &spent = {}) const override;
    bool deleteSlotsGroup(int group) override;
    bool deleteSlots(const QList<int> &ids) override;
    QList<int> slotIdsOfGroup(int group) const override;
    kivara::ShowcaseSettings getShowcaseSettings() const;

private:
    static std::function<void(int)> s_selectionStepHook;

    QList<kivara::EventStat> aggregatedEventsAfter(qint64 firstExcludedId);
    bool deleteReportedEvents();
    bool deleteReportedCommands();
    // Whether the deletion of what a report carries could be written after
    // the server's answer on this card (StoreReserve).
    bool canRecordReportedDeletion();
    // write() for the deletion of reported records: where it fails for want
    // of room, once more with the store's reserve given back.
    bool writeReportedDeletion(const std::function<bool(StoreTransaction &)> &statements);

    bool writeUpdateSchedule(const QList<UpdateSlot> &updateSlots);

    // The daemon's settings file, made at the first use.
    SettingsFile &settings() const;
    // Saves the change; a failure taken back leaves the settings as the
    // file has them.
    bool saveSettings(const SettingsChange &change, SettingsFile::FailedSave onFailure = SettingsFile::TakeBack);

    // Saves the key when it changes; whether it did.
    template <typename T>
    bool writeOnChange(const SettingKey<T> &key, const T &value);
    void writeErrors(int mask);
    static QString groupShortcutPath();

    QList<QPointer<DataManager>> m_facades;
    // Made and destroyed with the private; reached only under the store lock.
    UpdateScheduler m_scheduler{*this};
    mutable QMutex m_settingsMutex;
    mutable std::unique_ptr<SettingsFile> m_settings;
    // m_settings once made: a read after that takes no lock.
    mutable std::atomic<SettingsFile *> m_madeSettings{nullptr};

    DataManagerPrivate(const DataManagerPrivate &) = delete;
    DataManagerPrivate &operator=(const DataManagerPrivate &) = delete;
};
