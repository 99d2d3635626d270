// The reports kept on disk until they are delivered: saving a report that
// failed, keeping the store within its bounds, and sending it all again
// one report at a time, with a growing pause while the server keeps failing.

#include "common/report/raven.h"

#include "common/cardfile.h"
#include "common/privatefile.h"
#include "common/wholefilewrite.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

// The directory of the stored reports, for its owner only: the names are
// event ids, but nobody else has any business in there.
bool makeMessagesDirectory(const QString &directory)
{
    if (QFileInfo(directory).isDir())
        return true;
    if (!QDir().mkpath(QFileInfo(directory).absolutePath()))
        return false;
    if (::mkdir(QFile::encodeName(directory).constData(), S_IRWXU) == 0 || errno == EEXIST)
        return QFileInfo(directory).isDir();
    qWarning() << "Could not create" << directory << ":" << std::strerror(errno);
    return false;
}

} // namespace

QString Raven::messagesDirectory()
{
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty())
        return QString();
    return QDir::cleanPath(dataHome + QLatin1Char('/') + QLatin1String("messages"));
}

void Raven::restrictStoredReports()
{
    const QString directory = messagesDirectory();
    if (directory.isEmpty() || !QFileInfo(directory).isDir())
        return;
    // The notices of the single files would be a line per report: one line
    // says it for all of them.
    QStringList restricted;
    QString notice;
    if (tightenPrivateFile(directory, &notice) && !notice.isEmpty())
        restricted.append(QStringLiteral("the directory"));
    int files = 0;
    // Links are left alone: their targets are nobody's reports.
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        notice.clear();
        if (tightenPrivateFile(entry.absoluteFilePath(), &notice) && !notice.isEmpty())
            ++files;
    }
    if (files > 0)
        restricted.append(files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files));
    if (!restricted.isEmpty())
        qInfo().noquote() << QStringLiteral("Restricted the permissions of the stored error reports in %1 to "
                                            "their owner: %2")
                                 .arg(directory, restricted.join(QStringLiteral(", ")));
}

void Raven::_sendAllPending()
{
    // Without a DSN there is nowhere to send to; the files stay for later.
    if (!m_initialized)
        return;
    const QString directory = messagesDirectory();
    if (directory.isEmpty())
        return;
    if (isResending()) {
        qDebug() << "Stored messages are being sent already";
        return;
    }
    // Each update run asks again; while the server keeps failing, posting
    // everything every time would only grow the traffic with the backlog.
    if (m_resendPause > 0 && !m_resendNotBefore.hasExpired()) {
        qDebug() << "Stored messages are sent again after a pause of" << m_resendPause << "ms";
        return;
    }

    keepWithinLimits(m_backlog.sync(directory));
    m_resendQueue = m_backlog.oldestFirst();
    resendNext();
}

void Raven::resendNext()
{
    const QString directory = messagesDirectory();
    while (!m_resendQueue.isEmpty() && !directory.isEmpty()) {
        const QString uuid = m_resendQueue.takeFirst();
        {
            QMutexLocker lock(&m_mutex);
            if (m_pendingRequest.contains(uuid))
                continue; // already on its way
        }

        const QString path = QDir::cleanPath(directory + QLatin1Char('/') + uuid);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qDebug() << "Could not open file " << path;
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError) {
            qDebug() << "Could not parse message " << path << ": " << error.errorString();
            continue;
        }
        QJsonObject event = document.object();
        // The id names the file that a failure rewrites and a success
        // removes, so it must be the file's own name.
        if (event.value(QStringLiteral("event_id")).toString() != uuid) {
            qDebug() << "Stored message does not carry its file name as event id " << path;
            continue;
        }
        m_resendInFlight = uuid;
        send(event);
        return;
    }
    m_resendQueue.clear();
}

void Raven::resendAnswered(bool delivered)
{
    m_resendInFlight.clear();
    if (delivered) {
        resendNext();
        return;
    }
    // The rest waits: the server that failed this one would most likely
    // fail them all.
    m_resendQueue.clear();
    const qint64 doubled = m_resendPause > 0 ? 2 * qint64(m_resendPause) : qint64(m_firstResendPause);
    m_resendPause = int(qMin<qint64>(doubled, m_maxResendPause));
    m_resendNotBefore.setRemainingTime(m_resendPause);
    qDebug() << "Sending stored messages stopped at a failure, next try in" << m_resendPause << "ms";
}

bool Raven::isResendDue() const
{
    return !isResending() && (m_resendPause == 0 || m_resendNotBefore.hasExpired());
}

void Raven::setStoreLimits(int maxReports, qint64 maxBytes)
{
    m_backlog.setLimits(maxReports, maxBytes);
}

void Raven::setResendPause(int firstMs, int maxMs)
{
    m_firstResendPause = qMax(1, firstMs);
    m_maxResendPause = qMax(m_firstResendPause, maxMs);
}

void Raven::save(const QString &uuid, QByteArray &body)
{
    const QString directory = messagesDirectory();
    // Before the new file exists, so that it is never taken for one left
    // by an earlier run.
    keepWithinLimits(m_backlog.sync(directory));
    QString why;
    if (!isEventId(uuid))
        why = QStringLiteral("its event id is not valid");
    else if (directory.isEmpty())
        why = QStringLiteral("no data home is known to keep it in");
    else if (!makeMessagesDirectory(directory))
        why = QStringLiteral("the directory \"%1\" cannot be made").arg(directory);
    if (!why.isEmpty()) {
        qWarning() << "Could not save message, it will be discarded" << "-" << qPrintable(why);
        return;
    }
    QSaveFile file(QDir::cleanPath(directory + QLatin1Char('/') + uuid));
    // A report carries the device's identity and what it logged; QSaveFile
    // would give a new file the umask's mode.
    QString writeError;
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || !writeWholeFile(file, body, &writeError) || !file.commit()) {
        qWarning() << "Could not save message, it will be discarded" << "-" << file.fileName() << ":"
                   << (writeError.isEmpty() ? file.errorString() : writeError);
        return;
    }
    // Its name on the card before it counts as kept.
    if (!CardFile::syncDirectory(directory, &writeError))
        qWarning() << "The message" << uuid << "is kept, but may not outlive a power cut:" << writeError;
    keepWithinLimits(m_backlog.add(uuid, body));
}

void Raven::keepWithinLimits(const QStringList &dropped)
{
    if (dropped.isEmpty())
        return;
    const QString directory = messagesDirectory();
    for (const QString &uuid : dropped) {
        m_resendQueue.removeAll(uuid);
        if (!isEventId(uuid) || directory.isEmpty())
            continue;
        const QString path = QDir::cleanPath(directory + QLatin1Char('/') + uuid);
        QFile stored(path);
        if (stored.remove() || !QFileInfo::exists(path))
            qDebug() << "Stored message dropped to stay within" << m_backlog.maxReports() << "messages and"
                     << m_backlog.maxBytes() << "bytes,uuid=" << uuid;
        else
            qWarning() << "Could not remove stored message " << path << ":" << stored.errorString()
                       << "- it stays on disk";
    }
}

void Raven::removeStored(const QString &uuid)
{
    m_backlog.remove(uuid);
    const QString directory = messagesDirectory();
    if (!isEventId(uuid) || directory.isEmpty())
        return;
    const QString path = QDir::cleanPath(directory + QLatin1Char('/') + uuid);
    QFile stored(path);
    if (QFileInfo::exists(path) && !stored.remove())
        qWarning() << "Could not remove delivered message " << path << ":" << stored.errorString()
                   << "- it stays on disk";
}

void Raven::storePending()
{
    QMap<QString, QByteArray> unanswered;
    {
        QMutexLocker lock(&m_mutex);
        unanswered.swap(m_pendingRequest);
    }
    for (auto it = unanswered.begin(); it != unanswered.end(); ++it) {
        qDebug() << "Message not answered before shutdown, kept,uuid=" << it.key();
        save(it.key(), it.value());
    }
}
