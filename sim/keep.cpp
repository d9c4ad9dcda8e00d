// --keep: after the run, the sandbox's file tree as plain files (flash
// partitions as files of their size, logs, /tmp, /mnt/usb, /sim/events).
// Only the device's own file systems are copied: /proc and the host's
// read-only mounts are left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sim/launcher.h"

namespace devsim {

void KeepTree(int keepFd) {
    const int rootFd = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(rootFd, &st);
    CopyTree(rootFd, keepFd, st.st_dev, false);
    close(rootFd);
    // The device's own mounts below the root.
    for (const char* dir : {"tmp", "mnt/usb"}) {
        const int src = open((std::string("/") + dir).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (src < 0) {
            continue;
        }
        fstat(src, &st);
        mkdirat(keepFd, "mnt", 0755);
        mkdirat(keepFd, dir, st.st_mode & 07777);
        const int dst = openat(keepFd, dir, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (dst >= 0) {
            fchmod(dst, st.st_mode & 07777);
            CopyTree(src, dst, st.st_dev, false);
            close(dst);
        }
        close(src);
    }
}

}  // namespace devsim
