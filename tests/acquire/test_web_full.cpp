// A download that does not fit the device's RAM (a /tmp of 1 MiB): the
// refused write ends the transfer like any failure.
#include <gtest/gtest.h>

#include <string>

#include "acquire/web.h"
#include "app/status.h"
#include "runtime/device.h"
#include "tests/acquire/served.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;

TEST(WebFull, AFullTmpEndsTheTransferAndRemovesThePartialFile) {
    ASSERT_TRUE(testsupport::WriteFile("/sim/serve/big.bin", testsupport::RandomBytes(5 << 20, 3)));
    served::FreshRun();
    int rc = -100;
    const std::string out =
        served::Console([&] { rc = UPDATE_GetWebBin("http://127.0.0.1/big.bin"); });
    CloseUpdateLog();
    EXPECT_EQ(rc, 4);
    EXPECT_NE(out.find("Fail to call curl_easy_perform, err:23"), std::string::npos) << out;
    EXPECT_EQ(g_status.Stat, kStatFailed);
    EXPECT_FALSE(FileExists(device::kTmpPackage));
    EXPECT_FALSE(FileExists(device::kDownloadStatFile));
}

}  // namespace
