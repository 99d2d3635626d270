/*
 * Checks that the generated types build and that a default Content is a video.
 */
#include "kivara_types.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { kivara::Content c; EXPECT_EQ(c.type, kivara::ContentType::VIDEO); }
