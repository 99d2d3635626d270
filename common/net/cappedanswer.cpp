/*
 * Reads a reply into one QByteArray in place, refusing the answer once the bytes held plus those
 * waiting pass the cap. grow() sizes the buffer for both the direct reads of readFrom() and
 * decoders writing their own output. take() and drop() empty the buffer, while the refusal, once
 * recorded, lasts for the object's life.
 */
#include "common/net/cappedanswer.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

#include <utility>

namespace {

// Decoded output, and reads of an unannounced answer, are made room for in
// steps of at least this size.
constexpr qint64 GrowthStep = 64 * 1024;

} // namespace

void CappedAnswer::askIdentity(QNetworkRequest &request)
{
    request.setRawHeader("Accept-Encoding", "identity");
}

qint64 CappedAnswer::announcedLength(const QNetworkReply *reply)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

void CappedAnswer::reserveAnnounced(const QNetworkReply *reply)
{
    const qint64 length = announcedLength(reply);
    // Reserved only while empty and for a length within the cap, so an announced length alone
    // never allocates past the cap.
    if (length > 0 && length <= m_cap && m_bytes.isEmpty())
        m_bytes.reserve(int(length));
}

bool CappedAnswer::readFrom(QNetworkReply *reply)
{
    // Once refused, the answer stays refused, and nothing more is read.
    if (m_refusedAt >= 0)
        return false;
    while (reply->isOpen() && reply->bytesAvailable() > 0) {
        const qint64 available = reply->bytesAvailable();
        if (m_bytes.size() + available > m_cap) {
            // The refusal records the size it would have reached: 900 held plus 200 waiting under
            // a cap of 1000 records 1100.
            m_refusedAt = m_bytes.size() + available;
            m_bytes = QByteArray();
            return false;
        }
        // Straight into the answer: no piece of it is copied on the way.
        const int at = m_bytes.size();
        grow(at + int(available));
        const qint64 got = reply->read(m_bytes.data() + at, available);
        // A failed read (-1) leaves the size at what it was before the grow.
        m_bytes.resize(at + int(qMax<qint64>(0, got)));
        if (got <= 0)
            break;
    }
    return true;
}

char *CappedAnswer::grow(int size)
{
    if (size > m_bytes.capacity()) {
        // Doubling plus a step: capacity 100 KiB asks 264 KiB, but under a cap of 200 KiB only cap
        // + 1 is reserved. A larger size is still honoured, so isOverCap() sees it.
        const qint64 doubled = 2 * qint64(m_bytes.capacity()) + GrowthStep;
        m_bytes.reserve(int(qMax<qint64>(size, qMin<qint64>(doubled, m_cap + 1))));
    }
    m_bytes.resize(size);
    return m_bytes.data();
}

QByteArray CappedAnswer::take()
{
    return std::exchange(m_bytes, QByteArray());
}
