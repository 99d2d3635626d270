#include "tests/support/mountnamespace.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Tests run inside a Qt application so that event loops, timers and
// queued signals work as they do in the programs.
int main(int argc, char **argv)
{
    // Before any thread starts, so that every thread and every process the
    // tests start is in it. Where it cannot be had, a test that mounts skips.
    mountnamespace::enterOwn();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
