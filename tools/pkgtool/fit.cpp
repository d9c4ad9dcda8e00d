/*
 * Applies the image writer's fit rules on the build host, one board layout at a time. The caller
 * passes image lengths and names keyed by table index. The layout is looked up, its installed
 * partitions are matched to images through their slots' index, and each pair goes through the rule
 * check. What is rejected comes back as records, which a separate function turns into text.
 */
#include "tools/pkgtool/fit.h"

#include "build_config.h"
#include "runtime/text.h"

bool PkgBoardLayout(uint32_t index, PartitionLayout& out) {
    return SelectLayoutFor(index, static_cast<uint32_t>(build_config::kPartKey), out) == 0;
}

std::vector<PkgFitRefusal> PkgCheckLayout(uint32_t layout_index,
                                          const std::map<uint32_t, uint64_t>& lengths,
                                          const std::map<uint32_t, std::string>& names,
                                          const PkgBoardGeometry& geometry) {
    std::vector<PkgFitRefusal> out;
    PartitionLayout layout{};
    // An unknown layout gives an empty list, just as a full fit does, so callers have to pass a
    // valid index.
    if (!PkgBoardLayout(layout_index, layout)) {
        return out;
    }
    for (const InstalledPartition& p : kInstalledPartitions) {
        const LayoutSlot& slot = layout.Slots[p.Slot];
        const auto length = lengths.find(slot.SubImageIndex);
        // A slot without a device, or whose image the package lacks, has nothing to compare.
        if (slot.Device == nullptr || length == lengths.end()) {
            continue;
        }
        const PartitionEntry& entry = LayoutPartEntry(layout, p.Entry);
        WriteRoom room;
        room.PartSize = entry.Size;
        room.ChipSize = LayoutPartEntry(layout, kEntryChip).Size;
        room.PageSize = geometry.PageSize;
        room.SpareSize = geometry.SpareSize;
        const WriteForm form =
            PackageWriteForm(layout, slot.Device, layout.FlashKind, geometry.Root);
        // The builder leaves every flash offset 0.
        const FitRule rule = CheckImageFit(form, room, 0, length->second, 0);
        if (rule == FitRule::Fits) {
            continue;
        }
        PkgFitRefusal r;
        r.Layout = layout_index;
        r.Index = slot.SubImageIndex;
        const auto name = names.find(slot.SubImageIndex);
        // A missing name does not stop the refusal; the text then shows an empty one.
        r.Image = name == names.end() ? std::string() : name->second;
        r.Length = length->second;
        r.Partition = FieldText(entry.Name);
        r.Device = slot.Device;
        r.Rule = rule;
        out.push_back(r);
    }
    return out;
}

std::string PkgFitRefusalText(const PkgFitRefusal& r) {
    return "layout " + std::to_string(r.Layout) + ": image " + std::to_string(r.Index) + " (" +
           r.Image + ", " + std::to_string(r.Length) + " bytes) for partition " + r.Partition +
           " (" + r.Device + "): " + FitRuleText(r.Rule);
}
