/*
 * Drives the commands table through DataManager. saveCommands stores received commands as undone.
 * updateCommandResult records status, details and the done flag by id. doneCommands and
 * undoneCommands read the table back, and clearDoneCommands removes done rows, either all of them
 * or those of given ids. Results are compared through byId, which flattens each command into one
 * string keyed by id, so the order a query returns never matters. Ids already stored are skipped
 * with a warning. With the table dropped, every call logs a warning carrying its own prefix and
 * returns false or an empty list.
 */
#include "tests/store/productdatatestenv.h"

#include "syncmodel/command.h"

#include <map>

namespace {

Command received(const QString &id, const QString &name = QStringLiteral("ECHO"),
                 const QString &param = QStringLiteral("hello"))
{
    // Status and details stay empty; read back, the store reports the status as "NO STATUS", as
    // the expected strings show.
    return Command(id, name, param, QString(), QString(), false);
}

// id -> "name|param|status|details|done" of every command in the list.
std::map<QString, QString> byId(const QList<Command> &commands)
{
    std::map<QString, QString> result;
    // A later command with the same id overwrites an earlier one, so duplicates in a list would
    // show up as one entry.
    for (const Command &c : commands)
        result[c.id] = QStringList{c.name, c.param, c.status, c.details, c.done ? QStringLiteral("done")
                                                                               : QStringLiteral("undone")}
                           .join(QLatin1Char('|'));
    return result;
}

class CommandsTest : public ProductDataTest
{
};

TEST_F(CommandsTest, commandsGoFromUndoneToDoneToCleared)
{
    DataManager store;
    ChangeSignals signalsSeen(&store);
    // An empty answer is no error.
    EXPECT_TRUE(store.saveCommands({}));
    EXPECT_TRUE(store.saveCommands({received(QStringLiteral("1")),
                                    received(QStringLiteral("2"), QStringLiteral("CHANGE_PRODUCT_CODE"),
                                             QStringLiteral("P-9")),
                                    received(QStringLiteral("3"), QStringLiteral("SET_FACE_DETECTOR"),
                                             QStringLiteral("0"))}));
    EXPECT_EQ(byId(store.undoneCommands()),
              (std::map<QString, QString>{{"1", "ECHO|hello|NO STATUS||undone"},
                                          {"2", "CHANGE_PRODUCT_CODE|P-9|NO STATUS||undone"},
                                          {"3", "SET_FACE_DETECTOR|0|NO STATUS||undone"}}));
    EXPECT_TRUE(store.doneCommands().isEmpty());

    Command echo = received(QStringLiteral("1"));
    echo.status = Command::SUCCESS;
    echo.details = QStringLiteral("hello");
    echo.done = true;
    // The id selects the row. Status, details and the done flag are what change, while name and
    // param stay as stored.
    EXPECT_TRUE(store.updateCommandResult(echo));
    Command failed = received(QStringLiteral("3"));
    failed.status = Command::FAILED;
    failed.details = QStringLiteral("Command is not supported");
    failed.done = true;
    EXPECT_TRUE(store.updateCommandResult(failed));
    // An id without a row changes nothing and is no error.
    EXPECT_TRUE(store.updateCommandResult(Command(QStringLiteral("77"), QString(), QString(), Command::SUCCESS,
                                                  QString(), true)));

    EXPECT_EQ(byId(store.doneCommands()),
              (std::map<QString, QString>{{"1", "ECHO|hello|SUCCESS|hello|done"},
                                          {"3", "SET_FACE_DETECTOR|0|FAILED|Command is not supported|done"}}));
    EXPECT_EQ(byId(store.undoneCommands()),
              (std::map<QString, QString>{{"2", "CHANGE_PRODUCT_CODE|P-9|NO STATUS||undone"}}));
    // All three rows remain; done and undone differ only by the flag until done rows are cleared.
    EXPECT_EQ(rows("commands"), 3);

    EXPECT_TRUE(store.clearDoneCommands());
    EXPECT_TRUE(store.doneCommands().isEmpty());
    EXPECT_EQ(byId(store.undoneCommands()),
              (std::map<QString, QString>{{"2", "CHANGE_PRODUCT_CODE|P-9|NO STATUS||undone"}}));
    // None of these calls emits a signal that signalsSeen counts.
    EXPECT_EQ(signalsSeen.total(), 0);
}

TEST_F(CommandsTest, aRepeatedIdDoesNotStopTheNewOnes)
{
    DataManager store;
    ASSERT_TRUE(store.saveCommands({received(QStringLiteral("a"))}));
    Command done = received(QStringLiteral("a"));
    done.status = Command::SUCCESS;
    done.details = QStringLiteral("hello");
    done.done = true;
    ASSERT_TRUE(store.updateCommandResult(done));

    LogCapture log;
    // The server repeats "a" until it has its result; "c" comes twice.
    EXPECT_TRUE(store.saveCommands({received(QStringLiteral("b")), received(QStringLiteral("a"), QStringLiteral("ECHO"),
                                                                            QStringLiteral("again")),
                                    received(QStringLiteral("c")), received(QStringLiteral("c"))}));
    // "b" and one "c" are stored. The repeated "a" leaves the done row alone, param "hello"
    // included, and the second "c" of the same answer is skipped.
    EXPECT_EQ(byId(store.undoneCommands()), (std::map<QString, QString>{{"b", "ECHO|hello|NO STATUS||undone"},
                                                                        {"c", "ECHO|hello|NO STATUS||undone"}}));
    // The stored command keeps its result for the next report.
    EXPECT_EQ(byId(store.doneCommands()), (std::map<QString, QString>{{"a", "ECHO|hello|SUCCESS|hello|done"}}));
    // Two warnings: one for "a" and one for the second "c".
    EXPECT_EQ(log.count(QtWarningMsg, {"(SaveCommands)Command already stored, skipped:"}), 2);

    // Once reported and cleared, the same id is a new command again.
    ASSERT_TRUE(store.clearDoneCommands());
    EXPECT_TRUE(store.saveCommands({received(QStringLiteral("a"))}));
    // "b", "c" and the new "a".
    EXPECT_EQ(store.undoneCommands().size(), 3);
}

TEST_F(CommandsTest, failedReadsAndWritesAreLogged)
{
    DataManager store;
    // Dropped before any call, so every method meets a missing table.
    exec(QStringLiteral("DROP TABLE commands"));
    LogCapture log;
    EXPECT_FALSE(store.saveCommands({received(QStringLiteral("1"))}));
    EXPECT_FALSE(store.updateCommandResult(received(QStringLiteral("1"))));
    EXPECT_TRUE(store.doneCommands().isEmpty());
    EXPECT_TRUE(store.undoneCommands().isEmpty());
    EXPECT_FALSE(store.clearDoneCommands());
    // Save and update fail when preparing the query, while the two reads and the clear fail when
    // executing it; each tag names its method.
    for (const char *tag : {"(SaveCommands)Failed to prepare query. Error: ",
                            "(UpdateCommandResult)Failed to prepare query. Error: ",
                            "(DoneCommands)Failed to execute query. Error: ",
                            "(UndoneCommands)Failed to execute query. Error: ",
                            "(clearDoneCommands)Failed to execute query. Error: "}) {
        SCOPED_TRACE(tag);
        EXPECT_TRUE(log.contains(QtWarningMsg, {tag}));
    }
}

TEST_F(CommandsTest, clearingByIdTakesOnlyThoseDoneCommands)
{
    DataManager store;
    ASSERT_TRUE(store.saveCommands({received(QStringLiteral("1")), received(QStringLiteral("2")),
                                    received(QStringLiteral("3")), received(QStringLiteral("4"))}));
    for (const char *id : {"1", "2", "3"}) {
        Command done = received(QLatin1String(id));
        done.status = Command::SUCCESS;
        done.done = true;
        ASSERT_TRUE(store.updateCommandResult(done));
    }

    // An empty id list succeeds and clears nothing; all four rows remain.
    EXPECT_TRUE(store.clearDoneCommands(QStringList{}));
    EXPECT_EQ(rows("commands"), 4);
    // "3" finished after the report was made; "4" is not done; "9" has no row.
    EXPECT_TRUE(store.clearDoneCommands({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("4"),
                                         QStringLiteral("9")}));
    // Only rows both listed and done go, here "1" and "2". "3" is done but not listed, "4" is
    // listed but undone, and "9" matches no row.
    EXPECT_EQ(byId(store.doneCommands()), (std::map<QString, QString>{{"3", "ECHO|hello|SUCCESS||done"}}));
    EXPECT_EQ(byId(store.undoneCommands()), (std::map<QString, QString>{{"4", "ECHO|hello|NO STATUS||undone"}}));
}

} // namespace
