#include "custom/custom.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "custom";

namespace {

constexpr size_t kCmdSize = 512;
// Lines of the manufacturing information are handled this many bytes at a
// time, terminator included.
constexpr size_t kLineSize = 512;

// Where the archive lands and what is used from it. The archive is
// unpacked into a directory of this call's own, and only its "oem" folder
// is then put at kOemDir: entries outside it never meet a link someone
// else put in /tmp.
constexpr char kUnpackDir[] = "/tmp";
constexpr char kPrivateUnpackDir[] = "/tmp/.custom.XXXXXX";
constexpr char kOemName[] = "/oem";
constexpr char kManuInfoFile[] = "/tmp/oem/manuinfo.txt";
constexpr char kManuInfoTmpFile[] = "/tmp/oem/manuinfoTmp.txt";
constexpr char kCfgInfoFile[] = "/tmp/oem/cfginfo.txt";
constexpr char kLogoName[] = "bootlogo_non.gz";
constexpr char kResName[] = "res.zip";
constexpr char kResArchiveName[] = "res_compress.tar.gz";

// Command templates.
constexpr char kCmdUnpack[] = "unzip %s -d %s";
constexpr char kCmdLoadManuInfo[] = "loadtools %s ManuInfo";
constexpr char kCmdLoadCfgInfo[] = "loadtools %s CfgInfo";
constexpr char kCmdMoveLogo[] = "mv %s/%s /tmp/";
// Only tar's status counts: "cd -" after it would hide a failure.
constexpr char kCmdPackRes[] = "cd %s&&tar zcvf /tmp/%s %s";
constexpr char kCmdFlashTool[] = "flash_tool w /tmp/%s";

// Messages.
constexpr char kMsgUnpackCmd[] = "%s .";
constexpr char kMsgUnpackFailed[] = "tar file %s failed.";
constexpr char kMsgManuInfoFile[] = "UPDATE_LoadManuInfo file : %s.";
constexpr char kMsgReadManuFailed[] = "Read MaunInfoFile: %s failed";
constexpr char kMsgWriteManuFailed[] = "Write MaunInfoFile: %s failed";
constexpr char kMsgAdaptFailed[] = "UPDATE_AdaptManuInfo file failed: %s.";
constexpr char kMsgLoadManuFailed[] = "UPDATE_LoadManuInfo failed.";
constexpr char kMsgLoadCfgFailed[] = "UPDATE_LoadCfgInfo failed.";
constexpr char kMsgLoadLogoFailed[] = "UPDATE_LoadLogoFile %s failed.";
constexpr char kMsgNotOwnFile[] = "%s is not the file this run made";
constexpr char kMsgPackResFailed[] = "%s failed";

constexpr mode_t kOemDirMode = 0700;
constexpr mode_t kDataMode = 0600;

// Keys of the manufacturing information that carry the device's identity,
// and the commands that give the device's own lines for them.
struct IdentityKey {
    std::string_view Name;
    const char* Command;
};
constexpr std::array<IdentityKey, 3> kIdentityKeys{{
    {"DEVICE_SERIAL_NUMBER", "cat /proc/env | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/env | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/env | grep BOARD_SERIAL_NUMBER"},
}};

using CmdBuffer = std::array<char, kCmdSize>;

bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

// The identity command for a line whose key (its text after any leading ':')
// begins with one of the identity names, else null.
const char* IdentityCommandFor(std::string_view line) {
    const size_t start = line.find_first_not_of(':');
    if (start == std::string_view::npos) {
        return nullptr;
    }
    const std::string_view key = line.substr(start);
    for (const IdentityKey& id : kIdentityKeys) {
        if (key.starts_with(id.Name)) {
            return id.Command;
        }
    }
    return nullptr;
}

}  // namespace

AdaptFailure UPDATE_AdaptManuInfo(FILE* in, int out) {
    std::array<char, kLineSize> line{};
    std::array<char, kLineSize> own{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), in) != nullptr) {
        std::string_view text = FieldText(line);
        const char* cmd = IdentityCommandFor(text);
        // A command that prints nothing leaves the archive's line in place.
        if (cmd != nullptr && ReadFirstOutputLine(cmd, own)) {
            text = FieldText(own);
        }
        if (WriteFull(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return AdaptFailure::Write;
        }
    }
    // A read error must not pass for the end: a cut file would be loaded as
    // the device's whole manufacturing information.
    return std::ferror(in) ? AdaptFailure::Read : AdaptFailure::None;
}

namespace {

void UPDATE_LoadManuInfo() {
    LOG_LINE(kMsgManuInfoFile, kManuInfoFile);
    if (!Exists(kManuInfoFile)) {
        return;
    }
    AdaptFailure failure = AdaptFailure::None;
    {
        UniqueFile in(std::fopen(kManuInfoFile, "re"));
        if (!in) {
            failure = AdaptFailure::Read;
        } else {
            UniqueFd out = CreateFreshFile(kManuInfoTmpFile, kDataMode);
            failure = out ? UPDATE_AdaptManuInfo(in.get(), out.get()) : AdaptFailure::Write;
            if (failure == AdaptFailure::None && out.Close() != 0) {
                failure = AdaptFailure::Write;
            }
        }
    }
    if (failure != AdaptFailure::None) {
        if (failure == AdaptFailure::Read) {
            LOG_AND_PRINT(kMsgReadManuFailed, kManuInfoFile);
        } else {
            LOG_AND_PRINT(kMsgWriteManuFailed, kManuInfoTmpFile);
        }
        LOG_LINE(kMsgAdaptFailed, kManuInfoFile);
        LOG_LINE(kMsgLoadManuFailed);
        return;
    }
    CmdBuffer cmd{};
    if (BuildCommand(cmd, kCmdLoadManuInfo, kManuInfoTmpFile) != 0) {
        LOG_LINE(kMsgLoadManuFailed);
        return;
    }
    LOG_LINE("%s", cmd.data());
    if (RunShellCommand(cmd.data()) != 0) {
        LOG_LINE(kMsgLoadManuFailed);
    }
}

// Writes the file stored as "/tmp/<stored>" with flash_tool; name is the
// archive's file it came from. Only a file of this run reaches the flash:
// this user's, writable by no one else, and the one made when made is given.
void UPDATE_LoadLogoFile(const char* name, const char* stored, const MadeFile* made) {
    CmdBuffer cmd{};
    CmdBuffer path{};
    if (BuildCommand(cmd, kCmdFlashTool, stored) != 0 ||
        BuildCommand(path, "%s/%s", kUnpackDir, stored) != 0) {
        LOG_LINE(kMsgLoadLogoFailed, name);
        return;
    }
    if (!OpenOwnFile(path.data(), made)) {
        LOG_LINE(kMsgNotOwnFile, path.data());
        LOG_LINE(kMsgLoadLogoFailed, name);
        return;
    }
    LOG_LINE("%s", cmd.data());
    if (RunShellCommand(cmd.data()) != 0) {
        LOG_LINE(kMsgLoadLogoFailed, name);
    }
}

}  // namespace

int UPDATE_LoadCfgInfo(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    if (!Exists(path)) {
        return 0;
    }
    CmdBuffer cmd{};
    if (BuildCommand(cmd, kCmdLoadCfgInfo, path) != 0) {
        return -1;
    }
    LOG_LINE("%s", cmd.data());
    return RunShellCommand(cmd.data());
}

int UPDATE_LoadCustom(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    // 1. Only a failed unpack fails the whole step. The archive must be this
    // run's, and it unpacks into a directory made here that only this user
    // may enter, never into one someone else put in its place.
    CmdBuffer cmd{};
    std::string unpack_dir = kPrivateUnpackDir;
    const UniqueFd archive(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if ((archive && !IsOwnFile(archive.get())) || mkdtemp(unpack_dir.data()) == nullptr) {
        LOG_LINE(kMsgUnpackFailed, path);
        return -1;
    }
    const std::string oem = unpack_dir + kOemName;
    int unpacked = BuildCommand(cmd, kCmdUnpack, path, unpack_dir.c_str());
    if (unpacked == 0) {
        LOG_LINE(kMsgUnpackCmd, cmd.data());
        unpacked = RunShellCommand(cmd.data());
    }
    // An archive without the folder still counts as unpacked.
    if (unpacked == 0 && mkdir(oem.c_str(), kOemDirMode) != 0 && errno != EEXIST) {
        unpacked = -1;
    }
    if (unpacked == 0 && (chmod(oem.c_str(), kOemDirMode) != 0 ||
                          MoveIntoPlace(oem.c_str(), device::kOemDir) != 0)) {
        unpacked = -1;
    }
    RemovePath(unpack_dir.c_str());
    if (unpacked != 0) {
        LOG_LINE(kMsgUnpackFailed, path);
        return unpacked;
    }

    // 2.-5. Best effort from here on.
    UPDATE_LoadManuInfo();
    if (UPDATE_LoadCfgInfo(kCfgInfoFile) != 0) {
        LOG_LINE(kMsgLoadCfgFailed);
    }
    const auto inOem = [](const char* name) {
        CmdBuffer p{};
        return BuildCommand(p, "%s/%s", device::kOemDir, name) == 0 && Exists(p.data());
    };
    if (inOem(kLogoName)) {
        // The preparing commands' status does not count.
        // mv would move the logo into a directory found at its name.
        CmdBuffer prepare{};
        CmdBuffer target{};
        if (BuildCommand(prepare, kCmdMoveLogo, device::kOemDir, kLogoName) == 0 &&
            BuildCommand(target, "%s/%s", kUnpackDir, kLogoName) == 0 &&
            RemovePath(target.data()) == 0) {
            RunShellCommand(prepare.data());
        }
        UPDATE_LoadLogoFile(kLogoName, kLogoName, nullptr);
    }
    if (inOem(kResName)) {
        // tar writes into the archive it finds: one made here.
        CmdBuffer prepare{};
        CmdBuffer target{};
        MadeFile made;
        // A short archive (a full /tmp) is never written.
        if (BuildCommand(prepare, kCmdPackRes, device::kOemDir, kResArchiveName, kResName) == 0 &&
            BuildCommand(target, "%s/%s", kUnpackDir, kResArchiveName) == 0 &&
            CreateFreshFile(target.data(), kDataMode, &made) &&
            RunShellCommand(prepare.data()) == 0) {
            UPDATE_LoadLogoFile(kResName, kResArchiveName, &made);
        } else {
            LOG_LINE(kMsgPackResFailed, prepare.data());
            LOG_LINE(kMsgLoadLogoFailed, kResName);
        }
    }
    return 0;
}
