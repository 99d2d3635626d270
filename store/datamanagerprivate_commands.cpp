// Server commands from their arrival until the server has taken their
// results (table commands).

#include "store/datamanagerprivate.h"

#include "syncmodel/command.h"
#include "store/reportedbacklog.h"
#include "store/sqlhelpers.h"

#include <QDebug>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

using SqlHelpers::logQueryWarning;

namespace {

QList<Command> readCommands(const QSqlDatabase &database, const QString &statement, const char *failure)
{
    QList<Command> commands;
    QSqlQuery query(database);
    if (!query.exec(statement)) {
        logQueryWarning(failure, query);
        return commands;
    }
    while (query.next()) {
        // A NULL column (details of a command not run yet) reads as empty.
        commands.append(Command(query.value(QStringLiteral("id")).toString(),
                                query.value(QStringLiteral("name")).toString(),
                                query.value(QStringLiteral("param")).toString(),
                                query.value(QStringLiteral("status")).toString(),
                                query.value(QStringLiteral("details")).toString(),
                                query.value(QStringLiteral("done")).toInt() != 0));
    }
    return commands;
}

} // namespace

bool DataManagerPrivate::saveCommands(const QList<Command> &commands)
{
    StoreLock lock;
    return write([&](StoreTransaction &transaction) {
        // The server repeats a command until it has seen its result; one
        // already stored is kept as it is (with its result, if any) and
        // the rest of the answer is still stored.
        QSqlQuery query(transaction.database());
        if (!query.prepare(QStringLiteral("INSERT INTO commands(id, name, param) SELECT :id, :name, :param WHERE "
                                          "NOT EXISTS (SELECT 1 FROM commands WHERE id = :storedId)"))) {
            logQueryWarning("(SaveCommands)Failed to prepare query. Error: ", query);
            return false;
        }
        for (const Command &command : commands) {
            // The table cannot hold a command without id, name or parameter
            // (the server left one out): that one is left out, and the
            // commands sent with it are still stored and carried out.
            if (command.id.isNull() || command.name.isNull() || command.param.isNull()) {
                qWarning() << "(SaveCommands)Malformed command left out: id" << command.id << "name"
                           << command.name << "param" << command.param;
                continue;
            }
            query.bindValue(QStringLiteral(":id"), command.id);
            query.bindValue(QStringLiteral(":name"), command.name);
            query.bindValue(QStringLiteral(":param"), command.param);
            query.bindValue(QStringLiteral(":storedId"), command.id);
            // Anything else that fails (the database itself) fails the
            // whole answer.
            if (!query.exec()) {
                logQueryWarning("(SaveCommands)Failed to execute query. Error: ", query);
                return false;
            }
            if (query.numRowsAffected() == 0)
                qWarning() << "(SaveCommands)Command already stored, skipped:" << command.id;
        }
        return true;
    });
}

bool DataManagerPrivate::updateCommandResult(const Command &command)
{
    StoreLock lock;
    const bool updated = write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        if (!query.prepare(
                QStringLiteral("UPDATE commands SET status=:status, details=:details, done=:done WHERE id=:id"))) {
            logQueryWarning("(UpdateCommandResult)Failed to prepare query. Error: ", query);
            return false;
        }
        query.bindValue(QStringLiteral(":status"), command.status);
        query.bindValue(QStringLiteral(":details"), command.details);
        query.bindValue(QStringLiteral(":done"), command.done ? 1 : 0);
        query.bindValue(QStringLiteral(":id"), command.id);
        if (!query.exec()) {
            logQueryWarning("(UpdateCommandResult)Failed to execute query. Error: ", query);
            return false;
        }
        return true;
    });
    // The store writes again: what a report carried and could not be
    // deleted goes now.
    if (updated && !StoreTransaction::isOpenOnThisThread()
        && !ReportedBacklog::of(database().databaseName()).isEmpty())
        flushReportedBacklog();
    return updated;
}

QList<Command> DataManagerPrivate::doneCommands() const
{
    StoreLock lock;
    QList<Command> commands = readCommands(database(), QStringLiteral("SELECT * FROM commands WHERE done=1"),
                                           "(DoneCommands)Failed to execute query. Error: ");
    // Results the server has taken already, only not yet deleted.
    const QSet<QString> &reported = ReportedBacklog::of(database().databaseName()).commandIds();
    if (!reported.isEmpty()) {
        commands.erase(std::remove_if(commands.begin(), commands.end(),
                                      [&](const Command &command) { return reported.contains(command.id); }),
                       commands.end());
    }
    return commands;
}

QList<Command> DataManagerPrivate::undoneCommands() const
{
    StoreLock lock;
    return readCommands(database(), QStringLiteral("SELECT * FROM commands WHERE done=0"),
                        "(UndoneCommands)Failed to execute query. Error: ");
}

bool DataManagerPrivate::clearDoneCommands()
{
    StoreLock lock;
    const bool cleared = write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        if (!query.exec(QStringLiteral("DELETE FROM commands WHERE done=1"))) {
            logQueryWarning("(clearDoneCommands)Failed to execute query. Error: ", query);
            return false;
        }
        return true;
    });
    if (cleared && !StoreTransaction::isOpenOnThisThread())
        ReportedBacklog::of(database().databaseName()).clearCommands();
    return cleared;
}

bool DataManagerPrivate::clearDoneCommands(const QStringList &ids)
{
    StoreLock lock;
    ReportedBacklog::of(database().databaseName()).addCommandIds(ids);
    return deleteReportedCommands();
}

bool DataManagerPrivate::deleteReportedCommands()
{
    StoreLock lock;
    // Only as a write of its own: the record must not be forgotten for a
    // delete that an outer transaction could still undo.
    if (StoreTransaction::isOpenOnThisThread())
        return false;
    ReportedBacklog &reported = ReportedBacklog::of(database().databaseName());
    const QSet<QString> ids = reported.commandIds();
    if (ids.isEmpty())
        return true;
    const bool deleted = writeReportedDeletion([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        if (!query.prepare(QStringLiteral("DELETE FROM commands WHERE done=1 AND id=:id"))) {
            SqlHelpers::logQueryWarning("(clearDoneCommands)Failed to prepare query. Error: ", query);
            return false;
        }
        for (const QString &id : ids) {
            query.bindValue(QStringLiteral(":id"), id);
            if (!query.exec()) {
                SqlHelpers::logQueryWarning("(clearDoneCommands)Failed to execute query. Error: ", query);
                return false;
            }
        }
        return true;
    });
    if (deleted)
        reported.clearCommands();
    else
        qWarning() << "Reported results of" << ids.size()
                   << "commands could not be deleted; they stay out of the next report and go once the store can write";
    return deleted;
}
