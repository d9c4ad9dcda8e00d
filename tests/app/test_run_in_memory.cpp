#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/relocate.h"
#include "runtime/device.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;

std::string SelfExe() {
    char buf[256] = {};
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// This binary re-executes itself through RunInMemory; the copy runs this test
// again from "/tmp/memupdate", where RunInMemory must return at once.
TEST(RunInMemory, CopiesOnceAndRunsFromTheCopy) {
    const std::string self = SelfExe();
    std::vector<std::string> args = testing::internal::GetArgvs();
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (self == device::kRamTool) {
        EXPECT_EQ(std::getenv("RELOCATE_STARTED") != nullptr, true);
        EXPECT_EQ(RunInMemory(argv.data()), 0);
        return;
    }
    // From "/tmp/busybox" (stage 2) it does not copy either.
    std::remove(device::kRamTool);
    const std::string cmd = "cp " + self +
                            " /tmp/busybox && RELOCATE_BUSYBOX=1 /tmp/busybox "
                            "--gtest_filter=RunInMemory.FromBusybox";
    EXPECT_EQ(testsupport::RunCommand(cmd), 0);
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

}  // namespace
