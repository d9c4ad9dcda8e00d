// A recorder whose RAM (/tmp, 128 KiB on this board) cannot hold what stage 1
// puts there: the call fails with the failing step's result and hands over
// nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "flash/update_comm.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/text.h"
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

// A package another user could change is used only as a private copy in
// /tmp: one that fits is copied (the tool's, 0600, in a 0700 directory of
// its own, gone with it); one that does not is refused with the reason,
// leaving nothing behind.
TEST(SmallRam, PrivateCopyOfAPackageOthersCanChangeMustFitTmp) {
    ASSERT_EQ(RunCommand("rm -rf /mnt/usb/open /tmp/* && mkdir -p /mnt/usb/open"), 0);
    const std::string path = "/mnt/usb/open/Program.bin";
    for (const size_t size : {size_t{20000}, size_t{190000}}) {
        SCOPED_TRACE(size);
        const std::string bytes = testsupport::RandomBytes(size, 9);
        ASSERT_TRUE(WriteFile(path, bytes, 0666));
        std::array<char, 512> name{};
        CopyField(name, path);
        std::string copied;
        ::testing::internal::CaptureStdout();
        {
            PrivateDir dir;
            const int rc = UsePrivatePackage(name, dir);
            copied = FieldText(name);
            if (size < 100000) {
                EXPECT_EQ(rc, 0);
                EXPECT_TRUE(copied.starts_with("/tmp/update.") && copied.ends_with("/Program.bin"))
                    << copied;
                EXPECT_TRUE(testsupport::ReadFile(copied) == bytes);
                struct stat st {};
                EXPECT_EQ(stat(copied.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_EQ(stat(dir.Path().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0700u);
            } else {
                EXPECT_EQ(rc, -3);
                EXPECT_EQ(copied, path);
            }
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (size < 100000) {
            EXPECT_THAT(out, HasSubstr("package " + path +
                                       " can be changed by another user: working on " + copied));
            EXPECT_FALSE(FileExists(copied)) << "the private directory goes with its holder";
        } else {
            EXPECT_THAT(out, HasSubstr("no room in /tmp for the private copy of package " + path +
                                       " (190000 bytes, "));
        }
        std::string left;
        RunCommand("ls /tmp", &left);
        EXPECT_THAT(left, testing::Not(HasSubstr("update.")));
    }
    // A package no one else can change stays where it is.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::array<char, 512> name{};
    CopyField(name, path);
    PrivateDir dir;
    EXPECT_EQ(UsePrivatePackage(name, dir), 0);
    EXPECT_EQ(FieldText(name), path);
    EXPECT_FALSE(dir);
}
