#include "common/settings/settingsfile.h"

#include "common/privatefile.h"
#include "common/settings/checkedinisave.h"
#include "common/settings/frozensettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSettings>

struct SettingsFile::Shared
{
    // One call at a time for the file's objects: their readers, the kept
    // change and the saves. A thread may come back in (a line logged during
    // a save makes the logger, which reads its setting).
    QRecursiveMutex mutex;
    SettingsChange kept;
};

// The process's state of each file, made with its first object and kept
// for the process's life: kept changes outlive the objects.
std::shared_ptr<SettingsFile::Shared> SettingsFile::sharedFor(const QString &path)
{
    static QMutex registryMutex;
    static QHash<QString, std::shared_ptr<Shared>> registry;
    QMutexLocker locker(&registryMutex);
    std::shared_ptr<Shared> &shared = registry[path];
    if (!shared)
        shared = std::make_shared<Shared>();
    return shared;
}

SettingsFile::SettingsFile()
    : SettingsFile(userFileName(QCoreApplication::organizationName(), QCoreApplication::applicationName()))
{
    m_ownFile = true;
}

SettingsFile::SettingsFile(const QString &path)
    : m_path(QFileInfo(path).absoluteFilePath()),
      m_ownFile(false),
      m_shared(sharedFor(m_path))
{
    QMutexLocker locker(&m_shared->mutex);
    // Qt reads the file here (or takes the process's copy, looked at again).
    m_reader = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
    // Nothing is ever posted to a handle that is only read: it belongs to
    // no thread, and any thread may read through it.
    m_reader->moveToThread(nullptr);
}

SettingsFile::~SettingsFile() = default;

QString SettingsFile::userFileName(const QString &organization, const QString &application)
{
    // The native format's name: the ".conf" file Qt's INI format reads too.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, organization, application).fileName();
}

void SettingsFile::refresh() const
{
    // Reads the file again only when its size or time of change differ.
    m_reader->sync();
}

QVariant SettingsFile::value(const QString &key, const QVariant &defaultValue) const
{
    QMutexLocker locker(&m_shared->mutex);
    if (m_shared->kept.touches(key))
        return m_shared->kept.valueOf(key, defaultValue);
    refresh();
    return m_reader->value(key, defaultValue);
}

bool SettingsFile::contains(const QString &key) const
{
    QMutexLocker locker(&m_shared->mutex);
    if (m_shared->kept.touches(key))
        return !m_shared->kept.removes(key);
    refresh();
    return m_reader->contains(key);
}

QStringList SettingsFile::allKeys() const
{
    QMutexLocker locker(&m_shared->mutex);
    refresh();
    QStringList keys = m_reader->allKeys();
    for (const QString &key : m_shared->kept.keys()) {
        keys.removeAll(key);
        if (!m_shared->kept.removes(key))
            keys.append(key);
    }
    return keys;
}

QDateTime SettingsFile::value(const DateTimeSettingKey &key) const
{
    return value(key.key()).toDateTime();
}

bool SettingsFile::save(const SettingsChange &change, FailedSave onFailure)
{
    // The reason is this save's own copy: another thread's save of the
    // same object may set the next one as soon as the lock is let go.
    QString why;
    if (saveLocked(change, onFailure, &why))
        return true;
    qWarning().noquote() << "Settings could not be saved to" << m_path << "(" + why + "), the file is kept as it was";
    return false;
}

QString SettingsFile::errorString() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_error;
}

bool SettingsFile::saveLocked(const SettingsChange &change, FailedSave onFailure, QString *why)
{
    QMutexLocker locker(&m_shared->mutex);
    struct Reason
    {
        const QString &error;
        QString *why;
        ~Reason() { *why = error; }
    } reason{m_error, why};
    SettingsChange all = m_shared->kept;
    all.merge(change);
    m_error.clear();
    // As Qt's own save: a change that leaves the file as the process reads
    // it writes nothing (the flag cleared at every start on a full card).
    refresh();
    if (change.isDoneIn(*m_reader) && m_shared->kept.isEmpty())
        return true;
    bool saved = false;
    if (m_ownFile && FrozenSettings::isFrozen()) {
        m_error = QStringLiteral("the settings are kept as they are for the rest of the process (a read-only card)");
    } else {
        // A missing file is made for its owner alone, before anything is
        // written to it.
        if (m_ownFile)
            ensurePrivateFile(m_path);
        saved = CheckedIniSave::apply(m_path, all, m_ownFile ? CheckedIniSave::OwnerOnly : CheckedIniSave::KeepMode,
                                      &m_error);
    }
    if (saved) {
        m_shared->kept = SettingsChange();
        // Every object of the file reads the new one: they share Qt's copy.
        refresh();
        return true;
    }
    if (onFailure == Keep)
        m_shared->kept = all;
    return false;
}
