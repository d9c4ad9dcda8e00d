#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>

#include "app/status.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

class StatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearStatusBlock();
        std::remove(device::kRateFile);
        std::remove(device::kDownloadStatFile);
        std::remove(device::kTmpPackage);
    }
    static void StartDownload() { CopyField(g_status.DownloadUrl, "http://h/Program.bin"); }
    static int Mode(const char* path) {
        struct stat st {};
        stat(path, &st);
        return static_cast<int>(st.st_mode & 07777);
    }
};

TEST_F(StatusTest, ProgressWithoutDownload) {
    SetProgress(99);
    EXPECT_EQ(ReadFile(device::kRateFile), "99");
    EXPECT_EQ(g_status.Progress, 99);
    SetProgress(5);  // replaced whole, no line end
    EXPECT_EQ(ReadFile(device::kRateFile), "5");
    SetProgress(100);
    EXPECT_EQ(g_status.Progress, 100);
    EXPECT_EQ(g_status.Error, 0);
    SetProgress(kProgressFailed);
    EXPECT_EQ(ReadFile(device::kRateFile), "101");
    EXPECT_EQ(g_status.Error, -1);
    EXPECT_EQ(g_status.Progress, 100);
}

// The download's share comes from this process's own state; the file, which
// someone else may have written, only has to be there.
TEST_F(StatusTest, DownloadFillsTheFirstHalf) {
    StartDownload();
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:0,DownladRate:3"));
    const auto rate = [](uint32_t stat, uint32_t value) {
        std::lock_guard lock(StatusMutex);
        g_status.Stat = stat;
        g_status.DownladRate = value;
    };
    rate(kStatRunning, 100);
    SetProgress(20);
    EXPECT_EQ(ReadFile(device::kRateFile), "60");
    EXPECT_EQ(g_status.Progress, 60);
    SetProgress(99);
    EXPECT_EQ(ReadFile(device::kRateFile), "99");
    rate(kStatRunning, 37);
    SetProgress(0);
    EXPECT_EQ(ReadFile(device::kRateFile), "18");
    // A rate above 100 must not read as a finished run.
    rate(kStatRunning, 500);
    SetProgress(0);
    EXPECT_EQ(ReadFile(device::kRateFile), "50");
    // A file that says the download failed or finished changes nothing.
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:4,DownladRate:100"));
    rate(kStatRunning, 10);
    SetProgress(0);
    EXPECT_EQ(ReadFile(device::kRateFile), "5");
    EXPECT_EQ(g_status.Error, 0);
}

TEST_F(StatusTest, FailedOrMissingDownloadFailsTheRun) {
    StartDownload();
    testing::internal::CaptureStdout();
    SetProgress(40);  // no status file: state 4
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Download failed err is[4]\n");
    EXPECT_EQ(ReadFile(device::kRateFile), "101");
    EXPECT_EQ(g_status.Error, -1);

    ClearStatusBlock();
    StartDownload();
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:0,DownladRate:80"));
    g_status.Stat = kStatTooSmall;
    ASSERT_TRUE(WriteFile(device::kTmpPackage, "partial"));
    testing::internal::CaptureStdout();
    SetProgress(50);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Download failed err is[2]\n");
    EXPECT_EQ(g_status.Error, -1);
    EXPECT_FALSE(FileExists(device::kTmpPackage));
    EXPECT_FALSE(FileExists(device::kDownloadStatFile));

    // The failure mark itself is not combined with the download.
    ClearStatusBlock();
    StartDownload();
    SetProgress(kProgressFailed);
    EXPECT_EQ(ReadFile(device::kRateFile), "101");
}

TEST_F(StatusTest, FailRun) {
    SetProgress(30);
    FailRun(-9);
    EXPECT_EQ(ReadFile(device::kRateFile), "101");
    EXPECT_EQ(g_status.Error, -9);
    EXPECT_EQ(g_status.Progress, 30);
    ClearStatusBlock();
    SetProgress(30);
    FailRun(0);
    EXPECT_EQ(g_status.Error, -1);
    EXPECT_EQ(g_status.Progress, 0);
    EXPECT_EQ(g_status.Done, 0);
}

// Other processes read both status files: 0644 exactly, whatever the umask.
TEST_F(StatusTest, StatusFilesGetTheirModesWhateverTheUmask) {
    for (const mode_t mask : {022, 077, 0}) {
        SCOPED_TRACE(mask);
        std::remove(device::kRateFile);
        std::remove(device::kDownloadStatFile);
        const mode_t old = umask(mask);
        SetProgress(1);
        const int init = InitDownloadStat();
        umask(old);
        ASSERT_EQ(init, 0);
        EXPECT_EQ(Mode(device::kRateFile), 0644);
        EXPECT_EQ(Mode(device::kDownloadStatFile), 0644);
    }
}

TEST_F(StatusTest, DownloadStatusFile) {
    CopyField(g_status.DownloadUrl, "stale");
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:0,DownladRate:100 and more"));
    EXPECT_EQ(InitDownloadStat(), 0);
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:1,DownladRate:0");
    EXPECT_EQ(g_status.Stat, kStatStarted);
    EXPECT_EQ(FieldText(g_status.DownloadUrl), "");

    StartDownload();
    {
        std::lock_guard lock(StatusMutex);
        g_status.Stat = kStatRunning;
        g_status.DownladRate = 37;
    }
    WriteDownloadStat();
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:37");
    EXPECT_EQ(ReadFile(device::kRateFile), "18");  // (0 + 37) / 2

    // Anyone who may read the file may hold its lock, for as long as they
    // like: the holder keeps the old file, and the status goes on in a new
    // one at the path.
    UniqueFd other(open(device::kDownloadStatFile, O_RDONLY));
    ASSERT_TRUE(other);
    ASSERT_EQ(flock(other.get(), LOCK_EX), 0);
    {
        std::lock_guard lock(StatusMutex);
        g_status.DownladRate = 90;
    }
    WriteDownloadStat();
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:90");
    std::array<char, 64> held{};
    EXPECT_EQ(std::string(held.data(),
                          static_cast<size_t>(pread(other.get(), held.data(), held.size(), 0))),
              "Stat:0,DownladRate:37");
    struct stat st {};
    ASSERT_EQ(lstat(device::kDownloadStatFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(device::kRateFile), "45");
}

// Whatever is in the way (a directory, a link) is replaced by a file of the
// tool's own; what the link pointed at stays as it was.
TEST_F(StatusTest, StatusFilesReplaceWhatIsInTheirWay) {
    ASSERT_TRUE(WriteFile("/tmp/victim", "key"));
    for (const char* path : {device::kRateFile, device::kDownloadStatFile}) {
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(path) + (link ? " link" : " directory"));
            std::remove(device::kRateFile);
            std::remove(device::kDownloadStatFile);
            ASSERT_EQ(link ? symlink("/tmp/victim", path) : mkdir(path, 0777), 0);
            SetProgress(7);
            ASSERT_EQ(InitDownloadStat(), 0);
            EXPECT_EQ(ReadFile(device::kRateFile), "7");
            EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:1,DownladRate:0");
            EXPECT_EQ(ReadFile("/tmp/victim"), "key");
        }
    }
}

// With no descriptor to spare the status file cannot be made.
TEST_F(StatusTest, UnopenableStatusFile) {
    rlimit kept{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &kept), 0);
    testing::internal::CaptureStdout();
    rlimit none = kept;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const int init = InitDownloadStat();
    WriteDownloadStat();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &kept), 0);
    EXPECT_EQ(init, -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to openfailed to open");
}

// Writes beyond a file-size limit fail: the status line does not fit (the
// console's capture would not either, so only the results are compared).
TEST_F(StatusTest, UnwritableStatusFile) {
    rlimit kept{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &kept), 0);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = kept;
    small.rlim_cur = 5;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int init = InitDownloadStat();
    WriteDownloadStat();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &kept), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(init, -6);
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:");
    EXPECT_FALSE(FileExists(device::kRateFile));  // no progress after a failed write
}

}  // namespace
