/*
 * Builds the JSON bodies the device sends to the management server. write_event_stat fills one
 * object per statistic; write_event_stats and write_command_results each build a whole array and
 * hand it to setArray, which merges it into the caller's document under its key. The two array
 * writers can therefore be called on one document in either order. local_links_body stands apart
 * and returns a fresh document whose top level is an array.
 */
#include "serversync/reportbodies.h"

#include <QDir>
#include <QJsonArray>

QString event_type(kivara::EventType::type type)
{
    // There is no default case: each listed enumerator returns inside the switch, and any other
    // value, such as an int cast to the enum, leaves the switch and reaches the fallback below.
    switch (type) {
    case kivara::EventType::PLAY: return QStringLiteral("PLAY");
    case kivara::EventType::OPEN: return QStringLiteral("OPEN");
    case kivara::EventType::CLOSE: return QStringLiteral("CLOSE");
    case kivara::EventType::PRICE_LIST: return QStringLiteral("PRICE_LIST");
    case kivara::EventType::UPDATE_STARTED: return QStringLiteral("UPDATE_STARTED");
    case kivara::EventType::UPDATE_FINISHED: return QStringLiteral("UPDATE_FINISHED");
    case kivara::EventType::UPDATE_FAILED: return QStringLiteral("UPDATE_FAILED");
    case kivara::EventType::RUNNING: return QStringLiteral("RUNNING");
    case kivara::EventType::LOCKER_STARTED: return QStringLiteral("LOCKER_STARTED");
    case kivara::EventType::LOCKER_DIALOG_OPENED: return QStringLiteral("LOCKER_DIALOG_OPENED");
    case kivara::EventType::LOCKER_UNLOCKED_CODE: return QStringLiteral("LOCKER_UNLOCKED_CODE");
    case kivara::EventType::LOCKER_UNLOCKED_MASTER: return QStringLiteral("LOCKER_UNLOCKED_MASTER");
    // The server knows it without the underscore the schema needs.
    case kivara::EventType::_SERVICE_START: return QStringLiteral("SERVICE_START");
    case kivara::EventType::SERVICE_SHUTDOWN: return QStringLiteral("SERVICE_SHUTDOWN");
    case kivara::EventType::BATTERY_LOW: return QStringLiteral("BATTERY_LOW");
    case kivara::EventType::BATTERY_OK: return QStringLiteral("BATTERY_OK");
    case kivara::EventType::CHARGING_OFF: return QStringLiteral("CHARGING_OFF");
    case kivara::EventType::CHARGING_ON: return QStringLiteral("CHARGING_ON");
    case kivara::EventType::LOCKER_UNBIND: return QStringLiteral("LOCKER_UNBIND");
    case kivara::EventType::MANUAL_SCHEDULED_SLEEP: return QStringLiteral("MANUAL_SCHEDULED_SLEEP");
    case kivara::EventType::MANUAL_SCHEDULED_WAKE: return QStringLiteral("MANUAL_SCHEDULED_WAKE");
    case kivara::EventType::LOCKER_RUNNING: return QStringLiteral("LOCKER_RUNNING");
    case kivara::EventType::SPECIAL_CONTENT_BUTTON: return QStringLiteral("SPECIAL_CONTENT_BUTTON");
    case kivara::EventType::SPECIAL_CONTENT_FACE: return QStringLiteral("SPECIAL_CONTENT_FACE");
    case kivara::EventType::CPU_LOAD: return QStringLiteral("CPU_LOAD");
    case kivara::EventType::GPU_TEMPERATURE: return QStringLiteral("GPU_TEMPERATURE");
    case kivara::EventType::GPU_UTILIZATION: return QStringLiteral("GPU_UTILIZATION");
    case kivara::EventType::APP_AUTOUPDATE_STARTED: return QStringLiteral("APP_AUTOUPDATE_STARTED");
    case kivara::EventType::APP_VERSION_CHANGED: return QStringLiteral("APP_VERSION_CHANGED");
    case kivara::EventType::FACE_ON_GROUP: return QStringLiteral("FACE_ON_GROUP");
    case kivara::EventType::FACE_ON_VIDEO: return QStringLiteral("FACE_ON_VIDEO");
    case kivara::EventType::DETECTOR_PAUSED_LONG_PASS: return QStringLiteral("DETECTOR_PAUSED_LONG_PASS");
    }
    return QStringLiteral("NOPE");
}

// Keys already in the object with these names are overwritten; any other keys it holds stay.
void write_event_stat(const kivara::EventStat &stat, QJsonObject &object)
{
    object.insert(QStringLiteral("content_id"), stat.contentId);
    object.insert(QStringLiteral("event_count"), stat.count);
    object.insert(QStringLiteral("event_date"), QString::fromStdString(stat.created));
    object.insert(QStringLiteral("type"), event_type(stat.type));
}

namespace {

// QJsonDocument cannot be edited in place, so its object is copied, changed and set back. A
// document that holds an array gives an empty object here, so that array is replaced. Calling
// again with the same key replaces the earlier array.
void setArray(QJsonDocument &document, const QString &key, const QJsonArray &array)
{
    QJsonObject object = document.object();
    object.insert(key, array);
    document.setObject(object);
}

} // namespace

// An empty list still writes "stats" as an empty array.
void write_event_stats(const QList<kivara::EventStat> &stats, QJsonDocument &document)
{
    QJsonArray array;
    for (const kivara::EventStat &stat : stats) {
        QJsonObject object;
        write_event_stat(stat, object);
        array.append(object);
    }
    setArray(document, QStringLiteral("stats"), array);
}

// Each command supplies its own result JSON, in list order.
void write_command_results(const QList<Command> &commands, QJsonDocument &document)
{
    QJsonArray array;
    for (const Command &command : commands)
        array.append(command.resultToJson());
    setArray(document, QStringLiteral("com_results"), array);
}

QJsonDocument local_links_body(const QList<kivara::Content> &shareable, const QString &localAddress,
                               quint16 port, const QString &contentDirectory, const QString &wifi)
{
    const QString prefix = QStringLiteral("http://%1:%2").arg(localAddress).arg(port);
    // Only a whole leading directory is taken off: "/data/Content2/x" does
    // not lie in "/data/Content".
    const QString directory = QDir::cleanPath(contentDirectory);
    // cleanPath drops a trailing slash, except for the root itself. For example, "/data/Content/"
    // becomes directory "/data/Content" and below "/data/Content/", which is 14 characters long.
    // For the root "/", below stays "/".
    const QString below = directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');

    QJsonArray links;
    for (const kivara::Content &content : shareable) {
        QString path = QString::fromStdString(content.source);
        // An empty directory strips nothing. A path outside the directory, or one that differs
        // only in case, is appended unchanged.
        if (!directory.isEmpty() && path.startsWith(below, Qt::CaseSensitive))
            path = path.mid(below.size() - 1);
        QJsonObject link;
        link.insert(QStringLiteral("id"), content.id);
        link.insert(QStringLiteral("link"), prefix + path);
        link.insert(QStringLiteral("wifi"), wifi);
        links.append(link);
    }
    // An empty list gives the body "[]".
    return QJsonDocument(links);
}
