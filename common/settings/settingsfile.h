#pragma once

#include "common/settings/settingkeys.h"
#include "common/settings/settingschange.h"

#include <QString>
#include <QVariant>

#include <memory>

// A settings file of the programs, read by Qt's INI format and saved by
// CheckedIniSave (common/settings/checkedinisave.h): a save that fails
// leaves the file as it was, byte for byte.
//
// The process holds each file in memory, shared by all objects of it: the
// keys as Qt's INI format read the file, and the changes kept unsaved
// (below). A read gives the kept change of the key, else the key as held,
// from the copy last published, which is never changed and is taken without
// a lock: a read never waits on a save's lock of the directory, its writes
// or its syncs (an SD card's sync can take seconds). Saves of one file take
// turns; at the end of each (one that wrote the file, one that found the
// change in it, one that failed) the keys held are read again from the file,
// so that they are what the file holds.
//
// The running program's own file (that of the objects made without a
// path) is read once, when the process first opens it, and then only at
// its own saves: while the program runs it is the file's one writer
// (operators edit it while the program is stopped; an edit is served from
// the program's next save of the file, also one the edit agrees with).
// Any other file (the board's, another program's, as the watchdog reads the
// daemon's) may change under the process, and is read again when a read
// finds its size or time of change differ (Qt's rule, a look at the file
// but no lock). No QSettings of the process may write a file: Qt's own save
// is the one a full card empties, and the program would not read what it
// wrote in its own file. Any thread may use an object, also
// several at once; a thread may read while it saves (a line logged during a
// save makes the logger read its setting).
//
// A save that fails either takes its change back, so that the process goes
// on with what the file holds, as after a restart, and what it serves
// agrees with the failure it reports; or keeps it with the process, served
// from the start of its save and saved with the next save of the file that
// succeeds (a flag of a run under way, the next slot). Either way the
// failure is logged with its reason.
class SettingsFile
{
public:
    enum FailedSave
    {
        TakeBack,
        Keep,
    };

    // The running program's own file: QSettings' file of the application's
    // organisation and name in the user scope ("Halvorn Lab/Kivara
    // Service.conf" under XDG_CONFIG_HOME). It holds the API token: kept to
    // its owner, and frozen with FrozenSettings.
    SettingsFile();
    // Another program's file or the board's ("/storage/screen.ini").
    explicit SettingsFile(const QString &path);
    ~SettingsFile();

    SettingsFile(const SettingsFile &) = delete;
    SettingsFile &operator=(const SettingsFile &) = delete;

    // QSettings' file of `application` of `organization` in the user scope.
    static QString userFileName(const QString &organization, const QString &application);

    QString fileName() const { return m_path; }

    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    bool contains(const QString &key) const;
    QStringList allKeys() const;

    // The key as its type, or its default when missing (or, for a
    // date-time, unreadable).
    template <typename T>
    T value(const SettingKey<T> &key) const
    {
        return qvariant_cast<T>(value(key.key(), QVariant::fromValue(key.defaultValue)));
    }
    QDateTime value(const DateTimeSettingKey &key) const;
    template <typename Key>
    bool contains(const Key &key) const
    {
        return contains(key.key());
    }

    // Saves the change with those kept unsaved; whether the file holds it
    // now. Why it failed: errorString().
    bool save(const SettingsChange &change, FailedSave onFailure = TakeBack);
    QString errorString() const;

private:
    struct Held;
    struct Shared;

    static std::shared_ptr<Shared> sharedFor(const QString &path);
    std::shared_ptr<const Held> held() const;
    bool saveInTurn(const SettingsChange &change, FailedSave onFailure, QString *why);

    QString m_path;
    bool m_ownFile;
    std::shared_ptr<Shared> m_shared;
    // This object's last save's reason, guarded by the file's short lock.
    QString m_error;
};
