// The manager's bounds on what a server sends: the size of an API answer
// after decoding, whatever its framing and encoding, and the rate floor of
// every request with a body, each against the test's own HTTP server on
// 127.0.0.1 with the bounds shortened.
#include "serversync/knetworkaccessmanager.h"
#include "serversync/requestattributes.h"
#include "tests/support/deflated.h"
#include "tests/support/localhttpserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/managerundertest.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include <zlib.h>

namespace {

constexpr qint64 kCap = 256 * 1024;
constexpr int kWaitMs = 15000;
// How long the event loop is held up once the answer starts to arrive, so
// that the server's bytes pile up before anything of the daemon reads them.
constexpr unsigned long kHoldMs = 200;

enum class Format { Gzip, Zlib, RawDeflate };

// size bytes of text (a JSON start, then blanks), compressed as a server
// would send it.
QByteArray compressed(Format format, qint64 size, const QByteArray &start = "{")
{
    z_stream stream{};
    const int windowBits = format == Format::Gzip ? 15 + 16 : format == Format::Zlib ? 15 : -15;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out;
    QByteArray piece(1 << 20, ' ');
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    qint64 left = size;
    bool first = true;
    for (;;) {
        QByteArray in = first ? start + piece.left(int(qMin<qint64>(piece.size(), size) - start.size()))
                              : piece.left(int(qMin<qint64>(piece.size(), left)));
        first = false;
        left -= in.size();
        stream.next_in = reinterpret_cast<Bytef *>(in.data());
        stream.avail_in = uInt(in.size());
        const int flush = left > 0 ? Z_NO_FLUSH : Z_FINISH;
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            result = deflate(&stream, flush);
            out.append(buffer.constData(), buffer.size() - int(stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH && result == Z_STREAM_END)
            break;
    }
    deflateEnd(&stream);
    return out;
}

// A 64 MiB answer in well under 1 MiB: 256 times the cap once decoded.
const QByteArray &bomb(Format format)
{
    static const QByteArray gzip = compressed(Format::Gzip, qint64(64) << 20);
    static const QByteArray zlib = compressed(Format::Zlib, qint64(64) << 20);
    return format == Format::Gzip ? gzip : zlib;
}

QByteArray deflated(Format format, const QByteArray &text)
{
    return ::deflated(text, format == Format::Gzip   ? DeflateForm::Gzip
                            : format == Format::Zlib ? DeflateForm::Zlib
                                                     : DeflateForm::RawDeflate);
}

QByteArray repeated(const QByteArray &bytes, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += bytes;
    return out;
}

// 700 bytes that a server or proxy appends after a compressed answer.
const QByteArray kAppended = repeated("<!-- proxy -->", 50);

// The encoded body sent in pieces that end at the offsets given, each piece
// a pause after the one before, so that the reader gets them one by one.
HttpResponse splitAt(const QByteArray &body, const QByteArray &encoding, QList<int> offsets, int pauseMs = 20)
{
    HttpResponse response = HttpResponse::encoded(QByteArray(), encoding);
    offsets.append(body.size());
    int from = 0;
    for (const int to : qAsConst(offsets)) {
        if (to <= from || to > body.size())
            continue;
        response.then(from == 0 ? 0 : pauseMs, body.mid(from, to - from));
        from = to;
    }
    return response;
}

// The encoded body in pieces of pieceSize bytes.
HttpResponse inPieces(const QByteArray &body, const QByteArray &encoding, int pieceSize, int pauseMs = 5)
{
    QList<int> offsets;
    for (int at = pieceSize; at < body.size(); at += pieceSize)
        offsets.append(at);
    return splitAt(body, encoding, offsets, pauseMs);
}

class ManagerBounds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(dir.isValid());
        KNetworkAccessManager::setInactivityTimeout(2000);
        KNetworkAccessManager::setMaximumAnswerSize(kCap);
    }

    QNetworkReply *postTo(const QString &path) { return manager.postJson(server.url(path), QByteArray("{}")); }

    bool waitForFinished(QNetworkReply *reply)
    {
        return reply && QTest::qWaitFor([&] { return manager.hasFinished(reply); }, kWaitMs);
    }

    LocalHttpServer server;
    QTemporaryDir dir;
    ManagerUnderTest manager;
};

struct AnswerCase
{
    const char *name;
    HttpResponse response;
    bool refused;
    qint64 readable; // bytes the reader gets when not refused
};

HttpResponse sentChunked(HttpResponse response)
{
    response.chunked = true;
    return response;
}

void PrintTo(const AnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class AnswerSize : public ManagerBounds, public ::testing::WithParamInterface<AnswerCase>
{
};

// Each answer once as it comes and once with the event loop held up while
// it arrives: the verdict is the same, and the reply never holds more than
// its read buffer (what it holds beyond that is decoded into the answer,
// which the cap bounds).
TEST_P(AnswerSize, OverTheCapRefusedWhileArriving)
{
    const AnswerCase &c = GetParam();
    server.setRoute("/api/v4/screen/1", c.response);
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "event loop held up" : "event loop free");
        LogCapture log;
        QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
        ASSERT_NE(reply, nullptr);
        qint64 mostHeld = 0;
        bool first = true;
        auto look = [&] {
            mostHeld = qMax(mostHeld, reply->bytesAvailable());
            if (held && first)
                QThread::msleep(kHoldMs);
            first = false;
        };
        QObject::connect(reply, &QIODevice::readyRead, reply, look);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, look);
        ASSERT_TRUE(waitForFinished(reply));
        EXPECT_LE(mostHeld, KNetworkAccessManager::ReadBufferSize);
        const bool refused = !log.textsContaining(QStringLiteral("larger than")).isEmpty();
        EXPECT_EQ(refused, c.refused);
        if (c.refused) {
            EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
            EXPECT_TRUE(KNetworkAccessManager::takeAnswer(reply).isEmpty());
        } else {
            EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
            const QByteArray answer = KNetworkAccessManager::takeAnswer(reply);
            EXPECT_EQ(answer.size(), c.readable);
            EXPECT_TRUE(answer.startsWith('{'));
            // What the answer took while it grew: never more than the cap,
            // where a buffer that doubles takes up to twice the cap.
            EXPECT_LE(answer.capacity(), kCap + 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerSize,
    ::testing::Values(AnswerCase{"small", HttpResponse::ok("{\"a\":1}"), false, 7},
                      AnswerCase{"exactlyTheCap", HttpResponse::inflated(kCap, "{\"a\":1}"), false, kCap},
                      AnswerCase{"announcedOverTheCap", HttpResponse::inflated(kCap + 1, "{\"a\":1}"), true, 0},
                      AnswerCase{"hugeAnnounced", HttpResponse::inflated(qint64(200) << 20, "{"), true, 0},
                      AnswerCase{"unannouncedOverTheCap",
                                 HttpResponse::inflatedUnannounced(qint64(8) << 20, "{\"a\":1}"), true, 0},
                      AnswerCase{"unannouncedUnderTheCap", HttpResponse::inflatedUnannounced(kCap / 2, "{"),
                                 false, kCap / 2},
                      AnswerCase{"chunkedUnderTheCap", HttpResponse::chunkedInflated(kCap / 2, "{"), false,
                                 kCap / 2},
                      // Without a length, the answer grows as it comes.
                      AnswerCase{"chunkedExactlyTheCap", HttpResponse::chunkedInflated(kCap, "{"), false, kCap},
                      AnswerCase{"chunkedJustOverTheCap", HttpResponse::chunkedInflated(kCap + 1, "{"), true, 0},
                      AnswerCase{"chunkedTwiceTheCap", HttpResponse::chunkedInflated(2 * kCap, "{", ' ', 4096),
                                 true, 0},
                      AnswerCase{"chunkedOf32MiB", HttpResponse::chunkedInflated(qint64(32) << 20, "{"), true, 0},
                      AnswerCase{"gzipUnderTheCap",
                                 HttpResponse::encoded(compressed(Format::Gzip, kCap / 2), "gzip"), false, kCap / 2},
                      AnswerCase{"gzipExactlyTheCap", HttpResponse::encoded(compressed(Format::Gzip, kCap), "gzip"),
                                 false, kCap},
                      AnswerCase{"deflateUnderTheCap",
                                 HttpResponse::encoded(compressed(Format::Zlib, kCap / 2), "deflate"), false,
                                 kCap / 2},
                      AnswerCase{"bareDeflateUnderTheCap",
                                 HttpResponse::encoded(compressed(Format::RawDeflate, kCap / 2), "deflate"), false,
                                 kCap / 2},
                      AnswerCase{"gzipJustOverTheCap",
                                 HttpResponse::encoded(compressed(Format::Gzip, kCap + 1), "gzip"), true, 0},
                      // Bytes after the end of the answer are dropped, but count.
                      AnswerCase{"gzipThenOtherBytes",
                                 HttpResponse::encoded(compressed(Format::Gzip, kCap / 2) + kAppended, "gzip"),
                                 false, kCap / 2},
                      AnswerCase{"gzipThenOtherBytesOverTheCap",
                                 HttpResponse::encoded(compressed(Format::Gzip, kCap - 600) + kAppended, "gzip"),
                                 true, 0},
                      AnswerCase{"gzipThenZeroPaddingOverTheCap",
                                 HttpResponse::encoded(compressed(Format::Gzip, kCap - 8) + QByteArray(16, '\0'),
                                                       "gzip"),
                                 true, 0},
                      AnswerCase{"deflateThenMiBsOfOtherBytes",
                                 sentChunked(HttpResponse::encoded(
                                     compressed(Format::Zlib, 2) + repeated(kAppended, 6000), "deflate")),
                                 true, 0},
                      AnswerCase{"gzipBomb", HttpResponse::encoded(bomb(Format::Gzip), "gzip"), true, 0},
                      AnswerCase{"deflateBomb", HttpResponse::encoded(bomb(Format::Zlib), "deflate"), true, 0},
                      AnswerCase{"gzipBombChunked",
                                 sentChunked(HttpResponse::encoded(bomb(Format::Gzip), "gzip")),
                                 true, 0},
                      // The cap counts the answer across its gzip members.
                      AnswerCase{"gzipMembersExactlyTheCap",
                                 HttpResponse::encoded(repeated(compressed(Format::Gzip, kCap / 4), 4), "gzip"),
                                 false, kCap},
                      AnswerCase{"gzipMembersJustOverTheCap",
                                 HttpResponse::encoded(repeated(compressed(Format::Gzip, kCap / 4), 4)
                                                           + compressed(Format::Gzip, 1),
                                                       "gzip"),
                                 true, 0},
                      // Each member is half the cap; together they make 64 MiB.
                      AnswerCase{"gzipBombInManyMembers",
                                 HttpResponse::encoded(repeated(compressed(Format::Gzip, kCap / 2), 512), "gzip"),
                                 true, 0}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

// Two parts of one document, compressed apart from each other.
const QByteArray kFirst = "{\"first\":\"alpha\",";
const QByteArray kSecond = "\"second\":\"beta\"}";

// What becomes of an answer: read whole, read with the bytes after its end
// dropped (and said so in the log), or refused as undecodable.
enum class Decoded { Whole, TailDropped, Refused };

struct DecodeCase
{
    const char *name;
    HttpResponse response;
    QByteArray decoded; // the answer, unless it is refused
    Decoded outcome;
};

void PrintTo(const DecodeCase &c, std::ostream *out)
{
    *out << c.name;
}

class AnswerDecoding : public ManagerBounds, public ::testing::WithParamInterface<DecodeCase>
{
};

// The answer as the server meant it, however its encoded bytes were cut
// into pieces on the way, and handed over once: what a second take gets is
// only what arrived since, here nothing. Bytes that make no whole stream of
// the encoding refuse the answer instead of being read as part of it; bytes
// after the end of a whole answer are dropped, silently when they are zero
// padding, else with one line.
TEST_P(AnswerDecoding, DecodesWholeStreamsOnly)
{
    const DecodeCase &c = GetParam();
    server.setRoute("/api/v4/screen/1", c.response);
    LogCapture log;
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    const QByteArray answer = KNetworkAccessManager::takeAnswer(reply);
    EXPECT_TRUE(KNetworkAccessManager::takeAnswer(reply).isEmpty());
    const QStringList refusals = log.textsContaining(QStringLiteral("Refused the answer"));
    const QStringList dropped = log.textsContaining(QStringLiteral("bytes after the end of the answer"));
    EXPECT_EQ(dropped.size(), c.outcome == Decoded::TailDropped ? 1 : 0) << dropped.join('\n').toStdString();
    if (c.outcome == Decoded::Refused) {
        EXPECT_TRUE(answer.isEmpty()) << answer.toStdString();
        ASSERT_EQ(refusals.size(), 1);
        EXPECT_TRUE(refusals.first().contains(QStringLiteral("its encoding cannot be decoded")))
            << refusals.first().toStdString();
    } else {
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(answer, c.decoded);
        EXPECT_TRUE(refusals.isEmpty()) << refusals.join(QLatin1Char('\n')).toStdString();
    }
}

const QByteArray kGzipFirst = deflated(Format::Gzip, kFirst);
const QByteArray kGzipSecond = deflated(Format::Gzip, kSecond);
const QByteArray kTwoMembers = kGzipFirst + kGzipSecond;
const int kBoundary = kGzipFirst.size();
const QByteArray kZlib = deflated(Format::Zlib, kFirst + kSecond);
const QByteArray kRaw = deflated(Format::RawDeflate, kFirst + kSecond);
const QByteArray kPadding(4, '\0');

// text as one stored (uncompressed) deflate block, the last of its stream
// or not: its first byte is 0x01 or 0x00, its next two the length.
QByteArray storedBlock(const QByteArray &text, bool last)
{
    const quint16 length = quint16(text.size());
    const quint16 complement = quint16(~length);
    QByteArray block(1, last ? '\x01' : '\0');
    for (const quint16 half : {length, complement}) {
        block += char(half & 0xff);
        block += char(half >> 8);
    }
    return block + text;
}

// 54 bytes in one stored block start 0x01 0x36: 310, a multiple of 31, as
// a zlib header is, but naming method 1 where zlib's header names 8.
const QByteArray kStoredText = (kFirst + kSecond).leftJustified(54, ' ');
const QByteArray kStoredLikeZlib = storedBlock(kStoredText, true);

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerDecoding,
    ::testing::Values(
        DecodeCase{"identity", HttpResponse::ok(kFirst + kSecond), kFirst + kSecond, Decoded::Whole},
        DecodeCase{"gzip", HttpResponse::encoded(kGzipFirst, "gzip"), kFirst, Decoded::Whole},
        DecodeCase{"xGzip", HttpResponse::encoded(kGzipFirst, "x-gzip"), kFirst, Decoded::Whole},
        DecodeCase{"emptyGzip", HttpResponse::encoded(QByteArray(), "gzip"), QByteArray(), Decoded::Whole},
        DecodeCase{"gzipTwoMembers", HttpResponse::encoded(kTwoMembers, "gzip"), kFirst + kSecond, Decoded::Whole},
        DecodeCase{"gzipThreeMembersInPiecesOfTwo",
                   inPieces(kTwoMembers + deflated(Format::Gzip, "3"), "gzip", 2), kFirst + kSecond + "3",
                   Decoded::Whole},
        DecodeCase{"gzipTwoMembersByteByByte", inPieces(kTwoMembers, "gzip", 1), kFirst + kSecond, Decoded::Whole},
        // In the first header, in the first trailer, at the boundary, in the
        // second member's magic and just after it, before the last byte.
        DecodeCase{"gzipTwoMembersSplitAtTheirEdges",
                   splitAt(kTwoMembers, "gzip",
                           {1, 2, 3, 10, kBoundary - 8, kBoundary - 4, kBoundary - 1, kBoundary, kBoundary + 1,
                            kBoundary + 2, kBoundary + 3, kBoundary + 10, kTwoMembers.size() - 1}),
                   kFirst + kSecond, Decoded::Whole},
        DecodeCase{"xGzipTwoMembers", HttpResponse::encoded(kTwoMembers, "x-gzip"), kFirst + kSecond,
                   Decoded::Whole},
        DecodeCase{"gzipZeroPadding", HttpResponse::encoded(kGzipFirst + QByteArray(16, '\0'), "gzip"), kFirst,
                   Decoded::Whole},
        DecodeCase{"gzipZeroPaddingByteByByte", inPieces(kGzipFirst + kPadding, "gzip", 1), kFirst, Decoded::Whole},
        DecodeCase{"zlib", HttpResponse::encoded(kZlib, "deflate"), kFirst + kSecond, Decoded::Whole},
        DecodeCase{"zlibFirstPieceOfOneByte", splitAt(kZlib, "deflate", {1}), kFirst + kSecond, Decoded::Whole},
        DecodeCase{"zlibByteByByte", inPieces(kZlib, "deflate", 1), kFirst + kSecond, Decoded::Whole},
        DecodeCase{"zlibZeroPadding", HttpResponse::encoded(kZlib + QByteArray(8, '\0'), "deflate"),
                   kFirst + kSecond, Decoded::Whole},
        DecodeCase{"rawDeflate", HttpResponse::encoded(kRaw, "deflate"), kFirst + kSecond, Decoded::Whole},
        DecodeCase{"rawDeflateFirstPieceOfOneByte", splitAt(kRaw, "deflate", {1}), kFirst + kSecond,
                   Decoded::Whole},
        DecodeCase{"rawDeflateFirstPieceOfTwoBytes", splitAt(kRaw, "deflate", {2}), kFirst + kSecond,
                   Decoded::Whole},
        DecodeCase{"rawDeflateByteByByte", inPieces(kRaw, "deflate", 1), kFirst + kSecond, Decoded::Whole},
        DecodeCase{"rawDeflateInPiecesOfThree", inPieces(kRaw, "deflate", 3), kFirst + kSecond, Decoded::Whole},
        // Two bytes that pass zlib's check of 31 but name no deflate method.
        DecodeCase{"rawDeflateThatLooksLikeAZlibHeader", HttpResponse::encoded(kStoredLikeZlib, "deflate"),
                   kStoredText, Decoded::Whole},
        DecodeCase{"rawDeflateThatLooksLikeAZlibHeaderByteByByte", inPieces(kStoredLikeZlib, "deflate", 1),
                   kStoredText, Decoded::Whole},
        // A bare stream may start with a zero byte: a stored block, not the last.
        DecodeCase{"rawDeflateStartingWithAZeroByte",
                   HttpResponse::encoded(storedBlock(kFirst, false) + deflated(Format::RawDeflate, kSecond),
                                         "deflate"),
                   kFirst + kSecond, Decoded::Whole},
        // One stream each: what follows its end is not part of the answer.
        DecodeCase{"zlibThenAnotherZlibStream",
                   HttpResponse::encoded(deflated(Format::Zlib, kFirst) + deflated(Format::Zlib, kSecond),
                                         "deflate"),
                   kFirst, Decoded::TailDropped},
        DecodeCase{"rawDeflateThenAnotherStream",
                   HttpResponse::encoded(deflated(Format::RawDeflate, kFirst)
                                             + deflated(Format::RawDeflate, kSecond),
                                         "deflate"),
                   kFirst, Decoded::TailDropped},
        DecodeCase{"zlibThenText", HttpResponse::encoded(kZlib + "trailing", "deflate"), kFirst + kSecond,
                   Decoded::TailDropped},
        DecodeCase{"zlibThenGzipMember", HttpResponse::encoded(kZlib + kGzipSecond, "deflate"), kFirst + kSecond,
                   Decoded::TailDropped},
        // Said to be gzip, sent as zlib: still one stream.
        DecodeCase{"zlibAsGzipThenGzipMember", HttpResponse::encoded(deflated(Format::Zlib, kFirst) + kGzipSecond,
                                                                     "gzip"),
                   kFirst, Decoded::TailDropped},
        DecodeCase{"zlibThenTextApart", splitAt(kZlib + kAppended, "deflate", {kZlib.size()}),
                   kFirst + kSecond, Decoded::TailDropped},
        // After a gzip member only another member's header may follow.
        DecodeCase{"gzipThenZlibStream", HttpResponse::encoded(kGzipFirst + deflated(Format::Zlib, kSecond), "gzip"),
                   kFirst, Decoded::TailDropped},
        DecodeCase{"gzipThenRawDeflate",
                   HttpResponse::encoded(kGzipFirst + deflated(Format::RawDeflate, kSecond), "gzip"), kFirst,
                   Decoded::TailDropped},
        DecodeCase{"gzipThenText", HttpResponse::encoded(kGzipFirst + "trailing", "gzip"), kFirst,
                   Decoded::TailDropped},
        DecodeCase{"gzipMembersThenTextByteByByte", inPieces(kTwoMembers + kAppended.left(16), "gzip", 1), kFirst + kSecond,
                   Decoded::TailDropped},
        // The first byte of a member's magic and no more is no member.
        DecodeCase{"gzipThenOneByteOfAMember", HttpResponse::encoded(kGzipFirst + "\x1f", "gzip"), kFirst,
                   Decoded::TailDropped},
        DecodeCase{"gzipThenMagicByteAndText", splitAt(kGzipFirst + "\x1f" + kAppended, "gzip", {kBoundary + 1}),
                   kFirst, Decoded::TailDropped},
        // Once padding began, nothing after it is read.
        DecodeCase{"gzipPaddingThenMember", HttpResponse::encoded(kGzipFirst + kPadding + kGzipSecond, "gzip"),
                   kFirst, Decoded::TailDropped},
        DecodeCase{"gzipPaddingThenText", HttpResponse::encoded(kGzipFirst + kPadding + kAppended, "gzip"), kFirst,
                   Decoded::TailDropped},
        DecodeCase{"zlibPaddingThenText", HttpResponse::encoded(kZlib + kPadding + kAppended, "deflate"),
                   kFirst + kSecond, Decoded::TailDropped},
        // Cut between the padding and what follows it, and within the padding.
        DecodeCase{"gzipPaddingThenMemberApart",
                   splitAt(kGzipFirst + kPadding + kGzipSecond, "gzip", {kBoundary, kBoundary + 2, kBoundary + 4}),
                   kFirst, Decoded::TailDropped},
        DecodeCase{"gzipPaddingThenMemberByteByByte", inPieces(kGzipFirst + kPadding + kGzipSecond, "gzip", 1),
                   kFirst, Decoded::TailDropped},
        DecodeCase{"gzipPaddingThenTextApart",
                   splitAt(kGzipFirst + kPadding + kAppended, "gzip", {kBoundary + 2, kBoundary + 4}), kFirst,
                   Decoded::TailDropped},
        DecodeCase{"zlibPaddingThenGzipMemberApart",
                   splitAt(kZlib + kPadding + kGzipSecond, "deflate", {kZlib.size() + 4}), kFirst + kSecond,
                   Decoded::TailDropped},
        // Streams that never end, or never tell their form, or never start.
        DecodeCase{"gzipCutShort", HttpResponse::encoded(kGzipFirst.chopped(4), "gzip"), QByteArray(),
                   Decoded::Refused},
        DecodeCase{"secondGzipMemberCutShort", HttpResponse::encoded(kTwoMembers.chopped(4), "gzip"), QByteArray(),
                   Decoded::Refused},
        DecodeCase{"zlibCutShort", splitAt(kZlib.chopped(3), "deflate", {1}), QByteArray(), Decoded::Refused},
        DecodeCase{"deflateOfOneByte", HttpResponse::encoded("\x03", "deflate"), QByteArray(), Decoded::Refused},
        // Zero bytes before any stream are no padding.
        DecodeCase{"gzipOfZeroBytes", HttpResponse::encoded(kPadding, "gzip"), QByteArray(), Decoded::Refused},
        DecodeCase{"gzipOfZeroBytesThenMember", HttpResponse::encoded(kPadding + kGzipFirst, "gzip"), QByteArray(),
                   Decoded::Refused},
        DecodeCase{"deflateOfZeroBytes", HttpResponse::encoded(QByteArray(8, '\0'), "deflate"), QByteArray(),
                   Decoded::Refused}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

// Between the reply's read buffer and the default cap: read whole.
TEST_F(ManagerBounds, DefaultCapReadsAnswersLargerThanTheReadBuffer)
{
    KNetworkAccessManager::setMaximumAnswerSize(-1);
    const qint64 size = KNetworkAccessManager::ReadBufferSize + 1024 * 1024;
    ASSERT_LT(size, KNetworkAccessManager::DefaultMaximumAnswerSize);
    server.setRoute("/api/v4/screen/1", HttpResponse::inflated(size, "{}"));
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(KNetworkAccessManager::takeAnswer(reply).size(), size);
}

// The floor: 1 KiB/s over windows of 600 ms, 614 bytes a window.
TEST_F(ManagerBounds, TrickledAnswerEndsAtTheRateFloor)
{
    KNetworkAccessManager::setRateFloor(600, 1024);
    KNetworkAccessManager::setMaximumAnswerSize(-1);
    // Each byte comes well within the inactivity time-out.
    server.setRoute("/api/v4/screen/1", HttpResponse::trickle("{", 50));
    LogCapture log;
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(log.textsContaining(QStringLiteral("msecs, less than 614")).size(), 1);
}

// An answer that keeps coming above the floor is read to its end, however
// many windows it takes: here about ten, each with some 3 KiB of answer
// against a floor of 307 bytes.
TEST_F(ManagerBounds, SlowAnswerThatKeepsComingIsReadWhole)
{
    KNetworkAccessManager::setRateFloor(300, 1024);
    const qint64 size = 1 + 150 * 256;
    server.setRoute("/api/v4/screen/1", HttpResponse::trickle("{", 20, 256, 150, size));
    LogCapture log;
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(KNetworkAccessManager::takeAnswer(reply).size(), size);
    EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());
}

// A download's HEAD announces the size of the file, which no cap of an
// answer applies to: the HEAD is answered and the GET fetches the file.
TEST_F(ManagerBounds, DownloadsHeadIsNotAnAnswer)
{
    KNetworkAccessManager::setMaximumAnswerSize(-1);
    const qint64 size = KNetworkAccessManager::DefaultMaximumAnswerSize + 1024 * 1024;
    server.setDefaultResponse(HttpResponse::inflated(size, QByteArray(), 'v'));
    LogCapture log;
    QNetworkRequest request(server.url(QStringLiteral("/big.mp4")));
    QNetworkReply *reply = manager->downloadToFile(request, dir.filePath(QStringLiteral("big.part")));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.finished().size() == 2; }, kWaitMs));
    for (QNetworkReply *done : manager.finished()) {
        EXPECT_EQ(done->error(), QNetworkReply::NoError)
            << KNetworkAccessManager::operationName(done->operation()).toStdString();
    }
    EXPECT_TRUE(log.textsContaining(QStringLiteral("Refused the answer")).isEmpty());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("ended with error")).isEmpty());
    EXPECT_EQ(QFile(dir.filePath(QStringLiteral("big.part"))).size(), size);
    delete RequestAttribute::targetFile(reply->request());
}

struct RateCase
{
    const char *name;
    HttpResponse response;
    bool aborted;
};

void PrintTo(const RateCase &c, std::ostream *out)
{
    *out << c.name;
}

class DownloadRate : public ManagerBounds, public ::testing::WithParamInterface<RateCase>
{
};

// The floor: 1 KiB/s over windows of 1 s, 1024 bytes a window.
TEST_P(DownloadRate, DownloadsBelowTheRateFloorAreAborted)
{
    const RateCase &c = GetParam();
    KNetworkAccessManager::setRateFloor(1000, 1024);
    KNetworkAccessManager::setMaximumAnswerSize(-1);
    server.setHandler([c](const HttpRequest &request) {
        return request.method == "HEAD" ? HttpResponse::ok() : c.response;
    });
    LogCapture log;
    QNetworkRequest request(server.url(QStringLiteral("/file.mp4")));
    QNetworkReply *reply = manager->downloadToFile(request, dir.filePath(QStringLiteral("file.part")));
    ASSERT_TRUE(waitForFinished(reply));
    const bool aborted = !log.textsContaining(QStringLiteral("msecs, less than 1024")).isEmpty();
    EXPECT_EQ(aborted, c.aborted);
    EXPECT_EQ(reply->error(), c.aborted ? QNetworkReply::OperationCanceledError : QNetworkReply::NoError);
    delete RequestAttribute::targetFile(reply->request());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadRate,
    ::testing::Values(RateCase{"trickledForEver", HttpResponse::trickle("x", 20), true},
                      RateCase{"trickledBelowTheFloor", HttpResponse::trickle("x", 25, 4, 400, 1601), true},
                      // A fast first window does not carry the windows after it.
                      RateCase{"burstThenTrickle", HttpResponse::trickle(QByteArray(8192, 'x'), 100), true},
                      RateCase{"fastAndLarge", HttpResponse::inflated(qint64(8) << 20), false},
                      RateCase{"steadyAboveTheFloor", HttpResponse::trickle("x", 20, 256, 40, 10241), false}),
    [](const ::testing::TestParamInfo<RateCase> &info) { return std::string(info.param.name); });

} // namespace
