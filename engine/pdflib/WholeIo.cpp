/*
 * Reads or writes a descriptor until the whole buffer has passed, repeating calls a signal
 * interrupted and continuing after short transfers.
 */
#include "engine/pdflib/WholeIo.h"

#include <cerrno>

#include <unistd.h>

bool ReadWhole(int fd, void *data, size_t size)
{
    char *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the data ended early; the bytes read so far stay in the buffer, but false is
        // returned.
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteWhole(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write that moves no bytes counts as failure, so the loop cannot spin forever.
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}
