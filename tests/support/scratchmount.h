#pragma once

// A tmpfs of the test's own on a directory: a small card that the test can
// fill, or remount read-only as ext4 does after an error on a failing card,
// and writable again. Mounting needs the right to (CAP_SYS_ADMIN); without
// it isMounted() is false and the test skips, saying why (error()).
//
// It is mounted in the program's own mount namespace (mountnamespace.h),
// and checked to take writes; a mount that does not fails the test.

#include "tests/support/mountinfo.h"
#include "tests/support/mountnamespace.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

class ScratchMount
{
public:
    explicit ScratchMount(const QString &directory, const char *options = "size=16m,mode=0700")
        : m_directory(QFile::encodeName(directory))
    {
        if (!mountnamespace::isOwn()) {
            m_error = mountnamespace::whyNotOwn();
            // Without the right to one the mount would fail too; anything
            // else is the test's fault.
            if (!mountnamespace::couldNotEnter())
                ADD_FAILURE() << "a tmpfs mounted outside the program's own mount namespace: " << m_error.toStdString();
            return;
        }
        m_mounted = ::mount("tmpfs", m_directory.constData(), "tmpfs", kFlags, options) == 0;
        if (!m_mounted) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        const QString wrong = whyNotWritable(directory);
        if (wrong.isEmpty())
            return;
        m_error = QStringLiteral("the tmpfs on %1 does not take writes: %2").arg(directory, wrong);
        ADD_FAILURE() << m_error.toStdString();
        ::umount2(m_directory.constData(), MNT_DETACH);
        m_mounted = false;
    }
    ~ScratchMount()
    {
        if (m_mounted)
            ::umount2(m_directory.constData(), MNT_DETACH);
    }

    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    bool isMounted() const { return m_mounted; }
    QString error() const { return m_error; }
    QByteArray directory() const { return m_directory; }

    // Whether the file system is read-only (or writable) afterwards; files
    // open for writing keep it from going read-only.
    bool remount(bool readOnly) const
    {
        return m_mounted
                && ::mount(nullptr, m_directory.constData(), nullptr,
                           MS_REMOUNT | kFlags | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
    }

    // Takes the file system away from the directory, as an unmounted card
    // is: files still open stay usable, the path leads to what lies below.
    bool detach()
    {
        if (!m_mounted || ::umount2(m_directory.constData(), MNT_DETACH) != 0)
            return false;
        m_mounted = false;
        return true;
    }

private:
    static constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV;

    QByteArray m_directory;
    bool m_mounted = false;
    QString m_error;
};
