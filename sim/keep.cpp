// --keep: after the run, the sandbox's file tree as plain files (flash
// partitions as files of their size, logs, /tmp, /sim/events). Only the
// root's own file system is copied: /proc and the host's read-only mounts
// are left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/launcher.h"

namespace devsim {

void KeepTree(int keepFd) {
    const int rootFd = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(rootFd, &st);
    CopyTree(rootFd, keepFd, st.st_dev, false);
    close(rootFd);
}

}  // namespace devsim
