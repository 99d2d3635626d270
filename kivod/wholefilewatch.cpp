#include "kivod/wholefilewatch.h"

#include <QDebug>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What can change what a name on the way stands for: names made, removed
// and renamed, and the directory itself removed or renamed. The writes of
// the files beside it (the store's database in the data home) are not
// asked for.
constexpr uint32_t kWay = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF
        | IN_ONLYDIR | IN_MASK_ADD;
// In a video's own directory also the bytes and attributes of its files
// (the recorded size among them).
constexpr uint32_t kFiles = kWay | IN_MODIFY | IN_ATTRIB;

// Events after which nothing watched can be trusted: the kernel dropped
// some, or a watch went with its directory or file system.
constexpr uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;

// Far more than the videos of any playlist; a bound all the same.
constexpr size_t kMostKnown = 4096;

} // namespace

WholeFileWatch::~WholeFileWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool WholeFileWatch::isKnownWhole(const std::string &path)
{
    drain();
    return m_known.count(path) > 0;
}

quint64 WholeFileWatch::watch(const std::string &path)
{
    drain();
    const size_t slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos || slash + 1 == path.size())
        return 0;
    if (m_fd < 0) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0) {
            // The user's inotify instances are all taken: every answer
            // looks at its file, as without the watch.
            const int error = errno;
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                qWarning() << "Cannot watch the video files:" << strerror(error)
                           << "- each is looked at on the card before it is handed out";
            return 0;
        }
    }
    const std::string directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    auto found = m_directories.find(directory);
    if (found == m_directories.end())
        found = m_directories.emplace(directory, watchWay(directory)).first;
    if (found->second < 0)
        return 0;
    m_names[found->second].insert(path.substr(slash + 1));
    return m_resets;
}

void WholeFileWatch::remember(const std::string &path, quint64 mark)
{
    drain();
    if (mark == 0 || mark != m_resets)
        return;
    if (m_known.size() >= kMostKnown)
        m_known.clear();
    m_known.insert(path);
}

bool WholeFileWatch::isPlainFile(const std::string &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void WholeFileWatch::drain()
{
    if (m_fd < 0)
        return;
    alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0 && errno == EAGAIN)
            return;
        if (length <= 0) {
            reset();
            return;
        }
        for (const char *at = buffer; at < buffer + length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(at);
            at += sizeof(struct inotify_event) + event->len;
            // A change of the directory itself (no name) or of a name on a
            // watched file's way: what was found may no longer hold.
            bool changed = (event->mask & kLost) != 0 || event->len == 0;
            if (!changed) {
                const auto names = m_names.find(event->wd);
                changed = names != m_names.end() && names->second.count(event->name) > 0;
            }
            if (changed) {
                // The rest of this read belongs to the watches dropped here.
                reset();
                return;
            }
        }
    }
}

void WholeFileWatch::reset()
{
    // A directory on the way may now be another one: its watches are of
    // the one that was there, so they all go, and the next look at a file
    // watches its way anew.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    ++m_resets;
    m_known.clear();
    m_names.clear();
    m_directories.clear();
}

int WholeFileWatch::watchWay(const std::string &directory)
{
    // Each name is watched in its directory before the directory it names
    // is: a swap of a directory on the way, from here on, is told.
    // The masks add up: a directory on the way of one file may hold
    // another.
    const auto maskOf = [&](size_t end) { return end >= directory.size() ? kFiles : kWay; };
    int watchOf = ::inotify_add_watch(m_fd, "/", directory == "/" ? kFiles : kWay);
    size_t begin = 1;
    while (watchOf >= 0 && begin < directory.size()) {
        size_t end = directory.find('/', begin);
        if (end == std::string::npos)
            end = directory.size();
        m_names[watchOf].insert(directory.substr(begin, end - begin));
        watchOf = ::inotify_add_watch(m_fd, directory.substr(0, end).c_str(), maskOf(end));
        begin = end + 1;
    }
    // The watches follow symbolic links; the names watched are those of
    // the way only when there was none on it.
    char resolved[PATH_MAX];
    if (watchOf < 0 || ::realpath(directory.c_str(), resolved) == nullptr || directory != resolved)
        return -1;
    return watchOf;
}
