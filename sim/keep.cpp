// --keep: after the run, the sandbox's file tree as plain files (flash
// partitions and eMMC nodes as files of their size, logs, /tmp, /mnt/usb,
// /sim/events).
// Only the device's own file systems are copied: /proc and the host's
// read-only mounts are left out.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/launcher.h"

namespace devsim {

namespace {

// A node's bytes, [base, base+size) of its storage, as the file dev/NAME.
void KeepNode(int storageDir, const ServedNode& n, int keepFd) {
    const size_t slash = n.storage.rfind('/');
    const int in = openat(storageDir, n.storage.substr(slash + 1).c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        openat(keepFd, ("dev/" + n.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    std::vector<char> buf(1 << 20);
    bool ok = in >= 0 && out >= 0;
    for (uint64_t done = 0; ok && done < n.size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), n.size - done));
        const ssize_t r = pread(in, buf.data(), want, static_cast<off_t>(n.base + done));
        ok = r > 0 && write(out, buf.data(), static_cast<size_t>(r)) == r;
        done += r > 0 ? static_cast<uint64_t>(r) : 0;
    }
    if (!ok) {
        DieErrno("keep /dev/" + n.name);
    }
    close(in);
    close(out);
}

}  // namespace

void KeepTree(int keepFd) {
    // The node server ended with the run: its mounts give way to their empty
    // mount points, and each node is kept from its storage. The storage
    // itself is hidden from the copy (a tmpfs over it is another file
    // system), so it is not kept twice.
    std::vector<ServedNode> nodes;
    std::string error;
    LoadServedNodes(nodes, error);
    for (const ServedNode& n : nodes) {
        umount2(("/dev/" + n.name).c_str(), MNT_DETACH);
    }
    umount2(kNodesDir, MNT_DETACH);
    const int storageDir = open(kStorageDir, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (storageDir < 0 || mount("devsim-keep", kStorageDir, "tmpfs", 0, "size=4k") != 0) {
        DieErrno(std::string("hide ") + kStorageDir);
    }

    const int rootFd = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(rootFd, &st);
    CopyTree(rootFd, keepFd, st.st_dev, false);
    close(rootFd);
    mkdirat(keepFd, "dev", 0755);
    for (const ServedNode& n : nodes) {
        KeepNode(storageDir, n, keepFd);
    }
    close(storageDir);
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
