#pragma once

#include "common/process/forwardedoutput.h"

#include <memory>

// The read end of a pipe whose program has ended while something it left
// running still holds the write end (a background child of a script). The
// pipe must not be closed under it: its next write would meet a closed pipe
// and SIGPIPE would end it, while what a program leaves running is its own.
// A thread of its own reads the pipe to its end: what comes is passed on
// through `forward` (within what is left of its bound) or, without one,
// dropped; then the pipe is closed. At most kMaxPipes are read at once;
// beyond them a pipe is closed at once, with a warning.
namespace PipeDrainer {

constexpr int kMaxPipes = 16;

// Takes the descriptor (closed in every case).
void drain(int fd, std::unique_ptr<ForwardedOutput> forward);

} // namespace PipeDrainer
