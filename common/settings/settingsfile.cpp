#include "common/settings/settingsfile.h"

#include "common/privatefile.h"
#include "common/settings/checkedinisave.h"
#include "common/settings/frozensettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSettings>

#include <atomic>
#include <cerrno>

#include <sys/stat.h>

namespace {

// What Qt looks at to tell whether a file changed since it read it: its
// size and its time of change in milliseconds. The same rule as Qt's, so
// that a file read again is never served from Qt's copy of the one before.
struct FileStamp
{
    bool exists = false;
    qint64 size = 0;
    qint64 changedMs = 0;

    static FileStamp of(const QString &path)
    {
        FileStamp stamp;
        struct stat status {};
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            return stamp;
        stamp.exists = true;
        stamp.size = status.st_size;
        stamp.changedMs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
        return stamp;
    }

    bool operator==(const FileStamp &other) const
    {
        return exists == other.exists && size == other.size && changedMs == other.changedMs;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// A key as Qt looks it up: no slash at either end, none doubled.
QString normalizedKey(const QString &key)
{
    if (!key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/')) && !key.contains(QLatin1String("//")))
        return key;
    QString normalized;
    for (const QChar c : key) {
        if (c == QLatin1Char('/') && (normalized.isEmpty() || normalized.endsWith(QLatin1Char('/'))))
            continue;
        normalized.append(c);
    }
    if (normalized.endsWith(QLatin1Char('/')))
        normalized.chop(1);
    return normalized;
}

} // namespace

// What the process holds of a file at one moment; never changed once
// published, so that a read goes on with it without a lock.
struct SettingsFile::Held
{
    // The keys as Qt's INI format read the file, in Qt's order.
    QHash<QString, QVariant> values;
    QStringList keys;
    // What the file looked like when it was read (files that may change
    // under the process).
    FileStamp stamp;
    SettingsChange kept;

    // The file as Qt's INI format reads it now.
    static std::shared_ptr<Held> read(const QString &path)
    {
        auto held = std::make_shared<Held>();
        // Before the read: a change during it is read at the next look.
        held->stamp = FileStamp::of(path);
        const QSettings settings(path, QSettings::IniFormat);
        held->keys = settings.allKeys();
        held->values.reserve(held->keys.size());
        for (const QString &key : qAsConst(held->keys))
            held->values.insert(key, settings.value(key));
        return held;
    }

    // Whether the file can be read to its end (or is missing): Qt's INI
    // format reads a file it cannot read, or a directory, as empty, and the
    // keys held must not be dropped for that. Missing means the name is not
    // there; a look that fails otherwise (a failing card, a loop of links)
    // is a file that cannot be read.
    static bool readsWhole(const QString &path)
    {
        struct stat status {};
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            return errno == ENOENT;
        QFile file(path);
        if (!S_ISREG(status.st_mode) || !file.open(QIODevice::ReadOnly))
            return false;
        file.readAll();
        return file.error() == QFileDevice::NoError;
    }
};

struct SettingsFile::Shared
{
    explicit Shared(const QString &path)
        : current(Held::read(path))
    {
    }

    // Saves of the file take turns. A thread may come back in: a line
    // logged during a save makes the logger, which may read and save.
    QRecursiveMutex saveMutex;
    // Guards the objects' reasons only, for a moment: never held across I/O
    // or a call out of this file.
    QMutex stateMutex;
    // What is served, replaced whole and never changed: a read copies the
    // pointer by std::atomic_load (no lock of this file, none that a save
    // holds) and goes on with it while a save publishes the next.
    std::shared_ptr<const Held> current;
    // The running program's own file: read from memory only.
    std::atomic<bool> ownFile{false};

    std::shared_ptr<const Held> load() const { return std::atomic_load_explicit(&current, std::memory_order_acquire); }

    void publish(std::shared_ptr<const Held> held)
    {
        std::atomic_store_explicit(&current, std::shared_ptr<const Held>(std::move(held)), std::memory_order_release);
    }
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
        shared = std::make_shared<Shared>(path);
    return shared;
}

SettingsFile::SettingsFile()
    : SettingsFile(userFileName(QCoreApplication::organizationName(), QCoreApplication::applicationName()))
{
    m_ownFile = true;
    m_shared->ownFile.store(true, std::memory_order_relaxed);
}

SettingsFile::SettingsFile(const QString &path)
    : m_path(QFileInfo(path).absoluteFilePath()),
      m_ownFile(false),
      m_shared(sharedFor(m_path))
{
}

SettingsFile::~SettingsFile() = default;

QString SettingsFile::userFileName(const QString &organization, const QString &application)
{
    // The native format's name: the ".conf" file Qt's INI format reads too.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, organization, application).fileName();
}

std::shared_ptr<const SettingsFile::Held> SettingsFile::held() const
{
    Shared &shared = *m_shared;
    std::shared_ptr<const Held> held = shared.load();
    if (shared.ownFile.load(std::memory_order_relaxed) || FileStamp::of(m_path) == held->stamp)
        return held;
    // Changed by another program: read again outside every lock, and kept
    // unless a save or another read replaced the state meanwhile (then that
    // one is served, and looked at again by the next read).
    std::shared_ptr<Held> fresh = Held::read(m_path);
    fresh->kept = held->kept;
    std::shared_ptr<const Held> read = std::move(fresh);
    if (std::atomic_compare_exchange_strong_explicit(&shared.current, &held, read, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
        return read;
    return held;
}

QVariant SettingsFile::value(const QString &key, const QVariant &defaultValue) const
{
    const std::shared_ptr<const Held> held = this->held();
    if (held->kept.touches(key))
        return held->kept.valueOf(key, defaultValue);
    const auto it = held->values.constFind(normalizedKey(key));
    return it == held->values.cend() ? defaultValue : it.value();
}

bool SettingsFile::contains(const QString &key) const
{
    const std::shared_ptr<const Held> held = this->held();
    if (held->kept.touches(key))
        return !held->kept.removes(key);
    return held->values.contains(normalizedKey(key));
}

QStringList SettingsFile::allKeys() const
{
    const std::shared_ptr<const Held> held = this->held();
    QStringList keys = held->keys;
    for (const QString &key : held->kept.keys()) {
        keys.removeAll(key);
        if (!held->kept.removes(key))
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
    // same object may set the next one as soon as this one ends.
    QString why;
    if (saveInTurn(change, onFailure, &why))
        return true;
    qWarning().noquote() << "Settings could not be saved to" << m_path << "(" + why + "), the file is kept as it was";
    return false;
}

QString SettingsFile::errorString() const
{
    QMutexLocker locker(&m_shared->stateMutex);
    return m_error;
}

bool SettingsFile::saveInTurn(const SettingsChange &change, FailedSave onFailure, QString *why)
{
    Shared &shared = *m_shared;
    // In turn from here to the last publish: a save that began meanwhile
    // would start from a state without this one's kept change, and the last
    // of the two to publish would drop the other's.
    QMutexLocker turn(&shared.saveMutex);
    const std::shared_ptr<const Held> before = held();
    SettingsChange all = before->kept;
    all.merge(change);
    // Served whether the save succeeds or not: served at once, so that no
    // read waits for the save.
    if (onFailure == Keep) {
        auto keeping = std::make_shared<Held>(*before);
        keeping->kept = all;
        shared.publish(std::move(keeping));
    }

    QString error;
    bool saved = false;
    const bool frozen = m_ownFile && FrozenSettings::isFrozen();
    {
        // As Qt's own save: a change that leaves the file as it is writes
        // nothing (the flag cleared at every start on a full card).
        const QSettings stored(m_path, QSettings::IniFormat);
        saved = before->kept.isEmpty() && change.isDoneIn(stored);
    }
    if (saved) {
        // Nothing is kept: the file holds the change.
    } else if (frozen) {
        error = QStringLiteral("the settings are kept as they are for the rest of the process (a read-only card)");
    } else {
        // A missing file is made for its owner alone, before anything is
        // written to it.
        if (m_ownFile)
            ensurePrivateFile(m_path);
        saved = CheckedIniSave::apply(m_path, all, m_ownFile ? CheckedIniSave::OwnerOnly : CheckedIniSave::KeepMode,
                                      &error);
    }

    // What the file holds now, whether the save wrote it, found the change
    // in it (an operator's edit that agrees with it) or failed and left it
    // as it was, with what stays kept on top. A file that cannot be read
    // keeps the keys held; so does a frozen file, read no more.
    std::shared_ptr<Held> after;
    if (!frozen && Held::readsWhole(m_path)) {
        after = Held::read(m_path);
        after->kept = saved ? SettingsChange() : onFailure == Keep ? all : before->kept;
    } else {
        // A change saved to a file that cannot be read back now is still
        // what the file holds.
        after = std::make_shared<Held>(*before);
        after->kept = saved || onFailure == Keep ? all : before->kept;
    }
    shared.publish(std::move(after));
    {
        QMutexLocker locker(&shared.stateMutex);
        m_error = error;
    }
    *why = error;
    return saved;
}
