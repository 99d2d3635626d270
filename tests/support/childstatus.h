#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace childstatus {

// Runs the body in a child process, as a daemon's start of its own; its
// wait status, -1 when no child could be had. The child ends without any
// of this process's clean-up: with the body's exit code, or killed as a
// daemon can be.
inline int statusOfChild(const std::function<int()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

inline std::string describeStatus(int status)
{
    if (status == -1)
        return "no child";
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

} // namespace childstatus
