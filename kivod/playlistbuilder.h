#pragma once

#include "schema/kivara_types.h"

#include <QList>
#include <QPair>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// One rebuild of a playlist from the store's rows: the videos whose files
// exist (QFileInfo::isFile() of their source), each with the local file URL
// of its absolute path.
//
// A rebuild runs under the playlist mutex at the end of every pass and
// nearly always finds the rows and files of the pass before. So the
// directories of the videos are listed once instead of each file being
// looked up on its own, and the previous playlist's entries are taken over
// while the rows match them, so that nothing is copied or formatted again.
class PlaylistBuilder
{
public:
    // The local file URL handed out, as its text, and the stored row.
    using Entry = QPair<std::string, kivara::Content>;
    using Playlist = QList<Entry>;

    // A directory is listed when at least this many videos of the rows lie
    // in it; fewer are cheaper to look up one by one.
    static constexpr int kListedFrom = 8;

    // `rows`: those of the rebuild (only the videos among them are looked
    // at); `previous`: the playlist that the rebuild replaces.
    PlaylistBuilder(QList<kivara::Content> rows, Playlist previous);

    // Whether the row's source is a file (QFileInfo::isFile()), looked up
    // now: what a rebuild tells of each row. An entry is handed out only
    // once its file is found as it was stored (CardFile::isWhole).
    static bool hasFile(const kivara::Content &row);

    // Appends the video rows[row] when its file exists; true then.
    bool appendVideoContent(int row);

    Playlist playlist() const;

private:
    enum class FileState : char { Unknown, File, NoFile };
    // The file names looked for in one directory, with their rows.
    using Wanted = std::vector<std::pair<std::string_view, int>>;

    void listDirectories();
    static void listDirectory(const std::string &directory, Wanted &wanted, std::vector<FileState> &files);
    bool isFile(int row) const;
    std::string urlText(const std::string &source);

    QList<kivara::Content> m_rows;
    // What the listings told of each row's file; Unknown ones are looked up
    // alone.
    std::vector<FileState> m_files;
    Playlist m_previous;
    // While the rows match m_previous, the entries are those of m_previous
    // up to m_kept; from the first row that does not, m_built holds them.
    int m_kept = 0;
    bool m_diverged = false;
    Playlist m_built;
    // The URL texts of m_previous by source, made at the first row that
    // does not match.
    std::unordered_map<std::string, int> m_previousBySource;
};
