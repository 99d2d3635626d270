#pragma once

// A weak uplink on this machine: the test program's own network namespace,
// whose loopback carries the bytes sent to one port at a chosen rate, in
// Ethernet-sized packets, as a shop's slow line would; what comes back (the
// acknowledgements, the answer) passes unshaped, as over a line's downlink.
// Nothing outside the program sees the namespace, so tests that run at once
// never share a link.
//
//   int main(int argc, char **argv) { return shapedlink::main(argc, argv); }
//   ...
//   if (!shapedlink::isAvailable())
//       GTEST_SKIP() << shapedlink::unavailableReason();
//   ASSERT_TRUE(shapedlink::shape(server.port(), 8 * 1024));
//   ... a client sends to server.port() at 8 KiB/s ...
//   shapedlink::setUp(false); // the link dies
//
// It takes root's powers (a namespace, tc); without them every test that
// needs it skips.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace shapedlink {

// The test cases of a client on the link: a rate, and a body that takes
// this long to leave at that rate.
struct Case
{
    const char *name;
    qint64 bytesPerSecond;
    int seconds;
    // What the client's URL names the server by.
    const char *host = "127.0.0.1";
    qint64 bodyBytes() const { return bytesPerSecond * seconds; }
};

inline void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// Each rate with a small body, which the system takes whole at once, and a
// large one, which it takes in parts at the higher rates: both far longer
// to leave than the inactivity time-out and the rate window below. The
// server named by its host name once, as a device names its servers.
inline const std::vector<Case> &cases()
{
    static const std::vector<Case> all{
        {"at2KiBpsSmall", 2 * 1024, 4},   {"at2KiBpsLarge", 2 * 1024, 10},
        {"at8KiBpsSmall", 8 * 1024, 4},   {"at8KiBpsLarge", 8 * 1024, 10},
        {"at32KiBpsSmall", 32 * 1024, 4}, {"at32KiBpsLarge", 32 * 1024, 10},
        {"at8KiBpsByHostName", 8 * 1024, 4, "localhost"},
    };
    return all;
}

// The bounds the clients get on the link: a packet leaves every 0.7 s at
// 2 KiB/s, so an acknowledgement comes well within the time-out at every
// rate, while the body's tail in the system's buffer takes longer.
constexpr int InactivityMs = 2000;
constexpr int RateWindowMs = 2000;
// A quarter of the link's rate.
constexpr qint64 floorOf(qint64 bytesPerSecond)
{
    return bytesPerSecond / 4;
}

// A link that dies: a body of 12 s at 8 KiB/s, and the link down after
// 1.5 s of it. The request must end within one time-out or window after
// that, and the poll that saw the last acknowledgement.
constexpr qint64 DyingLinkRate = 8 * 1024;
constexpr qint64 DyingLinkBody = 12 * DyingLinkRate;
constexpr int DiesAfterMs = 1500;
constexpr int EndsAfterDeathWithinMs = (InactivityMs > RateWindowMs ? InactivityMs : RateWindowMs) + 1000;

// A line with more of a real one's traits: a drop-tail queue before the
// shaped direction, which is the uplink (bytes to the port) or the downlink
// (bytes from it).
struct Line
{
    qint64 bytesPerSecond = 0;
    // 0: the system's own (1000 packets).
    qint64 queueBytes = 0;
    bool downlink = false;
};

struct State
{
    bool available = false;
    // The shaping last made, and whether an outage holds it.
    Line line;
    bool outage = false;
    QString reason = QStringLiteral("the network namespace was not set up (shapedlink::main not called)");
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
    return "no shaped link here: " + state().reason.toStdString();
}

// Runs a program of iproute2 without a shell and waits for it; whether it
// exited with 0. Its own error messages reach the test's output, unless
// quiet (a failure that is expected).
inline bool run(const QList<QByteArray> &arguments, bool quiet = false)
{
    std::vector<char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int result = -1;
    // As root's PATH would have it, whatever the test's has.
    for (const QByteArray &directory : {QByteArray("/usr/sbin/"), QByteArray("/sbin/"), QByteArray("/usr/bin/")}) {
        const QByteArray path = directory + arguments.first();
        if (::access(path.constData(), X_OK) == 0) {
            result = posix_spawn(&child, path.constData(), &actions, nullptr, argv.data(), environ);
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (result != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (quiet)
            return false;
        state().reason = QStringLiteral("\"%1\" failed").arg(QString::fromLatin1(arguments.join(' ')));
        return false;
    }
    return true;
}

// The link up or down; down, nothing passes either way.
inline bool setUp(bool up)
{
    return run({"ip", "link", "set", "lo", up ? "up" : "down"});
}

// The queue of class 1:n, made anew, empty: what waited in it is lost, and
// no system learns of it.
inline bool makeQueue(const Line &line, int n)
{
    const QByteArray parent = "1:" + QByteArray::number(n);
    const QByteArray handle = QByteArray::number(n) + "0:";
    run({"tc", "qdisc", "del", "dev", "lo", "parent", parent, "handle", handle}, true);
    if (n == 1 && line.queueBytes > 0)
        return run({"tc", "qdisc", "add", "dev", "lo", "parent", parent, "handle", handle, "bfifo", "limit",
                    QByteArray::number(line.queueBytes)});
    // The system's own queue holds 1000 packets (loopback's txqueuelen).
    return run({"tc", "qdisc", "add", "dev", "lo", "parent", parent, "handle", handle, "pfifo", "limit",
                n == 1 ? "1000" : "10000"});
}

// Bytes of the line's direction leave at its rate (with a burst of one
// packet), all others at once. Replaces any earlier shaping.
inline bool shape(quint16 port, const Line &line)
{
    const QByteArray rate = QByteArray::number(line.bytesPerSecond) + "bps";
    // None is there at first.
    run({"tc", "qdisc", "del", "dev", "lo", "root"}, true);
    bool done = setUp(true) && run({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "2"})
        && run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", rate, "ceil",
                rate, "burst", "1600", "cburst", "1600", "quantum", "1514"})
        && run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", "1gbit",
                "quantum", "60000"})
        // Where an outage holds everything (see setOutage).
        && run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:3", "htb", "rate", "8bit", "ceil",
                "8bit", "burst", "1600", "cburst", "1600", "quantum", "1514"})
        && run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "2", "u32", "match",
                "ip", line.downlink ? "sport" : "dport", QByteArray::number(port), "0xffff", "flowid", "1:1"});
    for (int n = 1; done && n <= 3; ++n)
        done = makeQueue(line, n);
    if (done) {
        state().line = line;
        state().outage = false;
    }
    return done;
}

// Bytes to port leave at bytesPerSecond, all others at once.
inline bool shape(quint16 port, qint64 bytesPerSecond)
{
    Line line;
    line.bytesPerSecond = bytesPerSecond;
    return shape(port, line);
}

// An outage of the link last shaped, as when a line loses its carrier
// further on: nothing passes either way, what was on its way is lost, and
// so is what is sent into it meanwhile; but the systems never learn of it,
// so TCP retransmits and backs off as it would over such a line (a link
// that is down, or a queue here that drops, tells TCP at once, and it tries
// again every 0.5 s without backing off). Everything is held in a class of
// its own while the outage lasts, and dropped from there at its end.
inline bool setOutage(bool on)
{
    if (on == state().outage)
        return true;
    state().outage = on;
    if (on)
        return run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                    "match", "u32", "0", "0", "flowid", "1:3"})
            && makeQueue(state().line, 1) && makeQueue(state().line, 2);
    return run({"tc", "filter", "del", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1"})
        && makeQueue(state().line, 3);
}

// The rate of the shaped port from now on, what is queued included.
inline bool changeRate(qint64 bytesPerSecond)
{
    const QByteArray rate = QByteArray::number(bytesPerSecond) + "bps";
    return run({"tc", "class", "change", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", rate, "ceil",
                rate, "burst", "1600", "cburst", "1600", "quantum", "1514"});
}

// This namespace's TCP sockets whose peer is port (the clients' ends of
// connections to a server there), a closing one included as long as the
// system may still deliver what it queued (not once in TIME-WAIT).
inline int connectionsTo(quint16 port)
{
    int found = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the column names
        while (!file.atEnd()) {
            // "sl local_address rem_address st ...", addresses as HEX:PORT
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            const QByteArray remote = fields.value(2);
            const int colon = remote.lastIndexOf(':');
            bool ok = false;
            const bool toPort = colon > 0 && remote.mid(colon + 1).toUShort(&ok, 16) == port && ok;
            // 06 TIME-WAIT, 07 CLOSE
            if (toPort && fields.value(3) != "06" && fields.value(3) != "07")
                ++found;
        }
    }
    return found;
}

// Takes the link down once this thread's event loop ran for DiesAfterMs,
// and runs it until ended() holds (at most waitMs); how many ms after the
// link died it did, -1 when it did not, or did before. The link is up
// again afterwards.
template <typename Ended>
qint64 msecsFromDeathToEnd(Ended ended, int waitMs = 30000)
{
    QElapsedTimer died;
    QTimer::singleShot(DiesAfterMs, [&died] {
        EXPECT_TRUE(setUp(false)) << unavailableReason();
        died.start();
    });
    const bool done = QTest::qWaitFor(ended, waitMs);
    const qint64 after = done && died.isValid() ? died.elapsed() : -1;
    setUp(true);
    return after;
}

// Outages of a few seconds in the middle of a body, on a line with a queue
// of two seconds at its rate, and the bounds the clients get there: the
// time-out as above, which each outage outlasts, so that without the wait
// for TCP's retransmission the time-out would end the request; and a rate
// window longer than an outage and TCP's back-off after it, so that the
// floor ends only a link that stays dead.
struct OutageCase
{
    const char *name;
    qint64 bytesPerSecond;
    int outageMs;
    // The outage begins this long after the request, and the body takes
    // ten seconds more than that to leave at the rate.
    static constexpr int StartsAfterMs = 3000;
    qint64 bodyBytes() const { return bytesPerSecond * (StartsAfterMs / 1000 + 10); }
};

inline void PrintTo(const OutageCase &c, std::ostream *out)
{
    *out << c.name;
}

// An answer's sender backs off where this side cannot see it: outages as
// long as the time-out, which is what an answer waits out.
inline const std::vector<OutageCase> &downlinkOutageCases()
{
    static const std::vector<OutageCase> all{
        {"at2KiBpsFor2s", 2 * 1024, 2000},
        {"at8KiBpsFor2s", 8 * 1024, 2000},
    };
    return all;
}

inline const std::vector<OutageCase> &outageCases()
{
    static const std::vector<OutageCase> all{
        {"at2KiBpsFor3s", 2 * 1024, 3000},
        {"at8KiBpsFor3s", 8 * 1024, 3000},
        {"at8KiBpsFor5s", 8 * 1024, 5000},
    };
    return all;
}

constexpr int OutageRateWindowMs = 12000;
constexpr qint64 outageFloorOf(qint64 bytesPerSecond)
{
    return bytesPerSecond / 8;
}

inline Line outageLine(qint64 bytesPerSecond, bool downlink = false)
{
    Line line;
    line.bytesPerSecond = bytesPerSecond;
    line.queueBytes = qMax<qint64>(3 * 1514, 2 * bytesPerSecond);
    line.downlink = downlink;
    return line;
}

// Runs this thread's event loop until ended() holds (at most waitMs), with
// an outage of outageMs that begins OutageCase::StartsAfterMs from now
// (none ends it when outageMs is negative); how many ms after the outage
// began ended() held, -1 when it did not, or did before. The link is
// given back afterwards.
template <typename Ended>
qint64 msecsFromOutageToEnd(int outageMs, Ended ended, int waitMs)
{
    QElapsedTimer began;
    // Timers of this context end with it, whenever ended() held.
    QObject context;
    QTimer::singleShot(OutageCase::StartsAfterMs, &context, [&began, &context, outageMs] {
        EXPECT_TRUE(setOutage(true)) << unavailableReason();
        began.start();
        if (outageMs >= 0)
            QTimer::singleShot(outageMs, &context, [] { EXPECT_TRUE(setOutage(false)) << unavailableReason(); });
    });
    const bool done = QTest::qWaitFor(ended, waitMs);
    const qint64 after = done && began.isValid() ? began.elapsed() : -1;
    setOutage(false);
    return after;
}

// Enters a network namespace of the process's own and brings its loopback
// up with a 1500-byte MTU and one packet per segment (loopback's system
// otherwise hands the link segments of up to 64 KiB, which would leave in
// bursts of many seconds at these rates). Must come before any thread
// starts: a thread keeps the namespace it started in.
inline bool enterOwnNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        state().reason = QStringLiteral("unshare(CLONE_NEWNET) failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    state().available = setUp(true) && run({"ip", "link", "set", "lo", "mtu", "1500"})
        && run({"ip", "link", "set", "lo", "gso_max_segs", "1"});
    return state().available;
}

// The main of a test program on the link.
inline int main(int argc, char **argv)
{
    enterOwnNetwork();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace shapedlink
