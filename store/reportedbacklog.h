#pragma once

#include <QSet>
#include <QString>
#include <QtGlobal>

// What a report to the server carried and the store could not delete when
// the server took it (the disk was full, the database read-only): the
// events up to a row id and the done commands by id. It is remembered for
// the life of the process, per database file, so that those records are
// deleted as soon as the store can write again and are never reported a
// second time meanwhile.
//
// Call only while holding the store lock.
class ReportedBacklog
{
public:
    // The backlog of the database file `databaseName`.
    static ReportedBacklog &of(const QString &databaseName);

    // Events with a row id up to this were reported; 0: none waits.
    qint64 eventsThrough() const { return m_eventsThrough; }
    void addEventsThrough(qint64 lastEventId) { m_eventsThrough = qMax(m_eventsThrough, lastEventId); }
    void clearEvents() { m_eventsThrough = 0; }

    const QSet<QString> &commandIds() const { return m_commandIds; }
    void addCommandIds(const QStringList &ids);
    void clearCommands() { m_commandIds.clear(); }

    bool isEmpty() const { return m_eventsThrough <= 0 && m_commandIds.isEmpty(); }

private:
    qint64 m_eventsThrough = 0;
    QSet<QString> m_commandIds;
};
