#include "flash/layout.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "build_config.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "layout";

namespace {

// Kernel texts are read through a pipe from cat, one line at a time. The
// command texts stay exactly these: when a text is missing, cat's own
// complaint reaches the inherited standard error, and the probe itself says
// nothing.
constexpr char kBoardTypeCmd[] = "cat /proc/board_type";
constexpr char kUbootRevCmd[] = "cat /proc/uboot_rev";
constexpr char kCmdlineCmd[] = "cat /proc/cmdline";
constexpr char kWordYaffs2[] = "yaffs2";
constexpr char kWordJffs2[] = "jffs2";
constexpr char kWordSquashfs[] = "squashfs";
constexpr char kWordExt4[] = "ext4";

constexpr char kMsgOpenFailed[] = "open %s failed";
constexpr char kMsgPartIndexFailed[] = "Failed to get %s part index";

constexpr size_t kProbeLineMax = 255;
// One place less than the caller's buffer, for the terminator.
constexpr size_t kProbeTextMax = kProbeTextSize - 1;
// Must match the number of MakeEntry calls below: one call too many does not compile, while one
// too few leaves an empty entry at the end.
constexpr size_t kLayoutCount = 19;
// The registry has more places than tables; readers have to skip the places whose Table is null.
constexpr size_t kRegistrySize = 30;

// One row of the slot lists below. The device comes before the sub-image index here, the reverse
// of LayoutSlot, so MakeEntry swaps the two.
struct SlotInit {
    size_t Slot;
    const char* Device;
    uint32_t SubImageIndex;
};

// Runs at compile time for kLayoutTable, so a slot number outside Slots stops the build. A slot
// listed twice keeps its last row. Table is not set here; SelectLayoutFor adds it.
constexpr LayoutTableEntry MakeEntry(uint32_t index, uint32_t flag, uint32_t kind, uint32_t types,
                                     std::initializer_list<SlotInit> slots) {
    LayoutTableEntry e{};
    e.BoardIndex = index;
    e.Layout.LayoutFlag = flag;
    e.Layout.FlashKind = kind;
    e.Layout.SupportedTypes = types;
    for (const SlotInit& s : slots) {
        e.Layout.Slots[s.Slot] = LayoutSlot{s.SubImageIndex, s.Device};
    }
    return e;
}

// Slots written as {slot, device, sub-image index}; unlisted slots have no device.
// clang-format off
constexpr std::array<LayoutTableEntry, kLayoutCount> kLayoutTable = {
    MakeEntry(0, 1, kFlashNand, 0xFF, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {8, "/dev/mtd6", 5}, {9, "/dev/mtd7", 9},
    }),
    MakeEntry(1, 1, kFlashNand, 0x1F, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {9, "/dev/mtd6", 9},
    }),
    MakeEntry(2, 1, kFlashNand, 0x1F, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {8, "/dev/mtd6", 5}, {9, "/dev/mtd7", 9},
    }),
    MakeEntry(3, 0, kFlashNor, 0x7FF, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {8, "/dev/mtd6", 5}, {9, "/dev/mtd8", 9}, {10, "/dev/mtd2", 1},
        {11, "/dev/mtd2", 7}, {12, "/dev/mtd9", 11}, {13, "/dev/mtd10", 12}, {14, "/dev/mtd11", 13},
    }),
    MakeEntry(4, 1, kFlashNor, 0xFF, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {8, "/dev/mtd7", 5}, {9, "/dev/mtd8", 9}, {10, "/dev/mtd2", 1},
        {11, "/dev/mtd2", 7},
    }),
    MakeEntry(5, 1, kFlashNor, 0x107F, {
        {0, "/dev/parttable", 0}, {1, "/dev/sda1", 1}, {2, "/dev/bootlogo_zh", 10}, {3, "/dev/sda7", 2},
        {4, "/dev/sda3", 3}, {6, "/dev/sda8", 4}, {8, "/dev/sda6", 5}, {10, "/dev/bootlogo_en", 6},
        {11, "/dev/bootlogo_non", 7}, {13, "/dev/sda5", 15},
    }),
    MakeEntry(6, 1, kFlashNand, 0x8FF, {
        {1, "/dev/mtd1", 0}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3}, {6, "/dev/mtd5", 4},
        {8, "/dev/mtd6", 5}, {9, "/dev/mtd7", 9}, {15, "/dev/mtd9", 14},
    }),
    MakeEntry(7, 1, kFlashNand, 0x27FF, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {8, "/dev/mtd6", 5}, {9, "/dev/mtd8", 9}, {10, "/dev/mtd2", 1},
        {11, "/dev/mtd2", 7}, {12, "/dev/mtd9", 11}, {13, "/dev/mtd10", 12}, {14, "/dev/mtd11", 13},
    }),
    MakeEntry(8, 1, kFlashNand, 0x20FF, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {8, "/dev/mtd6", 5}, {9, "/dev/mtd7", 9},
    }),
    MakeEntry(9, 1, kFlashNand, 0xDF, {
        {1, "/dev/mtd1", 0}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3}, {6, "/dev/mtd5", 4},
        {9, "/dev/mtd7", 9},
    }),
    MakeEntry(10, 1, kFlashNor, 0x107F, {
        {0, "/dev/parttable", 0}, {1, "/dev/sda1", 1}, {2, "/dev/bootlogo_zh", 10}, {3, "/dev/sda7", 2},
        {4, "/dev/sda3", 3}, {6, "/dev/sda8", 4}, {7, "/dev/sda9", 16}, {8, "/dev/sda6", 5},
        {10, "/dev/bootlogo_en", 6}, {11, "/dev/bootlogo_non", 7}, {13, "/dev/sda5", 15},
    }),
    MakeEntry(11, 1, kFlashEmmc, 0xFF, {
        {1, "/dev/mmcblk0p1", 0}, {2, "/dev/mmcblk0p3", 1}, {3, "/dev/mmcblk0p6", 2}, {4, "/dev/mmcblk0p7", 3},
        {6, "/dev/mmcblk0p8", 4}, {8, "/dev/mmcblk0p9", 5}, {9, "/dev/mmcblk0p12", 9}, {10, "/dev/mmcblk0p4", 6},
        {11, "/dev/mmcblk0p5", 7},
    }),
    MakeEntry(12, 1, kFlashNor, 0xDF, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {9, "/dev/mtd7", 9}, {10, "/dev/mtd2", 6}, {11, "/dev/mtd2", 7},
    }),
    MakeEntry(13, 1, kFlashNor, 0xDF, {
        {1, "/dev/mtd1", 0}, {2, "/dev/mtd2", 1}, {3, "/dev/mtd3", 2}, {4, "/dev/mtd4", 3},
        {6, "/dev/mtd5", 4}, {9, "/dev/mtd7", 9}, {10, "/dev/mtd2", 6}, {11, "/dev/mtd2", 7},
    }),
    MakeEntry(14, 1, kFlashNand, 0xC0DF, {
        {1, "/dev/mtd2", 0}, {3, "/dev/mtd8", 2}, {4, "/dev/mtd9", 3}, {6, "/dev/mtd13", 4},
        {9, "/dev/mtd7", 9}, {16, "/dev/mtd0", 15}, {17, "/dev/mtd1", 16},
    }),
    MakeEntry(15, 1, kFlashEmmc, 0x40FF, {
        {1, "/dev/mmcblk0p1", 0}, {3, "/dev/mmcblk0p3", 2}, {4, "/dev/mmcblk0p4", 3}, {6, "/dev/mmcblk0p5", 4},
        {8, "/dev/mmcblk0p6", 5}, {9, "/dev/mmcblk0p8", 9}, {16, "/dev/mmcblk0p15", 15},
    }),
    MakeEntry(16, 1, kFlashEmmc, 0x100FF, {
        {1, "/dev/mmcblk0p1", 0}, {3, "/dev/mmcblk0p3", 2}, {4, "/dev/mmcblk0p4", 3}, {6, "/dev/mmcblk0p5", 4},
        {8, "/dev/mmcblk0p6", 5}, {9, "/dev/mmcblk0p8", 9}, {18, "/dev/mmcblk0p15", 17},
    }),
    MakeEntry(17, 1, kFlashEmmc, 0x40FF, {
        {1, "/dev/mmcblk0p1", 0}, {3, "/dev/mmcblk0p3", 2}, {4, "/dev/mmcblk0p4", 3}, {6, "/dev/mmcblk0p5", 4},
        {8, "/dev/mmcblk0p6", 5}, {9, "/dev/mmcblk0p8", 9}, {16, "/dev/mmcblk0p14", 15},
    }),
    MakeEntry(18, 1, kFlashEmmc, 0x40FF, {
        {1, "/dev/mmcblk0p1", 0}, {3, "/dev/mmcblk0p3", 2}, {4, "/dev/mmcblk0p4", 3}, {6, "/dev/mmcblk0p5", 4},
        {8, "/dev/mmcblk0p6", 5}, {9, "/dev/mmcblk0p8", 9}, {16, "/dev/mmcblk0p15", 15},
    }),
};
// clang-format on

constexpr PartitionEntry Part(std::string_view name, uint64_t offset, uint64_t size,
                              uint32_t flag) {
    PartitionEntry p{};
    // Copies at most one character less than Name holds. The entry starts zeroed, so the name
    // stays terminated even when it is cut.
    for (size_t i = 0; i < name.size() && i + 1 < p.Name.size(); ++i) {
        p.Name[i] = name[i];
    }
    p.Offset = offset;
    p.Size = size;
    // The same for all entries made here: 0x20000 is 131072 bytes, or 128 KiB. The offsets and
    // sizes in the table below are multiples of it.
    p.EraseSize = 0x20000;
    p.Flag = flag;
    return p;
}

// The indexes are the entry numbers that LayoutPartEntry takes, not the order in flash; skipped
// ones stay blank. By offset, the partitions from uboot at 0x140000 to program follow one another
// without a gap: kernel ends at 0x16C0000 + 0xA00000 = 0x20C0000, where backenv starts, and
// program ends at 0x2380000 + 0x5C80000 = 0x8000000, the end of chip. Changing one size therefore
// means moving its neighbours.
constexpr PartitionTable MakeTable128M() {
    PartitionTable t{};
    t.Entries[0] = Part("chip", 0x0, 0x8000000, 1);
    t.Entries[1] = Part("uboot", 0x140000, 0x180000, 1);
    t.Entries[2] = Part("env", 0x4C0000, 0x80000, 1);
    t.Entries[3] = Part("config", 0x6C0000, 0x1000000, 1);
    t.Entries[4] = Part("kernel", 0x16C0000, 0xA00000, 1);
    t.Entries[5] = Part("program", 0x2380000, 0x5C80000, 1);
    t.Entries[7] = Part("backenv", 0x20C0000, 0x80000, 1);
    t.Entries[8] = Part("custom", 0x2280000, 0xC0000, 1);
    t.Entries[12] = Part("bootlogo_zh.gz", 0x640000, 0x80000, 0);
    t.Entries[13] = Part("bootlogo_en.gz", 0x5C0000, 0x80000, 0);
    t.Entries[14] = Part("bootlogo_non.gz", 0x540000, 0x80000, 0);
    t.Entries[15] = Part("fenv", 0x440000, 0x80000, 1);
    t.Entries[17] = Part("erasecnt", 0x2240000, 0x40000, 1);
    t.Entries[18] = Part("panic", 0x2140000, 0x100000, 1);
    t.Entries[19] = Part("ubootbak", 0x2C0000, 0x180000, 1);
    t.Entries[22] = Part("previewlogo.gz", 0x2340000, 0x40000, 1);
    t.Entries[23] = Part("cistop", 0x0, 0x20000, 1);
    t.Entries[24] = Part("cis", 0x20000, 0x20000, 1);
    return t;
}

// Kept in static storage because the registry and each selected layout hold its address rather
// than a copy.
constexpr PartitionTable kTable128M = MakeTable128M();

constexpr std::array<PartitionTableRegistryEntry, kRegistrySize> kRegistry = {
    PartitionTableRegistryEntry{17, &kTable128M},
};

// "update-board-layout=" and the build's index in decimal.
constexpr size_t kMarkSize = sizeof kLayoutMarkPrefix + 10;
constexpr std::array<char, kMarkSize> MakeLayoutMark(int index) {
    std::array<char, kMarkSize> mark{};
    size_t n = 0;
    for (; kLayoutMarkPrefix[n] != '\0'; ++n) {
        mark[n] = kLayoutMarkPrefix[n];
    }
    std::array<char, 10> digits{};
    size_t d = 0;
    auto v = static_cast<unsigned>(index);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && d < digits.size());
    while (d > 0) {
        mark[n++] = digits[--d];
    }
    return mark;
}
constexpr std::array<char, kMarkSize> kLayoutMark = MakeLayoutMark(build_config::kBoardIndex);

// Blank stand-by values that are returned by reference, so they have to last as long as the
// program.
constexpr PartitionEntry kNoEntry{};
constexpr PartitionLayout kNoLayout{};

constexpr bool NamesLayout(int index) {
    for (const LayoutTableEntry& e : kLayoutTable) {
        if (static_cast<int>(e.BoardIndex) == index) {
            return true;
        }
    }
    return false;
}
// A tool built for a layout the table lacks could write nothing at all.
static_assert(NamesLayout(build_config::kBoardIndex), "UPDATE_BOARD_INDEX names no layout");

// Written once by UPDATE_SelectLayout at start, before any thread exists.
PartitionLayout g_activeLayout{};
// Tells a finished selection from the blank g_activeLayout that exists before it.
bool g_layoutSelected = false;

// Fills out in both cases: with the first line of the command's output, or with kUnknownText and a
// result of -1. A caller that only displays the text can ignore the result.
int ReadProbeText(const char* cmd, std::span<char, kProbeTextSize> out) {
    std::array<char, kProbeLineMax + 1> line{};
    if (!ReadFirstOutputLine(cmd, line)) {
        CopyField(out, kUnknownText);
        return -1;
    }
    std::string_view text = FieldText(line);
    // The line end goes, and with a line that has none, its last character.
    if (!text.empty()) {
        text.remove_suffix(1);
    }
    // A longer text is cut, not refused, and the result is still 0.
    CopyField(out, text.substr(0, kProbeTextMax));
    return 0;
}

// Returns 0 for found, so the result must be compared with 0 and not used as a truth value. A
// command line that cannot be read gives -1, just like a missing word. The search matches
// anywhere, also inside a longer word, but only in the part of the line that fits the
// 256-character buffer.
int CmdlineHas(std::string_view word) {
    std::array<char, kProbeLineMax + 1> line{};
    if (!ReadFirstOutputLine(kCmdlineCmd, line)) {
        return -1;
    }
    return FieldText(line).find(word) != std::string_view::npos ? 0 : -1;
}

}  // namespace

// The layouts in this view have no partition table joined to them; only SelectLayoutFor supplies
// one.
std::span<const LayoutTableEntry> BuiltInLayouts() {
    return kLayoutTable;
}

// Covers the unused places too, so a caller has to test Table before following it.
std::span<const PartitionTableRegistryEntry> PartitionTableRegistry() {
    return kRegistry;
}

int BuildBoardIndex() {
    return build_config::kBoardIndex;
}

const char* BuildLayoutMark() {
    return kLayoutMark.data();
}

// Looks up the board and the partition table independently: board 14 with key 17 gets the devices
// of entry 14 and kTable128M. Either one missing gives -1, and out is then left as it was.
int SelectLayoutFor(uint32_t boardIndex, uint32_t partKey, PartitionLayout& out) {
    const LayoutTableEntry* layout = nullptr;
    for (const LayoutTableEntry& e : kLayoutTable) {
        if (e.BoardIndex == boardIndex) {
            layout = &e;
            break;
        }
    }
    if (layout == nullptr) {
        return -1;
    }
    for (const PartitionTableRegistryEntry& r : kRegistry) {
        // The null test keeps an unused place from matching a partKey equal to its blank key.
        if (r.Table != nullptr && r.Key == partKey) {
            // The whole layout is copied first; the other way round, the copy would overwrite
            // Table.
            out = layout->Layout;
            out.Table = r.Table;
            return 0;
        }
    }
    return -1;
}

// The board and the table key are fixed by the build. A failure leaves an earlier selection in
// force. The pointer handed out refers to the static copy, so it stays valid, and a later call
// changes the layout behind it.
int UPDATE_SelectLayout(const PartitionLayout** out) {
    if (SelectLayoutFor(static_cast<uint32_t>(build_config::kBoardIndex),
                        static_cast<uint32_t>(build_config::kPartKey), g_activeLayout) != 0) {
        return -1;
    }
    g_layoutSelected = true;
    if (out != nullptr) {
        *out = &g_activeLayout;
    }
    return 0;
}

// Null until a selection has succeeded, for callers that must tell "not selected" from an empty
// layout.
const PartitionLayout* ActiveLayout() {
    return g_layoutSelected ? &g_activeLayout : nullptr;
}

// For callers that want no null test: before a selection, LayoutPartEntry on this result gives the
// blank entry.
const PartitionLayout& ActiveLayoutOrEmpty() {
    return g_layoutSelected ? g_activeLayout : kNoLayout;
}

// Compares path texts, and one device may serve several slots: in layout 3, "/dev/mtd2" matches
// slots 2, 10 and 11. A slot out of range, a slot without a device or a null device gives false.
bool IsSlotDevice(const PartitionLayout& layout, size_t slot, const char* device) {
    if (slot >= kSlotCount || device == nullptr) {
        return false;
    }
    const char* own = layout.Slots[slot].Device;
    return own != nullptr && std::strcmp(own, device) == 0;
}

// Always gives a usable reference. Without a table, or with an index out of range, it is the blank
// entry, just as blank as an index the table skips, such as 6; a caller sees the absence only from
// the empty fields.
const PartitionEntry& LayoutPartEntry(const PartitionLayout& layout, size_t entry) {
    if (layout.Table == nullptr || entry >= kPartEntryCount) {
        return kNoEntry;
    }
    return layout.Table->Entries[entry];
}

int UPDATE_GetBoardType(std::span<char, kProbeTextSize> out) {
    return ReadProbeText(kBoardTypeCmd, out);
}

int UPDATE_GetUbootRev(std::span<char, kProbeTextSize> out) {
    return ReadProbeText(kUbootRevCmd, out);
}

// This and the three probes below run cat again on each call, and answer 0 for yes and -1 for no
// or unreadable.
int CmdlineHasYaffs2() {
    return CmdlineHas(kWordYaffs2);
}
int CmdlineHasJffs2() {
    return CmdlineHas(kWordJffs2);
}
int CmdlineHasSquashfs() {
    return CmdlineHas(kWordSquashfs);
}
int CmdlineHasExt4() {
    return CmdlineHas(kWordExt4);
}

// req serves both ways: the caller sets Name, and the driver's answer comes back in the same
// structure. Device may be used only after a result of 0, since it is terminated only on that
// path.
int UPDATE_GetPartInfo(PartInfoRequest& req) {
    UniqueFd fd(open(device::kHalMisc, O_RDWR | O_CLOEXEC));
    if (!fd) {
        LOG_AND_PRINT(kMsgOpenFailed, device::kHalMisc);
        return -1;
    }
    if (ioctl(fd.get(), device::kPartLookupRequest, &req) != 0) {
        // Name may fill its field without a terminator, so it is copied into a string before it is
        // printed with %s.
        LOG_AND_PRINT(kMsgPartIndexFailed, std::string(FieldText(req.Name)).c_str());
        return -1;
    }
    // The answer comes from a driver: never trust it to be terminated.
    req.Device.back() = '\0';
    return 0;
}
