#pragma once

// Host names of the test's own: in the program's own mount namespace
// (mountnamespace.h) a file of the test's is mounted over /etc/hosts, so
// that names resolve to the loopback addresses the test's servers listen on
// (two servers on one port under two names, as a device's management
// server and report server are). Nothing outside the program sees the
// namespace.
//
//   int main(int argc, char **argv)
//   {
//       hostnames::enterOwn("127.0.0.1 management.test\n127.0.0.2 reports.test\n");
//       return shapedlink::main(argc, argv);
//   }
//   ...
//   if (!hostnames::isAvailable())
//       GTEST_SKIP() << hostnames::unavailableReason();
//
// It takes root's powers (a namespace, a mount); without them every test
// that needs it skips. Must come before any thread starts, like the
// network namespace: a thread keeps the namespace it started in.

#include "tests/support/mountnamespace.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostnames {

struct State
{
    bool available = false;
    QString reason = QStringLiteral("the mount namespace was not set up (hostnames::enterOwn not called)");
};

inline State &state()
{
    static State instance;
    return instance;
}

inline bool isAvailable()
{
    return state().available;
}

inline std::string unavailableReason()
{
    return "no host names of the test's own: " + state().reason.toStdString();
}

inline bool fail(const char *what)
{
    state().reason = QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

// lines in the hosts file's form; "localhost" resolves as before too.
inline bool enterOwn(const QByteArray &lines)
{
    if (!mountnamespace::enterOwn()) {
        state().reason = mountnamespace::whyNotOwn();
        return false;
    }
    char path[] = "/tmp/kivod-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return fail("mkstemp");
    const QByteArray text = "127.0.0.1 localhost\n::1 localhost\n" + lines;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::fchmod(fd, 0644);
    ::close(fd);
    const bool mounted = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    // The mount holds the file; its name is not needed any more.
    ::unlink(path);
    errno = error;
    if (!mounted)
        return fail(written ? "mounting over /etc/hosts" : "writing the hosts file");
    state().available = true;
    return true;
}

} // namespace hostnames
