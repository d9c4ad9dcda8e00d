/*
 * Decides whether an image can be written to a partition, using only numbers and device paths and
 * never touching a device. PackageWriteForm or FileWriteForm first turns the flash kind and the
 * partition's role into a write form; CheckImageFit then applies the size rules of that form, and
 * FitRuleText words the outcome. A size of 0 stands for unknown throughout and switches off the
 * checks that depend on it, so a refusal rests on known sizes. Nothing is kept between calls.
 */
#include "flash/image_fit.h"

#include <algorithm>

namespace {

constexpr char kRuleFits[] = "fits";
constexpr char kRuleLarger[] = "larger than its partition";
constexpr char kRulePages[] = "not a whole number of pages with their spare bytes";
constexpr char kRuleChip[] = "beyond the end of the chip";
constexpr char kRuleSource[] = "beyond the end of the file it is read from";

// The smaller of two sizes, either of which may be unknown (0).
uint64_t Room(uint64_t a, uint64_t b) {
    // With one size unknown, max picks the known one; with both unknown the result is 0, which
    // Exceeds lets pass.
    if (a == 0 || b == 0) {
        return std::max(a, b);
    }
    return std::min(a, b);
}

// An image exactly as large as the room still fits.
bool Exceeds(uint64_t need, uint64_t room) {
    return room != 0 && need > room;
}

// Rounds up to whole pages: 5000 bytes with pages of 2048 take (5000 + 2047) / 2048 = 3 pages, or
// 6144 bytes.
uint64_t PaddedToPages(uint64_t length, uint32_t page) {
    return page == 0 ? length : (length + page - 1) / page * page;
}

}  // namespace

FitRule CheckImageFit(WriteForm form, const WriteRoom& room, uint64_t fileOffset, uint64_t length,
                      uint64_t flashOffset) {
    if (form == WriteForm::None) {
        return FitRule::Fits;
    }
    // Tested before the partition rules, so an image that breaks both is reported as BeyondSource.
    if (room.SourceSize != 0 && fileOffset + length > room.SourceSize) {
        return FitRule::BeyondSource;
    }
    const uint64_t part = Room(room.PartSize, room.DeviceSize);
    switch (form) {
        case WriteForm::Nor:
            if (Exceeds(length, room.PartSize)) {
                return FitRule::LargerThanPartition;
            }
            // The flash offset counts from the start of the chip, so the end of the image is held
            // against the chip and not the partition.
            return Exceeds(flashOffset + length, room.ChipSize) ? FitRule::BeyondChip
                                                                : FitRule::Fits;
        case WriteForm::Emmc:
            return Exceeds(length, part) ? FitRule::LargerThanPartition : FitRule::Fits;
        case WriteForm::NandPad:
            return Exceeds(PaddedToPages(length, room.PageSize), part)
                       ? FitRule::LargerThanPartition
                       : FitRule::Fits;
        case WriteForm::NandWithSpare: {
            if (room.PageSize == 0) {
                return Exceeds(length, part) ? FitRule::LargerThanPartition : FitRule::Fits;
            }
            // Widened first so that the sum is made in 64 bits. With pages of 2048 and 64 spare
            // bytes a record is 2112 bytes; a length of 211200 is 100 records, and only their
            // 204800 data bytes count against the partition.
            const uint64_t record = uint64_t{room.PageSize} + room.SpareSize;
            if (length % record != 0) {
                return FitRule::NotWholePagesWithSpare;
            }
            return Exceeds(length / record * room.PageSize, part) ? FitRule::LargerThanPartition
                                                                  : FitRule::Fits;
        }
        // A volume has only the source check above; its partition's size is not compared.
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

// On NAND the root file system decides: program and activex carry spare bytes only with a Yaffs2
// root, and tvconfig is a volume only with a UBI root. All other cases are padded to whole pages.
WriteForm PackageWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind,
                           RootKind root) {
    WriteForm form = WriteForm::None;
    if (SharedForm(roles, device, flashKind, form)) {
        return form;
    }
    if (root == RootKind::Ubi && IsSlotDevice(roles, kSlotUboot, device)) {
        return WriteForm::NandPad;  // nandwrite_mboot pads as -p does
    }
    if (root == RootKind::Ubi && IsSlotDevice(roles, kSlotTvconfig, device)) {
        return WriteForm::Volume;
    }
    return root == RootKind::Yaffs2 && IsProgramOrActivex(roles, device) ? WriteForm::NandWithSpare
                                                                         : WriteForm::NandPad;
}

// Takes no root kind, so on NAND program and activex have the spare-byte form whatever the root
// file system is.
WriteForm FileWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind) {
    WriteForm form = WriteForm::None;
    if (SharedForm(roles, device, flashKind, form)) {
        return form;
    }
    return IsProgramOrActivex(roles, device) ? WriteForm::NandWithSpare : WriteForm::NandPad;
}
