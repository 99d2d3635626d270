#pragma once

// A management server with one complete demo screen on a FakeManagementServer:
// the registration of a new screen, a screen answer with a product (price,
// a property with its icon, a vendor logo, a price tag, three videos with
// their MD5 checksums), a group of two products, two commands, the
// showcase's time zone and an update schedule, and the files themselves.
// The end-to-end test runs the daemon against it, and the program
// fakemanagementserver serves it by hand.
//
//   DemoManagementServer demo;
//   ASSERT_TRUE(demo.listen());
//   for (const auto &setting : demo.daemonSettings())
//       write setting.first = setting.second into the daemon's settings
//   ... kivod runs an update ...
//   demo.server().apiRequests("/screen/create")
//
// Like a real server it stops sending a command once a screen request has
// reported its result, and it answers every screen request with a schedule
// counted from that moment.

#include "tests/support/fakemanagementserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVector>

#include <functional>
#include <utility>

class DemoManagementServer
{
public:
    struct Video
    {
        int id;
        QString fileName; // below the server's "/files/"
        QByteArray bytes;
        QString checksum; // MD5, lower-case hex
    };

    static constexpr const char *kApiToken = "demo-token-5f1c";
    static constexpr const char *kProductCode = "4711";
    static constexpr const char *kShowcaseCode = "12";
    static constexpr const char *kWifiNetwork = "test-network-3";
    static constexpr const char *kScreenCode = "DEMO-SCREEN-1";
    static constexpr const char *kProductName = "Demo phone";
    static constexpr int kPrice = 19900;
    // Seconds from an answer to the meta and the full update it schedules.
    static constexpr int kMetaUpdateAfterSecs = 120;
    static constexpr int kFullUpdateAfterSecs = 600;

    DemoManagementServer()
    {
        for (int i = 0; i < 3; ++i) {
            const int id = 101 + i;
            const QByteArray bytes = videoBytes(id, 48 * 1024 + i * 4096);
            m_videos.append(Video{id, QStringLiteral("demo-%1.m4v").arg(id), bytes,
                                  QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex())});
            m_server.serveFile(m_videos.last().fileName, bytes);
        }
        m_server.serveFile(QLatin1String(kLogoFile), "demo vendor logo");
        m_server.serveFile(QLatin1String(kIconFile), "demo property icon");
        m_server.serveFile(QLatin1String(kPricetagFile), "demo price tag");
        m_server.setRegistration(QLatin1String(kScreenCode), QString::fromLatin1(kShowcaseCode).toInt());
        m_pendingCommands = {command(QStringLiteral("demo-cmd-1"), QStringLiteral("ECHO"),
                                     QStringLiteral("hello from the demo server")),
                             command(QStringLiteral("demo-cmd-2"), QStringLiteral("SET_FACE_DETECTOR"),
                                     QStringLiteral("0"))};
        m_server.setObserver([this](const HttpRequest &request) { observe(request); });
    }

    // On 127.0.0.1, at a free port unless one is given.
    bool listen(quint16 port = 0)
    {
        if (!m_server.listen(port))
            return false;
        // The answer names the files by the server's address.
        m_server.setScreenReply(screenReply());
        return true;
    }
    FakeManagementServer &server() { return m_server; }
    QString apiRoot() const { return m_server.apiRoot(); }

    // The five settings that point a daemon at this server, in the order
    // they are documented.
    QVector<QPair<QString, QVariant>> daemonSettings() const
    {
        return {{QStringLiteral("apiRoot"), apiRoot()},
                {QStringLiteral("apiToken"), QLatin1String(kApiToken)},
                {QStringLiteral("productCode"), QLatin1String(kProductCode)},
                {QStringLiteral("showcaseCode"), QLatin1String(kShowcaseCode)},
                {QStringLiteral("wifiNetwork"), QLatin1String(kWifiNetwork)}};
    }

    const QList<Video> &videos() const { return m_videos; }
    // The ids of the demo's own commands, in the order the first answer
    // carries them.
    QStringList commandIds() const { return {QStringLiteral("demo-cmd-1"), QStringLiteral("demo-cmd-2")}; }
    // One more command for the answers, after those, until a screen request
    // reports its result. Before listen().
    void addCommand(const QString &id, const QString &name, const QString &param)
    {
        m_pendingCommands.append(command(id, name, param));
    }

    // Called for every request after the server's own bookkeeping.
    void setRequestObserver(std::function<void(const HttpRequest &)> observer) { m_requestObserver = std::move(observer); }

    // The time zone the answers give: the machine's own offset in whole
    // hours, so that the daemon's clock keeps the machine's local time.
    static int timezoneHours()
    {
        const int offset = QDateTime::currentDateTime().offsetFromUtc();
        return offset >= 0 ? (offset + 1800) / 3600 : -((-offset + 1800) / 3600);
    }

private:
    static constexpr const char *kLogoFile = "demo-logo.png";
    static constexpr const char *kIconFile = "demo-icon.png";
    static constexpr const char *kPricetagFile = "demo-pricetag.png";

    static QByteArray videoBytes(int seed, int size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            bytes[i] = char((i * 131 + seed * 17 + (i >> 8)) & 0xff);
        return bytes;
    }

    static QJsonObject command(const QString &id, const QString &name, const QString &param)
    {
        return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("param"), param}};
    }

    void observe(const HttpRequest &request)
    {
        const QString screenPrefix = QStringLiteral("/api/v4/screen/");
        if (request.path().startsWith(screenPrefix) && request.path() != screenPrefix + QStringLiteral("create")) {
            QSet<QString> reported;
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            for (const QJsonValue &result : body.value(QStringLiteral("com_results")).toArray())
                reported.insert(result.toObject().value(QStringLiteral("id")).toString());
            QJsonArray pending;
            for (const QJsonValue &value : m_pendingCommands) {
                if (!reported.contains(value.toObject().value(QStringLiteral("id")).toString()))
                    pending.append(value);
            }
            m_pendingCommands = pending;
            m_server.setScreenReply(screenReply());
        }
        if (m_requestObserver)
            m_requestObserver(request);
    }

    // The schedule is in the device's local time: its "timestamp" is the
    // local wall clock read as seconds since the epoch.
    QJsonObject updateSchedule() const
    {
        const QDateTime now = QDateTime::currentDateTime();
        const qint64 localNow = now.toSecsSinceEpoch() + now.offsetFromUtc();
        // One group of one slot each; an array's only element is an array.
        QJsonArray metadata;
        metadata.append(QJsonArray{kMetaUpdateAfterSecs});
        QJsonArray content;
        content.append(QJsonArray{kFullUpdateAfterSecs});
        return QJsonObject{{QStringLiteral("timestamp"), double(localNow)},
                           {QStringLiteral("metadata"), metadata},
                           {QStringLiteral("content"), content}};
    }

    QJsonObject screenReply() const
    {
        QJsonArray content;
        for (const Video &video : m_videos) {
            content.append(QJsonObject{{QStringLiteral("id"), video.id},
                                       {QStringLiteral("links"), QJsonArray{m_server.fileUrl(video.fileName)}},
                                       {QStringLiteral("checksum"), video.checksum},
                                       {QStringLiteral("type"), 0},
                                       {QStringLiteral("playorder"), video.id - 100},
                                       {QStringLiteral("name"), QStringLiteral("Demo video %1").arg(video.id)},
                                       {QStringLiteral("start"), QStringLiteral("2020-01-01T00:00:00")},
                                       {QStringLiteral("end"), QStringLiteral("2099-12-31T23:59:59")}});
        }
        const QJsonArray options{QJsonObject{{QStringLiteral("name"), QStringLiteral("Screen")},
                                             {QStringLiteral("value"), QStringLiteral("6.1 in")},
                                             {QStringLiteral("icon"), m_server.fileUrl(QLatin1String(kIconFile))}}};
        auto groupProduct = [](const char *name, const char *code, int price) {
            return QJsonObject{{QStringLiteral("name"), QLatin1String(name)},
                               {QStringLiteral("code"), QLatin1String(code)},
                               {QStringLiteral("price"), price},
                               {QStringLiteral("options"), QJsonArray()},
                               {QStringLiteral("special_offers"), QJsonArray()}};
        };
        const QJsonObject group{{QStringLiteral("name"), QStringLiteral("Demo shelf")},
                                {QStringLiteral("products"),
                                 QJsonArray{groupProduct(kProductName, kProductCode, kPrice),
                                            groupProduct("Demo tablet", "4712", 29900)}}};
        const QJsonObject product{
                {QStringLiteral("name"), QLatin1String(kProductName)},
                {QStringLiteral("code"), QLatin1String(kProductCode)},
                {QStringLiteral("price"), kPrice},
                {QStringLiteral("motivation"), QStringLiteral("Shown on the demo screen")},
                {QStringLiteral("price_desc"), QStringLiteral("per piece")},
                {QStringLiteral("options"), options},
                {QStringLiteral("features"), QJsonArray()},
                {QStringLiteral("content"), content},
                {QStringLiteral("logos"), QJsonArray{m_server.fileUrl(QLatin1String(kLogoFile))}},
                {QStringLiteral("special_offers"), QJsonArray()},
                {QStringLiteral("group"), group},
                {QStringLiteral("commands"), m_pendingCommands},
                {QStringLiteral("showcase_info"),
                 QJsonObject{{QStringLiteral("action"), 0}, {QStringLiteral("timezone"), timezoneHours()}}},
                {QStringLiteral("update_schedule"), updateSchedule()}};
        const QJsonObject screen{{QStringLiteral("code"), QLatin1String(kScreenCode)},
                                 {QStringLiteral("showcase"), QString::fromLatin1(kShowcaseCode).toInt()},
                                 {QStringLiteral("type"), QStringLiteral("main")},
                                 {QStringLiteral("physicalSize"),
                                  QJsonObject{{QStringLiteral("width"), 52},
                                              {QStringLiteral("height"), 29},
                                              {QStringLiteral("unit"), QStringLiteral("CM")}}}};
        const QJsonObject binding{{QStringLiteral("screen"), screen},
                                  {QStringLiteral("pricetag"), m_server.fileUrl(QLatin1String(kPricetagFile))}};
        return QJsonObject{{QStringLiteral("product_info"), product}, {QStringLiteral("binding"), binding}};
    }

    FakeManagementServer m_server;
    QList<Video> m_videos;
    QJsonArray m_pendingCommands;
    std::function<void(const HttpRequest &)> m_requestObserver;
};
