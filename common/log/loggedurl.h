#pragma once

#include <QString>

class QUrl;

// URLs as they may appear in a log line or an error report, both of which
// are kept on disk and sent away: without user name and password, and with
// the query (signatures, tokens of a content link) shown as "?…" only.
QString loggedUrl(const QUrl &url);

// The same for a URL the server sent as text, read as the downloads read it.
QString loggedUrl(const QString &url);
