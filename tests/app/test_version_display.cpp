// The information commands -version and -innerversion of the real binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "build_config.h"
#include "runtime/device.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

// Runs the real binary with its information options and compares its standard output and exit
// status with texts built here. The input is a version file that a test writes, or leaves out to
// see the defaults. Display puts together the six expected lines and reads board type and u-boot
// version through ProbeText, so those two follow whatever the board serves. The fixture removes
// both version files and the update log before each test, so a test must write the file it needs,
// and a log found afterwards comes from its own run.
constexpr char kVersionText[] =
    "PUB:A1203P01\nNEW:A1204\nINN:TQKDV300R003B03\nBUILD:2019-05-07 08:09:10\n";

// What the probes show: the first line of a kernel text, or "Unknown".
std::string ProbeText(const char* path) {
    if (!FileExists(path)) {
        return "Unknown";
    }
    const std::string text = ReadFile(path);
    const size_t end = text.find('\n');
    // Text without a newline loses its last character instead. For an empty file size() - 1 wraps
    // to the largest size_t, and substr then gives an empty string.
    return end == std::string::npos ? text.substr(0, text.size() - 1) : text.substr(0, end);
}

std::string Display(const std::string& pub, const std::string& new_pub, const std::string& inner,
                    const std::string& build) {
    return "Current version: " + pub + "\nNew Pub version: " + new_pub + "\nInerversion: " + inner +
           "\nBoard type: " + ProbeText(device::kProcBoardType) +
           "\nUboot version: " + ProbeText(device::kProcUbootRev) + "\nBuild date: " + build +
           "\nBoard layout: " + std::to_string(build_config::kBoardIndex) + "\n";
}

class VersionDisplay : public testing::Test {
  protected:
    // The results of unlink are ignored because any of these files may be absent already.
    void SetUp() override {
        ASSERT_EQ(RunCommand("mkdir -p /program"), 0);
        unlink(device::kVersionFile);
        unlink(device::kVersionFileFallback);
        unlink(device::kUpdateLog);
    }
    void TearDown() override {
        unlink(device::kVersionFile);
        unlink(device::kVersionFileFallback);
    }
    // Standard output of the tool (standard error dropped) and its exit status.
    std::string Run(const std::string& args, int expected_status = 0) {
        std::string out;
        EXPECT_EQ(RunCommand("{ " + testsupport::ToolPath() + " " + args + " 2>/dev/null; }", &out),
                  expected_status);
        return out;
    }
};

TEST_F(VersionDisplay, ShowsTheSixLinesAndTouchesNoLog) {
    ASSERT_TRUE(WriteFile(device::kVersionFile, kVersionText));
    const std::string expected =
        Display("A1203P01", "A1204.190507", "TQKDV300R003B03", "2019-05-07 08:09:10");
    // All three spellings must give the same text, so one expected string serves the whole loop.
    for (const char* word : {"-v", "-ver", "-version"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(Run(word), expected);
    }
    EXPECT_FALSE(FileExists(device::kUpdateLog));
}

TEST_F(VersionDisplay, InnerVersionOnly) {
    ASSERT_TRUE(WriteFile(device::kVersionFile, kVersionText));
    for (const char* word : {"-i", "-innerversion"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(Run(word), "Inerversion: TQKDV300R003B03\n");
    }
    EXPECT_FALSE(FileExists(device::kUpdateLog));
}

TEST_F(VersionDisplay, RootVersionFileWhenProgramHasNone) {
    // SetUp has removed the version file that is tried first, so this value can only come from the
    // fallback.
    ASSERT_TRUE(WriteFile(device::kVersionFileFallback, "INN:ROOTINNER\n"));
    EXPECT_EQ(Run("-i"), "Inerversion: ROOTINNER\n");
}

// The build date is shown as date and time joined by a space, so with both empty a single space
// remains.
TEST_F(VersionDisplay, WithoutBuildLineTheSuffixIsZero) {
    ASSERT_TRUE(WriteFile(device::kVersionFile, "PUB:A1203\nNEW:A1204\nINN:TQKDV300R003B03\n"));
    EXPECT_EQ(Run("-v"), Display("A1203", "A1204.000000", "TQKDV300R003B03", " "));
}

TEST_F(VersionDisplay, WithoutVersionFileEverythingIsUnknown) {
    // Run drops standard error, so finding the error line here shows that it goes to standard
    // output, and the exit status is still 0.
    EXPECT_EQ(Run("-v"),
              "open version file error\n" + Display("Unknown", "Unknown.000000", "Unknown", " "));
    EXPECT_EQ(Run("-i"), "open version file error\nInerversion: Unknown\n");
    EXPECT_FALSE(FileExists(device::kUpdateLog));
}

TEST_F(VersionDisplay, LongAndBrokenVersionFile) {
    std::string text = "PUB:" + std::string(10000, 'p') + "\nINN:";
    for (int i = 0; i < 3000; ++i) {
        // The bytes run from 1 to 251: no zero byte ends the text early, but value 10 is a
        // newline, so the INN value breaks into many stray lines that the reader must get past to
        // find NEW and BUILD.
        text += static_cast<char>(i % 251 + 1);
    }
    text += "\nNEW:" + std::string(300, 'n') + "\nBUILD:" + std::string(50, '9') + " " +
            std::string(50, '8') + "\n";
    ASSERT_TRUE(WriteFile(device::kVersionFile, text));
    const std::string out = Run("-v");
    EXPECT_NE(out.find("Current version: " + std::string(123, 'p') + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Build date: " + std::string(10, '9') + " " + std::string(8, '8') + "\n"),
              std::string::npos);
    // The new version fills its buffer; the suffix is cut to what is left.
    EXPECT_NE(out.find("New Pub version: " + std::string(123, 'n') + ".990\n"), std::string::npos)
        << out;
}

TEST_F(VersionDisplay, MissingKernelTextsShowUnknown) {
    ASSERT_TRUE(WriteFile(device::kVersionFile, kVersionText));
    // The sandbox serves its kernel texts from the board's files.
    const std::string board_file = std::string("/sim") + device::kProcBoardType;
    const std::string uboot_file = std::string("/sim") + device::kProcUbootRev;
    const std::string board = ReadFile(board_file);
    const std::string uboot = ReadFile(uboot_file);
    ASSERT_EQ(unlink(board_file.c_str()), 0);
    ASSERT_EQ(unlink(uboot_file.c_str()), 0);
    ASSERT_FALSE(FileExists(device::kProcBoardType));
    EXPECT_EQ(Run("-v"),
              Display("A1203P01", "A1204.190507", "TQKDV300R003B03", "2019-05-07 08:09:10"));
    // The comparison above takes its board texts from ProbeText; this one spells out Unknown, so a
    // mistake in the helper cannot hide a wrong display.
    EXPECT_NE(Run("-v").find("Board type: Unknown\nUboot version: Unknown\n"), std::string::npos);
    // TearDown does not restore these two files, so the test puts them back itself for the tests
    // that follow.
    WriteFile(board_file, board);
    WriteFile(uboot_file, uboot);
}

}  // namespace
