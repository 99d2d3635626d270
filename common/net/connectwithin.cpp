/*
 * Connects through a non-blocking connect() and one poll() bounded by a deadline, then restores
 * the socket's original flags.
 */
#include "common/net/connectwithin.h"

#include <QDeadlineTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

bool connectWithin(int fd, const sockaddr_in &address, int timeoutMs, bool *timedOut)
{
    if (timedOut)
        *timedOut = false;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    // A connect that succeeds at once skips the wait.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS)
            return false;
        const QDeadlineTimer deadline(timeoutMs);
        pollfd entry{fd, POLLOUT, 0};
        int ready = 0;
        do {
            // The deadline keeps EINTR retries within the first timeout rather than restarting it.
            // A negative timeoutMs never expires, and its remainingTime() of -1 makes poll() wait
            // without end.
            ready = ::poll(&entry, 1, static_cast<int>(deadline.remainingTime()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            if (timedOut)
                *timedOut = ready == 0;
            return false;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        // POLLOUT only says the attempt ended, and SO_ERROR tells whether it succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return false;
        if (error != 0) {
            // The caller tells why from errno, as after a connect() that
            // failed at once.
            errno = error;
            return false;
        }
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}
