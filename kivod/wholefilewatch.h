#pragma once

#include <QtGlobal>

#include <string>
#include <unordered_map>
#include <unordered_set>

// The video files found whole (CardFile::isWhole), remembered until the
// kernel tells (inotify) of a change of one of them or of a name on its way
// from the root: the player is handed the same files pass after pass, and
// a stat of each, a walk of its whole path, cost more than the rest of an
// answer.
//
// A file is remembered only when the path of its directory is canonical
// and the file is no symbolic link, so that the watched names are the very
// ones its path goes through. Any change of a watched name (a file written,
// cut short, given another attribute, removed or renamed over; a directory
// on the way removed or renamed; the queue of events overflowing, a file
// system unmounted) forgets everything and drops every watch. A file system
// mounted over a directory on the way tells nothing and is not followed.
//
// Not thread-safe: the owner serializes the calls. None of them waits on
// the card but watch() the first time it meets a directory.
class WholeFileWatch
{
public:
    WholeFileWatch() = default;
    ~WholeFileWatch();
    WholeFileWatch(const WholeFileWatch &) = delete;
    WholeFileWatch &operator=(const WholeFileWatch &) = delete;

    // Whether the file at `path` is remembered and nothing on its way has
    // changed since it was looked at. Reads what the kernel told meanwhile.
    bool isKnownWhole(const std::string &path);

    // To be called before the file at `path` is looked at: watches the
    // names on its way, so that a change while it is looked at is told.
    // What remember() takes; 0 when the file cannot be remembered.
    quint64 watch(const std::string &path);

    // The file at `path`, watched with `mark`, was found whole and no
    // symbolic link (isPlainFile()): remembered, unless something changed
    // since watch().
    void remember(const std::string &path, quint64 mark);

    // Whether `path` itself is a regular file, no symbolic link (lstat).
    static bool isPlainFile(const std::string &path);

private:
    void drain();
    void reset();
    // Watches every directory from the root down to `directory`; the
    // watch of `directory`, or -1.
    int watchWay(const std::string &directory);

    int m_fd = -1;
    // Counts the resets: a mark of watch() holds while it stays the same.
    quint64 m_resets = 1;
    std::unordered_set<std::string> m_known;
    // For each watch, the names in it that lie on the way of a watched
    // file; events of other names (a download's ".part" beside the videos)
    // change nothing.
    std::unordered_map<int, std::unordered_set<std::string>> m_names;
    // The directories met, with their watch (-1: not watched, its files
    // are looked at every time).
    std::unordered_map<std::string, int> m_directories;
};
