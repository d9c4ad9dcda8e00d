/*
 * Checks the board match made against a package's compatibility list and the decision whether the
 * model has to be copied, using hand-written inputs. The board tests share a fixture that opens an
 * update log in a new temporary directory, loads a '$'-separated list into a buffer and captures
 * standard output, so a call can be judged by its result, its console text and its log. The model
 * test passes its inputs through the global CurrentVersions, because the function it calls takes
 * no arguments.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "policy/compat.h"
#include "policy/version_file.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;

class BoardCompatible : public testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = testsupport::MakeHostTempDir("compat");
        ASSERT_FALSE(dir.empty());
        log_ = dir + "/update.log";
        ASSERT_EQ(OpenUpdateLog(log_.c_str()), 0);
    }
    void TearDown() override { CloseUpdateLog(); }

    int Run(const std::string& list, const std::string& board) {
        // The list must be copied in again for each call, because the check cuts the names apart
        // inside this very buffer.
        CopyField(buf_, list);
        testing::internal::CaptureStdout();
        const int r = UPDATE_BoardCompatible(buf_, board);
        out_ = testing::internal::GetCapturedStdout();
        return r;
    }

    std::array<char, kCompatListSize> buf_{};
    std::string log_;
    std::string out_;
};

TEST_F(BoardCompatible, MatchesAtTheSecondNameAfterTwoLogLines) {
    EXPECT_EQ(Run("QKD-K400-T16@32-B$QKD-K400-T16@64-B", "QKD-K400-T16@64-B"), 0);
    const std::string log = ReadFile(log_);
    EXPECT_NE(log.find("Get compatible board type: QKD-K400-T16@32-B, pszBoardType: "
                       "QKD-K400-T16@64-B"),
              std::string::npos);
    EXPECT_EQ(testsupport::CountOf(log, "Get compatible board type: "), 2u);
    EXPECT_NE(log.find("Board Compatible"), std::string::npos);
    EXPECT_EQ(out_, "");  // log only
    // The list's separators became NUL bytes.
    EXPECT_STREQ(buf_.data(), "QKD-K400-T16@32-B");
}

// A name and the board must agree over their whole length, up to 19 characters:
// "QKD-K400-T16@64-B-L" is where the long board stops counting, so the differing tails do not
// matter. An empty name matches nothing, not even an empty board, and "Unknown" is compared like
// other text.
TEST_F(BoardCompatible, MatchingRule) {
    const std::string long_board = "QKD-K400-T16@64-B-LONGNAME";  // more than 19 characters
    struct Case {
        const char* name;
        std::string list;
        std::string board;
        int expected;
    } cases[] = {
        {"only name", "QKD-A", "QKD-A", 0},
        {"empty list", "", "QKD-A", -1},
        {"trailing '$' gives an empty name", "QKD-A$", "", -1},
        {"long board, 19 characters agree", "QKD-K400-T16@64-B-LXXXX", long_board, 0},
        {"board a prefix of a name", "QKD-A1", "QKD-A", -1},
        {"name a prefix of the board", "QKD-A", "QKD-A1", -1},
        {"Unknown board", "QKD-A$QKD-B", "Unknown", -1},
        {"Unknown named", "QKD-A$Unknown", "Unknown", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.list, c.board), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(out_, "Board type is not compatible.\n");
        }
    }
}

TEST_F(BoardCompatible, OnlySixtyFourNamesAreExamined) {
    std::string list;
    for (int i = 0; i < 64; ++i) {
        list += "B" + std::to_string(i) + "$";
    }
    EXPECT_EQ(Run(list + "QKD-A", "QKD-A"), -1);
    // Read before the second Run, which appends its own lines to the same log. QKD-A stood in 65th
    // place, so it was neither logged nor matched.
    EXPECT_EQ(testsupport::CountOf(ReadFile(log_), "Get compatible board type: "), 64u);
    list.resize(list.size() - 4);  // drop "B63$": the board is the 64th name
    EXPECT_EQ(Run(list + "QKD-A", "QKD-A"), 0);
}

TEST_F(BoardCompatible, FullOrGarbageListStaysInItsBuffer) {
    buf_.fill('Q');
    testing::internal::CaptureStdout();
    // With no separator and no NUL the whole buffer is one name. It still matches a board of 19
    // characters, because the comparison ends there.
    EXPECT_EQ(UPDATE_BoardCompatible(buf_, std::string(19, 'Q')), 0);
    testing::internal::GetCapturedStdout();

    for (size_t i = 0; i < buf_.size(); ++i) {
        // The remainder plus 1 lies in 1 to 255, so no byte is NUL and the scan has to stop at the
        // buffer's size.
        buf_[i] = static_cast<char>((i % 7 == 0) ? '$' : (i * 13 + 5) % 255 + 1);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_BoardCompatible(buf_, "QKD-A"), -1);
    testing::internal::GetCapturedStdout();
}

struct ModelCase {
    const char* local_inner;
    const char* local_pub;
    const char* image_pub;
    int expected;
};

// The boundary lies between 29/30 and 29/31: the device must be at or below the first and the
// image above it. A1229L30 to A1230L00 gives 1 because release 30 exceeds 29, whatever the
// sub-release. The inner version counts by its first 15 characters, so a trailing X still matches
// while a text one character short does not.
TEST(ModelCopyNeeded, Table) {
    // Short heads: the release pair is characters 3-4, the sub-release pair 6-7.
    const ModelCase cases[] = {
        {"TQKDV300R003B03", "A1229L30", "A1229L31", 1},
        {"MQKDV300R001B11", "A1229L30", "A1230L00", 1},
        {"TQKDV300R003B03", "A1229L30", "A1229L30", 0},
        {"TQKDV300R003B03", "A1230L00", "A1299L99", 0},
        {"TQKDV300R003B03", "A1229L29", "A1229L31", 1},
        {"TQKDV300R003B03X", "A1229", "A1229L31", 1},  // short device version: its pair reads low
        {"TQKDV300R003B03", "A1228L99", "A12", 0},
        {"TQKDV300R003B04", "A1229L30", "A1229L31", 0},
        {"TQKDV300R003B0", "A1229L30", "A1229L31", 0},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(std::string(c.local_inner) + " " + c.local_pub + " -> " + c.image_pub);
        CurrentVersions = {};
        CopyField(CurrentVersions.LocalInnerVersion, c.local_inner);
        CopyField(CurrentVersions.LocalPubVersion, c.local_pub);
        CopyField(CurrentVersions.ImagePubVersion, c.image_pub);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_ModelCopyNeeded(), c.expected);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.expected == 1 ? "\nneed to cp Mmodel to 20G\n" : "");
    }
}

}  // namespace
