// The flashcp and flash_eraseall applets on plain files: option handling and
// the refusals that come before any MTD request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/flash_eraseall.h"
#include "flash/flashcp.h"
#include "tests/flash/applet_capture.h"
#include "tests/support/test_support.h"

using testsupport::AppletRun;
using testsupport::RunApplet;

namespace {

// The expected text for an applet started as "flashcp"; the word after "Usage:" follows argv[0],
// so another start name needs its own text.
const char kUsage[] = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

// Gives each case a directory with a 20000-byte image of 'x' and a regular file of 65536 bytes of
// 0xFF in the place of a device. Image bytes copied into that file by mistake would show, since
// they differ from its filling. The ASSERTs in SetUp keep a case from running on missing files.
class FlashAppletsHost : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("flash_applets");
        ASSERT_FALSE(dir_.empty());
        image_ = dir_ + "/image.bin";
        fake_device_ = dir_ + "/mtd4";
        ASSERT_TRUE(testsupport::WriteFile(image_, std::string(20000, 'x')));
        ASSERT_TRUE(testsupport::WriteFile(fake_device_, std::string(65536, '\xff')));
    }
    std::string dir_;
    std::string image_;
    std::string fake_device_;
};

TEST_F(FlashAppletsHost, FlashcpRefusesBadOptionsWithTheUsageLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"flashcp", "-v", "a", "b"},      // shown in the usage, yet not accepted
        {"flashcp", "-h"},                //
        {"flashcp", "-x", "a", "b"},      // unknown option
        {"flashcp", "a", "b", "-g"},      // option without its value
        {"flashcp", "-l", "10", "only"},  // no device
    };
    for (const auto& args : cases) {
        // Each option list runs in its own child, so parsing state that one run leaves in globals
        // cannot reach the next.
        const AppletRun run = RunApplet(FlashcpMain, args);
        EXPECT_EQ(run.Status, 1) << args[1];
        EXPECT_EQ(run.Err, kUsage) << args[1];
        EXPECT_EQ(run.Out, "") << args[1];
    }
}

TEST_F(FlashAppletsHost, FlashcpUsageNamesTheWordItWasStartedUnder) {
    const AppletRun run = RunApplet(FlashcpMain, {"/tmp/busybox", "-h"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "Usage: /tmp/busybox [-v] -g file_offset -l file_length -o flash_offset\n");
}

TEST_F(FlashAppletsHost, FlashcpNamesThePathItCannotOpen) {
    const std::string missing = dir_ + "/missing.bin";
    // Each half of this test makes just one of the two paths bad, so the path in the message tells
    // which open failed.
    AppletRun run = RunApplet(FlashcpMain, {"flashcp", missing, fake_device_});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: can't open '" + missing + "' (error No such file or directory)\n");

    // The directory is missing as well, so even an open that creates files would fail with the
    // same error.
    const std::string no_device = dir_ + "/nodir/mtd9";
    run = RunApplet(FlashcpMain, {"flashcp", image_, no_device});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err,
              "update: can't open '" + no_device + "' (error No such file or directory)\n");
}

TEST_F(FlashAppletsHost, FlashcpRefusesARegularFileAsDeviceAndLeavesItAlone) {
    // The image and the options are valid here, which leaves the kind of the target as the reason
    // for the refusal.
    const AppletRun run = RunApplet(FlashcpMain, {"flashcp", "-o", "0x100", image_, fake_device_});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: " + fake_device_ + " is not a MTD flash device\n");
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(testsupport::ReadFile(fake_device_), std::string(65536, '\xff'));
}

TEST_F(FlashAppletsHost, FlashEraseallRefusesWhatItCannotOpenOrIsNoCharDevice) {
    // The extra operand brings no usage line: the applet goes on to check the first path.
    AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", fake_device_, "ignored"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: " + fake_device_ + ": not a char device\n");
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(testsupport::ReadFile(fake_device_), std::string(65536, '\xff'));

    const std::string missing = dir_ + "/mtd9";
    run = RunApplet(FlashEraseallMain, {"flash_eraseall", missing});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: can't open '" + missing + "' (error No such file or directory)\n");

    // With no operand at all the usage line appears, and no path is named.
    run = RunApplet(FlashEraseallMain, {"flash_eraseall"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "Usage: flash_eraseall device\n");
}

}  // namespace
