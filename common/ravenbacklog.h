#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The error reports kept on disk for a later delivery, oldest stored first,
// with their sizes. A device may go weeks without reaching the report
// server, so what is kept has a bound in count and in bytes; the oldest
// reports make room for new ones. Only the names and sizes are held in
// memory, never more entries than the count limit.
class RavenBacklog
{
public:
    RavenBacklog(int maxReports, qint64 maxBytes);

    void setLimits(int maxReports, qint64 maxBytes);
    int maxReports() const { return m_maxReports; }
    qint64 maxBytes() const { return m_maxBytes; }

    // Brings the list in line with the directory: reports that have gone
    // are forgotten, reports this list does not know yet (left by an
    // earlier run) count as older than the ones it knows. Returns the
    // reports to drop to stay within the limits, oldest first.
    QStringList sync(const QString &directory);
    // A report stored (again) now: it becomes the newest. Returns the
    // reports to drop to stay within the limits, oldest first; that may
    // include this one when it alone is larger than the byte limit.
    QStringList add(const QString &uuid, qint64 bytes);
    void remove(const QString &uuid);

    bool contains(const QString &uuid) const;
    QStringList oldestFirst() const;
    int count() const { return m_entries.size(); }
    qint64 bytes() const { return m_bytes; }

private:
    struct Entry
    {
        QString uuid;
        qint64 bytes;
    };

    QStringList trim();
    int indexOf(const QString &uuid) const;

    int m_maxReports;
    qint64 m_maxBytes;
    QString m_directory;
    QList<Entry> m_entries;
    qint64 m_bytes = 0;
};
