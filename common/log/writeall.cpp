/*
 * Loops write() until every byte is out, retrying when a signal interrupts it.
 */
#include "common/log/writeall.h"

#include <cerrno>

#include <unistd.h>

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A zero-byte write fails with EIO, so the caller still has an errno to report.
            if (written == 0)
                errno = EIO;
            return false;
        }
        data += written;
        size -= std::size_t(written);
    }
    return true;
}
