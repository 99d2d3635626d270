#pragma once

#include <QByteArray>
#include <QtGlobal>

class QNetworkReply;
class QNetworkRequest;

// An answer read into memory under a cap: it is refused, and nothing more
// of it kept, once it is announced or found longer than the cap. The reader
// takes the answer from the reply at every arrival of data, so the reply
// holds no more than its read buffer of it.
//
// What is counted must be what is held: Qt would expand a compressed answer
// before the cap could see it, and a few KiB of gzip can stand for GiBs. So
// the request asks for the answer as it is stored (askIdentity); a reader
// that decodes an encoded answer itself puts the decoded bytes in through
// grow() and counts them all the same.
class CappedAnswer
{
public:
    explicit CappedAnswer(qint64 cap = 0)
        : m_cap(cap)
    {
    }

    // Accept-Encoding: identity. Downloads ask so too: their checksum is
    // of the file as stored.
    static void askIdentity(QNetworkRequest &request);
    // The Content-Length reply announced, or -1.
    static qint64 announcedLength(const QNetworkReply *reply);

    qint64 cap() const { return m_cap; }
    // Whether reply announced more than the cap.
    bool announcedOverCap(const QNetworkReply *reply) const { return announcedLength(reply) > m_cap; }
    // Room made at once for the length reply announced (within the cap), so
    // that an answer read as it came is read without copies.
    void reserveAnnounced(const QNetworkReply *reply);

    // Everything reply holds, as it came; false once the answer is over the
    // cap: the bytes are then dropped, nothing more is read, and what the
    // reply still holds is left to it.
    bool readFrom(QNetworkReply *reply);

    // Room for size bytes in all, grown by doubling as QByteArray would, but
    // never past the most an answer within the cap can hold (one byte over
    // it tells an answer at the cap from one over it). For readers that
    // write decoded bytes in place; resize() then says how many they wrote.
    char *grow(int size);
    void resize(int size) { m_bytes.resize(size); }

    int size() const { return m_bytes.size(); }
    const QByteArray &data() const { return m_bytes; }
    bool isOverCap() const { return m_refusedAt >= 0 || m_bytes.size() > m_cap; }
    // The bytes that went over the cap, counted as far as they were seen.
    qint64 countedOverCap() const { return m_refusedAt >= 0 ? m_refusedAt : m_bytes.size(); }
    // What was read, handed over once.
    QByteArray take();
    void drop() { m_bytes = QByteArray(); }

private:
    qint64 m_cap;
    QByteArray m_bytes;
    qint64 m_refusedAt = -1;
};
