// The raw image debug run against the sandbox's TFTP and FTP servers: one
// image file fetched into /tmp and written to its partition.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/debug_run.h"
#include "app/prepare.h"
#include "app/request.h"
#include "app/status.h"
#include "flash/layout.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ReadFileRange;
using testsupport::RunCommand;
using testsupport::WriteFile;

constexpr char kKernel[] = "/dev/mtd4";
constexpr char kProgram[] = "/dev/mtd5";
constexpr char kConfig[] = "/dev/mtd3";

bool Erased(const std::string& device, size_t n) {
    return ReadFileRange(device, 0, n) == std::string(n, '\xFF');
}

class DebugRunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(UPDATE_SelectLayout(), 0);
        WriteFile("/sim/pauses", "instant");
        StopServices();  // once: later runs find them stopped
        mkdir("/sim/serve/images", 0755);
    }
    void SetUp() override {
        for (const char* f :
             {"/tmp/uImage", "/tmp/program.img", "/tmp/config.img", "/sim/serve/uImage",
              "/sim/serve/images/uImage", "/sim/serve/program.img", device::kUpdateLog}) {
            std::remove(f);
        }
        for (const char* mtd : {kConfig, kKernel, kProgram}) {
            ASSERT_EQ(RunCommand(std::string("flash_eraseall ") + mtd + " >/dev/null"), 0);
        }
        ASSERT_TRUE(WriteFile("/sim/events", ""));
        // The pauses are counted from the events; only the third-attempt
        // case needs them real.
        ASSERT_TRUE(WriteFile("/sim/pauses", "instant"));
        ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
    }
    void TearDown() override { CloseUpdateLog(); }

    static UpdateRequest Request(uint16_t trans, uint16_t types, const char* path = nullptr) {
        UpdateRequest req{};
        req.TransType = trans;
        req.UpdateType = types;
        req.DebugFlag = 1;
        CopyField(req.Remote, "127.0.0.1");
        CopyField(req.User, "admin");
        CopyField(req.Password, "zobel");
        if (path != nullptr) {
            req.PathFlag = 1;
            CopyField(req.Path, path);
        }
        return req;
    }
    static int Run(const UpdateRequest& req, std::string& out) {
        ::testing::internal::CaptureStdout();
        const int rc = UpdateRawImage(req);
        out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(DebugRunTest, ToolWritesTheKernelFromTheServersUImageOnly) {
    const std::string kernel = testsupport::RandomBytes(300000, 1);
    ASSERT_TRUE(WriteFile("/sim/serve/uImage", kernel));
    ASSERT_TRUE(WriteFile("/sim/serve/program.img", testsupport::RandomBytes(4096, 2)));
    std::string out;
    const int rc =
        RunCommand(testsupport::ToolPath() + " -tftp 127.0.0.1 uImage program -debug -wait", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(ReadFile("/tmp/uImage") == kernel);
    EXPECT_TRUE(ReadFileRange(kKernel, 0, kernel.size()) == kernel);
    EXPECT_TRUE(ReadFileRange(kKernel, kernel.size(), 4096) == std::string(4096, '\xFF'));
    EXPECT_FALSE(FileExists("/tmp/program.img"));
    EXPECT_TRUE(Erased(kProgram, 4096));
    EXPECT_EQ(ReadFile(device::kRateFile), "40");
    EXPECT_NE(ReadFile(device::kUpdateLog)
                  .find("loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192\n"),
              std::string::npos);
}

TEST_F(DebugRunTest, PathOnTftpFetchesFromThatDirectory) {
    const std::string kernel = testsupport::RandomBytes(70000, 3);
    ASSERT_TRUE(WriteFile("/sim/serve/images/uImage", kernel));
    std::string out;
    ASSERT_EQ(Run(Request(kTransTftp, kTypeUImage, "/images"), out), 0) << out;
    EXPECT_TRUE(ReadFile("/tmp/uImage") == kernel);
    EXPECT_TRUE(ReadFileRange(kKernel, 0, kernel.size()) == kernel);
    EXPECT_NE(ReadFile(device::kUpdateLog).find("tftp -g -r '/images/uImage' -l '/tmp/uImage'"),
              std::string::npos);
}

TEST_F(DebugRunTest, DownloadThatSucceedsAtTheThirdAttempt) {
    // The image appears on the server while the second pause is held (the
    // first passes); both pauses are real.
    ASSERT_TRUE(WriteFile("/sim/pauses", "hold\npass 1\n"));
    const std::string kernel = testsupport::RandomBytes(50000, 4);
    // A run that pauses less often ends the wait instead of hanging it.
    std::atomic<bool> running{true};
    std::thread publisher([&] {
        while (running && CountLines(ReadFile("/sim/events"), "sleep 1") < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (running) {
            WriteFile("/sim/serve/uImage", kernel);
        }
        std::remove("/sim/pauses");
    });
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    const int rc = Run(Request(kTransTftpAlt, kTypeUImage), out);
    const auto took = std::chrono::steady_clock::now() - start;
    running = false;
    publisher.join();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(CountLines(ReadFile("/sim/events"), "sleep 1"), 2);
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_TRUE(ReadFileRange(kKernel, 0, kernel.size()) == kernel);
    EXPECT_NE(ReadFile(device::kUpdateLog).find("loading done!\n"), std::string::npos);
}

TEST_F(DebugRunTest, FtpFetchesWithTheMaskedPasswordInTheLog) {
    const std::string kernel = testsupport::RandomBytes(200000, 5);
    ASSERT_TRUE(WriteFile("/sim/serve/uImage", kernel));
    std::string out;
    ASSERT_EQ(Run(Request(kTransFtp, kTypeUImage), out), 0) << out;
    EXPECT_TRUE(ReadFileRange(kKernel, 0, kernel.size()) == kernel);
    const std::string log = ReadFile(device::kUpdateLog);
    EXPECT_NE(log.find("loading cmd: ftpget -u 'admin' -p ****** '127.0.0.1' '/tmp/uImage' "
                       "'uImage'\n"),
              std::string::npos);
    EXPECT_EQ(log.find("zobel"), std::string::npos);
}

TEST_F(DebugRunTest, ConfigIsNeverDownloaded) {
    // Also when another image comes first: the config bit alone decides.
    ASSERT_TRUE(WriteFile("/sim/serve/config.img", std::string(4096, 'c')));
    ASSERT_TRUE(WriteFile("/sim/serve/uImage", std::string(4096, 'k')));
    for (const uint16_t types : {kTypeConfig, uint16_t(kTypeUImage | kTypeConfig)}) {
        SetUp();
        std::string out;
        Run(Request(kTransTftp, types), out);
        EXPECT_EQ(ReadFile(device::kUpdateLog).find("loading cmd"), std::string::npos) << types;
        EXPECT_FALSE(FileExists("/tmp/config.img"));
        EXPECT_FALSE(FileExists("/tmp/uImage"));
        EXPECT_EQ(ReadFile(device::kRateFile), "40");
    }
}

TEST_F(DebugRunTest, PathWithoutDownloadWritesTheFileAtThePath) {
    const std::string kernel = testsupport::RandomBytes(9000, 7);
    ASSERT_EQ(RunCommand("mkdir -p /var/tmp/img"), 0);
    ASSERT_TRUE(WriteFile("/var/tmp/img/uImage", kernel));
    for (const uint16_t trans : {kTransLocal, kTransNone, kTransWeb}) {
        SetUp();
        std::string out;
        ASSERT_EQ(Run(Request(trans, kTypeUImage, "/var/tmp/img"), out), 0) << trans << out;
        EXPECT_TRUE(ReadFileRange(kKernel, 0, kernel.size()) == kernel);
        EXPECT_FALSE(FileExists("/tmp/uImage"));
        EXPECT_EQ(ReadFile(device::kUpdateLog).find("loading cmd"), std::string::npos);
    }
}

TEST_F(DebugRunTest, Failures) {
    std::string out;
    // No image bit of the table.
    EXPECT_EQ(Run(Request(kTransTftp, kTypeBootlogo | kTypeOem), out), -1);
    EXPECT_EQ(out, "not support this type, please check you param!\n");
    // A server that refuses three times.
    UpdateRequest req = Request(kTransFtp, kTypeUImage);
    CopyField(req.Remote, "127.0.0.2");
    EXPECT_EQ(Run(req, out), -1);
    EXPECT_EQ(out, "\nload image file failed! please try again!\n");
    EXPECT_EQ(CountLines(ReadFile("/sim/events"), "sleep 1"), 3);
    EXPECT_TRUE(Erased(kKernel, 4096));
}

}  // namespace
