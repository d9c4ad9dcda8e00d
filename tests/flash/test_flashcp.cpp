// flashcp on the sandbox's simulated MTD partitions (board: boards/mtd_applets).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "flash/flash_eraseall.h"
#include "flash/flashcp.h"
#include "tests/flash/applet_capture.h"
#include "tests/support/test_support.h"

using testsupport::AppletRun;
using testsupport::RunApplet;

namespace {

constexpr char kNor[] = "/dev/mtd1";   // NOR, 1 MiB, 64 KiB blocks
constexpr char kNand[] = "/dev/mtd5";  // NAND, 1 MiB, 128 KiB blocks
constexpr size_t kNorBlock = 0x10000;

std::string Erased(size_t size) {
    return std::string(size, '\xff');
}

// Erases both partitions before each case through the flash_eraseall applet, so a fault in that
// applet fails these cases as well. Checks for 0xFF behind the copied data rely on this start
// state.
class Flashcp : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every case starts from erased partitions.
        for (const char* dev : {kNor, kNand}) {
            const AppletRun run = RunApplet(FlashEraseallMain, {"flash_eraseall", dev});
            ASSERT_EQ(run.Status, 0) << run.Err;
        }
    }
    // Writes the data under /tmp and returns the path, so a call can stand inside an argument
    // list. A case that reuses a name replaces the file. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    std::string Image(const std::string& name, const std::string& data) {
        const std::string path = "/tmp/" + name;
        EXPECT_TRUE(testsupport::WriteFile(path, data));
        return path;
    }
};

TEST_F(Flashcp, CopiesAWholeFileWithProgressLines) {
    const std::string data = testsupport::RandomBytes(20000, 7);
    const std::string file = Image("k20000.bin", data);
    const AppletRun run = RunApplet(FlashcpMain, {"flashcp", file, kNor});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    // The 20000 bytes go in chunks of 8 KiB: 8192, 8192 and 3616. Each line is printed before its
    // chunk and counts what is already done, so the last one shows 16 and no line reaches 100%.
    // Sizes are cut to whole KiB, 20000 / 1024 to 19, and percentages likewise, 8/19 to 42.
    EXPECT_EQ(run.Out,
              "\rErasing block: 1/1 (100%) \n"
              "\rWriting kb: 0/19 (0%) \rWriting kb: 8/19 (42%) \rWriting kb: 16/19 (84%) \n"
              "\rVerifying kb: 0/19 (0%) \rVerifying kb: 8/19 (42%) "
              "\rVerifying kb: 16/19 (84%) \n");
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0, data.size()) == data);
    // The file fills only part of the one erased block; the rest must read as erased.
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 20000, kNorBlock - 20000) ==
                Erased(kNorBlock - 20000));
}

TEST_F(Flashcp, CopiesARangeToAnOffsetGivenInAnyBase) {
    const std::string data = testsupport::RandomBytes(0x30000, 3);
    const std::string file = Image("range.bin", data);
    // Hexadecimal, octal (0200000 = 0x10000) and decimal; a later -o wins.
    const AppletRun run = RunApplet(FlashcpMain, {"flashcp", "-o", "0x80000", "-g", "0x1000", "-l",
                                                  "70000", "-o", "0200000", file, kNor});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // The range runs from 65536 to 135536 and so passes the block border at 131072: two blocks are
    // erased for 70000 bytes, although one block holds 65536.
    EXPECT_TRUE(run.Out.starts_with("\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n"))
        << run.Out;
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0, kNorBlock) == Erased(kNorBlock));
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0x10000, 70000) == data.substr(0x1000, 70000));
    // The two erased blocks end at 0x30000, or 196608, which leaves 61072 bytes behind the copied
    // range.
    const size_t tail = 0x30000 - (0x10000 + 70000);
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0x10000 + 70000, tail) == Erased(tail));
}

TEST_F(Flashcp, ReplacesOnlyTheBlocksTheRangeCovers) {
    // Fills two blocks with known data, so that both a kept block and a replaced one can be told
    // apart from erased flash.
    const std::string first = testsupport::RandomBytes(2 * kNorBlock, 1);
    ASSERT_EQ(RunApplet(FlashcpMain, {"flashcp", Image("first.bin", first), kNor}).Status, 0);
    const std::string second = testsupport::RandomBytes(100, 9);
    const AppletRun run =
        RunApplet(FlashcpMain, {"flashcp", "-o", "65536", Image("second.bin", second), kNor});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0, kNorBlock) == first.substr(0, kNorBlock));
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, kNorBlock, 100) == second);
    // Erasing works on whole blocks: copying 100 bytes also wipes the other 65436 bytes of that
    // block, and the old data there is not put back.
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, kNorBlock + 100, kNorBlock - 100) ==
                Erased(kNorBlock - 100));
}

TEST_F(Flashcp, EmptyFileTouchesNothing) {
    const std::string first = testsupport::RandomBytes(kNorBlock, 5);
    ASSERT_EQ(RunApplet(FlashcpMain, {"flashcp", Image("first.bin", first), kNor}).Status, 0);
    const AppletRun run = RunApplet(FlashcpMain, {"flashcp", Image("empty.bin", ""), kNor});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // One newline closes each of the three passes, erasing, writing and verifying, even though
    // none of them had a step to report.
    EXPECT_EQ(run.Out, "\n\n\n");
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0, kNorBlock) == first);
}

TEST_F(Flashcp, FileOffsetWithoutLengthReadsPastTheEnd) {
    const std::string first = testsupport::RandomBytes(kNorBlock, 5);
    ASSERT_EQ(RunApplet(FlashcpMain, {"flashcp", Image("first.bin", first), kNor}).Status, 0);
    const AppletRun run = RunApplet(
        FlashcpMain,
        {"flashcp", "-g", "100", Image("short.bin", testsupport::RandomBytes(1000, 2)), kNor});
    // Only 900 of the 1000 bytes lie behind offset 100, yet the applet asks for more than that and
    // stops. Callers that give -g need a fitting -l as well.
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: short read\n");
    // The block was erased before the read failed.
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0, kNorBlock) == Erased(kNorBlock));
}

TEST_F(Flashcp, MisalignedFlashOffsetFailsTheFirstErase) {
    // An offset beyond 32 bits stands for the largest one, as on the 32-bit
    // recorder, and never wraps around to the partition's start; a negative
    // one wraps as its strtoul makes it.
    const struct {
        const char* offset;
        const char* shown;
    } cases[] = {{"0x100", "0x100"}, {"0x100000000", "0xffffffff"}, {"-2", "0xfffffffe"}};
    for (const auto& c : cases) {
        const AppletRun run = RunApplet(
            FlashcpMain,
            {"flashcp", "-o", c.offset, Image("a.bin", testsupport::RandomBytes(10, 1)), kNor});
        EXPECT_EQ(run.Status, 1) << c.offset;
        EXPECT_EQ(run.Out, "\rErasing block: 1/1 (100%) ") << c.offset;
        EXPECT_EQ(run.Err, std::string("update: erase error at ") + c.shown +
                               " on /dev/mtd1 (error Invalid argument)\n");
        EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0, kNorBlock) == Erased(kNorBlock));
    }
}

TEST_F(Flashcp, WriteErrorNamesTheOffsetWithinTheRange) {
    // The fault lies at 0x12000 on the partition, which is 0x2000 within a range that starts at
    // 0x10000. That is where the second 8 KiB chunk begins, so the first chunk is written and the
    // progress stands at 8 of 16.
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", "mtd1 write fail 0x12000\n"));
    const AppletRun run = RunApplet(
        FlashcpMain,
        {"flashcp", "-o", "0x10000", Image("w.bin", testsupport::RandomBytes(0x4000, 6)), kNor});
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", ""));
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err,
              "update: write error at 0x2000 on /dev/mtd1, write returned -1 "
              "(error Input/output error)\n");
    EXPECT_TRUE(run.Out.ends_with("\rWriting kb: 8/16 (50%) ")) << run.Out;
}

// A bit that reads back wrong in the verify pass: the mismatch names the
// chunk's offset within the range; the flash itself holds the data.
TEST_F(Flashcp, VerificationMismatchNamesTheChunkWithinTheRange) {
    // 0x12345 falls into the chunk from 0x12000 to 0x13fff, so the message gives the chunk's
    // start, 0x2000, and not 0x2345.
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", "mtd1 read flip 0x12345\n"));
    const std::string data = testsupport::RandomBytes(0x4000, 8);
    const AppletRun run =
        RunApplet(FlashcpMain, {"flashcp", "-o", "0x10000", Image("v.bin", data), kNor});
    // The fault must be gone before the partition is read back below, or the test's own read could
    // meet it.
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", ""));
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: verification mismatch at 0x2000\n");
    EXPECT_TRUE(run.Out.ends_with("\rVerifying kb: 8/16 (50%) ")) << run.Out;
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0x10000, data.size()) == data);
    // The event proves that the flip took place, which ties the reported mismatch to this fault.
    EXPECT_NE(testsupport::ReadFile("/sim/events").find("fault mtd1 read flip 0x12345\n"),
              std::string::npos);
}

TEST_F(Flashcp, WritesNandPartitionsToo) {
    // One full block of 0x20000 and 0x1000 bytes more, so the second block is erased for a small
    // remainder.
    const std::string data = testsupport::RandomBytes(0x21000, 4);  // two 128 KiB blocks
    const AppletRun run = RunApplet(FlashcpMain, {"flashcp", Image("nand.bin", data), kNand});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(run.Out.starts_with("\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n"))
        << run.Out;
    EXPECT_TRUE(testsupport::ReadFileRange(kNand, 0, data.size()) == data);
}

TEST_F(Flashcp, RefusesWhatIsNoMtdDevice) {
    // Unlike a regular file, /dev/null is a character device, and it gets the same refusal.
    const AppletRun run = RunApplet(FlashcpMain, {"flashcp", Image("a.bin", "abc"), "/dev/null"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "update: /dev/null is not a MTD flash device\n");
}

TEST_F(Flashcp, RunsAsAnAppletOfTheTool) {
    const std::string data = testsupport::RandomBytes(50000, 8);
    std::string out;
    // Runs the tool itself, so the choice of the applet by name is covered too. The 50000 bytes
    // fit into one NOR block.
    const int status = testsupport::RunCommand(
        testsupport::ToolPath() + " flashcp " + Image("tool.bin", data) + " /dev/mtd1", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(testsupport::ReadFileRange(kNor, 0, data.size()) == data);
}

}  // namespace
