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
    if (a == 0 || b == 0) {
        return std::max(a, b);
    }
    return std::min(a, b);
}

bool Exceeds(uint64_t need, uint64_t room) {
    return room != 0 && need > room;
}

uint64_t PaddedToPages(uint64_t length, uint32_t page) {
    return page == 0 ? length : (length + page - 1) / page * page;
}

}  // namespace

FitRule CheckImageFit(WriteForm form, const WriteRoom& room, uint64_t fileOffset, uint64_t length,
                      uint64_t flashOffset) {
    if (form == WriteForm::None) {
        return FitRule::Fits;
    }
    if (room.SourceSize != 0 && fileOffset + length > room.SourceSize) {
        return FitRule::BeyondSource;
    }
    const uint64_t part = Room(room.PartSize, room.DeviceSize);
    switch (form) {
        case WriteForm::Nor:
            if (Exceeds(length, room.PartSize)) {
                return FitRule::LargerThanPartition;
            }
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
    }
    return kRuleFits;
}

WriteForm PackageWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind,
                           RootKind root) {
    if (IsSlotDevice(roles, kSlotConfig, device)) {
        return WriteForm::None;
    }
    if (flashKind == kFlashNor) {
        return WriteForm::Nor;
    }
    if (flashKind == kFlashEmmc) {
        return WriteForm::Emmc;
    }
    if (root == RootKind::Ubi && IsSlotDevice(roles, kSlotUboot, device)) {
        return WriteForm::NandPad;  // nandwrite_mboot pads as -p does
    }
    if (root == RootKind::Ubi && IsSlotDevice(roles, kSlotTvconfig, device)) {
        return WriteForm::Volume;
    }
    if (root == RootKind::Yaffs2 &&
        (IsSlotDevice(roles, kSlotProgram, device) || IsSlotDevice(roles, kSlotActivex, device))) {
        return WriteForm::NandWithSpare;
    }
    return WriteForm::NandPad;
}

WriteForm FileWriteForm(const PartitionLayout& roles, const char* device, uint32_t flashKind) {
    if (IsSlotDevice(roles, kSlotConfig, device)) {
        return WriteForm::None;
    }
    if (flashKind == kFlashNor) {
        return WriteForm::Nor;
    }
    if (flashKind == kFlashEmmc) {
        return WriteForm::Emmc;
    }
    return IsSlotDevice(roles, kSlotProgram, device) || IsSlotDevice(roles, kSlotActivex, device)
               ? WriteForm::NandWithSpare
               : WriteForm::NandPad;
}
