#pragma once

// A program the benchmark starts and always ends: started without a shell,
// its output sent to a file, and killed by the kernel should the driver die
// before it could stop it.

#include "bench/support/drivers.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { stop(); }

    // Starts program with the arguments, the driver's environment plus the
    // given variables, standard output and error appended to outputFile.
    bool start(const std::string &program, const std::vector<std::string> &arguments,
               const std::map<std::string, std::string> &environment, const std::string &outputFile)
    {
        std::vector<std::string> argumentTexts{program};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());

        std::map<std::string, std::string> merged;
        for (char **entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos)
                merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto &variable : environment)
            merged[variable.first] = variable.second;
        std::vector<std::string> environmentTexts;
        for (const auto &variable : merged)
            environmentTexts.push_back(variable.first + "=" + variable.second);

        // Everything the child needs is made before fork: after it, only
        // async-signal-safe calls.
        std::vector<char *> argv;
        for (std::string &text : argumentTexts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &text : environmentTexts)
            envp.push_back(text.data());
        envp.push_back(nullptr);

        const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (output < 0)
            return false;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(output);
            return false;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            const int input = ::open("/dev/null", O_RDONLY);
            ::dup2(input, STDIN_FILENO);
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            // Nothing of the driver (its listening sockets above all) lives
            // on in the child.
            for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
                ::close(fd);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
        m_pid = pid;
        m_exited = false;
        return true;
    }

    pid_t pid() const { return m_pid; }

    // True while the process runs; reaps it once it has ended.
    bool running()
    {
        if (m_pid <= 0 || m_exited)
            return false;
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_exited = true;
            m_status = status;
            return false;
        }
        return true;
    }

    // Exit code of an ended process; -1 for one that a signal ended.
    int exitCode() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

    // Waits for the process to end and gives its exit code (-1 for one that
    // a signal ended or that was not started).
    int wait()
    {
        if (m_pid <= 0)
            return -1;
        if (!m_exited) {
            int status = 0;
            if (::waitpid(m_pid, &status, 0) != m_pid)
                return -1;
            m_exited = true;
            m_status = status;
        }
        return exitCode();
    }

    // SIGTERM, then SIGKILL when the process has not ended in time.
    void stop(int timeoutMs = 10000)
    {
        if (!running())
            return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running()) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_exited = true;
            m_status = status;
        }
    }

    // A field of /proc/<pid>/status in kB ("RssAnon", "VmRSS"); -1 when
    // unreadable.
    long statusKb(const std::string &field) const
    {
        return bench::procStatusKb("/proc/" + std::to_string(m_pid) + "/status", field);
    }

    // User and system CPU time the process has used so far, in seconds, to
    // the kernel's clock tick; -1 when unreadable.
    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name in parentheses may hold spaces; the fields that
        // follow it are plain.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // utime and stime are fields 14 and 15 of the line, the 12th and
        // 13th after the name.
        for (int i = 0; i < 11 && fields >> field; ++i) {
        }
        long long user = -1;
        long long system = -1;
        if (!(fields >> user >> system))
            return -1;
        return double(user + system) / double(::sysconf(_SC_CLK_TCK));
    }

private:
    pid_t m_pid = -1;
    bool m_exited = true;
    int m_status = 0;
};
