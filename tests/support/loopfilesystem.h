#pragma once

// An ext4 file system of its own, made in an image file and mounted over a
// loop device on a directory: a card with the block size the test names
// (mke2fs gives a partition below 512 MiB 1 KiB blocks), which it can fill
// to the last block and inode, or make fail as a failing card does (ext4's
// trigger_fs_error) and mend by hand. Making and mounting it needs mke2fs, a free
// loop device and the right to mount (CAP_SYS_ADMIN); without any of them
// isMounted() is false and whyNot() tells why, for the test to skip. The
// mount and its loop device go with the object, whether the test passed or
// not: the loop device is released with the mount (mount's "loop" option
// sets it to clear itself), also when a process still held a file of it
// and the mount could only be detached. It is mounted in the program's own
// mount namespace (mountnamespace.h).

#include "tests/support/fillfilesystem.h"
#include "tests/support/mountnamespace.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

class LoopFileSystem
{
public:
    // `mountOptions` are added to the mount's own ("errors=remount-ro", as a
    // card is mounted that ext4 stops when it fails).
    LoopFileSystem(const QString &directory, qint64 sizeBytes, int blockSize, const QString &mountOptions = QString())
        : m_directory(directory),
          m_mountOptions(mountOptions)
    {
        if (!mountnamespace::isOwn()) {
            m_whyNot = mountnamespace::whyNotOwn();
            // Without the right to one the mount would fail too; anything
            // else is the test's fault.
            if (!mountnamespace::couldNotEnter())
                ADD_FAILURE() << "a loop card mounted outside the program's own mount namespace: "
                              << m_whyNot.toStdString();
            return;
        }
        if (!m_image.isValid()) {
            m_whyNot = QStringLiteral("no temporary directory for the image");
            return;
        }
        const QString image = imagePath();
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(sizeBytes)) {
            m_whyNot = QStringLiteral("cannot make the image file: ") + file.errorString();
            return;
        }
        file.close();
        if (!run(QStringLiteral("mke2fs"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"),
                                            QStringLiteral("ext4"), QStringLiteral("-b"), QString::number(blockSize),
                                            image}))
            return;
        m_mounted = mount();
    }

    ~LoopFileSystem()
    {
        if (!m_mounted)
            return;
        const QByteArray directory = QFile::encodeName(m_directory);
        if (::umount2(directory.constData(), 0) != 0)
            ::umount2(directory.constData(), MNT_DETACH);
    }

    LoopFileSystem(const LoopFileSystem &) = delete;
    LoopFileSystem &operator=(const LoopFileSystem &) = delete;

    bool isMounted() const { return m_mounted; }
    QString whyNot() const { return m_whyNot; }

    // The mount's options as /proc/mounts shows them ("rw,...,emergency_ro"
    // for a file system that ext4 stopped but left mounted for writing).
    QString mountOptions() const { return mountField(3); }

    // Makes ext4 take the file system for a failing one, as after an error
    // of the card: what the mount's "errors=" option says follows. Needs the
    // kernel's trigger_fs_error file of the device; false and whyNot() when
    // it cannot be had.
    bool fail(const QByteArray &message)
    {
        const QString source = mountField(0);
        if (source.isEmpty()) {
            m_whyNot = QStringLiteral("the mount on %1 is not in /proc/mounts").arg(m_directory);
            return false;
        }
        QFile trigger(QStringLiteral("/sys/fs/ext4/%1/trigger_fs_error").arg(source.section(QLatin1Char('/'), -1)));
        if (!trigger.exists()) {
            m_whyNot = trigger.fileName() + QStringLiteral(" is missing (a kernel without it)");
            return false;
        }
        // What was written so far is on the card before it stops, as a
        // daemon's commits are before a fault that comes later.
        ::sync();
        if (!trigger.open(QIODevice::WriteOnly) || trigger.write(message + '\n') < 0) {
            m_whyNot = trigger.fileName() + QStringLiteral(": ") + trigger.errorString();
            return false;
        }
        return true;
    }

    // The card mended by hand: unmounted (nothing may hold a file of it),
    // checked and mounted again.
    bool mend()
    {
        if (!m_mounted)
            return false;
        if (::umount2(QFile::encodeName(m_directory).constData(), 0) != 0) {
            m_whyNot = QStringLiteral("umount: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_mounted = false;
        // e2fsck's exit code 1 says that it mended the file system.
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-y"), imagePath()});
        if (!check.waitForFinished(60000) || check.exitStatus() != QProcess::NormalExit || check.exitCode() > 1) {
            m_whyNot = QStringLiteral("e2fsck failed: ") + QString::fromLocal8Bit(check.readAll()).trimmed();
            return false;
        }
        m_mounted = mount();
        return m_mounted;
    }

    // Takes every inode with empty files and every block with the data of
    // one more file (made first, while an inode is left); whether the file
    // system then reports no block and no inode left. Call it again to take
    // what came free since (a process that ended gives back the blocks the
    // file system had set aside for the files it wrote).
    //
    // ext4 sets blocks aside for data not yet written to the device (its
    // delayed allocation, the filler's own and that of files written just
    // before) and gives back what it did not need once the data is written:
    // the file system is synced and the filler topped up until nothing more
    // comes free, so that the card stays full afterwards.
    bool fill() const
    {
        const QByteArray directory = QFile::encodeName(m_directory);
        const QByteArray filler = directory + "/filler";
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::syncfs(fd);
        const bool inodes = fillWithEmptyFiles(filler + "-");
        bool blocks = false;
        // Each round takes what the last one's sync gave back, fewer blocks
        // every time; a few rounds take all.
        for (int round = 0; round < 8; ++round) {
            const off_t before = ::lseek(fd, 0, SEEK_END);
            blocks = fillWithData(fd);
            ::syncfs(fd);
            if (round > 0 && ::lseek(fd, 0, SEEK_END) == before)
                break;
        }
        ::close(fd);
        struct statvfs room {};
        return inodes && blocks && ::statvfs(directory.constData(), &room) == 0 && room.f_favail == 0
                && room.f_bavail == 0;
    }

    // Takes every block (not the inodes) with the data of one file, then
    // gives `blocks` of them back: what a writer running as root can still
    // have. Whether the file system then counts exactly that many more free
    // blocks than when it was full.
    bool leaveFreeBlocks(int blocks) const
    {
        const QByteArray directory = QFile::encodeName(m_directory);
        const int fd = ::open((directory + "/filler-blocks").constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
                              0600);
        if (fd < 0)
            return false;
        // Full first: each sync gives back some of what delayed allocation
        // had set aside, fewer blocks every round.
        for (int round = 0; round < 8; ++round) {
            const off_t before = ::lseek(fd, 0, SEEK_END);
            fillWithData(fd);
            ::syncfs(fd);
            if (round > 0 && ::lseek(fd, 0, SEEK_END) == before)
                break;
        }
        // The free count of the full card: ext4 counts the clusters it keeps
        // for itself as free, though nobody can write them.
        struct statvfs full {};
        if (::statvfs(directory.constData(), &full) != 0) {
            ::close(fd);
            return false;
        }
        // Then exactly that many more free: giving data blocks back can free
        // an index block of the file with them, and taking them can take
        // one; a few rounds settle it.
        bool settled = false;
        for (int round = 0; round < 16 && !settled; ++round) {
            struct statvfs room {};
            if (::statvfs(directory.constData(), &room) != 0)
                break;
            const qint64 block = qint64(room.f_frsize);
            const qint64 missing = qint64(full.f_bfree) + blocks - qint64(room.f_bfree);
            settled = missing == 0;
            if (settled)
                break;
            const qint64 whole = qint64(::lseek(fd, 0, SEEK_END)) / block * block;
            if (missing > 0) {
                if (::ftruncate(fd, off_t(qMax<qint64>(0, whole - missing * block))) != 0)
                    break;
            } else {
                const QByteArray more(int(-missing * block), 'x');
                if (::ftruncate(fd, off_t(whole)) != 0)
                    break;
                (void)!::write(fd, more.constData(), size_t(more.size()));
            }
            ::fsync(fd);
            // Blocks freed come free for others once the journal has them.
            ::syncfs(fd);
        }
        ::close(fd);
        return settled;
    }

    // The blocks leaveFreeBlocks() took, given back.
    bool giveBackBlocks() const
    {
        const bool removed = QFile::remove(m_directory + QStringLiteral("/filler-blocks"));
        ::sync();
        return removed;
    }

    // Takes everything as fill() does, then gives back `bytes` of the blocks
    // (rounded down to whole blocks); every inode stays taken. Whether the
    // file system then reports about that much room.
    bool fillLeaving(qint64 bytes) const
    {
        if (!fill())
            return false;
        const QByteArray directory = QFile::encodeName(m_directory);
        const QByteArray filler = directory + "/filler";
        struct stat file {};
        struct statvfs room {};
        if (::stat(filler.constData(), &file) != 0 || ::statvfs(directory.constData(), &room) != 0)
            return false;
        const qint64 block = qint64(room.f_frsize);
        const qint64 kept = qMax<qint64>(0, qint64(file.st_size) - bytes / block * block);
        if (::truncate(filler.constData(), kept) != 0)
            return false;
        // The blocks freed count once the file system's journal has taken
        // the truncation.
        const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = ::syncfs(fd) == 0;
        ::close(fd);
        return synced && ::statvfs(directory.constData(), &room) == 0
                && qint64(room.f_bfree) * qint64(room.f_frsize) >= bytes / block * block;
    }

    // Removes what fill() took: the card has its room again.
    bool giveBack() const
    {
        QDir directory(m_directory);
        bool removed = true;
        for (const QString &name : directory.entryList({QStringLiteral("filler*")}, QDir::Files | QDir::Hidden))
            removed = directory.remove(name) && removed;
        const QByteArray path = QFile::encodeName(m_directory);
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = ::syncfs(fd) == 0;
        ::close(fd);
        return removed && synced;
    }

private:
    QString imagePath() const { return m_image.filePath(QStringLiteral("card.ext4")); }

    bool mount()
    {
        QString options = QStringLiteral("loop,nosuid,nodev");
        if (!m_mountOptions.isEmpty())
            options += QLatin1Char(',') + m_mountOptions;
        return run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"), options,
                                             imagePath(), m_directory});
    }

    // A field of the mount's line in /proc/mounts (0: the device, 3: the
    // options); empty when it is not mounted.
    QString mountField(int field) const
    {
        QFile mounts(QStringLiteral("/proc/mounts"));
        if (!m_mounted || !mounts.open(QIODevice::ReadOnly))
            return QString();
        const QString directory = QFileInfo(m_directory).canonicalFilePath();
        QString found;
        for (const QByteArray &line : mounts.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() > 3 && QFile::decodeName(unescaped(fields.at(1))) == directory)
                found = QString::fromLocal8Bit(unescaped(fields.at(field)));
        }
        return found;
    }

    // /proc/mounts writes a blank, tab, newline and backslash of a field as
    // an octal escape ("\040"); the test's temporary directories have blanks.
    static QByteArray unescaped(const QByteArray &field)
    {
        QByteArray plain;
        for (int i = 0; i < field.size(); ++i) {
            if (field.at(i) == '\\' && i + 3 < field.size()) {
                bool ok = false;
                const int code = field.mid(i + 1, 3).toInt(&ok, 8);
                if (ok) {
                    plain.append(char(code));
                    i += 3;
                    continue;
                }
            }
            plain.append(field.at(i));
        }
        return plain;
    }

    bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForStarted(10000)) {
            m_whyNot = program + QStringLiteral(" cannot be started: ") + process.errorString();
            return false;
        }
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            m_whyNot = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed: ")
                    + QString::fromLocal8Bit(process.readAll()).trimmed();
            return false;
        }
        return true;
    }

    QString m_directory;
    QString m_mountOptions;
    QTemporaryDir m_image;
    QString m_whyNot;
    bool m_mounted = false;
};
