// A command of a server answer that the commands table cannot hold (its id,
// name or parameter is missing) is left out alone: the commands sent with it
// are stored.
#include "tests/store/productdatatestenv.h"

#include "syncmodel/command.h"

#include <ostream>

namespace {

// One parameter set. Its name becomes the instance's test name and is what PrintTo shows.
struct MalformedCase
{
    const char *name;
    int position; // of the malformed command among the three
    Command malformed;
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

// Builds a command as the server sends it: status and details empty, not done. The defaults give a
// well-formed ECHO.
Command received(const QString &id, const QString &name = QStringLiteral("ECHO"),
                 const QString &param = QStringLiteral("hello"))
{
    return Command(id, name, param, QString(), QString(), false);
}

class MalformedCommandTest : public ProductDataTest, public ::testing::WithParamInterface<MalformedCase>
{
};

TEST_P(MalformedCommandTest, isLeftOutAndTheOthersAreStored)
{
    const MalformedCase &c = GetParam();
    QList<Command> answer{received(QStringLiteral("v1")),
                          received(QStringLiteral("v2"), QStringLiteral("SET_FACE_DETECTOR"), QStringLiteral("1"))};
    // Positions 0, 1 and 2 put the malformed command first, between, or last among the two
    // well-formed ones.
    answer.insert(c.position, c.malformed);

    DataManager store;
    LogCapture log;
    EXPECT_TRUE(store.saveCommands(answer));

    QStringList stored;
    // The order undoneCommands returns is not relied on; the list is sorted before comparing.
    for (const Command &command : store.undoneCommands())
        stored << command.id + QLatin1Char('|') + command.name + QLatin1Char('|') + command.param;
    stored.sort();
    EXPECT_EQ(stored, (QStringList{QStringLiteral("v1|ECHO|hello"), QStringLiteral("v2|SET_FACE_DETECTOR|1")}));
    EXPECT_EQ(rows("commands"), 2);
    // Exactly one warning for the left-out command, and no failed query, so one bad command never
    // breaks the batch.
    EXPECT_EQ(log.count(QtWarningMsg, {"(SaveCommands)Malformed command left out"}), 1);
    EXPECT_FALSE(log.contains(QtWarningMsg, {"(SaveCommands)Failed to execute query"}));
}

const MalformedCase kMalformedCases[] = {
    {"noNameFirst", 0, received(QStringLiteral("m1"), QString())},
    {"noNameBetween", 1, received(QStringLiteral("m1"), QString())},
    {"noParamLast", 2, received(QStringLiteral("m1"), QStringLiteral("SET_MAIN_COMPUTER"), QString())},
    {"noIdBetween", 1, received(QString(), QStringLiteral("ECHO"))},
    {"nothingAtAll", 1, received(QString(), QString(), QString())},
};

// The third argument names each instance after its case, such as ".../noNameFirst".
INSTANTIATE_TEST_SUITE_P(Commands, MalformedCommandTest, ::testing::ValuesIn(kMalformedCases),
                         [](const ::testing::TestParamInfo<MalformedCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProductDataTest, anAnswerOfMalformedCommandsOnlyStoresNothing)
{
    DataManager store;
    // An answer of only malformed commands still returns true and writes no row.
    EXPECT_TRUE(store.saveCommands({received(QStringLiteral("m1"), QString()),
                                    received(QStringLiteral("m2"), QStringLiteral("ECHO"), QString())}));
    EXPECT_EQ(rows("commands"), 0);
}

} // namespace
