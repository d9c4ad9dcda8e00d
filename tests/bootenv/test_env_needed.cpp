// Env update needed as the worker calls it: CurrentVersions and the board's
// probes (board: boards/old_uboot, a u-boot of revision 57).
#include <gtest/gtest.h>

#include <string>

#include "bootenv/update_nvram.h"
#include "policy/version_file.h"
#include "runtime/text.h"

namespace {

int Decide(const char* inner, const char* pub, std::string& printed) {
    CopyField(CurrentVersions.LocalInnerVersion, inner);
    CopyField(CurrentVersions.ImagePubVersion, pub);
    testing::internal::CaptureStdout();
    const int result = UPDATE_EnvUpdateNeeded();
    printed = testing::internal::GetCapturedStdout();
    return result;
}

TEST(EnvNeeded, OldBootLoaderDecidesForNewPackages) {
    std::string printed;
    EXPECT_EQ(Decide("TQKDV300R003B03", "TQK23P00", printed), 1);
    EXPECT_EQ(printed, "Local need to update env\n");
    EXPECT_EQ(Decide("MQKDV300R001B11", "TQK21P00", printed), 1);
    EXPECT_EQ(printed, "Image need to update env\n");
    EXPECT_EQ(Decide("TQKDV300R006B13", "TQK23P00", printed), 0);
    EXPECT_EQ(printed, "");
}

}  // namespace
