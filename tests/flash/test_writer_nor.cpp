// The flash writers on a NOR board: every image goes to the whole chip at its
// flash offset through flashcp, with up to ten tries; the end-of-run unlock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "flash/layout.h"
#include "flash/writer.h"
#include "runtime/log.h"
#include "tests/flash/device_board.h"
#include "tests/support/test_support.h"

namespace {

using flashtest::EventsStartingWith;
using flashtest::Outcome;
using testing::HasSubstr;
using testing::Not;
using testsupport::FileExists;
using testsupport::RunCommand;
using testsupport::WriteFile;

constexpr char kLog[] = "/tmp/writer_nor_test.log";
constexpr char kPackage[] = "/tmp/pkg.bin";
// The log checks below spell these in decimal: 0x8000 is 32768 for -g, 0x21000 is 135168 for -l,
// 0x40000 is 262144 for -o.
constexpr uint32_t kFileOffset = 0x8000;
constexpr uint32_t kLength = 0x21000;
constexpr uint32_t kFlashOffset = 0x40000;

// A stand-in for the tool's copy that fails its first two runs with status 3.
constexpr char kFlakyBusybox[] =
    "#!/bin/sh\n"
    "n=$(cat /tmp/flaky.count 2>/dev/null || echo 0)\n"
    "echo $((n + 1)) > /tmp/flaky.count\n"
    "[ \"$n\" -lt 2 ] && exit 3\n"
    "exec /usr/bin/update \"$@\"\n";

// Gives each test a selected layout, an open log, a fresh /tmp/busybox and a random package.
// Faults are cleared on both sides of a test because some tests leave one set when they end.
class NorWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(UPDATE_SelectLayout(), 0);
        ASSERT_EQ(OpenUpdateLog(kLog), 0);
        // The package writer runs flashcp through /tmp/busybox, so the tool is copied there again
        // for each test; one test replaces it with a script. Removing the counter makes that
        // script start from zero.
        ASSERT_EQ(RunCommand("rm -f /tmp/busybox /tmp/flaky.count && "
                             "cp /usr/bin/update /tmp/busybox"),
                  0);
        // 0x50000 bytes leave room for the image, which ends at 0x8000 + 0x21000 = 0x29000.
        package_ = testsupport::RandomBytes(0x50000, 3);
        ASSERT_TRUE(WriteFile(kPackage, package_));
        flashtest::ClearFaults();
    }
    void TearDown() override {
        flashtest::ClearFaults();
        CloseUpdateLog();
    }

    // Runs the package writer inside Observe, which yields its result together with the log text
    // and device events that the tests check. The device and the flash offset are passed
    // separately, so a test can make them disagree.
    Outcome Package(const char* device, uint32_t flashOffset = kFlashOffset) {
        return flashtest::Observe(kLog, [&] {
            return UPDATE_WriteFlash(device, kPackage, 0xA00000, kFlashNor, kFileOffset, kLength,
                                     flashOffset);
        });
    }

    // Reads the whole-chip device at kFlashOffset, so it only shows images written with the
    // default offset.
    std::string OnChip(uint32_t length = kLength) const {
        return testsupport::ReadFileRange("/dev/mtd0", kFlashOffset, length);
    }

    std::string package_;
};

TEST_F(NorWriterTest, KernelGoesToTheWholeChipAtItsFlashOffset) {
    const Outcome o = Package("/dev/mtd4");
    EXPECT_EQ(o.Result, 0);
    EXPECT_THAT(o.Log, HasSubstr("Begin write flash, mtd:/dev/mtd4\n"));
    EXPECT_THAT(o.Log, HasSubstr("cmd /tmp/busybox flashcp -g 32768 -l 135168 -o 262144 "
                                 "/tmp/pkg.bin /dev/mtd0, part /dev/mtd4\n"));
    EXPECT_THAT(o.Log, HasSubstr("Write flash over.\n"));
    // The erase must be recorded against the chip, mtd0, although the caller named mtd4. The
    // trailing space keeps the prefix from matching a longer device number.
    EXPECT_FALSE(EventsStartingWith(o.Events, "mtd erase mtd0 ").empty());
    EXPECT_TRUE(EventsStartingWith(o.Events, "mtd erase mtd4").empty());
    EXPECT_TRUE(flashtest::SameBytes(OnChip(), package_.substr(kFileOffset, kLength)));
    // The kernel partition is the chip's window at that offset.
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd4", 0, kLength),
                                     package_.substr(kFileOffset, kLength)));
}

// The flash offset decides where an image lands, not the device: a wrong one
// puts the kernel into its neighbour and leaves the kernel partition as it was.
TEST_F(NorWriterTest, AWrongFlashOffsetLandsInTheNeighbour) {
    // Taken before the write so that the kernel partition can be compared with itself afterwards.
    const std::string kernelBefore = testsupport::ReadFileRange("/dev/mtd4", 0, kLength);
    // 0x340000 is where mtd5's window starts, so the image covers 0x340000 to 0x361000 of the
    // chip, which reads back as the first 0x21000 bytes of mtd5.
    const Outcome o = Package("/dev/mtd4", 0x340000);
    EXPECT_EQ(o.Result, 0);
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd5", 0, kLength),
                                     package_.substr(kFileOffset, kLength)));
    EXPECT_TRUE(testsupport::ReadFileRange("/dev/mtd4", 0, kLength) == kernelBefore);
}

TEST_F(NorWriterTest, FlashcpThatFailsTwiceIsRetried) {
    // The script reads 0, then 1, and exits with 3 both times; the third run reads 2 and hands its
    // arguments to the real tool. That leaves 3 in the counter file.
    ASSERT_TRUE(WriteFile("/tmp/busybox", kFlakyBusybox, 0755));
    const Outcome o = Package("/dev/mtd5");
    EXPECT_EQ(o.Result, 0);
    EXPECT_THAT(o.Log, HasSubstr("NOR flash write failed[0] error [3]\n"));
    EXPECT_THAT(o.Log, HasSubstr("NOR flash write failed[1] error [3]\n"));
    EXPECT_THAT(o.Log, Not(HasSubstr("failed[2]")));
    EXPECT_THAT(o.Log, HasSubstr("Write flash over.\n"));
    EXPECT_EQ(testsupport::ReadFile("/tmp/flaky.count"), "3\n");
    // One pause follows each of the two failed runs; the successful third run adds none.
    EXPECT_EQ(flashtest::EventsStartingWith(o.Events, "sleep ").size(), 2u);
    // The device named was mtd5, yet the bytes are at kFlashOffset, since the offset alone places
    // them.
    EXPECT_TRUE(flashtest::SameBytes(OnChip(), package_.substr(kFileOffset, kLength)));
}

TEST_F(NorWriterTest, FlashcpThatAlwaysFailsGivesUpAfterTenTries) {
    // The fault stays set, so every try fails at its erase and flashcp exits with 1, the number in
    // each log line. Tries are numbered from 0, so the tenth is failed[9].
    flashtest::AddFault("mtd0 erase fail");
    const Outcome o = Package("/dev/mtd4");
    EXPECT_EQ(o.Result, -1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(o.Log,
                    HasSubstr("NOR flash write failed[" + std::to_string(i) + "] error [1]\n"));
    }
    EXPECT_THAT(o.Log, HasSubstr("NOR flash write final failed.\n"));
    EXPECT_THAT(o.Log, Not(HasSubstr("Write flash over.")));
    // A pause between tries, none after the last one.
    EXPECT_EQ(flashtest::TriesAndPauses(o.Events, "mtd erase mtd0 "), "TPTPTPTPTPTPTPTPTPT");
}

TEST_F(NorWriterTest, ConfigClearsTheRuntimeCopyThroughTheShell) {
    // The file must exist beforehand, or its absence after the call would prove nothing.
    ASSERT_EQ(RunCommand("mkdir -p /var/runtime/cfg && echo x > /var/runtime/cfg/a"), 0);
    const Outcome o = Package("/dev/mtd3");
    EXPECT_EQ(o.Result, 0);
    EXPECT_FALSE(FileExists("/var/runtime/cfg/a"));
    EXPECT_THAT(o.Log, HasSubstr("cmd rm -rf /var/runtime/*, part /dev/mtd3\n"));
    EXPECT_THAT(o.Log, HasSubstr("Write flash over.\n"));
    // The prefix names no device, so an erase on any partition would fail this check: for the
    // config partition the package writer only removes the runtime files.
    EXPECT_TRUE(EventsStartingWith(o.Events, "mtd erase").empty());
}

TEST_F(NorWriterTest, FileWriterUsesTheDeviceBusybox) {
    // The file holds just the image, so it is read from offset 0, and -g is 0 in the expected
    // command.
    ASSERT_TRUE(WriteFile("/tmp/uImage", package_.substr(0, kLength)));
    auto file = [&](const char* device) {
        return flashtest::Observe(kLog, [&] {
            return UPDATE_WriteFlashFile(device, "/tmp/uImage", 0xA00000, kFlashNor, 0, kLength,
                                         kFlashOffset);
        });
    };
    const Outcome kernel = file("/dev/mtd4");
    EXPECT_EQ(kernel.Result, 0);
    EXPECT_THAT(kernel.Log, HasSubstr("/bin/busybox flashcp -g 0 -l 135168 -o 262144 "
                                      "/tmp/uImage /dev/mtd0\n"));
    EXPECT_THAT(kernel.Log, Not(HasSubstr("cmd ")));
    EXPECT_TRUE(flashtest::SameBytes(OnChip(), package_.substr(0, kLength)));

    // Config: the partition itself is erased, that window of the chip only.
    ASSERT_EQ(RunCommand("printf cfg | dd of=/dev/mtd3 && printf prg | dd of=/dev/mtd5"), 0);
    // The same kFlashOffset is passed as for the kernel, but the config branch erases the named
    // device and does not use the offset to place anything.
    const Outcome config = file("/dev/mtd3");
    EXPECT_EQ(config.Result, 0);
    EXPECT_THAT(config.Log, HasSubstr("/bin/busybox flash_eraseall /dev/mtd3\n"));
    EXPECT_FALSE(EventsStartingWith(config.Events, "mtd erase mtd3 ").empty());
    // mtd3's window runs from 0x740000 for 0xc0000 bytes to the chip's end at 0x800000. Erased NOR
    // reads as 0xFF, so the cfg marker must be gone.
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd0", 0x740000, 0xc0000),
                                     std::string(0xc0000, '\xFF')));
    // mtd5 ends where mtd3 begins; its marker surviving shows that the erase did not take in the
    // rest of the chip.
    EXPECT_EQ(testsupport::ReadFileRange("/dev/mtd5", 0, 3), "prg");
}

TEST_F(NorWriterTest, UnlockTheWholeChip) {
    const PartitionLayout& nor = BuiltInLayouts()[4].Layout;
    // Guards the fixed index: if the table's order changes, the test stops here instead of
    // unlocking with another kind of layout.
    ASSERT_EQ(nor.FlashKind, kFlashNor);
    // The 7 is a result handed in, and it must come back unchanged whether the unlock succeeds or,
    // as below, fails.
    const Outcome o = flashtest::Observe(kLog, [&] { return UnlockFlashForLayout(nor, 7); });
    EXPECT_EQ(o.Result, 7);
    EXPECT_THAT(flashtest::EventsSince(o.Events),
                testing::Contains("mtd unlock mtd0 0x0 0x800000"));
    EXPECT_THAT(o.Log, HasSubstr("unlock flash success!\n"));

    const struct {
        const char* Fault;
        const char* Message;
    } failures[] = {
        {"mtd0 info fail", "failed to get mtd info, error Input/output error\n"},
        {"mtd0 unlock fail", "failed to unlock flash, error Input/output error\n"},
    };
    for (const auto& f : failures) {
        // Without this the first fault would still be set in the second round, and the info step
        // would fail before the unlock was reached.
        flashtest::ClearFaults();
        flashtest::AddFault(f.Fault);
        const Outcome failed =
            flashtest::Observe(kLog, [&] { return UnlockFlashForLayout(nor, 7); });
        EXPECT_EQ(failed.Result, 7) << f.Fault;
        EXPECT_THAT(failed.Log, HasSubstr(f.Message));
        EXPECT_THAT(failed.Log, Not(HasSubstr("unlock flash success!")));
    }
}

}  // namespace

namespace {

// Before anything is erased: a range outside its partition's window of the
// chip or longer than the window (as the device gives them) is refused with the NOR writer's
// failure; one that fits passes without touching the chip.
TEST(NorWriterCheck, RefusesWhatFlashcpWouldRefuseBeforeItsErase) {
    ASSERT_EQ(UPDATE_SelectLayout(), 0);
    ASSERT_EQ(OpenUpdateLog(kLog), 0);
    ASSERT_TRUE(WriteFile(kPackage, testsupport::RandomBytes(0x50000, 4)));
    // The window's device gives its size (mtd1 0x30000, mtd5 0x400000),
    // whatever the layout's entry says.
    const struct {
        const char* device;
        // partSize is the layout's figure, which the device's own size overrides: a length of
        // 0x8001 with partSize 0x8000 is taken because mtd5 has 0x400000 bytes.
        uint32_t partSize, length, flashOffset;
        const char* refusal;  // null: taken
    } cases[] = {
        {"/dev/mtd5", 0xA00000, 0x10000, 0x730000, nullptr},
        // /sys/class/mtd gives the window's place: 0x340000 to 0x740000.
        {"/dev/mtd5", 0xA00000, 0x10000, 0x730001, "is outside its partition's window of the chip"},
        {"/dev/mtd5", 0xA00000, 0x10000, 0x330000, "is outside its partition's window of the chip"},
        {"/dev/mtd1", 0xA00000, 0x30001, 0, "is larger than its partition"},
        {"/dev/mtd5", 0x8000, 0x8001, 0x340000, nullptr},
        {"/dev/mtd5", 0xA00000, 0x50001, 0, "is beyond the end of the file it is read from"},
        {"/dev/mtd5", 0xA00000, 0, 0, "is empty: it would leave the partition erased"},
    };
    // The rows sit on the limits: 0x730000 + 0x10000 ends exactly at mtd5's end, 0x740000, and
    // passes, while one byte further is refused. 0x30001 is one more than mtd1 holds, and 0x50001
    // one more than the package file.
    for (const auto& c : cases) {
        const Outcome o = flashtest::Observe(kLog, [&] {
            return UPDATE_CheckWriteFlash(c.device, kPackage, c.partSize, kFlashNor, 0, c.length,
                                          c.flashOffset);
        });
        EXPECT_EQ(o.Result, c.refusal == nullptr ? 0 : -1) << c.flashOffset;
        if (c.refusal != nullptr) {
            EXPECT_THAT(o.Log, HasSubstr(c.refusal));
            EXPECT_THAT(o.Log, HasSubstr("NOR flash write final failed.\n"));
        }
        // Checked for accepted rows as well: the check neither touches a flash device nor starts a
        // program, so no /tmp/busybox is set up here.
        EXPECT_TRUE(EventsStartingWith(o.Events, "mtd ").empty());
        EXPECT_TRUE(EventsStartingWith(o.Events, "exec ").empty());
    }
    CloseUpdateLog();
}

}  // namespace
