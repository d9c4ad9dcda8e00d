/*
 * Lists the built-in board layouts as text or JSON, and makes a directory that simulates one
 * layout's board. A single pass over the table builds the JSON in any case and prints the readable
 * lines when no JSON path is given. A partition's line joins two parts of the layout: the slot
 * gives the device and image index, the partition entry gives size and offset.
 */
#include "tools/pkgtool/layouts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "flash/image_fit.h"
#include "flash/layout.h"
#include "runtime/text.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/rehearse.h"
#include "tools/pkgtool/report.h"

namespace {

// Slots and partition entries are indexed separately, so each row must pair the two that belong to
// one role.
constexpr struct {
    size_t Slot;
    size_t Entry;
    const char* Role;
} kRoles[] = {
    {kSlotUboot, kEntryUboot, "u-boot"},
    {kSlotConfig, kEntryConfig, "config"},
    {kSlotKernel, kEntryKernel, "kernel"},
    {kSlotProgram, kEntryProgram, "program"},
};

const char* KindText(uint32_t kind) {
    // Any kind other than NOR and eMMC is shown as NAND.
    return kind == kFlashNor ? "NOR" : kind == kFlashEmmc ? "eMMC" : "NAND";
}

}  // namespace

int PkgLayouts(const std::string& json_path) {
    std::string json = "{\"layouts\": [";
    bool first = true;
    for (const LayoutTableEntry& e : BuiltInLayouts()) {
        PartitionLayout layout{};
        // A layout that cannot be bound is left out of both outputs.
        if (!PkgBoardLayout(e.BoardIndex, layout)) {
            continue;
        }
        const uint64_t chip = LayoutPartEntry(layout, kEntryChip).Size;
        if (json_path.empty()) {
            std::printf("layout %u: %s, flash %s\n", e.BoardIndex, KindText(layout.FlashKind),
                        PkgUnitSize(chip).c_str());
        }
        json += std::string(first ? "" : ", ") + "{\"layout\": " + std::to_string(e.BoardIndex) +
                ", \"kind\": " + PkgJsonText(KindText(layout.FlashKind)) +
                ", \"flash_bytes\": " + std::to_string(chip) + ", \"partitions\": [";
        first = false;
        // Tracks the first role written, not the first in kRoles, since a skipped role must not
        // leave a stray comma.
        bool first_part = true;
        for (const auto& role : kRoles) {
            const LayoutSlot& slot = layout.Slots[role.Slot];
            if (slot.Device == nullptr) {
                continue;
            }
            const PartitionEntry& p = LayoutPartEntry(layout, role.Entry);
            if (json_path.empty()) {
                std::printf("  %-8s %-15s image %-3u %10s at 0x%llx\n", role.Role, slot.Device,
                            slot.SubImageIndex, PkgUnitSize(p.Size).c_str(),
                            static_cast<unsigned long long>(p.Offset));
            }
            json += std::string(first_part ? "" : ", ") + "{\"role\": " + PkgJsonText(role.Role) +
                    ", \"device\": " + PkgJsonText(slot.Device) +
                    ", \"image_index\": " + std::to_string(slot.SubImageIndex) +
                    ", \"bytes\": " + std::to_string(p.Size) +
                    ", \"offset\": " + std::to_string(p.Offset) + "}";
            first_part = false;
        }
        json += "]}";
    }
    json += "]}\n";
    // With no path there is nothing to write, which counts as success.
    return json_path.empty() || PkgWriteReport(json_path, json) ? 0 : 1;
}

int PkgLayoutBoard(uint32_t index, const std::string& dir) {
    // The empty entry is dir itself and must come first, since mkdir makes one level at a time;
    // the parent of dir must exist already. Existing folders are accepted, so a board can be
    // written again.
    for (const char* sub : {"", "/sim", "/proc", "/program"}) {
        const std::string d = dir + sub;
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "pkgtool: cannot make %s: %s\n", d.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::string why;
    if (!PkgMakeLayoutBoard(index, dir, why)) {
        std::fprintf(stderr, "pkgtool: layout %u: %s\n", index, why.c_str());
        return 1;
    }
    return 0;
}
