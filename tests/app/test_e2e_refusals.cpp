// Packages the device must refuse: each run writes no flash and ends with
// its code; check-only runs verify a package without installing it.
#include <gtest/gtest.h>

#include <string>

#include "runtime/device.h"
#include "runtime/text.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";

// Changes one byte of a file in place.
void FlipByte(const std::string& path, size_t offset) {
    std::string bytes = ReadFile(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
    ASSERT_TRUE(testsupport::WriteFile(path, bytes));
}
// A byte of the head that neither the version rules nor the CRC read, but
// the signature covers.
constexpr size_t kUnusedHeadByte = 4000;
constexpr size_t kPayloadByte = 5000;

class Refusal : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(200000, 60, 31));
    }
    static void TearDownTestSuite() { delete images_; }
    void SetUp() override { e2e::PrepareDevice(); }
    static e2e::Images* images_;
};
e2e::Images* Refusal::images_ = nullptr;

TEST_F(Refusal, CheckOnlyRuns) {
    struct Case {
        const char* name;
        e2e::PackageRecipe recipe;
        const char* device_inner;
        const char* device_pub;
        size_t flip;  // 0: none
        int code;
        const char* message;
    };
    const auto recipe = [](const char* inner, const char* pub, const char* compat,
                           const char* key) {
        e2e::PackageRecipe s;
        s.Inner = inner;
        s.Pub = pub;
        s.Compat = compat;
        s.Key = key;
        return s;
    };
    const Case cases[] = {
        {"valid", recipe(e2e::kNewInner, e2e::kNewPub, e2e::kBoards, "signer"), e2e::kDeviceInner,
         e2e::kDevicePub, 0, 0, nullptr},
        {"not newer", recipe(e2e::kNewInner, e2e::kDevicePub, e2e::kBoards, "signer"),
         e2e::kDeviceInner, e2e::kDevicePub, 0, -7, "check update valid failed.\n"},
        {"other board", recipe(e2e::kNewInner, e2e::kNewPub, "QKD-OTHER-B", "signer"),
         e2e::kDeviceInner, e2e::kDevicePub, 0, -8, "Board type is not compatible.\n"},
        {"restricted pair", recipe("PQKDV500R002B01", e2e::kNewPub, e2e::kBoards, "signer"),
         "PQKDV500R002B70", e2e::kDevicePub, 0, -13, "check update valid failed.\n"},
        {"restricted version", recipe(e2e::kNewInner, "A1250", e2e::kBoards, "signer"),
         e2e::kDeviceInner, e2e::kDevicePub, 0, -14, "check update valid failed.\n"},
        {"payload changed", recipe(e2e::kNewInner, e2e::kNewPub, e2e::kBoards, "signer"),
         e2e::kDeviceInner, e2e::kDevicePub, kPayloadByte, -9, "update check crc failed.\n"},
        // The device's key cannot even open the signature block.
        {"signed by another key", recipe(e2e::kNewInner, e2e::kNewPub, e2e::kBoards, "other"),
         e2e::kDeviceInner, e2e::kDevicePub, 0, -1,
         "Decrypt sha256 data failed!\nFailed to get Image head.\n"},
        {"head changed", recipe(e2e::kNewInner, e2e::kNewPub, e2e::kBoards, "signer"),
         e2e::kDeviceInner, e2e::kDevicePub, kUnusedHeadByte, -12,
         "update check digital signature failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::PrepareDevice(c.device_inner, c.device_pub);
        ASSERT_EQ(e2e::BuildPackage(*images_, c.recipe, kUsbPackage), 0);
        if (c.flip != 0) {
            FlipByte(kUsbPackage, c.flip);
        }
        const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -check");
        EXPECT_EQ(r.Status, c.code & 0xFF) << r.Out;
        EXPECT_TRUE(e2e::NoFlashWrite(r.Events)) << r.Events;
        EXPECT_EQ(e2e::RebootSequences(r.Events), 0) << r.Events;
        EXPECT_EQ(r.Out.find("Launch update cmd"), std::string::npos);
        EXPECT_FALSE(FileExists(device::kUpdateRecord));
        if (c.code != 0) {
            EXPECT_NE(r.Out.find(c.message), std::string::npos) << r.Out;
            const std::string tail = "err:" + std::to_string(c.code) +
                                     "!\nload or update failed!err:" + std::to_string(c.code) +
                                     "\n";
            EXPECT_NE(r.Out.find(tail), std::string::npos) << r.Out;
        } else {
            EXPECT_EQ(r.Out.find("failed"), std::string::npos) << r.Out;
        }
    }
}

TEST_F(Refusal, TamperedPackageInANormalRun) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    FlipByte(kUsbPackage, kUnusedHeadByte);
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
    EXPECT_EQ(r.Status, 244) << r.Out;  // -12
    EXPECT_NE(r.Out.find("update check digital signature failed.\n"), std::string::npos);
    EXPECT_NE(r.Out.find("err:-12!\nUpdate failed. System reboot soon...\n"), std::string::npos)
        << r.Out;
    EXPECT_TRUE(e2e::NoFlashWrite(r.Events)) << r.Events;
    EXPECT_EQ(e2e::RebootSequences(r.Events), 1);   // also under -wait
    EXPECT_FALSE(FileExists(device::kRamBusybox));  // nothing of it ran
}

// A package whose program image nandwrite -o cannot take: the whole
// two-stage run ends before the first erase, so the kernel is not replaced
// beside an erased program partition.
TEST_F(Refusal, ImageTheWriterWouldRefuseLeavesTheFlashAsItWas) {
    e2e::Images images = *images_;
    images.Program += std::string(100, 'x');
    e2e::EraseFlash();
    ASSERT_EQ(e2e::BuildPackage(images, {}, kUsbPackage), 0);
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
    EXPECT_EQ(r.Status, 255) << e2e::OutTail(r);  // -1, the writer's result
    EXPECT_NE(r.Out.find("refuse to write /dev/mtd5: the image of " +
                         std::to_string(images.Program.size()) +
                         " bytes is not a whole number of pages with their spare bytes\n"
                         "NAND flash write final failed.\n"),
              std::string::npos)
        << e2e::OutTail(r);
    EXPECT_TRUE(e2e::NoFlashWrite(r.Events)) << r.Events;
    EXPECT_FALSE(e2e::KernelWritten(images));
}

// A u-boot run of a package refused by any of its checks leaves every
// partition as it was, the boot environment copies included, although they
// hold a valid environment that the u-boot update would have rewritten. A
// packaged tool of another board's layout (14: its u-boot partition is this
// board's environment) is refused before stage 1 hands over to it.
TEST_F(Refusal, RefusedUbootRunLeavesEveryPartitionAsItWas) {
    const std::string other_tool =
        testsupport::HostPath(UPDATE_LAYOUT_TOOLS_DIR "/update-layout-14");
    e2e::Images bad_program = *images_;
    bad_program.Program += std::string(100, 'x');  // not whole pages with their spare bytes
    struct Case {
        const char* Name;
        e2e::PackageRecipe Recipe;
        const e2e::Images* Images;
        size_t Flip;  // 0: none
        int Code;
        const char* Message;
    };
    const auto recipe = [](const char* pub, const char* compat, bool tool, std::string options) {
        e2e::PackageRecipe r;
        r.Pub = pub;
        r.Compat = compat;
        r.Uboot = true;
        r.Tool = tool;
        r.Options = std::move(options);
        return r;
    };
    const Case cases[] = {
        {"signature", recipe(e2e::kNewPub, e2e::kBoards, true, ""), images_, kUnusedHeadByte, -12,
         "update check digital signature failed."},
        {"not newer", recipe(e2e::kDevicePub, e2e::kBoards, true, ""), images_, 0, -7,
         "check update valid failed."},
        {"other board", recipe(e2e::kNewPub, "QKD-OTHER-B", true, ""), images_, 0, -8,
         "Board type is not compatible."},
        {"program the writer would refuse", recipe(e2e::kNewPub, e2e::kBoards, true, ""),
         &bad_program, 0, -1, "NAND flash write final failed."},
        {"tool of another layout",
         recipe(e2e::kNewPub, e2e::kBoards, false, " --tool " + ShellQuote(other_tool)), images_, 0,
         -1,
         "the package's update tool is built for board layout 14, this board is layout 9: its "
         "stage 2 would write another board's partitions, update refused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        e2e::PrepareDevice();
        // Both copies valid for the small size, as the device leaves them: the
        // rewrite for this package would give them the large one's CRC word.
        ASSERT_TRUE(
            testsupport::WriteFile("/root/env.bin", testsupport::BootEnvCopy(0x80000, 0x1fffc)));
        for (const char* mtd : {device::kEnvPrimary, device::kEnvBackup}) {
            ASSERT_EQ(testsupport::RunCommand(testsupport::ToolPath() + " flashcp /root/env.bin " +
                                              mtd + " >/dev/null"),
                      0);
        }
        ASSERT_EQ(e2e::BuildPackage(*c.Images, c.Recipe, kUsbPackage), 0);
        if (c.Flip != 0) {
            FlipByte(kUsbPackage, c.Flip);
        }
        const auto before = e2e::FlashNodes();
        const e2e::Run r = e2e::RunUpdateOnTerminal("-local /mnt/usb all u-boot -wait", "y");
        EXPECT_EQ(r.Status, c.Code & 0xFF) << e2e::OutTail(r);
        EXPECT_NE(r.Out.find(c.Message), std::string::npos) << e2e::OutTail(r);
        EXPECT_EQ(r.Out.find("envcrc bakenvcrc"), std::string::npos) << e2e::OutTail(r);
        EXPECT_EQ(r.Out.find("Launch update cmd"), std::string::npos) << e2e::OutTail(r);
        EXPECT_TRUE(e2e::NoFlashWrite(r.Events)) << r.Events.substr(0, 4000);
        const auto after = e2e::FlashNodes();
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [path, bytes] : before) {
            EXPECT_TRUE(after.at(path) == bytes) << path << " changed";
        }
    }
}

TEST_F(Refusal, UnrecognisedWordsReachThePackagedToolWordForWord) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -w -newoption 'with blank'");
    // This project's tool does not know the word either: as stage 2 it
    // refuses instead of handing over once more.
    EXPECT_EQ(r.Status, 255) << r.Out;
    const std::string launch =
        "Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/mnt/usb/' 'all' "
        "'-w' '-newoption' 'with blank' -loop)";
    EXPECT_NE(r.Out.find(launch + "\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(launch + " failed\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Usage: update PROTOCOL"), std::string::npos);
    EXPECT_TRUE(e2e::NoFlashWrite(r.Events));
    EXPECT_EQ(e2e::RebootSequences(r.Events), 0);

    // A word list beyond what a command can carry is refused before anything
    // is fetched.
    std::remove(device::kRamBusybox);
    const std::string many = " " + std::string(300, 'x') + " " + std::string(300, 'y');
    const e2e::Run refused = e2e::RunUpdate("-local /mnt/usb all" + many);
    EXPECT_EQ(refused.Status, 255);
    EXPECT_NE(refused.Out.find("Launch update cmd too long\n"), std::string::npos) << refused.Out;
    EXPECT_FALSE(FileExists(device::kRamBusybox));

    // Nor are they handed to a packaged tool of another board's layout.
    e2e::PackageRecipe other;
    other.Tool = false;
    other.Options =
        " --tool " + ShellQuote(testsupport::HostPath(UPDATE_LAYOUT_TOOLS_DIR "/update-layout-14"));
    ASSERT_EQ(e2e::BuildPackage(*images_, other, kUsbPackage), 0);
    const e2e::Run foreign = e2e::RunUpdate("-local /mnt/usb all -w -newoption");
    EXPECT_EQ(foreign.Status, 255) << foreign.Out;
    EXPECT_NE(foreign.Out.find("the package's update tool is built for board layout 14, this "
                               "board is layout 9"),
              std::string::npos)
        << foreign.Out;
    EXPECT_EQ(foreign.Out.find("Launch update cmd"), std::string::npos) << foreign.Out;
    EXPECT_FALSE(FileExists(device::kRamBusybox));
    EXPECT_TRUE(e2e::NoFlashWrite(foreign.Events));
}

}  // namespace
