// The only invocations of the real binary that are safe on the host: each
// ends before the log is opened or any command runs.
#include <gtest/gtest.h>

#include <string>

#include "app/request.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

std::string RunTool(const std::string& args, int* rc) {
    std::string out;
    *rc = testsupport::RunCommand(ShellQuote(testsupport::ToolPath()) + args, &out);
    return out;
}

TEST(UpdateOnHost, UsageAndExitStatuses) {
    const std::string usage = UsageText(0xDF);
    int rc = 0;
    EXPECT_EQ(RunTool("", &rc), usage);
    EXPECT_EQ(rc, 255);
    EXPECT_EQ(RunTool(" -h", &rc), usage);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(RunTool(" -help", &rc), usage);
    EXPECT_EQ(rc, 0);
    // "update" as first word drops itself.
    EXPECT_EQ(RunTool(" update -h", &rc), usage);
    EXPECT_EQ(rc, 0);
    // A broken count rule ends in the hand-over, which has no address.
    EXPECT_EQ(RunTool(" -tftp 192.168.1.10", &rc), usage);
    EXPECT_EQ(rc, 255);
    EXPECT_EQ(RunTool(" -tftp 192.168.1.10 all -p", &rc), usage);  // value word last
    EXPECT_EQ(rc, 255);
    EXPECT_EQ(RunTool(" -fix x", &rc), usage);
    EXPECT_EQ(rc, 255);
}

}  // namespace
