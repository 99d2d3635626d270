// The least a request must move: its window, its rate and the bytes a
// window must carry, with the defaults that a value below 1 stands for.
#include "common/net/ratefloor.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct FloorCase
{
    const char *name;
    int windowMsecs;
    qint64 bytesPerSecond;
    int expectedWindow;
    qint64 expectedRate;
    qint64 expectedPerWindow;
};

void PrintTo(const FloorCase &c, std::ostream *os) { *os << c.name; }

class RateFloorTest : public ::testing::TestWithParam<FloorCase>
{
};

TEST_P(RateFloorTest, windowRateAndBytesPerWindow)
{
    const FloorCase &c = GetParam();
    const RateFloor floor(c.windowMsecs, c.bytesPerSecond);
    EXPECT_EQ(floor.windowMsecs(), c.expectedWindow);
    EXPECT_EQ(floor.bytesPerSecond(), c.expectedRate);
    EXPECT_EQ(floor.bytesPerWindow(), c.expectedPerWindow);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateFloorTest,
    ::testing::Values(FloorCase{"defaults", 60000, 1024, 60000, 1024, 61440},
                      // A zero window would be a busy timer; zero bytes a floor that never ends anything.
                      FloorCase{"zeroStandsForTheDefaults", 0, 0, 60000, 1024, 61440},
                      FloorCase{"negativeStandsForTheDefaults", -1, -1, 60000, 1024, 61440},
                      FloorCase{"scaledDown", 500, 100, 500, 100, 50},
                      // However short the window, it must carry a byte.
                      FloorCase{"atLeastAByteAWindow", 10, 1, 10, 1, 1}),
    [](const ::testing::TestParamInfo<FloorCase> &info) { return std::string(info.param.name); });

TEST(RateFloorDefault, isTheDefaults)
{
    const RateFloor floor;
    EXPECT_EQ(floor.windowMsecs(), RateFloor::DefaultWindowMsecs);
    EXPECT_EQ(floor.bytesPerSecond(), RateFloor::DefaultBytesPerSecond);
}

} // namespace
