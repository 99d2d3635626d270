#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QUrl;

// The report of one finished content download, filled by the update run and
// posted to the server ("/content/<id>/downloaded/").
class DownloadResult : public QObject
{
    Q_OBJECT

public:
    explicit DownloadResult(QObject *parent = nullptr);

    // Writes "took_time", "size", "from_link", "broken_links", "wifi" and
    // "showcase" into object; the numbers as JSON numbers.
    void toJson(QJsonObject &object) const;

    // The text form of a link in a report: no query, no fragment, blanks
    // percent-encoded (the query may carry device details).
    static QString linkText(const QUrl &url);
    // The showcase code as a decimal integer; 0 when it is not one.
    static int showcaseNumber(const QString &showcaseCode);

    int took_time = 0;         // ms from the GET's creation to the end of its check
    qint64 size = 0;           // bytes of the downloaded file
    QString from_link;         // the link that delivered the file
    QStringList broken_links;  // links of this content that failed before
    QString wifi;              // the configured Wi-Fi network
    int showcase = 0;
};
