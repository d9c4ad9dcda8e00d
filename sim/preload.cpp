// libdevsim_preload.so: preloaded into every dynamically linked process of
// the sandbox (/etc/ld.so.preload). It makes the files /dev/mtdN,
// /dev/hal_nvram and /dev/hal_misc behave as the board's character devices:
// stat shows a character device, the MTD requests and the two driver
// requests are answered, and writes to flash follow the flash rules.
// Descriptors are recognised by the device and inode of those files, so
// every way of opening them is covered.
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board.h"

namespace {

constexpr unsigned long kNvramSetRequest = 0x40615;
constexpr unsigned long kPartLookupRequest = 0x40D02;
constexpr size_t kNvramNameSize = 64;
constexpr size_t kNvramValueSize = 5120;
constexpr size_t kPartRecordSize = 5184;
constexpr size_t kPartNameOffset = 4;
constexpr size_t kPartNameSize = 36;
constexpr size_t kPartDeviceOffset = 40;
constexpr unsigned kMtdMajor = 90;
constexpr unsigned kMiscMajor = 10;

enum class Kind { None, Mtd, Nvram, Misc, Recorded };

struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    Kind kind = Kind::None;
    devsim::Partition part;
    std::string path;  // of a recorded file
};

std::vector<Node>* gNodes = nullptr;  // built once, before main

bool RawStat(const char* path, struct stat* st) {
    return syscall(SYS_newfstatat, AT_FDCWD, path, st, 0) == 0;
}

void AddNode(std::vector<Node>& nodes, const struct stat& st, Kind kind,
             const devsim::Partition* part = nullptr, const std::string& path = {}) {
    Node& n = nodes.emplace_back();
    n.dev = st.st_dev;
    n.ino = st.st_ino;
    n.kind = kind;
    if (part != nullptr) {
        n.part = *part;
    }
    n.path = path;
}

__attribute__((constructor)) void LoadBoard() {
    auto* nodes = new std::vector<Node>;
    std::vector<devsim::Partition> parts;
    std::string error;
    if (devsim::LoadMtdConf(parts, error)) {
        for (const devsim::Partition& p : parts) {
            struct stat st {};
            if (RawStat(devsim::StoragePath(p).c_str(), &st) && S_ISREG(st.st_mode)) {
                AddNode(*nodes, st, Kind::Mtd, &p);
            }
        }
    }
    struct stat st {};
    if (RawStat("/dev/hal_nvram", &st) && S_ISREG(st.st_mode)) {
        AddNode(*nodes, st, Kind::Nvram);
    }
    if (RawStat("/dev/hal_misc", &st) && S_ISREG(st.st_mode)) {
        AddNode(*nodes, st, Kind::Misc);
    }
    for (const std::string& path : devsim::RecordedFiles()) {
        if (RawStat(path.c_str(), &st) && S_ISREG(st.st_mode)) {
            AddNode(*nodes, st, Kind::Recorded, nullptr, path);
        }
    }
    gNodes = nodes;
}

const Node* Lookup(dev_t dev, ino_t ino) {
    if (gNodes == nullptr) {
        return nullptr;
    }
    for (const Node& n : *gNodes) {
        if (n.dev == dev && n.ino == ino) {
            return &n;
        }
    }
    return nullptr;
}

const Node* NodeOfFd(int fd) {
    if (gNodes == nullptr || gNodes->empty() || fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    return Lookup(st.st_dev, st.st_ino);
}

void AsCharDevice(const Node& n, struct stat* st) {
    st->st_mode = S_IFCHR | (st->st_mode & 07777);
    st->st_rdev = n.kind == Kind::Mtd ? makedev(kMtdMajor, static_cast<unsigned>(n.part.index) * 2)
                                      : makedev(kMiscMajor, n.kind == Kind::Nvram ? 200u : 201u);
    st->st_size = 0;
    st->st_blocks = 0;
}

void PatchStat(int rc, struct stat* st) {
    if (rc == 0 && st != nullptr && S_ISREG(st->st_mode)) {
        if (const Node* n = Lookup(st->st_dev, st->st_ino);
            n != nullptr && n->kind != Kind::Recorded) {
            AsCharDevice(*n, st);
        }
    }
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int Errno(int err) {
    errno = err;
    return -1;
}

bool Writable(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

// The flash rules read before they write, whatever access the caller's
// descriptor has: the work goes through a descriptor of our own.
class StorageFd {
  public:
    explicit StorageFd(const devsim::Partition& p)
        : fd_(open(devsim::StoragePath(p).c_str(), O_RDWR | O_CLOEXEC)) {}
    ~StorageFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    StorageFd(const StorageFd&) = delete;
    StorageFd& operator=(const StorageFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string PartName(const Node& n) {
    return "mtd" + std::to_string(n.part.index);
}

int MtdIoctl(int fd, const Node& n, unsigned long request, void* arg) {
    const devsim::Partition& p = n.part;
    const bool changes =
        request == MEMERASE || request == MEMERASE64 || request == MEMLOCK || request == MEMUNLOCK;
    if (changes && !Writable(fd)) {
        return Errno(EPERM);  // as the MTD driver: changing requests need write access
    }
    switch (request) {
        case MEMGETINFO: {
            if (devsim::MtdFault(p.index, "info", 0, 0)) {
                return Errno(EIO);
            }
            mtd_info_user info{};
            info.type = p.nand ? MTD_NANDFLASH : MTD_NORFLASH;
            info.flags = p.nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
            info.size = p.size;
            info.erasesize = p.erasesize;
            info.writesize = p.nand ? p.writesize : 1;
            info.oobsize = p.nand ? p.oobsize : 0;
            std::memcpy(arg, &info, sizeof info);
            return 0;
        }
        case MEMERASE: {
            erase_info_user e{};
            std::memcpy(&e, arg, sizeof e);
            const StorageFd storage(p);
            const int rc = devsim::FlashErase(storage.get(), p, e.start, e.length);
            return rc == 0 ? 0 : Errno(-rc);
        }
        case MEMERASE64: {
            erase_info_user64 e{};
            std::memcpy(&e, arg, sizeof e);
            const StorageFd storage(p);
            const int rc = devsim::FlashErase(storage.get(), p, e.start, e.length);
            return rc == 0 ? 0 : Errno(-rc);
        }
        case MEMLOCK:
        case MEMUNLOCK: {
            erase_info_user e{};
            std::memcpy(&e, arg, sizeof e);
            const char* what = request == MEMLOCK ? "lock" : "unlock";
            const std::string line = std::string("mtd ") + what + " " + PartName(n) + " " +
                                     devsim::Hex(e.start) + " " + devsim::Hex(e.length);
            if (e.start > p.size || e.length > p.size - e.start) {
                devsim::Event(line + " failed EINVAL");
                return Errno(EINVAL);
            }
            if (devsim::MtdFault(p.index, what, e.start, e.length)) {
                devsim::Event(line + " failed EIO");
                return Errno(EIO);
            }
            const int rc = devsim::FlashSetLock(p, e.start, e.length, request == MEMLOCK);
            if (rc != 0) {
                devsim::Event(line + " failed EIO");
                return Errno(-rc);
            }
            devsim::Event(line);
            return 0;
        }
        case MEMGETBADBLOCK: {
            long long offset = 0;
            std::memcpy(&offset, arg, sizeof offset);
            if (!p.badBlockQuery) {
                return Errno(EOPNOTSUPP);
            }
            if (offset < 0 || static_cast<unsigned long long>(offset) >= p.size) {
                return Errno(EINVAL);
            }
            if (devsim::MtdFault(p.index, "badblock", static_cast<uint64_t>(offset), 1)) {
                return Errno(EIO);
            }
            return devsim::IsBadBlock(p, static_cast<uint64_t>(offset)) ? 1 : 0;
        }
        default:
            return Errno(ENOTTY);
    }
}

bool SafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int NvramIoctl(unsigned long request, void* arg) {
    if (request != kNvramSetRequest) {
        return Errno(ENOTTY);
    }
    const char* rec = static_cast<const char*>(arg);
    const std::string name(rec, strnlen(rec, kNvramNameSize));
    const std::string value(rec + kNvramNameSize, strnlen(rec + kNvramNameSize, kNvramValueSize));
    if (!SafeName(name)) {
        return Errno(EINVAL);
    }
    if (devsim::TakeFault("nvram")) {
        return Errno(EIO);
    }
    const std::string path = std::string(devsim::kNvramDir) + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 ||
        syscall(SYS_write, fd, value.data(), value.size()) != static_cast<long>(value.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return Errno(EIO);
    }
    close(fd);
    devsim::Event("nvram set " + name + " " + devsim::EventText(value));
    return 0;
}

int MiscIoctl(unsigned long request, void* arg) {
    if (request != kPartLookupRequest) {
        return Errno(ENOTTY);
    }
    char* rec = static_cast<char*>(arg);
    const std::string name(rec + kPartNameOffset, strnlen(rec + kPartNameOffset, kPartNameSize));
    if (devsim::TakeFault("misc")) {
        return Errno(EIO);
    }
    std::string device;
    const int fd = open(devsim::kPartTable, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string text;
        char buf[4096];
        long n;
        while ((n = syscall(SYS_read, fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        size_t pos = 0;
        while (pos < text.size() && device.empty()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(pos, end - pos);
            const size_t sp = line.find_first_of(" \t");
            if (!line.empty() && line[0] != '#' && sp != std::string::npos &&
                line.substr(0, sp) == name) {
                const size_t v = line.find_first_not_of(" \t", sp);
                if (v != std::string::npos) {
                    device = line.substr(v, line.find_last_not_of(" \t\r") + 1 - v);
                }
            }
            pos = end + 1;
        }
    }
    if (device.empty() || device.size() + 1 > kPartRecordSize - kPartDeviceOffset) {
        devsim::Event("misc partinfo " + name + " -");
        return Errno(ENOENT);
    }
    std::memcpy(rec + kPartDeviceOffset, device.c_str(), device.size() + 1);
    devsim::Event("misc partinfo " + name + " " + device);
    return 0;
}

ssize_t MtdWrite(int fd, const Node& n, const void* buf, size_t count, off_t offset) {
    if (!Writable(fd)) {
        errno = EBADF;
        return -1;
    }
    const StorageFd storage(n.part);
    const ssize_t w = devsim::FlashProgram(storage.get(), n.part, static_cast<uint64_t>(offset),
                                           static_cast<const unsigned char*>(buf), count);
    const std::string line = "mtd write " + PartName(n) + " " +
                             devsim::Hex(static_cast<uint64_t>(offset)) + " " + devsim::Hex(count);
    if (w < 0) {
        devsim::Event(line + " failed " + std::strerror(static_cast<int>(-w)));
        errno = static_cast<int>(-w);
        return -1;
    }
    devsim::Event(line);
    return w;
}

bool ReadFault(const Node& n, off_t offset, size_t count) {
    return devsim::MtdFault(n.part.index, "read", static_cast<uint64_t>(offset), count);
}

// A bit that reads back wrong: the byte the board's fault names, in what
// this read returned.
void FlipOnRead(const Node& n, void* buf, ssize_t got, off_t offset) {
    uint64_t at = 0;
    if (got > 0 && devsim::MtdReadFlip(n.part.index, static_cast<uint64_t>(offset),
                                       static_cast<uint64_t>(got), at)) {
        static_cast<unsigned char*>(buf)[at - static_cast<uint64_t>(offset)] ^= 1U;
    }
}

// Gathered writes (C++ streams use them for large writes) follow the same
// rule, one piece after the other as the driver would take them.
ssize_t MtdWritev(int fd, const Node& n, const iovec* iov, int iovcnt, off_t offset) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len == 0) {
            continue;
        }
        const ssize_t w = MtdWrite(fd, n, iov[i].iov_base, iov[i].iov_len, offset + total);
        if (w < 0) {
            return total > 0 ? total : -1;
        }
        total += w;
        if (static_cast<size_t>(w) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (const Node* n = NodeOfFd(fd)) {
        switch (n->kind) {
            case Kind::Mtd:
                return MtdIoctl(fd, *n, request, arg);
            case Kind::Nvram:
                return NvramIoctl(request, arg);
            case Kind::Misc:
                return MiscIoctl(request, arg);
            case Kind::None:
            case Kind::Recorded:
                break;
        }
    }
    static auto real = Next<int (*)(int, unsigned long, ...)>("ioctl");
    return real != nullptr ? real(fd, request, arg)
                           : static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

ssize_t write(int fd, const void* buf, size_t count) {
    const Node* n = NodeOfFd(fd);
    if (n != nullptr && n->kind == Kind::Recorded) {
        devsim::Event("write " + n->path + " " +
                      devsim::EventText(std::string_view(static_cast<const char*>(buf), count)));
    }
    if (n == nullptr || n->kind != Kind::Mtd) {
        return syscall(SYS_write, fd, buf, count);
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t w = MtdWrite(fd, *n, buf, count, at);
    if (w > 0) {
        lseek(fd, at + w, SEEK_SET);
    }
    return w;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    const Node* n = NodeOfFd(fd);
    if (n == nullptr || n->kind != Kind::Mtd) {
        return syscall(SYS_pwrite64, fd, buf, count, offset);
    }
    return MtdWrite(fd, *n, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    return pwrite(fd, buf, count, offset);
}

ssize_t writev(int fd, const iovec* iov, int iovcnt) {
    const Node* n = NodeOfFd(fd);
    if (n == nullptr || n->kind != Kind::Mtd) {
        return syscall(SYS_writev, fd, iov, iovcnt);
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t w = MtdWritev(fd, *n, iov, iovcnt, at);
    if (w > 0) {
        lseek(fd, at + w, SEEK_SET);
    }
    return w;
}

ssize_t pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
    const Node* n = NodeOfFd(fd);
    if (n == nullptr || n->kind != Kind::Mtd) {
        return syscall(SYS_pwritev, fd, iov, iovcnt, offset, 0);
    }
    return MtdWritev(fd, *n, iov, iovcnt, offset);
}

ssize_t pwritev64(int fd, const iovec* iov, int iovcnt, off_t offset) {
    return pwritev(fd, iov, iovcnt, offset);
}

ssize_t read(int fd, void* buf, size_t count) {
    const Node* n = NodeOfFd(fd);
    const off_t at = n != nullptr && n->kind == Kind::Mtd ? lseek(fd, 0, SEEK_CUR) : 0;
    if (n != nullptr && n->kind == Kind::Mtd && ReadFault(*n, at, count)) {
        return Errno(EIO);
    }
    const ssize_t r = syscall(SYS_read, fd, buf, count);
    if (n != nullptr && n->kind == Kind::Mtd) {
        FlipOnRead(*n, buf, r, at);
    }
    return r;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    const Node* n = NodeOfFd(fd);
    if (n != nullptr && n->kind == Kind::Mtd && ReadFault(*n, offset, count)) {
        return Errno(EIO);
    }
    const ssize_t r = syscall(SYS_pread64, fd, buf, count, offset);
    if (n != nullptr && n->kind == Kind::Mtd) {
        FlipOnRead(*n, buf, r, offset);
    }
    return r;
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    return pread(fd, buf, count, offset);
}

// The stat family, old and new entry points.
int stat(const char* path, struct stat* st) {
    static auto real = Next<int (*)(const char*, struct stat*)>("stat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(path, st);
    PatchStat(rc, st);
    return rc;
}
int lstat(const char* path, struct stat* st) {
    static auto real = Next<int (*)(const char*, struct stat*)>("lstat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(path, st);
    PatchStat(rc, st);
    return rc;
}
int fstat(int fd, struct stat* st) {
    static auto real = Next<int (*)(int, struct stat*)>("fstat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(fd, st);
    PatchStat(rc, st);
    return rc;
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    static auto real = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(dirfd, path, st, flags);
    PatchStat(rc, st);
    return rc;
}
int stat64(const char* path, struct stat64* st) {
    return stat(path, reinterpret_cast<struct stat*>(st));
}
int lstat64(const char* path, struct stat64* st) {
    return lstat(path, reinterpret_cast<struct stat*>(st));
}
int fstat64(int fd, struct stat64* st) {
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}
int __xstat(int ver, const char* path, struct stat* st) {
    static auto real = Next<int (*)(int, const char*, struct stat*)>("__xstat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(ver, path, st);
    PatchStat(rc, st);
    return rc;
}
int __lxstat(int ver, const char* path, struct stat* st) {
    static auto real = Next<int (*)(int, const char*, struct stat*)>("__lxstat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(ver, path, st);
    PatchStat(rc, st);
    return rc;
}
int __fxstat(int ver, int fd, struct stat* st) {
    static auto real = Next<int (*)(int, int, struct stat*)>("__fxstat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(ver, fd, st);
    PatchStat(rc, st);
    return rc;
}
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
    static auto real = Next<int (*)(int, int, const char*, struct stat*, int)>("__fxstatat");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(ver, dirfd, path, st, flags);
    PatchStat(rc, st);
    return rc;
}
int __xstat64(int ver, const char* path, struct stat64* st) {
    return __xstat(ver, path, reinterpret_cast<struct stat*>(st));
}
int __lxstat64(int ver, const char* path, struct stat64* st) {
    return __lxstat(ver, path, reinterpret_cast<struct stat*>(st));
}
int __fxstat64(int ver, int fd, struct stat64* st) {
    return __fxstat(ver, fd, reinterpret_cast<struct stat*>(st));
}
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) {
    return __fxstatat(ver, dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    static auto real = Next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(dirfd, path, flags, mask, stx);
    if (rc == 0 && S_ISREG(stx->stx_mode)) {
        const dev_t dev = makedev(stx->stx_dev_major, stx->stx_dev_minor);
        if (const Node* n = Lookup(dev, stx->stx_ino)) {
            struct stat st {};
            st.st_mode = stx->stx_mode;
            AsCharDevice(*n, &st);
            stx->stx_mode = static_cast<uint16_t>(st.st_mode);
            stx->stx_rdev_major = major(st.st_rdev);
            stx->stx_rdev_minor = minor(st.st_rdev);
            stx->stx_size = 0;
            stx->stx_blocks = 0;
        }
    }
    return rc;
}

// The board sees the tool's pauses: tests check how often and where it waited
// by the order of events, not by a clock. The pause itself stays real.
unsigned int sleep(unsigned int seconds) {
    devsim::Event("sleep " + std::to_string(seconds));
    if (devsim::InstantPauses()) {
        return 0;
    }
    static auto real = Next<unsigned int (*)(unsigned int)>("sleep");
    return real != nullptr ? real(seconds) : 0;
}

// A signal to init is on record when kill returns, in the sender's order:
// init's own record would come whenever it next runs, maybe after the sender
// has gone on and a test has read the events. The signal is queued with a
// mark so that init does not record it twice.
int kill(pid_t pid, int sig) {
    const char* event = pid == 1 ? devsim::InitSignalEvent(sig) : nullptr;
    if (event == nullptr) {
        static auto real = Next<int (*)(pid_t, int)>("kill");
        return real != nullptr ? real(pid, sig) : Errno(ENOSYS);
    }
    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_int = devsim::kSenderRecordedSignal;
    if (syscall(SYS_rt_sigqueueinfo, pid, sig, &info) != 0) {
        return -1;
    }
    devsim::Event(event);
    return 0;
}

}  // extern "C"
