// The flash writers on the default (NAND) board: the command lines that reach
// the board's programs, retries, the erase failure, the config shortcuts and
// the bytes that end up on flash. (eMMC: test_writer_emmc.cpp, NOR:
// test_writer_nor.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "flash/layout.h"
#include "flash/writer.h"
#include "runtime/log.h"
#include "tests/flash/device_board.h"
#include "tests/support/test_support.h"

namespace {

using flashtest::EventsStartingWith;
using flashtest::Outcome;
using flashtest::TriesAndPauses;
using testing::HasSubstr;
using testing::Not;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

// Runs the flash writers on a simulated board and judges them by what they leave behind: the
// return value, the log and console text, the recorded events and the bytes on the device. The
// fixture plants a package, a yaffs2 command line and an empty fault list before each test.
// Package and Call wrap a write in flashtest::Observe, which gathers result, events, log and
// console in one Outcome. The form of the write depends on the device's role in the layout and on
// the root in the command line, so a test changes those, or adds a fault, before it calls the
// writer.
constexpr char kLog[] = "/tmp/writer_test.log";
constexpr char kPackage[] = "/tmp/pkg.bin";
constexpr uint32_t kPackageSize = 0x50000;
// The image ends at 0x8000 + 0x21000 = 0x29000, well inside the 0x50000 bytes of the package, so a
// writer that ignores the offset or the length gives different bytes. The expected commands show
// these values in decimal: 32768 and 135168.
constexpr uint32_t kFileOffset = 0x8000;
constexpr uint32_t kLength = 0x21000;

constexpr char kYaffs2Root[] = "console=ttyS0 root=/dev/mtdblock5 rootfstype=yaffs2 mem=128M\n";
constexpr char kUbiRoot[] = "console=ttyS0 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs\n";
constexpr char kExt4Root[] = "console=ttyS0 root=/dev/mmcblk0p5 rootfstype=ext4\n";

class WriterTest : public testing::Test {
  protected:
    void SetUp() override {
        // Comes first because UPDATE_WriteFlash is given no layout by the tests, and because the
        // tvconfig test copies the one layout_ points to.
        ASSERT_EQ(UPDATE_SelectLayout(&layout_), 0);
        ASSERT_EQ(OpenUpdateLog(kLog), 0);
        // The installer provides the tool's copy for the applets.
        if (!FileExists("/tmp/busybox")) {
            ASSERT_EQ(RunCommand("cp /usr/bin/update /tmp/busybox"), 0);
        }
        // Kept in memory as well as on disk, as the reference for the bytes read back from flash.
        package_ = testsupport::RandomBytes(kPackageSize, 7);
        ASSERT_TRUE(WriteFile(kPackage, package_));
        // Cleared here and in TearDown: a fault without a count, such as "nandwrite fail", would
        // otherwise go on into the next test.
        flashtest::ClearFaults();
        flashtest::SetProcText("cmdline", kYaffs2Root);
        // The board file the UBI program writes into.
        ASSERT_EQ(RunCommand("touch /dev/ubi0_0"), 0);
    }
    void TearDown() override {
        flashtest::ClearFaults();
        CloseUpdateLog();
    }

    template <typename F>
    Outcome Call(F&& write) {
        return flashtest::Observe(kLog, write);
    }

    // Offset and length are fixed, so the tests differ only in device, partition size, flash kind
    // and source path.
    Outcome Package(const char* device, uint32_t partSize, uint32_t kind = kFlashNand,
                    const char* source = kPackage) {
        return Call([&] {
            return UPDATE_WriteFlash(device, source, partSize, kind, kFileOffset, kLength, 0);
        });
    }

    // The part of the package that has to arrive on flash.
    std::string Image() const { return package_.substr(kFileOffset, kLength); }

    const PartitionLayout* layout_ = nullptr;
    std::string package_;
};

std::string Exec(const std::string& cmd) {
    return "exec " + cmd;
}

TEST_F(WriterTest, NandKernelIsErasedThenWrittenWithPadding) {
    const Outcome o = Package("/dev/mtd4", 0xA00000);
    EXPECT_EQ(o.Result, 0);
    const std::string cmd = "/usr/sbin/nandwrite -p /dev/mtd4 -g 32768 -l 135168 -m /tmp/pkg.bin";
    // Comparing the whole list also proves that the program ran just once, without a retry.
    EXPECT_EQ(EventsStartingWith(o.Events, "exec /usr/sbin/nandwrite"),
              std::vector<std::string>{Exec(cmd)});
    // The erase came first.
    const auto events = flashtest::EventsSince(o.Events);
    const auto erase = std::find_if(events.begin(), events.end(), [](const std::string& e) {
        // The blank after mtd4 keeps a longer device number from matching.
        return e.rfind("mtd erase mtd4 ", 0) == 0;
    });
    const auto write = std::find(events.begin(), events.end(), Exec(cmd));
    // If there was no erase, the first iterator is the end of the list and the check fails. A
    // missing write cannot slip through, because the command list was compared above.
    EXPECT_LT(erase, write);
    EXPECT_THAT(o.Log, HasSubstr("Begin write flash, mtd:/dev/mtd4\n"));
    EXPECT_THAT(o.Log, HasSubstr("/tmp/busybox flash_eraseall /dev/mtd4\n"));
    EXPECT_THAT(o.Log, HasSubstr(cmd + "\n"));
    EXPECT_THAT(o.Log, HasSubstr("Write flash over.\n"));
    EXPECT_THAT(o.Console, Not(HasSubstr("MTD_")));
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd4", 0, kLength), Image()));
    // The bytes right behind the image are still in the erased state, 0xFF, although the package
    // has 0x27000 more bytes to give.
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd4", kLength, 0x1000),
                                     std::string(0x1000, '\xFF')));
}

TEST_F(WriterTest, NandYaffs2ProgramUsesTheOobForm) {
    // Two things lead to -o here: mtd5 is the program partition, and the command line from SetUp
    // names yaffs2. On a UBI root the same device gets -p, as the next test shows.
    const Outcome o = Package("/dev/mtd5", 0x5C80000);
    EXPECT_EQ(o.Result, 0);
    EXPECT_EQ(EventsStartingWith(o.Events, "exec /usr/sbin/nandwrite"),
              std::vector<std::string>{
                  Exec("/usr/sbin/nandwrite -o /dev/mtd5 -g 32768 -l 135168 -m /tmp/pkg.bin")});
    // Console only.
    EXPECT_THAT(o.Console, HasSubstr("MTD_PROGRAM"));
    EXPECT_THAT(o.Log, Not(HasSubstr("MTD_PROGRAM")));
}

TEST_F(WriterTest, NandUbiRootWritesTheBootLoaderWithMboot) {
    flashtest::SetProcText("cmdline", kUbiRoot);
    const Outcome o = Package("/dev/mtd1", 0x180000);
    EXPECT_EQ(o.Result, 0);
    const std::string cmd = "/usr/sbin/nandwrite_mboot -g 32768 -l 135168 -m /tmp/pkg.bin";
    EXPECT_EQ(EventsStartingWith(o.Events, "exec /usr/sbin/nandwrite"),
              std::vector<std::string>{Exec(cmd)});
    // The mboot command names no device, so the erase event is what shows that mtd1 was prepared.
    EXPECT_FALSE(EventsStartingWith(o.Events, "mtd erase mtd1 ").empty());
    EXPECT_THAT(o.Console, HasSubstr("MTD_BOOTLOAD"));
    EXPECT_THAT(o.Log, Not(HasSubstr("MTD_BOOTLOAD")));

    // The kernel on the same root keeps the padded form; a program on a
    // yaffs2-less root too.
    for (const char* device : {"/dev/mtd4", "/dev/mtd5"}) {
        const Outcome k = Package(device, 0xA00000);
        EXPECT_EQ(k.Result, 0);
        EXPECT_EQ(EventsStartingWith(k.Events, "exec /usr/sbin/nandwrite"),
                  std::vector<std::string>{Exec(std::string("/usr/sbin/nandwrite -p ") + device +
                                                " -g 32768 -l 135168 -m /tmp/pkg.bin")});
    }
}

TEST_F(WriterTest, TvconfigGoesToTheUbiVolumeAndSetsSyncMmap) {
    // Layout 9 has no tvconfig partition: give one to a copy of it.
    PartitionLayout roles = *layout_;
    roles.Slots[kSlotTvconfig] = LayoutSlot{14, "/dev/mtd7"};
    // The device passed in has to equal the slot's device, since that is how the writer can tell
    // that it is writing tvconfig. The lambda holds roles by reference, so it must not outlive
    // this test.
    auto write = [&] {
        return WriteFlashForLayout(roles, "/dev/mtd7", kPackage, 0x80000, kFlashNand, kFileOffset,
                                   kLength, 0);
    };
    struct Case {
        const char* Cmdline;
        const char* Command;
        bool SyncMmap;
    };
    const Case cases[] = {
        {kUbiRoot, "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 32768 -s 135168 /tmp/pkg.bin", true},
        // ext4 is no UBI root, but the sync_mmap rule does not look at it.
        {kExt4Root, "/usr/sbin/nandwrite -p /dev/mtd7 -g 32768 -l 135168 -m /tmp/pkg.bin", true},
        {kYaffs2Root, "/usr/sbin/nandwrite -p /dev/mtd7 -g 32768 -l 135168 -m /tmp/pkg.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Cmdline);
        flashtest::SetProcText("cmdline", c.Cmdline);
        // Each case starts without the file. The yaffs2 case comes last and expects none, but
        // would find the one left by the ext4 case. The result is ignored because the file may not
        // exist yet.
        unlink("/sim/nvram/sync_mmap");
        const Outcome o = Call(write);
        EXPECT_EQ(o.Result, 0);
        const auto runs = flashtest::EventsSince(o.Events);
        EXPECT_THAT(runs, testing::Contains(Exec(c.Command)));
        // Checked twice: the event shows that the setting was made during this call, the file that
        // it was really stored.
        EXPECT_EQ(!EventsStartingWith(o.Events, "nvram set sync_mmap 1").empty(), c.SyncMmap);
        EXPECT_EQ(FileExists("/sim/nvram/sync_mmap"), c.SyncMmap);
    }
    // The UBI volume holds the image.
    EXPECT_TRUE(flashtest::SameBytes(ReadFile("/dev/ubi0_0"), Image()));
}

TEST_F(WriterTest, NandConfigOnlyClearsTheRuntimeCopy) {
    // A marker file: its disappearance is the proof that the runtime copy was cleared.
    ASSERT_EQ(RunCommand("mkdir -p /var/runtime/cfg && echo x > /var/runtime/cfg/a"), 0);
    const Outcome o = Package("/dev/mtd3", 0x1000000);
    EXPECT_EQ(o.Result, 0);
    EXPECT_FALSE(FileExists("/var/runtime/cfg/a"));
    // The partition itself stays as it is: neither an erase nor a program run is recorded. The
    // missing "Write flash over." below shows that this way ends before the common closing
    // message.
    EXPECT_TRUE(EventsStartingWith(o.Events, "mtd erase").empty());
    EXPECT_TRUE(EventsStartingWith(o.Events, "exec ").empty());
    EXPECT_THAT(o.Log, HasSubstr("rm -rf /var/runtime/*.\n"));
    EXPECT_THAT(o.Log, Not(HasSubstr("Write flash over.")));
}

TEST_F(WriterTest, NandWriteRetriesAfterFailures) {
    // The count limits the fault to the first two runs, so the third one succeeds. The log numbers
    // the tries from 0, hence [0] and [1] but no [2].
    flashtest::AddFault("nandwrite fail 2");
    const Outcome o = Package("/dev/mtd4", 0xA00000);
    EXPECT_EQ(o.Result, 0);
    EXPECT_EQ(EventsStartingWith(o.Events, "exec /usr/sbin/nandwrite").size(), 3u);
    EXPECT_THAT(o.Log, HasSubstr("NAND flash write failed[0].\n"));
    EXPECT_THAT(o.Log, HasSubstr("NAND flash write failed[1].\n"));
    EXPECT_THAT(o.Log, Not(HasSubstr("NAND flash write failed[2].")));
    EXPECT_THAT(o.Log, HasSubstr("Write flash over.\n"));
    // T is a try and P a pause: three tries with a pause after each failed one, and none after the
    // success.
    EXPECT_EQ(TriesAndPauses(o.Events, "exec /usr/sbin/nandwrite"), "TPTPT");
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd4", 0, kLength), Image()));
}

TEST_F(WriterTest, NandWriteGivesUpAfterTenTries) {
    // Without a count the fault holds for every run, so the writer uses up its ten tries, numbered
    // 0 to 9 in the log.
    flashtest::AddFault("nandwrite fail");
    const Outcome o = Package("/dev/mtd4", 0xA00000);
    EXPECT_EQ(o.Result, -1);
    EXPECT_EQ(EventsStartingWith(o.Events, "exec /usr/sbin/nandwrite").size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(o.Log, HasSubstr("NAND flash write failed[" + std::to_string(i) + "].\n"));
    }
    EXPECT_THAT(o.Log, HasSubstr("NAND flash write final failed.\n"));
    EXPECT_THAT(o.Log, Not(HasSubstr("Write flash over.")));
    // A pause between tries, none after the last one.
    EXPECT_EQ(TriesAndPauses(o.Events, "exec /usr/sbin/nandwrite"), "TPTPTPTPTPTPTPTPTPT");
}

TEST_F(WriterTest, NandEraseFailureIsNotRetriedAndNothingIsWritten) {
    flashtest::AddFault("mtd4 erase fail");
    const Outcome o = Package("/dev/mtd4", 0xA00000);
    EXPECT_EQ(o.Result, 1);  // flash_eraseall's exit status
    // Programming NAND can only clear bits, so an image written over blocks that were not erased
    // would come out damaged. A failed erase therefore has to end the call before nandwrite
    // starts.
    EXPECT_TRUE(EventsStartingWith(o.Events, "exec /usr/sbin/nandwrite").empty());
    EXPECT_THAT(o.Log, HasSubstr("Erase flash failed, err=1\n"));
    EXPECT_THAT(o.Log, HasSubstr("Erase flash failed.\n"));
    // "err=" is log only; the summary is shown.
    EXPECT_THAT(o.Console, Not(HasSubstr("err=1")));
    EXPECT_THAT(o.Console, HasSubstr("Erase flash failed."));
}

TEST_F(WriterTest, ArgvCommandsRefuseAPathThatWouldSplit) {
    // The file really exists, so the refusal is due to its name and not to a source that cannot be
    // opened.
    ASSERT_TRUE(WriteFile("/tmp/my pkg.bin", package_));
    // The command is split into arguments at blanks, so the first path would become two words. The
    // second is one word, but nandwrite would take it for an option.
    for (const char* source : {"/tmp/my pkg.bin", "-l5"}) {
        SCOPED_TRACE(source);
        const Outcome o = Package("/dev/mtd4", 0xA00000, kFlashNand, source);
        EXPECT_EQ(o.Result, -1);
        // The path is checked before the erase, so a refused call leaves the old contents of the
        // partition in place.
        EXPECT_TRUE(EventsStartingWith(o.Events, "mtd erase").empty());
        EXPECT_TRUE(EventsStartingWith(o.Events, "exec ").empty());
        EXPECT_THAT(o.Log, HasSubstr("image path must be one word"));
    }
}

TEST_F(WriterTest, FileWriterNand) {
    ASSERT_TRUE(WriteFile("/tmp/uImage", package_.substr(0, kLength)));
    // Here the file is the image itself, so the offset is 0 and appears as -g 0. The last
    // argument, 0x16C0000, leaves no trace in the NAND commands, which address the partition's own
    // device.
    auto file = [&](const char* device) {
        return Call([&] {
            return UPDATE_WriteFlashFile(device, "/tmp/uImage", 0xA00000, kFlashNand, 0, kLength,
                                         0x16C0000);
        });
    };
    const Outcome kernel = file("/dev/mtd4");
    EXPECT_EQ(kernel.Result, 0);
    // The erase goes through /bin/busybox here, while the package writer uses the copy in /tmp.
    EXPECT_THAT(kernel.Log, HasSubstr("/bin/busybox flash_eraseall /dev/mtd4\n"));
    EXPECT_EQ(EventsStartingWith(kernel.Events, "exec /usr/sbin/nandwrite"),
              std::vector<std::string>{
                  Exec("/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 135168 -m /tmp/uImage")});
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd4", 0, kLength),
                                     package_.substr(0, kLength)));

    // The program gets the oob form whatever the root, without the marks.
    flashtest::SetProcText("cmdline", kUbiRoot);
    // On this root the package writer would choose -p for the same device; the file writer looks
    // only at the role.
    const Outcome program = file("/dev/mtd5");
    EXPECT_EQ(program.Result, 0);
    EXPECT_EQ(EventsStartingWith(program.Events, "exec /usr/sbin/nandwrite"),
              std::vector<std::string>{
                  Exec("/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 135168 -m /tmp/uImage")});
    EXPECT_THAT(program.Console, Not(HasSubstr("MTD_")));

    // Config: erased, not written.
    const Outcome config = file("/dev/mtd3");
    EXPECT_EQ(config.Result, 0);
    EXPECT_FALSE(EventsStartingWith(config.Events, "mtd erase mtd3 ").empty());
    EXPECT_EQ(EventsStartingWith(config.Events, "exec "),
              std::vector<std::string>{Exec("/bin/busybox flash_eraseall /dev/mtd3")});
    EXPECT_THAT(config.Log, HasSubstr("Write flash over.\n"));
}

TEST_F(WriterTest, UnlockTouchesNothingOffNor) {
    const size_t mark = flashtest::EventMark();
    // The argument comes back unchanged when there is nothing to unlock, for a positive value as
    // well as for -3 on another layout. The event list then shows that no device was touched on
    // the way.
    EXPECT_EQ(UPDATE_UnlockFlash(42), 42);
    EXPECT_EQ(UnlockFlashForLayout(BuiltInLayouts()[11].Layout, -3), -3);
    EXPECT_TRUE(flashtest::EventsSince(mark).empty());
}

}  // namespace
