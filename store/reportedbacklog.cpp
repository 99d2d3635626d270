/*
 * Keeps one backlog per database name in a function-local table, so every caller of the same file
 * shares it.
 */
#include "store/reportedbacklog.h"

#include "store/storelock.h"

#include <QHash>
#include <QStringList>

ReportedBacklog &ReportedBacklog::of(const QString &databaseName)
{
    Q_ASSERT(StoreLock::isHeldByCurrentThread());
    static QHash<QString, ReportedBacklog> backlogs;
    // An unknown name adds an empty backlog.
    return backlogs[databaseName];
}

void ReportedBacklog::addCommandIds(const QStringList &ids)
{
    for (const QString &id : ids)
        m_commandIds.insert(id);
}
