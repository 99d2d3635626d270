/*
 * Holds one server command and its result. resultToJson() reports only id, status and details
 * back, leaving the name, parameter and done flag out of the answer.
 */
#include "serversync/model/command.h"

#include <utility>

const QString Command::SUCCESS = QStringLiteral("SUCCESS");
const QString Command::FAILED = QStringLiteral("FAILED");

Command::Command(QString id, QString name, QString param, QString status, QString details, bool done)
    : id(std::move(id))
    , name(std::move(name))
    , param(std::move(param))
    , done(done)
    , status(std::move(status))
    , details(std::move(details))
{
}

QJsonObject Command::resultToJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("status"), status);
    object.insert(QStringLiteral("details"), details);
    return object;
}
