// libdevsim_preload.so: preloaded into every dynamically linked process of
// the sandbox (/etc/ld.so.preload). It makes the files /dev/mtdN,
// /dev/hal_nvram and /dev/hal_misc behave as the board's character devices:
// stat shows a character device, the MTD requests and the two driver
// requests are answered, and writes to flash follow the flash rules.
// Descriptors are recognised by the device and inode of those files, so
// every way of opening them is covered.
//
// Both families of entry points are defined, each with its own types: the
// plain ones (off_t, struct stat) and the large-file ones (off64_t, struct
// stat64). On a 32-bit ABI they differ, so this file is compiled with the C
// library's plain names and declares the 64-bit ones itself.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sim/board.h"
#include "sim/pauses.h"
#include "sim/powercut.h"

namespace {

// The settings record starts with a 64-byte name and the value follows at once in 5120 bytes, so
// the value begins at offset 64.
constexpr unsigned long kNvramSetRequest = 0x40615;
constexpr unsigned long kPartLookupRequest = 0x40D02;
constexpr size_t kNvramNameSize = 64;
constexpr size_t kNvramValueSize = 5120;
// In the lookup record the name sits at offset 4 and fills its 36 bytes up to 40, where the device
// text begins. That leaves 5184 - 40 = 5144 bytes for the answer, its closing NUL included.
constexpr size_t kPartRecordSize = 5184;
constexpr size_t kPartNameOffset = 4;
constexpr size_t kPartNameSize = 36;
constexpr size_t kPartDeviceOffset = 40;
// The device numbers Linux gives to MTD character devices, misc devices and MMC block devices.
constexpr unsigned kMtdMajor = 90;
constexpr unsigned kMiscMajor = 10;
constexpr unsigned kMmcMajor = 179;

// What a recognised file stands for, which decides the hooks that act on it: Mtd has its reads,
// writes, requests and stat answered here, Nvram and Misc their requests and stat, Disk its stat
// alone. Recorded files stay plain files whose writes leave an event.
enum class Kind { None, Mtd, Disk, Nvram, Misc, Recorded };

// One recognised file. The pair dev and ino is the key the lookups compare; of the other fields,
// part counts for Mtd, diskMinor for Disk and path for Recorded, and the rest keep their defaults.
struct Node {
    dev_t dev = 0;
    uint64_t ino = 0;
    Kind kind = Kind::None;
    devsim::Partition part;
    unsigned diskMinor = 0;
    std::string path;  // of a recorded file
};

// The board's nodes are found at the first request that needs them (a
// regular file stat'ed or used through a descriptor): a process that never
// touches one, as most of the flow's processes, pays nothing for them. The
// recorded files are taken when the program starts, as they stood then.
std::vector<Node>* gRecorded = nullptr;
std::vector<Node>* gNodes = nullptr;
enum : int { kUnbuilt, kBuilding, kBuilt };
std::atomic<int> gNodesState{kUnbuilt};
thread_local bool gBuilding = false;  // the build's own file requests pass through

// A regular file's device and inode, by a raw statx: it has one layout and
// 64-bit inode numbers on every ABI, and no wrapper of ours is re-entered.
bool RawIdentity(int dirfd, const char* path, int flags, dev_t& dev, uint64_t& ino) {
    struct statx stx {};
    // The raw call matters here: the statx hook below shows the board's files as devices, so the
    // regular-file test would turn down the very files sought. On failure dev and ino keep the
    // caller's values.
    if (syscall(SYS_statx, dirfd, path, flags, STATX_TYPE | STATX_INO, &stx) != 0 ||
        !S_ISREG(stx.stx_mode)) {
        return false;
    }
    dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    ino = stx.stx_ino;
    return true;
}

Node* AddNode(std::vector<Node>& nodes, const std::string& path, Kind kind,
              const devsim::Partition& part) {
    dev_t dev = 0;
    uint64_t ino = 0;
    // A file that does not exist, or is not a regular one, simply gets no entry; calls on that
    // path then behave as the C library has them. Flags of 0 follow a symbolic link to its target.
    if (!RawIdentity(AT_FDCWD, path.c_str(), 0, dev, ino)) {
        return nullptr;
    }
    // Field by field: GCC 12 at -O3 takes the strings of an aggregate
    // initialisation for uninitialised.
    Node& n = nodes.emplace_back();
    n.dev = dev;
    n.ino = ino;
    n.kind = kind;
    n.part = part;
    if (kind == Kind::Recorded) {
        n.path = path;
    }
    return &n;
}

std::vector<Node>* BuildBoardNodes() {
    auto* nodes = new std::vector<Node>;
    std::vector<devsim::Partition> parts;
    std::string error;
    if (devsim::LoadMtdConf(parts, error)) {
        for (const devsim::Partition& p : parts) {
            AddNode(*nodes, devsim::DevicePath(p), Kind::Mtd, p);
        }
    }
    std::vector<devsim::DiskNode> disks;
    if (devsim::LoadMmcConf(disks, error)) {
        for (const devsim::DiskNode& d : disks) {
            if (Node* n = AddNode(*nodes, "/dev/" + d.name, Kind::Disk, {})) {
                n->diskMinor = d.minor;
            }
        }
    }
    AddNode(*nodes, "/dev/hal_nvram", Kind::Nvram, {});
    AddNode(*nodes, "/dev/hal_misc", Kind::Misc, {});
    return nodes;
}

// The board's nodes, found once per process; null while this thread finds
// them.
const std::vector<Node>* BoardNodes() {
    if (gNodesState.load(std::memory_order_acquire) == kBuilt) {
        return gNodes;
    }
    if (gBuilding) {
        return nullptr;
    }
    int expected = kUnbuilt;
    if (gNodesState.compare_exchange_strong(expected, kBuilding, std::memory_order_acq_rel)) {
        gBuilding = true;
        gNodes = BuildBoardNodes();
        gBuilding = false;
        gNodesState.store(kBuilt, std::memory_order_release);
        return gNodes;
    }
    while (gNodesState.load(std::memory_order_acquire) != kBuilt) {
        sched_yield();  // another thread finds them
    }
    return gNodes;
}

// A child forked while another thread was finding the nodes finds them
// itself (that thread does not exist in the child).
void RestartBuildInChild() {
    if (gNodesState.load(std::memory_order_relaxed) == kBuilding && !gBuilding) {
        gNodesState.store(kUnbuilt, std::memory_order_relaxed);
    }
}

__attribute__((constructor)) void LoadBoard() {
    pthread_atfork(nullptr, nullptr, RestartBuildInChild);
    auto* recorded = new std::vector<Node>;
    for (const std::string& path : devsim::RecordedFiles()) {
        AddNode(*recorded, path, Kind::Recorded, {});
    }
    gRecorded = recorded;
}

const Node* Find(const std::vector<Node>* nodes, dev_t dev, uint64_t ino) {
    if (nodes != nullptr) {
        for (const Node& n : *nodes) {
            if (n.dev == dev && n.ino == ino) {
                return &n;
            }
        }
    }
    return nullptr;
}

const Node* Lookup(dev_t dev, uint64_t ino) {
    if (const Node* n = Find(gRecorded, dev, ino)) {
        return n;
    }
    return Find(BoardNodes(), dev, ino);
}

const Node* NodeOfFd(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    dev_t dev = 0;
    uint64_t ino = 0;
    if (!RawIdentity(fd, "", AT_EMPTY_PATH, dev, ino)) {
        return nullptr;
    }
    return Lookup(dev, ino);
}

const Node* MtdOfFd(int fd) {
    const Node* n = NodeOfFd(fd);
    return n != nullptr && n->kind == Kind::Mtd ? n : nullptr;
}

// A board file that stat shows as a device (recorded files stay plain
// files).
const Node* DeviceNode(dev_t dev, uint64_t ino) {
    const Node* n = Lookup(dev, ino);
    return n != nullptr && n->kind != Kind::Recorded ? n : nullptr;
}

dev_t DeviceNumber(const Node& n) {
    switch (n.kind) {
        case Kind::Mtd:
            // Each MTD partition has two minors in Linux, the even one for the read-write device
            // and the odd one for its read-only twin. Partition 3 is thus shown as 90:6.
            return makedev(kMtdMajor, static_cast<unsigned>(n.part.index) * 2);
        case Kind::Disk:
            return makedev(kMmcMajor, n.diskMinor);
        default:
            return makedev(kMiscMajor, n.kind == Kind::Nvram ? 200u : 201u);
    }
}

mode_t DeviceType(const Node& n) {
    return n.kind == Kind::Disk ? S_IFBLK : S_IFCHR;
}

// struct stat or struct stat64: the answer of a successful call, with the
// board's files shown as the devices they stand for. Returns rc.
template <typename Stat>
int PatchStat(int rc, Stat* st) {
    // After a failed call the buffer is not read, and other file types skip the table search. With
    // lstat a symbolic link to a board file therefore stays a link.
    if (rc == 0 && st != nullptr && S_ISREG(st->st_mode)) {
        if (const Node* n = DeviceNode(st->st_dev, st->st_ino)) {
            // Only the type bits change and the permission bits are kept: octal 100644 becomes
            // 020644 for a character device.
            st->st_mode = DeviceType(*n) | (st->st_mode & 07777);
            st->st_rdev = DeviceNumber(*n);
            // Size and blocks would otherwise give away the backing file, while a device node
            // reports 0 for both.
            st->st_size = 0;
            st->st_blocks = 0;
        }
    }
    return rc;
}

template <typename F>
F Next(const char* name) {
    // RTLD_NEXT searches the libraries after this one, so the hook finds the C library's function
    // and not itself. The result is null where the C library lacks that name, which can be so for
    // one or other of the stat families; the callers test for it.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Lets a hook fail in a single return, the way a C library call reports an error.
int Errno(int err) {
    errno = err;
    return -1;
}

bool Writable(int fd) {
    // A descriptor that fcntl refuses counts as not writable. Comparing with O_RDONLY lets both
    // O_WRONLY and O_RDWR through.
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

// The flash rules read before they write, whatever access the caller's
// descriptor has: the work goes to the storage kept mapped (or a descriptor
// of our own kept across requests; one of its own for this request where
// none can be kept).
class StorageFd {
  public:
    explicit StorageFd(const devsim::Partition& p) : storage_(devsim::KeptStorage(p)) {
        if (!storage_.Usable()) {
            storage_.fd = open(devsim::StoragePath(p).c_str(), O_RDWR | O_CLOEXEC);
            own_ = true;
        }
    }
    ~StorageFd() {
        if (own_ && storage_.fd >= 0) {
            syscall(SYS_close, storage_.fd);
        }
    }
    StorageFd(const StorageFd&) = delete;
    StorageFd& operator=(const StorageFd&) = delete;
    const devsim::Storage& get() const { return storage_; }

  private:
    devsim::Storage storage_;
    bool own_ = false;
};

// The spare-byte file /sim/oob/mtdN, made erased at its whole size when it
// does not exist yet: kept mapped, else a descriptor of its own.
class SpareFd {
  public:
    explicit SpareFd(const devsim::Partition& p) : storage_(devsim::KeptSpare(p, true)) {
        if (storage_.Usable()) {
            return;
        }
        storage_.fd = open(devsim::OobPath(p).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        own_ = true;
        // A file shorter than the partition's spare area is erased beyond its end.
        const uint64_t whole = static_cast<uint64_t>(p.size) / p.writesize * p.oobsize;
        struct stat64 st {};
        if (storage_.fd >= 0 && fstat64(storage_.fd, &st) == 0 &&
            static_cast<uint64_t>(st.st_size) < whole) {
            devsim::FillErased(storage_.fd, static_cast<uint64_t>(st.st_size), whole);
        }
    }
    ~SpareFd() {
        if (own_ && storage_.fd >= 0) {
            syscall(SYS_close, storage_.fd);
        }
    }
    SpareFd(const SpareFd&) = delete;
    SpareFd& operator=(const SpareFd&) = delete;
    const devsim::Storage& get() const { return storage_; }

  private:
    devsim::Storage storage_;
    bool own_ = false;
};

// The name used in event lines, such as "mtd3". The write line is also what a cut's pattern is
// matched against, so changing this form changes which patterns strike.
std::string PartName(const Node& n) {
    return "mtd" + std::to_string(n.part.index);
}

ssize_t MtdWrite(int fd, const Node& n, const void* buf, size_t count, off64_t offset);

// The spare bytes of one page as the chip's NAND layer lays them out: raw
// (PLACE, RAW) from the area's start, or (AUTO) into its free regions in
// order; the rest of the page's spare area left erased.
std::vector<unsigned char> SparePage(const devsim::Partition& p, const unsigned char* oob,
                                     size_t len, uint8_t mode) {
    std::vector<unsigned char> spare(p.oobsize, 0xff);
    devsim::EccLayout layout;
    if (mode != MTD_OPS_AUTO_OOB || !devsim::NandEccLayout(p, layout)) {
        std::memcpy(spare.data(), oob, std::min<size_t>(len, spare.size()));
        return spare;
    }
    size_t at = 0;
    for (const devsim::OobRegion& r : layout.free) {
        const size_t n = std::min<size_t>(r.length, len - at);
        std::memcpy(spare.data() + r.offset, oob + at, n);
        at += n;
    }
    return spare;
}

// MEMWRITE as the kernel's MTD layer takes it on NAND: page-aligned data
// within the partition by the flash rules, and each page's spare bytes
// (up to the spare area, or its free bytes for MTD_OPS_AUTO_OOB) programmed
// with it; spare bytes alone go to one page.
int MtdWriteRequest(int fd, const Node& n, const mtd_write_req& req) {
    const devsim::Partition& p = n.part;
    if (!p.nand) {
        return Errno(EOPNOTSUPP);  // NOR drivers have no spare-area write
    }
    constexpr int kNotSupported = 524;  // the kernel's ENOTSUPP for an unknown mode
    if (req.mode != MTD_OPS_PLACE_OOB && req.mode != MTD_OPS_AUTO_OOB && req.mode != MTD_OPS_RAW) {
        return Errno(kNotSupported);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(req.usr_data));
    const auto* oob = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(req.usr_oob));
    const uint64_t len = data != nullptr ? (req.len & 0xffffffffu) : 0;
    const uint64_t ooblen = oob != nullptr ? (req.ooblen & 0xffffffffu) : 0;
    if (req.start >= p.size || len > p.size - req.start) {
        return Errno(EINVAL);
    }
    devsim::EccLayout layout;
    const uint64_t perPage = req.mode == MTD_OPS_AUTO_OOB && devsim::NandEccLayout(p, layout)
                                 ? layout.oobavail
                                 : p.oobsize;
    const uint64_t pages = data != nullptr ? len / p.writesize : 1;
    if (ooblen > 0 && (perPage == 0 || ooblen > pages * perPage)) {
        return Errno(EINVAL);
    }
    if (data != nullptr && len > 0 &&
        MtdWrite(fd, n, data, static_cast<size_t>(len), static_cast<off64_t>(req.start)) < 0) {
        return -1;
    }
    if (ooblen == 0) {
        return 0;
    }
    const SpareFd spareFile(p);
    if (!spareFile.get().Usable()) {
        return Errno(EIO);
    }
    const uint64_t firstPage = req.start / p.writesize;
    for (uint64_t i = 0, at = 0; i < pages && at < ooblen; ++i, at += perPage) {
        // Spare bytes too are programmed by clearing bits.
        const std::vector<unsigned char> spare =
            SparePage(p, oob + at, static_cast<size_t>(std::min(perPage, ooblen - at)), req.mode);
        if (!devsim::ClearBitsAt(spareFile.get(), (firstPage + i) * p.oobsize, spare.data(),
                                 spare.size())) {
            return Errno(EIO);
        }
    }
    return 0;
}

// MEMREADOOB, MEMWRITEOOB and their 64-bit forms as the kernel's MTD layer
// takes them on NAND: spare bytes of the page holding start, from the byte
// that start's offset within the page names; a read may run on over the
// next pages' spare areas, a write stays within one (it is programmed by
// clearing bits, the rest of that spare area as it was). At most 4096 bytes
// a request. done is what the kernel hands back: the bytes moved, 0 once the
// request got past its first checks and failed.
int MtdOobRequest(const Node& n, uint64_t start, uint32_t length, unsigned char* ptr, bool write,
                  uint32_t& done, bool& answered) {
    const devsim::Partition& p = n.part;
    constexpr uint32_t kMaxLength = 4096;
    answered = false;
    if (length > kMaxLength) {
        return Errno(EINVAL);
    }
    if (!p.nand) {  // NOR drivers have no spare area
        answered = !write;
        done = 0;
        return Errno(write || length == 0 ? EOPNOTSUPP : EINVAL);
    }
    const uint64_t within = start % p.writesize;
    if (within != 0 && within < p.oobsize && length > p.oobsize - within) {
        return Errno(EINVAL);
    }
    answered = true;
    done = 0;
    const uint64_t page = start - within;
    if (page > p.size) {
        return Errno(EINVAL);
    }
    if (length > 0) {
        const uint64_t pagesLeft = (p.size - page) / p.writesize;
        if (within >= p.oobsize || length + within > pagesLeft * p.oobsize) {
            return Errno(EINVAL);
        }
    }
    const uint64_t at = page / p.writesize * p.oobsize + within;
    if (!write) {
        const uint64_t pages = (within + length + p.oobsize - 1) / p.oobsize;
        if (devsim::MtdFault(p.index, "read", page, pages * p.writesize)) {
            return Errno(EIO);
        }
        const devsim::Storage kept = devsim::KeptSpare(p, false);
        std::vector<unsigned char> bytes(length, 0xff);
        if (kept.Usable()) {
            devsim::ReadBytesAt(kept, at, bytes.data(), bytes.size());
        } else if (!kept.missing) {
            const int spareFd = open(devsim::OobPath(p).c_str(), O_RDONLY | O_CLOEXEC);
            if (spareFd >= 0) {
                const bool ok =
                    devsim::ReadBytesAt(devsim::Storage(spareFd), at, bytes.data(), bytes.size());
                syscall(SYS_close, spareFd);
                if (!ok) {
                    return Errno(EIO);
                }
            }
        }
        std::memcpy(ptr, bytes.data(), bytes.size());
        done = length;
        return 0;
    }
    if (within + length > p.oobsize) {
        return Errno(EINVAL);  // the NAND layer writes one page's spare area
    }
    const std::string line =
        "mtd writeoob " + PartName(n) + " " + devsim::Hex(start) + " " + devsim::Hex(length);
    auto failed = [&](int err) {
        devsim::Event(line + " failed " + std::strerror(err));
        return Errno(err);
    };
    if (devsim::MtdFault(p.index, "write", page, p.writesize)) {
        return failed(EIO);
    }
    if (devsim::FlashLocked(p, page, p.writesize)) {
        return failed(EROFS);
    }
    const SpareFd spareFile(p);
    if (!spareFile.get().Usable()) {
        return failed(EIO);
    }
    std::vector<unsigned char> bytes(length);
    std::memcpy(bytes.data(), ptr, bytes.size());
    bool cut = false;
    const uint64_t todo = devsim::CutPoint(line, length, 1, cut);
    if (cut) {
        (void)devsim::ClearBitsAt(spareFile.get(), at, bytes.data(), static_cast<size_t>(todo));
        devsim::PowerOff(line);
    }
    if (!devsim::ClearBitsAt(spareFile.get(), at, bytes.data(), bytes.size())) {
        return failed(EIO);
    }
    devsim::Event(line);
    done = length;
    return 0;
}

// The request's argument: the old 32-bit form hands a read's length back in
// its start field, as the kernel does.
template <typename Buf>
int MtdOobIoctl(const Node& n, void* arg, bool write) {
    Buf buf{};
    std::memcpy(&buf, arg, sizeof buf);
    unsigned char* ptr = nullptr;
    uint32_t* back = nullptr;
    if constexpr (std::is_same_v<Buf, mtd_oob_buf>) {
        ptr = buf.ptr;
        back = write ? &static_cast<Buf*>(arg)->length : &static_cast<Buf*>(arg)->start;
    } else {
        ptr = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(buf.usr_ptr));
        back = &static_cast<Buf*>(arg)->length;
    }
    uint32_t done = 0;
    bool answered = false;
    const int rc = MtdOobRequest(n, buf.start, buf.length, ptr, write, done, answered);
    if (answered) {
        const int error = errno;
        std::memcpy(back, &done, sizeof done);
        errno = error;
    }
    return rc;
}

int MtdIoctl(int fd, const Node& n, unsigned long request, void* arg) {
    const devsim::Partition& p = n.part;
    const devsim::BoardRequest one;
    const bool changes = request == MEMERASE || request == MEMERASE64 || request == MEMLOCK ||
                         request == MEMUNLOCK || request == MEMWRITE || request == MEMWRITEOOB ||
                         request == MEMWRITEOOB64;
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
        case MEMWRITE: {
            mtd_write_req req{};
            std::memcpy(&req, arg, sizeof req);
            return MtdWriteRequest(fd, n, req);
        }
        case MEMREADOOB:
            return MtdOobIoctl<mtd_oob_buf>(n, arg, false);
        case MEMWRITEOOB:
            return MtdOobIoctl<mtd_oob_buf>(n, arg, true);
        case MEMREADOOB64:
            return MtdOobIoctl<mtd_oob_buf64>(n, arg, false);
        case MEMWRITEOOB64:
            return MtdOobIoctl<mtd_oob_buf64>(n, arg, true);
        case ECCGETLAYOUT: {
            devsim::EccLayout layout;
            if (!devsim::NandEccLayout(p, layout)) {
                return Errno(p.nand ? EINVAL : EOPNOTSUPP);
            }
            nand_ecclayout_user user{};
            for (uint32_t i = 0; i < layout.ecc.length && i < MTD_MAX_ECCPOS_ENTRIES; ++i) {
                user.eccpos[i] = layout.ecc.offset + i;
                ++user.eccbytes;
            }
            for (size_t i = 0; i < layout.free.size() && i < MTD_MAX_OOBFREE_ENTRIES; ++i) {
                user.oobfree[i].offset = layout.free[i].offset;
                user.oobfree[i].length = layout.free[i].length;
            }
            user.oobavail = layout.oobavail;
            std::memcpy(arg, &user, sizeof user);
            return 0;
        }
        case ECCGETSTATS: {
            mtd_ecc_stats stats{};
            for (uint64_t b = 0; p.nand && b < p.size; b += p.erasesize) {
                stats.badblocks += devsim::IsBadBlock(p, b) ? 1 : 0;
            }
            std::memcpy(arg, &stats, sizeof stats);
            return 0;
        }
        default:
            return Errno(ENOTTY);
    }
}

// The name becomes a file name right under the nvram directory. A slash, "." or ".." would lead to
// something other than an entry there, and an empty name to the directory itself.
bool SafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int NvramIoctl(unsigned long request, void* arg) {
    if (request != kNvramSetRequest) {
        return Errno(ENOTTY);
    }
    const char* rec = static_cast<const char*>(arg);
    // strnlen stops at the end of the field, so a name that fills all 64 bytes without a NUL is
    // taken whole and does not run on into the value.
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
    // The raw write skips the write hook above the C library, and a short count is treated as a
    // failure like an error. The file holds the bare value with neither NUL nor newline, so an
    // empty value gives an empty file.
    if (fd < 0 ||
        syscall(SYS_write, fd, value.data(), value.size()) != static_cast<long>(value.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return Errno(EIO);
    }
    close(fd);
    // Recorded after the close, so whoever sees the event finds the new value already in the file.
    devsim::Event("nvram set " + name + " " + devsim::EventText(value));
    return 0;
}

// Takes the name from the caller's record, looks it up in the table file and writes the device
// text back into the same record. The table is read afresh for each request, so an edit to it
// takes effect at the next lookup.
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
        // A read error ends the loop like the end of the file, and the text gathered so far is
        // searched.
        while ((n = syscall(SYS_read, fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        size_t pos = 0;
        // Stops at the first matching line that yields a device, so later duplicates are ignored.
        // The last line may lack its newline.
        while (pos < text.size() && device.empty()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(pos, end - pos);
            const size_t sp = line.find_first_of(" \t");
            // The whole text before the first blank must equal the name, so "boot" does not match
            // "boot2".
            if (!line.empty() && line[0] != '#' && sp != std::string::npos &&
                line.substr(0, sp) == name) {
                const size_t v = line.find_first_not_of(" \t", sp);
                if (v != std::string::npos) {
                    // Blanks inside the value stay and those after it go, along with a carriage
                    // return. For "boot", two spaces, "mtd4" and a space, sp is 4, v is 6 and the
                    // last kept character is at 9, so the length is 9 + 1 - 6 = 4.
                    device = line.substr(v, line.find_last_not_of(" \t\r") + 1 - v);
                }
            }
            pos = end + 1;
        }
    }
    // The extra 1 is the closing NUL, so at most 5143 characters fit. No entry and an entry too
    // long both give ENOENT, and the caller's record is left as it was.
    if (device.empty() || device.size() + 1 > kPartRecordSize - kPartDeviceOffset) {
        devsim::Event("misc partinfo " + name + " -");
        return Errno(ENOENT);
    }
    std::memcpy(rec + kPartDeviceOffset, device.c_str(), device.size() + 1);
    devsim::Event("misc partinfo " + name + " " + device);
    return 0;
}

ssize_t MtdWrite(int fd, const Node& n, const void* buf, size_t count, off64_t offset) {
    const devsim::BoardRequest one;
    if (!Writable(fd)) {
        errno = EBADF;
        return -1;
    }
    const StorageFd storage(n.part);
    const std::string line = "mtd write " + PartName(n) + " " +
                             devsim::Hex(static_cast<uint64_t>(offset)) + " " + devsim::Hex(count);
    bool cut = false;
    const uint64_t done = devsim::CutPoint(line, count, n.part.nand ? n.part.writesize : 1, cut);
    if (cut) {
        devsim::ProgramTorn(storage.get(), n.part, static_cast<uint64_t>(offset),
                            static_cast<const unsigned char*>(buf), done);
        devsim::PowerOff(line);
    }
    const ssize_t w = devsim::FlashProgram(storage.get(), n.part, static_cast<uint64_t>(offset),
                                           static_cast<const unsigned char*>(buf), count);
    if (w < 0) {
        devsim::Event(line + " failed " + std::strerror(static_cast<int>(-w)));
        errno = static_cast<int>(-w);
        return -1;
    }
    devsim::Event(line);
    return w;
}

bool ReadFault(const Node& n, off64_t offset, size_t count) {
    const devsim::BoardRequest one;
    return devsim::MtdFault(n.part.index, "read", static_cast<uint64_t>(offset), count);
}

// A bit that reads back wrong: the byte the board's fault names, in what
// this read returned.
void FlipOnRead(const Node& n, void* buf, ssize_t got, off64_t offset) {
    const devsim::BoardRequest one;
    uint64_t at = 0;
    if (got > 0 && devsim::MtdReadFlip(n.part.index, static_cast<uint64_t>(offset),
                                       static_cast<uint64_t>(got), at)) {
        static_cast<unsigned char*>(buf)[at - static_cast<uint64_t>(offset)] ^= 1U;
    }
}

// Gathered writes (C++ streams use them for large writes) follow the same
// rule, one piece after the other as the driver would take them.
ssize_t MtdWritev(int fd, const Node& n, const iovec* iov, int iovcnt, off64_t offset) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        // An empty piece would otherwise leave an event and count as a match for the cut.
        if (iov[i].iov_len == 0) {
            continue;
        }
        // Each piece is a write of its own, with its own event line and its own chance of a cut.
        // Pieces of 100 and 50 bytes at offset 1000 are written at 1000 and 1100.
        const ssize_t w = MtdWrite(fd, n, iov[i].iov_base, iov[i].iov_len, offset + total);
        if (w < 0) {
            // As with writev, bytes already written are reported in preference to the error; -1 is
            // returned only when nothing was written.
            return total > 0 ? total : -1;
        }
        total += w;
        // Going on after a short piece would leave a gap in the data, and the total would no
        // longer tell the caller where to resume.
        if (static_cast<size_t>(w) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

// A write at the descriptor's file offset, which moves on by what was
// written: taken and moved in one call when the whole request goes (the
// usual case), set back to where the write ended otherwise.
template <typename F>
ssize_t AtFileOffset(int fd, size_t count, F&& writeAt) {
    const bool fits = count <= static_cast<size_t>(std::numeric_limits<off64_t>::max());
    const off64_t end = fits ? lseek64(fd, static_cast<off64_t>(count), SEEK_CUR) : -1;
    const off64_t at = end >= 0 ? end - static_cast<off64_t>(count) : lseek64(fd, 0, SEEK_CUR);
    if (at < 0) {
        return -1;
    }
    const ssize_t w = writeAt(at);
    const off64_t reached = at + (w > 0 ? w : 0);
    if (reached != end) {
        const int error = errno;
        lseek64(fd, reached, SEEK_SET);
        errno = error;
    }
    return w;
}

// The board's requests on a descriptor that is none of its devices get the
// kernel's answer for such a file. A user-mode emulator (the armhf build's
// runs) does not know them and would answer ENOSYS.
bool BoardRequest(unsigned long request) {
    switch (request) {
        case MEMGETINFO:
        case MEMERASE:
        case MEMERASE64:
        case MEMLOCK:
        case MEMUNLOCK:
        case MEMGETBADBLOCK:
        case MEMWRITE:
        case MEMREADOOB:
        case MEMWRITEOOB:
        case MEMREADOOB64:
        case MEMWRITEOOB64:
        case ECCGETLAYOUT:
        case ECCGETSTATS:
        case kNvramSetRequest:
        case kPartLookupRequest:
            return true;
        default:
            return false;
    }
}

// The positioned calls, plain and large-file: flash by the board's rules,
// every other descriptor by the C library's own `real`.
template <typename Real, typename Off>
ssize_t Pwrite(Real real, int fd, const void* buf, size_t count, Off offset) {
    // The offset comes from the caller and the file position stays put, as pwrite demands. The Off
    // type is deduced, so one body serves both off_t and off64_t.
    if (const Node* n = MtdOfFd(fd)) {
        return MtdWrite(fd, *n, buf, count, offset);
    }
    return real != nullptr ? real(fd, buf, count, offset) : Errno(ENOSYS);
}

template <typename Real, typename Off>
ssize_t Pwritev(Real real, int fd, const iovec* iov, int iovcnt, Off offset) {
    if (const Node* n = MtdOfFd(fd)) {
        return MtdWritev(fd, *n, iov, iovcnt, offset);
    }
    return real != nullptr ? real(fd, iov, iovcnt, offset) : Errno(ENOSYS);
}

template <typename Real, typename Off>
ssize_t Pread(Real real, int fd, void* buf, size_t count, Off offset) {
    const Node* n = MtdOfFd(fd);
    // The fault comes before the real read, so the caller's buffer is untouched when EIO is
    // returned.
    if (n != nullptr && ReadFault(*n, offset, count)) {
        return Errno(EIO);
    }
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const ssize_t r = real(fd, buf, count, offset);
    if (n != nullptr) {
        FlipOnRead(*n, buf, r, offset);
    }
    return r;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // Taken as a pointer whatever the request: ioctl passes one word-sized third argument, so an
    // integer argument also gets through unchanged.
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
            // These kinds have no requests of their own here. They go on to the test below, so an
            // MTD request on a disk node gets ENOTTY and its other requests reach the C library.
            case Kind::None:
            case Kind::Disk:
            case Kind::Recorded:
                break;
        }
    }
    if (BoardRequest(request)) {
        return Errno(ENOTTY);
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
    return AtFileOffset(fd, count, [&](off64_t at) { return MtdWrite(fd, *n, buf, count, at); });
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    // Looked up at the first call and then kept. Each hook asks for its own name because the
    // offset type of the two variants may differ.
    static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return Pwrite(real, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return Pwrite(real, fd, buf, count, offset);
}

ssize_t writev(int fd, const iovec* iov, int iovcnt) {
    const Node* n = MtdOfFd(fd);
    if (n == nullptr) {
        return syscall(SYS_writev, fd, iov, iovcnt);
    }
    size_t count = 0;
    for (int i = 0; i < iovcnt; ++i) {
        count += iov[i].iov_len;
    }
    return AtFileOffset(fd, count, [&](off64_t at) { return MtdWritev(fd, *n, iov, iovcnt, at); });
}

ssize_t pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
    static const auto real = Next<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev");
    return Pwritev(real, fd, iov, iovcnt, offset);
}

ssize_t pwritev64(int fd, const iovec* iov, int iovcnt, off64_t offset) {
    static const auto real = Next<ssize_t (*)(int, const iovec*, int, off64_t)>("pwritev64");
    return Pwritev(real, fd, iov, iovcnt, offset);
}

ssize_t read(int fd, void* buf, size_t count) {
    const Node* n = MtdOfFd(fd);
    // Must be fetched before the read, which moves the position: both the fault and the flipped
    // byte are placed by where the read began. On a fault the position does not move.
    const off64_t at = n != nullptr ? lseek64(fd, 0, SEEK_CUR) : 0;
    if (n != nullptr && ReadFault(*n, at, count)) {
        return Errno(EIO);
    }
    const ssize_t r = syscall(SYS_read, fd, buf, count);
    if (n != nullptr) {
        FlipOnRead(*n, buf, r, at);
    }
    return r;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return Pread(real, fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    static const auto real = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return Pread(real, fd, buf, count, offset);
}

// A descriptor the interposer keeps (the events file, a storage file) that
// the program closes or replaces is no longer ours.
int close(int fd) {
    devsim::ForgetDescriptors(static_cast<unsigned>(fd), static_cast<unsigned>(fd));
    static const auto real = Next<int (*)(int)>("close");
    return real != nullptr ? real(fd) : static_cast<int>(syscall(SYS_close, fd));
}

int dup2(int oldfd, int newfd) {
    devsim::ForgetDescriptors(static_cast<unsigned>(newfd), static_cast<unsigned>(newfd));
    static const auto real = Next<int (*)(int, int)>("dup2");
    return real != nullptr ? real(oldfd, newfd) : Errno(ENOSYS);
}

int dup3(int oldfd, int newfd, int flags) {
    devsim::ForgetDescriptors(static_cast<unsigned>(newfd), static_cast<unsigned>(newfd));
    static const auto real = Next<int (*)(int, int, int)>("dup3");
    return real != nullptr ? real(oldfd, newfd, flags) : Errno(ENOSYS);
}

int close_range(unsigned int first, unsigned int last, int flags) {
    constexpr int kCloexecOnly = 4;  // CLOSE_RANGE_CLOEXEC: marks, closes nothing
    if ((flags & kCloexecOnly) == 0) {
        devsim::ForgetDescriptors(first, last);
    }
    static const auto real = Next<int (*)(unsigned int, unsigned int, int)>("close_range");
    return real != nullptr ? real(first, last, flags) : Errno(ENOSYS);
}

void closefrom(int lowfd) {
    devsim::ForgetDescriptors(static_cast<unsigned>(lowfd < 0 ? 0 : lowfd), ~0U);
    static const auto real = Next<void (*)(int)>("closefrom");
    if (real != nullptr) {
        real(lowfd);
    }
}

// The stat family, old and new entry points, plain and large-file.
int stat(const char* path, struct stat* st) {
    // Every hook of this family works alike: call the C library's function of the same name, then
    // let PatchStat correct the answer. The buffer's type must be the one that entry point uses,
    // since the two layouts can differ.
    static const auto real = Next<int (*)(const char*, struct stat*)>("stat");
    return real != nullptr ? PatchStat(real(path, st), st) : Errno(ENOSYS);
}
int stat64(const char* path, struct stat64* st) {
    static const auto real = Next<int (*)(const char*, struct stat64*)>("stat64");
    return real != nullptr ? PatchStat(real(path, st), st) : Errno(ENOSYS);
}
int lstat(const char* path, struct stat* st) {
    static const auto real = Next<int (*)(const char*, struct stat*)>("lstat");
    return real != nullptr ? PatchStat(real(path, st), st) : Errno(ENOSYS);
}
int lstat64(const char* path, struct stat64* st) {
    static const auto real = Next<int (*)(const char*, struct stat64*)>("lstat64");
    return real != nullptr ? PatchStat(real(path, st), st) : Errno(ENOSYS);
}
// Needs no lookup by descriptor: the answer itself carries the device and inode that PatchStat
// compares.
int fstat(int fd, struct stat* st) {
    static const auto real = Next<int (*)(int, struct stat*)>("fstat");
    return real != nullptr ? PatchStat(real(fd, st), st) : Errno(ENOSYS);
}
int fstat64(int fd, struct stat64* st) {
    static const auto real = Next<int (*)(int, struct stat64*)>("fstat64");
    return real != nullptr ? PatchStat(real(fd, st), st) : Errno(ENOSYS);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    static const auto real = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return real != nullptr ? PatchStat(real(dirfd, path, st, flags), st) : Errno(ENOSYS);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    static const auto real = Next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    return real != nullptr ? PatchStat(real(dirfd, path, st, flags), st) : Errno(ENOSYS);
}
// The entry points that programs built against older glibc call for stat. The version number
// selects the structure's layout and is handed on unchanged.
int __xstat(int ver, const char* path, struct stat* st) {
    static const auto real = Next<int (*)(int, const char*, struct stat*)>("__xstat");
    return real != nullptr ? PatchStat(real(ver, path, st), st) : Errno(ENOSYS);
}
int __xstat64(int ver, const char* path, struct stat64* st) {
    static const auto real = Next<int (*)(int, const char*, struct stat64*)>("__xstat64");
    return real != nullptr ? PatchStat(real(ver, path, st), st) : Errno(ENOSYS);
}
int __lxstat(int ver, const char* path, struct stat* st) {
    static const auto real = Next<int (*)(int, const char*, struct stat*)>("__lxstat");
    return real != nullptr ? PatchStat(real(ver, path, st), st) : Errno(ENOSYS);
}
int __lxstat64(int ver, const char* path, struct stat64* st) {
    static const auto real = Next<int (*)(int, const char*, struct stat64*)>("__lxstat64");
    return real != nullptr ? PatchStat(real(ver, path, st), st) : Errno(ENOSYS);
}
int __fxstat(int ver, int fd, struct stat* st) {
    static const auto real = Next<int (*)(int, int, struct stat*)>("__fxstat");
    return real != nullptr ? PatchStat(real(ver, fd, st), st) : Errno(ENOSYS);
}
int __fxstat64(int ver, int fd, struct stat64* st) {
    static const auto real = Next<int (*)(int, int, struct stat64*)>("__fxstat64");
    return real != nullptr ? PatchStat(real(ver, fd, st), st) : Errno(ENOSYS);
}
int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
    static const auto real = Next<int (*)(int, int, const char*, struct stat*, int)>("__fxstatat");
    return real != nullptr ? PatchStat(real(ver, dirfd, path, st, flags), st) : Errno(ENOSYS);
}
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) {
    static const auto real =
        Next<int (*)(int, int, const char*, struct stat64*, int)>("__fxstatat64");
    return real != nullptr ? PatchStat(real(ver, dirfd, path, st, flags), st) : Errno(ENOSYS);
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    static const auto real =
        Next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    const int rc = real(dirfd, path, flags, mask, stx);
    // PatchStat does not fit here, since this structure has its own field names and splits device
    // numbers into major and minor. The steps are the same.
    if (rc == 0 && S_ISREG(stx->stx_mode)) {
        const dev_t dev = makedev(stx->stx_dev_major, stx->stx_dev_minor);
        if (const Node* n = DeviceNode(dev, stx->stx_ino)) {
            stx->stx_mode = static_cast<uint16_t>(DeviceType(*n) | (stx->stx_mode & 07777));
            stx->stx_rdev_major = major(DeviceNumber(*n));
            stx->stx_rdev_minor = minor(DeviceNumber(*n));
            stx->stx_size = 0;
            stx->stx_blocks = 0;
        }
    }
    return rc;
}

// The board sees the tool's pauses: tests check how often and where it waited
// by the order of events, not by a clock. The pause itself stays real.
unsigned int sleep(unsigned int seconds) {
    // Comes before any waiting, so a test can see that a pause has begun while it still lasts.
    devsim::Event("sleep " + std::to_string(seconds));
    devsim::HoldPause();
    // Instant and Follow return 0, which tells the caller the full time was slept. With the quick
    // pauses, sleep(5) returns at once while sleep(1) goes through FollowPause.
    switch (devsim::PauseFor(seconds)) {
        case devsim::PauseKind::Instant:
            return 0;
        case devsim::PauseKind::Follow:
            devsim::FollowPause(seconds);
            return 0;
        case devsim::PauseKind::Real:
            break;
    }
    static auto real = Next<unsigned int (*)(unsigned int)>("sleep");
    return real != nullptr ? real(seconds) : 0;
}

// A signal to init is on record when kill returns, in the sender's order:
// init's own record would come whenever it next runs, maybe after the sender
// has gone on and a test has read the events. The signal is queued with a
// mark so that init does not record it twice.
int kill(pid_t pid, int sig) {
    // Only a signal to process 1 that has an event text takes the path below. Everything else,
    // such as kill(-1, SIGKILL), goes to the C library.
    const char* event = pid == 1 ? devsim::InitSignalEvent(sig) : nullptr;
    if (event == nullptr) {
        static auto real = Next<int (*)(pid_t, int)>("kill");
        return real != nullptr ? real(pid, sig) : Errno(ENOSYS);
    }
    siginfo_t info{};
    info.si_signo = sig;
    // The kernel lets a process queue its own siginfo to another only with a negative si_code such
    // as SI_QUEUE. The raw call takes the sender's pid and uid from this structure, so they are
    // filled in by hand.
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_int = devsim::kSenderRecordedSignal;
    // A signal that could not be queued leaves no event, and errno is the one the system call set.
    if (syscall(SYS_rt_sigqueueinfo, pid, sig, &info) != 0) {
        return -1;
    }
    devsim::Event(event);
    return 0;
}

// The device's runtime data moved aside and back (the config write keeps
// the update records so): an event, and an operation a cut can strike at
// its start, or with --cut-within just after it.
int rename(const char* from, const char* to) {
    static auto real = Next<int (*)(const char*, const char*)>("rename");
    if (real == nullptr) {
        return Errno(ENOSYS);
    }
    constexpr std::string_view kWatched = "/var/runtime/";
    if (from == nullptr || to == nullptr ||
        (!std::string_view(from).starts_with(kWatched) &&
         !std::string_view(to).starts_with(kWatched))) {
        return real(from, to);
    }
    const std::string line = std::string("rename ") + from + " " + to;
    const devsim::CutAt at = devsim::PowerCutAt(line);
    if (at == devsim::CutAt::Start) {
        devsim::PowerOff(line);
    }
    const int rc = real(from, to);
    const int error = errno;
    if (at == devsim::CutAt::Within) {
        devsim::PowerOff(line);
    }
    devsim::Event(rc == 0 ? line : line + " failed " + std::strerror(error));
    errno = error;
    return rc;
}

}  // extern "C"
