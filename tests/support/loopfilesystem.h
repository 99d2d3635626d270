#pragma once

// An ext4 file system of its own, made in an image file and mounted over a
// loop device on a directory: a card with the block size the test names
// (mke2fs gives a partition below 512 MiB 1 KiB blocks), which it can fill
// to the last block and inode. Making and mounting it needs mke2fs, a free
// loop device and the right to mount (CAP_SYS_ADMIN); without any of them
// isMounted() is false and whyNot() tells why, for the test to skip. The
// mount and its loop device go with the object, whether the test passed or
// not: the loop device is released with the mount (mount's "loop" option
// sets it to clear itself), also when a process still held a file of it
// and the mount could only be detached.

#include "tests/support/fillfilesystem.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

class LoopFileSystem
{
public:
    LoopFileSystem(const QString &directory, qint64 sizeBytes, int blockSize)
        : m_directory(directory)
    {
        if (!m_image.isValid()) {
            m_whyNot = QStringLiteral("no temporary directory for the image");
            return;
        }
        const QString image = m_image.filePath(QStringLiteral("card.ext4"));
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
        m_mounted = run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"),
                                                  QStringLiteral("loop,nosuid,nodev"), image, directory});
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

    // Takes every inode with empty files and every block with the data of
    // one more file (made first, while an inode is left); whether the file
    // system then reports no block and no inode left. Call it again to take
    // what came free since (a process that ended gives back the blocks the
    // file system had set aside for the files it wrote).
    bool fill() const
    {
        const QByteArray directory = QFile::encodeName(m_directory);
        const QByteArray filler = directory + "/filler";
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool inodes = fillWithEmptyFiles(filler + "-");
        const bool blocks = fillWithData(fd);
        ::close(fd);
        struct statvfs room {};
        return inodes && blocks && ::statvfs(directory.constData(), &room) == 0 && room.f_favail == 0
                && room.f_bavail == 0;
    }

private:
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
    QTemporaryDir m_image;
    QString m_whyNot;
    bool m_mounted = false;
};
