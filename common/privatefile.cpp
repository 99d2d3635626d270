#include "common/privatefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

// Mode bits of `path` itself (a link is not followed), or -1 when missing.
int modeOf(const QByteArray &path)
{
    struct stat status;
    if (::lstat(path.constData(), &status) != 0)
        return -1;
    return int(status.st_mode);
}

bool tighten(const QString &path, const QByteArray &native, int mode, QString *notice)
{
    // A link would be followed by chmod: its target is nobody's secret here.
    if (S_ISLNK(mode_t(mode)))
        return false;
    if ((mode_t(mode) & kGroupAndOthers) == 0)
        return true;
    const mode_t tightened = mode_t(mode) & 07777 & ~kGroupAndOthers;
    if (::chmod(native.constData(), tightened) != 0) {
        qWarning() << "Could not restrict the permissions of" << path << "to its owner:" << std::strerror(errno);
        return false;
    }
    const QString text = QStringLiteral("Restricted the permissions of %1 to its owner: mode %2 -> %3")
                             .arg(path, QString::number(mode & 0777, 8), QString::number(tightened & 0777, 8));
    if (notice)
        *notice = text;
    else
        qInfo().noquote() << text;
    return true;
}

} // namespace

bool ensurePrivateFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (modeOf(native) < 0) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // O_EXCL: a file made meanwhile by somebody else is looked at below.
        const int descriptor = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly);
        if (descriptor >= 0) {
            ::close(descriptor);
            // The umask can only take bits away, never add group or other.
            return true;
        }
        if (errno != EEXIST) {
            qWarning() << "Could not create" << path << "for its owner only:" << std::strerror(errno);
            return false;
        }
    }
    return tightenPrivateFile(path);
}

bool tightenPrivateFile(const QString &path, QString *notice)
{
    const QByteArray native = QFile::encodeName(path);
    const int mode = modeOf(native);
    if (mode < 0)
        return true;
    return tighten(path, native, mode, notice);
}
