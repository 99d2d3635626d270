/*
 * Rewrites URLs in network error texts and in server JSON documents into the form loggedUrl()
 * gives, before they reach a log line. loggedDocument() walks the whole document through
 * loggedValue(), which recurses into arrays and objects. loggedErrorString() swaps every spelling
 * of the reply's URL in Qt's error text for the shown form.
 */
#include "serversync/loggedreply.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QUrl>

namespace {

// Depth is bounded by the JSON parser's own nesting limit.
QJsonValue loggedValue(const QJsonValue &value)
{
    if (value.isString()) {
        const QString text = value.toString();
        if (!text.contains(QLatin1String("://")))
            return value;
        const QUrl url(text, QUrl::TolerantMode);
        return url.isValid() && !url.host().isEmpty() ? QJsonValue(loggedUrl(url)) : value;
    }
    if (value.isArray()) {
        // Arrays and objects are rewritten in a copy that is returned, so the caller's value is
        // left as it was.
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = loggedValue(*it);
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = loggedValue(it.value());
        return object;
    }
    return value;
}

} // namespace

QString loggedErrorString(const QNetworkReply *reply)
{
    if (!reply)
        return QString();
    QString text = reply->errorString();
    // The reply's URL and its request's URL may differ, and each is tried in its decoded and its
    // fully encoded spelling, so up to four texts are replaced.
    const QString shown = loggedUrl(reply->url());
    // Qt writes the URL in one of these spellings.
    for (const QUrl &url : {reply->url(), reply->request().url()}) {
        for (const QUrl::FormattingOptions options :
             {QUrl::FormattingOptions(QUrl::PrettyDecoded), QUrl::FormattingOptions(QUrl::FullyEncoded)}) {
            const QString full = url.toString(options);
            // An empty spelling is skipped, since replacing an empty text would insert the shown
            // URL throughout the message.
            if (!full.isEmpty())
                text.replace(full, shown);
        }
    }
    return text;
}

QJsonDocument loggedDocument(const QJsonDocument &document)
{
    if (document.isArray())
        return QJsonDocument(loggedValue(document.array()).toArray());
    if (document.isObject())
        return QJsonDocument(loggedValue(document.object()).toObject());
    // A document that is neither array nor object, such as a null one, is returned as it is.
    return document;
}
