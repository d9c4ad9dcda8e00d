#pragma once
// The loop of a FUSE file system that init mounted on a /dev/fuse descriptor
// (the /proc server and the node server).
#define FUSE_USE_VERSION 31
#include <fuse.h>

namespace devsim {

// Serves ops on fuseFd until the connection ends; false when it cannot start.
bool ServeFuse(const fuse_operations& ops, const char* name, int fuseFd);

}  // namespace devsim
