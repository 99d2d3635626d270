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
// and the mount could only be detached.
//
// Each mount is made in the program's own mount namespace
// (mountnamespace.h), and checked: the image on no loop device before (a
// file system of it still alive would be what the mount gets), and after
// it a file system that is the image's as it lies on the file (the free
// blocks and inodes that mke2fs or e2fsck left, no error counted) and takes
// writes. A mount that gets anything else fails the test, saying what it
// found.

#include "tests/support/fillfilesystem.h"
#include "tests/support/mountinfo.h"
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
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

class LoopFileSystem
{
public:
    // `mountOptions` are added to the mount's own ("errors=remount-ro", as a
    // card is mounted that ext4 stops when it fails), `mke2fsOptions` to
    // mke2fs's ("-I 128": inodes with no room for extended attributes).
    LoopFileSystem(const QString &directory, qint64 sizeBytes, int blockSize, const QString &mountOptions = QString(),
                   const QStringList &mke2fsOptions = QStringList())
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
        if (!run(QStringLiteral("mke2fs"), QStringList{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"),
                                                       QStringLiteral("ext4"), QStringLiteral("-b"),
                                                       QString::number(blockSize)}
                                                   + mke2fsOptions + QStringList{image}))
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

    // The mount's options with its file system's, as /proc/mounts shows
    // them ("rw,...,emergency_ro" for a file system that ext4 stopped but
    // left mounted for writing; "ro,..." where either is read-only).
    QString mountOptions() const
    {
        const MountInfo mount = MountInfo::of(m_directory);
        if (!m_mounted || !mount.isFound())
            return QString();
        const QString ro = QStringLiteral("ro");
        const QString rw = QStringLiteral("rw");
        QStringList own = mount.options();
        QStringList fileSystem = mount.superOptions();
        const bool readOnly = own.contains(ro) || fileSystem.contains(ro);
        for (QStringList *options : {&own, &fileSystem}) {
            options->removeAll(ro);
            options->removeAll(rw);
        }
        return (QStringList{readOnly ? ro : rw} + own + fileSystem).join(QLatin1Char(','));
    }

    // Makes ext4 take the file system for a failing one, as after an error
    // of the card: what the mount's "errors=" option says follows. Needs the
    // kernel's trigger_fs_error file of the device; false and whyNot() when
    // it cannot be had.
    bool fail(const QByteArray &message)
    {
        const QString source = m_mounted ? MountInfo::of(m_directory).source() : QString();
        if (source.isEmpty()) {
            m_whyNot = QStringLiteral("the mount on %1 is not in /proc/thread-self/mountinfo").arg(m_directory);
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

    // Stops the card as a power cut does: ext4 shut down without writing
    // what its log or the page cache still hold (EXT4_IOC_SHUTDOWN with
    // EXT4_GOING_FLAGS_NOLOGFLUSH), so that only what was synced is on the
    // card; every call on the file system fails from then on. mend() after
    // it is the check of the card once the power is back. False and
    // whyNot() when the kernel does not stop it.
    bool cutPower()
    {
        if (!m_mounted || !shutDownWithoutFlush(m_directory)) {
            m_whyNot = QStringLiteral("the file system on %1 cannot be shut down: %2")
                               .arg(m_directory, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }

    // cutPower() for a card made without a journal: ext4 writes such a
    // card's directories and inodes when it is unmounted, even after it was
    // shut down, where a power cut loses what was not synced. The image as
    // the loop device had written it at the cut is kept aside, and mend()
    // checks and mounts that one.
    bool cutPowerKeepingTheImage()
    {
        if (!cutPower())
            return false;
        const QString cut = imagePath() + QStringLiteral(".cut");
        QFile::remove(cut);
        if (!QFile::copy(imagePath(), cut)) {
            m_whyNot = QStringLiteral("cannot keep the image as it was at the cut in ") + cut;
            return false;
        }
        m_imageAtCut = cut;
        return true;
    }

    // Whether ext4 stopped the file system of `directory` as cutPower()
    // does.
    static bool shutDownWithoutFlush(const QString &directory)
    {
        // From linux/ext4.h, which not every system installs.
        constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
        constexpr __u32 kWithoutFlushingTheLog = 0x2;
        const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        __u32 flags = kWithoutFlushingTheLog;
        const bool done = ::ioctl(fd, kShutdown, &flags) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        return done;
    }

    // The card mended by hand: unmounted (nothing may hold a file of it),
    // checked and mounted again, a fresh file system of what the image
    // holds (a mount checks that).
    bool mend()
    {
        if (!m_mounted)
            return false;
        if (::umount2(QFile::encodeName(m_directory).constData(), 0) != 0) {
            m_whyNot = QStringLiteral("umount: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_mounted = false;
        // The old file system must be gone before the image is checked.
        if (!imageIsFree())
            return false;
        if (!m_imageAtCut.isEmpty()) {
            const QString cut = std::exchange(m_imageAtCut, QString());
            if (!QFile::remove(imagePath()) || !QFile::rename(cut, imagePath())) {
                m_whyNot = QStringLiteral("cannot put back the image as it was at the cut from ") + cut;
                return false;
            }
        }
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
    // one more file (made first, while an inode is left); whether the card
    // is then full as isFull() tells. Call it again to take what came free
    // since (a process that ended gives back the blocks the file system had
    // set aside for the files it wrote).
    //
    // ext4 sets blocks aside for data not yet written to the device (its
    // delayed allocation, the filler's own and that of files written just
    // before) and gives back what it did not need once the data is written,
    // some only when the filler is closed: the file system is synced and the
    // filler topped up, closed and topped up again, until a byte more finds
    // no room.
    ::testing::AssertionResult fill() const
    {
        const QByteArray directory = QFile::encodeName(m_directory);
        const QByteArray filler = directory + "/filler";
        ::testing::AssertionResult full = ::testing::AssertionFailure();
        for (int pass = 0; pass < 8 && !full; ++pass) {
            const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0)
                return ::testing::AssertionFailure() << filler.constData() << ": " << std::strerror(errno);
            ::syncfs(fd);
            const bool inodes = fillWithEmptyFiles(filler + "-");
            bool blocks = false;
            // Each round takes what the last one's sync gave back, fewer
            // blocks every time; a few rounds take all.
            for (int round = 0; round < 8; ++round) {
                const off_t before = ::lseek(fd, 0, SEEK_END);
                blocks = fillWithData(fd);
                ::syncfs(fd);
                if (round > 0 && ::lseek(fd, 0, SEEK_END) == before)
                    break;
            }
            ::close(fd);
            if (!inodes || !blocks)
                return ::testing::AssertionFailure()
                        << m_directory.toStdString() << " cannot be filled: the " << (inodes ? "blocks" : "inodes")
                        << " ran out with another error than ENOSPC";
            full = isFull();
        }
        return full;
    }

    // Whether the card is as full as fill() leaves it, now: statvfs shows no
    // block and no inode for anyone, and a byte appended to the filler finds
    // no room (ENOSPC; ext4 counts the clusters it keeps for itself as free,
    // though nobody can write them). A test that needs the full card checks
    // it at the step that needs it; the message says what was found.
    ::testing::AssertionResult isFull() const
    {
        const QByteArray directory = QFile::encodeName(m_directory);
        struct statvfs room {};
        if (::statvfs(directory.constData(), &room) != 0)
            return ::testing::AssertionFailure() << "statvfs " << directory.constData() << ": " << std::strerror(errno);
        if (room.f_bavail != 0 || room.f_favail != 0)
            return ::testing::AssertionFailure() << "the card on " << directory.constData() << " is not full: "
                                                 << room.f_bavail << " blocks and " << room.f_favail
                                                 << " inodes free for anyone";
        const int fd = ::open((directory + "/filler").constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return ::testing::AssertionFailure() << "the card on " << directory.constData()
                                                 << " has no filler (fill() first): " << std::strerror(errno);
        errno = 0;
        const bool fits = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        if (fits)
            return ::testing::AssertionFailure() << "the card on " << directory.constData()
                                                 << " is not full: a byte more fitted (" << room.f_bfree
                                                 << " blocks counted free)";
        if (error != ENOSPC)
            return ::testing::AssertionFailure() << "a byte more on " << directory.constData()
                                                 << " failed for another reason than room: " << std::strerror(error);
        return ::testing::AssertionSuccess();
    }

    // Takes every block (not the inodes) with the data of one file, then
    // gives `blocks` of them back: what a writer running as root can still
    // have. Whether the file system then counts exactly that many more free
    // blocks than when it was full.
    bool leaveFreeBlocks(int blocks) const
    {
        const int fd = fillBlocks();
        if (fd < 0)
            return false;
        // The free count of the full card: ext4 counts the clusters it keeps
        // for itself as free, though nobody can write them.
        struct statvfs full {};
        const bool settled = ::fstatvfs(fd, &full) == 0 && settleFreeBlocks(fd, qint64(full.f_bfree) + blocks);
        ::close(fd);
        return settled;
    }

    // Takes every block (not the inodes) with the data of one file, then
    // gives back what leaves `bytes` (in whole blocks) free for anyone:
    // statvfs's f_bavail, which does not count the blocks kept for the
    // superuser nor those ext4 keeps for itself. Call it on a card with
    // room. Whether the card then shows exactly that much.
    bool leaveRoomForAnyone(qint64 bytes) const
    {
        struct statvfs room {};
        if (::statvfs(QFile::encodeName(m_directory).constData(), &room) != 0 || room.f_bavail == 0)
            return false;
        const qint64 kept = qint64(room.f_bfree) - qint64(room.f_bavail);
        const qint64 wanted = bytes / qint64(room.f_frsize);
        const int fd = fillBlocks();
        if (fd < 0)
            return false;
        const bool settled = settleFreeBlocks(fd, kept + wanted) && ::fstatvfs(fd, &room) == 0
                && qint64(room.f_bavail) == wanted;
        ::close(fd);
        return settled;
    }

    // The blocks leaveFreeBlocks() or leaveRoomForAnyone() took, given back.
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

    // "filler-blocks" open, after it took every block; -1 when it cannot be
    // had.
    int fillBlocks() const
    {
        const QByteArray directory = QFile::encodeName(m_directory);
        const int fd = ::open((directory + "/filler-blocks").constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
                              0600);
        if (fd < 0)
            return -1;
        // Each sync gives back some of what delayed allocation had set
        // aside, fewer blocks every round.
        for (int round = 0; round < 8; ++round) {
            const off_t before = ::lseek(fd, 0, SEEK_END);
            fillWithData(fd);
            ::syncfs(fd);
            if (round > 0 && ::lseek(fd, 0, SEEK_END) == before)
                break;
        }
        return fd;
    }

    // Shortens or lengthens the file open on `fd` until the file system
    // counts exactly `wanted` free blocks (statvfs's f_bfree); whether it
    // came to that. Giving data blocks back can free an index block of the
    // file with them, and taking them can take one; a few rounds settle it.
    static bool settleFreeBlocks(int fd, qint64 wanted)
    {
        for (int round = 0; round < 16; ++round) {
            struct statvfs room {};
            if (::fstatvfs(fd, &room) != 0)
                return false;
            const qint64 block = qint64(room.f_frsize);
            const qint64 missing = wanted - qint64(room.f_bfree);
            if (missing == 0)
                return true;
            const qint64 whole = qint64(::lseek(fd, 0, SEEK_END)) / block * block;
            if (missing > 0) {
                if (::ftruncate(fd, off_t(qMax<qint64>(0, whole - missing * block))) != 0)
                    return false;
            } else {
                const QByteArray more(int(-missing * block), 'x');
                if (::ftruncate(fd, off_t(whole)) != 0)
                    return false;
                (void)!::write(fd, more.constData(), size_t(more.size()));
            }
            ::fsync(fd);
            // Blocks freed come free for others once the journal has them.
            ::syncfs(fd);
        }
        return false;
    }

    // Mounts the image, checked before and after (see the top); whether the
    // card is mounted and is what the image holds. A mount that found or got
    // another file system fails the test.
    bool mount()
    {
        if (!imageIsFree())
            return false;
        qint64 freeBlocks = -1;
        qint64 freeInodes = -1;
        if (!countsOnImage(&freeBlocks, &freeInodes))
            return false;
        QString options = QStringLiteral("loop,nosuid,nodev");
        if (!m_mountOptions.isEmpty())
            options += QLatin1Char(',') + m_mountOptions;
        if (!run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"), options,
                                           imagePath(), m_directory}))
            return false;
        const QString wrong = whatTheMountGotInstead(freeBlocks, freeInodes);
        if (wrong.isEmpty())
            return true;
        m_whyNot = QStringLiteral("the mount of %1 on %2 is not a fresh, writable file system of the image: %3")
                           .arg(imagePath(), m_directory, wrong);
        ADD_FAILURE() << m_whyNot.toStdString();
        const QByteArray directory = QFile::encodeName(m_directory);
        if (::umount2(directory.constData(), 0) != 0)
            ::umount2(directory.constData(), MNT_DETACH);
        return false;
    }

    // The loop device that holds the image, empty when none does.
    QString loopDeviceOfTheImage() const
    {
        const QString image = QFileInfo(imagePath()).canonicalFilePath();
        for (const QFileInfo &device : QDir(QStringLiteral("/sys/block")).entryInfoList({QStringLiteral("loop*")},
                                                                                        QDir::Dirs | QDir::System)) {
            QFile backing(device.filePath() + QStringLiteral("/loop/backing_file"));
            if (backing.open(QIODevice::ReadOnly) && QFile::decodeName(backing.readAll().trimmed()) == image)
                return QStringLiteral("/dev/") + device.fileName();
        }
        return QString();
    }

    // Whether no loop device holds the image any more: the file system of
    // its last mount has gone (the mount's loop device clears itself with
    // it, as the unmount returns). Otherwise something still holds that file system, whose mount in
    // another namespace keeps it alive, and a mount of the image would get
    // it back: that fails the test.
    bool imageIsFree()
    {
        const QString device = loopDeviceOfTheImage();
        if (device.isEmpty())
            return true;
        m_whyNot = QStringLiteral("the image %1 is still on %2 after its file system was unmounted: a mount of it "
                                  "outside the test's own mount namespace keeps that file system alive, and a mount "
                                  "of the image would get it back")
                           .arg(imagePath(), device);
        ADD_FAILURE() << m_whyNot.toStdString();
        return false;
    }

    // The free blocks and inodes that the image's superblock counts, as
    // mke2fs or e2fsck left them.
    bool countsOnImage(qint64 *freeBlocks, qint64 *freeInodes)
    {
        QByteArray text;
        if (!run(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), imagePath()}, &text))
            return false;
        for (const QByteArray &line : text.split('\n')) {
            if (line.startsWith("Free blocks:"))
                *freeBlocks = line.mid(12).trimmed().toLongLong();
            else if (line.startsWith("Free inodes:"))
                *freeInodes = line.mid(12).trimmed().toLongLong();
        }
        if (*freeBlocks >= 0 && *freeInodes >= 0)
            return true;
        m_whyNot = QStringLiteral("dumpe2fs -h %1 tells no free blocks or inodes").arg(imagePath());
        return false;
    }

    // What is wrong with the mount just made, empty when nothing is: it must
    // be the image's on a loop device of its own, the file system with no
    // error counted, free blocks and inodes as the image counts them (an old
    // file system that lived on has its own), and writable.
    QString whatTheMountGotInstead(qint64 freeBlocks, qint64 freeInodes) const
    {
        const MountInfo mount = MountInfo::of(m_directory);
        if (!mount.isFound())
            return QStringLiteral("nothing is mounted there in the test's mount namespace");
        const QString device = loopDeviceOfTheImage();
        if (mount.type() != QLatin1String("ext4") || device.isEmpty() || mount.source() != device)
            return QStringLiteral("%1 is mounted, the image being on %2")
                    .arg(mount.text(), device.isEmpty() ? QStringLiteral("no loop device") : device);
        QFile errors(QStringLiteral("/sys/fs/ext4/%1/errors_count").arg(device.section(QLatin1Char('/'), -1)));
        if (errors.open(QIODevice::ReadOnly)) {
            const QByteArray count = errors.readAll().trimmed();
            if (count != "0")
                return QStringLiteral("the file system has counted %1 errors (%2)")
                        .arg(QString::fromLatin1(count), mount.text());
        }
        struct statvfs room {};
        if (::statvfs(QFile::encodeName(m_directory).constData(), &room) != 0)
            return QStringLiteral("statvfs: ") + QString::fromLocal8Bit(std::strerror(errno));
        if (qint64(room.f_bfree) != freeBlocks || qint64(room.f_ffree) != freeInodes)
            return QStringLiteral("it counts %1 free blocks and %2 free inodes, the image %3 and %4 (%5)")
                    .arg(qint64(room.f_bfree))
                    .arg(qint64(room.f_ffree))
                    .arg(freeBlocks)
                    .arg(freeInodes)
                    .arg(mount.text());
        return whyNotWritable(m_directory);
    }

    // Runs the program and waits for it; whether it exited with 0. Its
    // output (both channels) goes to `output` where given.
    bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForStarted(10000)) {
            m_whyNot = program + QStringLiteral(" cannot be started: ") + process.errorString();
            return false;
        }
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            m_whyNot = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed: ")
                    + QString::fromLocal8Bit(process.readAll() + process.readAllStandardError()).trimmed();
            return false;
        }
        if (output)
            *output = process.readAllStandardOutput();
        return true;
    }

    QString m_directory;
    QString m_mountOptions;
    QTemporaryDir m_image;
    // The image as it was at cutPowerKeepingTheImage(), until mend().
    QString m_imageAtCut;
    QString m_whyNot;
    bool m_mounted = false;
};
