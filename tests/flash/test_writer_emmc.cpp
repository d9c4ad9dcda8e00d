// The flash writers on an eMMC board (layout 16's partitions as windows of
// /dev/mmcblk0): dd copies whole blocks from the image's offset into the
// partition and stops at its end, the config shortcut, the "mdc.bin" lookup,
// and the file writer's mmcwrite at the flash offset of the disk.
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
using testsupport::ReadFileRange;
using testsupport::RunCommand;
using testsupport::WriteFile;

// Runs the writers with an eMMC layout handed in by the tests and compares the logged command with
// the bytes that arrive on the disk. Partitions are read back through their own nodes and, in one
// place, through the whole disk, to prove that the data lies at the right offset. The fixture
// prepares a package and clears faults and partition mappings, because a mapping left over would
// send the "mdc.bin" write to another device. Package calls the package writer with layout 16
// unless a test passes changed roles; the last test does the same for the file writer.
constexpr char kLog[] = "/tmp/writer_emmc_test.log";
constexpr char kPackage[] = "/tmp/pkg.bin";
constexpr uint32_t kPackageSize = 0x50000;
constexpr uint32_t kFileOffset = 0x8000;
constexpr uint32_t kLength = 0x21000;
constexpr uint32_t kMiB = 0x100000;

class EmmcWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        // The selected layout is not the one under test: the writes below get theirs as an
        // argument.
        ASSERT_EQ(UPDATE_SelectLayout(), 0);
        ASSERT_EQ(OpenUpdateLog(kLog), 0);
        package_ = testsupport::RandomBytes(kPackageSize, 7);
        ASSERT_TRUE(WriteFile(kPackage, package_));
        flashtest::ClearFaults();
        flashtest::UnmapPartitions();
    }
    void TearDown() override {
        flashtest::ClearFaults();
        CloseUpdateLog();
    }

    Outcome Package(const char* device, uint32_t partSize, const char* source = kPackage,
                    const PartitionLayout& roles = Emmc()) {
        return flashtest::Observe(kLog, [&] {
            return WriteFlashForLayout(roles, device, source, partSize, kFlashEmmc, kFileOffset,
                                       kLength, 0);
        });
    }

    // Static, because it serves as a default argument of Package, and a default argument cannot
    // use a member that needs an object.
    static const PartitionLayout& Emmc() { return BuiltInLayouts()[16].Layout; }

    std::string package_;
};

TEST_F(EmmcWriterTest, DdCopiesWholeBlocksFromTheOffsetIntoThePartition) {
    // Pins the device that the rest of the test relies on, so a changed layout table fails here
    // and not in a puzzling way further down. Other tests in this fixture begin the same way.
    ASSERT_STREQ(Emmc().Slots[kSlotKernel].Device, "/dev/mmcblk0p4");
    // A path with blanks is allowed here, unlike with the NAND commands, because the dd command
    // puts it in quotes.
    ASSERT_EQ(RunCommand("mkdir -p '/tmp/dir with space'"), 0);
    ASSERT_TRUE(WriteFile("/tmp/dir with space/pkg.bin", package_));
    const std::string next = ReadFileRange("/dev/mmcblk0p5", 0, 0x1000);
    // 0xA00000 is 10 MiB, hence count=10 with blocks of 1M. The skip is 32768 bytes and not blocks
    // only because of iflag=skip_bytes. dd is not given the image length: it runs to the package's
    // end and copies 0x50000 - 0x8000 = 0x48000 bytes, more than the 0x21000 asked for.
    const Outcome o = Package("/dev/mmcblk0p4", 0xA00000, "/tmp/dir with space/pkg.bin");
    EXPECT_EQ(o.Result, 0);
    EXPECT_THAT(o.Log, HasSubstr("update CMD :dd if='/tmp/dir with space/pkg.bin' "
                                 "of='/dev/mmcblk0p4' bs=1M count=10 skip=32768 iflag=skip_bytes, "
                                 "part /dev/mmcblk0p4 \n"));
    // On Linux, writing 1 to this file drops clean pages from the page cache.
    EXPECT_THAT(flashtest::EventsSince(o.Events),
                testing::Contains("write /proc/sys/vm/drop_caches 1"));
    EXPECT_THAT(o.Log, HasSubstr("Write flash over.\n"));
    // Everything from the offset to the package's end lands in the partition,
    // at the disk's offset of it; the next partition stays as it was.
    EXPECT_TRUE(flashtest::SameBytes(ReadFileRange("/dev/mmcblk0p4", 0, kPackageSize - kFileOffset),
                                     package_.substr(kFileOffset)));
    // The same bytes seen through the whole disk: partition 4 starts at 0x300000.
    EXPECT_TRUE(flashtest::SameBytes(ReadFileRange("/dev/mmcblk0", 0x300000, kLength),
                                     package_.substr(kFileOffset, kLength)));
    EXPECT_EQ(ReadFileRange("/dev/mmcblk0p5", 0, 0x1000), next);

    // The size is divided by 1 MiB and rounded down: 0x1FFFFF gives 1, and 0xFFFFF gives 0, so dd
    // copies nothing and the call still succeeds. The blank after the number keeps "count=1 " from
    // matching "count=10 ".
    for (const auto& [partSize, count] : {std::pair<uint32_t, const char*>{0xA00000, "count=10 "},
                                          {0x1FFFFF, "count=1 "},
                                          {0xFFFFF, "count=0 "}}) {
        const Outcome sized = Package("/dev/mmcblk0p4", partSize);
        EXPECT_EQ(sized.Result, 0);
        EXPECT_THAT(sized.Log, HasSubstr(count)) << partSize;
    }
}

// The count comes from the layout's size: when the partition on the disk is
// smaller and the package goes on, dd runs into the partition's end and the
// write fails there, the partition behind untouched.
TEST_F(EmmcWriterTest, DdStopsAtThePartitionsEnd) {
    // Exactly 2 MiB remain behind the offset, enough for both blocks of count=2. The first one
    // fills the 1 MiB partition and the second finds no room.
    const std::string big = testsupport::RandomBytes(kFileOffset + 2 * kMiB, 9);
    ASSERT_TRUE(WriteFile("/tmp/big.bin", big));
    const std::string behind = ReadFileRange("/dev/mmcblk0p3", 0, kMiB);
    const Outcome o = Package("/dev/mmcblk0p1", 2 * kMiB, "/tmp/big.bin");
    EXPECT_EQ(o.Result, -1);
    EXPECT_THAT(o.Log, HasSubstr("count=2 "));
    EXPECT_THAT(o.Log, HasSubstr("update /dev/mmcblk0p1 failed!\n"));
    // A failed write is not undone: the first MiB stays on the partition.
    EXPECT_TRUE(flashtest::SameBytes(ReadFileRange("/dev/mmcblk0p1", 0, kMiB),
                                     big.substr(kFileOffset, kMiB)));
    // Compared inside EXPECT_TRUE so that a difference does not print a whole MiB of binary data.
    EXPECT_TRUE(ReadFileRange("/dev/mmcblk0p3", 0, kMiB) == behind);
}

TEST_F(EmmcWriterTest, ConfigAndFailure) {
    ASSERT_STREQ(Emmc().Slots[kSlotConfig].Device, "/dev/mmcblk0p3");
    ASSERT_EQ(RunCommand("mkdir -p /var/runtime/cfg && echo x > /var/runtime/cfg/a"), 0);
    const Outcome config = Package("/dev/mmcblk0p3", kMiB);
    EXPECT_EQ(config.Result, 0);
    EXPECT_FALSE(FileExists("/var/runtime/cfg/a"));
    // The config shortcut goes through the usual command log here and ends with "Write flash
    // over.", which the NAND config write does not log.
    EXPECT_THAT(config.Log, HasSubstr("update CMD :rm -rf /var/runtime/*, part /dev/mmcblk0p3 \n"));
    EXPECT_THAT(config.Log, HasSubstr("Write flash over.\n"));

    // The directory has to be missing, not just the node: dd would create a missing output file
    // and succeed.
    const Outcome bad = Package("/dev/nodir/mmc", 0x1000000);
    EXPECT_EQ(bad.Result, -1);
    EXPECT_THAT(bad.Log, HasSubstr("update /dev/nodir/mmc failed!\n"));
    EXPECT_THAT(bad.Log, Not(HasSubstr("Write flash over.")));
}

TEST_F(EmmcWriterTest, MdcPartitionIsLookedUpByName) {
    ASSERT_STREQ(Emmc().Slots[kSlotMdc].Device, "/dev/mmcblk0p15");
    // The mapping points to partition 8 while the slot says 15, so the target shows which of the
    // two was used.
    flashtest::MapPartition("mdc.bin", "/dev/mmcblk0p8");
    const Outcome found = Package("/dev/mmcblk0p15", kMiB);
    EXPECT_EQ(found.Result, 0);
    EXPECT_THAT(found.Log, HasSubstr("update part info! begin write to /dev/mmcblk0p8\n"));
    EXPECT_THAT(found.Console, HasSubstr("update part info! begin write to /dev/mmcblk0p8"));
    // Only the of= target follows the lookup; the "part" at the end still names the device the
    // caller passed.
    EXPECT_THAT(found.Log, HasSubstr("update CMD :dd if='/tmp/pkg.bin' of='/dev/mmcblk0p8' bs=1M "
                                     "count=1 skip=32768 iflag=skip_bytes, part "
                                     "/dev/mmcblk0p15 \n"));
    EXPECT_TRUE(flashtest::SameBytes(ReadFileRange("/dev/mmcblk0p8", 0, kLength),
                                     package_.substr(kFileOffset, kLength)));

    flashtest::UnmapPartitions();
    // A failed lookup is no failure of the write: the call falls back to partition 15 and returns
    // 0.
    const Outcome missing = Package("/dev/mmcblk0p15", kMiB);
    EXPECT_EQ(missing.Result, 0);
    // Log only; the write goes to the slot's own device.
    EXPECT_THAT(missing.Log, HasSubstr("get mdc.bin part info failed ! iRet = -1\n"));
    EXPECT_THAT(missing.Console, Not(HasSubstr("part info failed")));
    EXPECT_THAT(missing.Log, HasSubstr("of='/dev/mmcblk0p15'"));
    EXPECT_TRUE(flashtest::SameBytes(ReadFileRange("/dev/mmcblk0p15", 0, kLength),
                                     package_.substr(kFileOffset, kLength)));

    // The program partition is never looked up, even when it is also the
    // mdc.bin slot's device.
    PartitionLayout shared = Emmc();
    // Both roles now share /dev/mmcblk0p15, so the device alone no longer tells them apart and the
    // program role has to win.
    shared.Slots[kSlotProgram] = shared.Slots[kSlotMdc];
    // Mapped again so that a lookup, if one were made, would succeed and change the target; the
    // missing event and log text then prove that there was none.
    flashtest::MapPartition("mdc.bin", "/dev/mmcblk0p8");
    const Outcome program = Package("/dev/mmcblk0p15", kMiB, kPackage, shared);
    EXPECT_EQ(program.Result, 0);
    EXPECT_TRUE(EventsStartingWith(program.Events, "misc partinfo").empty());
    EXPECT_THAT(program.Log, Not(HasSubstr("part info")));
}

TEST_F(EmmcWriterTest, FileWriter) {
    ASSERT_TRUE(WriteFile("/tmp/uImage", package_.substr(0, kLength)));
    // The writer runs mmcwrite from /var/cmdtmp, so the program has to be there before the second
    // write.
    ASSERT_EQ(RunCommand("mkdir -p /var/cmdtmp && cp /usr/bin/mmcwrite /var/cmdtmp/mmcwrite"), 0);
    auto file = [&](const char* device, uint32_t partSize, uint32_t flashOffset) {
        return flashtest::Observe(kLog, [&] {
            return WriteFlashFileForLayout(Emmc(), device, "/tmp/uImage", partSize, kFlashEmmc, 0,
                                           kLength, flashOffset);
        });
    };
    // The kernel has a dd role: the command addresses the partition's node, and the flash offset
    // 0x300000 does not appear in it.
    const Outcome kernel = file("/dev/mmcblk0p4", 0xA00000, 0x300000);
    EXPECT_EQ(kernel.Result, 0);
    EXPECT_THAT(kernel.Log, HasSubstr("update CMD is dd if='/tmp/uImage' of='/dev/mmcblk0p4' bs=1M "
                                      "count=10 skip=0 iflag=skip_bytes\n"));
    EXPECT_TRUE(flashtest::SameBytes(ReadFileRange("/dev/mmcblk0p4", 0, kLength),
                                     package_.substr(0, kLength)));

    // A partition of no dd role goes through mmcwrite, in hexadecimal, at the
    // flash offset of the disk: that is where the partition lies.
    const Outcome other = file("/dev/mmcblk0p8", kMiB, 0x1E00000);
    EXPECT_EQ(other.Result, 0);
    // The numbers are the file offset, the length, the flash offset and the partition size, in
    // that order. The log shows the path in quotes, while the event below has it without them, as
    // the program received it.
    EXPECT_THAT(other.Log, HasSubstr("update CMD is /var/cmdtmp/mmcwrite '/tmp/uImage' 0x0 "
                                     "0x21000 0x1e00000 0x100000\n"));
    EXPECT_EQ(EventsStartingWith(other.Events, "exec /var/cmdtmp/mmcwrite"),
              std::vector<std::string>{
                  "exec /var/cmdtmp/mmcwrite /tmp/uImage 0x0 0x21000 0x1e00000 0x100000"});
    // Reading through partition 8 finds the image although mmcwrite was given only an offset,
    // which confirms that 0x1E00000 is where this partition starts.
    EXPECT_TRUE(flashtest::SameBytes(ReadFileRange("/dev/mmcblk0p8", 0, kLength),
                                     package_.substr(0, kLength)));
}

}  // namespace
