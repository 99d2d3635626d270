#include "tests/support/logcapture.h"
#include "tests/support/waituntil.h"
#include "serversync/fileserver/throttledwarning.h"

#include <gtest/gtest.h>

// Two refusals back to back and then none: the first is written at once,
// and the second must come with the interval's end, not only with the next
// refusal or the end of the object, which may be days away.
TEST(ThrottledWarningTest, IntervalEndWritesWhatWasCounted)
{
    const QString what = "FileServer refused a test case";
    LogCapture messages;
    ThrottledWarning warning(what, 200);
    warning.note("first");
    warning.note("second");
    EXPECT_EQ(messages.texts(QtWarningMsg).value(0), what + ": \"first\"");

    EXPECT_TRUE(waitUntil([&] { return messages.count(QtWarningMsg, what) == 2; }))
        << messages.texts(QtWarningMsg).join('\n').toStdString();
    EXPECT_EQ(messages.texts(QtWarningMsg).value(1), what + ": \"second\"");
}
