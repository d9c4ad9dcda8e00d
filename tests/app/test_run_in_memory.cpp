#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/relocate.h"
#include "runtime/device.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::RunCommand;

// The link buffer holds 63 characters and the build tree's path may be longer:
// the tests start this binary again from paths of a known length.
constexpr char kShortStart[] = "/tmp/rim_start";
const std::string kLongStart = "/tmp/" + std::string(50, 'd') + "/rim_long";  // 64 characters

std::string SelfExe() {
    char buf[256] = {};
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Runs this binary from path with one test selected: passes when it passed
// there (its output shown otherwise).
void RunFrom(const std::string& path, const std::string& test, const std::string& env = "") {
    const std::string dir = path.substr(0, path.rfind('/'));
    std::string out;
    EXPECT_EQ(RunCommand("mkdir -p " + ShellQuote(dir) + " && cp " + ShellQuote(SelfExe()) + " " +
                             ShellQuote(path) + " && " + env + " " + ShellQuote(path) +
                             " --gtest_filter=RunInMemory." + test,
                         &out),
              0)
        << out;
}

// Started elsewhere the binary copies itself to "/tmp/memupdate" and runs this
// test again from there, where RunInMemory must return at once.
TEST(RunInMemory, CopiesOnceAndRunsFromTheCopy) {
    const std::string self = SelfExe();
    std::vector<std::string> args = testing::internal::GetArgvs();
    std::vector<char*> argv = Argv(args);
    if (self == device::kRamTool) {
        EXPECT_NE(std::getenv("RELOCATE_STARTED"), nullptr);
        EXPECT_EQ(RunInMemory(argv.data()), 0);
        return;
    }
    if (self != kShortStart) {
        std::remove(device::kRamTool);
        RunFrom(kShortStart, "CopiesOnceAndRunsFromTheCopy");
        EXPECT_TRUE(FileExists(device::kRamTool));
        return;
    }
    // From "/tmp/busybox" (stage 2) it does not copy either.
    RunFrom(device::kRamBusybox, "FromBusybox", "RELOCATE_BUSYBOX=1");
    EXPECT_FALSE(FileExists(device::kRamTool));

    setenv("RELOCATE_STARTED", "1", 1);
    RunInMemory(argv.data());
    ADD_FAILURE() << "RunInMemory returned instead of replacing the process";
}

TEST(RunInMemory, FromBusybox) {
    if (std::getenv("RELOCATE_BUSYBOX") == nullptr) {
        GTEST_SKIP() << "runs only as /tmp/busybox";
    }
    ASSERT_EQ(SelfExe(), device::kRamBusybox);
    char* argv[] = {nullptr};
    EXPECT_EQ(RunInMemory(argv), 0);
}

// A path of 64 characters or more does not fit the link buffer: refused.
TEST(RunInMemory, LinkThatDoesNotFitIsRefused) {
    if (SelfExe() != kLongStart) {
        std::remove(device::kRamTool);
        RunFrom(kLongStart, "LinkThatDoesNotFitIsRefused");
        EXPECT_FALSE(FileExists(device::kRamTool));
        return;
    }
    char* argv[] = {nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunInMemory(argv), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read update link failed, error: File name too long\n");
}

}  // namespace
