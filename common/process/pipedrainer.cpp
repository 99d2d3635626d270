/*
 * Reads a pipe to its end on a detached thread, passing what comes to an optional ForwardedOutput
 * and then closing the descriptor. g_draining counts the reading threads so that at most kMaxPipes
 * run at once; a pipe beyond that count, or one for which no thread starts, is closed at once.
 */
#include "common/process/pipedrainer.h"

#include <QDebug>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace PipeDrainer {

namespace {

std::atomic_int g_draining{0};

void readToEnd(int fd, ForwardedOutput *forward)
{
    for (;;) {
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is the pipe's end once every writer closed it; any other read error also ends the
        // loop.
        if (got <= 0)
            break;
        if (forward)
            forward->pass(buffer, int(got));
    }
    if (forward)
        forward->finish();
    ::close(fd);
}

} // namespace

void drain(int fd, std::unique_ptr<ForwardedOutput> forward)
{
    if (fd < 0)
        return;
    // fetch_add takes a slot before the check, so two callers cannot both get the last one; the
    // one that lost gives its slot back.
    if (g_draining.fetch_add(1) >= kMaxPipes) {
        g_draining.fetch_sub(1);
        qWarning() << "Already" << kMaxPipes << "pipes of ended programs are read on; the output of what"
                   << "another one left running is closed";
        if (forward)
            forward->finish();
        ::close(fd);
        return;
    }
    // The thread waits in read() for the pipe's end.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    try {
        std::thread([fd, forward = std::move(forward)]() mutable {
            readToEnd(fd, forward.get());
            forward.reset();
            g_draining.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &e) {
        g_draining.fetch_sub(1);
        qWarning() << "No thread to read the output of what an ended program left running:" << e.what()
                   << "- its pipe is closed";
        ::close(fd);
    }
}

} // namespace PipeDrainer
