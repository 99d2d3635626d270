#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "schema/kivara_types.h"
#include "syncmodel/command.h"
#include "syncmodel/showcaseinfo.h"
#include "syncmodel/updateslot.h"
#include "serversync/requestattributes.h"

class ConnectivityManager;
class DataManager;
class DownloadResult;
class QNetworkAccessManager;
class QNetworkReply;

// The daemon's client of the management server, one per update run: it
// makes the four API requests (screen information, screen registration,
// download report, local links), each a POST of a JSON body with the access
// token, the request type and the device's query items, and reads the
// answers of the first two. It keeps the store's server error bits.
//
// The access token goes into the Authorization header and nowhere else: not
// into a URL, a log line or an error report. Requests that carry it follow
// no redirect (KNetworkAccessManager).
class KivaraApi : public QObject
{
    Q_OBJECT

public:
    // Everything the answer to a screen request carries, as the reply
    // readers (serversync/replyreaders.h) read it from one document. A plain
    // value: copies share the parsed structs through the pointers and the
    // lists implicitly.
    struct ProductInfoReply
    {
        std::shared_ptr<kivara::ProductInfo> productInfo; // never empty in a reply handed on
        std::shared_ptr<kivara::Group> group;             // empty: no usable group
        QList<Command> commands;
        ShowcaseInfo showcaseInfo;
        QList<UpdateSlot> updateSlots;
        std::shared_ptr<kivara::Screen> screen;           // empty: no usable screen
    };

    // Used when the setting "apiRoot" is empty; the name never resolves, so
    // a device without a configured server asks no one.
    static const char *const DefaultApiRoot;

    // A child of manager: the client lives as long as the manager.
    explicit KivaraApi(QNetworkAccessManager *manager);
    ~KivaraApi() override;

    // The setting "apiRoot" (scheme, host, port and path, e.g.
    // "http://127.0.0.1:8080/api/v4") without trailing "/", else
    // DefaultApiRoot.
    QString apiRoot() const;
    // The setting "apiToken", read anew for every request; empty when unset.
    QByteArray apiToken() const;

    // At most this much of an answer goes into a debug line, and only while
    // debug lines are on: answers may be megabytes long.
    static constexpr int LoggedAnswerBytes = 4096;

    // Replaces the JSON reading of the answers; for tests (an empty
    // function restores QJsonDocument::fromJson).
    static void setDocumentReaderForTesting(std::function<QJsonDocument(const QByteArray &)> reader);

    // The request's URL with the device's query items, the Authorization and
    // content-type headers and the request type.
    void prepareRequest(QNetworkRequest &request, kivara::REQUEST_TYPE::type type);

    // The body of sendLocalLinks: one {"id", "link", "wifi"} per shareable
    // content item, served by this device's file server.
    QJsonDocument localLinksJsonBody();

Q_SIGNALS:
    void fetchedProductInfo(KivaraApi::ProductInfoReply reply);
    void failedProductInfoFetch();
    void screenCreated(std::shared_ptr<kivara::Screen> screen);

public Q_SLOTS:
    // The four requests return the manager's reply, which the update run
    // deletes once finished; sendLocalLinks returns null and sends nothing
    // unless the device is the main computer. A request whose path would hold
    // "." or ".." as a segment is not sent either (null; the screen requests
    // emit failedProductInfoFetch).
    QNetworkReply *createScreen(const QString &product, const QString &showcase);
    QNetworkReply *getScreenInfo(const QString &screenCode);
    QNetworkReply *onDownloaded(int ContentId, const DownloadResult &result);
    QNetworkReply *sendLocalLinks();

    // A copy of sourceUrl whose query is its own items, then the default
    // items in key order, then "upd_type" and "upd_cause" of the scheduled
    // update slot.
    QUrl injectUrl(const QUrl &sourceUrl);

    // Every reply the manager reports finished, downloads included; acts on
    // the screen-information and screen-registration replies only.
    void finishedRequest(QNetworkReply *reply);
    void parseInfo(QNetworkReply *reply);
    void parseScreen(QNetworkReply *reply);

    // Follows the connectivity manager: "mac" always, "wifi" and "bssid"
    // while a network is active.
    void onConnectionInfoChanged();

private:
    QNetworkReply *post(const QString &path, const QJsonDocument &body, kivara::REQUEST_TYPE::type type,
                        const ReportedRecords &reported = ReportedRecords());
    void reportUnreadableAnswer(QNetworkReply *reply, const char *what, const char *function, int line);
    void readAnswer(QNetworkReply *reply, int type);
    QJsonDocument takeDocument(QNetworkReply *reply, const char *label);

    QMap<QString, QString> m_defaultQueryItems;
    QNetworkAccessManager *m_manager;
    DataManager *m_store;
    ConnectivityManager *m_connectivity;
};

Q_DECLARE_METATYPE(KivaraApi::ProductInfoReply)
Q_DECLARE_METATYPE(std::shared_ptr<kivara::Screen>)
