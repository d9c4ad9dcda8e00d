// The raw image debug run against the sandbox's TFTP and FTP servers: one
// image file fetched into /tmp and written to its partition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::CountOf;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ReadFileRange;
using testsupport::RunCommand;
using testsupport::WriteFile;

// These devices must match the layout that UPDATE_SelectLayout picks in SetUpTestSuite; the tests
// read them directly to see where an image really went.
constexpr char kKernel[] = "/dev/mtd4";
constexpr char kProgram[] = "/dev/mtd5";
constexpr char kConfig[] = "/dev/mtd3";

// Erased NAND reads as 0xFF. Only the first n bytes are looked at, so n has to cover the area a
// wrong write would touch.
bool Erased(const std::string& device, size_t n) {
    return ReadFileRange(device, 0, n) == std::string(n, '\xFF');
}

// Runs the debug update inside the test process against partitions erased beforehand. Tests with
// several cases call SetUp again themselves, so each case starts with erased flash, no leftover
// images, and a fresh log and event list.
class DebugRunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(UPDATE_SelectLayout(), 0);
        // Set before StopServices, so that any pause it makes costs no real time.
        WriteFile("/sim/pauses", "instant");
        StopServices();  // once: later runs find them stopped
        mkdir("/sim/serve/images", 0755);
    }
    void SetUp() override {
        for (const char* f :
             {"/tmp/uImage", "/tmp/program.img", "/tmp/config.img", "/sim/serve/uImage",
              "/sim/serve/images/uImage", "/sim/serve/program.img", device::kUpdateLog}) {
            // The result is ignored, since most of these files need not exist. Removing the served
            // copies too keeps a test from fetching an image that an earlier one published.
            std::remove(f);
        }
        for (const char* mtd : {kConfig, kKernel, kProgram}) {
            ASSERT_EQ(RunCommand(std::string("flash_eraseall ") + mtd + " >/dev/null"), 0);
        }
        // Emptied after the erases above, so that events they cause are not counted as the run's.
        ASSERT_TRUE(WriteFile("/sim/events", ""));
        // The pauses are counted from the events; only the third-attempt
        // case needs them real.
        ASSERT_TRUE(WriteFile("/sim/pauses", "instant"));
        // Opened only after the old file was removed, so the log holds this case's lines alone.
        ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
    }
    void TearDown() override { CloseUpdateLog(); }

    // The request starts zeroed, and without a path PathFlag stays 0. The password is a word that
    // appears nowhere else, which lets the FTP test search the log for it.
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
        // Output is captured only around this call, and out is replaced each time, so a test can
        // compare the whole text of one run.
        const int rc = UpdateRawImage(req);
        out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
};

// Both images are named on the command line and both are served, yet only the kernel may be
// fetched and written; the program partition has to stay erased.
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
    // 300000 bytes end 992 bytes into a 2048-byte page, so this range covers the unused rest of
    // that page and the start of the following ones. Padding other than 0xFF or a write that runs
    // on would show here.
    EXPECT_TRUE(ReadFileRange(kKernel, kernel.size(), 4096) == std::string(4096, '\xFF'));
    EXPECT_FALSE(FileExists("/tmp/program.img"));
    EXPECT_TRUE(Erased(kProgram, 4096));
    EXPECT_EQ(ReadFile(device::kRateFile), "40");
    const std::string log = ReadFile(device::kUpdateLog);
    const size_t loading = log.find("loadinging....\n");
    ASSERT_NE(loading, std::string::npos) << log;
    // The search starts at the loading line, which also proves that the command was logged after
    // it.
    EXPECT_NE(log.find("loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '127.0.0.1' -b 8192\n",
                       loading),
              std::string::npos);
}

TEST_F(DebugRunTest, PathOnTftpFetchesFromThatDirectory) {
    const std::string kernel = testsupport::RandomBytes(70000, 3);
    ASSERT_TRUE(WriteFile("/sim/serve/images/uImage", kernel));
    std::string out;
    // SetUp removed uImage from the server's root, so only the copy in the images directory can
    // satisfy this run. The path goes into the remote name alone; the local file stays
    // /tmp/uImage.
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
        // The second "sleep 1" event means that two attempts have failed and the second pause has
        // begun.
        while (running && CountLines(ReadFile("/sim/events"), "sleep 1") < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (running) {
            WriteFile("/sim/serve/uImage", kernel);
        }
        // Has to follow the write: removing the file ends the hold, and the third attempt could
        // otherwise start before the image is there.
        std::remove("/sim/pauses");
    });
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    const int rc = Run(Request(kTransTftpAlt, kTypeUImage), out);
    const auto took = std::chrono::steady_clock::now() - start;
    // Set after the run has returned, so a publisher still waiting for a second pause leaves its
    // loop.
    running = false;
    // Joined before the first ASSERT, because an early return would destroy a joinable thread and
    // terminate the program.
    publisher.join();
    ASSERT_EQ(rc, 0) << out;
    // Each failed attempt is followed by a pause and the successful third one is not, hence two
    // pauses and at least two seconds.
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
    // The mask has six characters for a password of five, so it does not follow the password's
    // length.
    EXPECT_NE(log.find("loading cmd: ftpget -u 'admin' -p ****** '127.0.0.1' '/tmp/uImage' "
                       "'uImage'\n"),
              std::string::npos);
    EXPECT_EQ(log.find("zobel"), std::string::npos);
}

// The config bit alone decides that nothing is downloaded. A config image
// missing from /tmp is refused before its writer runs (nothing erased); one
// that is there meets the file writer's rule for NAND: the config partition
// is erased and not written, and the run succeeds. With the kernel first, the
// missing /tmp/uImage is refused the same way.
TEST_F(DebugRunTest, ConfigIsNeverDownloaded) {
    // Both images are available on the server, so their absence from /tmp shows that no download
    // was made, not that one failed.
    ASSERT_TRUE(WriteFile("/sim/serve/config.img", std::string(4096, 'c')));
    ASSERT_TRUE(WriteFile("/sim/serve/uImage", std::string(4096, 'k')));
    struct Case {
        uint16_t Types;
        bool ConfigInTmp;
        int Result;
    };
    // In the third case the config image is present but the kernel is not. The kernel comes first
    // and fails, so the run ends with -1 before the config partition is touched.
    for (const Case c : {Case{kTypeConfig, false, -1}, Case{kTypeConfig, true, 0},
                         Case{uint16_t(kTypeUImage | kTypeConfig), true, -1}}) {
        SetUp();
        // Fills the partition with known bytes after SetUp erased it; without them an erase by the
        // run could not be told from no action at all.
        ASSERT_TRUE(WriteFile(kConfig, std::string(4096, 'o'))) << "what the partition held";
        if (c.ConfigInTmp) {
            ASSERT_TRUE(WriteFile("/tmp/config.img", std::string(4096, 'n')));
        }
        std::string out;
        EXPECT_EQ(Run(Request(kTransTftp, c.Types), out), c.Result) << c.Types;
        EXPECT_EQ(CountOf(out, "/bin/busybox flash_eraseall "), c.Result == 0 ? 1u : 0u)
            << c.Types << out;
        EXPECT_EQ(CountLines(out, "Write flash over."), c.Result == 0 ? 1 : 0) << c.Types;
        EXPECT_EQ(CountLines(out, "update uImage failed."), c.Result == 0 ? 0 : 1) << c.Types;
        EXPECT_EQ(ReadFile(device::kUpdateLog).find("loading cmd"), std::string::npos) << c.Types;
        EXPECT_FALSE(FileExists("/tmp/uImage"));
        EXPECT_EQ(ReadFile(device::kRateFile), "40");
        // In the successful case the old "o" bytes are gone and no "n" bytes have replaced them:
        // the partition was erased and left empty.
        EXPECT_EQ(Erased(kConfig, 4096), c.Result == 0) << c.Types;
        if (c.Result != 0) {
            EXPECT_EQ(ReadFileRange(kConfig, 0, 4096), std::string(4096, 'o')) << c.Types;
        }
    }
}

TEST_F(DebugRunTest, PathWithoutDownloadWritesTheFileAtThePath) {
    const std::string kernel = testsupport::RandomBytes(9000, 7);
    ASSERT_EQ(RunCommand("mkdir -p /var/tmp/img"), 0);
    ASSERT_TRUE(WriteFile("/var/tmp/img/uImage", kernel));
    // None of these three transfer types starts a client here. SetUp erases the kernel partition
    // in each round, so every round has to write the image anew; the source under /var/tmp is not
    // among the files it removes.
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
    // The third failure is followed by a pause too, so three refused attempts leave three events,
    // while success at the third leaves two.
    EXPECT_EQ(CountLines(ReadFile("/sim/events"), "sleep 1"), 3);
    EXPECT_TRUE(Erased(kKernel, 4096));
    // A path that would make ftpget's remote file one of its options: no
    // client runs.
    SetUp();
    // The path is put in front of the file name, giving "-P21/uImage", which begins with a dash.
    EXPECT_EQ(Run(Request(kTransFtp, kTypeUImage, "-P21"), out), -1);
    EXPECT_EQ(out, "\nload image file failed! please try again!\n");
    EXPECT_NE(ReadFile(device::kUpdateLog)
                  .find("refused -P21/uImage: the client would read it as an option\n"),
              std::string::npos);
    // The refusal is final: it is not retried, so no pause is made.
    EXPECT_EQ(CountLines(ReadFile("/sim/events"), "sleep 1"), 0);
    // The writer failing: its result, and the same line for every image.
    for (const uint16_t types : {kTypeUImage, kTypeProgram}) {
        SetUp();
        ASSERT_TRUE(WriteFile("/sim/serve/uImage", std::string(4096, 'k')));
        // Whole pages with their spare bytes, so that the writer runs.
        ASSERT_TRUE(WriteFile("/sim/serve/program.img", std::string(2 * (2048 + 64), 'p')));
        // Both partitions get the fault, so one setup serves the kernel round and the program
        // round.
        ASSERT_TRUE(WriteFile("/sim/faults", "mtd4 erase fail\nmtd5 erase fail\n"));
        const int rc = Run(Request(kTransTftp, types), out);
        // Removed before anything is checked, because SetUp does not do it and its own erases
        // would fail in the next round.
        std::remove("/sim/faults");
        EXPECT_NE(rc, 0) << types;
        // The value -1 stands for refusals made before the writer runs; any other non-zero value
        // shows that the writer's own result was handed through.
        EXPECT_NE(rc, -1) << types << ": the erase command's result";
        EXPECT_EQ(CountLines(out, "update uImage failed."), 1) << types << out;
        EXPECT_NE(ReadFile(device::kUpdateLog).find("update uImage failed.\n"), std::string::npos);
    }
}

// A missing or empty image, or one its writer would refuse after its erase, leaves
// the partition as it was: nothing erased, nothing written.
TEST_F(DebugRunTest, RefusedImageLeavesThePartitionAsItWas) {
    constexpr uint32_t kPage = 2048;
    const struct {
        const char* what;
        uint16_t trans;
        uint16_t types;
        const char* local;  // the image the run finds; null: none
        size_t size;
        const char* device;
        const char* reason;  // the writer's refusal, or "" for a missing image
    } cases[] = {
        {"missing kernel", kTransLocal, kTypeUImage, nullptr, 0, kKernel, ""},
        {"missing config, no download", kTransTftp, kTypeConfig, nullptr, 0, kConfig, ""},
        {"program not whole pages with spare bytes", kTransLocal, kTypeProgram, "/tmp/program.img",
         16 * kPage, kProgram,
         "refuse to write /dev/mtd5: the image of 32768 bytes is not a whole number of pages "
         "with their spare bytes\nNAND flash write final failed.\n"},
        {"kernel larger than its partition", kTransLocal, kTypeUImage, "/tmp/uImage",
         0xA00000 + kPage, kKernel,
         "refuse to write /dev/mtd4: the image of 10487808 bytes is larger than its "
         "partition\nNAND flash write final failed.\n"},
        // The erase would leave the partition empty.
        {"empty kernel", kTransLocal, kTypeUImage, "/tmp/uImage", 0, kKernel,
         "refuse to write /dev/mtd4: the image of 0 bytes is empty: it would leave the "
         "partition erased\nNAND flash write final failed.\n"},
    };
    const std::string before = testsupport::RandomBytes(4 * kPage, 9);
    for (const auto& c : cases) {
        SetUp();
        {
            UniqueFd fd(open(c.device, O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_EQ(pwrite(fd.get(), before.data(), before.size(), 0),
                      static_cast<ssize_t>(before.size()));
        }
        if (c.local != nullptr) {
            ASSERT_TRUE(WriteFile(c.local, testsupport::RandomBytes(c.size, 10)));
        }
        ASSERT_TRUE(WriteFile("/sim/events", ""));
        std::string out;
        EXPECT_EQ(Run(Request(c.trans, c.types), out), -1) << c.what;
        EXPECT_EQ(out, std::string(c.reason) + "update uImage failed.\n") << c.what;
        EXPECT_TRUE(ReadFileRange(c.device, 0, before.size()) == before) << c.what;
        const std::string events = ReadFile("/sim/events");
        EXPECT_EQ(events.find("mtd "), std::string::npos) << c.what << events;
        EXPECT_EQ(events.find("exec "), std::string::npos) << c.what << events;
        if (c.local != nullptr) {
            std::remove(c.local);
        }
    }
}

}  // namespace
