#pragma once
// What a writer can take of an image: the rules a board's writer refuses an
// image by for sure, kept apart from the device so that the package builder
// applies the very same rules to a layout on the build host.

#include <cstddef>
#include <cstdint>

#include "flash/layout.h"

// The partitions the package installer writes: slot and partition entry.
struct InstalledPartition {
    size_t Slot;
    size_t Entry;
};
inline constexpr InstalledPartition kInstalledPartitions[] = {
    {kSlotKernel, kEntryKernel},
    {kSlotUboot, kEntryUboot},
    {kSlotProgram, kEntryProgram},
    {kSlotConfig, kEntryConfig},
};

// The way a writer puts an image into a partition, as the flash kind and the
// partition's role choose it.
enum class WriteForm {
    None,            // nothing of the image is written (the config shortcuts)
    Nor,             // flashcp into the whole chip at the flash offset
    Emmc,            // dd into the partition, whole 1 MiB blocks
    MmcWrite,        // mmcwrite into the partition (the file writer's other eMMC roles)
    NandPad,         // nandwrite -p: the last page padded
    NandBootLoader,  // nandwrite_mboot: the boot loader, padded as -p pads it
    NandWithSpare,   // nandwrite -o: pages of data, each with its spare bytes
    Volume,          // ubiupdatevol: a UBI volume, not the partition
};

// The root file system named on the kernel command line, as far as the
// writers depend on it (Other: jffs2 or squashfs).
enum class RootKind { Yaffs2, Ubi, Ext4, Other };

// The room a partition gives; 0 in a size means not known. Where the
// partition's device tells its size, that is the partition's size, whatever
// the layout's table says: the writers never use the table's size on NAND.
struct WriteRoom {
    uint64_t PartSize = 0;     // the layout's partition entry
    uint64_t DeviceSize = 0;   // the partition's device (MEMGETINFO)
    uint64_t ChipSize = 0;     // NOR: the whole chip the flash offset counts in
    bool WindowKnown = false;  // NOR: where the partition lies on the chip
    uint64_t WindowOffset = 0;
    uint32_t PageSize = 0;    // NAND
    uint32_t SpareSize = 0;   // NAND
    uint64_t SourceSize = 0;  // the file the image is read from (0: not checked)
};

enum class FitRule {
    Fits = 0,
    LargerThanPartition,
    NotWholePagesWithSpare,
    BeyondChip,
    BeyondSource,
    Empty,
    OutsideWindow,
    BeyondDdBlocks,
};

// The first rule the image [fileOffset, fileOffset + length) breaks.
FitRule CheckImageFit(WriteForm form, const WriteRoom& room, uint64_t fileOffset, uint64_t length,
                      uint64_t flashOffset);

// The rule as the refusal names it ("larger than its partition", ...).
const char* FitRuleText(FitRule rule);

// The form of the package writer, and of the file writer (the debug run), for
// device in the roles of layout: the writers write by it, and the checks before
// the erase check by it.
WriteForm PackageWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind,
                           RootKind root);
WriteForm FileWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind);
