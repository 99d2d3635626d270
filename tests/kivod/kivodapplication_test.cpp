// The revision number that the version bookkeeping records.
#include "tests/support/logcapture.h"
#include "kivod/kivodapplication.h"

#include <gtest/gtest.h>

namespace {

TEST(KivodApplication, revisionNumberIsTheLeadingDigitsOfTheLastPart)
{
    struct Case
    {
        const char *version;
        int revision;
        bool warned;
    };
    const Case cases[] = {
        {"1.0.1909.24.2751ZQ", 2751, false},
        {"1.0.1909.24.2751", 0, false},   // digits only
        {"1.0.1909.24.ZQ2751", 0, false}, // begins with a letter
        {"1.0.1909.24.7a", 7, false},
        {"2751ZQ", 2751, false},
        {"1.0.1909.24.", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        LogCapture messages;
        EXPECT_EQ(KivodApplication::revisionNumber(QString::fromLatin1(c.version)), c.revision);
        EXPECT_EQ(messages.contains(QtWarningMsg, QStringLiteral("Failed to get version revision suffix")), c.warned);
    }
}

} // namespace
