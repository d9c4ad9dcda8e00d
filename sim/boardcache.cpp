// The board's settings files and descriptors kept across flash requests: a
// writer that programs one page per call (mtd-utils, any program using the
// MTD character device) would otherwise open, read and parse /sim/faults,
// /sim/cut and the lock state, open the storage and append to /sim/events
// through a fresh descriptor for every page. The storage and spare-byte
// files are mapped shared, so that a page is programmed in memory. What is
// kept is dropped as soon as inotify reports a change of any of those files
// (written, created, removed, renamed; a mapped file replaced or cut short)
// or the program closes a descriptor of ours: one read of the inotify
// descriptor a request tells whether anything changed.
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/board_text.h"
#include "sim/powercut.h"

namespace devsim {
namespace {

constexpr char kSimDir[] = "/sim";
constexpr uint32_t kDirChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
// A mapped file cut short (or written through a descriptor), removed or
// moved; not its times, which the writers through the mapping set.
constexpr uint32_t kMappedChanges = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr size_t kMaxStorage = 64;  // mtd0..mtd63

struct Kept {
    std::string path;
    bool exists = false;
    std::string text;
};

struct MappedFile {
    MappedFile(void* a, size_t n)
        : addr(a), size(n), in(new std::atomic<bool>[(n + kMapInChunk - 1) / kMapInChunk]()) {}
    ~MappedFile() { munmap(addr, size); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    void* addr;
    size_t size;
    std::unique_ptr<std::atomic<bool>[]> in;
    std::atomic<int64_t> stamped{0};
};

// A file mapped shared, watched for being cut short or replaced.
struct Mapping {
    std::shared_ptr<MappedFile> hold;  // unmapped when the last user lets go
    std::span<unsigned char> bytes;
    std::string path;
    uint64_t ino = 0;
    int wd = -1;
    bool refused = false;  // cannot be mapped: not tried again until a change
    bool missing = false;  // known not to exist (a spare-byte file)
};

struct Cache {
    std::mutex mu;
    bool unavailable = false;  // no inotify here: every lookup reads the file
    std::vector<Kept> files;
    bool noEventTimes = false;
    int flashDirWd = -1;
    int oobDirWd = -1;
    std::array<Mapping, kMaxStorage> storage;  // by chip
    std::array<Mapping, kMaxStorage> spare;    // by partition
};

Cache& TheCache() {
    static auto* cache = new Cache;  // never destroyed: used until the last exit handler
    return *cache;
}

// Made at load, before the program starts a thread: a first use in one
// thread and a use in another would otherwise be ordered only by this
// library's own guard, which a thread sanitizer in the program cannot see.
[[gnu::constructor]] void MakeCacheAtLoad() {
    TheCache();
}

// Descriptors of ours, closed or replaced by the program behind our back
// when they turn -1 (ForgetDescriptor must stay async-signal-safe).
struct Slot {
    std::atomic<int> fd{-1};
};
Slot gNotify;
Slot gEvents;
Slot gEventTimes;
std::array<Slot, kMaxStorage> gStorage;
std::atomic<bool> gStale{false};  // the inotify descriptor was lost: drop everything
thread_local int gRequestDepth = 0;
thread_local bool gFresh = false;

void CloseKept(Slot& slot) {
    const int fd = slot.fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

// False when a change could go unseen: /sim itself not watched, or a watch
// refused for want of room (a file or directory that does not exist yet is
// seen through /sim's creation notices).
bool Watch(Cache& c, int notify) {
    if (inotify_add_watch(notify, kSimDir, kDirChanges) < 0) {
        return false;
    }
    const auto watch = [notify](const char* path, uint32_t mask) {
        const int wd = inotify_add_watch(notify, path, mask);
        return wd >= 0 || errno == ENOENT ? wd : -2;
    };
    const int locks = watch(kLocksDir, kDirChanges | IN_MODIFY | IN_ATTRIB);
    bool ok = locks != -2;
    for (const char* f : {kFaultsFile, kCutFile, kPausesFile}) {
        ok = watch(f, kFileChanges) != -2 && ok;
    }
    c.flashDirWd = watch(kStorageDir, kDirChanges);
    c.oobDirWd = watch(kOobDir, kDirChanges);
    return ok && c.flashDirWd != -2 && c.oobDirWd != -2;
}

void Unmap(Mapping& m) {
    const int notify = gNotify.fd.load();
    if (m.wd >= 0 && notify >= 0) {
        inotify_rm_watch(notify, m.wd);
    }
    m = Mapping{};
}

template <typename Maps>
void UnmapAll(Maps& maps) {
    for (Mapping& m : maps) {
        Unmap(m);
    }
}

// The texts, and the events files (they may have been replaced).
void DropTexts(Cache& c) {
    c.files.clear();
    c.noEventTimes = false;
    CloseKept(gEvents);
    CloseKept(gEventTimes);
    for (Mapping& m : c.spare) {
        m.missing = false;  // /sim/oob itself may have come since
    }
}

void DropStorage(Cache& c) {
    UnmapAll(c.storage);
    for (auto& s : gStorage) {
        CloseKept(s);
    }
}

void DropAll(Cache& c) {
    DropTexts(c);
    DropStorage(c);
    UnmapAll(c.spare);
}

// A mapped file that changed: still the same file, at least as long?
void CheckMapped(Mapping& m, uint32_t mask) {
    struct statx stx {};
    if ((mask & kGone) != 0 ||
        syscall(SYS_statx, AT_FDCWD, m.path.c_str(), 0, STATX_INO | STATX_SIZE, &stx) != 0 ||
        stx.stx_ino != m.ino || stx.stx_size < m.bytes.size()) {
        Unmap(m);
    }
}

Mapping* MappingOfWatch(Cache& c, int wd) {
    for (auto* maps : {&c.storage, &c.spare}) {
        for (Mapping& m : *maps) {
            if (m.wd == wd && !m.bytes.empty()) {
                return &m;
            }
        }
    }
    return nullptr;
}

// After fork the child shares the parent's inotify descriptor (and would
// take the parent's notices): it starts over with descriptors of its own.
void LockForFork() {
    TheCache().mu.lock();
}
void UnlockAfterFork() {
    TheCache().mu.unlock();
}
void ResetInChild() {
    Cache& c = TheCache();
    CloseKept(gNotify);
    DropAll(c);
    c.unavailable = false;
    c.mu.unlock();
}

// With the lock held: true when what is kept may be used, after dropping
// whatever changed since the last look.
bool Refresh(Cache& c) {
    if (c.unavailable) {
        return false;
    }
    if (gStale.exchange(false)) {
        CloseKept(gNotify);
        DropAll(c);
    }
    int notify = gNotify.fd.load();
    if (notify < 0) {
        static std::once_flag forkHandlers;
        std::call_once(forkHandlers,
                       [] { pthread_atfork(LockForFork, UnlockAfterFork, ResetInChild); });
        notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify < 0 || !Watch(c, notify)) {
            if (notify >= 0) {
                close(notify);
            }
            c.unavailable = true;
            return false;
        }
        DropAll(c);
        gNotify.fd.store(notify);
        return true;
    }
    if (gRequestDepth > 0 && gFresh) {
        return true;
    }
    gFresh = gRequestDepth > 0;
    alignas(inotify_event) std::array<char, 4096> buf{};
    bool texts = false;
    bool storage = false;
    bool spare = false;
    for (;;) {
        // Raw: the interposer's read would look the descriptor up first.
        const ssize_t n = syscall(SYS_read, notify, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
            inotify_event ev{};
            std::memcpy(&ev, buf.data() + at, sizeof ev);
            at += sizeof ev + ev.len;
            if (ev.wd < 0 || (ev.mask & IN_Q_OVERFLOW) != 0) {
                texts = storage = spare = true;  // notices lost: anything may have changed
            } else if (ev.wd == c.flashDirWd) {
                storage = true;
            } else if (ev.wd == c.oobDirWd) {
                spare = true;
            } else if (Mapping* m = MappingOfWatch(c, ev.wd)) {
                CheckMapped(*m, ev.mask);
            } else {
                texts = true;
            }
        }
    }
    if (storage) {
        DropStorage(c);
    }
    if (spare) {
        UnmapAll(c.spare);
    }
    if (texts) {
        // Watches again first: a file created since is watched before it is read.
        DropTexts(c);
        if (!Watch(c, notify)) {
            CloseKept(gNotify);
            DropAll(c);
            c.unavailable = true;
            return false;
        }
    }
    return true;
}

// Maps path shared (made and filled erased up to whole first, when that is
// asked), watched before its size is looked at so that a cut after it is
// seen. False when it cannot be: the caller reads and writes it through a
// descriptor.
bool MapFile(Mapping& m, const std::string& path, uint64_t need, uint64_t whole, bool create) {
    const int notify = gNotify.fd.load();
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        m.missing = errno == ENOENT;
        m.refused = !m.missing;
        return false;
    }
    m.wd = inotify_add_watch(notify, path.c_str(), kMappedChanges);
    struct statx stx {};
    bool ok =
        m.wd >= 0 && syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE, &stx) == 0;
    uint64_t size = stx.stx_size;
    if (ok && size < whole) {
        ok = FillErased(fd, size, whole) == 0;
        size = whole;
    }
    void* addr = ok && size >= need && size > 0 ? mmap(nullptr, static_cast<size_t>(size),
                                                       PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                                : MAP_FAILED;
    close(fd);
    if (addr == MAP_FAILED) {
        Unmap(m);
        m.refused = true;
        return false;
    }
    const auto length = static_cast<size_t>(size);
    m.hold = std::make_shared<MappedFile>(addr, length);
    m.bytes = {static_cast<unsigned char*>(addr), length};
    m.path = path;
    m.ino = stx.stx_ino;
    return true;
}

Storage MappedStorage(const Mapping& m) {
    Storage s;
    s.bytes = m.bytes;
    s.keepMapped = m.hold;
    s.mappedIn = {m.hold->in.get(), (m.hold->size + kMapInChunk - 1) / kMapInChunk};
    s.stamped = &m.hold->stamped;
    return s;
}

int KeptStorageDescriptorLocked(const Partition& part, size_t index) {
    int fd = gStorage[index].fd.load();
    if (fd < 0) {
        fd = open(StoragePath(part).c_str(), O_RDWR | O_CLOEXEC);
        gStorage[index].fd.store(fd);
    }
    return fd;
}

size_t ChipIndex(const Partition& part) {
    const int index = part.chip >= 0 ? part.chip : part.index;
    return index < 0 ? kMaxStorage : static_cast<size_t>(index);
}

}  // namespace

BoardRequest::BoardRequest() {
    if (gRequestDepth++ == 0) {
        gFresh = false;
    }
}

BoardRequest::~BoardRequest() {
    --gRequestDepth;
}

bool BoardText(const char* path, std::string& out) {
    Cache& c = TheCache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!Refresh(c)) {
        return ReadFileText(path, out);
    }
    for (const Kept& k : c.files) {
        if (k.path == path) {
            out = k.text;
            errno = ENOENT;
            return k.exists;
        }
    }
    Kept k;
    k.path = path;
    k.exists = ReadFileText(path, k.text);
    if (!k.exists && errno != ENOENT) {
        return false;  // not kept: an error may pass
    }
    out = k.text;
    c.files.push_back(std::move(k));
    errno = ENOENT;
    return c.files.back().exists;
}

int KeptEventsDescriptor() {
    Cache& c = TheCache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!Refresh(c)) {
        return -1;
    }
    int fd = gEvents.fd.load();
    if (fd < 0) {
        fd = open(kEventsFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        gEvents.fd.store(fd);
    }
    return fd;
}

int KeptEventTimesDescriptor() {
    Cache& c = TheCache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!Refresh(c)) {
        return kEventTimesUnknown;
    }
    if (c.noEventTimes) {
        return kNoEventTimes;
    }
    int fd = gEventTimes.fd.load();
    if (fd < 0) {
        fd = open(kEventTimesFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            c.noEventTimes = errno == ENOENT;
            return c.noEventTimes ? kNoEventTimes : kEventTimesUnknown;
        }
        gEventTimes.fd.store(fd);
    }
    return fd;
}

int KeptStorageDescriptor(const Partition& part) {
    const size_t index = ChipIndex(part);
    if (index >= kMaxStorage) {
        return -1;
    }
    Cache& c = TheCache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!Refresh(c)) {
        return -1;
    }
    return KeptStorageDescriptorLocked(part, index);
}

Storage KeptStorage(const Partition& part) {
    const size_t index = ChipIndex(part);
    if (index >= kMaxStorage) {
        return {};
    }
    Cache& c = TheCache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!Refresh(c)) {
        return {};
    }
    Mapping& m = c.storage[index];
    if (m.bytes.empty() && !m.refused) {
        MapFile(m, StoragePath(part), static_cast<uint64_t>(part.base) + part.size, 0, false);
    }
    if (!m.bytes.empty()) {
        Storage s = MappedStorage(m);
        s.fd = KeptStorageDescriptorLocked(part, index);  // its modification time kept
        return s;
    }
    return Storage(KeptStorageDescriptorLocked(part, index));
}

Storage KeptSpare(const Partition& part, bool create) {
    if (!part.nand || part.oobsize == 0 || part.writesize == 0 || part.index < 0 ||
        static_cast<size_t>(part.index) >= kMaxStorage) {
        return {};
    }
    Cache& c = TheCache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!Refresh(c)) {
        return {};
    }
    Mapping& m = c.spare[static_cast<size_t>(part.index)];
    if (m.bytes.empty() && !m.refused && (create || !m.missing)) {
        const uint64_t whole = static_cast<uint64_t>(part.size) / part.writesize * part.oobsize;
        MapFile(m, OobPath(part), whole, whole, create);
    }
    if (!m.bytes.empty()) {
        return MappedStorage(m);
    }
    Storage none;
    none.missing = m.missing && !create;
    return none;
}

void ForgetDescriptors(unsigned first, unsigned last) {
    auto forget = [&](Slot& slot) {
        int fd = slot.fd.load();
        if (fd >= 0 && static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last) {
            slot.fd.compare_exchange_strong(fd, -1);
            return true;
        }
        return false;
    };
    if (forget(gNotify)) {
        gStale = true;
    }
    forget(gEvents);
    forget(gEventTimes);
    for (auto& s : gStorage) {
        forget(s);
    }
}

}  // namespace devsim
