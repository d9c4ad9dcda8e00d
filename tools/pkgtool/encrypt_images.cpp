// Encrypts a laid-out package's u-boot, kernel and program sub-images the way
// the installer's jobs decrypt them: whole images with the key-text record,
// the program as its whole 272-byte groups in one walk, which continues the
// key exactly as the four part jobs do.
#include "tools/pkgtool/encrypt_images.h"

#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "flash/layout.h"
#include "package/format.h"
#include "package/region_cipher.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "tools/pkgtool/report.h"

namespace {

struct Region {
    uint32_t Index;
    int64_t Start;
    int64_t End;  // whole images: the entry's end; the program: its last whole group's
};

// True when the bytes a stride group may reach past region's end belong to
// another carried image.
bool OverhangHitsImage(const Region& region, const SubImageTable& table) {
    const int64_t reach = region.End + package::kImageStride - 1;
    for (uint32_t i = 0; i < table.SubImageCount; ++i) {
        const SubImageEntry& e = table.Entry(i);
        if (i == region.Index || e.FileLength == 0) {
            continue;
        }
        const int64_t from = e.FileOffset;
        const int64_t to = from + e.FileLength;
        if (from < reach && to > region.End) {
            std::fprintf(stderr, "pkgtool: image %s lies within %u bytes after %s\n",
                         std::string(FieldText(e.FileName)).c_str(), kPkgEncryptedImageGap,
                         std::string(FieldText(table.Entry(region.Index).FileName)).c_str());
            return true;
        }
    }
    return false;
}

}  // namespace

int PkgCryptImages(const char* package_path, std::string_view key_text, CipherDirection direction) {
    const PartitionLayout* layout = ActiveLayout();
    if (layout == nullptr && UPDATE_SelectLayout(&layout) != 0) {
        std::fprintf(stderr, "pkgtool: no board layout\n");
        return -1;
    }
    const SubImageTable table = PkgReadTable(package_path);
    if (!table) {
        std::fprintf(stderr, "pkgtool: cannot read the sub-image table of %s\n", package_path);
        return -1;
    }

    std::array<Region, 3> regions{};
    size_t count = 0;
    for (const size_t slot : {kSlotUboot, kSlotKernel, kSlotProgram}) {
        if (layout->Slots[slot].Device == nullptr) {
            continue;
        }
        const uint32_t index = layout->Slots[slot].SubImageIndex;
        const SubImageEntry& e = table.Entry(index);
        if (e.FileLength == 0) {
            continue;
        }
        uint32_t length = e.FileLength;
        if (slot == kSlotProgram) {
            length -= length % package::kImageGroupSize;
        }
        regions[count++] = {index, e.FileOffset, static_cast<int64_t>(e.FileOffset) + length};
    }

    UniqueFd fd(open(package_path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "pkgtool: cannot open %s: %s\n", package_path, strerror(errno));
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        if (OverhangHitsImage(regions[i], table)) {
            return -1;
        }
    }
    const KeyRecord record = BuildKeyTextRecord(key_text);
    for (size_t i = 0; i < count; ++i) {
        WorkingKey key = FoldKeyRecord(record);
        const RegionResult r = CryptRegion(fd.get(), regions[i].Start, regions[i].End,
                                           package::kImageStride, key, direction);
        if (r.Status != 0) {
            std::fprintf(stderr, "pkgtool: cannot %s %s while %s\n",
                         r.Status == -5 ? "read" : "write", package_path,
                         direction == CipherDirection::kEncrypt ? "encrypting" : "decrypting");
            return -1;
        }
    }
    return 0;
}

int PkgEncryptImages(const char* package_path, std::string_view key_text) {
    return PkgCryptImages(package_path, key_text, CipherDirection::kEncrypt);
}
