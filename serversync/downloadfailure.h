#pragma once

#include <QString>
#include <QtGlobal>

class QNetworkReply;

// `text` (by default the network's error text, its URL shown as
// loggedUrl() shows it) with the name of the reply's error, e.g. "Connection
// closed (RemoteHostClosedError)".
QString networkErrorText(const QNetworkReply *reply, const QString &text);
QString networkErrorText(const QNetworkReply *reply);

// Why a download's attempt failed, in words an operator can act on: the
// network's own error text (its URL shown as loggedUrl() shows it), what
// arrived of the length the server announced, and the HTTP status when an
// answer came, e.g. "Connection closed (RemoteHostClosedError); received
// 2048 of 4096 bytes; HTTP status 200". received is what reached the file.
QString downloadFailure(const QNetworkReply *reply, qint64 received);

// The warning of an attempt that the network failed ("Download from <URL>
// failed: " and the above); nothing for a reply without an error, whose
// failure (a checksum, a write) has a line of its own.
void warnDownloadFailure(const QNetworkReply *reply, qint64 received);
