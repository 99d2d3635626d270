/*
 * Keeps the stored reports as an in-memory list of id, size and severity, oldest first, with
 * m_bytes held equal to the sum of the sizes. sync rebuilds the list from the directory, and add
 * and remove adjust it. Both sync and add end in trim, which uses dropOrder to pick entries until
 * the count and byte limits hold again. Dropped entries leave the list here, but their files stay
 * until the caller deletes the returned ids.
 */
#include "common/report/ravenbacklog.h"

#include "common/report/raven.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVector>

#include <algorithm>

// A zero or negative limit becomes 1, so trim always has a limit it can reach.
RavenBacklog::RavenBacklog(int maxReports, qint64 maxBytes)
    : m_maxReports(qMax(1, maxReports))
    , m_maxBytes(qMax<qint64>(1, maxBytes))
{
}

void RavenBacklog::setLimits(int maxReports, qint64 maxBytes)
{
    m_maxReports = qMax(1, maxReports);
    m_maxBytes = qMax<qint64>(1, maxBytes);
}

QStringList RavenBacklog::sync(const QString &directory)
{
    // Entries of another directory name none of these files. Their severities are forgotten with
    // them and are read again from the new directory.
    if (directory != m_directory) {
        m_entries.clear();
        m_bytes = 0;
        m_directory = directory;
    }

    QFileInfoList files;
    // Only names that pass isEventId are counted. Any other file is never listed, never counted in
    // bytes and never dropped.
    if (!directory.isEmpty()) {
        const QFileInfoList all =
            QDir(directory).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
        for (const QFileInfo &info : all) {
            if (Raven::isEventId(info.fileName()))
                files.append(info);
        }
    }
    // File times are coarse: reports stored in one burst share them, so the
    // name keeps the order stable.
    std::sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const QDateTime aTime = a.lastModified();
        const QDateTime bTime = b.lastModified();
        return aTime != bTime ? aTime < bTime : a.fileName() < b.fileName();
    });

    // Sizes are taken fresh from the disk, even for entries that are already known.
    QHash<QString, qint64> present;
    for (const QFileInfo &info : files)
        present.insert(info.fileName(), info.size());

    QList<Entry> known;
    QSet<QString> knownIds;
    // Known entries keep their place in the old list. One whose file has gone is skipped and so
    // forgotten.
    for (const Entry &entry : qAsConst(m_entries)) {
        const auto it = present.constFind(entry.uuid);
        if (it == present.constEnd())
            continue;
        // Only this client writes the files it knows, so their level stands.
        known.append(Entry{entry.uuid, it.value(), entry.severity});
        knownIds.insert(entry.uuid);
    }

    // Unknown files go first in file-time order, and the known ones follow. For example, a list
    // [B, C] and a directory holding A (old), B, C and D (new, unknown) gives [A, D, B, C].
    QList<Entry> entries;
    for (const QFileInfo &info : qAsConst(files)) {
        if (!knownIds.contains(info.fileName()))
            entries.append(
                Entry{info.fileName(), info.size(), severityOfFile(info.fileName(), info.size())});
    }
    entries.append(known);

    m_entries = entries;
    // The total is summed again rather than adjusted, because every size may have changed.
    m_bytes = 0;
    for (const Entry &entry : qAsConst(m_entries))
        m_bytes += entry.bytes;
    return trim();
}

QStringList RavenBacklog::add(const QString &uuid, const QByteArray &body)
{
    // Removing first keeps a re-added id from being counted twice, and it moves the id to the end
    // as the newest.
    remove(uuid);
    m_entries.append(Entry{uuid, body.size(), severityOf(body)});
    m_bytes += body.size();
    return trim();
}

void RavenBacklog::remove(const QString &uuid)
{
    // An id that is not in the list changes nothing.
    const int index = indexOf(uuid);
    if (index < 0)
        return;
    m_bytes -= m_entries.at(index).bytes;
    m_entries.removeAt(index);
}

bool RavenBacklog::contains(const QString &uuid) const
{
    return indexOf(uuid) >= 0;
}

QStringList RavenBacklog::oldestFirst() const
{
    QStringList ids;
    ids.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        ids.append(entry.uuid);
    return ids;
}

// The result is the matching Raven::RavenLevel value, found by comparing the text with levelString
// of Fatal, Error, Warning and Info in turn. A missing or other level falls through to Debug.
// Broken JSON or a body that is not an object gives Unreadable.
int RavenBacklog::severityOf(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return Unreadable;
    const QString level = document.object().value(QStringLiteral("level")).toString();
    for (const Raven::RavenLevel known : {Raven::Fatal, Raven::Error, Raven::Warning, Raven::Info}) {
        if (level == levelString(known))
            return known;
    }
    return Raven::Debug;
}

int RavenBacklog::severityOfFile(const QString &uuid, qint64 bytes) const
{
    // Too large to be kept whatever its level: not worth reading.
    if (bytes > m_maxBytes)
        return Unreadable;
    QFile file(QDir::cleanPath(m_directory + QLatin1Char('/') + uuid));
    // A file that cannot be opened counts as Unreadable, so it is among the first to be dropped.
    if (!file.open(QIODevice::ReadOnly))
        return Unreadable;
    return severityOf(file.read(m_maxBytes));
}

// For example, entries [info A, fatal B, info C, unreadable D], none over the byte limit, give the
// order D, A, C, B. Higher severity numbers come first, and any report over the byte limit comes
// before all of them.
QList<int> RavenBacklog::dropOrder() const
{
    QList<int> order;
    order.reserve(m_entries.size());
    for (int i = 0; i < m_entries.size(); ++i)
        order.append(i);
    // Stable: within a rank the list's order, the oldest first.
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const Entry &first = m_entries.at(a);
        const Entry &second = m_entries.at(b);
        const bool firstTooLarge = first.bytes > m_maxBytes;
        const bool secondTooLarge = second.bytes > m_maxBytes;
        if (firstTooLarge != secondTooLarge)
            return firstTooLarge;
        return first.severity > second.severity;
    });
    return order;
}

// For example, with a limit of 3 reports, 5 entries and bytes within bounds, the first two ids of
// dropOrder are dropped. Entries are taken one at a time until both limits hold, and m_bytes is
// lowered as each one goes.
QStringList RavenBacklog::trim()
{
    QStringList dropped;
    if (m_entries.size() <= m_maxReports && m_bytes <= m_maxBytes)
        return dropped;

    int count = m_entries.size();
    // Entries are only flagged during the walk: removing them there would shift the indices that
    // dropOrder handed out.
    QVector<bool> drop(m_entries.size(), false);
    for (const int index : dropOrder()) {
        if (count <= m_maxReports && m_bytes <= m_maxBytes)
            break;
        drop[index] = true;
        --count;
        m_bytes -= m_entries.at(index).bytes;
        dropped.append(m_entries.at(index).uuid);
    }
    QList<Entry> kept;
    kept.reserve(count);
    // Rebuilding from the flags keeps the survivors in their oldest-first order.
    for (int i = 0; i < m_entries.size(); ++i) {
        if (!drop.at(i))
            kept.append(m_entries.at(i));
    }
    m_entries = kept;
    return dropped;
}

int RavenBacklog::indexOf(const QString &uuid) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).uuid == uuid)
            return i;
    }
    return -1;
}
