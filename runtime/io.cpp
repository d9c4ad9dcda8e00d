/*
 * Turns read, pread, write and pwrite into calls that go on until the whole buffer is done. The
 * four public functions only choose between positioned and sequential access; two private loops do
 * the work, and a negative offset is their sign for sequential.
 */
#include "runtime/io.h"

#include <unistd.h>

#include <cerrno>

namespace {

// offset < 0 means the descriptor's own position.
ssize_t ReadLoop(int fd, void* buf, size_t n, off_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
        // After 100 of 300 bytes at offset 1000, the next pread asks for 200 bytes at 1100.
        const ssize_t r = offset < 0
                              ? ::read(fd, p + done, n - done)
                              : ::pread(fd, p + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

ssize_t WriteLoop(int fd, const void* buf, size_t n, off_t offset) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = offset < 0
                              ? ::write(fd, p + done, n - done)
                              : ::pwrite(fd, p + done, n - done, offset + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A write that stores nothing ends the loop, so callers must compare the result with n,
        // not just test for -1.
        if (w <= 0) {
            return done == 0 ? w : static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t ReadFull(int fd, void* buf, size_t n) {
    return ReadLoop(fd, buf, n, -1);
}

ssize_t PreadFull(int fd, void* buf, size_t n, off_t offset) {
    // Refused here, because ReadLoop would take a negative offset as a sequential read.
    return offset < 0 ? -1 : ReadLoop(fd, buf, n, offset);
}

ssize_t WriteFull(int fd, const void* buf, size_t n) {
    return WriteLoop(fd, buf, n, -1);
}

ssize_t PwriteFull(int fd, const void* buf, size_t n, off_t offset) {
    return offset < 0 ? -1 : WriteLoop(fd, buf, n, offset);
}
