// flash_eraseall on the sandbox's simulated MTD partitions (board: boards/mtd_applets).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "flash/flash_eraseall.h"
#include "tests/flash/applet_capture.h"
#include "tests/support/test_support.h"

using testsupport::AppletRun;
using testsupport::RunApplet;

namespace {

constexpr size_t kMiB = 0x100000;

// Clears every byte of the partition to 0x00 (a write can only clear bits).
void Dirty(const char* dev, size_t size) {
    const int fd = open(dev, O_RDWR);
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_GE(fd, 0) << dev;
    const std::string zeros(size, '\0');
    EXPECT_EQ(pwrite(fd, zeros.data(), size, 0), static_cast<ssize_t>(size));
    close(fd);
}

// True when the size bytes at offset all hold value (kept short in failures).
bool Holds(const char* dev, off_t offset, size_t size, char value) {
    // The comparison includes the length, so a read that returns fewer than size bytes also counts
    // as false.
    const std::string got = testsupport::ReadFileRange(dev, offset, size);
    return got == std::string(size, value);
}

// Builds the line for 128 KiB blocks only; the NOR case spells out its 64 KiB lines itself. The
// offset is hexadecimal without a prefix, and the percentage is padded to two places, so 0 is
// printed as " 0%".
std::string Progress(unsigned offset, unsigned percent) {
    char line[80];
    snprintf(line, sizeof line, "\rErasing 128 Kibyte @ %x - %2u%% complete.", offset, percent);
    return line;
}

TEST(FlashEraseall, ErasesAGoodNandPartitionWithProgressLines) {
    Dirty("/dev/mtd5", kMiB);
    const AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", "/dev/mtd5"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    // 1 MiB in 128 KiB blocks gives eight steps and a closing line at 100. Percentages are cut,
    // not rounded: 0x60000 of 0x100000 is 37.5 and shows as 37.
    const std::string expected = Progress(0x0, 0) + Progress(0x20000, 12) + Progress(0x40000, 25) +
                                 Progress(0x60000, 37) + Progress(0x80000, 50) +
                                 Progress(0xa0000, 62) + Progress(0xc0000, 75) +
                                 Progress(0xe0000, 87) + Progress(0x100000, 100) + "\n";
    EXPECT_EQ(run.Out, expected);
    EXPECT_TRUE(Holds("/dev/mtd5", 0, kMiB, '\xff'));
}

TEST(FlashEraseall, SkipsABadBlockWithoutErasingIt) {
    Dirty("/dev/mtd4", kMiB);
    const AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", "/dev/mtd4"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::string expected =
        Progress(0x0, 0) + Progress(0x20000, 12) + "update: \nSkipping bad block at 0x00040000\n" +
        Progress(0x60000, 37) + Progress(0x80000, 50) + Progress(0xa0000, 62) +
        Progress(0xc0000, 75) + Progress(0xe0000, 87) + Progress(0x100000, 100) + "\n";
    EXPECT_EQ(run.Out, expected);
    EXPECT_TRUE(Holds("/dev/mtd4", 0, 0x40000, '\xff'));
    // The bad block still holds the zeros from Dirty, which proves that no erase reached it, while
    // the blocks on both sides read 0xFF.
    EXPECT_TRUE(Holds("/dev/mtd4", 0x40000, 0x20000, '\0'));
    EXPECT_TRUE(Holds("/dev/mtd4", 0x60000, 0xa0000, '\xff'));
}

TEST(FlashEraseall, NorWithoutBadBlockSupportErasesEveryBlock) {
    Dirty("/dev/mtd1", kMiB);
    const AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", "/dev/mtd1"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out.find("Skipping"), std::string::npos);
    EXPECT_TRUE(
        run.Out.ends_with("\rErasing 64 Kibyte @ f0000 - 93% complete."
                          "\rErasing 64 Kibyte @ 100000 - 100% complete.\n"))
        << run.Out;
    EXPECT_TRUE(Holds("/dev/mtd1", 0, kMiB, '\xff'));
}

TEST(FlashEraseall, NandWithoutBadBlockSupportErasesNothing) {
    Dirty("/dev/mtd6", kMiB);
    const AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", "/dev/mtd6"});
    EXPECT_EQ(run.Status, 1);
    // Empty output shows that the bad block check comes before the first progress line, and the
    // zeros below show that it comes before the first erase.
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "update: bad block check not available\n");
    EXPECT_TRUE(Holds("/dev/mtd6", 0, kMiB, '\0'));
}

TEST(FlashEraseall, StopsAtTheFirstFailingErase) {
    Dirty("/dev/mtd5", kMiB);
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", "mtd5 erase fail 0x60000\n"));
    const AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", "/dev/mtd5"});
    // The fault is cleared before the checks, so that a failing one cannot leave it behind for
    // later tests.
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", ""));
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: ioctl 0x40084d02 failed (error Input/output error)\n");
    // The progress line for a block is printed before its erase, so the failing block is the last
    // one named.
    EXPECT_TRUE(run.Out.ends_with(Progress(0x60000, 37))) << run.Out;
    // Three blocks of 0x20000 were erased before the fault; the failing block and the four behind
    // it keep their zeros.
    EXPECT_TRUE(Holds("/dev/mtd5", 0, 0x60000, '\xff'));
    EXPECT_TRUE(Holds("/dev/mtd5", 0x60000, 0xa0000, '\0'));
}

TEST(FlashEraseall, NamesTheFailingRequest) {
    // /dev/null is a character device, so it passes the check that turns regular files away and
    // fails only at the first MTD request.
    const AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", "/dev/null"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n");
}

TEST(FlashEraseall, RunsAsAnAppletOfTheTool) {
    Dirty("/dev/mtd4", kMiB);
    std::string out;
    // Goes through the tool's command line instead of calling FlashEraseallMain, so it also covers
    // the choice of the applet by name.
    const int status =
        testsupport::RunCommand(testsupport::ToolPath() + " flash_eraseall /dev/mtd4", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\rErasing 128 Kibyte @ 100000 - 100% complete.\n"), std::string::npos)
        << out;
    // Only the two blocks before the bad one at 0x40000 are compared.
    EXPECT_TRUE(Holds("/dev/mtd4", 0, 0x40000, '\xff'));
}

}  // namespace
