/*
 * Converts server commands between JSON and a plain value. fromJson fills only the id, name and
 * parameter and leaves status and details empty with done false; a handler fills those, and
 * resultToJson reports them.
 */
#include "syncmodel/command.h"

#include <QDebug>
#include <QJsonObject>
#include <QJsonValue>

#include <utility>

const QString Command::SUCCESS = QStringLiteral("SUCCESS");
const QString Command::FAILED = QStringLiteral("FAILED");

// Members are initialised in their declared order, so done comes before status despite the
// argument order.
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

Command Command::fromJson(const QJsonObject &object)
{
    const QJsonValue idValue = object.value(QLatin1String("id"));
    QString id = idValue.toString();
    // A null, non-text or empty id all become "-1".
    if (id.isEmpty()) {
        qWarning() << "Command::fromJson() - id value undefined. Passed value: " << idValue;
        id = QStringLiteral("-1");
    }
    const QJsonValue nameValue = object.value(QLatin1String("name"));
    const QString name = nameValue.toString();
    if (name.isEmpty())
        qWarning() << "Command::fromJson() - name value undefined. Passed value: " << nameValue;
    const QJsonValue paramValue = object.value(QLatin1String("param"));
    const QString param = paramValue.toString();
    if (param.isEmpty())
        qWarning() << "Command::fromJson() - param undefined. Passed value: " << paramValue;
    // Status and details stay null texts until a handler sets them.
    return Command(id, name, param, QString(), QString(), false);
}
