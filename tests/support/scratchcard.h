#pragma once

// A small ext4 card of its own (8 MiB of 1 KiB blocks in an image file,
// over a loop device, mounted on a directory), made with the mke2fs options
// the test names, for the faults that need a card made so: one whose
// inodes keep times in whole seconds ("-I 128"), one whose blocks past a
// file's data can no longer be read (a card's failed block: reads of the
// file fail with EIO), or one that takes no write any more. Needs mke2fs, a free loop device and the right to
// mount; without them isMounted() is false and whyNot() tells why, for the
// test to skip. The mount and its loop device go with the object.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <linux/fiemap.h>
#include <linux/fs.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

class ScratchCard
{
public:
    static constexpr qint64 kBytes = 8 * 1024 * 1024;

    ScratchCard(const QString &directory, const QStringList &mke2fsOptions, const QString &mountOptions = QString())
        : m_directory(directory)
    {
        if (!m_image.isValid()) {
            m_whyNot = QStringLiteral("no temporary directory for the image");
            return;
        }
        QFile image(imagePath());
        if (!image.open(QIODevice::WriteOnly) || !image.resize(kBytes)) {
            m_whyNot = QStringLiteral("cannot make the image file: ") + image.errorString();
            return;
        }
        image.close();
        QStringList arguments{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
                              QStringLiteral("-b"), QStringLiteral("1024")};
        arguments << mke2fsOptions << imagePath();
        if (!run(QStringLiteral("mke2fs"), arguments))
            return;
        QString options = QStringLiteral("loop,nosuid,nodev");
        if (!mountOptions.isEmpty())
            options += QLatin1Char(',') + mountOptions;
        m_mounted = run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"),
                                                  options, imagePath(), m_directory});
    }

    ~ScratchCard()
    {
        if (!m_mounted)
            return;
        const QByteArray directory = QFile::encodeName(m_directory);
        if (::umount2(directory.constData(), 0) != 0)
            ::umount2(directory.constData(), MNT_DETACH);
    }

    ScratchCard(const ScratchCard &) = delete;
    ScratchCard &operator=(const ScratchCard &) = delete;

    bool isMounted() const { return m_mounted; }
    QString whyNot() const { return m_whyNot; }

    // Makes the file at `path` on the card unreadable: its data goes to
    // the card and out of the page cache, and the card ends where the data
    // begins, so that a read of it gets EIO from the loop device. What lies
    // past it on the card is lost too (a write there fails), so call it on
    // a card without a journal, mounted "noatime", after the last file the
    // test makes. Whether a read of the file now fails with EIO.
    bool loseTheDataOf(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(QStringLiteral("cannot open ") + path);
        // The map and room for one extent after it.
        alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
        auto *map = reinterpret_cast<struct fiemap *>(buffer);
        map->fm_length = FIEMAP_MAX_OFFSET;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = 1;
        const bool mapped =
                ::fsync(fd) == 0 && ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
        if (!mapped) {
            ::close(fd);
            return fail(QStringLiteral("the blocks of %1 cannot be found").arg(path));
        }
        const off_t dataStart = off_t(map->fm_extents[0].fe_physical);
        ::syncfs(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        if (!cutAt(dataStart))
            return false;
        const int again = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        char byte = 0;
        const bool unreadable = again >= 0 && ::read(again, &byte, 1) < 0 && errno == EIO;
        if (again >= 0)
            ::close(again);
        return unreadable || fail(path + QStringLiteral(" can still be read"));
    }

    // Makes every write to the card fail with EIO from now on (a card worn
    // out), past its superblock and group descriptors: what the card holds
    // goes to it first, and what the kernel holds of it is still read. Call
    // it on a card without a journal, made "-e continue" (ext4 goes on after
    // the errors of its writes).
    bool failEveryWrite()
    {
        const int fd = ::open(QFile::encodeName(m_directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(QStringLiteral("cannot open ") + m_directory);
        ::syncfs(fd);
        ::close(fd);
        return cutAt(3 * 1024);
    }

private:
    QString imagePath() const { return m_image.filePath(QStringLiteral("card.ext4")); }

    // The image and its loop device end at `offset`.
    bool cutAt(off_t offset)
    {
        if (::truncate(QFile::encodeName(imagePath()).constData(), offset) != 0)
            return fail(QStringLiteral("the image cannot be cut: ") + QString::fromLocal8Bit(std::strerror(errno)));
        // The loop device ends there too: a write past the end fails as the
        // read does, instead of growing the image under the lost data
        // (which would then read as zeros).
        QByteArray device;
        return run(QStringLiteral("losetup"), {QStringLiteral("-n"), QStringLiteral("-O"), QStringLiteral("NAME"),
                                              QStringLiteral("-j"), imagePath()},
                   &device)
                && run(QStringLiteral("losetup"), {QStringLiteral("-c"), QString::fromLocal8Bit(device.trimmed())});
    }

    bool fail(const QString &why)
    {
        m_whyNot = why;
        return false;
    }

    bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForStarted(10000))
            return fail(program + QStringLiteral(" cannot be started: ") + process.errorString());
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0)
            return fail(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed: ")
                        + QString::fromLocal8Bit(process.readAll()).trimmed());
        if (output)
            *output = process.readAll();
        return true;
    }

    QString m_directory;
    QTemporaryDir m_image;
    QString m_whyNot;
    bool m_mounted = false;
};
