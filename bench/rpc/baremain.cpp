// The bare server in a process of its own, as the daemon is: the driver's
// client threads and the server then never share a process, so neither side
// of the comparison is favoured by it.
//
//   bench_rpc_bare <port> <answers file>
//
// Serves until SIGTERM or SIGINT.

#include "bench/rpc/bareserver.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_rpc_bare <port> <answers file>\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port >= 65536) {
        std::fprintf(stderr, "bench_rpc_bare: invalid port %s\n", argv[1]);
        return 2;
    }
    BareAnswers answers;
    if (!readBareAnswers(argv[2], answers))
        return 1;

    // Blocked before any thread starts, so that every thread inherits the
    // mask and only sigwait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    BareServer server(std::move(answers));
    if (!server.start(port))
        return 1;
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
