#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(StatusTest, DownloadFillsTheFirstHalf) {
    StartDownload();
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:0,DownladRate:100"));
    SetProgress(20);
    EXPECT_EQ(ReadFile(device::kRateFile), "60");
    EXPECT_EQ(g_status.Progress, 60);
    SetProgress(99);
    EXPECT_EQ(ReadFile(device::kRateFile), "99");
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:0,DownladRate:37"));
    SetProgress(0);
    EXPECT_EQ(ReadFile(device::kRateFile), "18");
    // A rate the file should never hold must not read as a finished run.
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:0,DownladRate:500"));
    SetProgress(0);
    EXPECT_EQ(ReadFile(device::kRateFile), "50");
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
    ASSERT_TRUE(WriteFile(device::kDownloadStatFile, "Stat:2,DownladRate:80"));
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

// The status files are created with the modes other processes rely on, less
// what the process's umask takes away, exactly.
TEST_F(StatusTest, StatusFilesGetTheirModesUnderTheUmask) {
    for (const mode_t mask : {022, 077, 0}) {
        SCOPED_TRACE(mask);
        std::remove(device::kRateFile);
        std::remove(device::kDownloadStatFile);
        const mode_t old = umask(mask);
        SetProgress(1);
        const int init = InitDownloadStat();
        umask(old);
        ASSERT_EQ(init, 0);
        EXPECT_EQ(Mode(device::kRateFile), static_cast<int>(0644 & ~mask));
        EXPECT_EQ(Mode(device::kDownloadStatFile), static_cast<int>(0777 & ~mask));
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

    // While another process holds the lock the write is skipped.
    UniqueFd other(open(device::kDownloadStatFile, O_RDONLY));
    ASSERT_TRUE(other);
    ASSERT_EQ(flock(other.get(), LOCK_EX), 0);
    {
        std::lock_guard lock(StatusMutex);
        g_status.DownladRate = 90;
    }
    WriteDownloadStat();
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:37");
    flock(other.get(), LOCK_UN);
    WriteDownloadStat();
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:90");
    EXPECT_EQ(ReadFile(device::kRateFile), "45");
}

TEST_F(StatusTest, UnopenableStatusFile) {
    ASSERT_EQ(mkdir(device::kDownloadStatFile, 0755), 0);  // a directory cannot be opened
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitDownloadStat(), -3);
    WriteDownloadStat();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to openfailed to open");
    rmdir(device::kDownloadStatFile);
}

TEST_F(StatusTest, UnwritableStatusFile) {
    ASSERT_EQ(symlink("/dev/full", device::kDownloadStatFile), 0);  // every write fails
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitDownloadStat(), -6);
    WriteDownloadStat();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to writefailed to write");
    EXPECT_FALSE(FileExists(device::kRateFile));  // no progress after a failed write
    std::remove(device::kDownloadStatFile);
}

}  // namespace
