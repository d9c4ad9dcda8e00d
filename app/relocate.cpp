#include "app/relocate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/request.h"
#include "app/status.h"
#include "app/worker.h"
#include "flash/layout.h"
#include "flash/update_comm.h"
#include "package/format.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "relocate";

namespace {

constexpr char kMsgReadLinkFailed[] = "read update link failed, error: %s\n";
constexpr char kMsgCopyFailed[] = "failed to exec cmd %s, iRet %d\n";
constexpr char kMsgExecFailed[] = "failed to start progress %s \n";
constexpr char kMsgCopySelfFailed[] = "failed to copy %s to %s: %s\n";
constexpr char kMsgNotOwnFile[] = "%s is not the file this run made\n";
constexpr mode_t kToolMode = 0700;

constexpr char kCmdCountPid[] = "pidof %s > %s";
constexpr char kCmdReadPsResult[] = "cat /tmp/psResult";
constexpr char kCmdRemovePsResult[] = "rm -rf /tmp/psResult";
constexpr char kMsgPipeFailed[] = "FUNC_CountPid(),open pipeline err";
constexpr char kMsgReadPsFailed[] = "fgets psResult file failed";
constexpr char kMsgCount[] = "Runing %s count is: %d\n";

constexpr char kMsgLaunch[] = "Launch update cmd (%s)\n";
constexpr char kMsgLaunchFailed[] = "Launch update cmd (%s) failed\n";
constexpr char kMsgLaunchTooLong[] = "Launch update cmd too long\n";
constexpr char kMsgGetFileFailed[] = "Get File failed.\n";
constexpr char kMsgTryAgain[] = "update failed! please try again!\n";
constexpr char kMsgRelocateFailed[] = "RelocateUpdate failed.\n";

constexpr size_t kCountCmdSize = 256;
constexpr size_t kPsLineSize = 500;
constexpr mode_t kResultMode = 0600;
constexpr char kProcDir[] = "/proc/";
constexpr char kStatusName[] = "/status";
constexpr size_t kStatusLineSize = 256;

bool IsMemoryCopy(std::string_view self) {
    return self == device::kRamTool || self == device::kRamBusybox;
}

// Real and effective user of the process pid both root; also true for a
// process that cannot be looked at, so that a second update never starts
// only because its first one could not be seen.
bool RunsAsRoot(const std::string& pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    UniqueFile status(std::fopen((std::string(kProcDir) + pid + kStatusName).c_str(), "re"));
    if (!status) {
        return errno != ENOENT;
    }
    std::array<char, kStatusLineSize> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), status.get()) != nullptr) {
        unsigned real = 0;
        unsigned effective = 0;
        if (std::sscanf(line.data(), "Uid: %u %u", &real, &effective) == 2) {
            return real == 0 && effective == 0;
        }
    }
    return true;
}

}  // namespace

ssize_t ReadSelfPath(std::array<char, kExeLinkSize>& exe) {
    const ssize_t n = readlink(device::kProcSelfExe, exe.data(), exe.size());
    if (n < 0) {
        return -1;
    }
    if (static_cast<size_t>(n) >= exe.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    exe[static_cast<size_t>(n)] = '\0';
    return n;
}

bool RunsFromMemory() {
    std::array<char, kExeLinkSize> exe{};
    const ssize_t n = ReadSelfPath(exe);
    return n >= 0 && IsMemoryCopy({exe.data(), static_cast<size_t>(n)});
}

int CopySelfTo(const char* path, MadeFile& made) {
    UniqueFd self(open(device::kProcSelfExe, O_RDONLY | O_CLOEXEC));
    UniqueFd out = CreateFreshFile(path, kToolMode, &made);
    const int rc = !self || !out ? -3 : CopyFileData(self.get(), out.get());
    if (rc != 0 || out.Close() != 0) {
        LOG_LINE(kMsgCopySelfFailed, device::kProcSelfExe, path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int RunInMemory(char** argv) {
    std::array<char, kExeLinkSize> exe{};
    const ssize_t n = ReadSelfPath(exe);
    if (n < 0) {
        LOG_AND_PRINT(kMsgReadLinkFailed, std::strerror(errno));
        return -1;
    }
    const std::string_view self(exe.data(), static_cast<size_t>(n));
    if (IsMemoryCopy(self)) {
        return 0;
    }
    // Copied by the tool itself into a file it has just made, and started
    // only when that very file is still there, so that no one else's program
    // runs in its place.
    MadeFile made;
    if (const int rc = CopySelfTo(device::kRamTool, made); rc != 0) {
        LOG_LINE(kMsgCopyFailed, exe.data(), rc);
        return rc;
    }
    if (!OpenOwnFile(device::kRamTool, &made)) {
        LOG_LINE(kMsgNotOwnFile, device::kRamTool);
        return -1;
    }
    execv(device::kRamTool, argv);
    LOG_LINE(kMsgExecFailed, device::kRamTool);
    return -1;
}

int FUNC_CountPid(const char* name) {
    if (name == nullptr) {
        return -1;
    }
    std::array<char, kCountCmdSize> cmd{};
    if (BuildCommand(cmd, kCmdCountPid, ShellQuote(name).c_str(), device::kPsResult) != 0) {
        return -1;  // a name this long cannot be asked about safely
    }
    // The shell writes into an existing file: only into one made here.
    MadeFile made;
    if (!CreateFreshFile(device::kPsResult, kResultMode, &made)) {
        LOG_LINE(kMsgNotOwnFile, device::kPsResult);
        return -1;
    }
    RunShellCommand(cmd.data());
    if (!OpenOwnFile(device::kPsResult, &made)) {
        LOG_LINE(kMsgNotOwnFile, device::kPsResult);
        return -1;
    }

    std::array<char, kPsLineSize> line{};
    {
        FILE* raw = popen(kCmdReadPsResult, "re");
        if (raw == nullptr) {
            LOG_LINE_NO_END(kMsgPipeFailed);
            return -1;
        }
        const bool got = std::fgets(line.data(), static_cast<int>(line.size()), raw) != nullptr;
        pclose(raw);
        if (!got) {
            LOG_LINE_NO_END(kMsgReadPsFailed);
            return -1;
        }
    }
    std::string_view ids = FieldText(line);
    if (!ids.empty() && ids.back() == '\n') {
        ids.remove_suffix(1);
    }
    // pidof finds any process of that name; another user's program of the
    // same name must not stop the update, so only root's count.
    int count = 0;
    while (!ids.empty()) {
        const size_t end = ids.find(' ');
        if (RunsAsRoot(std::string(ids.substr(0, end)))) {
            ++count;
        }
        ids = end == std::string_view::npos ? std::string_view() : ids.substr(end + 1);
    }
    LOG_LINE(kMsgCount, name, count);
    RunShellCommand(kCmdRemovePsResult);
    return count;
}

int LaunchPackagedTool(const char* package_dir, const WordList& words, const MadeFile* tool) {
    // Every word is quoted on its own, so none is split or read by the shell;
    // a list or command that does not fit is refused rather than cut.
    std::string text =
        FormatText("chmod +x %s;%s update -local %s", device::kRamBusybox, device::kRamBusybox,
                   ShellQuote(package_dir != nullptr ? package_dir : "").c_str());
    for (std::string_view word : ListWords(words)) {
        text += ' ';
        text += ShellQuote(word);
    }
    text += " -loop";
    std::array<char, kRequestTextSize> cmd{};
    if (words.Overflow != 0 || BuildCommand(cmd, "%s", text.c_str()) != 0) {
        LOG_AND_PRINT(kMsgLaunchTooLong);
        return -1;
    }
    // Only the tool this run extracted runs as stage 2.
    if (!OpenOwnFile(device::kRamBusybox, tool)) {
        LOG_AND_PRINT(kMsgNotOwnFile, device::kRamBusybox);
        LOG_AND_PRINT(kMsgLaunchFailed, cmd.data());
        return -1;
    }
    // Counted as running before the launch is on record, so that whoever
    // acts on the log's launch line finds stage 2 running already.
    SetStageTwoRunning(true);
    LOG_LINE("%s\n", cmd.data());
    LOG_AND_PRINT(kMsgLaunch, cmd.data());
    const int rc = RunShellCommand(cmd.data());
    SetStageTwoRunning(false);
    if (rc == 0) {
        return 0;
    }
    LOG_AND_PRINT(kMsgLaunchFailed, cmd.data());
    return rc;
}

int RelaunchWithPackagedTool(UpdateRequest& req, const WordList& unknown) {
    // A stage 2 (started with -loop) is the package's own tool already: one
    // that does not know a word would hand it to itself again without end.
    if (req.TransType > kTransWeb || (req.UpdateType & kTypeFirstStage) == 0) {
        PrintUsage();
        return -1;
    }
    if (const int rc = CheckRemote(req); rc != 0) {
        CloseUpdateLog();
        return rc;
    }
    std::array<char, kRequestTextSize> remote_name{};
    std::array<char, kRequestTextSize> local_path{};
    if (BuildPackagePaths(req, remote_name, local_path) != 0) {
        return -1;
    }
    // As in the worker: a package another user can change is checked, and
    // its tool extracted and run, only as the tool's own copy.
    PrivateDir private_dir;
    if (TransReadsGivenFile(req.TransType)) {
        if (const int rc = UsePrivatePackage(local_path, private_dir); rc != 0) {
            FailRun(rc);
            return rc;
        }
        CopyField(remote_name, local_path.data());
    }
    // 10 first: words that cannot all be passed on stop the run before
    // anything is fetched, instead of reaching stage 2 short of one.
    WordList words{};
    if (BuildRelaunchWords(req, unknown, words) != 0) {
        LOG_AND_PRINT(kMsgLaunchTooLong);
        return -1;
    }

    // 4, 5: the package, its head and its table.
    std::array<char, kVersionTextSize> version_text{};
    std::array<char, kCompatListSize> compat{};
    DigestBuffer digest{};
    if (const int rc = GetPackageHead(req, remote_name.data(), version_text, compat, digest);
        rc != 0) {
        LOG_AND_PRINT(kMsgGetFileFailed);
        FailRun(rc);
        return rc;
    }
    const SubImageTable table = UPDATE_GetSubImageTable(local_path.data());
    if (!table) {
        LOG_AND_PRINT(kMsgTryAgain);
        FailRun(-1);
        return -1;
    }

    // 6, 7: the tool's entry, and the package verified before any of it runs.
    const PartitionLayout* layout = ActiveLayout();
    const uint32_t program_index =
        layout != nullptr ? layout->Slots[kSlotProgram].SubImageIndex : 0;
    const SubImageEntry& tool = table.Entry(program_index + kToolIndexAfterProgram);
    if (tool.FileLength == 0) {
        LOG_AND_PRINT(kMsgRelocateFailed);
        FailRun(0);
        return -1;
    }
    const uint32_t head_crc = SplitVersionText(version_text).HeadCrc;
    if (const int rc = VerifyPackage(head_crc, local_path.data(), digest, req.ForceFlag == 1);
        rc != 0) {
        FailRun(rc);
        return rc;
    }

    if (const int rc = UPDATE_CheckPackagedToolLayout(local_path.data(), tool); rc != 0) {
        FailRun(rc);
        return rc;
    }

    // 8, 9, 11: the tool out of the package, run on the package's directory.
    MadeFile extracted;
    if (const int rc = RelocateUpdate(tool, local_path.data(), device::kRamBusybox, &extracted);
        rc != 0) {
        LOG_AND_PRINT(kMsgRelocateFailed);
        FailRun(rc);
        return rc;
    }
    std::array<char, kBinDirSize> dir{};
    if (const int rc = UPDATE_GetBinDir(local_path.data(), dir); rc != 0) {
        return rc;
    }
    return LaunchPackagedTool(dir.data(), words, &extracted);
}
