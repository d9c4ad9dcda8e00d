// No child of the tool inherits one of its descriptors: whatever the tool
// holds open (the update log, an MTD device, a package), every runner starts
// its child with standard input, output and error only. The board's programs
// list what they were started with in /sim/fds/NAME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <sstream>
#include <string>

#include "flash/mtd.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "tests/support/test_support.h"

namespace {

// The descriptor numbers mt was started with, "0 1 2" for a clean start.
std::string InheritedByMt() {
    std::istringstream listing(testsupport::ReadFile("/sim/fds/mt"));
    std::string numbers, line;
    while (std::getline(listing, line)) {
        numbers += (numbers.empty() ? "" : " ") + line.substr(0, line.find(' '));
    }
    return numbers;
}

TEST(Descriptors, EveryRunnersChildStartsWithTheStandardThreeOnly) {
    ASSERT_EQ(OpenUpdateLog(device::kUpdateLog, false), 0);
    const MtdDevice mtd = MtdDevice::Open("/dev/mtd4", O_RDWR);
    ASSERT_TRUE(mtd.valid());
    ASSERT_TRUE(testsupport::WriteFile("/tmp/Program.bin", "package"));
    const UniqueFd package(open("/tmp/Program.bin", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(package.valid());

    const struct {
        const char* runner;
        std::function<void()> run;
    } cases[] = {
        {"shell", [] { EXPECT_EQ(RunShellCommand("mt boardagent set shell 1"), 0); }},
        {"argv", [] { EXPECT_EQ(RunArgvCommand("/usr/bin/mt boardagent set argv 1"), 0); }},
        {"pipe",
         [] {
             std::array<char, 16> line{};
             ReadFirstOutputLine("mt boardagent set pipe 1", line);
         }},
    };
    for (const auto& c : cases) {
        unlink("/sim/fds/mt");
        c.run();
        EXPECT_EQ(InheritedByMt(), "0 1 2") << c.runner << ":\n"
                                            << testsupport::ReadFile("/sim/fds/mt");
    }
    CloseUpdateLog();
}

}  // namespace
