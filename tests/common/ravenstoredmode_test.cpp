// Stored error reports carry the device's identity and what it logged.
#include "tests/common/raventestsupport.h"

#include <sys/stat.h>

using namespace raventest;

namespace {

class RavenStoredModeTest : public RavenFixture
{
protected:
    void SetUp() override
    {
        m_previousMask = ::umask(022);
        RavenFixture::SetUp();
        makeRaven();
    }
    void TearDown() override
    {
        RavenFixture::TearDown();
        ::umask(m_previousMask);
    }

    mode_t m_previousMask = 0;
};

TEST_F(RavenStoredModeTest, anUndeliveredReportIsStoredForTheOwnerOnly)
{
    QSignalSpy spy(raven.get(), &Raven::eventSent);
    server.enqueue(HttpResponse::withStatus(500, "boom"));
    const QString id = report(QStringLiteral("kept for later"));
    ASSERT_TRUE(waitForEvents(spy, 1));

    ASSERT_EQ(storedFiles(), QStringList{id});
    struct stat status;
    ASSERT_EQ(::stat(QFile::encodeName(storedPath(id)).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

} // namespace
