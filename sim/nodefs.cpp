// The board's storage nodes (/dev/mtdN, /dev/mmcblk0, /dev/mmcblk0pN) as a
// FUSE file system at /sim/dev; each /dev/NAME is a bind mount of its file
// here. A node keeps its size whoever writes to it, the static toolbox
// included: opening it with O_TRUNC truncates nothing, truncation is refused
// (EINVAL, as for a device), a write is cut at the end and one at the end
// gets ENOSPC. A node is a window of a storage file (a NOR partition of the
// whole chip, an eMMC partition of the disk), so every way in sees the same
// bytes. The flash rules of dynamically linked programs stay in the
// interposer, which works on the storage files directly; nothing is cached
// here, so both ways agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/fuseserve.h"
#include "sim/launcher.h"
#include "sim/powercut.h"

namespace devsim {
namespace {

struct Served {
    ServedNode node;
    int fd = -1;  // the storage file, read and write
};

constexpr uint64_t kSectorSize = 512;

std::vector<Served> gServed;
timespec gStarted{};  // the nodes' times: when the board came up

const Served* Find(const char* path, size_t* index = nullptr) {
    for (size_t i = 0; i < gServed.size(); ++i) {
        if (path[0] == '/' && gServed[i].node.name == path + 1) {
            if (index != nullptr) {
                *index = i;
            }
            return &gServed[i];
        }
    }
    return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        st->st_ino = 1;
        return 0;
    }
    size_t index = 0;
    const Served* s = Find(path, &index);
    if (s == nullptr) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0660;
    st->st_nlink = 1;
    st->st_ino = index + 2;  // stable: the interposer knows a node by it
    st->st_size = static_cast<off_t>(s->node.size);
    st->st_atim = st->st_mtim = st->st_ctim = gStarted;
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>(s->node.size / 512);
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    filler(buf, ".", nullptr, 0, none);
    filler(buf, "..", nullptr, 0, none);
    for (const Served& s : gServed) {
        filler(buf, s.node.name.c_str(), nullptr, 0, none);
    }
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    if (Find(path) == nullptr) {
        return -ENOENT;
    }
    // O_TRUNC means nothing to a device node: it is not passed on.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int Read(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
    const Served* s = Find(path);
    if (s == nullptr) {
        return -ENOENT;
    }
    const auto at = static_cast<uint64_t>(off);
    if (off < 0 || at >= s->node.size) {
        return 0;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, s->node.size - at));
    const ssize_t r = pread(s->fd, buf, n, static_cast<off_t>(s->node.base + at));
    return r < 0 ? -errno : static_cast<int>(r);
}

int Write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*) {
    const Served* s = Find(path);
    if (s == nullptr) {
        return -ENOENT;
    }
    const auto at = static_cast<uint64_t>(off);
    if (off < 0) {
        return -EINVAL;
    }
    if (at >= s->node.size) {
        return size == 0 ? 0 : -ENOSPC;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, s->node.size - at));
    // eMMC writes are the board's events (flash nodes have theirs from the
    // interposer); a power cut may name them.
    const bool disk = s->node.name.rfind(kMmcDisk, 0) == 0;
    std::string line;
    bool cut = false;
    if (disk) {
        line = "mmc write " + s->node.name + " " + Hex(at) + " " + Hex(n);
        if (NodeFault(s->node.name, "write", at, n)) {
            return -EIO;
        }
        n = static_cast<size_t>(CutPoint(line, n, kSectorSize, cut));
    }
    const ssize_t w = pwrite(s->fd, buf, n, static_cast<off_t>(s->node.base + at));
    if (cut) {
        PowerOff(line);
    }
    if (disk && w >= 0) {
        Event(line);
    }
    return w < 0 ? -errno : static_cast<int>(w);
}

int Truncate(const char*, off_t, fuse_file_info*) {
    return -EINVAL;  // as truncate(2) answers for a device
}

// A node's times, owner and mode stay what the board gave it.
int Utimens(const char*, const timespec*, fuse_file_info*) {
    return 0;
}
int Chmod(const char*, mode_t, fuse_file_info*) {
    return 0;
}
int Chown(const char*, uid_t, gid_t, fuse_file_info*) {
    return 0;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
    // The nodes never change; O_TRUNC reaches Open instead of a truncation.
    cfg->use_ino = 1;
    cfg->entry_timeout = 3600;
    cfg->attr_timeout = 3600;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    return nullptr;
}

}  // namespace

void RunNodeFs(int fuseFd) {
    std::string error;
    std::vector<ServedNode> nodes;
    // A node server that cannot start ends the whole server process: init's
    // bind mounts then fail instead of waiting for an answer.
    if (!LoadServedNodes(nodes, error)) {
        Die(error);
    }
    clock_gettime(CLOCK_REALTIME, &gStarted);
    std::map<std::string, int> storage;
    for (ServedNode& n : nodes) {
        auto it = storage.find(n.storage);
        if (it == storage.end()) {
            const int fd = open(n.storage.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                DieErrno("open " + n.storage);
            }
            it = storage.emplace(n.storage, fd).first;
        }
        gServed.push_back({std::move(n), it->second});
    }
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.utimens = Utimens;
    ops.chmod = Chmod;
    ops.chown = Chown;
    ops.init = Init;
    if (!ServeFuse(ops, "devsim-nodes", fuseFd)) {
        Die("node server");
    }
}

}  // namespace devsim
