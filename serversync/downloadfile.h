#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QString>

// The temporary file a download is written into. It hashes the bytes as
// they are written, so that checking a finished download of hundreds of
// megabytes needs no second pass over the file: the digest is there when
// the last byte is.
//
// The digest stands for the file only while every byte of it went through
// this object, in order from the start of a file that was empty when it was
// opened; anything else (a seek back, a failed write, a file opened with
// content) leaves writtenMd5() empty, and the file must then be read.
class DownloadFile : public QFile
{
    Q_OBJECT

public:
    explicit DownloadFile(const QString &name, QObject *parent = nullptr);

    bool open(OpenMode mode) override;

    // Lower-case hexadecimal MD5 of the file's `size` bytes; empty when
    // the bytes written through this object are not exactly those.
    QString writtenMd5(qint64 size) const;

    // Whether a write since open() put fewer bytes on the disk than it was
    // given. A write that fills the disk part way returns the bytes it got
    // down and leaves the file's error unset, so a caller checking only
    // error() would take a truncated file for a whole one.
    bool hasFailedWrite() const { return m_failedWrite; }

protected:
    qint64 writeData(const char *data, qint64 length) override;

private:
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    qint64 m_hashed = 0;
    bool m_inOrder = false;
    bool m_failedWrite = false;
};
