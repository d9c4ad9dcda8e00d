/*
 * Checks images against a board's partitions before anything is written, and finds the layout a
 * packaged tool was built for. Both start from PkgBoardLayout, which fills in a layout by its
 * index. PkgCheckLayout then runs the CheckImageFit rule for each installed partition and returns
 * the refusals as data, which PkgFitRefusalText turns into a message.
 */
#include "tools/pkgtool/fit.h"

#include "build_config.h"
#include "flash/update_comm.h"
#include "package/format.h"
#include "runtime/text.h"
#include "tools/pkgtool/report.h"

// True only when out has been filled in; callers must not read it otherwise.
bool PkgBoardLayout(uint32_t index, PartitionLayout& out) {
    return SelectLayoutFor(index, static_cast<uint32_t>(build_config::kPartKey), out) == 0;
}

std::vector<PkgFitRefusal> PkgCheckLayout(uint32_t layout_index,
                                          const std::map<uint32_t, uint64_t>& lengths,
                                          const std::map<uint32_t, std::string>& names,
                                          const PkgBoardGeometry& geometry,
                                          const std::map<uint32_t, uint64_t>& flash_offsets) {
    std::vector<PkgFitRefusal> out;
    PartitionLayout layout{};
    if (!PkgBoardLayout(layout_index, layout)) {
        // An index without a layout gives an empty list, just as a layout where everything fits
        // does.
        return out;
    }
    for (const InstalledPartition& p : kInstalledPartitions) {
        const LayoutSlot& slot = layout.Slots[p.Slot];
        const auto length = lengths.find(slot.SubImageIndex);
        // A partition the layout does not have, or whose image is not among the lengths, has
        // nothing to check.
        if (slot.Device == nullptr || length == lengths.end()) {
            continue;
        }
        const PartitionEntry& entry = LayoutPartEntry(layout, p.Entry);
        WriteRoom room;
        room.PartSize = entry.Size;
        room.ChipSize = LayoutPartEntry(layout, kEntryChip).Size;
        room.PageSize = geometry.PageSize;
        room.SpareSize = geometry.SpareSize;
        // The table places a NOR partition on its chip.
        room.WindowKnown = layout.FlashKind == kFlashNor;
        room.WindowOffset = entry.Offset;
        const WriteForm form =
            PackageWriteForm(layout, slot.Device, layout.FlashKind, geometry.Root);
        // An image without an entry here is checked with flash offset 0.
        const auto offset = flash_offsets.find(slot.SubImageIndex);
        const FitRule rule = CheckImageFit(form, room, 0, length->second,
                                           offset == flash_offsets.end() ? 0 : offset->second);
        if (rule == FitRule::Fits) {
            continue;
        }
        PkgFitRefusal r;
        r.Layout = layout_index;
        r.Index = slot.SubImageIndex;
        const auto name = names.find(slot.SubImageIndex);
        // A missing name does not hide the refusal: the image is then told by its index alone.
        r.Image = name == names.end() ? std::string() : name->second;
        r.Length = length->second;
        r.Partition = FieldText(entry.Name);
        r.Device = slot.Device;
        r.Rule = rule;
        out.push_back(r);
    }
    return out;
}

// For example "layout 3: image 2 (kernel, 4096 bytes) for partition boot (/dev/mtd1): " and then
// the rule's text.
std::string PkgFitRefusalText(const PkgFitRefusal& r) {
    return "layout " + std::to_string(r.Layout) + ": image " + std::to_string(r.Index) + " (" +
           r.Image + ", " + std::to_string(r.Length) + " bytes) for partition " + r.Partition +
           " (" + r.Device + "): " + FitRuleText(r.Rule);
}

int PkgToolLayout(const std::string& path, uint64_t offset, uint64_t length) {
    return ToolLayoutMark(path.c_str(), offset, length);
}

// The tool has no slot of its own: its index is the program's, in the layout of the board this
// build is for, plus a fixed distance. The result is the mark found in the tool's bytes, or -1.
int PkgPackagedToolLayout(const std::string& package) {
    const SubImageTable table = PkgReadTable(package.c_str());
    PartitionLayout layout{};
    if (!table || !PkgBoardLayout(static_cast<uint32_t>(build_config::kBoardIndex), layout)) {
        return -1;
    }
    const uint32_t index = layout.Slots[kSlotProgram].SubImageIndex + kToolIndexAfterProgram;
    // Indexes run from 0 to the count less one, so one equal to the count is already outside the
    // table.
    if (index >= table.SubImageCount) {
        return -1;
    }
    const SubImageEntry& tool = table.Entry(index);
    return tool.FileLength == 0 ? -1 : PkgToolLayout(package, tool.FileOffset, tool.FileLength);
}
