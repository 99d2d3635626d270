#include "common/settings/checkedinisave.h"

#include "common/cardfile.h"

#include "common/settings/failedsaves.h"
#include "common/settings/settingschange.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QSettings>
#include <QTextCodec>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the new file at `path`, which does not read back as meant, may
// have been cut short, so that the same change may save whole at the next
// try: Qt ends every line it writes, and a file that stops inside one was
// cut; a cut at the end of a line (a card's block, a write limit) leaves a
// file that ends as Qt's do, told by the cause: the file reached the
// process's file size limit, or the card lacks the room a try of it takes.
// Only a whole file that reads back otherwise fails the same way again.
bool mayBeCutShort(const QString &path, const QString &directory)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return true;
    char last = 0;
    if (!file.seek(file.size() - 1) || !file.getChar(&last) || last != '\n')
        return true;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && file.size() >= qint64(limit.rlim_cur))
        return true;
    const qint64 room = FailedSaves::roomIn(directory);
    return room >= 0 && room < FailedSaves::roomWantedFor(file.size());
}

// How long a save waits for another process's save in the directory.
constexpr int kLockWaitMs = 5000;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool fail(QString *why, const QString &reason)
{
    *why = reason;
    return false;
}

// The file a save replaces: a symbolic link's final target, as QSaveFile
// follows it, so that a link the operator made stays.
QString finalTarget(const QString &path)
{
    QFileInfo info(path);
    int depth = 128;
    while (--depth > 0 && info.isSymLink())
        info.setFile(info.symLinkTarget());
    return depth > 0 ? info.absoluteFilePath() : QFileInfo(path).absoluteFilePath();
}

QAtomicInt siblingCount;

// A name beside the file that no earlier save of this process used: Qt
// serves a name it has seen from its copy in the process. Qt's own files of
// the save (its lock, its temporary file) take the name as their prefix.
QString siblingName(const QString &target, const char *kind)
{
    return QStringLiteral("%1.%2-%3-%4")
            .arg(target, QLatin1String(kind))
            .arg(QCoreApplication::applicationPid())
            .arg(siblingCount.fetchAndAddRelaxed(1));
}

// What a killed save left beside the file. Taken under the directory's lock:
// no other save of the file is under way.
void removeLeftovers(const QString &directory, const QString &fileName)
{
    const QString saving = fileName + QStringLiteral(".saving-");
    const QString checking = fileName + QStringLiteral(".checking-");
    QDir dir(directory);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if ((name.startsWith(saving) || name.startsWith(checking)) && dir.remove(name))
            qInfo() << "Removed" << dir.filePath(name) << "left by a save of the settings that did not end";
    }
}

// Saves of the files of one directory one at a time, across the
// processes of the device: a lock of the directory itself, which takes no
// room on a full card and goes with a process that dies (a lock file of
// Qt's kept saves off for 30 s after a kill).
class DirectoryLock
{
public:
    explicit DirectoryLock(const QString &directory)
        : m_fd(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~DirectoryLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

    bool lock(QString *why)
    {
        if (m_fd < 0)
            return fail(why, QStringLiteral("its directory cannot be opened (%1)").arg(errnoText()));
        QDeadlineTimer deadline(kLockWaitMs);
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return fail(why, QStringLiteral("its directory cannot be locked (%1)").arg(errnoText()));
            if (deadline.hasExpired())
                return fail(why, QStringLiteral("another process is saving a file of its directory"));
            QThread::msleep(10);
        }
        return true;
    }

private:
    const int m_fd;
};

// The whole file (nothing for a missing one), or false with why: a read
// cut short is never taken for what the file holds.
bool readsWhole(const QString &path, QByteArray *bytes, QString *why)
{
    const QFileInfo info(path);
    bytes->clear();
    if (!info.exists())
        return true;
    if (!info.isFile())
        return fail(why, QStringLiteral("it is not a file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("it cannot be read (%1)").arg(file.errorString()));
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(why, QStringLiteral("it cannot be read (%1)").arg(file.errorString()));
    return true;
}

ino_t inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// The file's bytes under another name, where it cannot be linked (a card
// without hard links): what Qt reads the stored keys from.
bool writeCopy(const QString &from, const QByteArray &bytes, const QString &to, QString *why)
{
    QFile copy(to);
    // Made for its owner alone: the copy may hold the API token.
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !copy.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || copy.write(bytes) != bytes.size() || !copy.flush())
        return fail(why, QStringLiteral("\"%1\" cannot be written (%2)").arg(to, copy.errorString()));
    if (!copy.setPermissions(QFile::permissions(from)))
        return fail(why, QStringLiteral("\"%1\" cannot be given the file's mode (%2)").arg(to, copy.errorString()));
    return true;
}

// How the file at `path`, read as Qt reads it, differs from `meant`; empty
// when it holds every key with its value and no other.
QString differences(const QString &path, const QSettings::SettingsMap &meant)
{
    const QSettings written(path, QSettings::IniFormat);
    if (written.status() == QSettings::AccessError)
        return QStringLiteral("it cannot be read");
    int missing = 0;
    int changed = 0;
    for (auto it = meant.cbegin(); it != meant.cend(); ++it) {
        if (!written.contains(it.key()))
            ++missing;
        else if (!SettingsChange::readsTheSame(it.value(), written.value(it.key())))
            ++changed;
    }
    int extra = 0;
    for (const QString &key : written.allKeys())
        extra += meant.contains(key) ? 0 : 1;
    if (missing == 0 && changed == 0 && extra == 0)
        return QString();
    return QStringLiteral("of %1 keys %2 missing and %3 with another value, %4 not meant")
            .arg(meant.size())
            .arg(missing)
            .arg(changed)
            .arg(extra);
}

// The names a save writes, removed unless the save put them in place.
class Siblings
{
public:
    explicit Siblings(const QString &target)
        : writing(siblingName(target, "saving")),
          checking(siblingName(target, "checking"))
    {
    }
    ~Siblings()
    {
        if (m_kept)
            return;
        QFile::remove(writing);
        QFile::remove(checking);
    }
    Siblings(const Siblings &) = delete;
    Siblings &operator=(const Siblings &) = delete;

    void keep() { m_kept = true; }

    const QString writing;
    const QString checking;

private:
    bool m_kept = false;
};

// Qt takes a file for unchanged while its size and time of change (in ms)
// are, and a card's clock may not have moved since the file it replaces
// was written (its inodes may keep whole seconds): the process's handles
// must read the new file, so its time is set past the old one's, by the
// least step the card keeps.
bool differsForQt(QFile &written, const QFileInfo &replaced, QString *why)
{
    const QDateTime old = replaced.lastModified();
    for (const qint64 stepMs : {qint64(0), qint64(1), qint64(1000), qint64(2000)}) {
        if (stepMs > 0 && !written.setFileTime(old.addMSecs(stepMs), QFileDevice::FileModificationTime))
            return fail(why, QStringLiteral("the time of \"%1\" cannot be set (%2)")
                                     .arg(written.fileName(), written.errorString()));
        const QFileInfo now(written.fileName());
        if (now.size() != replaced.size() || now.lastModified() != old)
            return true;
    }
    return fail(why, QStringLiteral("the time of \"%1\" cannot be set apart from the file it replaces")
                             .arg(written.fileName()));
}

QMutex ownerNotedMutex;
QSet<QString> ownerNoted;

// A process that is not root may not give a file away: the new file of a
// file of another owner that it may write (through its group or its mode,
// a board's file) stays its own, and takes the group where the process is
// of it. Qt's own save did so too. Told once per file.
void noteOwnerKept(const QString &target, const struct stat &replaced, const struct stat &now)
{
    QMutexLocker locker(&ownerNotedMutex);
    if (ownerNoted.contains(target))
        return;
    ownerNoted.insert(target);
    qWarning().noquote() << QStringLiteral("The settings file \"%1\" of user %2 and group %3 is saved as this process's "
                                           "(user %4, group %5), which may not give a file away")
                                    .arg(target)
                                    .arg(replaced.st_uid)
                                    .arg(replaced.st_gid)
                                    .arg(now.st_uid)
                                    .arg(now.st_gid);
}

// The new file takes the owner and group of the file it replaces (a file
// an operator provisioned stays theirs), and its mode: all of it, or for a
// file kept to its owner without the group's and others' bits (a 0400 file
// stays 0400). A new file keeps the mode it was made with, kept to its
// owner likewise.
bool takeAccessOf(QFile &written, const QString &target, const struct stat *replaced,
                  CheckedIniSave::FileAccess access, QString *why)
{
    const int fd = written.handle();
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return fail(why, QStringLiteral("\"%1\" cannot be looked at (%2)").arg(written.fileName(), errnoText()));
    if (replaced && (now.st_uid != replaced->st_uid || now.st_gid != replaced->st_gid)
        && ::fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
        if (errno != EPERM)
            return fail(why, QStringLiteral("\"%1\" cannot be given the owner and group of the file it replaces (%2)")
                                     .arg(written.fileName(), errnoText()));
        // The group alone, which a process of it may set.
        if (now.st_gid != replaced->st_gid && ::fchown(fd, uid_t(-1), replaced->st_gid) == 0)
            now.st_gid = replaced->st_gid;
        if (now.st_uid != replaced->st_uid || now.st_gid != replaced->st_gid)
            noteOwnerKept(target, *replaced, now);
    }
    mode_t mode = (replaced ? replaced->st_mode : now.st_mode) & 07777;
    if (access == CheckedIniSave::OwnerOnly)
        mode &= ~mode_t(S_IRWXG | S_IRWXO);
    // Also when the mode is already so: a change of the owner took away a
    // set-user or set-group bit.
    if (::fchmod(fd, mode) != 0)
        return fail(why, QStringLiteral("\"%1\" cannot be given its mode %2 (%3)")
                                 .arg(written.fileName(), QString::number(mode, 8), errnoText()));
    return true;
}

// What a save that fails costs: remembered once Qt has written (a part
// of) a new file, so that the same failure does not write the card again
// and again (FailedSaves).
class Attempt
{
public:
    Attempt(const QString &target, const QString &directory, const SettingsChange &change, const QString *why)
        : m_target(target),
          m_state(FailedSaves::stateOf(target)),
          m_change(FailedSaves::digestOf(change)),
          m_room(FailedSaves::roomIn(directory)),
          m_why(why)
    {
    }
    ~Attempt()
    {
        if (m_saved)
            FailedSaves::forget(m_target);
        else if (m_bytes > 0)
            FailedSaves::record(m_target, m_state, m_change, m_bytes, m_room, m_failsAgain, *m_why);
    }
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    QString refusal() const { return FailedSaves::refusal(m_target, m_state, m_change, m_room); }
    void wrote(qint64 bytes) { m_bytes = qMax<qint64>(bytes, 1); }
    void failsAgain() { m_failsAgain = true; }
    void saved() { m_saved = true; }

private:
    const QString m_target;
    const QByteArray m_state;
    const QByteArray m_change;
    // Before Qt writes anything of the try.
    const qint64 m_room;
    const QString *const m_why;
    qint64 m_bytes = 0;
    bool m_failsAgain = false;
    bool m_saved = false;
};

} // namespace

bool CheckedIniSave::apply(const QString &path, const SettingsChange &change, FileAccess access, QString *why)
{
    const QString target = finalTarget(path);
    const QString directory = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(directory))
        return fail(why, QStringLiteral("its directory cannot be made"));
    // Before anything is written beside it: a card that fails to read the
    // file takes no write either.
    QByteArray stored;
    if (!readsWhole(target, &stored, why))
        return false;
    DirectoryLock lock(directory);
    if (!lock.lock(why))
        return false;
    removeLeftovers(directory, QFileInfo(target).fileName());

    // Read again under the lock: what another process saved meanwhile.
    const QFileInfo before(target);
    const bool exists = before.exists();
    struct stat replaced {};
    if (exists && ::stat(QFile::encodeName(target).constData(), &replaced) != 0)
        return fail(why, QStringLiteral("it cannot be looked at (%1)").arg(errnoText()));
    if (!readsWhole(target, &stored, why))
        return false;
    Attempt attempt(target, directory, change, why);
    const QString refusal = attempt.refusal();
    if (!refusal.isEmpty())
        return fail(why, refusal);

    Siblings siblings(target);
    // The stored keys, read by Qt from a name it has not seen. A link
    // takes no room on the card.
    if (exists && ::link(QFile::encodeName(target).constData(), QFile::encodeName(siblings.writing).constData()) != 0
        && !writeCopy(target, stored, siblings.writing, why))
        return false;
    const ino_t storedInode = inodeOf(siblings.writing);

    QSettings::SettingsMap meant;
    {
        QSettings settings(siblings.writing, QSettings::IniFormat);
        // Qt parses a section at its first use and tells a line it passes
        // over then.
        settings.allKeys();
        const QSettings::Status read = settings.status();
        if (read == QSettings::AccessError)
            return fail(why, QStringLiteral("it cannot be read"));
        // Nothing to write (Qt writes nothing either): the file holds it.
        if (change.isDoneIn(settings))
            return true;
        // Qt writes a new file and renames it over the sibling, which leaves
        // the linked settings file alone; never in place (into that file).
        settings.setAtomicSyncRequired(true);
        // A file that began with a UTF-8 mark is read as UTF-8, and Qt would
        // write it back as UTF-8 without the mark, which every later reader
        // takes for Latin-1. Without a codec it writes anything beyond ASCII
        // escaped, which reads back the same whatever the reader's codec.
        settings.setIniCodec(static_cast<QTextCodec *>(nullptr));
        change.applyTo(settings);
        settings.sync();
        // What Qt wrote, or about what it wrote before it failed (it
        // removes a file it could not write whole).
        attempt.wrote(qMax<qint64>(stored.size(), QFileInfo(siblings.writing).size()));
        // A file with lines Qt passes over reads with a FormatError that
        // stays: the write is then told by the file below.
        if (read == QSettings::NoError && settings.status() != QSettings::NoError)
            return fail(why, QStringLiteral("Qt could not write \"%1\" (QSettings status %2)")
                                     .arg(siblings.writing)
                                     .arg(int(settings.status())));
        for (const QString &key : settings.allKeys())
            meant.insert(key, settings.value(key));
    }
    const ino_t writtenInode = inodeOf(siblings.writing);
    if (writtenInode == 0 || writtenInode == storedInode)
        return fail(why, QStringLiteral("Qt did not write \"%1\"").arg(siblings.writing));

    if (::rename(QFile::encodeName(siblings.writing).constData(), QFile::encodeName(siblings.checking).constData())
        != 0)
        return fail(why, QStringLiteral("\"%1\" cannot be renamed (%2)").arg(siblings.writing, errnoText()));
    const QString mismatch = differences(siblings.checking, meant);
    if (!mismatch.isEmpty()) {
        // A cut that Qt's save did not notice says nothing of the next try.
        if (!mayBeCutShort(siblings.checking, directory))
            attempt.failsAgain();
        return fail(why, QStringLiteral("the new file \"%1\" does not read back as written: %2")
                                 .arg(siblings.checking, mismatch));
    }

    QFile written(siblings.checking);
    if (!written.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("\"%1\" cannot be opened (%2)").arg(siblings.checking, written.errorString()));
    if (!takeAccessOf(written, target, exists ? &replaced : nullptr, access, why))
        return false;
    if (exists && !differsForQt(written, before, why))
        return false;
    // On the card before it takes the settings' name, with the owner, mode
    // and time given here. Qt syncs the file's data too, but does not look
    // at the result (and the kernel tells a write's error once, to that
    // sync); this sync fails at least where the card takes no write.
    if (::fsync(written.handle()) != 0)
        return fail(why, QStringLiteral("\"%1\" cannot be synced (%2)").arg(siblings.checking, errnoText()));
    written.close();
    if (::rename(QFile::encodeName(siblings.checking).constData(), QFile::encodeName(target).constData()) != 0)
        return fail(why, QStringLiteral("\"%1\" cannot be renamed over it (%2)").arg(siblings.checking, errnoText()));
    siblings.keep();
    attempt.saved();

    // The file holds the change now, so the save counts; its name may not
    // survive a power loss.
    QString notSynced;
    if (!CardFile::syncDirectory(directory, &notSynced))
        qWarning() << "The settings file" << target << "was saved, but" << notSynced;
    return true;
}
