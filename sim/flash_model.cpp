// The flash rules on the storage files: erase to 0xFF (with the spare
// bytes), program by clearing bits, the lock state of the erase blocks, and
// the power cuts that strike within an erase.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/board_text.h"
#include "sim/powercut.h"

namespace devsim {

int FillErased(int fd, uint64_t from, uint64_t to) {
    static std::array<unsigned char, 1 << 16> ones = [] {
        std::array<unsigned char, 1 << 16> a{};
        a.fill(0xFF);
        return a;
    }();
    while (from < to) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ones.size(), to - from));
        const ssize_t w = RawPwrite(fd, ones.data(), n, from);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) {
                continue;
            }
            return -(w < 0 ? errno : EIO);
        }
        from += static_cast<uint64_t>(w);
    }
    return 0;
}

namespace {

// A mapped range's page tables set up a chunk at a time: one call instead
// of a fault for every memory page the first time a process touches it.
void MapIn(const Storage& storage, uint64_t at, uint64_t length) {
    if (length == 0) {
        return;
    }
    const uint64_t last = (at + length - 1) / kMapInChunk;
    for (uint64_t c = at / kMapInChunk; c <= last && c < storage.mappedIn.size(); ++c) {
        const auto chunk = static_cast<size_t>(c);
        if (!storage.mappedIn[chunk].exchange(true, std::memory_order_relaxed)) {
            const size_t from = chunk * kMapInChunk;
            // Where it is refused, the pages fault in as they are touched.
            (void)madvise(storage.bytes.data() + from,
                          std::min(kMapInChunk, storage.bytes.size() - from), MADV_POPULATE_READ);
        }
    }
}

// The mapped file changed: its modification time set as the kernel would
// for a write, at most once a tick of the coarse clock that the kernel
// stamps files with (the last change of a tick gets the same stamp).
void Stamp(const Storage& storage) {
    timespec now{};
    if (storage.stamped == nullptr || storage.fd < 0 ||
        clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        return;
    }
    const int64_t tick = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (storage.stamped->exchange(tick, std::memory_order_relaxed) != tick) {
        (void)futimens(storage.fd, nullptr);
    }
}

// Erased bytes [from, to) of a file.
int Fill(const Storage& storage, uint64_t from, uint64_t to) {
    if (!storage.bytes.empty()) {
        if (from > to || to > storage.bytes.size()) {
            return -EIO;
        }
        MapIn(storage, from, to - from);
        Stamp(storage);
        std::memset(storage.bytes.data() + from, 0xFF, static_cast<size_t>(to - from));
        return 0;
    }
    return FillErased(storage.fd, from, to);
}

// The block's spare bytes (what nandwrite -o stored in /sim/oob/mtdN) are
// erased with it.
void EraseSpare(const Partition& part, uint64_t block) {
    if (!part.nand || part.oobsize == 0) {
        return;
    }
    const uint64_t perPage = part.oobsize;
    const uint64_t from = block / part.writesize * perPage;
    const uint64_t to = (block + part.erasesize) / part.writesize * perPage;
    const Storage kept = KeptSpare(part, false);
    if (kept.missing) {
        return;
    }
    if (kept.Usable()) {
        (void)Fill(kept, from, to);
        return;
    }
    const int fd = open(OobPath(part).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;  // nothing stored: the spare bytes are erased already
    }
    FillErased(fd, from, to);
    close(fd);
}

// The chip holds the state: a window's blocks are the chip's blocks.
std::string LockPath(const Partition& part) {
    return std::string(kLocksDir) + "/" + StorageName(part);
}

// One byte per erase block of the storage: 'L' locked, anything else (or
// nothing) unlocked.
std::string LockState(const Partition& part) {
    std::string state;
    BoardText(LockPath(part).c_str(), state);
    state.resize(part.storageSize / part.erasesize, 'U');
    return state;
}

// The blocks of the storage, [first, end) within its state, that a range of
// the partition touches.
std::pair<size_t, size_t> TouchedBlocks(const Partition& part, uint64_t start, uint64_t length,
                                        size_t blocks) {
    start += part.base;
    const uint64_t first = start / part.erasesize;
    const uint64_t end = (start + length + part.erasesize - 1) / part.erasesize;
    return {static_cast<size_t>(std::min<uint64_t>(first, blocks)),
            static_cast<size_t>(std::min<uint64_t>(end, blocks))};
}

// Programming can only clear bits: old &= data, a word at a time.
void ClearBits(unsigned char* old, const unsigned char* data, size_t n) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t a = 0;
        uint64_t b = 0;
        std::memcpy(&a, old + i, sizeof a);
        std::memcpy(&b, data + i, sizeof b);
        a &= b;
        std::memcpy(old + i, &a, sizeof a);
    }
    for (; i < n; ++i) {
        old[i] &= data[i];
    }
}

}  // namespace

bool ClearBitsAt(const Storage& storage, uint64_t at, const unsigned char* data, size_t length) {
    if (!storage.bytes.empty()) {
        if (at > storage.bytes.size() || length > storage.bytes.size() - at) {
            return false;
        }
        MapIn(storage, at, length);
        ClearBits(storage.bytes.data() + at, data, length);
        Stamp(storage);
        return true;
    }
    std::vector<unsigned char> old(std::min<size_t>(length, 1 << 16));
    size_t done = 0;
    while (done < length) {
        const size_t n = std::min(old.size(), length - done);
        if (RawPread(storage.fd, old.data(), n, at + done) != static_cast<ssize_t>(n)) {
            return false;
        }
        ClearBits(old.data(), data + done, n);
        if (RawPwrite(storage.fd, old.data(), n, at + done) != static_cast<ssize_t>(n)) {
            return false;
        }
        done += n;
    }
    return true;
}

bool ReadBytesAt(const Storage& storage, uint64_t at, unsigned char* out, size_t length) {
    std::memset(out, 0xFF, length);  // past the storage's end: erased
    if (!storage.bytes.empty()) {
        if (at < storage.bytes.size()) {
            std::memcpy(out, storage.bytes.data() + at,
                        static_cast<size_t>(std::min<uint64_t>(length, storage.bytes.size() - at)));
        }
        return true;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t r = RawPread(storage.fd, out + done, length - done, at + done);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            break;
        }
        done += static_cast<size_t>(r);
    }
    return true;  // what lies past the file's end stays erased, as set above
}

int FlashSetLock(const Partition& part, uint64_t start, uint64_t length, bool lock) {
    std::string state = LockState(part);
    const auto [first, end] = TouchedBlocks(part, start, length, state.size());
    std::fill(state.begin() + static_cast<std::ptrdiff_t>(first),
              state.begin() + static_cast<std::ptrdiff_t>(end), lock ? 'L' : 'U');
    const int fd = open(LockPath(part).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -errno;
    }
    const bool ok =
        RawPwrite(fd, state.data(), state.size(), 0) == static_cast<ssize_t>(state.size());
    close(fd);
    return ok ? 0 : -EIO;
}

bool FlashLocked(const Partition& part, uint64_t start, uint64_t length) {
    const std::string state = LockState(part);
    const auto [first, end] = TouchedBlocks(part, start, length, state.size());
    return state.find('L', first) < end;
}

int FlashErase(const Storage& storage, const Partition& part, uint64_t start, uint64_t length) {
    const std::string request =
        "mtd erase mtd" + std::to_string(part.index) + " " + Hex(start) + " " + Hex(length);
    auto failed = [&](int err, const char* name) {
        Event(request + " failed " + name);
        return -err;
    };
    if (start >= part.size || length > part.size - start) {
        return failed(EINVAL, "EINVAL");
    }
    if (length == 0) {
        Event(request);
        return 0;
    }
    if (start % part.erasesize != 0 || length % part.erasesize != 0) {
        return failed(EINVAL, "EINVAL");
    }
    // A cut half-way leaves half the blocks erased and the next one torn.
    bool cut = false;
    const uint64_t todo = CutPoint(request, length, part.erasesize, cut);
    for (uint64_t block = start; block < start + length; block += part.erasesize) {
        if (cut && block + part.erasesize > start + todo) {
            if (block < start + todo) {
                (void)Fill(storage, part.base + block, part.base + start + todo);
            }
            PowerOff(request);
        }
        if (part.nand && IsBadBlock(part, block)) {
            return failed(EIO, "EIO");
        }
        if (MtdFault(part.index, "erase", block, part.erasesize)) {
            return failed(EIO, "EIO");
        }
        if (FlashLocked(part, block, part.erasesize)) {
            return failed(EROFS, "EROFS");
        }
        const int rc = Fill(storage, part.base + block, part.base + block + part.erasesize);
        if (rc != 0) {
            return failed(-rc, "EIO");
        }
        EraseSpare(part, block);
    }
    Event(request);
    return 0;
}

ssize_t FlashProgram(const Storage& storage, const Partition& part, uint64_t offset,
                     const unsigned char* data, size_t length) {
    if (offset >= part.size) {
        return length == 0 ? 0 : -ENOSPC;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, part.size - offset));
    if (part.nand && (offset % part.writesize != 0 || length % part.writesize != 0)) {
        return -EINVAL;
    }
    if (MtdFault(part.index, "write", offset, length)) {
        return -EIO;
    }
    if (length > 0 && FlashLocked(part, offset, length)) {
        return -EROFS;
    }
    if (!ClearBitsAt(storage, part.base + offset, data, length)) {
        return -EIO;
    }
    return static_cast<ssize_t>(length);
}

}  // namespace devsim
