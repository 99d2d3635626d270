/*
 * Serializes a download report into JSON and supplies two helpers that format a link and parse a
 * showcase number for it.
 */
#include "serversync/downloadresult.h"

#include <QJsonArray>
#include <QUrl>

DownloadResult::DownloadResult(QObject *parent)
    : QObject(parent)
{
}

void DownloadResult::toJson(QJsonObject &object) const
{
    object.insert(QStringLiteral("took_time"), took_time);
    // Stored as a double, which holds byte counts exactly up to 2^53.
    object.insert(QStringLiteral("size"), QJsonValue(static_cast<double>(size)));
    object.insert(QStringLiteral("from_link"), from_link);
    object.insert(QStringLiteral("broken_links"), QJsonArray::fromStringList(broken_links));
    object.insert(QStringLiteral("wifi"), wifi);
    object.insert(QStringLiteral("showcase"), showcase);
}

QString DownloadResult::linkText(const QUrl &url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::EncodeSpaces);
}

int DownloadResult::showcaseNumber(const QString &showcaseCode)
{
    bool ok = false;
    const int number = showcaseCode.toInt(&ok, 10);
    // E.g. "12" gives 12; "A12" or an empty code gives 0.
    return ok ? number : 0;
}
