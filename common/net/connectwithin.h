#pragma once

#include <netinet/in.h>

// Connects the blocking socket fd to address, giving up after timeoutMs, so
// that a peer whose accept queue is full cannot hold the caller for the
// minutes the kernel keeps retrying. The socket is blocking again when this
// returns true. timedOut, when given, tells a time-out from a refusal.
bool connectWithin(int fd, const sockaddr_in &address, int timeoutMs, bool *timedOut = nullptr);
