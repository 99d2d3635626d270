#include "common/settings/failedsaves.h"

#include "common/settings/settingschange.h"
#include "common/settings/settingvalueform.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

constexpr qint64 kHourMs = 60 * 60 * 1000;
// Of one file; the oldest go first.
constexpr int kChangesKept = 64;

struct Failures
{
    QByteArray state;
    QVector<QByteArray> changesThatFailAgain;
    QString lastReason;
    QElapsedTimer hour;
    qint64 bytesThisHour = 0;
    // The room on the card that lets the next try go ahead past the
    // hour's bytes, when the last try failed on a card short of it; -1
    // otherwise.
    qint64 roomWanted = -1;
};

QMutex mutex;
QHash<QString, Failures> failuresOf;

} // namespace

QByteArray FailedSaves::stateOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QByteArray();
    // Not the time of its inode's change: the save's link to the file
    // changes that.
    return QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino)) + ':'
            + QByteArray::number(qint64(status.st_size)) + ':' + QByteArray::number(qint64(status.st_mtim.tv_sec))
            + '.' + QByteArray::number(qint64(status.st_mtim.tv_nsec));
}

qint64 FailedSaves::roomIn(const QString &directory)
{
    struct statvfs room {};
    if (::statvfs(QFile::encodeName(directory).constData(), &room) != 0)
        return -1;
    return qint64(room.f_bavail) * qint64(room.f_frsize);
}

QByteArray FailedSaves::digestOf(const SettingsChange &change)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &key : change.keys()) {
        const QByteArray name = key.toUtf8();
        const QByteArray value = change.removes(key) ? QByteArrayLiteral("removed")
                                                     : SettingValueForm::of(change.valueOf(key, QVariant()));
        for (const QByteArray &part : {name, value}) {
            hash.addData(QByteArray::number(part.size()) + ':');
            hash.addData(part);
        }
    }
    return hash.result();
}

QString FailedSaves::refusal(const QString &path, const QByteArray &state, const QByteArray &change, qint64 room)
{
    QMutexLocker locker(&mutex);
    const auto it = failuresOf.find(path);
    if (it == failuresOf.end())
        return QString();
    if (it->state != state) {
        failuresOf.erase(it);
        return QString();
    }
    // What failed an hour ago is tried again (once): a cause that came and
    // went unseen must not hold a change back for the process's life.
    if (it->hour.hasExpired(kHourMs)) {
        it->hour.start();
        it->bytesThisHour = 0;
        it->changesThatFailAgain.clear();
    }
    if (it->changesThatFailAgain.contains(change))
        return QStringLiteral("not written again: the same change failed on the file as it is (%1)")
                .arg(it->lastReason);
    if (it->bytesThisHour >= kBytesPerHour && it->roomWanted >= 0 && room >= it->roomWanted) {
        // What failed for want of room tells nothing of a card with room.
        it->hour.start();
        it->bytesThisHour = 0;
        it->roomWanted = -1;
    }
    if (it->bytesThisHour >= kBytesPerHour)
        return QStringLiteral("not written again within the hour: saves of the file as it is that failed wrote %1 "
                              "bytes within it (the last: %2)")
                .arg(it->bytesThisHour)
                .arg(it->lastReason);
    return QString();
}

void FailedSaves::record(const QString &path, const QByteArray &state, const QByteArray &change, qint64 bytes,
                         qint64 room, bool failsAgain, const QString &why)
{
    QMutexLocker locker(&mutex);
    Failures &failures = failuresOf[path];
    if (failures.state != state || !failures.hour.isValid()) {
        failures = Failures();
        failures.state = state;
        failures.hour.start();
    }
    if (failures.hour.hasExpired(kHourMs)) {
        failures.hour.start();
        failures.bytesThisHour = 0;
        failures.changesThatFailAgain.clear();
    }
    failures.bytesThisHour += bytes;
    failures.roomWanted = room >= 0 && room < roomWantedFor(bytes) ? roomWantedFor(bytes) : -1;
    failures.lastReason = why;
    if (failsAgain && !failures.changesThatFailAgain.contains(change)) {
        if (failures.changesThatFailAgain.size() >= kChangesKept)
            failures.changesThatFailAgain.removeFirst();
        failures.changesThatFailAgain.append(change);
    }
}

void FailedSaves::forget(const QString &path)
{
    QMutexLocker locker(&mutex);
    failuresOf.remove(path);
}
