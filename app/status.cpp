#include "app/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "status";

namespace {

constexpr char kMsgOpenRateFailed[] = "failed to open %s fd %d \n";
constexpr char kMsgOpenFailed[] = "failed to open";
constexpr char kMsgWriteFailed[] = "failed to write";
constexpr char kMsgDownloadFailed[] = "Download failed err is[%u]\n";
constexpr char kCmdRemoveDownload[] = "rm -rf /tmp/Program.bin /tmp/download_stat.log";
constexpr char kStatFormat[] = "Stat:%u,DownladRate:%u";

constexpr mode_t kRateMode = 0644;
constexpr mode_t kStatMode = 0644;

// Other processes of the device read both files; neither is written
// through a link or into a file someone else could have put in its place.
void WriteRateFile(unsigned value) {
    UniqueFd fd = OpenOwnOrFreshFile(device::kRateFile, kRateMode, O_WRONLY);
    // The open flags do not truncate, so the old text is cleared here: "5" written over "100"
    // would otherwise read "500".
    if (!fd || ftruncate(fd.get(), 0) != 0) {
        LOG_LINE(kMsgOpenRateFailed, device::kRateFile, fd.get());
        return;
    }
    std::array<char, 16> text{};
    // Ten digits at most for a 32-bit value, so 16 characters suffice; n leaves the terminator out
    // of the file.
    const int n = std::snprintf(text.data(), text.size(), "%u", value);
    [[maybe_unused]] const ssize_t w = write(fd.get(), text.data(), static_cast<size_t>(n));
}

UniqueFd OpenStatFile() {
    return OpenOwnOrFreshFile(device::kDownloadStatFile, kStatMode, O_WRONLY | O_SYNC);
}

// The download state and rate. This process's own values, never read back
// from the file, which another user may have written; a file gone is a
// failed download (the tool removes it after one).
void ReadDownloadStat(uint32_t& stat, uint32_t& rate) {
    struct stat st {};
    if (lstat(device::kDownloadStatFile, &st) != 0 && errno == ENOENT) {
        stat = kStatFailed;
        rate = 0;
        return;
    }
    std::lock_guard lock(StatusMutex);
    stat = g_status.Stat;
    rate = g_status.DownladRate;
}

}  // namespace

StatusBlock g_status{};
std::mutex StatusMutex;

void ClearStatusBlock() {
    std::lock_guard lock(StatusMutex);
    g_status = StatusBlock{};
}

// While a download URL is set, the result is the mean of value and rate: value 0 at rate 40
// publishes 20, value 60 at rate 100 publishes 80. Without a URL, or with 101, the value goes out
// unchanged.
void SetProgress(unsigned value) {
    if (value <= 100 && !FieldText(g_status.DownloadUrl).empty()) {
        uint32_t stat = 0;
        uint32_t rate = 0;
        ReadDownloadStat(stat, rate);
        // Running (0) and started (1) go on; too small (2) and failed (4) both end as a failed
        // run.
        if (stat > kStatStarted) {
            LOG_AND_PRINT(kMsgDownloadFailed, stat);
            RunShellCommand(kCmdRemoveDownload);
            value = kProgressFailed;
        } else {
            // A rate above 100 in the file must not pass for a finished run.
            value = (value + std::min<uint32_t>(rate, 100)) / 2;
        }
    }
    WriteRateFile(value);
    std::lock_guard lock(StatusMutex);
    // A failure leaves Progress at its last value, and the watching thread learns of it through
    // Error.
    if (value == kProgressFailed) {
        g_status.Error = -1;
    } else {
        g_status.Progress = static_cast<int32_t>(value);
        g_status.Done = 0;
    }
}

// A nonzero code leaves Progress and Done alone. Code 0 becomes -1, because the watch reads an
// Error of 0 as no failure.
void FailRun(int code) {
    WriteRateFile(kProgressFailed);
    std::lock_guard lock(StatusMutex);
    if (code != 0) {
        g_status.Error = code;
    } else {
        g_status.Error = -1;
        g_status.Progress = 0;
        g_status.Done = 0;
    }
}

void SetStageTwoRunning(bool running) {
    std::lock_guard lock(StatusMutex);
    g_status.StageTwoRunning = running ? 1 : 0;
}

int InitDownloadStat() {
    {
        std::lock_guard lock(StatusMutex);
        g_status.DownloadTotal = 0;
        g_status.DownloadNow = 0;
        g_status.DownladRate = 0;
        g_status.Stat = kStatStarted;
        g_status.DownloadUrl.fill('\0');
        g_status.DownloadFile.fill('\0');
    }
    UniqueFd fd = OpenStatFile();
    if (!fd || ftruncate(fd.get(), 0) != 0) {
        LOG_AND_PRINT_NO_END(kMsgOpenFailed);
        return -3;
    }
    std::array<char, 32> text{};
    const int n = std::snprintf(text.data(), text.size(), kStatFormat, kStatStarted, 0u);
    // The text is "Stat:1,DownladRate:0", 20 characters; a short write counts as a failure.
    if (WriteFull(fd.get(), text.data(), static_cast<size_t>(n)) != n) {
        LOG_AND_PRINT_NO_END(kMsgWriteFailed);
        return -6;
    }
    return 0;
}

void WriteDownloadStat(bool with_progress) {
    uint32_t stat = 0;
    uint32_t rate = 0;
    {
        std::lock_guard lock(StatusMutex);
        stat = g_status.Stat;
        rate = g_status.DownladRate;
    }
    std::array<char, 1000> text{};
    const int n = std::snprintf(text.data(), text.size(), kStatFormat, stat, rate);
    {
        // Not truncated at open: a reader must never see the file empty
        // while another writer holds the lock.
        UniqueFd fd = OpenStatFile();
        if (!fd) {
            LOG_AND_PRINT_NO_END(kMsgOpenFailed);
            return;
        }
        // Any user may open the file to read it and hold its lock for as
        // long as they like: a lock refused leaves them the old file and
        // puts a new one in its place, which the next reader opens.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            MadeFile made;
            fd = CreateFreshFile(device::kDownloadStatFile, kStatMode, &made)
                     ? OpenOwnFile(device::kDownloadStatFile, &made, O_WRONLY | O_SYNC)
                     : UniqueFd();
        }
        if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            const bool ok = ftruncate(fd.get(), 0) == 0 &&
                            WriteFull(fd.get(), text.data(), static_cast<size_t>(n)) == n;
            if (!ok) {
                LOG_AND_PRINT_NO_END(kMsgWriteFailed);
                flock(fd.get(), LOCK_UN);
                return;
            }
            flock(fd.get(), LOCK_UN);
        }
    }
    if (with_progress) {
        SetProgress(0);
    }
}
