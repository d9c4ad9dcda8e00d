// A transfer that stalls is resumed from the bytes already received. The
// stall costs one 30-second low-speed wait; this test has its own entry.
#include <gtest/gtest.h>

#include <string>

#include "acquire/web.h"
#include "app/status.h"
#include "runtime/device.h"
#include "tests/acquire/served.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(WebResume, StallAfterThreeMegabytesResumesToTheCompleteFile) {
    // The stall leaves less than 10 KiB: the resumed response's own length is
    // below the too-small limit, the whole transfer is not.
    const size_t stall_at = 3 * 1024 * 1024;
    const std::string image = testsupport::RandomBytes(stall_at + 5000, 11);
    ASSERT_TRUE(WriteFile("/sim/serve/resume.bin", image));
    served::FreshRun();
    int rc = -100;
    const std::string out = served::Console([&] {
        rc = UPDATE_GetWebBin(
            ("http://127.0.0.1:8080/stall/" + std::to_string(stall_at) + "/45/resume.bin").c_str());
    });
    CloseUpdateLog();
    EXPECT_EQ(rc, 0);
    // The stalled attempt ends in libcurl's time-out; the resumed one is a
    // partial answer.
    EXPECT_EQ(out,
              "Http breakpoint transmission fails. err is 28/200\n"
              "Http breakpoint transmission fails. err is 0/206\n");
    EXPECT_TRUE(ReadFile(device::kTmpPackage) == image);
    EXPECT_EQ(g_status.Stat, kStatRunning);
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:100");
}

}  // namespace
