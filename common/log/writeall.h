#pragma once

#include <cstddef>

// Writes all of `data` to the descriptor, going on after interrupted and
// partial writes; false, with errno, when the descriptor takes no more (a
// full card, a closed output).
bool writeAll(int fd, const char *data, std::size_t size);
