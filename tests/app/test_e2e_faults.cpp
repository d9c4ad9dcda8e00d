// What a small recorder meets first: a flash write that fails half-way, and
// a /tmp too small for the tool, the package copy or the customisation
// archive. Each is reported and ends in the reboot, never taken for success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runtime/device.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::ReadFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";
constexpr char kFaults[] = "/sim/faults";

size_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Gives /tmp (the recorder's RAM) a size in KiB.
void SizeTmp(size_t kib) {
    ASSERT_EQ(testsupport::RunCommand("mount -o remount,size=" + std::to_string(kib) + "k /tmp"),
              0);
}

class Fault : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(300000, 60, 41));
        images_->Custom = testsupport::RandomBytes(2 * 1024 * 1024, 42);
    }
    static void TearDownTestSuite() { delete images_; }
    void SetUp() override {
        e2e::PrepareDevice();
        e2e::EraseFlash();
    }
    void TearDown() override {
        testsupport::WriteFile(kFaults, "");
        SizeTmp(256 * 1024);
    }
    static e2e::Images* images_;
};
e2e::Images* Fault::images_ = nullptr;

TEST_F(Fault, FlashWriteFailsHalfWay) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    ASSERT_TRUE(testsupport::WriteFile(kFaults, "mtd5 write fail\n"));
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
    EXPECT_EQ(r.Status, 255) << r.Out;
    // The kernel before it stays written; stage 2 and then stage 1 fail and
    // reboot, -wait notwithstanding.
    EXPECT_TRUE(e2e::KernelWritten(*images_));
    EXPECT_NE(r.Out.find("update failed! please try again!, ulRet=-1\n"), std::string::npos);
    EXPECT_NE(r.Out.find("update failed! please try again!, ulRet=255\n"), std::string::npos)
        << e2e::OutTail(r);
    EXPECT_EQ(CountLines(r.Out, "Update failed. System reboot soon..."), 2);
    EXPECT_EQ(e2e::RebootSequences(r.Events), 2) << r.Events;
    EXPECT_EQ(r.Out.find("success!"), std::string::npos);
    EXPECT_FALSE(testsupport::FileExists(device::kUpdateRecord));
}

TEST_F(Fault, TmpTooSmall) {
    const size_t tool = FileSize(testsupport::ToolPath());
    e2e::PackageRecipe with_custom;
    with_custom.Custom = true;
    ASSERT_EQ(e2e::BuildPackage(*images_, with_custom, kUsbPackage), 0);
    const size_t package = FileSize(kUsbPackage);
    ASSERT_GT(tool, 0u);
    struct Case {
        const char* name;
        size_t tmp_bytes;
        int status;
        const char* shown;
        int reboots;
    };
    const Case cases[] = {
        // Room for the RAM copy of the running tool, not for the packaged one
        // (half a tool spare, whatever the build's size).
        {"the packaged tool", tool + tool / 2, 250, "update failed! please try again!, ulRet=-6\n",
         1},
        // Room for both tools, not for the package's copy.
        {"the package copy", 2 * tool + package / 2, 1,
         "update failed! please try again!, ulRet=1\n", 1},
        // Room for the package too, not for its customisation archive:
        // stage 2 fails, then stage 1.
        {"the customisation archive", 2 * tool + package + images_->Custom.size() / 2, 250,
         "update failed! please try again!, ulRet=250\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::PrepareDevice();
        SizeTmp(c.tmp_bytes / 1024);
        const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
        SizeTmp(256 * 1024);
        EXPECT_EQ(r.Status, c.status) << e2e::OutTail(r);
        EXPECT_NE(r.Out.find(c.shown), std::string::npos);
        EXPECT_TRUE(e2e::NoFlashWrite(r.Events));
        EXPECT_EQ(e2e::RebootSequences(r.Events), c.reboots) << r.Events;
        EXPECT_EQ(r.Out.find("success!"), std::string::npos);
    }
    EXPECT_NE(ReadFile(device::kUpdateLog).find("update unpack custom file failed."),
              std::string::npos);
}

}  // namespace
