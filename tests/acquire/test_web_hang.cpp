// A server that accepts but never sends a byte: one 30-second low-speed wait
// with nothing received ends the download; this test has its own entry.
#include <gtest/gtest.h>

#include <string>

#include "acquire/web.h"
#include "app/status.h"
#include "runtime/device.h"
#include "tests/acquire/served.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;

TEST(WebHang, StallBeforeTheFirstByteFailsAndRemovesBothFiles) {
    ASSERT_TRUE(testsupport::WriteFile("/sim/serve/hang.bin", std::string(20000, 'h')));
    served::FreshRun();
    int rc = -100;
    const std::string out =
        served::Console([&] { rc = UPDATE_GetWebBin("http://127.0.0.1:8080/hang/45/hang.bin"); });
    CloseUpdateLog();
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(out,
              "Http breakpoint transmission fails. err is 28/0\n"
              "Download failed err is[4]\n"
              "Fail to call curl_easy_perform, err:28"
              "download version failed.\nGet remote bin file failed.\n");
    EXPECT_EQ(g_status.Stat, kStatFailed);
    EXPECT_FALSE(FileExists(device::kTmpPackage));
    EXPECT_FALSE(FileExists(device::kDownloadStatFile));
    EXPECT_EQ(testsupport::ReadFile(device::kRateFile), "101");
}

}  // namespace
