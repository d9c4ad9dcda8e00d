#include "flash/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bootenv/update_nvram.h"
#include "flash/image_fit.h"
#include "flash/layout.h"
#include "flash/mtd.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "writer";

namespace {

// Command templates.
constexpr char kCmdClearRuntime[] = "rm -rf /var/runtime/*";
constexpr char kCmdFlashcp[] = "%s flashcp -g %lu -l %lu -o %lu %s %s";
constexpr char kCmdEraseall[] = "%s flash_eraseall %s";
// With iflag=skip_bytes the skip value is a byte offset while count stays in blocks of bs. Without
// the flag, a file offset of 512 would skip 512 MiB instead of 512 bytes.
constexpr char kCmdDd[] = "dd if=%s of=%s bs=1M count=%lu skip=%lu iflag=skip_bytes";
// The first %s of each is the board's program (device.h).
constexpr char kCmdNandMboot[] = "%s -g %lu -l %lu -m %s";
constexpr char kCmdUbiUpdate[] = "%s %s --skip %lu -s %lu %s";
// The two nandwrite forms differ in one flag: -o takes an image that carries the spare bytes of
// each page, -p one without them, whose last page is padded.
constexpr char kCmdNandOob[] = "%s -o %s -g %lu -l %lu -m %s";
constexpr char kCmdNandPad[] = "%s -p %s -g %lu -l %lu -m %s";
// Takes the quoted source, then file offset, length, flash offset and partition size in hex. There
// is no device argument, so the two flash values alone say where the data goes.
constexpr char kCmdMmcwrite[] = "%s %s 0x%x 0x%x 0x%x 0x%x";
constexpr char kCmdSync[] = "sync";
constexpr char kCmdDropCaches[] = "echo 1 > /proc/sys/vm/drop_caches";

// Messages.
constexpr char kMsgBegin[] = "Begin write flash, mtd:%s";
constexpr char kMsgNorCmd[] = "cmd %s, part %s";
constexpr char kMsgNorTryFailed[] = "NOR flash write failed[%d] error [%d]";
constexpr char kMsgNorFinal[] = "NOR flash write final failed.";
constexpr char kMsgPartInfoFound[] = "update part info! begin write to %s";
constexpr char kMsgPartInfoFailed[] = "get %s part info failed ! iRet = %d";
constexpr char kMsgEmmcCmd[] = "update CMD :%s, part %s ";
constexpr char kMsgEmmcFileCmd[] = "update CMD is %s";
constexpr char kMsgEmmcFailed[] = "update %s failed!";
constexpr char kMsgConfigCleared[] = "rm -rf /var/runtime/*.";
constexpr char kMsgEraseFailedErr[] = "Erase flash failed, err=%d";
constexpr char kMsgEraseFailed[] = "Erase flash failed.";
constexpr char kMsgBootload[] = "MTD_BOOTLOAD";
constexpr char kMsgProgram[] = "MTD_PROGRAM";
constexpr char kMsgNandTryFailed[] = "NAND flash write failed[%d].";
constexpr char kMsgNandFinal[] = "NAND flash write final failed.";
constexpr char kMsgOver[] = "Write flash over.";
constexpr char kMsgUnlockOpen[] = "failed to open %s, error %s!";
constexpr char kMsgUnlockInfo[] = "failed to get mtd info, error %s";
constexpr char kMsgUnlockFailed[] = "failed to unlock flash, error %s";
constexpr char kMsgUnlockDone[] = "unlock flash success!";
constexpr char kMsgCmdTooLong[] = "command for %s does not fit its buffer";
constexpr char kMsgRefused[] = "refuse to write %s: the image of %lu bytes is %s";
constexpr char kMsgNotOneWord[] =
    "refuse to write %s: the image path must be one word not starting with '-'";

// The kernel's MTD class: /sys/class/mtd/mtdN/offset.
constexpr char kSysMtdDir[] = "/sys/class/mtd/";
constexpr char kSysMtdOffset[] = "/offset";

constexpr char kSyncMmapName[] = "sync_mmap";
constexpr char kSyncMmapValue[] = "1";

// Ten runs with nine pauses between them, so a command that keeps failing holds the caller for at
// least nine seconds.
constexpr int kTries = 10;
constexpr unsigned kPauseSeconds = 1;
// Has to equal the bs=1M in kCmdDd, because BuildDd divides the partition size by it to get count.
constexpr uint32_t kDdBlock = 1024 * 1024;
// Bounds the whole command including the image path. A command that does not fit is refused by
// RefuseTooLong and not run in shortened form.
constexpr size_t kCmdSize = 512;

using CmdBuffer = std::array<char, kCmdSize>;

// Shell is needed where a command relies on a wildcard, a redirection or quoting; Argv passes the
// words to the program as they stand.
enum class Runner { Shell, Argv };
// Selects the failure messages in RunWithTries and nothing else; the retry behaviour is the same
// for both.
enum class Kind { Nor, Nand };

// The %lu in the templates reads an unsigned long, which can be wider than uint32_t. A variadic
// call does not convert the argument, so the cast has to be made here.
unsigned long Dec(uint32_t v) {
    return static_cast<unsigned long>(v);
}

int Run(Runner runner, const char* cmd) {
    return runner == Runner::Shell ? RunShellCommand(cmd) : RunArgvCommand(cmd);
}

// The flash tools run without a shell and split their command at blanks: an
// image path must stay one word, and must not read as an option.
bool IsOneArgvWord(const char* value) {
    // An empty path would vanish from the split command and shift the words after it, and a path
    // such as "-x.bin" would be taken for an option.
    if (value == nullptr || value[0] == '\0' || value[0] == '-') {
        return false;
    }
    // A path like "/tmp/a b.bin" would reach the tool as two arguments, and quoting cannot help
    // because no shell removes the quotes.
    return std::strpbrk(value, " \t") == nullptr;
}

// Up to kTries runs with a pause between them; 0 or -1.
int RunWithTries(Kind kind, Runner runner, const char* cmd) {
    // Repeats the identical command, so it must be one that can start over from the beginning
    // after a partial run.
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int r = Run(runner, cmd);
        if (r == 0) {
            return 0;
        }
        // The command's own status appears in the NOR message only; the caller gets -1 for either
        // kind. Attempts are logged from 0, so the last one reads 9.
        if (kind == Kind::Nor) {
            LOG_AND_PRINT(kMsgNorTryFailed, attempt, r);
        } else {
            LOG_AND_PRINT(kMsgNandTryFailed, attempt);
        }
        // Leaves before the pause, since no further run follows the last failure.
        if (attempt == kTries - 1) {
            break;
        }
        sleep(kPauseSeconds);
    }
    LOG_AND_PRINT(kind == Kind::Nor ? kMsgNorFinal : kMsgNandFinal);
    return -1;
}

// A device has a role when it is the device of that role's slot.
bool Is(const PartitionLayout& roles, const char* device, size_t slot) {
    // The answers for different slots are not exclusive: one device may fill several. Callers
    // therefore depend on the order of their tests, or rule out other slots explicitly.
    return IsSlotDevice(roles, slot, device);
}

// Returns the failure value so that a builder's caller can log and leave in one statement.
int RefuseTooLong(const char* device) {
    LOG_AND_PRINT(kMsgCmdTooLong, device);
    return -1;
}

// The amount copied follows the partition, not the image length: an 8 MiB partition (8388608
// bytes) gives count=8, and dd stops earlier if the source ends first. Both paths are quoted
// because this command goes through the shell.
int BuildDd(CmdBuffer& cmd, const char* source, const char* target, uint32_t partSize,
            uint32_t fileOffset) {
    return BuildCommand(cmd, kCmdDd, ShellQuote(source).c_str(), ShellQuote(target).c_str(),
                        Dec(partSize / kDdBlock), Dec(fileOffset));
}

// Two syncs and a dropped page cache after every eMMC write; results ignored.
void SettleEmmc() {
    RunShellCommand(kCmdSync);
    RunShellCommand(kCmdSync);
    // The kernel drops only clean pages, so the syncs have to come first; later reads then come
    // from the device and not from the cache.
    RunShellCommand(kCmdDropCaches);
}

// Stores sync_mmap=1 in the environment kept in flash. WritePackageNand calls it once the tvconfig
// image has been written.
void SetSyncMmap() {
    NvramRecord record{};
    CopyField(record.Name, kSyncMmapName);
    CopyField(record.Value, kSyncMmapValue);
    SetEnvToFlash(record);
}

// The root the kernel command line names: the first of yaffs2, then jffs2,
// squashfs or ext4; none of them is UBI.
RootKind ProbeRoot() {
    if (CmdlineHasYaffs2() == 0) {
        return RootKind::Yaffs2;
    }
    if (CmdlineHasJffs2() == 0 || CmdlineHasSquashfs() == 0) {
        return RootKind::Other;
    }
    return CmdlineHasExt4() == 0 ? RootKind::Ext4 : RootKind::Ubi;
}

// A tvconfig write on a root other than yaffs2, jffs2 or squashfs marks the
// boot environment's sync_mmap.
bool MarksSyncMmap(const PartitionLayout& roles, const char* device, RootKind root) {
    return (root == RootKind::Ubi || root == RootKind::Ext4) && Is(roles, device, kSlotTvconfig);
}

// NAND erase through the given multi-call executable: 0 or the command's result.
int EraseNand(const char* busybox, const char* device) {
    CmdBuffer cmd{};
    if (BuildCommand(cmd, kCmdEraseall, busybox, device) != 0) {
        return RefuseTooLong(device);
    }
    LOG_AND_PRINT("%s", cmd.data());
    // Erasing gets a single try, and its status is passed up unchanged, so callers can see values
    // other than -1.
    const int r = RunArgvCommand(cmd.data());
    if (r != 0) {
        LOG_LINE(kMsgEraseFailedErr, r);
        LOG_AND_PRINT(kMsgEraseFailed);
    }
    return r;
}

// On NOR the flash offset is an offset on the whole chip.
int BuildNor(CmdBuffer& cmd, const char* busybox, const char* source, uint32_t fileOffset,
             uint32_t length, uint32_t flashOffset) {
    return BuildCommand(cmd, kCmdFlashcp, busybox, Dec(fileOffset), Dec(length), Dec(flashOffset),
                        source, device::kMtdChip);
}

int WriteNor(const char* busybox, const char* device, const char* source, uint32_t fileOffset,
             uint32_t length, uint32_t flashOffset, CmdBuffer& cmd) {
    if (!IsOneArgvWord(source)) {
        LOG_AND_PRINT(kMsgNotOneWord, device);
        return -1;
    }
    if (BuildNor(cmd, busybox, source, fileOffset, length, flashOffset) != 0) {
        return RefuseTooLong(device);
    }
    return 0;
}

// The package writer's NAND write command in form and the console line that
// goes with it (none: nullptr); 0, or non-zero when it does not fit its buffer.
int BuildNandPackage(CmdBuffer& cmd, WriteForm form, const char* device, const char* source,
                     uint32_t fileOffset, uint32_t length, const char*& label) {
    label = nullptr;
    if (form == WriteForm::NandBootLoader) {
        label = kMsgBootload;
        return BuildCommand(cmd, kCmdNandMboot, device::kNandWriteMboot, Dec(fileOffset),
                            Dec(length), source);
    }
    if (form == WriteForm::Volume) {
        label = kMsgBootload;
        return BuildCommand(cmd, kCmdUbiUpdate, device::kUbiUpdateVol, device::kUbiVolume,
                            Dec(fileOffset), Dec(length), source);
    }
    if (form == WriteForm::NandWithSpare) {
        label = kMsgProgram;
        return BuildCommand(cmd, kCmdNandOob, device::kNandWrite, device, Dec(fileOffset),
                            Dec(length), source);
    }
    return BuildCommand(cmd, kCmdNandPad, device::kNandWrite, device, Dec(fileOffset), Dec(length),
                        source);
}

int BuildNandFile(CmdBuffer& cmd, WriteForm form, const char* device, const char* source,
                  uint32_t fileOffset, uint32_t length) {
    const bool oob = form == WriteForm::NandWithSpare;
    return BuildCommand(cmd, oob ? kCmdNandOob : kCmdNandPad, device::kNandWrite, device,
                        Dec(fileOffset), Dec(length), source);
}

int BuildMmcwrite(CmdBuffer& cmd, const char* source, uint32_t partSize, uint32_t fileOffset,
                  uint32_t length, uint32_t flashOffset) {
    return BuildCommand(cmd, kCmdMmcwrite, device::kRamMmcWrite, ShellQuote(source).c_str(),
                        fileOffset, length, flashOffset, partSize);
}

int WritePackageNor(WriteForm form, const char* device, const char* source, uint32_t fileOffset,
                    uint32_t length, uint32_t flashOffset) {
    CmdBuffer cmd{};
    Runner runner = Runner::Argv;
    if (form == WriteForm::None) {
        CopyField(cmd, kCmdClearRuntime);
        runner = Runner::Shell;
    } else if (const int r = WriteNor(device::kRamBusybox, device, source, fileOffset, length,
                                      flashOffset, cmd);
               r != 0) {
        return r;
    }
    LOG_AND_PRINT(kMsgNorCmd, cmd.data(), device);
    return RunWithTries(Kind::Nor, runner, cmd.data());
}

int WritePackageEmmc(const PartitionLayout& roles, WriteForm form, const char* device,
                     const char* source, uint32_t partSize, uint32_t fileOffset) {
    CmdBuffer cmd{};
    if (form == WriteForm::None) {
        CopyField(cmd, kCmdClearRuntime);
    } else {
        std::string target = device;
        if (Is(roles, device, kSlotMdc) && !Is(roles, device, kSlotProgram) &&
            !Is(roles, device, kSlotActivex)) {
            PartInfoRequest req{};
            req.Kind = kFlashEmmc;
            CopyField(req.Name, device::kMdcPartName);
            const int r = UPDATE_GetPartInfo(req);
            if (r == 0) {
                target = FieldText(req.Device);
                LOG_AND_PRINT(kMsgPartInfoFound, target.c_str());
            } else {
                LOG_LINE(kMsgPartInfoFailed, device::kMdcPartName, r);
            }
        }
        if (BuildDd(cmd, source, target.c_str(), partSize, fileOffset) != 0) {
            return RefuseTooLong(device);
        }
    }
    LOG_AND_PRINT(kMsgEmmcCmd, cmd.data(), device);
    if (RunShellCommand(cmd.data()) != 0) {
        LOG_AND_PRINT(kMsgEmmcFailed, device);
        return -1;
    }
    SettleEmmc();
    return 0;
}

// NAND config: the device rebuilds its configuration from scratch, so only
// the runtime copy goes; the removal's result does not matter.
int ClearNandConfig() {
    RunShellCommand(kCmdClearRuntime);
    LOG_AND_PRINT(kMsgConfigCleared);
    return 0;
}

int WritePackageNand(WriteForm form, const char* device, const char* source, uint32_t fileOffset,
                     uint32_t length, bool syncMmap) {
    if (!IsOneArgvWord(source)) {
        LOG_AND_PRINT(kMsgNotOneWord, device);
        return -1;
    }
    // The write command is made before the erase: one that does not fit its
    // buffer must not leave the partition erased.
    CmdBuffer cmd{};
    const char* label = nullptr;
    if (BuildNandPackage(cmd, form, device, source, fileOffset, length, label) != 0) {
        return RefuseTooLong(device);
    }
    if (const int r = EraseNand(device::kRamBusybox, device); r != 0) {
        return r;
    }
    if (label != nullptr) {
        PRINT_ONLY("%s", label);
    }
    LOG_AND_PRINT("%s", cmd.data());
    if (RunWithTries(Kind::Nand, Runner::Argv, cmd.data()) != 0) {
        return -1;
    }
    if (syncMmap) {
        SetSyncMmap();  // its failure is reported there and not acted on
    }
    return 0;
}

int WriteFileNor(WriteForm form, const char* device, const char* source, uint32_t fileOffset,
                 uint32_t length, uint32_t flashOffset) {
    CmdBuffer cmd{};
    if (form == WriteForm::None) {
        if (BuildCommand(cmd, kCmdEraseall, device::kBusybox, device) != 0) {
            return RefuseTooLong(device);
        }
    } else if (const int r =
                   WriteNor(device::kBusybox, device, source, fileOffset, length, flashOffset, cmd);
               r != 0) {
        return r;
    }
    LOG_AND_PRINT("%s", cmd.data());
    return RunWithTries(Kind::Nor, Runner::Argv, cmd.data());
}

int WriteFileEmmc(WriteForm form, const char* device, const char* source, uint32_t partSize,
                  uint32_t fileOffset, uint32_t length, uint32_t flashOffset) {
    CmdBuffer cmd{};
    int built = 0;
    if (form == WriteForm::None) {
        CopyField(cmd, kCmdClearRuntime);
    } else if (form == WriteForm::Emmc) {
        built = BuildDd(cmd, source, device, partSize, fileOffset);
    } else {
        built = BuildMmcwrite(cmd, source, partSize, fileOffset, length, flashOffset);
    }
    if (built != 0) {
        return RefuseTooLong(device);
    }
    LOG_AND_PRINT(kMsgEmmcFileCmd, cmd.data());
    if (RunShellCommand(cmd.data()) != 0) {
        LOG_AND_PRINT(kMsgEmmcFailed, device);
        return -1;
    }
    SettleEmmc();
    return 0;
}

int WriteFileNand(WriteForm form, const char* device, const char* source, uint32_t fileOffset,
                  uint32_t length) {
    const bool config = form == WriteForm::None;
    if (!config && !IsOneArgvWord(source)) {
        LOG_AND_PRINT(kMsgNotOneWord, device);
        return -1;
    }
    CmdBuffer cmd{};
    if (!config && BuildNandFile(cmd, form, device, source, fileOffset, length) != 0) {
        return RefuseTooLong(device);
    }
    if (const int r = EraseNand(device::kBusybox, device); r != 0) {
        return r;
    }
    // The configuration partition is left erased for the device to rebuild.
    if (config) {
        return 0;
    }
    LOG_AND_PRINT("%s", cmd.data());
    return RunWithTries(Kind::Nand, Runner::Argv, cmd.data()) != 0 ? -1 : 0;
}

// Where a NOR partition lies on its chip, as the kernel's MTD class tells
// it; false where it does not.
bool ReadWindowOffset(const char* device, uint64_t& offset) {
    const char* name = std::strrchr(device, '/');
    std::string path = kSysMtdDir;
    path += name == nullptr ? device : name + 1;
    path += kSysMtdOffset;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 32> text{};
    const ssize_t got = fd ? read(fd.get(), text.data(), text.size() - 1) : -1;
    if (got <= 0) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.data(), &end, 0);
    if (errno != 0 || end == text.data() || (*end != '\n' && *end != '\0')) {
        return false;
    }
    offset = value;
    return true;
}

// MEMGETINFO of path; false where the device does not answer it.
bool DeviceInfo(const char* path, mtd_info_user& info) {
    const MtdDevice mtd = MtdDevice::Open(path, O_RDONLY);
    return mtd && mtd.GetInfo(info) == 0;
}

// The room the device itself reports; fields it cannot tell stay unknown
// (the writer finds out itself, before it erases anything).
WriteRoom DeviceRoom(WriteForm form, const char* device, const char* source, uint32_t partSize) {
    WriteRoom room;
    room.PartSize = partSize;
    struct stat st {};
    if (stat(source, &st) == 0 && S_ISREG(st.st_mode)) {
        room.SourceSize = static_cast<uint64_t>(st.st_size);
    }
    mtd_info_user info{};
    if (form == WriteForm::Nor) {
        if (DeviceInfo(device::kMtdChip, info)) {
            room.ChipSize = info.size;
        }
        if (DeviceInfo(device, info)) {
            room.DeviceSize = info.size;
            room.WindowKnown = ReadWindowOffset(device, room.WindowOffset);
        }
    } else if ((form == WriteForm::NandPad || form == WriteForm::NandBootLoader ||
                form == WriteForm::NandWithSpare) &&
               DeviceInfo(device, info)) {
        room.DeviceSize = info.size;
        room.PageSize = info.writesize;
        room.SpareSize = info.oobsize;
    }
    return room;
}

enum class Writer { Package, File };

// The writer's command for the image fits its buffer (the eMMC package
// writer's target may still change to the "mdc.bin" device it looks up).
bool CommandFits(Writer writer, WriteForm form, const char* device, const char* source,
                 uint32_t partSize, uint32_t fileOffset, uint32_t length, uint32_t flashOffset) {
    CmdBuffer cmd{};
    const char* label = nullptr;
    const char* busybox = writer == Writer::Package ? device::kRamBusybox : device::kBusybox;
    switch (form) {
        case WriteForm::Nor:
            return BuildNor(cmd, busybox, source, fileOffset, length, flashOffset) == 0;
        case WriteForm::Emmc:
            return BuildDd(cmd, source, device, partSize, fileOffset) == 0;
        case WriteForm::MmcWrite:
            return BuildMmcwrite(cmd, source, partSize, fileOffset, length, flashOffset) == 0;
        case WriteForm::NandPad:
        case WriteForm::NandBootLoader:
        case WriteForm::NandWithSpare:
        case WriteForm::Volume:
            if (BuildCommand(cmd, kCmdEraseall, busybox, device) != 0) {
                return false;
            }
            return writer == Writer::Package
                       ? BuildNandPackage(cmd, form, device, source, fileOffset, length, label) == 0
                       : BuildNandFile(cmd, form, device, source, fileOffset, length) == 0;
        case WriteForm::None:
            break;
    }
    return true;
}

// A refusal made before the first erase carries the failure the writer would
// have ended in after erasing.
int CheckWrite(Writer writer, WriteForm form, const char* device, const char* source,
               uint32_t partSize, uint32_t fileOffset, uint32_t length, uint32_t flashOffset,
               bool commands = true) {
    if (form == WriteForm::None) {
        return 0;
    }
    if (device == nullptr || source == nullptr) {
        return -1;
    }
    const bool argv = form != WriteForm::Emmc && form != WriteForm::MmcWrite;
    if (argv && !IsOneArgvWord(source)) {
        LOG_AND_PRINT(kMsgNotOneWord, device);
        return -1;
    }
    if (commands &&
        !CommandFits(writer, form, device, source, partSize, fileOffset, length, flashOffset)) {
        return RefuseTooLong(device);
    }
    const WriteRoom room = DeviceRoom(form, device, source, partSize);
    const FitRule rule = CheckImageFit(form, room, fileOffset, length, flashOffset);
    if (rule == FitRule::Fits) {
        return 0;
    }
    LOG_AND_PRINT(kMsgRefused, device, Dec(length), FitRuleText(rule));
    if (form == WriteForm::Nor) {
        LOG_AND_PRINT(kMsgNorFinal);
    } else if (form == WriteForm::Emmc || form == WriteForm::MmcWrite) {
        LOG_AND_PRINT(kMsgEmmcFailed, device);
    } else {
        LOG_AND_PRINT(kMsgNandFinal);
    }
    return -1;
}

}  // namespace

int UPDATE_CheckWriteFlash(const char* device, const char* source, uint32_t partSize,
                           uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                           uint32_t flashOffset, bool commands) {
    const PartitionLayout& roles = ActiveLayoutOrEmpty();
    return CheckWrite(Writer::Package, PackageWriteForm(roles, device, flashKind, ProbeRoot()),
                      device, source, partSize, fileOffset, length, flashOffset, commands);
}

int UPDATE_CheckWriteFlashFile(const char* device, const char* source, uint32_t partSize,
                               uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                               uint32_t flashOffset) {
    const PartitionLayout& roles = ActiveLayoutOrEmpty();
    return CheckWrite(Writer::File, FileWriteForm(roles, device, flashKind), device, source,
                      partSize, fileOffset, length, flashOffset);
}

int WriteFlashForLayout(const PartitionLayout& roles, const char* device, const char* source,
                        uint32_t partSize, uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                        uint32_t flashOffset) {
    if (device == nullptr || source == nullptr) {
        return -1;
    }
    const RootKind root = ProbeRoot();
    const WriteForm form = PackageWriteForm(roles, device, flashKind, root);
    LOG_AND_PRINT(kMsgBegin, device);
    int r = 0;
    if (flashKind == kFlashNor) {
        r = WritePackageNor(form, device, source, fileOffset, length, flashOffset);
    } else if (flashKind == kFlashEmmc) {
        r = WritePackageEmmc(roles, form, device, source, partSize, fileOffset);
    } else if (form == WriteForm::None) {
        return ClearNandConfig();  // without "Write flash over."
    } else {
        r = WritePackageNand(form, device, source, fileOffset, length,
                             MarksSyncMmap(roles, device, root));
    }
    if (r != 0) {
        return r;
    }
    LOG_AND_PRINT(kMsgOver);
    return 0;
}

int WriteFlashFileForLayout(const PartitionLayout& roles, const char* device, const char* source,
                            uint32_t partSize, uint32_t flashKind, uint32_t fileOffset,
                            uint32_t length, uint32_t flashOffset) {
    if (device == nullptr || source == nullptr) {
        return -1;
    }
    const WriteForm form = FileWriteForm(roles, device, flashKind);
    LOG_AND_PRINT(kMsgBegin, device);
    int r = 0;
    if (flashKind == kFlashNor) {
        r = WriteFileNor(form, device, source, fileOffset, length, flashOffset);
    } else if (flashKind == kFlashEmmc) {
        r = WriteFileEmmc(form, device, source, partSize, fileOffset, length, flashOffset);
    } else {
        r = WriteFileNand(form, device, source, fileOffset, length);
    }
    if (r != 0) {
        return r;
    }
    LOG_AND_PRINT(kMsgOver);
    return 0;
}

int UPDATE_WriteFlash(const char* device, const char* source, uint32_t partSize, uint32_t flashKind,
                      uint32_t fileOffset, uint32_t length, uint32_t flashOffset) {
    return WriteFlashForLayout(ActiveLayoutOrEmpty(), device, source, partSize, flashKind,
                               fileOffset, length, flashOffset);
}

int UPDATE_WriteFlashFile(const char* device, const char* source, uint32_t partSize,
                          uint32_t flashKind, uint32_t fileOffset, uint32_t length,
                          uint32_t flashOffset) {
    return WriteFlashFileForLayout(ActiveLayoutOrEmpty(), device, source, partSize, flashKind,
                                   fileOffset, length, flashOffset);
}

int UPDATE_UnlockFlash(int value) {
    return UnlockFlashForLayout(ActiveLayoutOrEmpty(), value);
}

int UnlockFlashForLayout(const PartitionLayout& layout, int value) {
    // The kind comes from the layout here, whereas the writers take it as an argument.
    if (layout.FlashKind != kFlashNor) {
        return value;
    }
    // Opened for writing because this handle is used to change the chip's lock state.
    MtdDevice chip = MtdDevice::Open(device::kMtdChip, O_RDWR);
    if (!chip) {
        LOG_AND_PRINT(kMsgUnlockOpen, device::kMtdChip, std::strerror(errno));
        return value;
    }
    mtd_info_user info{};
    if (chip.GetInfo(info) != 0) {
        LOG_AND_PRINT(kMsgUnlockInfo, std::strerror(errno));
        return value;
    }
    FLASH_ERASE_INFO_S whole{};
    whole.start = 0;
    // The range runs from 0 to the size the chip reports, so it covers every partition and needs
    // no layout offsets.
    whole.length = info.size;
    if (chip.Unlock(whole) != 0) {
        LOG_AND_PRINT(kMsgUnlockFailed, std::strerror(errno));
    } else {
        LOG_AND_PRINT(kMsgUnlockDone);
    }
    // A failed unlock is only logged, so the result of the run passed in as value is not masked by
    // it.
    return value;
}
