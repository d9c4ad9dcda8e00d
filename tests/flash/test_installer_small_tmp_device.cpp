// A recorder whose RAM (/tmp, 128 KiB on this board) cannot hold what stage 1
// puts there: the call fails with the failing step's result and hands over
// nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "flash/update_comm.h"
#include "runtime/log.h"
#include "tests/flash/device_board.h"
#include "tests/flash/installer_fixture.h"
#include "tests/support/test_support.h"

namespace {

using testing::HasSubstr;
using testsupport::FileExists;
using testsupport::RunCommand;
using testsupport::WriteFile;

constexpr uint16_t kStage1All = kTypeUImage | kTypeProgram | kTypeOem | kTypeFirstStage;
constexpr char kLog[] = "/var/tmp/installer_test.log";  // /tmp is too small for it
constexpr char kStage2Script[] = "/var/tmp/stage2.sh";
constexpr char kRan[] = "/var/tmp/stage2.ran";

flashtest::Outcome InstallFromUsb(const std::string& tool) {
    installtest::PackageRecipe recipe;
    recipe.Path = "/mnt/usb/Program.bin";
    recipe.ToolFile = tool;
    EXPECT_TRUE(installtest::BuildPackage(recipe));
    installtest::Job job;
    EXPECT_TRUE(installtest::PrepareJob(recipe.Path, kStage1All, job));
    return flashtest::Observe(kLog, [&] { return installtest::Install(job); });
}

TEST(SmallRam, NoRoomForThePackageCopyOrTheToolIsAFailure) {
    ASSERT_EQ(UPDATE_SelectLayout(), 0);
    ASSERT_EQ(OpenUpdateLog(kLog), 0);
    ASSERT_TRUE(WriteFile(kStage2Script, std::string("#!/bin/sh\ntouch ") + kRan + "\n", 0755));

    // The tool fits, the package (about 190 KiB) does not.
    flashtest::Outcome o = InstallFromUsb(kStage2Script);
    EXPECT_NE(o.Result, 0);
    EXPECT_THAT(o.Log, HasSubstr("update relocate /mnt/usb/Program.bin -> /tmp/Program.bin\n"));
    EXPECT_THAT(o.Log, HasSubstr("relocate cmd cp -f '/mnt/usb/Program.bin' /tmp/Program.bin "
                                 "failed.\n"));
    EXPECT_THAT(o.Log, HasSubstr("update All.bin failed! ulRet=" + std::to_string(o.Result)));
    EXPECT_FALSE(FileExists(kRan)) << "stage 2 must not start";
    EXPECT_FALSE(FileExists("/tmp/lnAll.bin"));
    EXPECT_THAT(installtest::FlashEvents(o.Events), testing::IsEmpty());

    // The tool itself does not fit: its extraction's write failure.
    ASSERT_EQ(RunCommand("rm -rf /tmp/Program.bin /tmp/busybox"), 0);
    o = InstallFromUsb(testsupport::ToolPath());
    EXPECT_EQ(o.Result, -6);
    EXPECT_THAT(o.Log, HasSubstr("update All.bin failed! ulRet=-6"));
    EXPECT_THAT(o.Log, testing::Not(HasSubstr("update relocate")));
    CloseUpdateLog();
}

}  // namespace
