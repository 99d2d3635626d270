/*
 * Tests how server commands are read from JSON and how CommandHandler runs them against a
 * DataManager store. The free tests feed JSON text through Command::fromJson and parse_commands,
 * format each Command as an "id|name|param" line, and count the warnings that LogCapture catches.
 * The fixture opens a migrated database, sets known codes, saves commands as undone and runs a
 * handler pass. It then finds each command again among the done or undone ones. Each pass gets a
 * fresh CommandHandler, so restartRequired covers that pass alone. The subclass puts a directory
 * in place of the settings file so that saving fails.
 */
#include "tests/support/jsontext.h"
#include "tests/support/testenvironment.h"
#include "store/migrations.h"
#include "tests/support/logcapture.h"

#include "serversync/commandhandler.h"
#include "syncmodel/command.h"
#include "syncmodel/servercode.h"
#include "serversync/replyreaders.h"
#include "store/datamanager.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSettings>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "id|name|param" with null texts shown as <null>.
std::string received(const Command &c)
{
    // A null QString and an empty one print differently: a missing param gives "7|ECHO|<null>",
    // while "param": "" gives "7|ECHO|".
    const auto text = [](const QString &s) { return s.isNull() ? std::string("<null>") : s.toStdString(); };
    // A freshly read command must carry no status, no details and no done flag; every formatted
    // command is checked here, so a reader that fills them fails in each test that uses this
    // helper.
    EXPECT_TRUE(c.status.isEmpty());
    EXPECT_TRUE(c.details.isEmpty());
    EXPECT_FALSE(c.done);
    return text(c.id) + "|" + text(c.name) + "|" + text(c.param);
}

TEST(CommandReader, TakesOnlyTexts)
{
    struct Case
    {
        const char *object;
        std::string expected;
        int warnings;
    };
    // An id must be a non-empty string, otherwise it reads as "-1"; name and param must be
    // strings, otherwise they stay null. Each bad field costs one warning, so the empty object
    // gives three. An empty param is kept as empty but still warns.
    const std::vector<Case> cases = {
        {R"({"id": "7", "name": "ECHO", "param": "hello"})", "7|ECHO|hello", 0},
        {R"({"name": "ECHO", "param": "hello"})", "-1|ECHO|hello", 1},
        {R"({"id": 7, "name": "ECHO", "param": "hello"})", "-1|ECHO|hello", 1},
        {R"({"id": "", "name": "ECHO", "param": "hello"})", "-1|ECHO|hello", 1},
        {R"({"id": "7", "param": "hello"})", "7|<null>|hello", 1},
        {R"({"id": "7", "name": 3, "param": "hello"})", "7|<null>|hello", 1},
        {R"({"id": "7", "name": "ECHO"})", "7|ECHO|<null>", 1},
        {R"({"id": "7", "name": "ECHO", "param": 1})", "7|ECHO|<null>", 1},
        {R"({"id": "7", "name": "ECHO", "param": ""})", "7|ECHO|", 1},
        {R"({})", "-1|<null>|<null>", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        // Made inside the loop so that each case counts only its own warnings.
        LogCapture log;
        EXPECT_EQ(received(Command::fromJson(parseJson(c.object).object())), c.expected);
        EXPECT_EQ(log.texts(QtWarningMsg).size(), c.warnings);
    }
}

TEST(CommandReader, ReadsTheCommandsArray)
{
    struct Case
    {
        const char *document;
        std::vector<std::string> expected;
        const char *warning; // nullptr: none
    };
    // A missing commands key, or a product_info that is not an object, gives the "undefined"
    // warning, and a commands value that is not an array gives "not an array". A non-object
    // element is skipped with a warning, and the elements after it are still read.
    const std::vector<Case> cases = {
        {R"({"product_info": {"commands": [{"id": "1", "name": "ECHO", "param": "a"},
                                           {"id": "2", "name": "SET_FACE_DETECTOR", "param": "0"}]}})",
         {"1|ECHO|a", "2|SET_FACE_DETECTOR|0"}, nullptr},
        {R"({"product_info": {"commands": []}})", {}, nullptr},
        {R"({"product_info": {}})", {}, "parse_commands() -> 'commands' is undefined"},
        {R"({"product_info": 5})", {}, "parse_commands() -> 'commands' is undefined"},
        {R"({"product_info": {"commands": {"id": "1"}}})", {}, "parse_commands() -> 'commands' is not an array"},
        {R"({"product_info": {"commands": null}})", {}, "parse_commands() -> 'commands' is not an array"},
        {R"({"product_info": {"commands": [42, {"id": "1", "name": "ECHO", "param": "a"}]}})", {"1|ECHO|a"},
         "Received command is not an object - "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        LogCapture log;
        std::vector<std::string> commands;
        for (const Command &command : parse_commands(parseJson(c.document)))
            commands.push_back(received(command));
        EXPECT_EQ(commands, c.expected);
        const QStringList warnings = log.texts(QtWarningMsg);
        if (c.warning) {
            // ASSERT so that front() is never reached on an empty list.
            ASSERT_EQ(warnings.size(), 1);
            // Only the start of the message is fixed; whatever follows it is not compared.
            EXPECT_TRUE(warnings.front().startsWith(QString::fromLatin1(c.warning))) << warnings.front().toStdString();
        } else {
            EXPECT_TRUE(warnings.isEmpty());
        }
    }
}

// A migrated store in a temporary tree, with the device's identity and
// flags as a test sets them.
class CommandHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ASSERT in SetUp ends the test before any store is made over a database that did not
        // open.
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        store = std::make_unique<DataManager>();
        // P-1 and SC-1 are the baseline that deviceState and the expected details are written
        // against.
        store->setProductCode(QStringLiteral("P-1"));
        store->setShowcaseCode(QStringLiteral("SC-1"));
    }

    // Drops the store explicitly, before the fixture's members are destroyed, while env still
    // exists.
    void TearDown() override { store.reset(); }

    // The command as the store holds it after the pass.
    Command stored(const QString &id) const
    {
        // Searches done commands first, then undone ones; the first id that matches wins.
        for (const Command &c : store->doneCommands() + store->undoneCommands()) {
            if (c.id == id)
                return c;
        }
        // ADD_FAILURE instead of an ASSERT, so the caller still gets a default Command and its own
        // checks report each mismatch.
        ADD_FAILURE() << "no command " << id.toStdString();
        return Command();
    }

    static Command command(const QString &id, const QString &name, const QString &param)
    {
        // Empty status and details with done false: the shape of a command just received, as
        // received() expects.
        return Command(id, name, param, QString(), QString(), false);
    }

    // One command through a pass of its own: what the store then holds of
    // it, and whether the pass asks for a restart.
    Command runOne(const QString &id, const char *name, const char *param, bool *restart)
    {
        // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void.
        EXPECT_TRUE(store->saveCommands({command(id, QLatin1String(name), QLatin1String(param))}));
        // A new handler for each call keeps the restart flag to this one command.
        CommandHandler handler(store.get());
        handler.processUndoneCommands();
        *restart = handler.restartRequired();
        return stored(id);
    }

    // What the commands change, in one line: product code, showcase code,
    // main computer, face detector.
    QString deviceState() const
    {
        // Booleans print as 0 or 1, so the state after set-up with the face detector on reads "P-1
        // SC-1 0 1".
        return QStringList{store->productCode(), store->showcaseCode(), QString::number(store->isMainComputer()),
                           QString::number(store->isFaceDetectorOn())}
            .join(QLatin1Char(' '));
    }

    TestEnvironment env;
    std::unique_ptr<DataManager> store;
};

TEST_F(CommandHandlerTest, RunsEachCommandOfTheTable)
{
    struct Case
    {
        const char *name;
        const char *param;
        bool mainComputerBefore;
        QString status;
        const char *details;
        bool restart;
        // Product code, showcase code, main computer, face detector afterwards.
        const char *after;
    };
    // Details hold the value held before the command: the old code or the old flag. ECHO is the
    // exception and returns its param. Code changes and SET_MAIN_COMPUTER ask for a restart even
    // when the value does not change (P-1 to P-1). SET_FACE_DETECTOR never does. SET_MAIN_COMPUTER
    // with "yes" or "99999999999" ends with the flag off, and SET_FACE_DETECTOR "2" leaves it on.
    // Blank codes, lower-case names and unknown names fail and change nothing.
    const std::vector<Case> cases = {
        {"ECHO", "hello", false, Command::SUCCESS, "hello", false, "P-1 SC-1 0 1"},
        {"CHANGE_PRODUCT_CODE", "P-2", false, Command::SUCCESS, "P-1", true, "P-2 SC-1 0 1"},
        {"CHANGE_PRODUCT_CODE", "P-1", false, Command::SUCCESS, "P-1", true, "P-1 SC-1 0 1"},
        {"CHANGE_SHOWCASE_CODE", "SC-2", false, Command::SUCCESS, "SC-1", true, "P-1 SC-2 0 1"},
        {"SET_MAIN_COMPUTER", "1", false, Command::SUCCESS, "0", true, "P-1 SC-1 1 1"},
        {"SET_MAIN_COMPUTER", "0", true, Command::SUCCESS, "1", true, "P-1 SC-1 0 1"},
        {"SET_MAIN_COMPUTER", "yes", true, Command::SUCCESS, "1", true, "P-1 SC-1 0 1"},
        {"SET_MAIN_COMPUTER", "99999999999", true, Command::SUCCESS, "1", true, "P-1 SC-1 0 1"},
        {"SET_FACE_DETECTOR", "0", false, Command::SUCCESS, "1", false, "P-1 SC-1 0 0"},
        {"SET_FACE_DETECTOR", "2", false, Command::SUCCESS, "1", false, "P-1 SC-1 0 1"},
        // A blank code would leave the device without an identity.
        {"CHANGE_PRODUCT_CODE", "", false, Command::FAILED, "Refused: the new product code is empty", false,
         "P-1 SC-1 0 1"},
        {"CHANGE_PRODUCT_CODE", " \t", false, Command::FAILED, "Refused: the new product code is empty", false,
         "P-1 SC-1 0 1"},
        {"CHANGE_SHOWCASE_CODE", "  ", false, Command::FAILED, "Refused: the new showcase code is empty", false,
         "P-1 SC-1 0 1"},
        {"echo", "hello", false, Command::FAILED, "Command is not supported", false, "P-1 SC-1 0 1"},
        {"", "hello", false, Command::FAILED, "Command is not supported", false, "P-1 SC-1 0 1"},
        {"REBOOT", "", false, Command::FAILED, "Command is not supported", false, "P-1 SC-1 0 1"},
    };
    // Ids go 1, 2, 3…, so stored() finds this case's command and not one done earlier.
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "(" + c.param + ")");
        // Reset on every case, because the previous case may have changed a code or a flag.
        store->setProductCode(QStringLiteral("P-1"));
        store->setShowcaseCode(QStringLiteral("SC-1"));
        store->setMainComputer(c.mainComputerBefore);
        store->setIsFaceDetectorOn(true);
        bool restart = false;
        const Command result = runOne(QString::number(++id), c.name, c.param, &restart);
        EXPECT_TRUE(result.done);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.details, QLatin1String(c.details));
        EXPECT_EQ(restart, c.restart);
        EXPECT_EQ(deviceState(), QLatin1String(c.after));
        // A single pass leaves nothing undone, failed commands included.
        EXPECT_TRUE(store->undoneCommands().isEmpty());
    }
}

TEST_F(CommandHandlerTest, OnePassRunsEveryUndoneCommand)
{
    // Both commands are saved before the handler exists, so one pass must pick up both.
    ASSERT_TRUE(store->saveCommands({command(QStringLiteral("a"), QStringLiteral("SET_FACE_DETECTOR"),
                                             QStringLiteral("0")),
                                     command(QStringLiteral("b"), QStringLiteral("CHANGE_SHOWCASE_CODE"),
                                             QStringLiteral("SC-9"))}));
    LogCapture log;
    CommandHandler handler(store.get());
    handler.processUndoneCommands();

    // Only the showcase change asks for a restart; the face detector command alone would not.
    EXPECT_TRUE(handler.restartRequired());
    EXPECT_TRUE(store->undoneCommands().isEmpty());
    EXPECT_EQ(store->doneCommands().size(), 2);
    // Details of "a" are "1", the face detector flag before it was switched off.
    EXPECT_EQ(stored(QStringLiteral("a")).details, QStringLiteral("1"));
    EXPECT_EQ(stored(QStringLiteral("b")).details, QStringLiteral("SC-1"));
    EXPECT_FALSE(store->isFaceDetectorOn());
    EXPECT_EQ(store->showcaseCode(), QStringLiteral("SC-9"));
    // The debug log names each command it runs, in quotes.
    EXPECT_TRUE(log.contains(QtDebugMsg, QStringLiteral("\"CHANGE_SHOWCASE_CODE\"")));
    // The "none" message is for a pass that finds nothing, not for one that ran commands.
    EXPECT_FALSE(log.contains(QtInfoMsg, QStringLiteral("No undone commands")));

    // Done commands are not run again.
    CommandHandler second(store.get());
    // Cleared so that the second pass's info lines are compared on their own.
    log.clear();
    second.processUndoneCommands();
    EXPECT_FALSE(second.restartRequired());
    // The second pass logs exactly these two info lines: done commands are not fetched again.
    EXPECT_EQ(log.texts(QtInfoMsg),
              (QStringList{QStringLiteral("Getting undone commands from database"),
                           QStringLiteral("No undone commands")}));
    EXPECT_TRUE(log.texts(QtWarningMsg).isEmpty());
}

TEST_F(CommandHandlerTest, ARefusedCodeDoesNotUndoAnEarlierRestart)
{
    // The restart flag, once set by "a", survives "b" failing later in the same pass.
    ASSERT_TRUE(store->saveCommands({command(QStringLiteral("a"), QStringLiteral("SET_MAIN_COMPUTER"),
                                             QStringLiteral("1")),
                                     command(QStringLiteral("b"), QStringLiteral("CHANGE_PRODUCT_CODE"),
                                             QStringLiteral(" "))}));
    CommandHandler handler(store.get());
    handler.processUndoneCommands();
    EXPECT_TRUE(handler.restartRequired());
    EXPECT_EQ(stored(QStringLiteral("b")).status, Command::FAILED);
    EXPECT_EQ(store->productCode(), QStringLiteral("P-1"));
}

// A code goes into the line of every later request, percent-encoded: one of
// more than ServerCode::kMaxBytes bytes of UTF-8, however few its letters, is
// refused and the stored code stays. The log tells its length, not its text.
TEST_F(CommandHandlerTest, CodesLongerThanTheBoundAreRefused)
{
    // UTF-8 length, not character count, is what is bounded: were the bound 256, 128 copies of é
    // would fill it exactly while counting only 128 characters.
    const int bound = ServerCode::kMaxBytes;
    // "é" is two bytes of UTF-8.
    const QString letters(bound / 2, QChar(0xe9));
    struct Case
    {
        const char *name;
        const char *command;
        QString param;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"product code at the bound", "CHANGE_PRODUCT_CODE", QString(bound, QLatin1Char('p')), true},
        {"product code a byte beyond", "CHANGE_PRODUCT_CODE", QString(bound + 1, QLatin1Char('p')), false},
        {"product code of 70000 bytes", "CHANGE_PRODUCT_CODE", QString(70000, QLatin1Char('p')), false},
        {"product code of letters at the bound", "CHANGE_PRODUCT_CODE", letters, true},
        {"product code of letters a byte beyond", "CHANGE_PRODUCT_CODE", letters + QLatin1Char('x'), false},
        {"showcase code at the bound", "CHANGE_SHOWCASE_CODE", QString(bound, QLatin1Char('s')), true},
        {"showcase code a byte beyond", "CHANGE_SHOWCASE_CODE", QString(bound + 1, QLatin1Char('s')), false},
        {"showcase code of 70000 bytes", "CHANGE_SHOWCASE_CODE", QString(70000, QLatin1Char('s')), false},
    };
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store->setProductCode(QStringLiteral("P-1"));
        store->setShowcaseCode(QStringLiteral("SC-1"));
        // Decides which stored code is compared and which name appears in the messages.
        const bool product = QLatin1String(c.command) == QLatin1String("CHANGE_PRODUCT_CODE");
        const QString commandId = QString::number(++id);
        ASSERT_TRUE(store->saveCommands({command(commandId, QLatin1String(c.command), c.param)}));
        // Made per case, so that the warning count below covers this pass only.
        LogCapture log;
        CommandHandler handler(store.get());
        handler.processUndoneCommands();
        const Command result = stored(commandId);

        EXPECT_TRUE(result.done);
        // Only an accepted code asks for a restart.
        EXPECT_EQ(handler.restartRequired(), c.taken);
        const QString what = product ? QStringLiteral("product code") : QStringLiteral("showcase code");
        if (c.taken) {
            EXPECT_EQ(result.status, Command::SUCCESS);
            EXPECT_EQ(result.details, product ? QStringLiteral("P-1") : QStringLiteral("SC-1"));
            EXPECT_EQ(product ? store->productCode() : store->showcaseCode(), c.param);
            // Skips the refusal checks, which apply only to a code that is refused.
            continue;
        }
        // For the letters case, this is 2 × (bound/2) + 1 bytes, the number the message must
        // report.
        const int bytes = c.param.toUtf8().size();
        EXPECT_EQ(result.status, Command::FAILED);
        EXPECT_EQ(result.details, QStringLiteral("Refused: the new %1 is %2 bytes long, longer than the %3 bytes a "
                                                 "code may have")
                                      .arg(what)
                                      .arg(bytes)
                                      .arg(bound));
        EXPECT_EQ(deviceState(), QStringLiteral("P-1 SC-1 0 1"));
        // Exactly one warning line must match the command name, the byte count and "the … stays".
        EXPECT_EQ(log.count(QtWarningMsg, {QLatin1String(c.command), QString::number(bytes),
                                           QStringLiteral("the ") + what + QStringLiteral(" stays")}),
                  1);
        // Caps every logged line at 400 characters, so that no line carries the 70000-byte code in
        // full; a failure prints only the first 200 characters.
        for (const QString &line : log.texts())
            EXPECT_LT(line.size(), 400) << line.left(200).toStdString();
    }
}

// The settings file cannot be saved (a full or failing card): a command
// whose new value is not saved fails, so that the server does not count on
// a change the device took back; one that changes nothing still succeeds.
class UnsavedCommandTest : public CommandHandlerTest
{
protected:
    void SetUp() override
    {
        // Base set-up first, so the codes are saved while the file can still be written.
        CommandHandlerTest::SetUp();
        // A directory where the file belongs: no user, root included, can
        // save it.
        ASSERT_TRUE(QFile::remove(env.settingsPath()));
        // Creates a directory at the path where the settings file was.
        ASSERT_TRUE(QDir().mkpath(env.settingsPath()));
        // The process reads the settings as the card now holds them.
        QSettings().sync();
    }
};

TEST_F(UnsavedCommandTest, FailsAndLeavesTheValueAsItWas)
{
    struct Case
    {
        const char *name;
        const char *param;
        QString status;
        const char *details;
        bool restart;
    };
    // Each change that needs a save fails with details naming what stays, and asks for no restart,
    // not even SET_MAIN_COMPUTER. A value already held succeeds with that value as details, and
    // SET_MAIN_COMPUTER still asks for a restart.
    const std::vector<Case> cases = {
        {"CHANGE_PRODUCT_CODE", "P-2", Command::FAILED,
         "Not saved: the settings file could not be written (the product code stays)", false},
        {"CHANGE_SHOWCASE_CODE", "SC-2", Command::FAILED,
         "Not saved: the settings file could not be written (the showcase code stays)", false},
        {"SET_MAIN_COMPUTER", "1", Command::FAILED,
         "Not saved: the settings file could not be written (the main computer flag stays)", false},
        {"SET_FACE_DETECTOR", "0", Command::FAILED,
         "Not saved: the settings file could not be written (the face detector flag stays)", false},
        // What the device already holds needs no save.
        {"SET_MAIN_COMPUTER", "0", Command::SUCCESS, "0", true},
        {"SET_FACE_DETECTOR", "1", Command::SUCCESS, "1", false},
    };
    // Read once, as "P-1 SC-1 0 1"; no case may change it.
    const QString before = deviceState();
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "(" + c.param + ")");
        LogCapture log;
        bool restart = false;
        const Command result = runOne(QString::number(++id), c.name, c.param, &restart);
        EXPECT_TRUE(result.done);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.details, QLatin1String(c.details));
        EXPECT_EQ(restart, c.restart);
        // The "could not be saved" warning appears exactly when the command failed.
        EXPECT_EQ(log.contains(QtWarningMsg, QStringLiteral("could not be saved")), c.status == Command::FAILED);
        EXPECT_EQ(deviceState(), before);
    }
}

} // namespace
