// Rebuilds of a playlist over files in a temporary directory, held against
// what each file's own lookup gives: the videos whose source
// QFileInfo::isFile() accepts, with the file URLs of their absolute paths,
// in row order, whatever the previous playlist held and whether or not a
// directory is listed.
#include "kivod/playlistbuilder.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Playlist = PlaylistBuilder::Playlist;

// Rows differ only in id, source and optional name, and playorder copies the id, so rows in id
// order are also in play order.
kivara::Content videoRow(int id, const QString &source, const QString &name = QString())
{
    kivara::Content row;
    row.id = id;
    row.type = kivara::ContentType::VIDEO;
    row.source = source.toStdString();
    row.playorder = id;
    row.name = name.toStdString();
    return row;
}

// Appends every row index in order, passing the previous playlist in alongside the rows, so the
// result follows the row order.
Playlist build(const QList<kivara::Content> &rows, const Playlist &previous = Playlist())
{
    PlaylistBuilder builder(rows, previous);
    for (int i = 0; i < rows.size(); ++i)
        builder.appendVideoContent(i);
    return builder.playlist();
}

// Reference result: each row's source is checked on its own with QFileInfo::isFile, which follows
// symbolic links, so a link to a file counts while a directory or a dangling link does not. Each
// kept entry pairs the file URL of the absolute path with the row itself.
Playlist lookedUpOneByOne(const QList<kivara::Content> &rows)
{
    Playlist playlist;
    for (const kivara::Content &row : rows) {
        const QFileInfo file(QString::fromStdString(row.source));
        if (file.isFile())
            playlist.append({QUrl::fromLocalFile(file.absoluteFilePath()).toString().toStdString(), row});
    }
    return playlist;
}

// One line per entry, for readable differences.
std::vector<std::string> lines(const Playlist &playlist)
{
    std::vector<std::string> result;
    for (const PlaylistBuilder::Entry &entry : playlist)
        result.push_back(std::to_string(entry.second.id) + " " + entry.first + " " + entry.second.name);
    return result;
}

void expectAsLookedUp(const QList<kivara::Content> &rows, const Playlist &built)
{
    // Comparing the lines first gives a readable difference; the whole-playlist equality after it
    // still catches any difference in the entries that the lines leave out.
    const Playlist expected = lookedUpOneByOne(rows);
    EXPECT_EQ(lines(built), lines(expected));
    EXPECT_TRUE(built == expected);
}

class PlaylistBuilderTest : public ::testing::Test
{
public:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString &name) const { return dir.filePath(name); }
    // Returns whether the write worked, so the cases can chain file creation with && and fail as a
    // whole.
    bool file(const QString &name) const { return ::writeFile(path(name), QByteArray("video")); }
    // Creates a symbolic link at the name below the directory; the target need not exist, which is
    // how the dangling link is made.
    bool link(const QString &target, const QString &name) const { return QFile::link(target, path(name)); }

    QTemporaryDir dir;
};

struct LayoutCase
{
    const char *name;
    // Makes the files below the directory and gives the rows.
    std::function<bool(const PlaylistBuilderTest &, QList<kivara::Content> &)> make;
};

TEST_F(PlaylistBuilderTest, videosAreThoseWhoseFilesExist)
{
    const LayoutCase cases[] = {
        {"files, missing ones, a directory and links in one listed directory",
         [](const PlaylistBuilderTest &t, QList<kivara::Content> &rows) {
             // dir.m4v is a directory with a video name, so the lookup must reject it (row 8).
             bool ok = QDir().mkpath(t.path(QStringLiteral("a/dir.m4v"))) && QDir().mkpath(t.path(QStringLiteral("b")))
                       && t.file(QStringLiteral("b/target.m4v"));
             // Ids 1 to 6 all name files that exist.
             for (int id = 1; id <= 6; ++id) {
                 ok = ok && t.file(QStringLiteral("a/%1.m4v").arg(id));
                 rows << videoRow(id, t.path(QStringLiteral("a/%1.m4v").arg(id)));
             }
             // The three links point at an existing file, a file never written, and a directory.
             ok = ok && t.link(t.path(QStringLiteral("b/target.m4v")), QStringLiteral("a/tofile.m4v"))
                  && t.link(t.path(QStringLiteral("b/gone.m4v")), QStringLiteral("a/dangling.m4v"))
                  && t.link(t.path(QStringLiteral("b")), QStringLiteral("a/todir.m4v"));
             rows << videoRow(7, t.path(QStringLiteral("a/missing.m4v")))
                  << videoRow(8, t.path(QStringLiteral("a/dir.m4v")))
                  << videoRow(9, t.path(QStringLiteral("a/tofile.m4v")))
                  << videoRow(10, t.path(QStringLiteral("a/dangling.m4v")))
                  << videoRow(11, t.path(QStringLiteral("a/todir.m4v")))
                  // Elsewhere, relative, empty, through "..", with a slash
                  // at the end, twice.
                  << videoRow(12, t.path(QStringLiteral("b/target.m4v")))
                  << videoRow(13, QStringLiteral("relative-missing.m4v"))
                  << videoRow(14, QString())
                  << videoRow(15, t.path(QStringLiteral("b/../a/1.m4v")))
                  << videoRow(16, t.path(QStringLiteral("a/2.m4v/")))
                  << videoRow(17, t.path(QStringLiteral("a/3.m4v")));
             return ok;
         }},
        {"names beyond the entries a listing reads",
         [](const PlaylistBuilderTest &t, QList<kivara::Content> &rows) {
             bool ok = true;
             // Four hundred files that no row names fill the directory with entries that are not
             // videos.
             for (int other = 0; other < 400; ++other)
                 ok = ok && t.file(QStringLiteral("other-%1.bin").arg(other));
             // The row count goes two past kListedFrom. Files for ids divisible by 4 (4, 8, ...)
             // are never written, so those rows must drop out.
             for (int id = 1; id <= PlaylistBuilder::kListedFrom + 2; ++id) {
                 if (id % 4 != 0)
                     ok = ok && t.file(QStringLiteral("%1.m4v").arg(id));
                 rows << videoRow(id, t.path(QStringLiteral("%1.m4v").arg(id)));
             }
             return ok;
         }},
        {"names beyond ASCII",
         [](const PlaylistBuilderTest &t, QList<kivara::Content> &rows) {
             bool ok = true;
             for (int id = 1; id <= PlaylistBuilder::kListedFrom + 1; ++id) {
                 const QString name = QStringLiteral("vidéo %1 ünd ✓.m4v").arg(id);
                 // Only id 2 has no file, so one non-ASCII row is missing.
                 if (id != 2)
                     ok = ok && t.file(name);
                 rows << videoRow(id, t.path(name));
             }
             return ok;
         }},
    };

    for (const LayoutCase &layout : cases) {
        SCOPED_TRACE(layout.name);
        // removeRecursively deletes the directory itself, so it is made again before each case
        // starts from an empty tree.
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        QList<kivara::Content> rows;
        ASSERT_TRUE(layout.make(*this, rows));
        // The first build has no previous playlist; the next one reuses this result as its
        // previous.
        const Playlist first = build(rows);
        expectAsLookedUp(rows, first);
        // Built again over the playlist it replaces.
        expectAsLookedUp(rows, build(rows, first));
    }
}

TEST_F(PlaylistBuilderTest, rebuildsFollowRowsAndFiles)
{
    const int count = PlaylistBuilder::kListedFrom + 2;
    QList<kivara::Content> rows;
    for (int id = 1; id <= count; ++id) {
        ASSERT_TRUE(file(QStringLiteral("%1.m4v").arg(id)));
        rows << videoRow(id, path(QStringLiteral("%1.m4v").arg(id)), QStringLiteral("video %1").arg(id));
    }
    // spare.m4v belongs to no row until the change that points row 0 at it.
    ASSERT_TRUE(file(QStringLiteral("spare.m4v")));

    struct Change
    {
        const char *name;
        std::function<bool(QList<kivara::Content> &)> apply;
    };
    // Changes apply one after another to the same rows and directory, so each step depends on the
    // ones before: "it comes back" restores 3.m4v, and "one comes back" has to recreate the
    // directory first.
    const Change changes[] = {
        {"nothing changes", [](QList<kivara::Content> &) { return true; }},
        {"a file goes", [this](QList<kivara::Content> &) { return QFile::remove(path(QStringLiteral("3.m4v"))); }},
        {"it comes back", [this](QList<kivara::Content> &) { return file(QStringLiteral("3.m4v")); }},
        {"the last file goes",
         [this, count](QList<kivara::Content> &) { return QFile::remove(path(QStringLiteral("%1.m4v").arg(count))); }},
        {"a row is renamed",
         [](QList<kivara::Content> &r) {
             // No row has been removed yet, so index 4 is the row with id 5.
             r[4].name = "renamed";
             return true;
         }},
        {"the first row goes",
         [](QList<kivara::Content> &r) {
             r.removeFirst();
             return true;
         }},
        {"two rows change places",
         [](QList<kivara::Content> &r) {
             // After id 1 was removed, indices 1 and 2 hold ids 3 and 4, giving the order 2, 4, 3,
             // 5, ...
             r.swapItemsAt(1, 2);
             return true;
         }},
        {"a row names another file",
         [this](QList<kivara::Content> &r) {
             // Index 0 now holds id 2, whose own file still exists.
             r[0].source = path(QStringLiteral("spare.m4v")).toStdString();
             return true;
         }},
        {"a row comes in front",
         [this](QList<kivara::Content> &r) {
             // Id 99 names 1.m4v, whose row was removed earlier but whose file is still there.
             r.prepend(videoRow(99, path(QStringLiteral("1.m4v"))));
             return true;
         }},
        {"every file goes", [this](QList<kivara::Content> &) { return QDir(dir.path()).removeRecursively(); }},
        {"one comes back",
         [this](QList<kivara::Content> &) { return QDir().mkpath(dir.path()) && file(QStringLiteral("5.m4v")); }},
    };

    Playlist playlist = build(rows);
    expectAsLookedUp(rows, playlist);
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        ASSERT_TRUE(change.apply(rows));
        // Every rebuild passes the playlist it replaces, and the result must still match the
        // one-by-one lookup.
        playlist = build(rows, playlist);
        expectAsLookedUp(rows, playlist);
    }
}

} // namespace
