#pragma once

#include "common/net/ratefloor.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

class QUrl;

// The network access manager of an update run. Every request is logged (by
// its URL only: headers may carry the access token), stamped with its start
// (RequestAttribute::CreatedAt and StartedMsecs) and watched by an
// inactivity timer that aborts it when no data moved for inactivityTimeout()
// ms, neither of its answer nor of its body going out; the reply then
// finishes with OperationCanceledError.
//
// Data that keeps coming must not keep a request alive for ever either, but
// a slow link that keeps moving must never be cut off: every request with a
// body to read (the API requests, a download's GET) is aborted when it moved
// fewer than minimumRate() bytes per second over a window of rateWindow()
// ms. A download's HEAD has no body and is bounded by its inactivity timer
// alone.
//
// A request's body has moved as far as the server acknowledged it, not as
// far as the system took it: on a weak uplink the system's send buffer holds
// hundreds of KiB that leave at the link's pace long after Qt handed over
// the last byte. Until its answer's head arrives, a request with a body
// reads what its connections had acknowledged (RequestProgress); a new
// acknowledgement restarts the inactivity timer (and emits dataMoved), and
// the rate floor counts acknowledged bytes sent and bytes received. A
// connection counts for one request only, and only one to the request's
// port and the addresses its host resolves to (see RequestProgress). Where
// no connection of the request shows, the bytes sent are the ones Qt
// counts.
//
// A link that comes back is not a dead link: when the inactivity timer
// expires while TCP retransmits the body's unacknowledged bytes, or while
// an answer is under way, the request is given the time of TCP's next
// retransmission, or of the server's, first (RetransmissionGrace); a link
// that stays dead is ended by the rate floor.
//
// The answer of a request without a target file (the API requests) is read
// by the manager as it arrives, decoded (gzip, deflate) piece by piece, and
// kept for its reader (takeAnswer): the reply itself holds at most
// ReadBufferSize bytes of it, whatever the sender's pace. The answer is
// refused once its Content-Length or the bytes it decodes to exceed
// maximumAnswerSize(), whatever its framing (a length, chunked, to the
// close): a refused answer costs the cap, the read buffer and what Qt's
// network thread reads ahead of the reply (over plain http, up to the rest
// of the chunk under way). What that thread reads without announcing it,
// the body of a 401 or 407 and a head, is bounded only by the inactivity
// time-out and the sender's speed (see the README). A compressed answer
// ends where its stream (its last gzip member) ends; bytes after that end
// are dropped, with a log line unless they are zero padding, and count
// against the cap like decoded ones. A stream cut short or bytes that start
// none refuse the answer. A download's body streams into its file; a
// download (its HEAD and its GET) asks for the file as stored
// (Accept-Encoding: identity), and a body sent encoded all the same is
// written as it came, to fail its checksum.
// Each abort is logged and the reply finishes with OperationCanceledError,
// as after the inactivity timer. Every request the manager gives up (the
// time-out, the rate floor, a refused answer, a failed write) has its
// connection reset first (RequestProgress::giveUp): a body still queued in
// the system is dropped, not delivered once the link is back.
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
    // What the reply of an API request buffers before the manager takes it
    // (it does at every arrival of data).
    static constexpr qint64 ReadBufferSize = 256 * 1024;
    static constexpr int MaximumDownloadRedirects = 5;
    // The read buffer of a download's GET, and the pieces in which its body
    // goes from the reply to its file: the body streams to disk, and what
    // waits in memory stays this small whatever the size of the file.
    static constexpr int DownloadChunkSize = 256 * 1024;

    // No answer of the management server comes near this (they are tens
    // of KiB to a few MiB), counted in the bytes the answer decodes to.
    static constexpr qint64 DefaultMaximumAnswerSize = 16 * 1024 * 1024;

    explicit KNetworkAccessManager(QObject *parent = nullptr);

    // Each applies to the requests created after the call; for tests.
    // Except for the inactivity time-out, a value below 1 restores the
    // default.
    static void setInactivityTimeout(int msecs);
    static int inactivityTimeout();
    static void setMaximumAnswerSize(qint64 bytes);
    static qint64 maximumAnswerSize();
    // Bytes per second below which a request is aborted, measured over
    // windows of windowMsecs.
    static void setRateFloor(int windowMsecs, qint64 bytesPerSecond);
    static int rateWindow();
    static qint64 minimumRate();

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

    // Why the manager gave the request up when its inactivity timer did,
    // for the line that tells of the failed request; empty otherwise.
    static QString giveUpReason(const QNetworkReply *reply);

    // The decoded answer that the manager read for reply, handed over once
    // (a second call gives what arrived since); for a reply that did not
    // come through this manager, whatever the reply holds.
    static QByteArray takeAnswer(QNetworkReply *reply);

Q_SIGNALS:
    // Bytes of a request or of its answer moved (a reply's upload or
    // download progress), whichever request it is: what tells a slow run
    // from a stuck one.
    void dataMoved();

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;

private Q_SLOTS:
    void replyReadyRead();
    void timerTimeout();
    void replyFinished();

private:
    static void drainInto(QNetworkReply *reply);
    // The size cap of a request without a target file.
    void watchAnswer(QNetworkReply *reply);
    // The rate floor of a request with a body to read.
    void watchRate(QNetworkReply *reply);
};
