#pragma once

// The management server as an update run sees it, on a LocalHttpServer: the
// API below "/api/v4" (screen information, screen registration, download
// reports, local links) and files below "/files/". Every request is
// recorded. Files are served with faults a test chooses per file: the
// answers of the next GET requests of a file (a status code, other bytes, a
// stall) are queued, and once they are used up the file's own bytes follow.
//
//   FakeManagementServer server;
//   ASSERT_TRUE(server.listen());
//   server.serveFile("a.m4v", bytes);
//   server.failFile("a.m4v", {HttpResponse::withStatus(500)});
//   server.setScreenReply(document);
//   settings "apiRoot" := server.apiRoot()
//   ... run ...
//   server.gets("a.m4v") == 2

#include "tests/support/localhttpserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>

class FakeManagementServer
{
public:
    FakeManagementServer()
    {
        m_http.setHandler([this](const HttpRequest &request) { return answer(request); });
    }

    bool listen(quint16 port = 0) { return m_http.listen(port); }
    LocalHttpServer &http() { return m_http; }

    QString apiRoot() const { return m_http.url(QStringLiteral("/api/v4")).toString(); }
    QString fileUrl(const QString &name) const { return m_http.url(QStringLiteral("/files/") + name).toString(); }

    // The answer to "/screen/<code>", whatever the code.
    void setScreenReply(const QJsonObject &document) { m_screenReply = QJsonDocument(document).toJson(); }
    void setScreenReplyStatus(int status) { m_screenStatus = status; }
    // The screen "/screen/create" registers.
    void setRegistration(const QString &code, int showcase)
    {
        const QJsonObject screen{{QStringLiteral("code"), code}, {QStringLiteral("showcase"), showcase}};
        const QJsonObject binding{{QStringLiteral("screen"), screen}};
        m_registration = QJsonDocument(QJsonObject{{QStringLiteral("binding"), binding}}).toJson();
    }
    void setReportStatus(int status) { m_reportStatus = status; }
    void setLinksStatus(int status) { m_linksStatus = status; }

    void serveFile(const QString &name, const QByteArray &bytes) { m_files.insert(name, bytes); }
    // Answers of the next GET requests of the file, in order.
    void failFile(const QString &name, const QList<HttpResponse> &answers) { m_faults[name] += answers; }
    // Whatever is still queued for the file is dropped: its own bytes follow.
    void mendFile(const QString &name) { m_faults.remove(name); }
    // Called for every request before it is answered (on the test's thread).
    void setObserver(std::function<void(const HttpRequest &)> observer) { m_observer = std::move(observer); }

    QList<HttpRequest> requests() const { return m_http.requests(); }
    QList<HttpRequest> apiRequests(const QString &pathBelowRoot) const
    {
        return m_http.requestsTo(QStringLiteral("/api/v4") + pathBelowRoot);
    }
    // Requests to paths that begin with the text.
    QList<HttpRequest> requestsUnder(const QString &prefix) const
    {
        QList<HttpRequest> found;
        for (const HttpRequest &request : m_http.requests())
            if (request.path().startsWith(prefix))
                found.append(request);
        return found;
    }
    int gets(const QString &name) const { return count("GET", name); }
    int heads(const QString &name) const { return count("HEAD", name); }
    QList<HttpRequest> reports() const { return requestsUnder(QStringLiteral("/api/v4/content/")); }

private:
    int count(const QByteArray &method, const QString &name) const
    {
        int found = 0;
        for (const HttpRequest &request : m_http.requestsTo(QStringLiteral("/files/") + name))
            found += request.method == method ? 1 : 0;
        return found;
    }

    HttpResponse answer(const HttpRequest &request)
    {
        if (m_observer)
            m_observer(request);
        const QString path = request.path();
        if (path == QLatin1String("/api/v4/screen/create"))
            return HttpResponse::ok(m_registration);
        if (path.startsWith(QLatin1String("/api/v4/screen/"))) {
            HttpResponse response = HttpResponse::ok(m_screenReply);
            response.status = m_screenStatus;
            return response;
        }
        if (path.startsWith(QLatin1String("/api/v4/content/")))
            return HttpResponse::withStatus(m_reportStatus, "{\"status\": \"noted\"}");
        if (path.startsWith(QLatin1String("/api/v4/links/")))
            return HttpResponse::withStatus(m_linksStatus, "{}");
        if (path.startsWith(QLatin1String("/files/"))) {
            const QString name = path.mid(int(qstrlen("/files/")));
            QList<HttpResponse> &faults = m_faults[name];
            if (request.method == "HEAD") {
                // A HEAD only serves the log; it never uses up a fault.
                if (!faults.isEmpty() && faults.first().status != 200)
                    return HttpResponse::withStatus(faults.first().status);
                return HttpResponse::ok(m_files.value(name), "application/octet-stream");
            }
            if (!faults.isEmpty())
                return faults.takeFirst();
            if (!m_files.contains(name))
                return HttpResponse::withStatus(404);
            return HttpResponse::ok(m_files.value(name), "application/octet-stream");
        }
        return HttpResponse::withStatus(404);
    }

    LocalHttpServer m_http;
    QByteArray m_screenReply = "{}";
    int m_screenStatus = 200;
    QByteArray m_registration = "{}";
    int m_reportStatus = 200;
    int m_linksStatus = 200;
    QMap<QString, QByteArray> m_files;
    QMap<QString, QList<HttpResponse>> m_faults;
    std::function<void(const HttpRequest &)> m_observer;
};
