// The package installer: the driver that splits a request into calls, the
// call that renames the package's hard link back, and the installer proper
// with its verification, the hand-over of stage 1 and the writing steps.
#include "flash/update_comm.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/relocate.h"
#include "app/status.h"
#include "app/worker.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "flash/writer.h"
#include "package/encrypted.h"
#include "package/format.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "update_comm";

namespace {

constexpr char kAllPartName[] = "All.bin";
constexpr const char* kPartNames[] = {
    "uImage.bin",     "Program.bin",     "Uboot.bin",        "Config.bin",
    "Bootlog.bin",    "Activex.bin",     "Update.bin",       "Oem.bin",
    "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin",
};
// Image types the "All.bin" call covers, the first-stage bit included.
constexpr uint32_t kAllCallTypes =
    kTypeUImage | kTypeProgram | kTypeActivex | kTypeFirstStage | kTypeOem;
// Types whose call stops the JFFS2 collectors before flash is rewritten.
constexpr uint32_t kFlashTypes =
    kTypeUImage | kTypeProgram | kTypeUboot | kTypeConfig | kTypeBootlogo | kTypeActivex;

constexpr char kMsgCallFailed[] = "update %s failed! ulRet=%d";
constexpr char kMsgRenameFailed[] = "failed to rename %s to %s, error: %s";
constexpr char kMsgLinkFailed[] = "failed to create hard link %s for %s, error %s";
constexpr char kMsgLinked[] = "create hard link %s success";
constexpr char kMsgForeignLink[] = "remove %s: not a link to %s";
constexpr int kLinkAttempts = 3;

constexpr char kMsgCheckedBefore[] = "update package checked before its decryption.";
constexpr char kMsgRemoveOem[] = "rm oem ";
constexpr char kMsgRemoveOemFailed[] = "rm oem : %s failed.";
constexpr char kCmdRemoveOem[] = "rm -rf %s";

constexpr char kMsgWords[] = "after encode, szUpdatePara: %s";
constexpr char kMsgUpdateDir[] = "update dir: %s ";
constexpr char kMsgFsError[] = "update check fs of file %s error %s.";
constexpr char kMsgFsNotRam[] = "update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).";
constexpr char kMsgPathCheck[] = "update path check bin: %s, need: %s, Relocale: %u ";
constexpr char kMsgRelocate[] = "update relocate %s -> %s";
// The path is quoted as one shell word (it comes from the command line).
constexpr char kCmdRelocate[] = "cp -f %s %s";
constexpr char kMsgRelocateFailed[] = "relocate cmd %s failed.";
constexpr char kLinkPathFormat[] = "%s/ln%s";
constexpr char kPackagePathFormat[] = "%s/%s";
constexpr char kTmpDir[] = "/tmp";

constexpr char kMsgToolFailed[] = "failed to copy this tool to %s";

// A package another user could change is checked, run and written only as
// the tool's own copy.
constexpr char kPrivatePackagePrefix[] = "update";
constexpr char kMsgPrivateCopy[] = "package %s can be changed by another user: working on %s";
constexpr char kMsgPackageNotFile[] = "package %s is not a regular file";
constexpr char kMsgPackageOpenFailed[] = "cannot open package %s: %s";
constexpr char kMsgNoRoomForCopy[] =
    "no room in /tmp for the private copy of package %s (%llu bytes, %llu free)";
constexpr char kMsgCopyFailed[] = "cannot make the private copy of package %s in %s: %s";
constexpr char kMsgCopyReadFailed[] = "cannot read package %s for its private copy";
constexpr mode_t kPackageCopyMode = 0600;

constexpr char kMsgCustomLength[] = "customization length: %d.";
constexpr char kMsgCustomFile[] = "update custom file.";
constexpr char kMsgCustomUnpackFailed[] = "update unpack custom file failed.";
constexpr char kMsgLoadCustom[] = "update UPDATE_LoadCustom.";
constexpr char kMsgLoadCustomFailed[] = "load custom failed.";

constexpr char kMsgOpenFailed[] = "Failed to open %s";
constexpr char kMtdLinePrefix[] = "mtd";
constexpr char kCmdKillCollector[] = "killall -9 jffs2_gcd_mtd%d";
constexpr char kMsgKillCmd[] = "kill cmd %s";
constexpr size_t kMtdLineSize = 512;

constexpr char kMsgEntry[] = "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d";
constexpr char kMsgKernel[] = "update uImage......";
constexpr char kMsgKernelFailed[] = "update uImage failed.";
constexpr char kMsgForceUboot[] = "Local need to force update uboot version: %s";
constexpr char kMsgUboot[] = "loading u-boot.bin....";
constexpr char kMsgUbootFailed[] = "update uboot failed.";
constexpr char kMsgProgram[] = "update program......";
constexpr char kMsgProgramFailed[] = "update program failed.";
constexpr char kMsgBackupLocaltime[] = "bakup localtime files ";
constexpr char kCmdBackupLocaltime[] = "cp -arf /var/runtime/cfg/.localtime_factory %s";
constexpr char kMsgBackupLocaltimeFailed[] = "bakup localtime files failed";
constexpr char kMsgLocaltimeLost[] = "recover localtime files failed";
constexpr char kMsgConfig[] = "loading config....";
constexpr char kMsgEmptySkipped[] = "the package holds no image for %s (length 0): left as it is.";
constexpr char kMsgRecoverLocaltime[] = "recover localtime files ";
constexpr char kCmdMakeCfgDir[] = "mkdir -p /var/runtime/cfg";
constexpr char kCmdRecoverLocaltime[] = "cp -arf %s/.localtime_factory /var/runtime/cfg";
constexpr char kLocaltimeFactory[] = "/var/runtime/cfg/.localtime_factory";
constexpr char kCfgDir[] = "/var/runtime/cfg";
constexpr mode_t kCfgDirMode = 0755;
// The backup's directory, made for each config write.
constexpr char kLocaltimeBackupDir[] = "/tmp/.localtime_factory.XXXXXX";
constexpr char kLocaltimeBackupName[] = "/.localtime_factory";
// The log directory waits beside the runtime data under a name the config
// write's "/var/runtime/*" does not match.
constexpr char kKeptLogDir[] = "/var/runtime/.log_kept";

constexpr unsigned kProgressHandOver = 20;
constexpr unsigned kProgressAfterKernel = 60;
constexpr unsigned kProgressAfterProgram[] = {65, 70, 80};
constexpr unsigned kProgressAfterUboot = 85;

constexpr size_t kCommandSize = 1024;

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

// The decrypted-package record. An encrypted package is decrypted in place,
// after which its CRC and digest no longer match; later calls (the next
// stage 2 of a per-type hand-over, stage 1 between them, the same process)
// would refuse it. Only the process that verified the encrypted file and
// decrypted it vouches for it: for that very file (identity, held open from
// its checks on) and its plain content. Whoever relies on the record opens
// the package once and compares through that descriptor; anything else meets
// the full checks, which refuse a decrypted package.
struct PlainPackageRecord {
    uint32_t Checks = 0;  // kCheckedCrc, kCheckedSignature
    uint32_t Reserved = 0;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    uint64_t Size = 0;
    std::array<unsigned char, kDigestSize> Digest{};
};
constexpr uint32_t kCheckedCrc = 1;
constexpr uint32_t kCheckedSignature = 2;

uint32_t ChecksDue(const InstallJob& job) {
    uint32_t checks = job.Request.ForceFlag != 1 ? kCheckedCrc : 0;
    if (access(device::kPublicKeyFile, F_OK) == 0) {
        checks |= kCheckedCrc | kCheckedSignature;
    }
    return checks;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every directory from "/" to the package's: this user's, and writable by no
// one else unless sticky (where no one else may rename or remove an entry of
// this user). A symbolic link or a relative path is not followed: refused.
bool DirectoriesKeepTheName(const char* path) {
    const std::string_view text(path);
    if (!text.starts_with('/')) {
        return false;
    }
    for (size_t end = text.find('/'); end != std::string_view::npos;
         end = text.find('/', end + 1)) {
        // Without a trailing slash, which would have lstat follow a link.
        const std::string dir(text.substr(0, end == 0 ? 1 : end));
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (!OwnAlone(st) && (st.st_mode & S_ISVTX) == 0)) {
            return false;
        }
    }
    return true;
}

// The open package keeps naming what its checks saw, for the later steps and
// child processes that open it by path.
bool PackageStaysTheChecked(int fd, const InstallJob& job, struct stat& st) {
    return PackageKeepsItsName(fd, job.PackagePath.data(), job.PartName.data(), st);
}

// After a successful decryption, before anything is written: the record for
// the package held open since its checks. No record for a file that others
// could change or rename: nothing could rely on it.
void RecordDecryptedPackage(const InstallJob& job, int fd) {
    struct stat st {};
    PlainPackageRecord record{};
    record.Checks = ChecksDue(job);
    unlink(device::kPlainPackageRecord);
    if (!PackageStaysTheChecked(fd, job, st) || CountFileSha256(fd, record.Digest) != 0) {
        return;
    }
    record.Device = st.st_dev;
    record.Inode = st.st_ino;
    record.Size = static_cast<uint64_t>(st.st_size);
    // Never through a file or link someone else put in its place, and made
    // whatever they keep there: else a later call would meet full checks,
    // which refuse the decrypted package.
    UniqueFd out = CreateFreshFile(device::kPlainPackageRecord, 0600);
    if (!out ||
        WriteFull(out.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record) ||
        out.Close() != 0) {
        unlink(device::kPlainPackageRecord);
    }
}

// A later call: the open package is the recorded file, unchanged, and the
// record's writer made every check this call would make. Only a record of
// this user, with one name, that no one else may write, vouches.
bool RecordedPlainPackage(const InstallJob& job, int fd) {
    UniqueFd in = OpenOwnFile(device::kPlainPackageRecord);
    struct stat rst {};
    PlainPackageRecord record{};
    if (!in || fd < 0 || fstat(in.get(), &rst) != 0 ||
        rst.st_size != static_cast<off_t>(sizeof record) ||
        ReadFull(in.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        return false;
    }
    const uint32_t due = ChecksDue(job);
    struct stat st {};
    std::array<unsigned char, kDigestSize> now{};
    return (record.Checks & due) == due && PackageStaysTheChecked(fd, job, st) &&
           static_cast<uint64_t>(st.st_dev) == record.Device &&
           static_cast<uint64_t>(st.st_ino) == record.Inode &&
           static_cast<uint64_t>(st.st_size) == record.Size && CountFileSha256(fd, now) == 0 &&
           now == record.Digest;
}

// Step 3.3: a package outside RAM is copied there before stage 2 starts,
// since stage 2 stops what may be serving the package's file system.
bool MustMoveIntoRam(const char* package) {
    if (std::strcmp(package, device::kTmpPackage) == 0) {
        return false;
    }
    struct statfs fs {};
    if (statfs(package, &fs) != 0) {
        LOG_AND_PRINT(kMsgFsError, package, std::strerror(errno));
        return true;
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) {
        LOG_AND_PRINT(kMsgFsNotRam, package, type, static_cast<unsigned long>(TMPFS_MAGIC),
                      static_cast<unsigned long>(RAMFS_MAGIC));
        return true;
    }
    return false;
}

// Step 3.6: whatever else holds the link name is removed first: a name
// left alone would let stage 2's clean-up remove the package with nothing
// to give its name back. A link to the package itself serves as this call's.
int MakePackageLink(PackageLink& link) {
    struct stat package {};
    for (int attempt = 0; stat(link.PackagePath.data(), &package) == 0 && attempt < kLinkAttempts;
         ++attempt) {
        struct stat there {};
        if (lstat(link.LinkPath.data(), &there) == 0) {
            if (S_ISREG(there.st_mode) && SameFile(there, package)) {
                link.Linked = 1;
                return 0;
            }
            LOG_LINE(kMsgForeignLink, link.LinkPath.data(), link.PackagePath.data());
        }
        // Replaces a file, a link or a whole directory tree of someone else's
        // in one step, without following anything in it.
        if (LinkIntoPlace(link.PackagePath.data(), link.LinkPath.data()) == 0) {
            LOG_LINE(kMsgLinked, link.LinkPath.data());
            link.Linked = 1;
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    if (UPDATE_LinkPackage(link) != 0) {  // the failure with its message
        return -1;
    }
    link.Linked = 1;
    return 0;
}

// Step 3: stage 1 hands the call over to the package's own tool.
int HandOver(InstallJob& job, PackageLink& link, const SubImageEntry& tool) {
    const char* package = job.PackagePath.data();
    MadeFile extracted;
    int rc = RelocateUpdate(tool, package, device::kRamBusybox, &extracted);
    if (rc != 0) {
        return rc;
    }
    std::array<char, kRequestTextSize> words{};
    AppendTypeWord(job.Types & ~static_cast<uint32_t>(kTypeFirstStage), 0, words);
    AppendForceWait(job.Request.ForceFlag, 0, words);  // stage 2 never reboots
    LOG_AND_PRINT(kMsgWords, words.data());
    LOG_AND_PRINT(kMsgUpdateDir, kTmpDir);

    const bool move = MustMoveIntoRam(package);
    LOG_AND_PRINT(kMsgPathCheck, package, device::kTmpPackage, move ? 1u : 0u);
    std::array<char, kBinDirSize> dir{};
    if (move) {
        LOG_AND_PRINT(kMsgRelocate, package, device::kTmpPackage);
        std::array<char, kCommandSize> cmd{};
        if (BuildCommand(cmd, kCmdRelocate, ShellQuote(package).c_str(), device::kTmpPackage) !=
            0) {
            LOG_LINE(kMsgRelocateFailed, package);
            return -1;
        }
        // cp writes into the file it finds: one made here, which must still
        // be there afterwards.
        MadeFile copy;
        if (!CreateFreshFile(device::kTmpPackage, kPackageCopyMode, &copy)) {
            LOG_LINE(kMsgRelocateFailed, cmd.data());
            return -1;
        }
        rc = RunShellCommand(cmd.data());
        if (rc == 0 && !OpenOwnFile(device::kTmpPackage, &copy)) {
            rc = -1;
        }
        if (rc != 0) {
            LOG_LINE(kMsgRelocateFailed, cmd.data());
            return rc;
        }
        CopyField(dir, kTmpDir);
    } else if (UPDATE_GetBinDir(package, dir) != 0) {
        return -1;
    }

    // A path that does not fit whole would name another file: refused.
    if (BuildCommand(link.LinkPath, kLinkPathFormat, dir.data(), job.PartName.data()) != 0 ||
        BuildCommand(link.PackagePath, kPackagePathFormat, dir.data(), device::kPackageName) != 0) {
        return -1;
    }
    if (MakePackageLink(link) != 0) {
        return -1;
    }
    SetProgress(kProgressHandOver);
    WordList list{};
    if (AppendWords(list, FieldText(words)) != 0) {
        return -1;
    }
    return LaunchPackagedTool(dir.data(), list, &extracted);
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

// The backup copy as cp -a leaves it: a file (or a link, as the device's
// own may be) of this user that no one else may write, with one link.
bool OwnBackup(const struct stat& st) {
    return st.st_uid == geteuid() && st.st_nlink == 1 &&
           (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && OwnAlone(st)));
}

// The config write removes the runtime data the device rebuilds, and with
// it the update records of earlier updates, this update's log and the
// directory this update's record goes to. A rename keeps them, and the log
// this process has open, whole; where it cannot be made (another file
// system, something left aside that could not go back) the write goes on
// as before. What waits aside is never removed unread.
bool KeepLogDir() {
    RecoverKeptLogDir();
    return std::rename(device::kLogDir, kKeptLogDir) == 0;
}

// Step 17: the factory time-zone file survives the rewrite of the
// configuration partition.
int WriteConfig(const InstallJob& job) {
    LOG_AND_PRINT(kMsgBackupLocaltime);
    // Copied into a directory this call makes, which no one else can enter
    // or put anything in; a factory file that is there but could not be
    // copied stops the write before it would be lost.
    std::string dir = kLocaltimeBackupDir;
    std::array<char, kCommandSize> backup{};
    std::array<char, kCommandSize> recover{};
    struct stat factory {};
    const bool has_factory = lstat(kLocaltimeFactory, &factory) == 0;
    if (mkdtemp(dir.data()) == nullptr) {
        dir.clear();
    }
    // A copy cp gave up on (a full /tmp) may be short: never restored.
    const bool copied = !dir.empty() &&
                        BuildCommand(backup, kCmdBackupLocaltime, dir.c_str()) == 0 &&
                        BuildCommand(recover, kCmdRecoverLocaltime, dir.c_str()) == 0 &&
                        RunShellCommand(backup.data()) == 0;
    struct stat made {};
    const bool backed_up =
        copied && lstat((dir + kLocaltimeBackupName).c_str(), &made) == 0 && OwnBackup(made);
    if (has_factory && !backed_up) {
        LOG_AND_PRINT(kMsgBackupLocaltimeFailed);
        if (!dir.empty()) {
            RemovePath(dir.c_str());
        }
        return -1;
    }
    LOG_AND_PRINT(kMsgConfig);
    const bool kept = KeepLogDir();
    int rc = WriteSlotImage(job, kSlotConfig, kEntryConfig, false, nullptr);
    if (kept) {
        RecoverKeptLogDir();
    }
    LOG_AND_PRINT(kMsgRecoverLocaltime);
    // The directory the device's services read, whatever this tool's umask.
    const bool had_dir = lstat(kCfgDir, &factory) == 0;
    RunShellCommand(kCmdMakeCfgDir);
    if (!had_dir) {
        chmod(kCfgDir, kCfgDirMode);
    }
    if (backed_up) {
        RunShellCommand(recover.data());
        if (lstat(kLocaltimeFactory, &factory) != 0) {
            LOG_AND_PRINT(kMsgLocaltimeLost);
            rc = rc != 0 ? rc : -1;
        }
    }
    if (!dir.empty()) {
        RemovePath(dir.c_str());
    }
    return rc;
}

int WriteUboot(const InstallJob& job) {
    LOG_AND_PRINT(kMsgUboot);
    return WriteSlotImage(job, kSlotUboot, kEntryUboot, false, kMsgUbootFailed);
}

}  // namespace

namespace {

// Writes the text of older, then that of newer, into a new file at path.
bool WriteJoined(const char* path, int older, int newer) {
    struct stat st {};
    const mode_t mode = fstat(newer, &st) == 0 ? (st.st_mode & 07777) : 0644;
    const UniqueFd out = CreateFreshFile(path, mode);
    return out && CopyFileData(older, out.get()) == 0 && CopyFileData(newer, out.get()) == 0 &&
           fsync(out.get()) == 0;
}

// One file left aside goes back into the log directory: as it is when the
// directory has none of its name, else its text before the newer one's (the
// update records trimmed as after an append, the newest 10 kept). A cut
// in between may repeat lines, never lose one. True when it went back.
bool MergeKeptFile(const std::string& name) {
    const std::string kept = std::string(kKeptLogDir) + "/" + name;
    const std::string now = std::string(device::kLogDir) + "/" + name;
    struct stat st {};
    if (lstat(now.c_str(), &st) != 0) {
        return errno == ENOENT && std::rename(kept.c_str(), now.c_str()) == 0;
    }
    struct stat old {};
    if (!S_ISREG(st.st_mode) || lstat(kept.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return false;
    }
    const UniqueFd older(::open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd newer(::open(now.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const std::string joined = std::string(device::kLogDir) + "/." + name + ".merged";
    if (!older || !newer || !WriteJoined(joined.c_str(), older.get(), newer.get())) {
        RemovePath(joined.c_str());
        return false;
    }
    if (now == device::kUpdateRecord) {
        int count = 0;
        // The trim keeps the newest 9 of the count it is told: told one
        // fewer, it keeps the newest 10, as an append leaves them.
        if (UPDATE_CountUpdateRecords(joined.c_str(), count) == 0 && count > 10) {
            UPDATE_TrimUpdateRecords(joined.c_str(), count - 1);
        }
    }
    return std::rename(joined.c_str(), now.c_str()) == 0 && std::remove(kept.c_str()) == 0;
}

}  // namespace

// A cut inside the config write leaves the log directory aside, and the
// board may have made a new one at its next start. Whatever is there, what
// waits aside goes back; only what went back leaves the side directory.
void RecoverKeptLogDir() {
    struct stat st {};
    if (lstat(kKeptLogDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    // No log directory, or an empty one: the kept one takes its place.
    if (std::rename(kKeptLogDir, device::kLogDir) == 0) {
        return;
    }
    if (lstat(device::kLogDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    std::vector<std::string> names;
    if (const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kKeptLogDir), closedir); dir) {
        while (const dirent* e = readdir(dir.get())) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
    }
    for (const std::string& name : names) {
        MergeKeptFile(name);
    }
    rmdir(kKeptLogDir);  // only when all of it went back
}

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

namespace {

// One installer call of the driver: its name and types, and its failure line.
int InstallCall(InstallJob& job, const char* name, uint32_t types) {
    CopyField(job.PartName, name);
    job.Types = types;
    const int rc = UPDATE_InstallPart(job);
    if (rc != 0) {
        LOG_AND_PRINT(kMsgCallFailed, name, rc);
    }
    return rc;
}

int InstallCalls(InstallJob& job) {
    const uint32_t types = job.Request.UpdateType;
    uint32_t remaining = types & ~static_cast<uint32_t>(kTypeFirstStage);
    if (IsAllRequest(remaining)) {
        if (const int rc = InstallCall(job, kAllPartName, kTypeAll); rc != 0) {
            return rc;
        }
        remaining = types & ~kAllCallTypes;
    }
    for (unsigned bit = 0; bit < std::size(kPartNames); ++bit) {
        const uint32_t type = 1u << bit;
        if ((remaining & type) == 0) {
            continue;
        }
        if (const int rc = InstallCall(job, kPartNames[bit], type); rc != 0) {
            return rc;
        }
    }
    return 0;
}

}  // namespace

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
    if (link.Linked == 1 && rename(link.LinkPath.data(), link.PackagePath.data()) != 0) {
        LOG_AND_PRINT(kMsgRenameFailed, link.LinkPath.data(), link.PackagePath.data(),
                      std::strerror(errno));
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
        RecordDecryptedPackage(job, held.get());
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

int UPDATE_LinkPackage(const PackageLink& link) {
    if (::link(link.PackagePath.data(), link.LinkPath.data()) != 0) {
        LOG_AND_PRINT(kMsgLinkFailed, link.LinkPath.data(), link.PackagePath.data(),
                      std::strerror(errno));
        return -1;
    }
    LOG_LINE(kMsgLinked, link.LinkPath.data());
    return 0;
}

bool PackageKeepsItsName(int fd, const char* path, const char* part_name, struct stat& st) {
    struct stat named {};
    // The name itself, not a link's target: whoever owns a link can point it
    // elsewhere, or a file it reaches can lie in a directory of theirs.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnAlone(st) || lstat(path, &named) != 0 ||
        !SameFile(st, named) || !DirectoriesKeepTheName(path)) {
        return false;
    }
    if (st.st_nlink == 1) {
        return true;
    }
    std::array<char, kBinDirSize> dir{};
    if (st.st_nlink != 2 || UPDATE_GetBinDir(path, dir) != 0) {
        return false;
    }
    auto is_link = [&](const char* name) {
        std::array<char, kInstallPathSize> link_path{};
        struct stat linked {};
        return BuildCommand(link_path, kLinkPathFormat, dir.data(), name) == 0 &&
               lstat(link_path.data(), &linked) == 0 && SameFile(st, linked);
    };
    if (part_name != nullptr) {
        return is_link(part_name);
    }
    if (is_link(kAllPartName)) {
        return true;
    }
    for (const char* name : kPartNames) {
        if (is_link(name)) {
            return true;
        }
    }
    return false;
}

int UsePrivatePackage(std::span<char> path, PrivateDir& dir) {
    UniqueFd in(open(path.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in) {
        // Refused here: a file another user makes at the name after this
        // check would be read in place from the head on.
        LOG_AND_PRINT(kMsgPackageOpenFailed, path.data(), std::strerror(errno));
        return -3;
    }
    if (PackageKeepsItsName(in.get(), path.data(), nullptr, st)) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_AND_PRINT(kMsgPackageNotFile, path.data());
        return -3;
    }
    // The copy takes its room in /tmp beside what lies there already.
    struct statvfs fs {};
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (statvfs(kTmpDir, &fs) != 0 ||
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < size) {
        LOG_AND_PRINT(kMsgNoRoomForCopy, path.data(), size,
                      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
        return -3;
    }
    std::array<char, kInstallPathSize> copy{};
    MadeFile made;
    UniqueFd out;
    if (dir.Make(kTmpDir, kPrivatePackagePrefix) == 0 &&
        BuildCommand(copy, kPackagePathFormat, dir.Path().c_str(), device::kPackageName) == 0) {
        out = CreateFreshFile(copy.data(), kPackageCopyMode, &made);
    }
    if (!out) {
        LOG_AND_PRINT(kMsgCopyFailed, path.data(), dir.Path().c_str(), std::strerror(errno));
        return -3;
    }
    LOG_AND_PRINT(kMsgPrivateCopy, path.data(), copy.data());
    const int rc = CopyFileData(in.get(), out.get());
    if (rc != 0 || out.Close() != 0) {
        if (rc == -5) {
            LOG_AND_PRINT(kMsgCopyReadFailed, path.data());
        } else {
            statvfs(kTmpDir, &fs);
            LOG_AND_PRINT(kMsgNoRoomForCopy, path.data(), size,
                          static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
        }
        dir.Remove();
        return -3;
    }
    CopyField(path, copy.data());
    return 0;
}
