// A TFTP server that never answers: every attempt waits for the client's own
// time-out (about 13 s), so this case has a test entry of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "acquire/transport.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(TransportSilent, ThreeAttemptsThreePausesThenFailure) {
    std::remove(device::kTmpPackage);
    ASSERT_TRUE(WriteFile("/sim/events", ""));
    ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
    ::testing::internal::CaptureStdout();
    const int rc =
        UPDATE_GetRemoteBin(kTransTftpAlt, "127.0.0.2", "admin", "zobel", "dir/Program.bin", "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    CloseUpdateLog();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "loading Program.bin....\nload bin file failed! please try again!\n");
    EXPECT_EQ(CountLines(ReadFile("/sim/events"), "sleep 1"), 3);
    EXPECT_EQ(CountLines(ReadFile(device::kToolOutputLog), "tftp: timeout"), 3);
    EXPECT_NE(ReadFile(device::kUpdateLog)
                  .find("loading cmd: mkdir -p /tmp;tftp -g -r 'dir/Program.bin' -l "
                        "/tmp/Program.bin '127.0.0.2' -b 8192 2>>/var/log/update.log\n"),
              std::string::npos);
}

}  // namespace
