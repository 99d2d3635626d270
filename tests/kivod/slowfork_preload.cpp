// Preloaded into a kivod under test: after every fork() the daemon itself
// pauses for KIVOD_TEST_FORK_PAUSE_MS (300 ms when unset) before it goes on,
// as it may when a busy board's scheduler runs the child first. A kill of
// the daemon in that pause lands between the fork and whatever the daemon
// does next for its child; a child that waits for its parent to release it
// is then never released.
#include <dlfcn.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" pid_t fork()
{
    using Fork = pid_t (*)();
    static const Fork realFork = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
    const pid_t pid = realFork();
    if (pid > 0) {
        const int saved = errno;
        const char *text = std::getenv("KIVOD_TEST_FORK_PAUSE_MS");
        const long pauseMs = text && *text ? std::atol(text) : 300;
        timespec pause {pauseMs / 1000, (pauseMs % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        errno = saved;
    }
    return pid;
}
