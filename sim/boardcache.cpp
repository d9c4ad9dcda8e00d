// The board's settings files and descriptors kept across flash requests: a
// writer that programs one page per call (mtd-utils, any program using the
// MTD character device) would otherwise open, read and parse /sim/faults,
// /sim/cut and the lock state, open the storage and append to /sim/events
// through a fresh descriptor for every page. What is kept is dropped as soon
// as inotify reports a change of any of those files (written, created,
// removed, renamed) or the program closes a descriptor of ours: one read of
// the inotify descriptor a request tells whether anything changed.
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/powercut.h"

namespace devsim {
namespace {

constexpr char kSimDir[] = "/sim";
constexpr uint32_t kDirChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr size_t kMaxStorage = 64;  // mtd0..mtd63

struct Kept {
    std::string path;
    bool exists = false;
    std::string text;
};

struct Cache {
    std::mutex mu;
    bool unavailable = false;  // no inotify here: every lookup reads the file
    std::vector<Kept> files;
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
// refused for want of room (a file or /sim/locks that does not exist yet is
// seen through /sim's creation notices).
bool Watch(int notify) {
    if (inotify_add_watch(notify, kSimDir, kDirChanges) < 0) {
        return false;
    }
    const auto watch = [notify](const char* path, uint32_t mask) {
        return inotify_add_watch(notify, path, mask) >= 0 || errno == ENOENT;
    };
    bool ok = watch(kLocksDir, kDirChanges | IN_MODIFY | IN_ATTRIB);
    for (const char* f : {kFaultsFile, kCutFile, kPausesFile}) {
        ok = watch(f, kFileChanges) && ok;
    }
    return ok;
}

// The texts, and the events file (it may have been replaced); the storage
// files stay what they are for the whole run.
void DropTexts(Cache& c) {
    c.files.clear();
    CloseKept(gEvents);
}

void DropAll(Cache& c) {
    DropTexts(c);
    for (auto& s : gStorage) {
        CloseKept(s);
    }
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
        if (notify < 0 || !Watch(notify)) {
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
    std::array<char, 4096> buf{};
    bool changed = false;
    for (;;) {
        // Raw: the interposer's read would look the descriptor up first.
        const ssize_t n = syscall(SYS_read, notify, buf.data(), buf.size());
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (changed) {
        // Watches again first: a file created since is watched before it is read.
        DropTexts(c);
        if (!Watch(notify)) {
            CloseKept(gNotify);
            DropAll(c);
            c.unavailable = true;
            return false;
        }
    }
    return true;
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

int KeptStorageDescriptor(const Partition& part) {
    const int index = part.chip >= 0 ? part.chip : part.index;
    if (index < 0 || static_cast<size_t>(index) >= kMaxStorage) {
        return -1;
    }
    Cache& c = TheCache();
    const std::lock_guard<std::mutex> lock(c.mu);
    if (!Refresh(c)) {
        return -1;
    }
    int fd = gStorage[static_cast<size_t>(index)].fd.load();
    if (fd < 0) {
        fd = open(StoragePath(part).c_str(), O_RDWR | O_CLOEXEC);
        gStorage[static_cast<size_t>(index)].fd.store(fd);
    }
    return fd;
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
    for (auto& s : gStorage) {
        forget(s);
    }
}

}  // namespace devsim
