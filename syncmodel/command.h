#pragma once

#include <QMetaType>
#include <QString>

class QJsonObject;

// One command of the management server and, once a handler ran for it, its
// outcome. A plain value, copied wherever it goes: the screen reply brings
// it, the store keeps it until the server has taken its result, the command
// handler fills in the outcome and the next screen request reports it.
class Command
{
public:
    // The two outcomes a handler gives.
    static const QString SUCCESS;
    static const QString FAILED;

    Command() = default;
    // Note the order: done comes last, after the outcome texts.
    Command(QString id, QString name, QString param, QString status, QString details, bool done);

    // {"id", "status", "details"}, all strings, as the server takes a result.
    QJsonObject resultToJson() const;
    // A command as the server sends it: {"id": "...", "name": "...",
    // "param": "..."}, texts only. A missing or non-text id becomes "-1"; a
    // missing or non-text name or parameter stays a null text (which the
    // commands table refuses). Each such field is logged as a warning.
    static Command fromJson(const QJsonObject &object);

    QString id;      // the server's identifier; "-1" when the server sent none
    QString name;
    QString param;
    bool done = false;
    QString status;  // SUCCESS or FAILED once done; empty when just received
    QString details;
};

Q_DECLARE_METATYPE(Command)
