// Downloads whose answer must not be kept: an icon answered by an HTTP
// error page, content whose checksum from the server is empty or cut
// short, content sent compressed although it was asked for as stored, and
// downloads the server cuts short, which are tried again after a pause.
// Nothing of them is stored or reported, and the run goes on.

#include "tests/support/deflated.h"
#include "tests/support/freeport.h"
#include "tests/support/logcapture.h"
#include "tests/support/processmemory.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <ostream>
#include <string>

using namespace updatertest;

namespace {

const QByteArray kErrorPage = "<html><body><h1>Something went wrong</h1></body></html>";

// Every ".part" file below the folder.
QStringList partFiles(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".part")))
            found << path;
    }
    return found;
}

struct IconCase
{
    const char *name;
    int status;
};

void PrintTo(const IconCase &c, std::ostream *out)
{
    *out << c.name;
}

class IconErrorPageTest : public ::testing::TestWithParam<IconCase>
{
};

} // namespace

TEST_P(IconErrorPageTest, IsNeverKeptAsTheIcon)
{
    const IconCase &c = GetParam();
    UpdaterDevice device;
    const QString bad = device.server.fileUrl(QStringLiteral("bad.png"));
    const QString good = device.server.fileUrl(QStringLiteral("good.png"));
    // Every attempt gets the error page.
    QList<HttpResponse> errors;
    for (int i = 0; i < 8; ++i)
        errors << HttpResponse::withStatus(c.status, kErrorPage).withHeader("Content-Type", "text/html");
    device.server.failFile(QStringLiteral("bad.png"), errors);
    device.server.serveFile(QStringLiteral("good.png"), "icon bytes");
    ScreenAnswer answer;
    answer.options = {QJsonObject{{QStringLiteral("name"), QStringLiteral("Colour")},
                                  {QStringLiteral("value"), QStringLiteral("Blue")},
                                  {QStringLiteral("icon"), bad}},
                      QJsonObject{{QStringLiteral("name"), QStringLiteral("Size")},
                                  {QStringLiteral("value"), QStringLiteral("L")},
                                  {QStringLiteral("icon"), good}}};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    ASSERT_GE(device.server.gets(QStringLiteral("bad.png")), 1);
    EXPECT_FALSE(device.store->hasIcon(bad));
    EXPECT_FALSE(QFile::exists(device.store->generateIconFileName(bad)));
    EXPECT_EQ(partFiles(device.env.dataHome()), QStringList());
    // The icon after it is still fetched and kept.
    EXPECT_TRUE(device.store->hasIcon(good));
    EXPECT_EQ(readFile(device.store->generateIconFileName(good)), QByteArray("icon bytes"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, IconErrorPageTest,
                         ::testing::Values(IconCase{"NotFound", 404}, IconCase{"Forbidden", 403},
                                           IconCase{"ServerError", 500}, IconCase{"BadGateway", 502}),
                         [](const ::testing::TestParamInfo<IconCase> &info) { return std::string(info.param.name); });

namespace {

struct ChecksumCase
{
    const char *name;
    // The checksum the server sends for the bytes' MD5.
    std::function<QString(const QString &)> sent;
};

void PrintTo(const ChecksumCase &c, std::ostream *out)
{
    *out << c.name;
}

class ServerChecksumTest : public ::testing::TestWithParam<ChecksumCase>
{
};

QByteArray videoBytes(int seed)
{
    QByteArray bytes(3000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + seed * 11) & 0xff);
    return bytes;
}

} // namespace

TEST_P(ServerChecksumTest, ThatCannotMatchGivesTheItemUp)
{
    const ChecksumCase &c = GetParam();
    UpdaterDevice device;
    device.server.serveFile(QStringLiteral("v5.m4v"), videoBytes(5));
    device.server.serveFile(QStringLiteral("v6.m4v"), videoBytes(6));
    ScreenAnswer answer;
    answer.content = {contentJson(5, {device.server.fileUrl(QStringLiteral("v5.m4v"))},
                                                c.sent(md5Hex(videoBytes(5)))),
                      contentJson(6, {device.server.fileUrl(QStringLiteral("v6.m4v"))},
                                                md5Hex(videoBytes(6)))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    // Item 5: nothing stored, nothing reported, nothing left behind.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content ORDER BY id")), QStringList{QStringLiteral("6")});
    EXPECT_FALSE(QFile::exists(device.contentPath(QStringLiteral("5.m4v"))));
    EXPECT_EQ(partFiles(device.env.dataHome()), QStringList());
    QStringList reported;
    for (const HttpRequest &report : device.server.reports())
        reported << report.path();
    EXPECT_EQ(reported, QStringList{QStringLiteral("/api/v4/content/6/downloaded/")});
    EXPECT_TRUE((device.store->getAllErrors() & kivara::Errors::DOWNLOAD_FROM_SERVER) != 0);
    // The item after it is stored as sent.
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("6.m4v"))), videoBytes(6));
}

INSTANTIATE_TEST_SUITE_P(
    Checksums, ServerChecksumTest,
    ::testing::Values(ChecksumCase{"Empty", [](const QString &) { return QString(); }},
                      ChecksumCase{"Blank", [](const QString &) { return QStringLiteral("   "); }},
                      ChecksumCase{"FirstHalf", [](const QString &md5) { return md5.left(16); }},
                      ChecksumCase{"AllButTheLastDigit", [](const QString &md5) { return md5.left(31); }},
                      ChecksumCase{"OneDigitMore", [](const QString &md5) { return md5 + QLatin1Char('0'); }}),
    [](const ::testing::TestParamInfo<ChecksumCase> &info) { return std::string(info.param.name); });

namespace {

// A gzip member of `mebibytes` MiB of zeros, about a thousandth of that on
// the wire, made without ever holding what it expands to: one deflate
// segment of 1 MiB that refers to nothing before it (ended by a full
// flush) is repeated, then ended by an empty last block and the trailer.
QByteArray gzipOfZeros(int mebibytes)
{
    const QByteArray zeros(1 << 20, '\0');
    const QByteArray segment = deflatedSegment(zeros);
    if (segment.isEmpty())
        return QByteArray();

    const uLong segmentCrc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(zeros.constData()),
                                 uInt(zeros.size()));
    uLong crc = crc32(0L, Z_NULL, 0);
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out.reserve(10 + segment.size() * mebibytes + 10);
    for (int i = 0; i < mebibytes; ++i) {
        out += segment;
        crc = crc32_combine(crc, segmentCrc, zeros.size());
    }
    out += QByteArray("\x03\x00", 2); // a last block, fixed codes, holding nothing
    const quint32 size = quint32((quint64(mebibytes) << 20) & 0xffffffffu);
    for (const quint32 word : {quint32(crc), size}) {
        for (int shift = 0; shift < 32; shift += 8)
            out += char((word >> shift) & 0xff);
    }
    return out;
}

} // namespace

// Offered compression, Qt inflates a download's body in memory, a whole
// socket read at a time: a link that answers with a gzip bomb took the
// daemon's memory with it. Asked for as stored, the body is written as it
// came, 1 MiB of it, and fails its checksum; the next run, answered right,
// stores the file.
TEST(CompressedDownloadTest, IsWrittenAsItCameAndFailsItsChecksum)
{
    const QByteArray bomb = gzipOfZeros(1024);
    ASSERT_GT(bomb.size(), 1000);
    ASSERT_LT(bomb.size(), 4 << 20);
    {
        // The bomb is what it claims to be: 1 GiB of zeros.
        z_stream stream{};
        ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
        QByteArray out(1 << 20, Qt::Uninitialized);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bomb.constData()));
        stream.avail_in = uInt(bomb.size());
        qint64 total = 0;
        int result = Z_OK;
        while (result == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(out.size());
            result = inflate(&stream, Z_NO_FLUSH);
            total += out.size() - qint64(stream.avail_out);
        }
        inflateEnd(&stream);
        ASSERT_EQ(result, Z_STREAM_END);
        ASSERT_EQ(total, qint64(1) << 30);
    }

    UpdaterDevice device;
    const QByteArray video = videoBytes(7);
    const QString name = QStringLiteral("v7.m4v");
    device.server.serveFile(name, video);
    QList<HttpResponse> bombs;
    for (int i = 0; i < 8; ++i)
        bombs << HttpResponse::encoded(bomb, "gzip");
    device.server.failFile(name, bombs);
    ScreenAnswer answer;
    answer.content = {contentJson(7, {device.server.fileUrl(name)}, md5Hex(video))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    AnonymousMemoryPeak memory;
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});
    const long grewKb = memory.stop();
    std::cout << "[ figures  ] a run against a gzip bomb of " << bomb.size() << " bytes: RssAnon grew by "
              << grewKb << " KiB" << std::endl;

    ASSERT_GE(device.server.gets(name), 1);
    if (kAnonymousMemoryTellsHoldings)
        EXPECT_LT(grewKb, 64 * 1024);
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content")), QStringList());
    EXPECT_FALSE(QFile::exists(device.contentPath(QStringLiteral("7.m4v"))));
    EXPECT_EQ(partFiles(device.env.dataHome()), QStringList());
    // Both the HEAD and the GET ask for the file as stored.
    const QList<HttpRequest> asked = device.server.requestsUnder(QStringLiteral("/files/"));
    ASSERT_FALSE(asked.isEmpty());
    for (const HttpRequest &request : asked)
        EXPECT_EQ(request.header("Accept-Encoding"), QByteArray("identity")) << request.method.constData();

    device.server.mendFile(name);
    device.schedule(UpdateSlot::Full);
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content")), QStringList{QStringLiteral("7")});
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("7.m4v"))), video);
}

namespace {

// A download of each family whose every GET the server cuts: half of the
// announced body, then the close.
struct CutCase
{
    const char *name;
    // Puts the file's URL where the family's download comes from.
    std::function<void(ScreenAnswer &, const QString &url, const QByteArray &bytes)> place;
};

void PrintTo(const CutCase &c, std::ostream *out)
{
    *out << c.name;
}

class CutDownloadTest : public ::testing::TestWithParam<CutCase>
{
};

} // namespace

// A cut download is tried four times, each retry after the last one's
// delay grown (the base, the base, twice the base), never at once; and the
// warning of each try says why it failed: the connection closed with half
// of the announced length received. Nothing of it is kept.
TEST_P(CutDownloadTest, BacksOffBetweenTriesAndSaysWhy)
{
    const CutCase &c = GetParam();
    UpdaterDevice device;
    constexpr int base = 7;
    Updater::setRetryDelay(base);
    const QByteArray bytes = videoBytes(8);
    const QString name = QStringLiteral("cut.bin");
    device.server.serveFile(name, bytes);
    QList<HttpResponse> cuts;
    for (int i = 0; i < 4; ++i)
        cuts << HttpResponse::cut(bytes, bytes.size() / 2);
    device.server.failFile(name, cuts);
    ScreenAnswer answer;
    c.place(answer, device.server.fileUrl(name), bytes);
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    LogCapture log;
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    EXPECT_EQ(device.server.gets(name), 4);
    EXPECT_EQ(partFiles(device.env.dataHome()), QStringList());
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content")), QStringList());
    QStringList waits;
    for (const QString &text : log.texts(QtDebugMsg)) {
        if (text.startsWith(QLatin1String("Retry ")))
            waits << text.section(QLatin1Char(' '), 1, 1) + QLatin1Char('/') + text.section(QLatin1Char(' '), -2, -2);
    }
    EXPECT_EQ(waits, (QStringList{QStringLiteral("1/%1").arg(base), QStringLiteral("2/%1").arg(base),
                                  QStringLiteral("3/%1").arg(2 * base)}));
    const QStringList why = log.texts(QtWarningMsg).filter(QStringLiteral("Download from"));
    ASSERT_EQ(why.size(), 4) << log.texts(QtWarningMsg).join(QLatin1Char('\n')).toStdString();
    for (const QString &text : why) {
        EXPECT_TRUE(text.contains(QStringLiteral("(RemoteHostClosedError)"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("received %1 of %2 bytes").arg(bytes.size() / 2).arg(bytes.size())))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("HTTP status 200"))) << text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, CutDownloadTest,
    ::testing::Values(
        CutCase{"Content",
                [](ScreenAnswer &answer, const QString &url, const QByteArray &bytes) {
                    answer.content = {contentJson(8, {url}, md5Hex(bytes))};
                }},
        CutCase{"Logo", [](ScreenAnswer &answer, const QString &url, const QByteArray &) { answer.logos = {url}; }},
        CutCase{"Icon",
                [](ScreenAnswer &answer, const QString &url, const QByteArray &) {
                    answer.options = {QJsonObject{{QStringLiteral("name"), QStringLiteral("Colour")},
                                                  {QStringLiteral("value"), QStringLiteral("Blue")},
                                                  {QStringLiteral("icon"), url}}};
                }},
        CutCase{"Pricetag", [](ScreenAnswer &answer, const QString &url, const QByteArray &) { answer.pricetag = url; }}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

namespace {

// A content link that fails every try in one way, and how many tries it
// gets before the item goes on with its next link.
struct GiveUpCase
{
    const char *name;
    // The failing link; the server may be told how to fail it.
    std::function<QString(UpdaterDevice &)> link;
    int tries;
};

void PrintTo(const GiveUpCase &c, std::ostream *out)
{
    *out << c.name;
}

class FailedLinkTest : public ::testing::TestWithParam<GiveUpCase>
{
};

QString failingFile(UpdaterDevice &device, int status)
{
    const QString name = QStringLiteral("failing.bin");
    QList<HttpResponse> errors;
    for (int i = 0; i < 8; ++i)
        errors << HttpResponse::withStatus(status, kErrorPage);
    device.server.serveFile(name, videoBytes(9));
    device.server.failFile(name, errors);
    return device.server.fileUrl(name);
}

} // namespace

// A refused connection, a link of no HTTP scheme and a 404 give the link up
// at once; a server error and a cut download (CutDownloadTest) are tried
// again, four tries in all. Either way the item's next link is fetched.
TEST_P(FailedLinkTest, IsTriedAgainOrGivenUpByHowItFailed)
{
    const GiveUpCase &c = GetParam();
    UpdaterDevice device;
    Updater::setRetryDelay(5);
    const QByteArray bytes = videoBytes(10);
    const QString good = QStringLiteral("good.bin");
    device.server.serveFile(good, bytes);
    const QString failing = c.link(device);
    ScreenAnswer answer;
    answer.content = {contentJson(10, {failing, device.server.fileUrl(good)}, md5Hex(bytes))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    LogCapture log;
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    const QStringList retries = log.texts(QtDebugMsg).filter(QRegularExpression(QStringLiteral("^Retry \\d+ of")));
    EXPECT_EQ(retries.size(), c.tries - 1) << retries.join(QLatin1Char('\n')).toStdString();
    const QString gaveUp = QStringLiteral("after %1 retries, skipping").arg(c.tries);
    EXPECT_EQ(log.texts(QtWarningMsg).filter(gaveUp).size(), 1)
            << log.texts(QtWarningMsg).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content")), QStringList{QStringLiteral("10")});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedLinkTest,
    ::testing::Values(
        GiveUpCase{"ConnectionRefused",
                   [](UpdaterDevice &) {
                       return QStringLiteral("http://127.0.0.1:%1/files/refused.bin").arg(unusedLoopbackPort());
                   },
                   1},
        GiveUpCase{"UnknownProtocol", [](UpdaterDevice &) { return QStringLiteral("gopher://127.0.0.1/x.bin"); }, 1},
        GiveUpCase{"NotFound", [](UpdaterDevice &device) { return failingFile(device, 404); }, 1},
        GiveUpCase{"ServerError", [](UpdaterDevice &device) { return failingFile(device, 500); }, 4},
        GiveUpCase{"Forbidden", [](UpdaterDevice &device) { return failingFile(device, 403); }, 4}),
    [](const ::testing::TestParamInfo<GiveUpCase> &info) { return std::string(info.param.name); });
