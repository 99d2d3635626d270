/*
 * Keeps the stored reports' names and sizes in delivery-age order, oldest first, with a running
 * byte total. sync rebuilds the list from the directory and add appends a newest entry. Both end
 * in trim, which takes entries off the front until the count and byte limits hold and returns the
 * dropped names for the caller to delete.
 */
#include "common/ravenbacklog.h"

#include "common/raven.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

// Limits below 1 become 1, so a zero or negative setting still keeps one report.
RavenBacklog::RavenBacklog(int maxReports, qint64 maxBytes)
    : m_maxReports(qMax(1, maxReports))
    , m_maxBytes(qMax<qint64>(1, maxBytes))
{
}

// Only the limits change here: the list is trimmed to them at the next sync or add.
void RavenBacklog::setLimits(int maxReports, qint64 maxBytes)
{
    m_maxReports = qMax(1, maxReports);
    m_maxBytes = qMax<qint64>(1, maxBytes);
}

QStringList RavenBacklog::sync(const QString &directory)
{
    // A new directory starts empty; the same directory keeps the known order across calls.
    if (directory != m_directory) {
        m_entries.clear();
        m_bytes = 0;
        m_directory = directory;
    }

    QFileInfoList files;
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
        // Sorted by modification time, then by name when times are equal.
        const QDateTime aTime = a.lastModified();
        const QDateTime bTime = b.lastModified();
        return aTime != bTime ? aTime < bTime : a.fileName() < b.fileName();
    });

    QHash<QString, qint64> present;
    for (const QFileInfo &info : files)
        present.insert(info.fileName(), info.size());

    QList<Entry> known;
    QSet<QString> knownIds;
    for (const Entry &entry : qAsConst(m_entries)) {
        const auto it = present.constFind(entry.uuid);
        if (it == present.constEnd())
            continue;
        // The size on disk replaces the remembered one.
        known.append(Entry{entry.uuid, it.value()});
        knownIds.insert(entry.uuid);
    }

    QList<Entry> entries;
    for (const QFileInfo &info : qAsConst(files)) {
        if (!knownIds.contains(info.fileName()))
            entries.append(Entry{info.fileName(), info.size()});
    }
    // Unknown files go first as older ones; the known ones keep their order after them.
    entries.append(known);

    m_entries = entries;
    m_bytes = 0;
    for (const Entry &entry : qAsConst(m_entries))
        m_bytes += entry.bytes;
    return trim();
}

QStringList RavenBacklog::add(const QString &uuid, qint64 bytes)
{
    // A re-added id moves to the end, and its old bytes are not counted twice.
    remove(uuid);
    m_entries.append(Entry{uuid, bytes});
    m_bytes += bytes;
    return trim();
}

void RavenBacklog::remove(const QString &uuid)
{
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

QStringList RavenBacklog::trim()
{
    QStringList dropped;
    // With limits of 3 reports and 10 bytes and sizes 4, 4, 4, the total of 12 drops the first
    // entry, leaving 8.
    while (!m_entries.isEmpty() && (m_entries.size() > m_maxReports || m_bytes > m_maxBytes)) {
        const Entry oldest = m_entries.takeFirst();
        m_bytes -= oldest.bytes;
        dropped.append(oldest.uuid);
    }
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
