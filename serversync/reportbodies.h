#pragma once

#include "schema/kivara_types.h"
#include "syncmodel/command.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QtGlobal>

// The JSON the device sends to the management server. Numbers go out as
// JSON numbers and texts as JSON strings, never the one as the other.

// The server's name of an event type; "NOPE" for a value it does not know.
QString event_type(kivara::EventType::type type);

// "content_id", "event_count", "event_date" and "type" of one statistic.
void write_event_stat(const kivara::EventStat &stat, QJsonObject &object);

// Set "stats" and "com_results" in the document's object, keeping its other
// keys, so that the two calls on one document give one object with both.
void write_event_stats(const QList<kivara::EventStat> &stats, QJsonDocument &document);
void write_command_results(const QList<Command> &commands, QJsonDocument &document);

// The links a main computer announces for the content it serves: one
// {"id", "link", "wifi"} per shareable item, the link made of
// "http://<localAddress>:<port>" and the item's path below contentDirectory.
QJsonDocument local_links_body(const QList<kivara::Content> &shareable, const QString &localAddress,
                               quint16 port, const QString &contentDirectory, const QString &wifi);
