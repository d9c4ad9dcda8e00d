// Complete two-stage updates from a local package: a package built by
// pkgtool carrying this project's update as its tool, installed by the real
// binary from /mnt/usb (a disk) and from /tmp, checked on the board's flash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/device.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::ReadFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";

class Install : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(700000, 300, 11));
    }
    static void TearDownTestSuite() { delete images_; }
    void SetUp() override { e2e::PrepareDevice(); }

    // Kernel and program on flash byte for byte.
    static void ExpectImagesWritten() {
        EXPECT_TRUE(e2e::KernelWritten(*images_));
        EXPECT_TRUE(e2e::ProgramWritten(*images_));
    }
    static int Records() {
        return CountLines(ReadFile(device::kUpdateRecord), "Previous Verion: TQKDV300R003B03");
    }

    static e2e::Images* images_;
};
e2e::Images* Install::images_ = nullptr;

TEST_F(Install, SignedEncryptedPackageFromUsbInTwoStages) {
    e2e::PackageRecipe recipe;
    ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kUsbPackage), 0);
    const std::string package = ReadFile(kUsbPackage);
    e2e::RecordRates();
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");

    EXPECT_EQ(r.Status, 0) << r.Out;
    ExpectImagesWritten();
    // Stage 1 copied the package off the disk and handed over; stage 2
    // installed, reported and wrote the one record.
    EXPECT_NE(r.Out.find("update relocate /mnt/usb/Program.bin -> /tmp/Program.bin\n"),
              std::string::npos);
    EXPECT_NE(r.Out.find("Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local "
                         "'/tmp' 'all' '-w' -loop)\n"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(CountLines(r.Out, "update all success!"), 1);
    EXPECT_EQ(r.Out.find("System reboot"), std::string::npos);
    EXPECT_EQ(Records(), 1);
    EXPECT_NE(ReadFile(device::kUpdateRecord).find("Upgraded Verion: TQKDV300R003B04\n"),
              std::string::npos);
    EXPECT_EQ(e2e::RebootSequences(r.Events), 0) << r.Events;
    // Stage 1's 20, stage 2's installation, then stage 1 completes.
    EXPECT_EQ(e2e::RatesOf(r.Events), (std::vector<std::string>{"20", "60", "65", "70", "80", "85",
                                                                "99", "100", "99", "100"}));
    // The package on the stick is left as it was; the copy, its link and the
    // tool's package name are gone from /tmp.
    EXPECT_TRUE(ReadFile(kUsbPackage) == package);
    EXPECT_FALSE(FileExists(device::kTmpPackage));
    EXPECT_FALSE(FileExists("/tmp/lnAll.bin"));
    // Both stages logged into the one log.
    const std::string log = ReadFile(device::kUpdateLog);
    EXPECT_NE(log.find("]Start update process: /usr/bin/update -local /mnt/usb all -wait \n"),
              std::string::npos);
    EXPECT_NE(log.find("]Start update process: update -local /tmp all -w -loop \n"),
              std::string::npos)
        << log;
}

// The config write clears the runtime data the device rebuilds; the update
// records there are this recorder's history and stay, with this run's log
// and record. A run cut in the config write left them aside; the next one
// puts them back whatever the board has made since (a new log directory,
// empty or with a newer record): the older records first.
TEST_F(Install, ConfigKeepsTheRecordsAndTheLog) {
    e2e::PackageRecipe recipe;
    recipe.Config = true;
    ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kUsbPackage), 0);
    const std::string earlier =
        "Previous Verion: TQKDV300R003B01\nUpgraded Verion: TQKDV300R003B02\nMon Mar 18 2024\n"
        "Previous Verion: TQKDV300R003B02\nUpgraded Verion: TQKDV300R003B03\nTue Mar 19 2024\n";
    const std::string newer =
        "Previous Verion: TQKDV300R003B02\nUpgraded Verion: TQKDV300R003B00\nWed Mar 20 2024\n";
    const struct {
        const char* Name;
        bool Cut;
        const char* Board;   // what the board made at its start after the cut
        std::string Before;  // the records that must come first, in order
    } cases[] = {
        {"in place", false, "", earlier},
        {"left aside by a cut", true, "", earlier},
        {"left aside, an empty log directory made", true, "mkdir -p /var/runtime/log", earlier},
        {"left aside, a newer record made", true,
         "mkdir -p /var/runtime/log && printf 'Previous Verion: TQKDV300R003B02\\nUpgraded "
         "Verion: TQKDV300R003B00\\nWed Mar 20 2024\\n' >/var/runtime/log/update_record.log",
         earlier + newer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        ASSERT_TRUE(testsupport::WriteFile(device::kUpdateRecord, earlier));
        if (c.Cut) {
            ASSERT_EQ(testsupport::RunCommand("mv /var/runtime/log /var/runtime/.log_kept"), 0);
        }
        if (*c.Board != '\0') {
            ASSERT_EQ(testsupport::RunCommand(c.Board), 0);
        }
        ASSERT_EQ(testsupport::RunCommand("mkdir -p /var/runtime/old"), 0);
        ASSERT_TRUE(testsupport::WriteFile("/var/runtime/old/settings", "x"));

        const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all config -wait");

        EXPECT_EQ(r.Status, 0) << e2e::OutTail(r);
        EXPECT_FALSE(FileExists("/var/runtime/old/settings"));
        EXPECT_FALSE(FileExists("/var/runtime/.log_kept"));
        const std::string records = ReadFile(device::kUpdateRecord);
        EXPECT_EQ(records.rfind(c.Before, 0), 0u) << records;
        EXPECT_EQ(Records(), 1) << records << e2e::OutTail(r);
        EXPECT_EQ(testsupport::CountOf(records, "Previous Verion: "),
                  testsupport::CountOf(c.Before, "Previous Verion: ") + 1);
        if (!c.Cut) {
            // Both stages' lines, from before and after the config write.
            const std::string log = ReadFile(device::kUpdateLog);
            EXPECT_NE(
                log.find("]Start update process: /usr/bin/update -local /mnt/usb all config -wait"),
                std::string::npos)
                << log;
            EXPECT_LT(log.find("loading config...."), log.find("recover localtime files")) << log;
        }
    }
}

// Records left aside by a cut and newer ones made since keep the newest 10
// between them, as an append leaves them, after this run's record.
TEST_F(Install, RecordsPutBackAreTrimmedAsByAnAppend) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    auto record = [](int n) {
        return "Previous Verion: OLD" + std::to_string(n) + "\nUpgraded Verion: NEW" +
               std::to_string(n) + "\nMon Mar 18 2024\n";
    };
    std::string kept, made;
    for (int n = 1; n <= 8; ++n) {
        kept += record(n);
    }
    for (int n = 9; n <= 12; ++n) {
        made += record(n);
    }
    ASSERT_EQ(testsupport::RunCommand("mkdir -p /var/runtime/.log_kept"), 0);
    ASSERT_TRUE(testsupport::WriteFile("/var/runtime/.log_kept/update_record.log", kept));
    ASSERT_TRUE(testsupport::WriteFile(device::kUpdateRecord, made));

    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");

    EXPECT_EQ(r.Status, 0) << e2e::OutTail(r);
    EXPECT_FALSE(FileExists("/var/runtime/.log_kept"));
    std::string newest;
    for (int n = 4; n <= 12; ++n) {
        newest += record(n);
    }
    const std::string records = ReadFile(device::kUpdateRecord);
    EXPECT_EQ(records.rfind(newest, 0), 0u) << records;
    EXPECT_EQ(testsupport::CountOf(records, "Previous Verion: "), 10u) << records;
    EXPECT_EQ(Records(), 1) << records;
}

TEST_F(Install, PackageInTmpEndsInTheRebootSequence) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, device::kTmpPackage), 0);
    const e2e::Run r = e2e::RunUpdate("-local /tmp all");
    EXPECT_EQ(r.Status, 0) << r.Out;
    ExpectImagesWritten();
    // No copy and no file-system test for a package already in RAM.
    EXPECT_EQ(r.Out.find("update relocate"), std::string::npos);
    EXPECT_NE(r.Out.find("update path check bin: /tmp/Program.bin, need: /tmp/Program.bin, "
                         "Relocale: 0 \n"),
              std::string::npos)
        << r.Out;
    const size_t success = r.Out.find("update all success!\n");
    ASSERT_NE(success, std::string::npos);
    EXPECT_NE(r.Out.find("Update success. System reboot now...", success), std::string::npos);
    EXPECT_EQ(e2e::RebootSequences(r.Events), 1) << r.Events;
    EXPECT_EQ(Records(), 1);
    EXPECT_FALSE(FileExists(device::kTmpPackage));
    EXPECT_FALSE(FileExists("/tmp/lnAll.bin"));
}

TEST_F(Install, PlainPackageAndOneWithoutItsTool) {
    struct Case {
        const char* name;
        e2e::PackageRecipe recipe;
        bool hands_over;
    };
    e2e::PackageRecipe plain;
    plain.Encrypt = false;
    e2e::PackageRecipe toolless;
    toolless.Tool = false;
    const Case cases[] = {{"plain", plain, true}, {"without tool", toolless, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::PrepareDevice();
        e2e::EraseFlash();
        ASSERT_EQ(e2e::BuildPackage(*images_, c.recipe, device::kTmpPackage), 0);
        const e2e::Run r = e2e::RunUpdate("-local /tmp all -w");
        EXPECT_EQ(r.Status, 0) << r.Out;
        ExpectImagesWritten();
        EXPECT_EQ(r.Out.find("Launch update cmd") != std::string::npos, c.hands_over);
        EXPECT_EQ(r.Out.find("To decrypt") != std::string::npos, c.recipe.Encrypt);
        // Stage 1 installing itself gives no report and writes no record.
        EXPECT_EQ(CountLines(r.Out, "update all success!"), c.hands_over ? 1 : 0);
        EXPECT_EQ(Records(), c.hands_over ? 1 : 0);
        EXPECT_EQ(e2e::RebootSequences(r.Events), 0);
    }
}

TEST_F(Install, StageTwoOutlastingTheStallLimitDoesNotEndTheRun) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    // Once stage 1 has handed over, its pauses (the watch's polls) become
    // instant while stage 2 keeps the board's real ones: thousands of stage-1
    // polls pass at progress 20 during stage 2. A run that never hands over
    // ends the wait instead of hanging it.
    std::atomic<bool> running{true};
    std::thread speed_up([&running] {
        while (running) {
            if (ReadFile(device::kUpdateLog).find("Launch update cmd (") != std::string::npos) {
                testsupport::WriteFile("/sim/pauses", "instant /tmp/memupdate\n");
                return;
            }
            usleep(5000);
        }
    });
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
    running = false;
    speed_up.join();
    std::remove("/sim/pauses");
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_GT(CountLines(r.Events, "sleep 1"), 2 * 601);
    EXPECT_EQ(r.Out.find("Update failed"), std::string::npos);
    EXPECT_EQ(CountLines(r.Out, "update all success!"), 1);
    ExpectImagesWritten();
}

}  // namespace

// A package that stays where it lies is decrypted there by the first stage 2
// of the run; the u-boot call after it must still meet the package it checks.
// On a stick that is a RAM file system the user's file is left as it was;
// in a folder of /tmp the package keeps its one name.
TEST_F(Install, AllAndUbootFromAPackageAlreadyInRam) {
    constexpr char kTmpFolder[] = "/tmp/stick";
    const struct {
        const char* Name;
        const char* Setup;
        const char* Dir;
        bool Unchanged;  // the user's file is left as it was
    } cases[] = {
        {"stick on a RAM file system", "mount -t tmpfs -o size=64m tmpfs /mnt/usb", "/mnt/usb",
         true},
        {"/tmp itself", "true", "/tmp", false},
        {"folder of /tmp", "mkdir -p -m 0700 /tmp/stick", kTmpFolder, false},
    };
    e2e::PackageRecipe recipe;
    recipe.Uboot = true;
    // The later tests meet /mnt/usb as the disk it was, however a case ends.
    struct Restore {
        ~Restore() { testsupport::RunCommand("umount /mnt/usb 2>/dev/null; rm -rf /tmp/stick"); }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        e2e::EraseFlash();
        const Restore restore;
        ASSERT_EQ(testsupport::RunCommand(c.Setup), 0);
        const std::string path = std::string(c.Dir) + "/Program.bin";
        ASSERT_EQ(e2e::BuildPackage(*images_, recipe, path), 0);
        const std::string package = ReadFile(path);

        const e2e::Run r =
            e2e::RunUpdateOnTerminal(std::string("-local ") + c.Dir + " all u-boot -wait", "y");

        EXPECT_EQ(r.Status, 0) << e2e::OutTail(r);
        ExpectImagesWritten();
        EXPECT_TRUE(e2e::UbootWritten(*images_));
        EXPECT_EQ(r.Out.find("update check crc failed."), std::string::npos) << e2e::OutTail(r);
        if (c.Unchanged) {
            EXPECT_TRUE(ReadFile(path) == package);
        }
        EXPECT_FALSE(FileExists(std::string(c.Dir) + "/lnAll.bin"));
        EXPECT_FALSE(FileExists(std::string(c.Dir) + "/lnUboot.bin"));
    }
}
