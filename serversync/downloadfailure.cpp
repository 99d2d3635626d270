/*
 * Turns a failed QNetworkReply into one readable line: the network error text with the error's
 * enum name, the bytes received against any announced Content-Length, and the HTTP status.
 * warnDownloadFailure() logs that line only for network errors.
 */
#include "serversync/downloadfailure.h"

#include "serversync/loggedreply.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

QString networkErrorText(const QNetworkReply *reply, const QString &text)
{
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
    // valueToKey() gives null for a code outside the enum, which then reads "unknown error".
    return QStringLiteral("%1 (%2)").arg(text, name ? QLatin1String(name) : QLatin1String("unknown error"));
}

QString networkErrorText(const QNetworkReply *reply)
{
    return networkErrorText(reply, loggedErrorString(reply));
}

QString downloadFailure(const QNetworkReply *reply, qint64 received)
{
    if (!reply)
        return QString();
    QStringList parts;
    if (reply->error() != QNetworkReply::NoError) {
        parts << networkErrorText(reply);
    }
    bool announced = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
    // A missing or unparsable Content-Length leaves announced false.
    if (announced && length >= 0)
        parts << QStringLiteral("received %1 of %2 bytes").arg(received).arg(length);
    else
        parts << QStringLiteral("received %1 bytes, no length announced").arg(received);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A missing status attribute converts to 0, e.g. when the connection failed before any answer.
    if (status > 0)
        parts << QStringLiteral("HTTP status %1").arg(status);
    else
        parts << QStringLiteral("no HTTP answer");
    return parts.join(QLatin1String("; "));
}

void warnDownloadFailure(const QNetworkReply *reply, qint64 received)
{
    if (!reply || reply->error() == QNetworkReply::NoError)
        return;
    qWarning() << "Download from" << loggedUrl(reply->request().url())
               << "failed:" << qPrintable(downloadFailure(reply, received));
}
