#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "policy/version_file.h"
#include "runtime/text.h"
#include "tests/policy/update_records.h"
#include "tests/support/test_support.h"

namespace {

using policytest::Records;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

class VersionFileTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("version_file");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/.version";
        // A recognisable preset tells a field that was left alone from one that was read as empty.
        PresetDeviceVersions(v_, "preset");
    }
    int Read(const std::string& text) {
        EXPECT_TRUE(WriteFile(path_, text));
        return UPDATE_ReadVersionFileAt(path_.c_str(), v_);
    }
    std::string dir_;
    std::string path_;
    DeviceVersions v_;
};

TEST_F(VersionFileTest, ReadsEveryPrefix) {
    ASSERT_EQ(Read("# device versions\nPUB:A1203P01\nNEW:A1204\nINN:TQKDV300R003B03\n"
                   "BUILD:2019-07-05 12:34:56\n"),
              0);
    EXPECT_STREQ(v_.PubVersion.data(), "A1203P01");
    EXPECT_STREQ(v_.NewVersion.data(), "A1204");
    EXPECT_STREQ(v_.InnerVersion.data(), "TQKDV300R003B03");
    EXPECT_STREQ(v_.BuildDate.data(), "2019-07-05");
    EXPECT_STREQ(v_.BuildTime.data(), "12:34:56");
}

// Lines are read in pieces of at most 127 characters, and only the first piece of a line may carry
// a prefix. In the row with 127 y's, INN:EVIL begins exactly at the second piece and must still be
// ignored. The explicit length of 16 in the last row keeps the bytes behind the first NUL.
TEST_F(VersionFileTest, LineRules) {
    struct Case {
        const char* name;
        std::string text;
        const char* pub;
        const char* inner;
    } cases[] = {
        {"missing word keeps the preset", "PUB:\nINN:\n", "preset", "preset"},
        {"blank before the word skipped", "PUB: \tA1203 tail\n", "A1203", "preset"},
        {"last line wins", "INN:FIRST\nINN:SECOND\n", "preset", "SECOND"},
        {"prefix only at the line start", " INN:TQKDV300R003B03\npub:A1\n", "preset", "preset"},
        {"carriage returns end the word", "PUB:A1203\r\nINN:I1\r\n", "A1203", "I1"},
        {"no line end on the last line", "PUB:A1\nINN:I2", "A1", "I2"},
        {"a long word is cut to its piece", "PUB:" + std::string(10000, 'x') + "\nINN:I3\n",
         nullptr, "I3"},
        {"the rest of a long line is no line", std::string(127, 'y') + "INN:EVIL\nPUB:A2\n", "A2",
         "preset"},
        {"NUL bytes end a word", std::string("PUB:A1\0B\nINN:I\0\n", 16), "A1", "I"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresetDeviceVersions(v_, "preset");
        ASSERT_EQ(Read(c.text), 0);
        // A nullptr marks the cut word, whose exact length is checked after the loop.
        if (c.pub != nullptr) {
            EXPECT_STREQ(v_.PubVersion.data(), c.pub);
        }
        EXPECT_STREQ(v_.InnerVersion.data(), c.inner);
    }
    // The long word: the 127-character piece less the prefix.
    Read("PUB:" + std::string(10000, 'x') + "\n");
    EXPECT_EQ(std::string(v_.PubVersion.data()), std::string(123, 'x'));
}

// The date keeps 10 characters and the time 8. Blanks before and between them are skipped, and a
// missing time stays empty.
TEST_F(VersionFileTest, BuildLine) {
    ASSERT_EQ(Read("PUB:A1\n"), 0);
    EXPECT_STREQ(v_.BuildDate.data(), "");
    EXPECT_STREQ(v_.BuildTime.data(), "");

    Read("BUILD:2019-07-05\n");
    EXPECT_STREQ(v_.BuildDate.data(), "2019-07-05");
    EXPECT_STREQ(v_.BuildTime.data(), "");

    Read("BUILD: 2019-07-05-and-more   12:34:56-and-more\n");
    EXPECT_STREQ(v_.BuildDate.data(), "2019-07-05");
    EXPECT_STREQ(v_.BuildTime.data(), "12:34:56");
}

TEST_F(VersionFileTest, GarbageStaysInTheBuffers) {
    std::string junk;
    for (int i = 0; i < 20000; ++i) {
        junk += static_cast<char>((i * 131 + 7) % 256);
        // A prefix is put in after every 3000 bytes, so the junk behind it is taken as a version
        // word and not just skipped.
        if (i % 3000 == 0) {
            junk += "\nPUB:";
        }
    }
    ASSERT_EQ(Read(junk), 0);
    EXPECT_LT(FieldText(v_.PubVersion).size(), kVersionSize);
    EXPECT_LT(FieldText(v_.BuildDate).size(), kBuildDateSize);
}

TEST_F(VersionFileTest, MissingFileReadsUnknown) {
    // A date set beforehand shows that a failed open replaces the three versions but leaves the
    // build date alone.
    CopyField(v_.BuildDate, "2000-01-01");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ReadVersionFileAt((dir_ + "/absent").c_str(), v_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n");
    EXPECT_STREQ(v_.PubVersion.data(), "Unknown");
    EXPECT_STREQ(v_.NewVersion.data(), "Unknown");
    EXPECT_STREQ(v_.InnerVersion.data(), "Unknown");
    EXPECT_STREQ(v_.BuildDate.data(), "2000-01-01");
}

TEST(BuildDateSuffix, Formats) {
    struct Case {
        const char* date;
        const char* version;
        const char* expected;
    } cases[] = {
        {"2019-07-05", "A1204", "A1204.190705"}, {"2021-5-7", "A1204", "A1204.210507"},
        {"", "Unknown", "Unknown.000000"},       {"2019", "A1", "A1.190000"},
        {"garbage", "A1", "A1.000000"},          {"1999-12-31", "", ".991231"},
        {"9999999999", "A1", "A1.990000"},       {"19007-05-1", "A1", "A1.070501"},
        {"20190-7-05", "A1", "A1.900705"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        std::array<char, kVersionSize> v{};
        CopyField(v, c.version);
        UPDATE_AppendBuildDateSuffix(c.date, v);
        EXPECT_STREQ(v.data(), c.expected);
    }
    // A full version text is cut, never overrun.
    std::array<char, 10> small{};
    CopyField(small, "A1204");
    UPDATE_AppendBuildDateSuffix("2019-07-05", small);
    EXPECT_STREQ(small.data(), "A1204.190");
    std::array<char, 4> full{'A', 'B', 'C', 'D'};  // no NUL at all
    UPDATE_AppendBuildDateSuffix("2019-07-05", full);
    EXPECT_EQ(std::string(full.data(), 4), std::string("ABCD", 4));
}

// The pairs sit at characters 3-4, 6-7 and 2-3, counted from 0. Text order equals number order as
// long as both sides have two digits.
TEST(VersionPairs, ComparedAsTwoCharacterText) {
    EXPECT_EQ(ReleasePair("A1229P30"), (VersionPair{'2', '9'}));
    EXPECT_EQ(SubReleasePair("A1229P30"), (VersionPair{'3', '0'}));
    EXPECT_EQ(UbootRevPair("V107"), (VersionPair{'0', '7'}));
    EXPECT_EQ(ComparePair(ReleasePair("A1222"), "22"), 0);
    EXPECT_LT(ComparePair(ReleasePair("A1221"), "22"), 0);
    EXPECT_GT(ComparePair(ReleasePair("A1230"), "29"), 0);
    // Positions past the end read as NUL, lower than any digit.
    EXPECT_LT(ComparePair(SubReleasePair("A1229"), "00"), 0);
    EXPECT_LT(ComparePair(SubReleasePair("A1229P3"), "30"), 0);
    EXPECT_LT(ComparePair(ReleasePair(""), "00"), 0);
    // "Unknown": characters 2 and 3 are "kn", above every two-digit text.
    EXPECT_GT(ComparePair(UbootRevPair("Unknown"), "99"), 0);
}

class UpdateRecords : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("update_record");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/update_record.log";
    }
    int CountOf(const std::string& text) {
        EXPECT_TRUE(WriteFile(path_, text));
        // An impossible count shows up a call that returns 0 without storing its result.
        int n = -5;
        EXPECT_EQ(UPDATE_CountUpdateRecords(path_.c_str(), n), 0);
        return n;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(UpdateRecords, CountsEveryPrevious) {
    EXPECT_EQ(CountOf(""), 0);
    EXPECT_EQ(CountOf(Records(9)), 9);
    EXPECT_EQ(CountOf("Previous Verion: Previous\n"), 2);
    // A word across the 1023-character pieces counts once.
    EXPECT_EQ(CountOf(std::string(1020, 'x') + "Previous" + std::string(3000, 'y') + "Previous"),
              2);
    int n = 7;
    EXPECT_EQ(UPDATE_CountUpdateRecords((dir_ + "/absent").c_str(), n), -1);
    EXPECT_EQ(n, 7);
}

// Nine records are the limit: with 9 there is nothing to drop and the result is -1, while 15 loses
// the oldest 6. The file must equal the generated records that start at that offset.
TEST_F(UpdateRecords, TrimKeepsTheNewestNine) {
    struct Case {
        int records;
        int result;
    } cases[] = {{9, -1}, {10, 0}, {15, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        ASSERT_TRUE(WriteFile(path_, Records(c.records)));
        EXPECT_EQ(UPDATE_TrimUpdateRecords(path_.c_str(), c.records), c.result);
        EXPECT_EQ(ReadFile(path_), Records(9, c.records - 9));
    }
}

TEST_F(UpdateRecords, TrimRewritesTheSameFile) {
    // The device's readers find the same file: its inode and mode, and a link
    // to it stays a link; nothing else appears in its directory.
    const std::string target = dir_ + "/kept_elsewhere.log";
    ASSERT_TRUE(WriteFile(target, Records(12), 0640));
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    EXPECT_EQ(UPDATE_TrimUpdateRecords(path_.c_str(), 12), 0);
    EXPECT_EQ(ReadFile(path_), Records(9, 3));
    struct stat link {};
    // lstat looks at the link itself; stat would follow it and hide a link replaced by a plain
    // file.
    ASSERT_EQ(lstat(path_.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    std::string listing;
    // The -A option lists dot files too, so a temporary file left behind under a hidden name would
    // show.
    RunCommand("ls -A " + ShellQuote(dir_), &listing);
    EXPECT_EQ(listing, "kept_elsewhere.log\nupdate_record.log\n");
}

TEST_F(UpdateRecords, TrimLeavesAShortFileAlone) {
    // Counted by the word, the file claims more records than it has lines for.
    const std::string text = "Previous Previous Previous\nPrevious Previous Previous\n" +
                             std::string("Previous Previous Previous Previous\n");
    ASSERT_TRUE(WriteFile(path_, text));
    // The text holds the word ten times in three lines. One record above the limit costs three
    // lines, which is all there is; with 11 the trim needs more lines than exist, so it must
    // refuse before changing the file.
    EXPECT_EQ(UPDATE_TrimUpdateRecords(path_.c_str(), 10), 0);  // 3 lines: all dropped
    EXPECT_EQ(ReadFile(path_), "");
    ASSERT_TRUE(WriteFile(path_, text));
    EXPECT_EQ(UPDATE_TrimUpdateRecords(path_.c_str(), 11), -1);
    EXPECT_EQ(ReadFile(path_), text);
    // A last line without a line end is a line.
    ASSERT_TRUE(WriteFile(path_, "a\nb\nc"));
    EXPECT_EQ(UPDATE_TrimUpdateRecords(path_.c_str(), 10), 0);
    EXPECT_EQ(ReadFile(path_), "");
    EXPECT_EQ(UPDATE_TrimUpdateRecords((dir_ + "/absent").c_str(), 12), -1);
    // A failed trim must not create the file as a side effect of opening it.
    EXPECT_FALSE(testsupport::FileExists(dir_ + "/absent"));
}

}  // namespace
