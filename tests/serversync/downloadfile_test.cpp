#include "serversync/downloadfile.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <vector>

namespace {

const QByteArray kFirst(100000, 'a');
const QByteArray kSecond = QByteArray("the rest of the body");

// The digest stands for the file only when it was made of exactly what the
// file holds; in every other case it is empty and the file must be read.
TEST(DownloadFile, DigestOfWhatWasWrittenOnlyWhenItIsTheWholeFile)
{
    struct Case
    {
        const char *name;
        QIODevice::OpenMode mode;
        QByteArray before; // the file's bytes before it is opened
        std::function<void(DownloadFile &)> write;
        bool digest;
    };
    const std::vector<Case> cases = {
        {"written in order", QIODevice::ReadWrite | QIODevice::Truncate, "stale bytes of an earlier attempt",
         [](DownloadFile &file) {
             file.write(kFirst);
             file.write(kSecond);
         },
         true},
        {"opened with content", QIODevice::ReadWrite, "stale",
         [](DownloadFile &file) {
             file.seek(file.size());
             file.write(kFirst);
             file.write(kSecond);
         },
         false},
        {"written over", QIODevice::ReadWrite | QIODevice::Truncate, QByteArray(),
         [](DownloadFile &file) {
             file.write(kFirst);
             file.seek(0);
             file.write(kFirst);
             file.write(kSecond);
         },
         false},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("1.m4v.part"));
        if (!c.before.isEmpty())
            ASSERT_TRUE(writeFile(path, c.before));
        DownloadFile file(path);
        ASSERT_TRUE(file.open(c.mode));
        c.write(file);
        ASSERT_TRUE(file.flush());

        const QString expected = md5Hex(readFile(path));
        EXPECT_EQ(file.writtenMd5(file.size()), c.digest ? expected : QString());
        // A size other than the file's is never vouched for.
        EXPECT_EQ(file.writtenMd5(file.size() - 1), QString());
    }
}

// A disk that fills part way through a write takes some of its bytes and
// reports no error; the file must still say that it is not whole. (A file
// size limit stands for the full disk, as it fails writes the same way.)
TEST(DownloadFile, WriteThatLandsOnlyPartlyIsAFailedWrite)
{
    QTemporaryDir dir;
    DownloadFile file(dir.filePath(QStringLiteral("1.m4v.part")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    // Larger than the file's own buffer, so it goes to the disk at once.
    const QByteArray piece(256 * 1024, 'b');
    ASSERT_EQ(file.write(piece), piece.size());
    EXPECT_FALSE(file.hasFailedWrite());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = rlim_t(piece.size()) + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const qint64 written = file.write(piece);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(written, 1000);
    EXPECT_TRUE(file.hasFailedWrite());

    // A new attempt starts whole again.
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    EXPECT_FALSE(file.hasFailedWrite());
}

} // namespace
