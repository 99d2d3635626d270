#pragma once

// Takes what a file system has of its room, as a card that filled up: its
// blocks with the data of one file, its inodes with empty files.

#include <QByteArray>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Writes to the open file until nothing fits any more; whether it came to
// that (ENOSPC) rather than to another error.
inline bool fillWithData(int fd)
{
    const QByteArray block(4096, 'x');
    // The file system's size bounds the loop.
    while (::write(fd, block.constData(), size_t(block.size())) == block.size()) {
    }
    const bool full = errno == ENOSPC;
    char byte = 'x';
    // What is left is smaller than a block.
    while (::write(fd, &byte, 1) == 1) {
    }
    return full;
}

// Creates empty files named prefix0, prefix1, ... until no inode is left
// (or no block for the directory to grow); whether it came to ENOSPC. The
// files of an earlier call stay and are passed over.
inline bool fillWithEmptyFiles(const QByteArray &prefix)
{
    // The file system's inode count bounds the loop.
    for (int i = 0;; ++i) {
        const QByteArray path = prefix + QByteArray::number(i);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return errno == ENOSPC;
        ::close(fd);
    }
}
