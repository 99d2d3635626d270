// writeWholeFile on a card that stops under it: ext4 shut down
// (EXT4_IOC_SHUTDOWN, its log not flushed, as a card that stops answering
// loses what it had not yet written) before the bytes leave the buffer, or
// once they are in the system and before the sync. The save reports the
// failure either way, and the file it was to replace is as it was once the
// card is mended.
#include "common/wholefilewrite.h"
#include "tests/support/loopfilesystem.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

namespace {

const QByteArray kOld = "TIMEZONE=Europe/Oslo\nTZ=Europe/Oslo\n";
const QByteArray kNew = "TIMEZONE=Etc/GMT-4\nTZ=Etc/GMT-4\n";

// Whether what the directory's file system has so far is on the card (the
// old file and its name): a card stopped without flushing its log loses
// what the log had not yet written.
bool syncDirectory(const QString &directory)
{
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

enum class CardStops {
    BeforeTheWrite, // the flush fails
    BeforeTheSync,  // the write and the flush went through, the sync fails
};

// A save file whose card stops once the bytes written to it are in the
// system: they leave Qt's buffer at once, before writeWholeFile's own
// flush and sync.
class SaveFileOnAStoppingCard : public QSaveFile
{
public:
    SaveFileOnAStoppingCard(const QString &path, const QString &card)
        : QSaveFile(path),
          m_card(card)
    {
    }

    bool stoppedTheCard() const { return m_stopped; }

protected:
    qint64 writeData(const char *data, qint64 length) override
    {
        const qint64 written = QSaveFile::writeData(data, length);
        if (written == length && QFileDevice::flush())
            m_stopped = LoopFileSystem::shutDownWithoutFlush(m_card);
        return written;
    }

private:
    QString m_card;
    bool m_stopped = false;
};

struct StopCase
{
    const char *name;
    CardStops stops;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class WholeFileWriteOnAStoppingCard : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(WholeFileWriteOnAStoppingCard, failsAndLeavesTheOldFile)
{
    const StopCase &c = GetParam();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    LoopFileSystem card(directory.path(), 8 * 1024 * 1024, 4096);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString path = directory.filePath(QStringLiteral("timezone"));
    {
        QSaveFile old(path);
        QString why;
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        ASSERT_TRUE(writeWholeFile(old, kOld, &why)) << why.toStdString();
        ASSERT_TRUE(old.commit()) << old.errorString().toStdString();
    }
    ASSERT_TRUE(syncDirectory(directory.path()));

    {
        auto file = std::make_unique<SaveFileOnAStoppingCard>(path, directory.path());
        ASSERT_TRUE(file->open(QIODevice::WriteOnly)) << file->errorString().toStdString();
        if (c.stops == CardStops::BeforeTheWrite)
            ASSERT_TRUE(LoopFileSystem::shutDownWithoutFlush(directory.path())) << std::strerror(errno);
        QString why;
        const bool written = writeWholeFile(*file, kNew, &why);
        if (c.stops == CardStops::BeforeTheSync)
            ASSERT_TRUE(file->stoppedTheCard()) << "the card did not stop after the write: " << std::strerror(errno);
        EXPECT_FALSE(written) << "the save was taken as written on a card that stopped before the sync";
        EXPECT_FALSE(why.isEmpty());
        std::cout << "[ card     ] why the save failed: " << why.toStdString() << std::endl;
        // As the callers do: a save that failed is not committed.
        if (written)
            file->commit();
    }

    ASSERT_TRUE(card.mend()) << card.whyNot().toStdString();
    QFile mended(path);
    ASSERT_TRUE(mended.open(QIODevice::ReadOnly)) << mended.errorString().toStdString();
    EXPECT_EQ(mended.readAll(), kOld);
}

INSTANTIATE_TEST_SUITE_P(Ext4, WholeFileWriteOnAStoppingCard,
                         ::testing::Values(StopCase{"stopsBeforeTheWrite", CardStops::BeforeTheWrite},
                                           StopCase{"stopsBeforeTheSync", CardStops::BeforeTheSync}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
