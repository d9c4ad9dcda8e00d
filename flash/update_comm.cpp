// The package installer: the driver that splits a request into calls, the
// call that renames the package's hard link back, and the installer proper
// with its checks and writing steps. The hand-over of stage 1, the config
// write and the package's trust rules live beside it (flash/install_steps.h).
#include "flash/update_comm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/relocate.h"
#include "app/status.h"
#include "app/worker.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "flash/install_steps.h"
#include "flash/writer.h"
#include "package/encrypted.h"
#include "package/format.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "update_comm";

namespace {

// Image types the "All.bin" call covers, the first-stage bit included.
constexpr uint32_t kAllCallTypes =
    kTypeUImage | kTypeProgram | kTypeActivex | kTypeFirstStage | kTypeOem;
// Types whose call stops the JFFS2 collectors before flash is rewritten.
constexpr uint32_t kFlashTypes =
    kTypeUImage | kTypeProgram | kTypeUboot | kTypeConfig | kTypeBootlogo | kTypeActivex;

constexpr char kMsgCallFailed[] = "update %s failed! ulRet=%d";
constexpr char kMsgRenameFailed[] = "failed to rename %s to %s, error: %s";

constexpr char kMsgCheckedBefore[] = "update package checked before its decryption.";
constexpr char kMsgRemoveOem[] = "rm oem ";
constexpr char kMsgRemoveOemFailed[] = "rm oem : %s failed.";
constexpr char kCmdRemoveOem[] = "rm -rf %s";

constexpr char kMsgToolFailed[] = "failed to copy this tool to %s";

constexpr char kMsgCustomLength[] = "customization length: %d.";
constexpr char kMsgCustomFile[] = "update custom file.";
constexpr char kMsgCustomUnpackFailed[] = "update unpack custom file failed.";
constexpr char kMsgLoadCustom[] = "update UPDATE_LoadCustom.";
constexpr char kMsgLoadCustomFailed[] = "load custom failed.";

constexpr char kMsgOpenFailed[] = "Failed to open %s";
constexpr char kCmdKillCollector[] = "killall -9 jffs2_gcd_mtd%d";
constexpr char kMsgKillCmd[] = "kill cmd %s";
constexpr char kMtdLinePrefix[] = "mtd";
constexpr size_t kMtdLineSize = 512;

constexpr char kMsgEntry[] = "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d";
constexpr char kMsgKernel[] = "update uImage......";
constexpr char kMsgKernelFailed[] = "update uImage failed.";
constexpr char kMsgForceUboot[] = "Local need to force update uboot version: %s";
constexpr char kMsgUboot[] = "loading u-boot.bin....";
constexpr char kMsgUbootFailed[] = "update uboot failed.";
constexpr char kMsgProgram[] = "update program......";
constexpr char kMsgProgramFailed[] = "update program failed.";
constexpr char kMsgEmptySkipped[] = "the package holds no image for %s (length 0): left as it is.";

constexpr unsigned kProgressAfterKernel = 60;
constexpr unsigned kProgressAfterProgram[] = {65, 70, 80};
constexpr unsigned kProgressAfterUboot = 85;

// The forced u-boot rule: device inner versions, the package's public version
// from which the row applies, and the u-boot revision below which it does.
struct ForcedUbootRule {
    std::array<const char*, 4> InnerCodes;
    const char* Release;
    const char* SubRelease;  // null: the release pair alone decides
    const char* UbootBelow;
};
constexpr ForcedUbootRule kForcedUbootRules[] = {
    {{"TQKDV300R004B02", "TQKDV300R004B03", "TQKDV300R007B09", "TQKDV300R007B10"},
     "18",
     "76",
     "07"},
    {{"TQKDV300R006B13", "PQKDV300R006B15", "PQKDV300R006B19", "MQKDV300R006B02"},
     "43",
     "16",
     "12"},
    {{"TQKDV300R001B15", "TQKDV300R001B16", "TQKDV300R001B17", nullptr}, "43", nullptr, "09"},
    {{"PQKDV500R006B01", "PQKDV500R006B02", "PQKDV500R006B03", nullptr}, "39", "10", "02"},
};

bool InnerVersionListed(const ForcedUbootRule& rule, std::string_view inner) {
    for (const char* code : rule.InnerCodes) {
        if (code != nullptr && SameInnerCode(inner, code)) {
            return true;
        }
    }
    return false;
}

bool PubVersionReaches(const ForcedUbootRule& rule, std::string_view pub) {
    const int release = ComparePair(ReleasePair(pub), rule.Release);
    if (rule.SubRelease == nullptr) {
        return release >= 0;
    }
    return release > 0 || (release == 0 && ComparePair(SubReleasePair(pub), rule.SubRelease) >= 0);
}

const SubImageEntry& EntryAfterProgram(const InstallJob& job, uint32_t distance) {
    return job.SubImages.Entry(ActiveLayoutOrEmpty().Slots[kSlotProgram].SubImageIndex + distance);
}

void LogEntry(const SubImageEntry& e, bool print) {
    const std::string name(FieldText(e.FileName));
    const auto length = static_cast<int>(e.FileLength);
    const auto offset = static_cast<int>(e.FileOffset);
    const auto flash = static_cast<int>(e.FlashOffset);
    if (print) {
        LOG_AND_PRINT(kMsgEntry, name.c_str(), length, offset, flash);
    } else {
        LOG_LINE(kMsgEntry, name.c_str(), length, offset, flash);
    }
}

// A package without an image for a partition leaves the partition as it
// is: the writers would erase it and write nothing (flashcp -l 0 even
// copies the whole package to the image's flash offset). The config write
// only erases, by design.
bool SkipsEmptyImage(const SubImageEntry& entry, size_t slot) {
    return entry.FileLength == 0 && slot != kSlotConfig;
}

}  // namespace

// The writing steps: the entry line of the slot's image (printed too when
// print_entry), the image onto the slot's device with the size of its
// partition entry and, when it fails, the step's log line if it has one.
int WriteSlotImage(const InstallJob& job, size_t slot, size_t part_entry, bool print_entry,
                   const char* failed) {
    const PartitionLayout& layout = ActiveLayoutOrEmpty();
    const SubImageEntry& entry = job.SubImages.Entry(layout.Slots[slot].SubImageIndex);
    LogEntry(entry, print_entry);
    if (SkipsEmptyImage(entry, slot)) {
        const char* dev = layout.Slots[slot].Device;
        LOG_AND_PRINT(kMsgEmptySkipped, dev != nullptr ? dev : "-");
        return 0;
    }
    const int rc =
        UPDATE_WriteFlash(layout.Slots[slot].Device, job.PackagePath.data(),
                          static_cast<uint32_t>(LayoutPartEntry(layout, part_entry).Size),
                          layout.FlashKind, entry.FileOffset, entry.FileLength, entry.FlashOffset);
    if (rc != 0 && failed != nullptr) {
        LOG_LINE("%s", failed);
    }
    return rc;
}

namespace {

// The request's "all" bits agree with the board's: one "All.bin" call.
bool IsAllRequest(uint32_t types) {
    return ((types ^ BoardSupportedTypes()) & kTypeAll) == 0;
}

// The image types every call of this run writes, in this stage or in the
// stage 2 it hands over to.
uint32_t RunTypes(const InstallJob& job) {
    const uint32_t types = job.Request.UpdateType & ~static_cast<uint32_t>(kTypeFirstStage);
    if (IsAllRequest(types)) {
        return (BoardSupportedTypes() & kTypeAll) | (types & ~kAllCallTypes);
    }
    return types;
}

bool CheckSlotImage(const InstallJob& job, size_t slot, size_t part_entry, const char* failed) {
    const PartitionLayout& layout = ActiveLayoutOrEmpty();
    const SubImageEntry& entry = job.SubImages.Entry(layout.Slots[slot].SubImageIndex);
    if (SkipsEmptyImage(entry, slot)) {
        return true;
    }
    // A stage 1 that hands over writes nothing itself: stage 2 checks its
    // own commands, with the package's path there.
    const bool hands_over = (job.Request.UpdateType & kTypeFirstStage) != 0 &&
                            EntryAfterProgram(job, kToolIndexAfterProgram).FileLength != 0;
    const int rc = UPDATE_CheckWriteFlash(
        layout.Slots[slot].Device, job.PackagePath.data(),
        static_cast<uint32_t>(LayoutPartEntry(layout, part_entry).Size), layout.FlashKind,
        entry.FileOffset, entry.FileLength, entry.FlashOffset, !hands_over);
    if (rc != 0 && failed != nullptr) {
        LOG_LINE("%s", failed);
    }
    return rc == 0;
}

// Every image of the run is checked against its writer before the first
// erase: a package the writer refuses anyway must not leave the board with
// a new kernel and an erased program partition.
int CheckRunImages(const InstallJob& job) {
    const uint32_t types = RunTypes(job);
    bool forced = false;
    if ((types & ~static_cast<uint32_t>(kTypeUboot)) != 0) {
        std::array<char, kProbeTextSize> rev{};
        forced = ForcedUbootRow(FieldText(CurrentVersions.LocalInnerVersion),
                                FieldText(CurrentVersions.ImagePubVersion), rev) != 0;
    }
    const bool ok =
        ((types & kTypeUImage) == 0 ||
         CheckSlotImage(job, kSlotKernel, kEntryKernel, kMsgKernelFailed)) &&
        ((types & kTypeProgram) == 0 ||
         CheckSlotImage(job, kSlotProgram, kEntryProgram, kMsgProgramFailed)) &&
        (((types & kTypeUboot) == 0 && !forced) ||
         CheckSlotImage(job, kSlotUboot, kEntryUboot, kMsgUbootFailed)) &&
        ((types & kTypeConfig) == 0 || CheckSlotImage(job, kSlotConfig, kEntryConfig, nullptr));
    return ok ? 0 : -1;
}

// Step 1: CRC (unless forced) and, with a public key on the device, the
// signature, before anything of the package is run or written.
int VerifyPackage(const InstallJob& job) {
    const int rc = ::VerifyPackage(job.HeadCrc, job.PackagePath.data(), job.ExpectedDigest,
                                   job.Request.ForceFlag == 1);
    if (rc == -12) {
        FailRun(-12);
    }
    return rc;
}

// Step 5: "/tmp/busybox" runs this program's applets. One only this user can
// have made (stage 1's copy, which stage 2 runs from) is kept; anything else
// there (another user's file, one open to all, an old "/tmp/update") is
// replaced by a copy of this program, never trusted.
int ProvideRamBusybox() {
    if (OpenOwnFile(device::kRamBusybox)) {
        return 0;
    }
    MadeFile made;
    const int rc = CopySelfTo(device::kRamBusybox, made);
    if (rc != 0) {
        LOG_AND_PRINT(kMsgToolFailed, device::kRamBusybox);
    }
    return rc;
}

// Step 8: the JFFS2 garbage collector of every MTD partition is stopped, so
// that none writes behind the installer's back.
void StopFlashCollectors() {
    int count = 0;
    {
        UniqueFile mtd(std::fopen(device::kProcMtd, "re"));
        if (!mtd) {
            LOG_AND_PRINT(kMsgOpenFailed, std::strerror(errno));
        }
        std::array<char, kMtdLineSize> line{};
        bool line_start = true;
        while (mtd &&
               std::fgets(line.data(), static_cast<int>(line.size()), mtd.get()) != nullptr) {
            const std::string_view piece = FieldText(line);
            if (line_start && piece.starts_with(kMtdLinePrefix)) {
                ++count;
            }
            line_start = !piece.empty() && piece.back() == '\n';
        }
    }
    for (int k = 0; k < count; ++k) {
        std::array<char, kCommandSize> cmd{};
        BuildCommand(cmd, kCmdKillCollector, k);
        LOG_AND_PRINT(kMsgKillCmd, cmd.data());
        RunShellCommand(cmd.data());
    }
}

int WriteUboot(const InstallJob& job) {
    LOG_AND_PRINT(kMsgUboot);
    return WriteSlotImage(job, kSlotUboot, kEntryUboot, false, kMsgUbootFailed);
}

// A rename between two names of one file does nothing: where stage 2 left the
// package's own name (a package that stayed outside /tmp/Program.bin), the
// link would stay too, and with it a second name that no later call trusts.
void DropStaleLink(const PackageLink& link) {
    struct stat linked {};
    struct stat package {};
    if (lstat(link.LinkPath.data(), &linked) == 0 &&
        lstat(link.PackagePath.data(), &package) == 0 && SameFile(linked, package)) {
        unlink(link.LinkPath.data());
    }
}

// One installer call of the driver: its name and types, and its failure line.
int InstallCall(InstallJob& job, const char* name, uint32_t types, bool last) {
    CopyField(job.PartName, name);
    job.Types = types;
    job.LastCall = last;
    const int rc = UPDATE_InstallPart(job);
    if (rc != 0) {
        LOG_AND_PRINT(kMsgCallFailed, name, rc);
    }
    return rc;
}

int InstallCalls(InstallJob& job) {
    const uint32_t types = job.Request.UpdateType;
    uint32_t remaining = types & ~static_cast<uint32_t>(kTypeFirstStage);
    const bool all = IsAllRequest(remaining);
    if (all) {
        remaining = types & ~kAllCallTypes;
    }
    // The types that get a call of their own.
    remaining &= (1u << std::size(kPartNames)) - 1;
    if (all) {
        if (const int rc = InstallCall(job, kAllPartName, kTypeAll, remaining == 0); rc != 0) {
            return rc;
        }
    }
    for (unsigned bit = 0; bit < std::size(kPartNames); ++bit) {
        const uint32_t type = 1u << bit;
        if ((remaining & type) == 0) {
            continue;
        }
        if (const int rc = InstallCall(job, kPartNames[bit], type, (remaining >> bit) == 1);
            rc != 0) {
            return rc;
        }
    }
    return 0;
}

}  // namespace

const char* InstallPartName(unsigned bit) {
    return bit < std::size(kPartNames) ? kPartNames[bit] : nullptr;
}

int ForcedUbootRow(std::string_view local_inner, std::string_view image_pub,
                   std::span<char, kProbeTextSize> rev, UbootRevReader read_rev) {
    int row = 0;
    for (const ForcedUbootRule& rule : kForcedUbootRules) {
        ++row;
        if (!InnerVersionListed(rule, local_inner) || !PubVersionReaches(rule, image_pub)) {
            continue;
        }
        read_rev(rev);  // "Unknown" when unreadable: above every revision
        if (ComparePair(UbootRevPair(FieldText(rev)), rule.UbootBelow) < 0) {
            return row;
        }
    }
    return 0;
}

int UPDATE_InstallPackage(InstallJob& job) {
    // A record vouches only within the stage-1 run that wrote it.
    const bool stage_one = (job.Request.UpdateType & kTypeFirstStage) != 0;
    if (stage_one) {
        unlink(device::kPlainPackageRecord);
    }
    const int rc = InstallCalls(job);
    if (stage_one) {
        unlink(device::kPlainPackageRecord);
    }
    return rc;
}

int UPDATE_InstallPart(InstallJob& job) {
    if (job.Types == kTypeAll) {
        job.Types = BoardSupportedTypes() & kTypeAll;
    }
    if ((job.Request.UpdateType & kTypeFirstStage) != 0) {
        job.Types |= kTypeFirstStage;
    }
    PackageLink link{};
    const int rc = UPDATE_InstallImages(job, link);
    if (link.Linked == 1) {
        if (rename(link.LinkPath.data(), link.PackagePath.data()) != 0) {
            LOG_AND_PRINT(kMsgRenameFailed, link.LinkPath.data(), link.PackagePath.data(),
                          std::strerror(errno));
        } else {
            DropStaleLink(link);
        }
    }
    return rc;
}

int UPDATE_InstallImages(InstallJob& job, PackageLink& link) {
    const char* package = job.PackagePath.data();
    int result = 0;
    // Opened once: the record is compared, and a decryption recorded,
    // through this descriptor.
    const UniqueFd held(open(package, O_RDONLY | O_CLOEXEC));
    const bool recorded = RecordedPlainPackage(job, held.get());
    if (recorded) {
        LOG_LINE(kMsgCheckedBefore);
    } else if ((result = VerifyPackage(job)) != 0) {
        return result;
    }
    if ((result = CheckRunImages(job)) != 0) {
        return result;
    }

    LOG_LINE(kMsgRemoveOem);
    std::array<char, kCommandSize> cmd{};
    BuildCommand(cmd, kCmdRemoveOem, device::kOemDir);
    result = RunShellCommand(cmd.data());
    if (result != 0) {
        LOG_LINE(kMsgRemoveOemFailed, cmd.data());
        return result;
    }

    const SubImageEntry& tool = EntryAfterProgram(job, kToolIndexAfterProgram);
    if ((job.Types & kTypeFirstStage) != 0 && tool.FileLength != 0) {
        if (job.LastCall && !recorded) {
            MarkNoLaterCall();
        }
        return HandOver(job, link, tool);
    }

    UPDATE_ConfigureDefaultLanguage();
    result = ProvideRamBusybox();
    if (result != 0) {
        return result;
    }
    const bool encrypted = IsEncryptFlag(FieldText(CurrentVersions.ImageEncryptFlag));
    if (UPDATE_DecryptPackage(package, job.SubImages) != 0) {
        return -1;
    }
    if (encrypted && !recorded) {
        if (RecordWanted(job)) {
            RecordDecryptedPackage(job, held.get());
        } else {
            unlink(device::kPlainPackageRecord);
        }
    }

    const SubImageEntry& custom = EntryAfterProgram(job, kCustomIndexAfterProgram);
    LOG_LINE(kMsgCustomLength, static_cast<int>(custom.FileLength));
    if (custom.FileLength != 0 && (job.Types & kTypeUboot) == 0) {
        LOG_LINE(kMsgCustomFile);
        const int rc = UPDATE_UnpackSubImage(package, custom.FileOffset, custom.FileLength,
                                             device::kCustomArchive);
        if (rc != 0) {
            LOG_LINE(kMsgCustomUnpackFailed);
            return rc;
        }
        LOG_LINE(kMsgLoadCustom);
        const int loaded = UPDATE_LoadCustom(device::kCustomArchive);
        if (loaded != 0) {
            LOG_LINE(kMsgLoadCustomFailed);
            result = loaded;  // the installation goes on
        }
    }

    if ((job.Types & kFlashTypes) != 0) {
        StopFlashCollectors();
    }

    if ((job.Types & kTypeUImage) != 0) {
        LOG_AND_PRINT(kMsgKernel);
        result = WriteSlotImage(job, kSlotKernel, kEntryKernel, true, kMsgKernelFailed);
        if (result != 0) {
            return result;
        }
    }

    if ((job.Types & kTypeUboot) == 0) {
        std::array<char, kProbeTextSize> rev{};
        if (ForcedUbootRow(FieldText(CurrentVersions.LocalInnerVersion),
                           FieldText(CurrentVersions.ImagePubVersion), rev) != 0) {
            LOG_AND_PRINT(kMsgForceUboot, rev.data());
            result = WriteUboot(job);
            if (result != 0) {
                return result;
            }
        }
    }
    SetProgress(kProgressAfterKernel);

    if ((job.Types & kTypeProgram) != 0) {
        LOG_AND_PRINT(kMsgProgram);
        result = WriteSlotImage(job, kSlotProgram, kEntryProgram, false, kMsgProgramFailed);
        if (result != 0) {
            return result;
        }
    }
    for (unsigned value : kProgressAfterProgram) {
        SetProgress(value);
    }

    if ((job.Types & kTypeUboot) != 0) {
        result = WriteUboot(job);
        if (result != 0) {
            return result;
        }
    }
    SetProgress(kProgressAfterUboot);

    if ((job.Types & kTypeConfig) == 0) {
        return result;
    }
    return WriteConfig(job);
}

int UPDATE_CheckRunImages(const InstallJob& job) {
    return CheckRunImages(job);
}

int UPDATE_CheckRunPackage(const InstallJob& job) {
    const UniqueFd held(open(job.PackagePath.data(), O_RDONLY | O_CLOEXEC));
    if (RecordedPlainPackage(job, held.get())) {
        return 0;
    }
    return VerifyPackage(job);
}
