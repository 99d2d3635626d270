#pragma once

// A mount as the calling thread's mount namespace shows it
// (/proc/thread-self/mountinfo), and whether a file system just mounted
// takes writes: the check that a test's card is a working one before the
// test relies on it.

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

class MountInfo
{
public:
    // The topmost mount on the directory; isFound() is false when there is
    // none.
    static MountInfo of(const QString &directory)
    {
        MountInfo found;
        QFile table(QStringLiteral("/proc/thread-self/mountinfo"));
        if (!table.open(QIODevice::ReadOnly))
            return found;
        const QString target = QFileInfo(directory).canonicalFilePath();
        for (const QByteArray &line : table.readAll().split('\n')) {
            // id parent major:minor root point options [optional...] - type source super-options
            const QList<QByteArray> fields = line.split(' ');
            const int separator = fields.indexOf("-");
            if (separator < 6 || fields.size() < separator + 4
                || QFile::decodeName(unescaped(fields.at(4))) != target)
                continue;
            found.m_found = true;
            found.m_device = QString::fromLatin1(fields.at(2));
            found.m_options = QString::fromLatin1(fields.at(5)).split(QLatin1Char(','));
            found.m_type = QString::fromLatin1(fields.at(separator + 1));
            found.m_source = QFile::decodeName(unescaped(fields.at(separator + 2)));
            found.m_superOptions = QString::fromLatin1(fields.at(separator + 3)).split(QLatin1Char(','));
        }
        return found;
    }

    bool isFound() const { return m_found; }
    // "7:3"
    QString device() const { return m_device; }
    QString type() const { return m_type; }
    // "/dev/loop3", "tmpfs"
    QString source() const { return m_source; }
    // The mount's own ("rw", "nosuid", ...).
    QStringList options() const { return m_options; }
    // The file system's ("rw", "errors=remount-ro", "emergency_ro" for an
    // ext4 that stopped after an error).
    QStringList superOptions() const { return m_superOptions; }

    // The line's fields for a message.
    QString text() const
    {
        return QStringLiteral("%1 on %2 (%3), mount %4, file system %5")
                .arg(m_type, m_source, m_device, m_options.join(QLatin1Char(',')), m_superOptions.join(QLatin1Char(',')));
    }

private:
    // The table writes a blank, tab, newline and backslash of a field as an
    // octal escape ("\040"); the tests' temporary directories have blanks.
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

    bool m_found = false;
    QString m_device;
    QString m_type;
    QString m_source;
    QStringList m_options;
    QStringList m_superOptions;
};

// Why the file system mounted on the directory does not take writes, empty
// when it does: the mount and its file system "rw" and not stopped
// ("emergency_ro"), and a file made there, written, synced (which commits
// ext4's journal) and removed again.
inline QString whyNotWritable(const QString &directory)
{
    const MountInfo mount = MountInfo::of(directory);
    if (!mount.isFound())
        return QStringLiteral("nothing is mounted on %1 in this mount namespace").arg(directory);
    if (!mount.options().contains(QLatin1String("rw")) || !mount.superOptions().contains(QLatin1String("rw"))
        || mount.superOptions().contains(QLatin1String("emergency_ro")))
        return QStringLiteral("the mount on %1 is not writable: %2").arg(directory, mount.text());
    const QByteArray probe = QFile::encodeName(directory) + "/.mount-probe";
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("a file cannot be made on %1 (%2): %3")
                .arg(directory, mount.text(), QString::fromLocal8Bit(std::strerror(errno)));
    const bool written = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    const bool removed = ::unlink(probe.constData()) == 0;
    if (!written || !removed)
        return QStringLiteral("a file on %1 cannot be %2 (%3): %4")
                .arg(directory, written ? QStringLiteral("removed") : QStringLiteral("written and synced"),
                     mount.text(), QString::fromLocal8Bit(std::strerror(written ? errno : error)));
    return QString();
}
