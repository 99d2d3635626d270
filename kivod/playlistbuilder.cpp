#include "kivod/playlistbuilder.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

// A listing stops after this many entries per name looked for (plus the
// slack), so that a directory full of other files costs no more than
// looking the names up one by one; the names it did not reach are.
constexpr size_t kEntriesPerName = 16;
constexpr size_t kEntrySlack = 64;

bool isAscii(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

} // namespace

// Sets the states of the wanted rows as one listing of `directory` tells
// them: a regular file exists; any other type of entry, or no entry, is
// not a file. What it leaves open stays Unknown: a symbolic link (whose
// target decides), an entry of unknown type, the names of a listing that
// broke off or of a directory that cannot be both read and searched (only
// a search reaches a file by its path).
void PlaylistBuilder::listDirectory(const std::string &directory, Wanted &wanted, std::vector<FileState> &files)
{
    DIR *listing = ::opendir(directory.c_str());
    if (!listing)
        return;
    std::sort(wanted.begin(), wanted.end());
    size_t left = wanted.size();
    bool complete = ::faccessat(::dirfd(listing), ".", X_OK, AT_EACCESS) == 0;
    size_t budget = kEntriesPerName * wanted.size() + kEntrySlack;
    std::vector<bool> found(wanted.size(), false);
    while (complete && left > 0) {
        if (budget-- == 0) {
            complete = false;
            break;
        }
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            complete = errno == 0;
            break;
        }
        const std::string_view name(entry->d_name);
        auto match = std::lower_bound(wanted.begin(), wanted.end(), name,
                                      [](const Wanted::value_type &w, std::string_view n) { return w.first < n; });
        for (; match != wanted.end() && match->first == name; ++match) {
            const size_t at = size_t(match - wanted.begin());
            if (found[at])
                continue;
            found[at] = true;
            --left;
            if (entry->d_type == DT_REG)
                files[size_t(match->second)] = FileState::File;
            else if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
                files[size_t(match->second)] = FileState::NoFile;
        }
    }
    ::closedir(listing);
    if (!complete)
        return;
    for (size_t at = 0; at < wanted.size(); ++at) {
        if (!found[at])
            files[size_t(wanted[at].second)] = FileState::NoFile;
    }
}

PlaylistBuilder::PlaylistBuilder(QList<kivara::Content> rows, Playlist previous)
    : m_rows(std::move(rows)), m_files(size_t(m_rows.size()), FileState::Unknown), m_previous(std::move(previous))
{
    listDirectories();
}

void PlaylistBuilder::listDirectories()
{
    // By the path that QFileInfo hands to the system (the source's own
    // bytes when it is ASCII), split at its last slash; a relative path or
    // one that does not end in a file name is looked up alone.
    std::vector<QByteArray> encoded;
    encoded.reserve(size_t(m_rows.size()));
    std::vector<std::pair<std::string_view, Wanted>> directories;
    for (int row = 0; row < m_rows.size(); ++row) {
        const kivara::Content &content = m_rows.at(row);
        if (content.type != kivara::ContentType::VIDEO)
            continue;
        std::string_view path(content.source);
        if (!isAscii(content.source)) {
            encoded.push_back(QFile::encodeName(QString::fromStdString(content.source)));
            path = std::string_view(encoded.back().constData(), size_t(encoded.back().size()));
        }
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
            continue;
        const size_t slash = path.rfind('/');
        const std::string_view name = path.substr(slash + 1);
        if (name.empty() || name == "." || name == "..")
            continue;
        const std::string_view directory = path.substr(0, slash == 0 ? 1 : slash);
        auto same = std::find_if(directories.begin(), directories.end(),
                                 [directory](const auto &d) { return d.first == directory; });
        if (same == directories.end())
            same = directories.emplace(directories.end(), directory, Wanted());
        same->second.emplace_back(name, row);
    }
    for (auto &directory : directories) {
        if (directory.second.size() >= size_t(kListedFrom))
            listDirectory(std::string(directory.first), directory.second, m_files);
    }
}

bool PlaylistBuilder::isFile(int row) const
{
    switch (m_files[size_t(row)]) {
    case FileState::File:
        return true;
    case FileState::NoFile:
        return false;
    case FileState::Unknown:
        break;
    }
    return hasFile(m_rows.at(row));
}

bool PlaylistBuilder::hasFile(const kivara::Content &row)
{
    return QFileInfo(QString::fromStdString(row.source)).isFile();
}

bool PlaylistBuilder::appendVideoContent(int row)
{
    if (!isFile(row))
        return false;
    const kivara::Content &content = m_rows.at(row);
    if (!m_diverged) {
        if (m_kept < m_previous.size() && m_previous.at(m_kept).second == content) {
            ++m_kept;
            return true;
        }
        m_diverged = true;
        m_built = m_previous.mid(0, m_kept);
    }
    m_built.append(Entry(urlText(content.source), content));
    return true;
}

std::string PlaylistBuilder::urlText(const std::string &source)
{
    // The URL of an absolute path depends on nothing else.
    const bool absolute = !source.empty() && source.front() == '/';
    if (absolute) {
        if (m_previousBySource.empty()) {
            for (int i = 0; i < m_previous.size(); ++i)
                m_previousBySource.emplace(m_previous.at(i).second.source, i);
        }
        const auto previous = m_previousBySource.find(source);
        if (previous != m_previousBySource.end())
            return m_previous.at(previous->second).first;
    }
    const QFileInfo file(QString::fromStdString(source));
    return QUrl::fromLocalFile(file.absoluteFilePath()).toString().toStdString();
}

PlaylistBuilder::Playlist PlaylistBuilder::playlist() const
{
    if (m_diverged)
        return m_built;
    if (m_kept == m_previous.size())
        return m_previous;
    return m_previous.mid(0, m_kept);
}
