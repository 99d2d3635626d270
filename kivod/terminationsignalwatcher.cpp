/*
 * Relays SIGTERM and SIGINT through one process-wide socket pair: the handler writes each signal's
 * number as a byte into the first socket, and a QSocketNotifier on the second wakes the event
 * loop, where readSignal() emits terminationRequested. The destructor restores the default actions
 * before closing the sockets, so no handler writes into a closed descriptor.
 */
#include "kivod/terminationsignalwatcher.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends stay -1 while no watcher holds the pair; a first end of 0 or more means one does.
int g_sockets[2] = {-1, -1};
const int kWatchedSignals[] = {SIGTERM, SIGINT};

extern "C" void forwardSignal(int signalNumber)
{
    // Restored afterwards so the interrupted code does not see the write's errno.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Async-signal-safe; a full socket means a termination is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(g_sockets[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignalWatcher::TerminationSignalWatcher(QObject *parent)
    : QObject(parent)
{
    if (g_sockets[0] >= 0) {
        qWarning() << "Termination signals are already watched";
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_sockets) != 0) {
        qWarning() << "Cannot watch termination signals:" << QString::fromLocal8Bit(std::strerror(errno))
                   << "- a termination signal ends the process at once, without its orderly shutdown";
        g_sockets[0] = g_sockets[1] = -1;
        return;
    }
    ::fcntl(g_sockets[0], F_SETFL, ::fcntl(g_sockets[0], F_GETFL) | O_NONBLOCK);

    m_notifier = new QSocketNotifier(g_sockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignalWatcher::readSignal);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls of other threads go on where possible.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kWatchedSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignalWatcher::~TerminationSignalWatcher()
{
    // A watcher whose set-up failed or was refused owns nothing and leaves the first watcher's
    // sockets open.
    if (!m_notifier)
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kWatchedSignals)
        ::sigaction(signalNumber, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_sockets[0]);
    ::close(g_sockets[1]);
    g_sockets[0] = g_sockets[1] = -1;
}

void TerminationSignalWatcher::readSignal()
{
    unsigned char byte = 0;
    // One byte per activation; any further bytes keep the socket readable and activate the
    // notifier again.
    if (::read(g_sockets[1], &byte, 1) != 1)
        return;
    emit terminationRequested(byte);
}
