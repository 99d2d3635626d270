// Which request a connection's acknowledged bytes count for
// (ConnectionRegistry), from readings as RequestProgress makes them: one
// request per connection, from what the connection stood at when taken.
#include "common/net/connectionregistry.h"

#include <gtest/gtest.h>

namespace {

using Sighting = ConnectionRegistry::Sighting;

Sighting peer(quint64 inode, qint64 acknowledged, qint64 queued)
{
    Sighting sighting;
    sighting.inode = inode;
    sighting.acknowledged = acknowledged;
    sighting.queued = queued;
    sighting.isPeer = true;
    return sighting;
}

class ConnectionRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registry.enter(&one);
        registry.enter(&other);
        // Both begin before any connection is open.
        EXPECT_EQ(registry.account(&one, {}, true), 0);
        EXPECT_EQ(registry.account(&other, {}, true), 0);
    }

    ConnectionRegistry registry;
    int one = 0;
    int other = 0;
};

// A connection taken by one request brings the other nothing, even while
// the other holds none of its own.
TEST_F(ConnectionRegistryTest, ConnectionCountsForTheRequestThatTookIt)
{
    EXPECT_EQ(registry.account(&one, {peer(1, 1000, 500)}, false), 1000);
    EXPECT_EQ(registry.account(&other, {peer(1, 2000, 500)}, false), 0);
    EXPECT_EQ(registry.account(&one, {peer(1, 3000, 0)}, false), 2000);
    EXPECT_EQ(registry.held(&one), QVector<quint64>{1});
    EXPECT_TRUE(registry.held(&other).isEmpty());
}

// While its own connection still has bytes to send, a request takes no
// other: the second body to the same peer goes to the other request.
TEST_F(ConnectionRegistryTest, RequestHoldsOneConnectionAtATime)
{
    EXPECT_EQ(registry.account(&one, {peer(1, 1000, 500), peer(2, 700, 300)}, false), 1000);
    EXPECT_EQ(registry.account(&other, {peer(1, 1000, 500), peer(2, 900, 100)}, false), 900);
    EXPECT_EQ(registry.held(&other), QVector<quint64>{2});
}

// A kept-alive connection that served one request brings the next one
// what it acknowledged after the first let it go, nothing before.
TEST_F(ConnectionRegistryTest, KeptAliveConnectionStartsWhereTheRequestBeforeLeftIt)
{
    EXPECT_EQ(registry.account(&one, {peer(1, 5000, 100)}, false), 5000);
    registry.release(&one, {peer(1, 6000, 0)});
    int next = 0;
    registry.enter(&next);
    EXPECT_EQ(registry.account(&next, {peer(1, 6000, 0)}, true), 0);
    EXPECT_EQ(registry.account(&next, {peer(1, 7500, 200)}, false), 1500);
}

// Only what is open is remembered; once no request watches, nothing is.
TEST_F(ConnectionRegistryTest, ClosedConnectionsAreForgotten)
{
    registry.account(&one, {peer(1, 100, 10), peer(2, 100, 10)}, false);
    EXPECT_EQ(registry.size(), 2);
    Sighting unrelated;
    unrelated.inode = 2;
    registry.account(&other, {unrelated}, false);
    EXPECT_EQ(registry.size(), 1);
    registry.leave(&one);
    registry.leave(&other);
    EXPECT_EQ(registry.size(), 0);
}

// Without TCP_INFO's count, what left the send queue is what was
// acknowledged.
TEST_F(ConnectionRegistryTest, SendQueueStandsInForTheAcknowledgedCount)
{
    EXPECT_EQ(registry.account(&one, {peer(1, -1, 4000)}, false), 0);
    EXPECT_EQ(registry.account(&one, {peer(1, -1, 2500)}, false), 1500);
    EXPECT_EQ(registry.account(&one, {peer(1, -1, 0)}, false), 2500);
}

} // namespace
