#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

class QUrl;

// The network access manager of an update run. Every request is logged (by
// its URL only: headers may carry the access token), stamped with its start
// (RequestAttribute::CreatedAt and StartedMsecs), read through a 10 MiB
// buffer (a download's GET through DownloadChunkSize) and watched by an
// inactivity timer that aborts it when no data arrived for
// inactivityTimeout() ms; the reply then finishes with OperationCanceledError.
//
// Only http and https are spoken: a request for any other scheme is refused
// without touching the network; its reply finishes at once (queued) with
// ProtocolUnknownError and reaches finished() like any other.
//
// Requests that carry an Authorization header follow no redirect. Downloads
// (downloadToFile) follow at most 5, never from https to http.
class KNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    static constexpr int DefaultInactivityTimeout = 10000;
    static constexpr qint64 ReadBufferSize = 10485760;
    static constexpr int MaximumDownloadRedirects = 5;
    // The read buffer of a download's GET, and the pieces in which its body
    // goes from the reply to its file: the body streams to disk, and what
    // waits in memory stays this small whatever the size of the file.
    static constexpr int DownloadChunkSize = 256 * 1024;

    explicit KNetworkAccessManager(QObject *parent = nullptr);

    // Applies to the requests created after the call; for tests.
    static void setInactivityTimeout(int msecs);
    static int inactivityTimeout();

    // Whether downloadToFile fetches the URL at all: http or https with a host.
    static bool isDownloadableUrl(const QUrl &url);

    // A HEAD for request, awaited here in a local event loop (bounded by its
    // inactivity timer; its outcome only goes to the log), then a GET whose
    // body is written into the file at path as it arrives. The file (a
    // DownloadFile, which hashes what is written) is emptied first and stays
    // open, a child of the manager, recorded in RequestAttribute::TargetFile
    // of request and of the GET.
    //
    // Null, without a GET, when the file cannot be opened. A URL that is not
    // downloadable gets neither a HEAD nor a file: the refused reply
    // (ProtocolUnknownError) is returned.
    QNetworkReply *downloadToFile(QNetworkRequest &request, const QString &path);

    static QString operationName(QNetworkAccessManager::Operation operation);

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;

private Q_SLOTS:
    void replyReadyRead();
    void timerTimeout();
    void replyFinished();

private:
    static void drainInto(QNetworkReply *reply);
};
