#pragma once

#include <QJsonDocument>
#include <QString>

class QNetworkReply;
class QUrl;

// URLs as they may appear in a log line or an error report, both of which
// are kept on disk and sent away: without user name and password, and with
// the query (signatures, tokens of a content link) shown as "?…" only.
QString loggedUrl(const QUrl &url);

// The reply's error text with its URL, which Qt writes into it in full,
// shown as loggedUrl() shows it.
QString loggedErrorString(const QNetworkReply *reply);

// A server document with every text that is a URL shown as loggedUrl()
// shows it, for the debug lines that show whole documents.
QJsonDocument loggedDocument(const QJsonDocument &document);
