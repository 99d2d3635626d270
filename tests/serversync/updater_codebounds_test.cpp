// The device's codes go, percent-encoded, into the line of every request it
// makes, and servers refuse a line beyond 8 KiB (414): codes are held to
// ServerCode::kMaxBytes. With every code at that bound, and every byte of
// them encoded, the longest line stays well under 8 KiB; a command's code
// beyond it is refused, its result reaches the server, and the device goes
// on asking with the code it had.
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include "syncmodel/command.h"
#include "syncmodel/servercode.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <algorithm>
#include <ostream>

namespace {

using namespace updatertest;

// The request line as the server read it.
QByteArray requestLine(const HttpRequest &request)
{
    return request.method + ' ' + request.target + ' ' + request.version;
}

QString queryItem(const HttpRequest &request, const char *key)
{
    return request.query().queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

// A code of exactly kMaxBytes bytes of UTF-8, each of which is sent
// percent-encoded: a letter such as "é" is two bytes, "%C3%A9".
QString codeAtTheBound(char16_t letter)
{
    return QString(ServerCode::kMaxBytes / 2, QChar(letter));
}

constexpr int kLineLimit = 8 * 1024;

// Every request of a main computer's run, with the product, showcase and
// screen codes at the bound: the screen request (the screen code in the
// path, the product and showcase codes in the query), the local links (the
// showcase code in the path and the query) and a download report.
TEST(CodeBounds, theLongestRequestLinesStayWellUnder8KiB)
{
    const QString product = codeAtTheBound(u'\u00e9');
    const QString showcase = codeAtTheBound(u'\u00fc');
    const QString screen = codeAtTheBound(u'\u00f1');
    for (const QString &code : {product, showcase, screen})
        ASSERT_EQ(code.toUtf8().size(), ServerCode::kMaxBytes);

    UpdaterDevice device(true);
    device.store->setProductCode(product);
    device.store->setShowcaseCode(showcase);
    device.store->setScreenCode(screen);
    const QByteArray bytes = payload(1);
    device.server.serveFile(QStringLiteral("a.m4v"), bytes);
    ScreenAnswer answer;
    answer.productCode = product;
    answer.showcase = showcase;
    answer.screenCode = screen;
    answer.content = {contentJson(7, {device.server.fileUrl(QStringLiteral("a.m4v"))},
                                  md5Hex(bytes))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    EXPECT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    const QList<HttpRequest> screens = device.server.requestsUnder(QStringLiteral("/api/v4/screen/"));
    const QList<HttpRequest> links = device.server.requestsUnder(QStringLiteral("/api/v4/links/"));
    ASSERT_EQ(screens.size(), 1);
    ASSERT_EQ(links.size(), 1);
    ASSERT_EQ(device.server.reports().size(), 1);
    // The codes arrive whole, each byte encoded.
    EXPECT_EQ(screens.first().path(), QStringLiteral("/api/v4/screen/") + screen);
    EXPECT_EQ(links.first().path(), QStringLiteral("/api/v4/links/") + showcase);
    EXPECT_EQ(queryItem(screens.first(), "c"), product);
    EXPECT_EQ(queryItem(screens.first(), "channel"), QStringLiteral("m") + showcase);

    int longest = 0;
    for (const HttpRequest &request : device.server.http().requests()) {
        if (!request.path().startsWith(QLatin1String("/api/")))
            continue;
        const QByteArray line = requestLine(request);
        longest = std::max(longest, int(line.size()));
        EXPECT_LT(line.size(), kLineLimit) << line.left(200).toStdString();
    }
    // Three codes, each byte of them encoded in three.
    EXPECT_GT(longest, 3 * 3 * ServerCode::kMaxBytes);
    // Room to spare for the device's other query items, whatever the board.
    EXPECT_LT(longest, kLineLimit / 2) << "the longest request line is " << longest << " bytes";
}

enum class Changed { Product, Showcase };

struct OverlongCase
{
    const char *name;
    const char *command;
    Changed changed;
};

void PrintTo(const OverlongCase &c, std::ostream *os) { *os << c.name; }

class OverlongCommandCode : public ::testing::TestWithParam<OverlongCase>
{
};

// The command with a 70,000-byte code fails at once, the run goes on as if
// there had been none, and the next screen request reports the failure and
// still carries the old codes in a line of the usual length.
TEST_P(OverlongCommandCode, isReportedAsFailedAndTheOldCodeStaysInUse)
{
    const OverlongCase &c = GetParam();
    const int bytes = 70000;
    UpdaterDevice device;
    ScreenAnswer answer;
    answer.commands = {commandJson(QStringLiteral("long-1"), QLatin1String(c.command),
                                   QString(bytes, QLatin1Char('x')))};
    device.answer(answer);
    device.schedule(UpdateSlot::Meta);
    {
        LogCapture log;
        EXPECT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});
        // No line holds the code: the longest is the answer's start, which
        // debug lines show up to a bound of their own.
        for (const QString &line : log.texts())
            EXPECT_LT(line.size(), KivaraApi::LoggedAnswerBytes + 200) << line.left(100).toStdString();
        EXPECT_TRUE(log.contains(QtWarningMsg, {QLatin1String(c.command), QString::number(bytes)}));
    }
    EXPECT_EQ(device.store->productCode(), QLatin1String(kProduct));
    EXPECT_EQ(device.store->showcaseCode(), QLatin1String(kShowcase));

    device.answer(ScreenAnswer());
    device.schedule(UpdateSlot::Meta);
    EXPECT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    const QList<HttpRequest> screens = device.server.requestsUnder(QStringLiteral("/api/v4/screen/"));
    ASSERT_EQ(screens.size(), 2);
    const HttpRequest &next = screens.at(1);
    const QJsonArray results = QJsonDocument::fromJson(next.body).object().value(QStringLiteral("com_results")).toArray();
    ASSERT_EQ(results.size(), 1) << next.body.toStdString();
    const QJsonObject result = results.first().toObject();
    EXPECT_EQ(result.value(QStringLiteral("id")).toString(), QStringLiteral("long-1"));
    EXPECT_EQ(result.value(QStringLiteral("status")).toString(), Command::FAILED);
    const QString what = c.changed == Changed::Product ? QStringLiteral("product code") : QStringLiteral("showcase code");
    EXPECT_EQ(result.value(QStringLiteral("details")).toString(),
              QStringLiteral("Refused: the new %1 is %2 bytes long, longer than the %3 bytes a code may have")
                  .arg(what)
                  .arg(bytes)
                  .arg(ServerCode::kMaxBytes));

    EXPECT_EQ(next.path(), QStringLiteral("/api/v4/screen/") + QLatin1String(kScreen));
    EXPECT_EQ(queryItem(next, "c"), QLatin1String(kProduct));
    EXPECT_EQ(queryItem(next, "channel"), QStringLiteral("s") + QLatin1String(kShowcase));
    EXPECT_LT(requestLine(next).size(), 1024) << requestLine(next).left(200).toStdString();
    // The server has the result: the device holds it no more.
    EXPECT_TRUE(device.store->doneCommands().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Codes, OverlongCommandCode,
                         ::testing::Values(OverlongCase{"productCode", "CHANGE_PRODUCT_CODE", Changed::Product},
                                           OverlongCase{"showcaseCode", "CHANGE_SHOWCASE_CODE", Changed::Showcase}),
                         [](const ::testing::TestParamInfo<OverlongCase> &info) { return std::string(info.param.name); });

} // namespace
