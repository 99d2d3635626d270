#pragma once

// Text compressed in one go, as a server compresses a whole answer before
// sending it with Content-Encoding: gzip or deflate.
//
//   deflated("{}", DeflateForm::Gzip) + deflated("[]", DeflateForm::Gzip)  // two gzip members
//   deflatedSegment(QByteArray(1 << 20, '\0'))  // raw deflate blocks that may be repeated

#include <QByteArray>

#include <zlib.h>

enum class DeflateForm { Gzip, Zlib, RawDeflate };

namespace deflatedinternal {

inline QByteArray deflatedWith(const QByteArray &text, int windowBits, int flush)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound leaves out the gzip header and trailer.
    QByteArray out(int(deflateBound(&stream, uLong(text.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, flush);
    out.resize(out.size() - int(stream.avail_out));
    const bool whole = stream.avail_in == 0 && result == (flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    deflateEnd(&stream);
    return whole ? out : QByteArray();
}

} // namespace deflatedinternal

inline QByteArray deflated(const QByteArray &text, DeflateForm form)
{
    const int windowBits = form == DeflateForm::Gzip ? 15 + 16 : form == DeflateForm::Zlib ? 15 : -15;
    return deflatedinternal::deflatedWith(text, windowBits, Z_FINISH);
}

// Raw deflate blocks of text, not the last, ended by a full flush: they
// refer to nothing before them, so that copies of them one after the other
// are a valid stream of the text repeated (to be ended by a last block).
// Empty when zlib fails.
inline QByteArray deflatedSegment(const QByteArray &text)
{
    return deflatedinternal::deflatedWith(text, -15, Z_FULL_FLUSH);
}
