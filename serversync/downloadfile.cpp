/*
 * A QFile that keeps a running MD5 of bytes appended from an empty start; open() resets that state
 * and writeData() feeds or invalidates it.
 */
#include "serversync/downloadfile.h"

DownloadFile::DownloadFile(const QString &name, QObject *parent)
    : QFile(name, parent)
{
}

bool DownloadFile::open(OpenMode mode)
{
    m_hash.reset();
    m_hashed = 0;
    m_inOrder = false;
    m_failedWrite = false;
    if (!QFile::open(mode))
        return false;
    // Only a file empty after opening can be hashed from its first byte.
    m_inOrder = size() == 0;
    return true;
}

QString DownloadFile::writtenMd5(qint64 size) const
{
    // E.g. 100 bytes appended in order and size 100 give the digest; size 120 gives an empty
    // string.
    if (!m_inOrder || m_hashed != size)
        return QString();
    return QString::fromLatin1(m_hash.result().toHex());
}

qint64 DownloadFile::writeData(const char *data, qint64 length)
{
    // The logical position of this write: only an append to what was
    // hashed so far continues the digest.
    const bool appends = pos() == m_hashed;
    const qint64 written = QFile::writeData(data, length);
    if (written != length)
        m_failedWrite = true;
    if (written < 0 || !appends) {
        m_inOrder = false;
        return written;
    }
    for (qint64 done = 0; done < written;) {
        // Pieces of at most 2^30 bytes, each small enough for the int passed on.
        const int piece = int(qMin<qint64>(written - done, 1 << 30));
        m_hash.addData(data + done, piece);
        done += piece;
    }
    m_hashed += written;
    return written;
}
