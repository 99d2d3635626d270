/*
 * Strips user info, query and fragment from a URL for logging, marking only a dropped query with
 * an ellipsis.
 */
#include "common/log/loggedurl.h"

#include <QUrl>

QString loggedUrl(const QUrl &url)
{
    QString text = url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (url.hasQuery())
        text += QStringLiteral("?") + QChar(0x2026);
    return text;
}

QString loggedUrl(const QString &url)
{
    return loggedUrl(QUrl(url, QUrl::TolerantMode));
}
