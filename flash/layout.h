#pragma once
// Board layouts (which device and which package sub-image serve each partition
// role), the built-in partition table, and the small probes of the running
// system: board type, boot loader revision, root file-system kind and the
// partition lookup through the misc driver.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Flash kinds of a layout. The writer treats every value other than NOR and
// eMMC as NAND.
inline constexpr uint32_t kFlashNor = 1;
inline constexpr uint32_t kFlashNand = 2;
inline constexpr uint32_t kFlashEmmc = 3;

// Slot numbers: the partition role is fixed by the slot.
inline constexpr size_t kSlotCount = 19;
inline constexpr size_t kSlotPartTable = 0;
inline constexpr size_t kSlotUboot = 1;
inline constexpr size_t kSlotBootlogoZh = 2;
inline constexpr size_t kSlotConfig = 3;
inline constexpr size_t kSlotKernel = 4;
inline constexpr size_t kSlotProgram = 6;
inline constexpr size_t kSlotActivex = 8;
inline constexpr size_t kSlotBootlogoEn = 10;
inline constexpr size_t kSlotBootlogoNon = 11;
inline constexpr size_t kSlotSlaveUboot = 12;
inline constexpr size_t kSlotSlaveKernel = 13;
inline constexpr size_t kSlotSlaveProgram = 14;
inline constexpr size_t kSlotTvconfig = 15;
inline constexpr size_t kSlotMdc = 18;

// Partition table entries used for a role's size (and offset).
inline constexpr size_t kPartEntryCount = 29;
inline constexpr size_t kEntryChip = 0;
inline constexpr size_t kEntryUboot = 1;
inline constexpr size_t kEntryEnv = 2;
inline constexpr size_t kEntryConfig = 3;
inline constexpr size_t kEntryKernel = 4;
inline constexpr size_t kEntryProgram = 5;
inline constexpr size_t kEntryActivex = 6;
inline constexpr size_t kEntryBackenv = 7;
inline constexpr size_t kEntrySlaveUboot = 9;
inline constexpr size_t kEntrySlaveKernel = 10;
inline constexpr size_t kEntrySlaveProgram = 11;
inline constexpr size_t kEntryTvconfig = 16;

struct LayoutSlot {
    uint32_t SubImageIndex = 0;
    const char* Device = nullptr;  // null: the board has no such partition
};

struct PartitionEntry {
    std::array<char, 16> Name{};
    uint64_t Offset = 0;
    uint64_t Size = 0;
    uint32_t EraseSize = 0;
    uint32_t Flag = 0;
};

struct PartitionTable {
    std::array<PartitionEntry, kPartEntryCount> Entries{};
};

struct PartitionLayout {
    uint32_t LayoutFlag = 0;
    uint32_t FlashKind = 0;
    uint32_t SupportedTypes = 0;
    std::array<LayoutSlot, kSlotCount> Slots{};
    const PartitionTable* Table = nullptr;  // bound by UPDATE_SelectLayout
};

struct LayoutTableEntry {
    uint32_t BoardIndex = 0;
    PartitionLayout Layout;
};

struct PartitionTableRegistryEntry {
    uint32_t Key = 0;
    const PartitionTable* Table = nullptr;
};

// The built-in data, in table order.
std::span<const LayoutTableEntry> BuiltInLayouts();
std::span<const PartitionTableRegistryEntry> PartitionTableRegistry();

// The board layout this build of the tool is made for, also as a mark in
// its binary ("update-board-layout=9", NUL-terminated), by which a package
// builder tells which layout a packaged tool writes.
inline constexpr char kLayoutMarkPrefix[] = "update-board-layout=";
int BuildBoardIndex();
const char* BuildLayoutMark();

// Copies the layout of boardIndex into out and binds the registered table of
// partKey to it. -1 when either is unknown (out is then left unchanged).
int SelectLayoutFor(uint32_t boardIndex, uint32_t partKey, PartitionLayout& out);

// Selects the build's layout (board index and partition-table key of the build)
// as the process's active layout, once at start. 0, or -1 when the key is not
// registered. out, when given, receives the active layout.
int UPDATE_SelectLayout(const PartitionLayout** out = nullptr);

// The active layout; null until UPDATE_SelectLayout has succeeded.
const PartitionLayout* ActiveLayout();
// The active layout, or until then an empty one: no device has a role, no
// partition entry a size.
const PartitionLayout& ActiveLayoutOrEmpty();

// True when device names the partition of slot in layout. A slot without a
// device matches nothing, not even an empty text.
bool IsSlotDevice(const PartitionLayout& layout, size_t slot, const char* device);

// The partition table entry of the layout (a zero entry when none is bound).
const PartitionEntry& LayoutPartEntry(const PartitionLayout& layout, size_t entry);

// Board type and boot loader revision: the first line of their kernel texts,
// cut to 127 characters. 0, or -1 with "Unknown" when they cannot be read.
inline constexpr size_t kProbeTextSize = 128;
int UPDATE_GetBoardType(std::span<char, kProbeTextSize> out);
int UPDATE_GetUbootRev(std::span<char, kProbeTextSize> out);

// 0 when the kernel command line contains the word, -1 otherwise.
int CmdlineHasYaffs2();
int CmdlineHasJffs2();
int CmdlineHasSquashfs();
int CmdlineHasExt4();

// Record exchanged with the misc driver to find a partition's device by name.
struct PartInfoRequest {
    uint32_t Kind = 0;
    std::array<char, 36> Name{};
    std::array<char, 5144> Device{};
};
static_assert(sizeof(PartInfoRequest) == 5184);

// Asks the misc driver for the device of req.Name. 0 with req.Device filled, or -1.
int UPDATE_GetPartInfo(PartInfoRequest& req);
