#pragma once

// loggedUrl() itself lives with the logging, so that the store's lines show
// URLs the same way.
#include "common/log/loggedurl.h"

#include <QJsonDocument>
#include <QString>

class QNetworkReply;

// The reply's error text with its URL, which Qt writes into it in full,
// shown as loggedUrl() shows it.
QString loggedErrorString(const QNetworkReply *reply);

// A server document with every text that is a URL shown as loggedUrl()
// shows it, for the debug lines that show whole documents.
QJsonDocument loggedDocument(const QJsonDocument &document);
