#include "serversync/downloadfile.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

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

} // namespace
