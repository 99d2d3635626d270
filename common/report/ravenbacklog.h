#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The error reports kept on disk for a later delivery, oldest stored first,
// with their sizes and levels. A device may go weeks without reaching the
// report server, so what is kept has a bound in count and in bytes. What
// makes room for new reports is the oldest of the least severe level: on a
// device that fails every few minutes, hours of info reports must not push
// out the fatal one that explains the outage. Only the names, sizes and
// levels are held in memory, never more entries than the count limit.
class RavenBacklog
{
public:
    RavenBacklog(int maxReports, qint64 maxBytes);

    void setLimits(int maxReports, qint64 maxBytes);
    int maxReports() const { return m_maxReports; }
    qint64 maxBytes() const { return m_maxBytes; }

    // Brings the list in line with the directory: reports that have gone
    // are forgotten, reports this list does not know yet (left by an
    // earlier run) count as older than the ones it knows, and their level
    // is read from the file. Returns the reports to drop to stay within the
    // limits, in the order they go (dropOrder).
    QStringList sync(const QString &directory);
    // A report stored (again) now with the body given: it becomes the
    // newest. Returns the reports to drop to stay within the limits, in the
    // order they go; that may include this one when it alone is larger than
    // the byte limit, or when it is the least severe of a full store.
    QStringList add(const QString &uuid, const QByteArray &body);
    void remove(const QString &uuid);

    bool contains(const QString &uuid) const;
    QStringList oldestFirst() const;
    int count() const { return m_entries.size(); }
    qint64 bytes() const { return m_bytes; }

    // How severe a stored report is: its level (Raven::RavenLevel, 0 for
    // fatal to 4 for debug; an unknown level text counts as debug), or
    // Unreadable for a body that is no report at all, which can never be
    // delivered and so goes before any other.
    static constexpr int Unreadable = 5;
    static int severityOf(const QByteArray &body);

private:
    struct Entry
    {
        QString uuid;
        qint64 bytes;
        int severity;
    };

    // Whom to drop first: a report larger than the byte limit on its own
    // (it can never fit), then the least severe, the oldest of a level
    // first.
    QList<int> dropOrder() const;
    int severityOfFile(const QString &uuid, qint64 bytes) const;

    QStringList trim();
    int indexOf(const QString &uuid) const;

    int m_maxReports;
    qint64 m_maxBytes;
    QString m_directory;
    QList<Entry> m_entries;
    qint64 m_bytes = 0;
};
