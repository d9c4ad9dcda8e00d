// The version file, the update record and the validity check on the device's
// own paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "flash/layout.h"
#include "policy/compat.h"
#include "policy/ver_cmp.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/policy/update_records.h"
#include "tests/support/test_support.h"

namespace {

using policytest::Records;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

// The results of unlink are ignored because a file that is not there is the normal case. SetUp
// calls this against leftovers on the device's paths, and TearDown calls it to leave none behind.
void RemoveVersionFiles() {
    unlink(device::kVersionFile);
    unlink(device::kVersionFileFallback);
}

// Each test starts with no version file at either path and with v_ preset, so a field that the
// reader did not fill can be told from one that it did.
class DeviceVersionFile : public testing::Test {
  protected:
    void SetUp() override {
        // These are the real absolute paths, so the tests need the right to create them. A failed
        // ASSERT here makes gtest skip the test body.
        ASSERT_EQ(RunCommand("mkdir -p /program /var/runtime/log"), 0);
        RemoveVersionFiles();
        PresetDeviceVersions(v_, "preset");
    }
    void TearDown() override {
        RemoveVersionFiles();
        // TearDown also runs when an ASSERT has ended the body early, so a log that was left open
        // does not reach the next test. Closing a second time must therefore do no harm.
        CloseUpdateLog();
    }
    DeviceVersions v_;
};

TEST_F(DeviceVersionFile, FallsBackToTheRootFile) {
    ASSERT_TRUE(WriteFile(device::kVersionFileFallback, "PUB:A1203\nINN:ROOTFILE\n"));
    EXPECT_EQ(UPDATE_ReadVersionFile(v_), 0);
    EXPECT_STREQ(v_.PubVersion.data(), "A1203");
    EXPECT_STREQ(v_.InnerVersion.data(), "ROOTFILE");

    // Both files exist now, and this one has no PUB line on purpose: if the two were merged,
    // PubVersion would come out as A1203.
    ASSERT_TRUE(WriteFile(device::kVersionFile, "INN:PROGRAMFILE\n"));
    // Without a new preset, A1203 from the first read would still be in v_, and the last check
    // could not show which file it came from.
    PresetDeviceVersions(v_, "preset");
    EXPECT_EQ(UPDATE_ReadVersionFile(v_), 0);
    EXPECT_STREQ(v_.InnerVersion.data(), "PROGRAMFILE");
    EXPECT_STREQ(v_.PubVersion.data(), "preset");  // the root file is not read then
}

TEST_F(DeviceVersionFile, NoFileFailsTheCheckWithoutTouchingTheHead) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ReadVersionFile(v_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n");
    EXPECT_STREQ(v_.InnerVersion.data(), "Unknown");

    // The reason for the failure is looked for in the log file below, so the log has to be open
    // before the check runs.
    ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
    std::array<char, kVersionTextSize> version{};
    std::array<char, kCompatListSize> compat{};
    // The fourth part, 77, would end up in crc if the head were taken apart. That crc stays 0
    // shows the check gives up before that point.
    CopyField(version, "I$x$A1204$77");
    CopyField(compat, "B1$B2");
    uint32_t crc = 0;
    testing::internal::CaptureStdout();
    // An image with the same public version also gives -7, as the next test shows. Only the logged
    // text tells the two reasons apart.
    EXPECT_EQ(UPDATE_CheckUpdateValid(1, 0, 0xE3, version, compat, crc), -7);
    testing::internal::GetCapturedStdout();
    // Closed before the file is read, so that nothing written to the log can still be waiting in a
    // buffer.
    CloseUpdateLog();
    EXPECT_NE(ReadFile(device::kUpdateLog).find("get Currentversion failed!\n"), std::string::npos);
    EXPECT_STREQ(version.data(), "I$x$A1204$77");
    EXPECT_STREQ(compat.data(), "B1$B2");
    EXPECT_EQ(crc, 0u);
}

TEST_F(DeviceVersionFile, CheckReadsTheDeviceAndItsBoardType) {
    ASSERT_TRUE(WriteFile(device::kVersionFile, "PUB:A1203\nNEW:A1203\nINN:TQKDV300R003B03\n"));
    std::array<char, kProbeTextSize> board{};
    // The board type is asked for at run time, so the list below fits whatever board the test runs
    // on.
    UPDATE_GetBoardType(board);

    std::array<char, kVersionTextSize> version{};
    std::array<char, kCompatListSize> compat{};
    // The board's own name stands second, so a match needs the check to go past the first entry of
    // the '$' list.
    const std::string list = std::string("OTHER-BOARD$") + board.data();
    struct Case {
        const char* pub;
        const char* list;
        int expected;
    } cases[] = {
        {"A1204", list.c_str(), 0},
        {"A1203", list.c_str(), -7},
        {"A1204", "OTHER-BOARD", -8},
    };
    // The device has A1203. An image with A1204 passes if the list names the board, A1203 is
    // refused with -7 as the same version, and a list without the board gives -8.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pub);
        // For the first case this is "TQKDV300R003B04$x$A1204$42$k": the third part becomes
        // ImagePubVersion and the fourth becomes crc. Both buffers are filled anew, so no case
        // depends on what the one before left in them.
        CopyField(version, std::string("TQKDV300R003B04$x$") + c.pub + "$42$k");
        CopyField(compat, c.list);
        uint32_t crc = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckUpdateValid(0, 0, 0xE3, version, compat, crc), c.expected);
        testing::internal::GetCapturedStdout();
        // Expected for the refused images too: here the head has been taken apart before the
        // verdict is reached.
        EXPECT_EQ(crc, 42u);
        EXPECT_STREQ(CurrentVersions.LocalInnerVersion.data(), "TQKDV300R003B03");
        EXPECT_STREQ(CurrentVersions.ImagePubVersion.data(), c.pub);
    }
}

// Counts line ends, not lines: "a\nb" gives 1. A text whose last line is not ended therefore comes
// out one short.
size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

// Older records are cut down to nine before the new one is added. With 15 records, 15 - 9 = 6 go,
// P0 to P5, and the file then starts at P6; with 9 nothing goes.
TEST_F(DeviceVersionFile, AppendKeepsTenRecords) {
    struct Case {
        const char* name;
        std::string before;
        const char* first_kept;  // start of the file afterwards
        size_t records_after;
    } cases[] = {
        {"no file", "", "Previous Verion: OLD\n", 1},
        {"9 records", Records(9), "Previous Verion: P0\n", 10},
        {"10 records", Records(10), "Previous Verion: P1\n", 10},
        {"15 records", Records(15), "Previous Verion: P6\n", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record file outlives each case, and the "no file" case needs it gone.
        unlink(device::kUpdateRecord);
        if (!c.before.empty()) {
            ASSERT_TRUE(WriteFile(device::kUpdateRecord, c.before));
        }
        EXPECT_EQ(UPDATE_AppendUpdateRecord("OLD", "NEW"), 0);
        const std::string after = ReadFile(device::kUpdateRecord);
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // "starts with" test.
        EXPECT_EQ(after.rfind(c.first_kept, 0), 0u) << after;
        EXPECT_EQ(Lines(after), 3 * c.records_after);
        int count = 0;
        ASSERT_EQ(UPDATE_CountUpdateRecords(device::kUpdateRecord, count), 0);
        EXPECT_EQ(static_cast<size_t>(count), c.records_after);
        // The new record closes the file, its third line from the date command.
        const size_t at = after.rfind("Previous Verion: OLD\nUpgraded Verion: NEW\n");
        ASSERT_NE(at, std::string::npos);
        // Each of the two lines searched for is 21 characters with its line end, so 42 steps over
        // both and leaves the date line.
        const std::string date_line = after.substr(at + 42);
        // More than one character means the date is not empty, and a single line end means nothing
        // follows it.
        EXPECT_GT(date_line.size(), 1u);
        EXPECT_EQ(Lines(date_line), 1u);
    }
}

TEST_F(DeviceVersionFile, PreviousTwiceInALineCountsTwice) {
    // A line naming "Previous" twice and 9 records: 11 by the count, so the
    // first six lines go.
    const std::string text = "Previous Previous\nx\ny\n" + Records(9);
    ASSERT_TRUE(WriteFile(device::kUpdateRecord, text));
    int count = 0;
    ASSERT_EQ(UPDATE_CountUpdateRecords(device::kUpdateRecord, count), 0);
    EXPECT_EQ(count, 11);
    EXPECT_EQ(UPDATE_AppendUpdateRecord("OLD", "NEW"), 0);
    const std::string after = ReadFile(device::kUpdateRecord);
    // The count of 11 is two above the nine that may stay, and two records are six lines: the
    // three made-up ones and the three of P0. P1 is then in front.
    EXPECT_EQ(after.rfind("Previous Verion: P1\n", 0), 0u) << after;
}

// A directory at the record's path makes the open fail even for root, which file modes would not
// do.
TEST_F(DeviceVersionFile, AppendToAnUnwritableRecordFails) {
    // A file left by an earlier test would make the mkdir fail.
    unlink(device::kUpdateRecord);
    ASSERT_EQ(RunCommand(std::string("mkdir -p ") + device::kUpdateRecord), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_AppendUpdateRecord("OLD", "NEW"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open recent update log file /var/runtime/log/update_record.log failed\n");
    // The other tests clear this path with unlink, which cannot remove a directory.
    rmdir(device::kUpdateRecord);
}

}  // namespace
