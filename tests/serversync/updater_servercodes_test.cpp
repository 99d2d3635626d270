// Codes that the server hands over (a registration's screen code, the
// answer's showcase, a command's new showcase code) become segments of later
// request paths. "." and ".." would be resolved away there and the request,
// with the events and command results it carries, would reach another
// resource: such codes are refused, and a request whose path would hold one
// is not sent. Other characters stay percent-encoded. A code longer than
// ServerCode::kMaxBytes, the answer's product code too, is refused as well:
// every later request line would be too long for the server.
#include "tests/support/logcapture.h"
#include "tests/support/testenvironment.h"
#include "tests/support/updaterdevice.h"

#include "syncmodel/command.h"
#include "syncmodel/servercode.h"

#include <QUrl>

#include <ostream>
#include <string>

namespace {

using namespace updatertest;

enum class Source { Registration, AnswerShowcase, AnswerProduct, Command, StoredScreenCode };

struct CodeCase
{
    const char *name;
    Source source;
    const char *code;
    bool refused;
};

void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

QString encoded(const QString &code)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(code));
}

// The path of a request as it was sent, before its query.
QString sentPath(const HttpRequest &request)
{
    return QString::fromLatin1(request.target.left(request.target.indexOf('?')));
}

// The event the device recorded before the run, which only an answered
// screen request may take.
constexpr int kEarlierEventValue = 4242;

int earlierEvents()
{
    return selectRows(QStringLiteral("SELECT COUNT(*) FROM events WHERE contentId = %1").arg(kEarlierEventValue))
        .value(0)
        .toInt();
}

class ServerCodeTest : public ::testing::TestWithParam<CodeCase>
{
};

TEST_P(ServerCodeTest, neverAskForAnotherResource)
{
    const CodeCase &c = GetParam();
    const QString code = QString::fromLatin1(c.code);
    UpdaterDevice device;
    device.store->setMainComputer(true);
    ASSERT_TRUE(device.store->recordEvent(kivara::EventType::PRICE_LIST, kEarlierEventValue));
    ASSERT_EQ(earlierEvents(), 1);

    // The paths this case may ask for; anything else is another resource.
    QStringList allowed{QStringLiteral("/api/v4/screen/SCR-1"), QStringLiteral("/api/v4/links/17")};
    ScreenAnswer answer;
    switch (c.source) {
    case Source::Registration:
        device.store->setScreenCode(QString());
        device.server.setRegistration(code, 17);
        allowed << QStringLiteral("/api/v4/screen/create") << QStringLiteral("/api/v4/screen/") + encoded(code);
        break;
    case Source::AnswerShowcase:
        answer.showcase = code;
        allowed << QStringLiteral("/api/v4/links/") + encoded(code);
        break;
    case Source::AnswerProduct:
        answer.productCode = code;
        break;
    case Source::Command:
        answer.commands = {commandJson(QStringLiteral("c1"), QStringLiteral("CHANGE_SHOWCASE_CODE"), code)};
        break;
    case Source::StoredScreenCode:
        device.store->setScreenCode(code);
        allowed << QStringLiteral("/api/v4/screen/") + encoded(code);
        break;
    }
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    LogCapture log;
    const QStringList outcomes = device.run().outcomes;

    for (const HttpRequest &request : device.server.requests())
        EXPECT_TRUE(allowed.contains(sentPath(request))) << request.target.toStdString();
    const bool screenAsked = !device.server.requestsUnder(QStringLiteral("/api/v4/screen/")).isEmpty()
        && !(c.source == Source::Registration && c.refused);
    // Only an answered screen request takes the events it reported.
    EXPECT_EQ(earlierEvents(), screenAsked ? 0 : 1);

    switch (c.source) {
    case Source::Registration:
        EXPECT_EQ(device.store->screenCode(), c.refused ? QString() : code);
        EXPECT_EQ(outcomes, QStringList{c.refused ? QStringLiteral("failed") : QStringLiteral("finished")});
        break;
    case Source::AnswerShowcase:
        EXPECT_EQ(device.store->showcaseCode(), c.refused ? QStringLiteral("17") : code);
        EXPECT_EQ(outcomes, QStringList{QStringLiteral("finished")});
        EXPECT_EQ(device.server.requestsUnder(QStringLiteral("/api/v4/links/")).size(), 1);
        break;
    case Source::AnswerProduct:
        EXPECT_EQ(device.store->productCode(), c.refused ? QStringLiteral("42") : code);
        EXPECT_EQ(outcomes, QStringList{QStringLiteral("finished")});
        break;
    case Source::Command: {
        EXPECT_EQ(device.store->showcaseCode(), c.refused ? QStringLiteral("17") : code);
        EXPECT_EQ(outcomes, QStringList{c.refused ? QStringLiteral("finished") : QStringLiteral("invalidated")});
        const QList<Command> done = device.store->doneCommands();
        ASSERT_EQ(done.size(), 1);
        EXPECT_EQ(done.first().status, c.refused ? Command::FAILED : Command::SUCCESS);
        break;
    }
    case Source::StoredScreenCode:
        EXPECT_EQ(screenAsked, !c.refused);
        EXPECT_EQ(outcomes, QStringList{c.refused ? QStringLiteral("failed") : QStringLiteral("finished")});
        if (c.refused)
            EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("not sent")));
        break;
    }
}

// Codes at the bound and a byte beyond it.
const std::string kLongestCode(ServerCode::kMaxBytes, 'x');
const std::string kOverlongCode(ServerCode::kMaxBytes + 1, 'x');

const CodeCase kCodeCases[] = {
    {"registrationDot", Source::Registration, ".", true},
    {"registrationDotDot", Source::Registration, "..", true},
    {"registrationBlank", Source::Registration, " ", true},
    {"registrationSlashDotDot", Source::Registration, "a/..", false},
    {"answerShowcaseDot", Source::AnswerShowcase, ".", true},
    {"answerShowcaseDotDot", Source::AnswerShowcase, "..", true},
    {"answerShowcaseBlank", Source::AnswerShowcase, " ", true},
    {"answerShowcaseSlashDotDot", Source::AnswerShowcase, "a/..", false},
    {"commandDot", Source::Command, ".", true},
    {"commandDotDot", Source::Command, "..", true},
    {"commandBlank", Source::Command, " ", true},
    {"commandSlashDotDot", Source::Command, "a/..", false},
    // Blanks around a dot segment do not make it a code.
    {"commandDotDotInBlanks", Source::Command, " .. ", true},
    {"registrationDotInBlanks", Source::Registration, " . ", true},
    {"answerShowcaseDotDotInBlanks", Source::AnswerShowcase, "\t.. ", true},
    {"storedScreenCodeDot", Source::StoredScreenCode, ".", true},
    {"storedScreenCodeDotDot", Source::StoredScreenCode, "..", true},
    {"storedScreenCodeSlashDotDot", Source::StoredScreenCode, "a/..", false},
    {"registrationLongest", Source::Registration, kLongestCode.c_str(), false},
    {"registrationOverlong", Source::Registration, kOverlongCode.c_str(), true},
    {"answerShowcaseLongest", Source::AnswerShowcase, kLongestCode.c_str(), false},
    {"answerShowcaseOverlong", Source::AnswerShowcase, kOverlongCode.c_str(), true},
    {"answerProductLongest", Source::AnswerProduct, kLongestCode.c_str(), false},
    {"answerProductOverlong", Source::AnswerProduct, kOverlongCode.c_str(), true},
    {"commandLongest", Source::Command, kLongestCode.c_str(), false},
    {"commandOverlong", Source::Command, kOverlongCode.c_str(), true},
};

INSTANTIATE_TEST_SUITE_P(Codes, ServerCodeTest, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase> &info) { return std::string(info.param.name); });

// A showcase code of ".." stored before it was refused: the main computer's
// local links are not sent anywhere else, and the run still finishes.
TEST(ServerCodeStored, showcaseOfDotsSendsNoLocalLinks)
{
    UpdaterDevice device;
    device.store->setMainComputer(true);
    device.store->setShowcaseCode(QStringLiteral(".."));
    ScreenAnswer answer;
    answer.showcase = QStringLiteral("..");
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    EXPECT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});
    for (const HttpRequest &request : device.server.requests())
        EXPECT_EQ(sentPath(request), QStringLiteral("/api/v4/screen/SCR-1"));
}

} // namespace
