#include "tests/store/productdatatestenv.h"

namespace {

class GroupsTest : public ProductDataTest
{
protected:
    static kivara::Group makeGroup(const std::string &name, const std::vector<std::string> &codes)
    {
        kivara::Group group;
        group.name = name;
        for (const std::string &code : codes)
            group.products.push_back(product(code, "name of " + code));
        return group;
    }

    // The position the current product's newest row was linked at.
    static int currentPosition()
    {
        return scalar(QStringLiteral("SELECT orderInGroup FROM productInfo WHERE productCode = '%1' ORDER BY id "
                                     "DESC LIMIT 1")
                          .arg(QLatin1String(kProduct)))
            .toInt();
    }

    static std::vector<std::string> memberNames(const kivara::Group &group)
    {
        std::vector<std::string> names;
        for (const kivara::ProductInfo &info : group.products)
            names.push_back(info.name);
        return names;
    }
};

TEST_F(GroupsTest, membersComeBackInTheirOrderWithTheirDescriptions)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "current"));
    kivara::Group group = makeGroup("Kettles", {"A", kProduct, "B"});
    kivara::ProductProperty power;
    power.name = "Power";
    power.value = "2 kW";
    group.products[2].properties.push_back(power);

    ChangeSignals signalsSeen(&store);
    int committedWhenSignalled = -1;
    QObject::connect(&store, &DataManager::groupChanged, [&] { committedWhenSignalled = committedRows("groupp"); });
    store.setGroup(group);

    EXPECT_EQ(signalsSeen.group.count(), 1);
    EXPECT_EQ(signalsSeen.productInfo.count(), 0); // members are announced by the group
    EXPECT_EQ(committedWhenSignalled, 1);
    EXPECT_EQ(rows("groupp"), 1);
    EXPECT_EQ(rows("productInfo"), 3); // the current product is not stored again
    EXPECT_EQ(currentPosition(), 1);

    EXPECT_TRUE(store.hasGroup());
    const kivara::Group read = store.group();
    EXPECT_EQ(read.name, "Kettles");
    EXPECT_EQ(memberNames(read), (std::vector<std::string>{"name of A", "current", "name of B"}));
    ASSERT_EQ(read.products[2].properties.size(), 1u);
    EXPECT_EQ(read.products[2].properties[0].value, "2 kW");
}

TEST_F(GroupsTest, positionOfTheCurrentProduct)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> codes;
        int position;
        int newRows;
    };
    const Case cases[] = {
        {"listedOnce", {"A", "B", kProduct}, 2, 2},
        {"listedTwiceTakesTheLaterEntry", {kProduct, "A", kProduct}, 2, 1},
        {"absentTakesTheFirstPlace", {"A", "B"}, 0, 2},
        {"onlyMember", {kProduct}, 0, 0},
        {"emptyGroup", {}, 0, 0},
    };
    DataManager store;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.setProductInfo(product(kProduct, "current"));
        const int before = rows("productInfo");
        store.setGroup(makeGroup(c.name, c.codes));
        EXPECT_EQ(currentPosition(), c.position);
        EXPECT_EQ(rows("productInfo") - before, c.newRows);
        const kivara::Group read = store.group();
        EXPECT_EQ(read.name, c.name);
        EXPECT_EQ(int(read.products.size()), c.newRows + 1);
    }
}

TEST_F(GroupsTest, answerWithoutGroupKeepsTheLastGroup)
{
    DataManager store;
    LogCapture log;
    EXPECT_FALSE(store.hasGroup());
    EXPECT_EQ(store.group(), kivara::Group());
    EXPECT_TRUE(log.contains(QtDebugMsg, {"no group in return"}));

    store.setProductInfo(product(kProduct, "current"));
    store.setGroup(makeGroup("Kettles", {"A", kProduct}));
    // The next run stores the product unlinked and no group.
    store.setProductInfo(product(kProduct, "newer"));
    EXPECT_TRUE(store.hasGroup());
    const kivara::Group read = store.group();
    EXPECT_EQ(read.name, "Kettles");
    EXPECT_EQ(memberNames(read), (std::vector<std::string>{"name of A", "newer"}));

    // A group linked under another showcase is not this showcase's.
    setCodes(QStringLiteral("SC-2"), QLatin1String(kProduct));
    EXPECT_FALSE(store.hasGroup());
    EXPECT_EQ(store.group().name, "");
}

TEST_F(GroupsTest, failedLinkLeavesNoTraceOfTheGroup)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "current"));
    exec(QStringLiteral("CREATE TRIGGER broken_link BEFORE UPDATE ON productInfo BEGIN SELECT RAISE(ABORT, "
                        "'broken'); END"));
    ChangeSignals signalsSeen(&store);
    LogCapture log;
    store.setGroup(makeGroup("Kettles", {"A", kProduct, "B"}));

    EXPECT_TRUE(log.contains(QtCriticalMsg, {"setGroup[updateProduct] query failed"}));
    EXPECT_EQ(signalsSeen.total(), 0);
    EXPECT_EQ(rows("groupp"), 0);
    EXPECT_EQ(rows("productInfo"), 1);
    EXPECT_FALSE(store.hasGroup());
}

TEST_F(GroupsTest, memberThatFailsIsLeftOutAlone)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "current"));
    breakInserts("properties", QStringLiteral("NEW.name = 'broken'"));
    kivara::Group group = makeGroup("Kettles", {"A", "B", kProduct});
    kivara::ProductProperty broken;
    broken.name = "broken";
    group.products[0].properties.push_back(broken);

    LogCapture log;
    store.setGroup(group);
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"setProductInfo[property] query failed"}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM productInfo WHERE productCode = 'A'")).toInt(), 0);
    EXPECT_EQ(memberNames(store.group()), (std::vector<std::string>{"name of B", "current"}));
}

} // namespace
