#include "flash/image_fit.h"

namespace {

constexpr char kRuleFits[] = "fits";
constexpr char kRuleLarger[] = "larger than its partition";
constexpr char kRulePages[] = "not a whole number of pages with their spare bytes";
constexpr char kRuleChip[] = "beyond the end of the chip";
constexpr char kRuleSource[] = "beyond the end of the file it is read from";
constexpr char kRuleEmpty[] = "empty: it would leave the partition erased";
constexpr char kRuleWindow[] = "outside its partition's window of the chip";
constexpr char kRuleDdBlocks[] = "longer than the whole 1 MiB blocks dd copies into its partition";

constexpr uint64_t kDdBlock = 1024 * 1024;

// An image exactly as large as the room still fits.
bool Exceeds(uint64_t need, uint64_t room) {
    return room != 0 && need > room;
}

// Rounds up to whole pages: 5000 bytes with pages of 2048 take (5000 + 2047) / 2048 = 3 pages, or
// 6144 bytes.
uint64_t PaddedToPages(uint64_t length, uint32_t page) {
    return page == 0 ? length : (length + page - 1) / page * page;
}

FitRule CheckNor(const WriteRoom& room, uint64_t length, uint64_t flashOffset, uint64_t part) {
    if (Exceeds(length, part)) {
        return FitRule::LargerThanPartition;
    }
    // flashcp writes the whole chip: an image past its window's end lands in
    // the next partition, and the next image written there overwrites it.
    if (room.WindowKnown && part != 0 &&
        (flashOffset < room.WindowOffset || flashOffset + length > room.WindowOffset + part)) {
        return FitRule::OutsideWindow;
    }
    return Exceeds(flashOffset + length, room.ChipSize) ? FitRule::BeyondChip : FitRule::Fits;
}

// dd copies partition size / 1 MiB whole blocks: the tail of an image past
// the last whole block would not be written, and dd would still succeed.
FitRule CheckDd(const WriteRoom& room, uint64_t length, uint64_t part) {
    if (Exceeds(length, part)) {
        return FitRule::LargerThanPartition;
    }
    return length > room.PartSize / kDdBlock * kDdBlock ? FitRule::BeyondDdBlocks : FitRule::Fits;
}

}  // namespace

FitRule CheckImageFit(WriteForm form, const WriteRoom& room, uint64_t fileOffset, uint64_t length,
                      uint64_t flashOffset) {
    if (form == WriteForm::None) {
        return FitRule::Fits;
    }
    // Every writer erases (or overwrites) before it copies: with nothing to
    // copy, and on NOR flashcp -l 0 copies the whole file.
    if (length == 0) {
        return FitRule::Empty;
    }
    if (room.SourceSize != 0 && fileOffset + length > room.SourceSize) {
        return FitRule::BeyondSource;
    }
    const uint64_t part = room.DeviceSize != 0 ? room.DeviceSize : room.PartSize;
    switch (form) {
        case WriteForm::Nor:
            return CheckNor(room, length, flashOffset, part);
        case WriteForm::Emmc:
            return CheckDd(room, length, part);
        case WriteForm::MmcWrite:
            return Exceeds(length, part) ? FitRule::LargerThanPartition : FitRule::Fits;
        case WriteForm::NandPad:
        case WriteForm::NandBootLoader:
            return Exceeds(PaddedToPages(length, room.PageSize), part)
                       ? FitRule::LargerThanPartition
                       : FitRule::Fits;
        case WriteForm::NandWithSpare: {
            if (room.PageSize == 0) {
                return Exceeds(length, part) ? FitRule::LargerThanPartition : FitRule::Fits;
            }
            const uint64_t record = uint64_t{room.PageSize} + room.SpareSize;
            if (length % record != 0) {
                return FitRule::NotWholePagesWithSpare;
            }
            return Exceeds(length / record * room.PageSize, part) ? FitRule::LargerThanPartition
                                                                  : FitRule::Fits;
        }
        case WriteForm::Volume:
        case WriteForm::None:
            break;
    }
    return FitRule::Fits;
}

const char* FitRuleText(FitRule rule) {
    switch (rule) {
        case FitRule::Fits:
            return kRuleFits;
        case FitRule::LargerThanPartition:
            return kRuleLarger;
        case FitRule::NotWholePagesWithSpare:
            return kRulePages;
        case FitRule::BeyondChip:
            return kRuleChip;
        case FitRule::BeyondSource:
            return kRuleSource;
        case FitRule::Empty:
            return kRuleEmpty;
        case FitRule::OutsideWindow:
            return kRuleWindow;
        case FitRule::BeyondDdBlocks:
            return kRuleDdBlocks;
    }
    return kRuleFits;
}

namespace {

// The forms both writers share: none for the config partition, one per kind
// off NAND. false for a NAND partition other than config.
bool SharedForm(const PartitionLayout& roles, const char* device, uint32_t flashKind,
                WriteForm& form) {
    // The config test comes first, so config gets None on NOR and eMMC too.
    if (IsSlotDevice(roles, kSlotConfig, device)) {
        form = WriteForm::None;
    } else if (flashKind == kFlashNor) {
        form = WriteForm::Nor;
    } else if (flashKind == kFlashEmmc) {
        form = WriteForm::Emmc;
    } else {
        return false;
    }
    return true;
}

bool IsProgramOrActivex(const PartitionLayout& roles, const char* device) {
    return IsSlotDevice(roles, kSlotProgram, device) || IsSlotDevice(roles, kSlotActivex, device);
}

}  // namespace

WriteForm PackageWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind,
                           RootKind root) {
    WriteForm form = WriteForm::None;
    if (SharedForm(roles, device, flashKind, form)) {
        return form;
    }
    if (root == RootKind::Ubi && IsSlotDevice(roles, kSlotUboot, device)) {
        return WriteForm::NandBootLoader;
    }
    if (root == RootKind::Ubi && IsSlotDevice(roles, kSlotTvconfig, device)) {
        return WriteForm::Volume;
    }
    return root == RootKind::Yaffs2 && IsProgramOrActivex(roles, device) ? WriteForm::NandWithSpare
                                                                         : WriteForm::NandPad;
}

WriteForm FileWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind) {
    WriteForm form = WriteForm::None;
    if (SharedForm(roles, device, flashKind, form)) {
        // The file writer copies the other eMMC roles with mmcwrite.
        const bool dd = IsProgramOrActivex(roles, device) ||
                        IsSlotDevice(roles, kSlotKernel, device) ||
                        IsSlotDevice(roles, kSlotUboot, device);
        return form == WriteForm::Emmc && !dd ? WriteForm::MmcWrite : form;
    }
    return IsProgramOrActivex(roles, device) ? WriteForm::NandWithSpare : WriteForm::NandPad;
}
