#pragma once

// Text compressed in one go, as a server compresses a whole answer before
// sending it with Content-Encoding: gzip or deflate.
//
//   deflated("{}", DeflateForm::Gzip) + deflated("[]", DeflateForm::Gzip)  // two gzip members

#include <QByteArray>

#include <zlib.h>

enum class DeflateForm { Gzip, Zlib, RawDeflate };

inline QByteArray deflated(const QByteArray &text, DeflateForm form)
{
    z_stream stream{};
    const int windowBits = form == DeflateForm::Gzip ? 15 + 16 : form == DeflateForm::Zlib ? 15 : -15;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound leaves out the gzip header and trailer.
    QByteArray out(int(deflateBound(&stream, uLong(text.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(out.size() - int(stream.avail_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}
