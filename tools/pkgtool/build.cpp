/*
 * Turns a set of image files into one package file: a header with a table of images, then the
 * image bytes. PkgBuild refuses bad texts, sizes and indexes before it creates anything. After
 * that the bytes pass through fixed stages: header, image copies, optional encryption, CRC,
 * optional signature, and a rename to the final name. Each stage works on what the one before it
 * left, so their order must stay. Until the rename the work lives in a ".part" file, which
 * PartialFile deletes on an early return. Role indexes and flash offsets come from the board
 * layout.
 */
#include "tools/pkgtool/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "flash/layout.h"
#include "package/format.h"
#include "package/integrity.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "tools/pkgtool/encrypt_images.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/keys.h"

namespace {

constexpr size_t kMaxCompatNames = 64;
constexpr uint64_t kMaxPackageSize = 0x7FFFFFFFU;  // offsets are signed 32-bit on the device

// A separator inside a value would shift every later field once the text is split again, so it is
// refused here. An empty value passes; PkgBuild itself insists on the two required ones. A value
// of exactly max_chars is accepted.
bool CheckField(const char* what, const std::string& value, size_t max_chars) {
    if (value.find(kVersionFieldSeparator) != std::string::npos) {
        std::fprintf(stderr, "pkgtool: %s must not contain '%c'\n", what, kVersionFieldSeparator);
        return false;
    }
    if (value.size() > max_chars) {
        std::fprintf(stderr, "pkgtool: %s is longer than %zu characters\n", what, max_chars);
        return false;
    }
    return true;
}

bool CheckCompatList(const std::string& list) {
    // The list must stay shorter than its field, which leaves a byte for the terminator.
    if (list.empty() || list.size() >= kCompatListSize) {
        std::fprintf(stderr, "pkgtool: the compatibility list must hold 1 to %zu characters\n",
                     kCompatListSize - 1);
        return false;
    }
    // Names are separators plus one: "a$b$c" has two separators and counts as 3 names.
    size_t names = 1;
    for (const char c : list) {
        names += c == kVersionFieldSeparator ? 1 : 0;
    }
    if (names > kMaxCompatNames) {
        std::fprintf(stderr, "pkgtool: the compatibility list holds %zu names, at most %zu fit\n",
                     names, kMaxCompatNames);
        return false;
    }
    return true;
}

// The version text with the CRC field filled in; an encrypted package's text
// ends with "$ECI$", the '$' the device's flag clearing relies on.
std::string VersionText(const PkgBuildOptions& o, uint32_t crc) {
    // Empty fields keep their separators, so positions never move: inner "A", pub "B", CRC 0 and
    // nothing else gives "A$$B$0$", and with encryption "A$$B$0$$ECI$".
    std::string text = o.InnerVersion + "$" + o.Field1 + "$" + o.PubVersion + "$" +
                       std::to_string(crc) + "$" + o.Field4;
    if (o.Encrypt) {
        text += std::string("$") + kEncryptMark + "$";
    }
    return text;
}

// A short write counts as a failure too; callers get no partial count.
bool WriteAt(int fd, const void* data, size_t n, uint64_t offset) {
    return PwriteFull(fd, data, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// Copies the image file into the package at offset; false with a message.
bool CopyImage(int out, const std::string& image_path, uint64_t offset, uint64_t length) {
    UniqueFd in(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        std::fprintf(stderr, "pkgtool: cannot open %s: %s\n", image_path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kCopyChunkSize]);
    // Copies exactly the length recorded in the table, not up to the end of the file: bytes added
    // since the file was measured are left out, and a file that has shrunk ends in a read of 0,
    // which fails the build.
    while (length > 0) {
        const ssize_t n = ReadFull(in.get(), buf.get(),
                                   static_cast<size_t>(std::min<uint64_t>(kCopyChunkSize, length)));
        if (n <= 0) {
            std::fprintf(stderr, "pkgtool: cannot read %s: %s\n", image_path.c_str(),
                         n < 0 ? std::strerror(errno) : "it became shorter while it was copied");
            return false;
        }
        const auto got = static_cast<size_t>(std::min(static_cast<uint64_t>(n), length));
        if (!WriteAt(out, buf.get(), got, offset)) {
            std::fprintf(stderr, "pkgtool: cannot copy %s into the package: %s\n",
                         image_path.c_str(), std::strerror(errno));
            return false;
        }
        offset += got;
        length -= got;
    }
    return true;
}

// Removes the half-built file unless the build got through.
struct PartialFile {
    std::string path;
    bool keep = false;
    ~PartialFile() {
        if (!keep) {
            ::unlink(path.c_str());
        }
    }
};

// On NOR the writer puts an image at its flash offset on the whole chip: a
// package built for a NOR layout carries the partition's offset there (0 would
// put every image over the chip's first blocks).
uint32_t NorFlashOffset(int layout_index, uint32_t image_index) {
    PartitionLayout layout{};
    // A negative index (no layout chosen), an index the table does not have and a layout that is
    // not NOR all give 0.
    if (layout_index < 0 || !PkgBoardLayout(static_cast<uint32_t>(layout_index), layout) ||
        layout.FlashKind != kFlashNor) {
        return 0;
    }
    // Only slots that have a device count, and the first partition whose slot matches the image
    // index decides.
    for (const InstalledPartition& p : kInstalledPartitions) {
        if (layout.Slots[p.Slot].Device != nullptr &&
            layout.Slots[p.Slot].SubImageIndex == image_index) {
            return static_cast<uint32_t>(LayoutPartEntry(layout, p.Entry).Offset);
        }
    }
    return 0;
}

}  // namespace

uint32_t PkgFlashOffset(const PkgBuildOptions& o, uint32_t index) {
    // An offset that was given wins by being present, not by its value: an explicit 0 also
    // overrides the layout's offset.
    if (const auto at = o.FlashOffsets.find(index); at != o.FlashOffsets.end()) {
        return at->second;
    }
    return NorFlashOffset(o.Layout, index);
}

int PkgGetRoleIndexes(PkgRoleIndexes& out, int layout_index) {
    const PartitionLayout* layout = ActiveLayout();
    // Holds the copy that the layout pointer refers to when an index was given, so it has to live
    // as long as the pointer is read below.
    PartitionLayout chosen{};
    if (layout_index >= 0) {
        if (!PkgBoardLayout(static_cast<uint32_t>(layout_index), chosen)) {
            std::fprintf(stderr, "pkgtool: no board layout %d\n", layout_index);
            return -1;
        }
        layout = &chosen;
    } else if (layout == nullptr && UPDATE_SelectLayout(&layout) != 0) {
        std::fprintf(stderr, "pkgtool: no board layout\n");
        return -1;
    }
    out.Uboot = layout->Slots[kSlotUboot].SubImageIndex;
    out.Config = layout->Slots[kSlotConfig].SubImageIndex;
    out.Kernel = layout->Slots[kSlotKernel].SubImageIndex;
    out.Program = layout->Slots[kSlotProgram].SubImageIndex;
    // The layout has no slot consulted for these two; their indexes follow the program image's by
    // fixed steps.
    out.Tool = out.Program + kToolIndexAfterProgram;
    out.Custom = out.Program + kCustomIndexAfterProgram;
    return 0;
}

int PkgBuild(const PkgBuildOptions& o) {
    if (!CheckField("--inner", o.InnerVersion, kInnerVersionChars) ||
        !CheckField("--field1", o.Field1, kField1Chars) ||
        !CheckField("--pub", o.PubVersion, kPubVersionChars) ||
        !CheckField("--field4", o.Field4, kField4Chars) || !CheckCompatList(o.CompatList)) {
        return -1;
    }
    if (o.InnerVersion.empty() || o.PubVersion.empty()) {
        std::fprintf(stderr, "pkgtool: --inner and --pub are required\n");
        return -1;
    }
    // The longest CRC text is 10 digits.
    const std::string longest = VersionText(o, 0xFFFFFFFFU);
    // Tested with the widest CRC, 4294967295, because the real value is known only after the
    // images are written; a text that fits here fits with any CRC.
    if (longest.size() >= kVersionTextSize) {
        std::fprintf(stderr, "pkgtool: the version text would be %zu characters, at most %zu fit\n",
                     longest.size(), kVersionTextSize - 1);
        return -1;
    }
    if (o.Images.empty()) {
        std::fprintf(stderr, "pkgtool: no images given\n");
        return -1;
    }
    PkgRoleIndexes roles{};
    if (PkgGetRoleIndexes(roles, o.Layout) != 0) {
        return -1;
    }
    // Encryption goes by table index, not by option: an image given with --image at the kernel's
    // index is encrypted as well, while config, tool and custom images stay plain unless they
    // share one of these indexes.
    const std::set<uint32_t> encrypted =
        o.Encrypt ? std::set<uint32_t>{roles.Uboot, roles.Kernel, roles.Program}
                  : std::set<uint32_t>{};

    // Lay out the table: images in index order from the payload's start, a
    // gap after each encrypted one for its last stride group's overhang.
    PackageHeader head{};
    // The map is sorted, so its last key is the highest index. Images at 0, 2 and 5 give a count
    // of 6, and entries 1, 3 and 4 stay as the empty header left them. The map must not be empty
    // here, which was checked above.
    const uint32_t count = o.Images.rbegin()->first + 1;
    if (count > kMaxHeadSubImages) {
        std::fprintf(stderr, "pkgtool: image index %u does not fit the table (indexes 0 to %zu)\n",
                     count - 1, kMaxHeadSubImages - 1);
        return -1;
    }
    head.SubImageCount = count;
    uint64_t offset = kPayloadOffset;
    for (const auto& [index, path] : o.Images) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "pkgtool: %s is not a readable file\n", path.c_str());
            return -1;
        }
        if (st.st_size == 0) {
            std::fprintf(stderr, "pkgtool: %s is empty (a length of 0 means not carried)\n",
                         path.c_str());
            return -1;
        }
        SubImageEntry& e = head.SubImages[index];
        const auto name = o.Names.find(index);
        CopyField(e.FileName, name != o.Names.end() ? name->second : path);
        // Clamped so that a huge file cannot wrap in 32 bits: 5 GiB would otherwise be recorded as
        // 1 GiB. A clamped length never reaches a package, because the running 64-bit offset adds
        // the full size and fails the limit check below.
        e.FileLength = static_cast<uint32_t>(std::min<uint64_t>(st.st_size, kMaxPackageSize));
        e.FileOffset = static_cast<uint32_t>(std::min<uint64_t>(offset, kMaxPackageSize));
        e.FlashOffset = PkgFlashOffset(o, index);
        offset += static_cast<uint64_t>(st.st_size);
        if (encrypted.count(index) != 0) {
            offset += kPkgEncryptedImageGap;
        }
        if (offset > kMaxPackageSize) {
            std::fprintf(stderr, "pkgtool: the images do not fit a package below 2 GiB\n");
            return -1;
        }
    }

    // Declared before the descriptor, so on an early return the file is closed first and then
    // unlinked. The name sits beside the output, which keeps the final rename within one
    // directory.
    PartialFile partial{o.Output + ".part"};
    UniqueFd out(::open(partial.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) {
        std::fprintf(stderr, "pkgtool: cannot create %s: %s\n", partial.path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    CopyField(head.CompatList, o.CompatList);
    const std::string unfinished = VersionText(o, 0);
    CopyField(head.VersionText, unfinished);
    // Setting the full size now makes the gaps after encrypted images read as zeros, including a
    // gap after the last image that no copy would reach.
    if (!WriteAt(out.get(), &head, sizeof head, 0) ||
        ::ftruncate(out.get(), static_cast<off_t>(offset)) != 0) {
        std::fprintf(stderr, "pkgtool: cannot write %s: %s\n", partial.path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    for (const auto& [index, path] : o.Images) {
        const SubImageEntry& e = head.SubImages[index];
        if (!CopyImage(out.get(), path, e.FileOffset, e.FileLength)) {
            return -1;
        }
    }

    if (o.Encrypt) {
        // The key text exactly as the device will build it from this head.
        const auto key_text = BuildKeyText(SplitVersionText(head.VersionText));
        if (PkgEncryptImages(partial.path.c_str(), FieldText(key_text)) != 0) {
            return -1;
        }
    }
    // Counted after encryption, so that the value describes the image bytes as they ship; this is
    // also why the file was opened for reading as well as writing.
    uint32_t crc = 0;
    if (UPDATE_CountCrc(out.get(), crc) != 0) {
        std::fprintf(stderr, "pkgtool: cannot read %s back\n", partial.path.c_str());
        return -1;
    }
    head.VersionText.fill('\0');
    CopyField(head.VersionText, VersionText(o, crc));
    // The version text sits at the very start of the header, hence offset 0. Close is checked
    // because a write error can surface only there, and it comes before signing, which opens the
    // file by its path.
    if (!WriteAt(out.get(), head.VersionText.data(), head.VersionText.size(), 0) ||
        out.Close() != 0) {
        std::fprintf(stderr, "pkgtool: cannot write %s: %s\n", partial.path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    if (!o.PrivateKey.empty() && PkgSignPackage(partial.path.c_str(), o.PrivateKey.c_str()) != 0) {
        return -1;
    }
    // Replaces an existing output in one step, so a failed build leaves the previous package
    // untouched.
    if (::rename(partial.path.c_str(), o.Output.c_str()) != 0) {
        std::fprintf(stderr, "pkgtool: cannot create %s: %s\n", o.Output.c_str(),
                     std::strerror(errno));
        return -1;
    }
    partial.keep = true;
    return 0;
}
