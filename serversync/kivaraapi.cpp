#include "serversync/kivaraapi.h"

#include "common/log/debuglog.h"
#include "common/report/raven.h"
#include "common/settings/settingsfile.h"
#include "connectivity/connectivitymanager.h"
#include "platform/systeminfo.h"
#include "serversync/downloadfailure.h"
#include "serversync/downloadresult.h"
#include "serversync/fileserver/maincomputerservice.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/loggedreply.h"
#include "serversync/replyreaders.h"
#include "serversync/reportbodies.h"
#include "store/datamanager.h"
#include "syncmodel/servercode.h"

#include <QDebug>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <algorithm>
#include <new>
#include <utility>

const char *const KivaraApi::DefaultApiRoot = "https://api.kivara.invalid/api/v4";

namespace {

// The server's error bits that the screen requests keep.
constexpr int kServerErrors = kivara::Errors::NO_INFO_FROM_SERVER | kivara::Errors::CANNOT_REACH_SERVER;

// QUrlQuery takes "%" as the start of an encoded octet and leaves "+" as
// it is, which servers read as a blank: both are encoded here so that every
// value arrives as the device has it ("&", "=" and "#" QUrlQuery encodes).
QString literalQueryText(QString text)
{
    return text.replace(QLatin1Char('%'), QLatin1String("%25")).replace(QLatin1Char('+'), QLatin1String("%2B"));
}

// A text from the store or the server as one path segment: "/", "?", "#"
// and ".." in it cannot change which resource is asked for.
QString pathSegment(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

bool isSuccessStatus(int status)
{
    return status >= 200 && status < 300;
}

bool isApiRequest(int type)
{
    switch (type) {
    case kivara::REQUEST_TYPE::REQUEST_SCREEN_INFO:
    case kivara::REQUEST_TYPE::REQUEST_CREATE_SCREEN:
    case kivara::REQUEST_TYPE::REQUEST_DOWNLOADED:
    case kivara::REQUEST_TYPE::REQUEST_LOCAL_LINKS:
        return true;
    default:
        return false;
    }
}

// Why a request got no answer the run can use: the server's status when it
// sent one (Qt's error then only restates it), else the network's error or
// why the manager gave the request up.
QString requestFailure(const QNetworkReply *reply, int status)
{
    const QNetworkReply::NetworkError error = reply->error();
    const QString statusText = QStringLiteral("HTTP status %1").arg(status);
    if (error == QNetworkReply::NoError) {
        // Only a status outside 2xx gets here.
        return status >= 300 && status < 400 ? statusText + QStringLiteral(" (redirects are not followed)")
                                             : statusText;
    }
    if (status >= 400)
        return statusText;
    const QString givenUp = KNetworkAccessManager::giveUpReason(reply);
    QString text = networkErrorText(reply, givenUp.isEmpty() ? loggedErrorString(reply) : givenUp);
    if (status > 0)
        text += QStringLiteral(" after ") + statusText;
    return text;
}

std::function<QJsonDocument(const QByteArray &)> &documentReader()
{
    static std::function<QJsonDocument(const QByteArray &)> reader;
    return reader;
}

QJsonDocument readDocument(const QByteArray &body)
{
    if (documentReader())
        return documentReader()(body);
    return QJsonDocument::fromJson(body);
}

// The start of an answer for a debug line; nothing is formatted while
// debug lines are off.
// The answer is shown with its links scrubbed (they can carry passwords and
// signatures), and only its start: a whole answer can be megabytes.
void logAnswerStart(const char *label, const QJsonDocument &document, qint64 answerBytes)
{
    if (!defaultLogCategory().isDebugEnabled())
        return;
    const QByteArray text = loggedDocument(document).toJson(QJsonDocument::Compact);
    const QString start = QString::fromUtf8(text.left(KivaraApi::LoggedAnswerBytes));
    if (text.size() > KivaraApi::LoggedAnswerBytes)
        qCDebug(defaultLogCategory) << label << start << "... (" << answerBytes << "bytes in all)";
    else
        qCDebug(defaultLogCategory) << label << start;
}

} // namespace

KivaraApi::KivaraApi(QNetworkAccessManager *manager)
    : QObject(manager)
    , m_manager(manager)
    , m_store(new DataManager(this))
    , m_connectivity(new ConnectivityManager(this))
{
    connect(m_connectivity, &ConnectivityManager::activeNetworkIndexChanged, this,
            &KivaraApi::onConnectionInfoChanged);
    connect(m_connectivity, &ConnectivityManager::hwAddressChanged, this, &KivaraApi::onConnectionInfoChanged);

    const SystemInfo systemInfo;
    const bool mainComputer = m_store->isMainComputer();
    m_defaultQueryItems.insert(QStringLiteral("price_offer"), QStringLiteral("1"));
    m_defaultQueryItems.insert(QStringLiteral("did"), systemInfo.deviceId());
    m_defaultQueryItems.insert(QStringLiteral("dname"), systemInfo.deviceName());
    m_defaultQueryItems.insert(QStringLiteral("vendor"), systemInfo.vendor());
    m_defaultQueryItems.insert(QStringLiteral("v"), systemInfo.version());
    m_defaultQueryItems.insert(QStringLiteral("osv"), systemInfo.osVersion());
    m_defaultQueryItems.insert(QStringLiteral("c"), m_store->productCode());
    m_defaultQueryItems.insert(QStringLiteral("type"), QStringLiteral("LINUX"));
    m_defaultQueryItems.insert(QStringLiteral("is_main_computer"), mainComputer ? QStringLiteral("1")
                                                                                : QStringLiteral("0"));
    m_defaultQueryItems.insert(QStringLiteral("mac"), m_connectivity->hwAddress());
    if (m_connectivity->hasActiveNetwork()) {
        const WifiNetwork network = m_connectivity->activeNetwork();
        m_defaultQueryItems.insert(QStringLiteral("wifi"), network.name);
        m_defaultQueryItems.insert(QStringLiteral("bssid"), network.hardwareAddress);
    }
    m_defaultQueryItems.insert(QStringLiteral("channel"),
                               (mainComputer ? QStringLiteral("m") : QStringLiteral("s")) + m_store->showcaseCode());

    // Manager and client share a thread: the reply reaches this handler
    // directly, before the update run's queued one, still unread.
    connect(m_manager, &QNetworkAccessManager::finished, this, &KivaraApi::finishedRequest);
}

KivaraApi::~KivaraApi() = default;

void KivaraApi::setDocumentReaderForTesting(std::function<QJsonDocument(const QByteArray &)> reader)
{
    documentReader() = std::move(reader);
}

QString KivaraApi::apiRoot() const
{
    QString root = SettingsFile().value(SettingKeys::kApiRoot).trimmed();
    if (root.isEmpty())
        return QString::fromLatin1(DefaultApiRoot);
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root;
}

QByteArray KivaraApi::apiToken() const
{
    return SettingsFile().value(SettingKeys::kApiToken).toUtf8();
}

QUrl KivaraApi::injectUrl(const QUrl &sourceUrl)
{
    QUrlQuery query(sourceUrl);
    for (auto it = m_defaultQueryItems.cbegin(); it != m_defaultQueryItems.cend(); ++it)
        query.addQueryItem(literalQueryText(it.key()), literalQueryText(it.value()));

    const UpdateSlot slot = m_store->scheduledUpdateSlot();
    query.addQueryItem(QStringLiteral("upd_type"),
                       slot.type() == UpdateSlot::Meta ? QStringLiteral("m") : QStringLiteral("f"));
    query.addQueryItem(QStringLiteral("upd_cause"), literalQueryText(slot.groupTypeMarker(true)));

    QUrl url(sourceUrl);
    url.setQuery(query);
    return url;
}

void KivaraApi::prepareRequest(QNetworkRequest &request, kivara::REQUEST_TYPE::type type)
{
    request.setUrl(injectUrl(request.url()));
    request.setRawHeader("Authorization", QByteArrayLiteral("Token ") + apiToken());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setAttribute(RequestAttribute::Type, int(type));
    // The token must not be carried to wherever a redirect points, whichever
    // manager sends the request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
}

QNetworkReply *KivaraApi::post(const QString &path, const QJsonDocument &body, kivara::REQUEST_TYPE::type type,
                               const ReportedRecords &reported)
{
    // A code of "." or ".." would be resolved away and the request, with
    // what it reports, would reach another resource.
    const QStringList segments = path.split(QLatin1Char('/'));
    if (std::any_of(segments.cbegin(), segments.cend(), ServerCode::isDotSegment)) {
        qWarning() << "Request to" << path << "not sent: a code cannot be \".\" or \"..\"";
        if (type == kivara::REQUEST_TYPE::REQUEST_SCREEN_INFO || type == kivara::REQUEST_TYPE::REQUEST_CREATE_SCREEN)
            emit failedProductInfoFetch();
        return nullptr;
    }
    QNetworkRequest request(QUrl(apiRoot() + path, QUrl::TolerantMode));
    const QByteArray data = body.toJson(QJsonDocument::Indented);
    prepareRequest(request, type);
    if (type == kivara::REQUEST_TYPE::REQUEST_SCREEN_INFO)
        RequestAttribute::setReportedRecords(request, reported);
    return m_manager->post(request, data);
}

QNetworkReply *KivaraApi::createScreen(const QString &product, const QString &showcase)
{
    const SystemInfo systemInfo;
    QJsonObject object;
    object.insert(QStringLiteral("product"), product);
    object.insert(QStringLiteral("showcase"), showcase);
    object.insert(QStringLiteral("device_id"), systemInfo.deviceId());
    object.insert(QStringLiteral("device_name"), systemInfo.deviceName());
    object.insert(QStringLiteral("vendor"), systemInfo.vendor());
    object.insert(QStringLiteral("os_version"), systemInfo.osVersion());
    object.insert(QStringLiteral("mac"), systemInfo.macAddress());
    object.insert(QStringLiteral("type"), QStringLiteral("LINUX"));
    const QJsonDocument body(object);
    qDebug() << body;
    return post(QStringLiteral("/screen/create"), body, kivara::REQUEST_TYPE::REQUEST_CREATE_SCREEN);
}

QNetworkReply *KivaraApi::getScreenInfo(const QString &screenCode)
{
    // The request carries what it reports, so that its answer deletes that
    // and no more: the client keeps no list of requests in flight.
    ReportedRecords reported;
    const QList<kivara::EventStat> stats = m_store->aggregatedEventsThrough(reported.lastEventId);
    const QList<Command> done = m_store->doneCommands();
    for (const Command &command : done)
        reported.commandIds.append(command.id);

    QJsonDocument body;
    write_event_stats(stats, body);
    write_command_results(done, body);
    return post(QStringLiteral("/screen/") + pathSegment(screenCode), body, kivara::REQUEST_TYPE::REQUEST_SCREEN_INFO,
                reported);
}

QNetworkReply *KivaraApi::onDownloaded(int ContentId, const DownloadResult &result)
{
    QJsonObject object;
    result.toJson(object);
    const QJsonDocument body(object);
    qDebug() << "Downloaded request data:"
             << QString::fromUtf8(loggedDocument(body).toJson(QJsonDocument::Compact));
    return post(QStringLiteral("/content/%1/downloaded/").arg(ContentId), body,
                kivara::REQUEST_TYPE::REQUEST_DOWNLOADED);
}

QNetworkReply *KivaraApi::sendLocalLinks()
{
    if (!m_store->isMainComputer())
        return nullptr;
    const QJsonDocument body = localLinksJsonBody();
    qDebug() << "Links data:" << loggedDocument(body);
    return post(QStringLiteral("/links/") + pathSegment(m_store->showcaseCode()), body,
                kivara::REQUEST_TYPE::REQUEST_LOCAL_LINKS);
}

QJsonDocument KivaraApi::localLinksJsonBody()
{
    return local_links_body(m_store->shareableContent(), m_connectivity->localIpAddress().toString(),
                            MainComputerService::serverPort(), m_store->contentDirectory(), m_store->wifiNetwork());
}

void KivaraApi::finishedRequest(QNetworkReply *reply)
{
    if (!reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qDebug() << "Request to" << loggedUrl(reply->url()) << "finished with status" << status;
    if (reply->error() != QNetworkReply::NoError)
        qDebug() << "Error:" << loggedErrorString(reply);

    const int type = reply->request().attribute(RequestAttribute::Type).toInt();
    // A redirect is not followed (the token stays with the API server), so
    // a 3xx answer never reached the API: it is no answer.
    const bool answered = reply->error() == QNetworkReply::NoError && isSuccessStatus(status);
    // One line for each API request that failed, by its URL alone: the
    // token is in a header, never in the URL, and the query shows as "?…".
    if (!answered && isApiRequest(type)) {
        qWarning().noquote() << QStringLiteral("Server request %1 %2 failed: %3")
                                        .arg(KNetworkAccessManager::operationName(reply->operation()),
                                             loggedUrl(reply->url()), requestFailure(reply, status));
    }
    if (type != kivara::REQUEST_TYPE::REQUEST_SCREEN_INFO && type != kivara::REQUEST_TYPE::REQUEST_CREATE_SCREEN)
        return;

    if (!answered) {
        m_store->setErrors(reply->error() == QNetworkReply::ContentNotFoundError
                               ? kivara::Errors::NO_INFO_FROM_SERVER
                               : kivara::Errors::CANNOT_REACH_SERVER);
        emit failedProductInfoFetch();
        return;
    }

    // Reading and storing an answer is where memory may run out; that ends
    // the run, never the daemon (the signal reaches the run directly).
    try {
        readAnswer(reply, type);
    } catch (const std::bad_alloc &) {
        qCritical() << "Out of memory while reading the answer of" << loggedUrl(reply->request().url());
        emit failedProductInfoFetch();
    }
}

void KivaraApi::readAnswer(QNetworkReply *reply, int type)
{
    if (type == kivara::REQUEST_TYPE::REQUEST_SCREEN_INFO) {
        // The server has what the request carried; what was recorded or
        // finished after the request was made waits for the next one.
        const ReportedRecords reported = RequestAttribute::reportedRecords(reply->request());
        m_store->clearEventsThrough(reported.lastEventId);
        m_store->clearDoneCommands(reported.commandIds);
        m_store->removeErrors(kServerErrors);
        parseInfo(reply);
    } else {
        parseScreen(reply);
    }
}

// `what` says what the answer lacks.
void KivaraApi::reportUnreadableAnswer(QNetworkReply *reply, const char *what, const char *function, int line)
{
    const QString url = loggedUrl(reply->request().url());
    qapp_raven(Raven::Fatal, Raven::locationInfo("kivaraapi", function, line))
        << QStringLiteral("Failed to parse server reply %1: %2").arg(url, loggedErrorString(reply)) << Raven::send;
    qCritical() << "Failed parsing server reply" << url << loggedErrorString(reply) << "-" << what
                << "- the update run fails";
    emit failedProductInfoFetch();
}

// The answer as a document. The text goes as soon as it is parsed: the
// document and what the readers make of it are what the answer costs.
QJsonDocument KivaraApi::takeDocument(QNetworkReply *reply, const char *label)
{
    QByteArray body = KNetworkAccessManager::takeAnswer(reply);
    const qint64 bytes = body.size();
    const QJsonDocument document = readDocument(std::exchange(body, QByteArray()));
    logAnswerStart(label, document, bytes);
    return document;
}

void KivaraApi::parseInfo(QNetworkReply *reply)
{
    qInfo() << "Parsing server reply";
    ProductInfoReply info;
    {
        // Gone before the reply is handed on: the run stores what was read
        // while the signal is delivered.
        const QJsonDocument document = takeDocument(reply, "Received data from /screen:");
        info.productInfo = parse_product_info(document);
        info.group = parse_group(document);
        info.commands = parse_commands(document);
        info.showcaseInfo = parse_showcase_info(document);
        info.updateSlots = parse_update_slots_info(document, info.showcaseInfo);
        info.screen = parse_screen_info(document);
    }

    if (!info.productInfo) {
        reportUnreadableAnswer(reply, "the answer holds no usable product information", "parseInfo", __LINE__);
        return;
    }
    qInfo() << "Done parsing" << loggedUrl(reply->request().url());
    emit fetchedProductInfo(info);
}

void KivaraApi::parseScreen(QNetworkReply *reply)
{
    qInfo() << "Parsing create screen reply";
    const std::shared_ptr<kivara::Screen> screen =
        parse_screen(takeDocument(reply, "Received data from /screen/create"));
    if (!screen) {
        reportUnreadableAnswer(reply, "the answer holds no usable screen", "parseScreen", __LINE__);
        return;
    }
    qInfo() << "Screen create with code" << QString::fromStdString(screen->code);
    emit screenCreated(screen);
}

void KivaraApi::onConnectionInfoChanged()
{
    qDebug() << "KivaraApi::onConnectionInfoChanged() called";
    m_defaultQueryItems.insert(QStringLiteral("mac"), m_connectivity->hwAddress());
    if (m_connectivity->hasActiveNetwork()) {
        const WifiNetwork network = m_connectivity->activeNetwork();
        m_defaultQueryItems.insert(QStringLiteral("wifi"), network.name);
        m_defaultQueryItems.insert(QStringLiteral("bssid"), network.hardwareAddress);
    }
}
