#include "tools/pkgtool/fit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "build_config.h"
#include "package/format.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "tools/pkgtool/report.h"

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
        return out;
    }
    for (const InstalledPartition& p : kInstalledPartitions) {
        const LayoutSlot& slot = layout.Slots[p.Slot];
        const auto length = lengths.find(slot.SubImageIndex);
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

namespace {

constexpr size_t kScanChunk = 1 << 16;

// The index after the mark's prefix at text[at], or -1 when digits and a
// NUL do not follow it.
int MarkIndex(std::string_view text, size_t at) {
    size_t i = at + sizeof kLayoutMarkPrefix - 1;
    int index = 0;
    const size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 6) {
        index = index * 10 + (text[i] - '0');
        ++i;
    }
    return i > first && i < text.size() && text[i] == '\0' ? index : -1;
}

}  // namespace

int PkgToolLayout(const std::string& path, uint64_t offset, uint64_t length) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < offset) {
        return -1;
    }
    const uint64_t end = length == 0 ? static_cast<uint64_t>(st.st_size) : offset + length;
    // Chunks overlap by a mark's length, so that none is cut in two.
    const size_t overlap = sizeof kLayoutMarkPrefix + 8;
    std::string chunk(kScanChunk + overlap, '\0');
    for (uint64_t at = offset; at < end; at += kScanChunk) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
        const ssize_t got = pread(fd.get(), chunk.data(), want, static_cast<off_t>(at));
        if (got <= 0) {
            return -1;
        }
        const std::string_view text(chunk.data(), static_cast<size_t>(got));
        for (size_t i = text.find(kLayoutMarkPrefix); i != std::string_view::npos;
             i = text.find(kLayoutMarkPrefix, i + 1)) {
            if (const int index = MarkIndex(text, i); index >= 0) {
                return index;
            }
        }
    }
    return -1;
}

int PkgPackagedToolLayout(const std::string& package) {
    const SubImageTable table = PkgReadTable(package.c_str());
    PartitionLayout layout{};
    if (!table || !PkgBoardLayout(static_cast<uint32_t>(build_config::kBoardIndex), layout)) {
        return -1;
    }
    const uint32_t index = layout.Slots[kSlotProgram].SubImageIndex + kToolIndexAfterProgram;
    if (index >= table.SubImageCount) {
        return -1;
    }
    const SubImageEntry& tool = table.Entry(index);
    return tool.FileLength == 0 ? -1 : PkgToolLayout(package, tool.FileOffset, tool.FileLength);
}
