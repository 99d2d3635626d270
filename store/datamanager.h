#pragma once

#include <QDateTime>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "schema/kivara_types.h"
#include "syncmodel/updatescheduler.h"

class Command;
class DataManagerPrivate;
class QFile;

// The content store's facade. Any component constructs its own (usually as a
// child of itself). All facades constructed on one thread share that
// thread's DataManagerPrivate and forward every call to it; a change made
// through any of them is signalled on all of them, and on no facade of
// another thread. A facade keeps its private when it is moved to another
// thread.
//
// The store is safe to call from any thread: every operation runs alone
// under the process-wide store lock (see StoreLock).
class DataManager : public QObject
{
    Q_OBJECT

public:
    // Which rows of the content table an operation means.
    enum ContentCollection {
        SelfUsed = 0,   // the device's own regular rotation
        SharedOnly = 1, // kept only for a main computer to serve to other screens
        Special = 2,    // the device's own special videos
        Any = 3
    };
    Q_ENUM(ContentCollection)

    explicit DataManager(QObject *parent = nullptr);
    ~DataManager() override;

    // Error mask "allErrors" (kivara::Errors bits). Every call of the three
    // writers emits errorsChanged, changed or not.
    int getAllErrors() const;
    void setErrors(int bits);
    void removeErrors(int bits);
    void clearErrors();

    // Flags and counters.
    bool isMainComputer() const;
    bool isFaceDetectorOn() const;
    bool showSpecialOffers() const;
    bool isUpdating() const;
    bool settingsValid() const;
    // Whether the store was opened read-only, as it is on a card gone
    // read-only (store/readonlystore.h), or its card went read-only since
    // (a write there gets EROFS): every write fails.
    bool isReadOnly() const;
    // The setters save the settings file at once. A value that cannot be
    // saved is not kept either: it reads back as before, and nothing is
    // signalled.
    bool setMainComputer(bool isMainComputer);         // true when written
    bool setIsFaceDetectorOn(bool isFaceDetectorOn);   // true when written
    bool setShowSpecialOffers(bool showSpecialOffers); // true when saved
    void setUpdating(bool isUpdating);
    bool setUpdateRetriesCount(int count);             // true when saved
    int updateRetriesCount() const;
    void setScheduledUpdateTime(const QDateTime &time);

    // Identity codes and Wi-Fi network; the setters write only a changed value
    // and return true when they did.
    QString wifiNetwork() const;
    QString screenCode() const;
    QString showcaseCode() const;
    QString productCode() const;
    bool setWifiNetwork(const QString &wifiNetwork);
    bool setWifiNetwork(const std::string &wifiNetwork);
    bool setScreenCode(const QString &screenCode);
    bool setScreenCode(const std::string &screenCode);
    bool setShowcaseCode(const QString &showcaseCode);
    bool setShowcaseCode(const std::string &showcaseCode);
    bool setProductCode(const QString &productCode);
    bool setProductCode(const std::string &productCode);

    // The settings that the settings application sets, saved with one write
    // of the file: all of them, or none when it cannot be saved (each reads
    // back as before, and nothing is signalled). A change of any but the
    // special offers flag (which is always written) also ends the first
    // start's wait for a manual update and resets the update retries.
    struct DeviceSettings
    {
        QString productCode;
        QString showcaseCode;
        QString wifiNetwork;
        bool isMainComputer = false;
        bool isFaceDetectorOn = true;
        bool showSpecialOffers = true;
    };
    struct DeviceSettingsSave
    {
        bool saved = false;
        // Saved, and a value other than the special offers flag changed.
        bool changed = false;
        bool wifiNetworkChanged = false;
    };
    DeviceSettingsSave saveDeviceSettings(const DeviceSettings &settings);

    // Content directories and the file names of downloads. A name that
    // cannot be made safely is the empty text.
    QString contentDirectory() const;
    QString generateContentFileName(const kivara::Content &content) const;
    QString generateLogoFileName(const kivara::Logo &logo) const;
    QString generateIconFileName(const QString &url) const;
    bool hasIcon(const QString &url) const;

    // Removes what downloads and template unpackings that were cut short
    // left behind: every ".part" file of the content, logo and icon
    // directories and the price tag's, and the unpacking leftovers of the
    // Content directory. Only for when no update run is under way (start-up,
    // with the data home locked); stored files, also those of rows kept for
    // sharing, stay, except those found not as they were stored (a content
    // file, or a template's archive, not of the size recorded with it, or
    // empty where none was recorded: what a power cut leaves of a file
    // whose bytes had not reached the card). Such a file is removed with a
    // line and counts as missing: the next run fetches it again.
    void removeDownloadLeftovers();

    // Files that other programs of the device read.
    void saveScreenSizes(std::shared_ptr<kivara::Screen> screen);
    void resetScreenSizes();
    void installGroupShortcut();
    void removeGroupShortcut();
    void iconsDownloaded();

    // Product information, logos, groups, events and commands. (Include
    // "syncmodel/command.h" to use the command lists.)
    void setProductInfo(const kivara::ProductInfo &info);
    kivara::ProductInfo productInfo() const;   // the default struct when none is stored
    bool hasProductInfo() const;
    // True: the image is still to download, never fetched or its file gone.
    bool saveLogoInfo(const kivara::Logo &logo, const QString &productCode);
    bool saveLogoFile(const kivara::Logo &logo, QFile *file);
    QList<kivara::Logo> activeLogos(const QString &productCode) const;
    bool addLogo(const kivara::Logo &logo, const QString &productCode);
    bool updateLogo(const kivara::Logo &logo, const QString &productCode);
    bool hasLogo(const kivara::Logo &logo, const QString &productCode) const; // downloaded, its file on disk
    bool removeLogo(const kivara::Logo &logo);
    void setGroup(const kivara::Group &group);
    kivara::Group group() const;
    bool hasGroup() const;
    bool recordEvent(kivara::EventType::type type, int value); // true when stored
    QList<kivara::EventStat> aggregatedEvents();
    bool clearEvents();
    bool saveCommands(const QList<Command> &commands);
    bool updateCommandResult(const Command &command);
    QList<Command> doneCommands() const;
    QList<Command> undoneCommands() const;
    bool clearDoneCommands();
    // What a report to the server carried is what is deleted once the
    // server took it; anything recorded or finished meanwhile stays for the
    // next report. aggregatedEventsThrough gives the aggregated events and,
    // read under the same lock, the highest event row id they cover (0 when
    // there are none, or when the read failed: then the list is empty). It
    // gives none while the store is read-only (isReadOnly()): what it
    // reported could not be deleted.
    QList<kivara::EventStat> aggregatedEventsThrough(qint64 &lastEventId);
    bool clearEventsThrough(qint64 lastEventId);        // rows with id <= lastEventId
    bool clearDoneCommands(const QStringList &ids);     // done rows with these ids

    // Content, playlists, list upkeep and the application update offer.
    // Rows of the content table and the files they stand for (templates are
    // unpacked on the way); the playlists; the upkeep of the content and
    // logo lists after a server answer; the application update on offer.
    bool addContent(const kivara::Content &content, QFile *file, ContentCollection collection);
    bool addContent(const kivara::Content &content, const QString &path, ContentCollection collection);
    bool hasContent(const kivara::Content &content, ContentCollection collection);
    bool updateContent(const kivara::Content &content, ContentCollection collection);
    bool removeContent(const kivara::Content &content, ContentCollection collection, bool force);
    // Whether the item's file (a template's archive) is on disk with the
    // item's checksum. It reads the whole file, without holding the store.
    bool hasContentOnDisk(const kivara::Content &content) const;
    // A content item of a server answer as the update run selected it: the
    // collection its row is refreshed under, and whether hasContentOnDisk
    // found its file (worked out beforehand, outside any write).
    struct SelectedContent
    {
        kivara::Content content;
        ContentCollection collection = SelfUsed;
        bool onDisk = false;
    };
    // Stores a selection in one transaction: each item's row is refreshed
    // (its file on disk) or dropped (not). When one of the regular videos
    // (SelfUsed items of type VIDEO) is on disk, or the selection has none,
    // the new list replaces the rotation at once: rows not in `named` lose
    // their own-use flag and the play order becomes `playorder`. Otherwise
    // the previous rotation keeps playing, flags and order as they were,
    // until replaceRotation brings the list in. Readers see the rotation
    // before or after, never one in between. Gives, per item, whether it is
    // stored (false: it is to be downloaded), and in `rotationReplaced`
    // whether the new list plays now.
    QList<bool> applyContentSelection(const std::vector<kivara::Content> &named,
                                      const QList<SelectedContent> &items,
                                      const std::vector<kivara::Content> &playorder,
                                      bool *rotationReplaced = nullptr);
    // The rotation becomes the list of a selection stored without it: rows
    // not in `named` lose their own-use flag and the play order becomes
    // `playorder`, in one transaction. False (nothing changed) on failure.
    bool replaceRotation(const std::vector<kivara::Content> &named, const std::vector<kivara::Content> &playorder);
    // Removes, oldest first, the files of the Content, Logos and Icons
    // directories that nothing plays, shows or shares: files no row names,
    // and files of content rows that the last answer does not name
    // (`namedIds`: the ids the update run selected) unless they play now
    // (own-use flag 1, of the current showcase, window not ended), a hero
    // feature shows them, or the device is the main computer and shares
    // them (current showcase, window not ended). The rows of removed files
    // go first, so no row names a missing file. ".part" files and
    // unpacking leftovers stay. With `wantedBytes` >= 0 it stops once the
    // file system has that many bytes free; below 0 it removes everything
    // unused.
    struct RemovedFiles
    {
        int count = 0;
        qint64 bytes = 0;
    };
    RemovedFiles removeUnusedFiles(qint64 wantedBytes = -1, const QList<int> &namedIds = {});
    QList<kivara::Content> activeContent(ContentCollection collection) const;
    QList<kivara::Content> shareableContent();
    QList<kivara::Content> shareableContent() const;
    bool removeLogosNotInList(const std::vector<kivara::Logo> &logos);
    bool removeContentNotInList(const std::vector<kivara::Content> &contents);
    void saveContentPlayorder(std::vector<kivara::Content> contents);
    bool hasSpecialVideos() const;
    int logosCount() const;
    int contentCount(ContentCollection collection) const;
    bool clearLogos();
    bool clearContent();
    kivara::AppUpdate getActualAppUpdate() const;

    // Update schedule and showcase settings.
    // The update scheduler of this thread's private (each private has its
    // own cached next slot).
    UpdateSlot scheduledUpdateSlot();
    // The same slot without a save of the settings or the table: for an
    // RPC answer, which never waits on the card.
    UpdateSlot peekScheduledUpdateSlot();
    void rescheduleUpdate(UpdateScheduler::RescheduleUpdateReason reason);
    bool saveUpdateSchedule(const QList<UpdateSlot> &updateSlots);
    // The showcase's scheduled action and time zone as last saved.
    kivara::ShowcaseSettings getShowcaseSettings() const;

signals:
    void contentChanged();
    void logosChanged();
    void productInfoChanged();
    void groupChanged();
    void errorsChanged();
    void settingsChanged();
    void scheduledUpdateTimeChanged();
    void iconsChanged();

private:
    QSharedPointer<DataManagerPrivate> d;
};
