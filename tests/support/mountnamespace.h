#pragma once

// The test program's own mount namespace, its mounts private: what a test
// mounts (a loop card, a tmpfs, a file over /etc/hosts) is seen only by the
// program and the processes it starts, and goes when the test unmounts it.
// In the system's namespace, any namespace made meanwhile by another
// process (unshare(CLONE_NEWNS), a service with private mounts) takes a
// copy of the mount, which keeps the card's file system alive after the
// test unmounted it: a mount of the same image then gets that old file
// system back.
//
// The shared main (qttestmain.cpp) enters it first thing; a program with a
// main of its own that mounts calls enterOwn() there, before any thread
// starts: a thread keeps the namespace it started in, and so do the
// processes it starts. A test program that the test starts again (a child
// of the same binary) stays in the namespace its parent made.
//
// It takes root's powers; without them every mount fails anyway, and the
// tests that need one skip.

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace mountnamespace {

// Tells a child of the program which namespace is the program's own.
constexpr const char *kVariable = "KIVOD_TEST_MOUNT_NAMESPACE";

struct State
{
    bool tried = false;
    // The namespace entered ("mnt:[4026532311]"); empty when none was.
    QByteArray own;
    QString reason = QStringLiteral("the program did not enter one (mountnamespace::enterOwn() was not called)");
};

inline State &state()
{
    static State instance;
    return instance;
}

// The calling thread's mount namespace; empty when it cannot be read.
inline QByteArray current()
{
    char link[64];
    const ssize_t length = ::readlink("/proc/thread-self/ns/mnt", link, sizeof link);
    return length > 0 ? QByteArray(link, int(length)) : QByteArray();
}

inline bool fail(const char *what)
{
    state().reason = QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

// Whether the calling thread is in the program's own namespace afterwards.
// Once is enough: later calls only say so.
inline bool enterOwn()
{
    State &s = state();
    if (s.tried)
        return !s.own.isEmpty() && current() == s.own;
    s.tried = true;
    const QByteArray inherited = qgetenv(kVariable);
    if (!inherited.isEmpty() && inherited == current()) {
        s.own = inherited;
        return true;
    }
    if (::unshare(CLONE_NEWNS) != 0)
        return fail("unshare(CLONE_NEWNS)");
    // Nothing propagates either way: what is mounted here stays here, and
    // what others mount or unmount does not reach in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("making the namespace's mounts private");
    s.own = current();
    if (s.own.isEmpty())
        return fail("reading /proc/thread-self/ns/mnt");
    qputenv(kVariable, s.own);
    return true;
}

// Whether the calling thread is in the program's own namespace, where a
// test may mount.
inline bool isOwn()
{
    return !state().own.isEmpty() && current() == state().own;
}

// Whether the program tried to enter its own namespace and could not (no
// right to: a mount fails too, and the test skips), rather than never
// tried or mounting from a thread outside it (a fault of the test).
inline bool couldNotEnter()
{
    return state().tried && state().own.isEmpty();
}

// Why the calling thread is not in the program's own namespace.
inline QString whyNotOwn()
{
    if (!state().own.isEmpty())
        return QStringLiteral("the thread is in %1, not in the program's own %2 (it started before the program "
                              "entered it)")
                .arg(QString::fromLatin1(current()), QString::fromLatin1(state().own));
    return QStringLiteral("no mount namespace of the program's own: ") + state().reason;
}

} // namespace mountnamespace
