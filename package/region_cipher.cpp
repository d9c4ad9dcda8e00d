// The region walk changes a strided region's bytes in place through shared
// mappings of whole windows of groups, so a stride of 17 costs a few system
// calls per 256 KiB instead of four per touched byte, and stores only the 16
// bytes of each group: another job on the same file (a neighbouring or an
// overlapping region) loses none of its own.
#include "package/region_cipher.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <span>
#include <vector>

#include "package/aes256.h"
#include "package/constants.h"
#include "runtime/io.h"

namespace {

constexpr size_t kWindowBytes = 262144;
// A mapping costs more to set up than a read: fewer, larger ones.
constexpr size_t kMapWindowBytes = 2 * 1024 * 1024;

class BlockCipher {
  public:
    BlockCipher(WorkingKey& key, CipherDirection direction) : key_(key), direction_(direction) {}
    void Run(std::span<uint8_t, kAesBlockSize> block) {
        EvolveKey(key_);
        if (direction_ == CipherDirection::kDecrypt) {
            Aes256DecryptBlock(aes_.get(), key_, block);
        } else {
            Aes256EncryptBlock(aes_.get(), key_, block);
        }
    }

  private:
    WorkingKey& key_;
    CipherDirection direction_;
    Aes256Guard aes_;
};

RegionResult ContiguousWalk(int fd, int64_t start, int64_t end, BlockCipher& cipher) {
    std::vector<uint8_t> buf(kWindowBytes);
    int64_t pos = start;
    while (end - pos >= static_cast<int64_t>(kAesBlockSize)) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>((end - pos) / kAesBlockSize * kAesBlockSize, kWindowBytes));
        const ssize_t got = PreadFull(fd, buf.data(), want, pos);
        if (got < 0) {
            return {-5, 0};
        }
        const size_t blocks = static_cast<size_t>(got) / kAesBlockSize;
        for (size_t b = 0; b < blocks; ++b) {
            cipher.Run(
                std::span<uint8_t, kAesBlockSize>(buf.data() + b * kAesBlockSize, kAesBlockSize));
        }
        const size_t len = blocks * kAesBlockSize;
        const long written = std::max<long>(0, PwriteFull(fd, buf.data(), len, pos));
        if (written != static_cast<long>(len)) {
            return {-6, written};
        }
        if (len < want) {
            break;  // end of the file
        }
        pos += static_cast<int64_t>(len);
    }
    return {};
}

struct StrideGeometry {
    int64_t Start;
    int64_t End;
    int64_t Stride;
    std::array<uint32_t, 16> Pos;
    // Offset of the k-th byte from its group's start.
    int64_t At(size_t k) const { return static_cast<int64_t>(k) * Stride + Pos[k]; }
    int64_t GroupSize() const { return Stride * package::kStrideGroupBlocks; }
    // A group starting at g is complete when more than 15 strides of the region remain.
    bool MayComplete(int64_t g) const { return End - g > 15 * Stride; }
};

// For strides whose group does not fit the window: one byte per read and write.
RegionResult StrideWalkBytewise(int fd, const StrideGeometry& geo, BlockCipher& cipher) {
    std::array<uint8_t, kAesBlockSize> block;
    for (int64_t g = geo.Start; geo.MayComplete(g); g += geo.GroupSize()) {
        for (size_t k = 0; k < kAesBlockSize; ++k) {
            const ssize_t n = PreadFull(fd, &block[k], 1, g + geo.At(k));
            if (n < 0) {
                return {-5, 0};
            }
            if (n == 0) {
                return {};  // the group runs past the end of the file
            }
        }
        cipher.Run(block);
        for (size_t k = 0; k < kAesBlockSize; ++k) {
            if (PwriteFull(fd, &block[k], 1, g + geo.At(k)) != 1) {
                return {-6, static_cast<long>(k)};
            }
        }
    }
    return {};
}

// A shared mapping of [from, from + length) of the file, unmapped on every
// path.
class FileWindow {
  public:
    FileWindow(int fd, int64_t from, int64_t length, int protection = PROT_READ | PROT_WRITE) {
        const int64_t page = sysconf(_SC_PAGESIZE);
        offset_ = from % page;
        length_ = static_cast<size_t>(length + offset_);
        void* at =
            mmap(nullptr, length_, protection, MAP_SHARED | MAP_POPULATE, fd, from - offset_);
        base_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
    }
    ~FileWindow() {
        if (base_ != nullptr) {
            munmap(base_, length_);
        }
    }
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;
    // The byte at from + i.
    uint8_t* At(int64_t i) const { return base_ + offset_ + i; }
    bool Mapped() const { return base_ != nullptr; }

  private:
    uint8_t* base_ = nullptr;
    int64_t offset_ = 0;
    size_t length_ = 0;
};

// Each group's 16 bytes are changed in place through a shared mapping of a
// window of groups, and nothing else of the window is stored: a job on an
// overlapping region of the same file keeps every byte it changed
// meanwhile, with no system call per byte.
RegionResult StrideWalkWindowed(int fd, const StrideGeometry& geo, BlockCipher& cipher) {
    const int64_t group = geo.GroupSize();
    const int64_t per_window = static_cast<int64_t>(kMapWindowBytes) / group;
    const int access = fcntl(fd, F_GETFL) & O_ACCMODE;
    struct stat st {};
    if (access == O_WRONLY || fstat(fd, &st) != 0) {
        return {-5, 0};
    }
    const int64_t size = st.st_size;
    std::array<uint8_t, kAesBlockSize> block;

    for (int64_t base = geo.Start; geo.MayComplete(base);) {
        const int64_t left = (geo.End - base - 15 * geo.Stride + group - 1) / group;
        const int64_t groups = std::min(left, per_window);
        // Only groups whose last byte lies in the file are changed.
        int64_t done = 0;
        while (done < groups && base + done * group + geo.At(15) < size) {
            ++done;
        }
        if (done == 0) {
            break;
        }
        const FileWindow window(fd, base, (done - 1) * group + geo.At(15) + 1);
        if (!window.Mapped()) {
            return {errno == EACCES ? -6 : -5, 0};
        }
        for (int64_t g = 0; g < done; ++g) {
            for (size_t k = 0; k < kAesBlockSize; ++k) {
                block[k] = *window.At(g * group + geo.At(k));
            }
            cipher.Run(block);
            for (size_t k = 0; k < kAesBlockSize; ++k) {
                *window.At(g * group + geo.At(k)) = block[k];
            }
        }
        if (done < groups) {
            break;
        }
        base += groups * group;
    }
    return {};
}

}  // namespace

KeyRecord BuildKeyTextRecord(std::string_view key_text) {
    KeyRecord r;
    r.fill(package::kKeyRecordFiller);
    const size_t n = std::min(key_text.size(), r.size());
    std::copy_n(key_text.begin(), n, r.begin());
    return r;
}

WorkingKey FoldKeyRecord(const KeyRecord& record) {
    WorkingKey k;
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint8_t>(record[i] ^ record[kKeyRecordSize - 1 - i]);
    }
    return k;
}

void EvolveKey(WorkingKey& key) {
    uint8_t prev = key[kWorkingKeySize - 1];
    for (size_t j = 0; j < kWorkingKeySize; ++j) {
        key[j] ^= std::rotl(prev, 1);
        prev = key[j];
    }
}

std::array<uint32_t, 16> StridePositions(uint32_t stride) {
    std::array<uint32_t, 16> p{};
    if (stride == 0) {
        return p;
    }
    p[0] = package::kStrideFirstPosition % stride;
    uint8_t g = package::kStrideSeed;
    for (size_t k = 1; k < p.size(); ++k) {
        p[k] = g % stride;
        g = std::rotl(g, static_cast<int>(package::kStrideRotation));
    }
    return p;
}

RegionResult CryptRegion(int fd, int64_t start, int64_t end, uint32_t stride, WorkingKey& key,
                         CipherDirection direction) {
    BlockCipher cipher(key, direction);
    if (stride == 0) {
        return ContiguousWalk(fd, start, end, cipher);
    }
    const StrideGeometry geo{start, end, stride, StridePositions(stride)};
    if (geo.GroupSize() > static_cast<int64_t>(kWindowBytes)) {
        return StrideWalkBytewise(fd, geo, cipher);
    }
    return StrideWalkWindowed(fd, geo, cipher);
}

int GatherRegionWindows(int fd, int64_t start, int64_t end, uint32_t stride,
                        const std::function<bool(std::span<const uint8_t>)>& each) {
    if (stride == 0) {
        return -1;
    }
    // Every page of the region holds bytes of it: a mapping spares copying
    // the other sixteen in seventeen.
    const StrideGeometry geo{start, end, static_cast<int64_t>(stride), StridePositions(stride)};
    const int64_t group = geo.GroupSize();
    const int64_t per_window = std::max<int64_t>(1, static_cast<int64_t>(kMapWindowBytes) / group);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return -5;
    }
    const int64_t size = st.st_size;
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(per_window) * kAesBlockSize);
    for (int64_t base = start; geo.MayComplete(base);) {
        const int64_t left = (end - base - 15 * geo.Stride + group - 1) / group;
        const int64_t groups = std::min(left, per_window);
        // Only groups whose last byte lies in the file are gathered.
        int64_t done = 0;
        while (done < groups && base + done * group + geo.At(15) < size) {
            ++done;
        }
        if (done == 0) {
            break;
        }
        const FileWindow window(fd, base, (done - 1) * group + geo.At(15) + 1, PROT_READ);
        if (!window.Mapped()) {
            return -5;
        }
        bytes.clear();
        for (int64_t g = 0; g < done; ++g) {
            for (size_t k = 0; k < kAesBlockSize; ++k) {
                bytes.push_back(*window.At(g * group + geo.At(k)));
            }
        }
        if (!each(bytes)) {
            return -1;
        }
        if (done < groups) {
            break;
        }
        base += groups * group;
    }
    return 0;
}

int GatherRegion(int fd, int64_t start, int64_t end, uint32_t stride, std::vector<uint8_t>& out) {
    out.clear();
    return GatherRegionWindows(fd, start, end, stride, [&out](std::span<const uint8_t> bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    });
}
