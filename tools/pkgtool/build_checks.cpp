#include "tools/pkgtool/build_checks.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "app/request.h"
#include "flash/layout.h"
#include "runtime/text.h"

namespace {

// The images' lengths as the table will give them.
std::map<uint32_t, uint64_t> ImageLengths(const PkgBuildOptions& o) {
    std::map<uint32_t, uint64_t> lengths;
    for (const auto& [index, path] : o.Images) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            lengths[index] = static_cast<uint64_t>(st.st_size);
        }
    }
    return lengths;
}

// The flash offset of every image, as the package will carry it.
std::map<uint32_t, uint64_t> ImageFlashOffsets(const PkgBuildOptions& o) {
    std::map<uint32_t, uint64_t> offsets;
    for (const auto& [index, path] : o.Images) {
        offsets[index] = PkgFlashOffset(o, index);
    }
    return offsets;
}

// The roles an update with "all" writes on a layout: a package for it
// without one of their images leaves that partition unwritten (and a
// recorder whose own tool predates the check before erase erases it and
// writes nothing).
constexpr struct {
    const char* Role;
    size_t Slot;
    size_t Entry;
    uint32_t Type;
    const char* Option;
} kAllRoles[] = {
    {"kernel", kSlotKernel, kEntryKernel, kTypeUImage, "--kernel"},
    {"program", kSlotProgram, kEntryProgram, kTypeProgram, "--program"},
};

// false after naming each role of "all" the package has no image for,
// unless --without names it.
bool CarriesTheImagesOfAll(const PkgBuildOptions& o, uint32_t layout_index) {
    PartitionLayout layout{};
    if (!PkgBoardLayout(layout_index, layout)) {
        return true;
    }
    bool ok = true;
    for (const auto& role : kAllRoles) {
        const LayoutSlot& slot = layout.Slots[role.Slot];
        if (slot.Device == nullptr || (layout.SupportedTypes & role.Type) == 0 ||
            o.Images.count(slot.SubImageIndex) != 0 || o.Without.count(role.Role) != 0) {
            continue;
        }
        std::fprintf(stderr,
                     "pkgtool: refused: layout %u: no %s image for partition %s (%s): an update "
                     "with all would not write it, and a recorder with an older tool would erase "
                     "the %s partition and leave it empty; give %s, or --without %s to build it "
                     "so\n",
                     layout_index, role.Role,
                     std::string(FieldText(LayoutPartEntry(layout, role.Entry).Name)).c_str(),
                     slot.Device, role.Role, role.Option, role.Role);
        ok = false;
    }
    return ok;
}

}  // namespace

bool PkgCheckBuildLayouts(const PkgBuildOptions& o, const PkgBoardGeometry& geometry) {
    const std::map<uint32_t, uint64_t> lengths = ImageLengths(o);
    const std::map<uint32_t, uint64_t> offsets = ImageFlashOffsets(o);
    if (o.Layout >= 0) {
        const auto refusals =
            PkgCheckLayout(static_cast<uint32_t>(o.Layout), lengths, o.Names, geometry, offsets);
        for (const PkgFitRefusal& r : refusals) {
            std::fprintf(stderr, "pkgtool: refused: %s\n", PkgFitRefusalText(r).c_str());
        }
        const bool carried = CarriesTheImagesOfAll(o, static_cast<uint32_t>(o.Layout));
        return refusals.empty() && carried;
    }
    // The same refusal on many layouts is said once, with the layouts named.
    std::map<std::string, std::string> layouts_by_refusal;
    std::set<uint32_t> refused;
    for (const LayoutTableEntry& e : BuiltInLayouts()) {
        for (const PkgFitRefusal& r :
             PkgCheckLayout(e.BoardIndex, lengths, o.Names, geometry, offsets)) {
            std::string text = PkgFitRefusalText(r);
            text.erase(0, text.find(": ") + 2);
            std::string& names = layouts_by_refusal[text];
            names += (names.empty() ? "" : ", ") + std::to_string(e.BoardIndex);
            refused.insert(e.BoardIndex);
        }
    }
    for (const auto& [text, names] : layouts_by_refusal) {
        std::fprintf(stderr, "pkgtool: would not fit layout%s %s: %s\n",
                     names.find(',') != std::string::npos ? "s" : "", names.c_str(), text.c_str());
    }
    if (refused.size() == BuiltInLayouts().size()) {
        std::fprintf(stderr,
                     "pkgtool: refused: the package fits no layout of the table "
                     "(pkgtool layouts lists their partitions)\n");
        return false;
    }
    return true;
}
