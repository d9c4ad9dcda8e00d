// The probes of the running system: board type, boot loader revision, the
// root file-system words of the kernel command line, and the partition lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "flash/layout.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/flash/device_board.h"
#include "tests/support/test_support.h"

namespace {

using testing::HasSubstr;

// Plants the board's texts and devices through flashtest, runs the probes against them and
// compares both the return value and the text left in the caller's buffer. The text tests go
// through the same steps: set or remove a file, call the probe, read the buffer back with
// FieldText. The partition test goes through a driver node instead and reads its messages from the
// log file, so it opens the log first. The planted files outlive a single case, which is why a
// case puts its own text in place before it probes.
struct TextCase {
    const char* File;
    std::string Text;
    int Result;
    std::string Expect;
};

TEST(Probes, BoardTypeAndUbootRevFromTheirFirstLine) {
    // 200 characters are more than a probe keeps: the result is cut to 127. The cut text has no
    // line end in it, yet it loses no further character, unlike the short text without a line end.
    const std::string longLine(200, 'x');
    const TextCase cases[] = {
        {"board_type", "QKD-K400-T16@32-B\nsecond line\n", 0, "QKD-K400-T16@32-B"},
        // Without a line end the last character goes.
        {"board_type", "QKD-K400", 0, "QKD-K40"},
        {"board_type", longLine + "\n", 0, std::string(127, 'x')},
        {"board_type", "\n", 0, ""},
        {"uboot_rev", "V105.0\n", 0, "V105.0"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.File) + ": " + c.Text);
        flashtest::SetProcText(c.File, c.Text);
        std::array<char, kProbeTextSize> out{};
        // The filler shows what the probe really wrote. With a zeroed buffer the "\n" case, which
        // expects an empty text, would pass even if the probe had left the buffer alone.
        out.fill('#');
        const int r = std::string(c.File) == "board_type" ? UPDATE_GetBoardType(out)
                                                          : UPDATE_GetUbootRev(out);
        EXPECT_EQ(r, c.Result);
        EXPECT_EQ(FieldText(out), c.Expect);
    }
}

TEST(Probes, MissingOrEmptyTextsReadUnknown) {
    for (const char* file : {"board_type", "uboot_rev"}) {
        SCOPED_TRACE(file);
        const bool board = std::string(file) == "board_type";
        // The removed file comes first, then the empty one, which SetProcText creates again. Both
        // must give -1 and still leave a usable text in the buffer.
        for (bool removed : {true, false}) {
            if (removed) {
                flashtest::RemoveProcText(file);
            } else {
                flashtest::SetProcText(file, "");
            }
            std::array<char, kProbeTextSize> out{};
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const int r = board ? UPDATE_GetBoardType(out) : UPDATE_GetUbootRev(out);
            // Fetching the text also ends the capture, and gtest allows one capture per stream at
            // a time, so both streams are fetched before the next round. The stderr text is
            // dropped: only stdout has to stay silent.
            const std::string console = testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(r, -1);
            EXPECT_EQ(FieldText(out), "Unknown");
            EXPECT_EQ(console, "");
        }
    }
}

TEST(Probes, CmdlineWords) {
    struct Case {
        const char* Cmdline;
        // The expected return values: 0 when the word is in the line, -1 when it is not.
        int Yaffs2, Jffs2, Squashfs, Ext4;
    };
    const Case cases[] = {
        // A UBI root names none of the four words.
        {"console=ttyS0 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs\n", -1, -1, -1, -1},
        {"console=ttyS0 root=/dev/mtdblock5 rootfstype=yaffs2\n", 0, -1, -1, -1},
        {"root=/dev/mtdblock3 rootfstype=jffs2 mem=64M\n", -1, 0, -1, -1},
        {"root=/dev/mtdblock3 rootfstype=squashfs\n", -1, -1, 0, -1},
        // Anywhere in the line, also inside another word.
        {"foo=myext4fs bar=xjffs2y", -1, 0, -1, 0},
        {"", -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Cmdline);
        flashtest::SetProcText("cmdline", c.Cmdline);
        EXPECT_EQ(CmdlineHasYaffs2(), c.Yaffs2);
        EXPECT_EQ(CmdlineHasJffs2(), c.Jffs2);
        EXPECT_EQ(CmdlineHasSquashfs(), c.Squashfs);
        EXPECT_EQ(CmdlineHasExt4(), c.Ext4);
    }
    // Only the first line counts.
    flashtest::SetProcText("cmdline", "root=/dev/ram0\nrootfstype=yaffs2\n");
    EXPECT_EQ(CmdlineHasYaffs2(), -1);
    // A board without the text: nothing can be read, so every probe says no.
    flashtest::SetProcText("cmdline",
                           "root=/dev/mtdblock5 rootfstype=yaffs2 jffs2 squashfs ext4\n");
    // The removed text named all four words, so a probe that answered from an earlier copy would
    // return 0 and fail below.
    flashtest::RemoveProcText("cmdline");
    EXPECT_EQ(CmdlineHasYaffs2(), -1);
    EXPECT_EQ(CmdlineHasJffs2(), -1);
    EXPECT_EQ(CmdlineHasSquashfs(), -1);
    EXPECT_EQ(CmdlineHasExt4(), -1);
}

TEST(Probes, PartInfoFromTheMiscDriver) {
    ASSERT_EQ(OpenUpdateLog("/tmp/probes_test.log"), 0);
    flashtest::MapPartition("mdc.bin", flashtest::kMdcDevice);
    // Kind and Name are the input, and the lookup fills Device.
    PartInfoRequest found{};
    found.Kind = kFlashEmmc;
    CopyField(found.Name, "mdc.bin");
    EXPECT_EQ(UPDATE_GetPartInfo(found), 0);
    EXPECT_EQ(FieldText(found.Device), flashtest::kMdcDevice);

    PartInfoRequest missing{};
    missing.Kind = kFlashEmmc;
    CopyField(missing.Name, "nosuch.bin");
    EXPECT_EQ(UPDATE_GetPartInfo(missing), -1);
    // The log is still open here, so a message has to be in the file as soon as the call returns,
    // not only after CloseUpdateLog.
    EXPECT_THAT(testsupport::ReadFile("/tmp/probes_test.log"),
                HasSubstr("Failed to get nosuch.bin part index\n"));

    ASSERT_EQ(rename("/dev/hal_misc", "/dev/hal_misc.away"), 0);
    // Device is still filled from the first lookup, so only the return value can show this
    // failure. It is kept in a variable and checked after the node is back under its own name,
    // where later calls expect it.
    const int noDriver = UPDATE_GetPartInfo(found);
    ASSERT_EQ(rename("/dev/hal_misc.away", "/dev/hal_misc"), 0);
    EXPECT_EQ(noDriver, -1);
    EXPECT_THAT(testsupport::ReadFile("/tmp/probes_test.log"),
                HasSubstr("open /dev/hal_misc failed\n"));
    CloseUpdateLog();
}

}  // namespace
