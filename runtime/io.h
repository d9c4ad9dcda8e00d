#pragma once
// Whole-buffer reads and writes on file descriptors, retrying interrupted and
// short transfers.

#include <sys/types.h>

#include <cstddef>

// Reads until n bytes or the end of the file. Returns the count read (short
// only at the end of the file), or -1 on an error.
ssize_t ReadFull(int fd, void* buf, size_t n);
ssize_t PreadFull(int fd, void* buf, size_t n, off_t offset);

// Writes all n bytes. Returns n on success; on a failure the count stored so
// far, or the failing write's own result (-1 with errno, or 0) when nothing was.
ssize_t WriteFull(int fd, const void* buf, size_t n);
ssize_t PwriteFull(int fd, const void* buf, size_t n, off_t offset);
