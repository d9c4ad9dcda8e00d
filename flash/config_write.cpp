// The config write: the factory time-zone file kept across it, and the log
// directory (update records and log) set aside and brought back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/install_steps.h"
#include "flash/layout.h"
#include "flash/update_comm.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "config_write";

namespace {

constexpr char kMsgBackupLocaltime[] = "bakup localtime files ";
constexpr char kCmdBackupLocaltime[] = "cp -arf /var/runtime/cfg/.localtime_factory %s";
constexpr char kMsgBackupLocaltimeFailed[] = "bakup localtime files failed";
constexpr char kMsgLocaltimeLost[] = "recover localtime files failed";
constexpr char kMsgConfig[] = "loading config....";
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
