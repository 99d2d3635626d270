// The revision number that the version bookkeeping records, and the RPC
// port that the environment can set.
#include "tests/support/logcapture.h"
#include "tests/support/testenvironment.h"
#include "kivod/kivodapplication.h"

#include <gtest/gtest.h>

namespace {

// The revision is the run of digits that opens the last dot-separated part, and only when letters
// follow it: "7a" gives 7 and a bare "2751" gives 0.
TEST(KivodApplication, revisionIsLeadingDigitsOfLastPart)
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
    // An empty last part, from a trailing dot, is the only case expected to warn.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // A capture per case, so each warning is judged on that case's messages alone.
        LogCapture messages;
        EXPECT_EQ(KivodApplication::revisionNumber(QString::fromLatin1(c.version)), c.revision);
        EXPECT_EQ(messages.contains(QtWarningMsg, QStringLiteral("Failed to get version revision suffix")), c.warned);
    }
}

// Only decimal 1 to 65535 is taken; unset, empty, zero, out of range, signed, hex or trailing
// letters all fall back to 27715, and all but unset also warn.
TEST(KivodApplication, rpcPortFromEnvironment)
{
    struct Case
    {
        const char *value; // null: unset
        quint16 port;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, 27715, false},
        {"27716", 27716, false},
        {"1", 1, false},
        {"65535", 65535, false},
        {"", 27715, true},
        {"0", 27715, true},
        {"65536", 27715, true},
        {"-1", 27715, true},
        {"0x6c44", 27715, true},
        {"port", 27715, true},
        {"2771five", 27715, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EnvironmentVariables variables;
        if (c.value)
            variables.set("KIVOD_RPC_PORT", QLatin1String(c.value));
        else
            variables.unset("KIVOD_RPC_PORT");
        LogCapture messages;
        EXPECT_EQ(KivodApplication::rpcPort(), c.port);
        EXPECT_EQ(messages.contains(QtWarningMsg, QStringLiteral("is not a port number")), c.warned);
    }
}

} // namespace
