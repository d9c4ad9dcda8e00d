/*
 * Checks three layers of the version decision: parsing one version text, comparing two of them,
 * and the full update check that joins both with the board list, the restricted version pairs and
 * the force and stage settings. The parser's Type and Value strings are what the comparison prints
 * and what the parser tests pin down. The full check splits the package's version text in place,
 * fills the global CurrentVersions and hands back a CRC. Its fixture therefore clears that global
 * and opens a new log before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "policy/compat.h"
#include "policy/ver_cmp.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;

// One text with its expected parse. For an invalid text, type and value are nullptr because they
// are not compared, while lc and lpair still are: they show how far the parser came.
struct ParseCase {
    const char* text;
    bool valid;
    const char* type;
    const char* value;
    int lc;
    const char* lpair;
    bool long_head;
};

// Type is the series digits plus the first three digits after C. Value is a digit for the letter,
// then the pairs for release, P, L and the end of C. So A1203P05L71C00102 gives 12 + 001 and 1 +
// 03 + 05 + 71 + 02. LC is 1 when there is an L section, even if C follows, and 2 for C alone. A
// section out of order, as in L05P01, makes the text invalid but leaves the L pair already read.
TEST(ParseVersion, FollowsTheGrammar) {
    const ParseCase cases[] = {
        {"A1203", true, "12000", "103000000", 0, "", false},
        {"A12303", true, "123000", "103000000", 0, "", true},
        {"A1203P05L71C00102", true, "12001", "103057102", 1, "71", false},
        {"A1203C00102", true, "12001", "103000002", 2, "", false},
        {"A12303P07C12345", true, "123123", "103070045", 2, "", true},
        {"D1299", true, "12000", "099000000", 0, "", false},
        {"F1299L7x", true, "12000", "599007x00", 1, "7x", false},
        {"A1203C00102junk", true, "12001", "103000002", 2, "", false},
        {"A1203L05P01", false, nullptr, nullptr, 1, "05", false},
        {"A1203P01P02", false, nullptr, nullptr, 0, "", false},
        {"G1203", false, nullptr, nullptr, 0, "", false},
        {"A1203XY", false, nullptr, nullptr, 0, "", false},
        {"", false, nullptr, nullptr, 0, "", false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedVersion p;
        EXPECT_EQ(UPDATE_ParseVersion(c.text, p), c.valid);
        EXPECT_EQ(p.LC, c.lc);
        EXPECT_STREQ(p.LPair.data(), c.lpair);
        if (c.valid) {
            EXPECT_STREQ(p.Type.data(), c.type);
            EXPECT_STREQ(p.Value.data(), c.value);
            EXPECT_EQ(p.LongHead, c.long_head);
        }
    }
}

// The length of the head is recorded even though the letter G is refused, so a caller may find
// LongHead set after a false result.
TEST(ParseVersion, LongHeadIsSetEvenWhenInvalid) {
    ParsedVersion p;
    EXPECT_FALSE(UPDATE_ParseVersion("G12303", p));
    EXPECT_TRUE(p.LongHead);
}

TEST(ParseVersion, ShortSectionsReadPastTheEndAsNul) {
    // A text cut inside a section stays within its own bytes.
    const std::string text = "A1203L7";
    ParsedVersion p;
    EXPECT_TRUE(UPDATE_ParseVersion(std::string_view(text.data(), text.size()), p));
    EXPECT_EQ(p.LPair[0], '7');
    EXPECT_EQ(p.LPair[1], '\0');
}

struct CompareCase {
    const char* image;
    const char* board;
    int expected;
    const char* message;  // a text the console must show, or nullptr
};

// Versions of one type are ordered by Value, so R1204 (404000000) is above B1203 (403000000). A T
// text on either side gives 1 before validity matters: G1203 gives 1 against A1203T, but 0 against
// A1203. Differing types can give -1 even for a higher release, as A1303 against A1203 shows.
// A1250 gives -14 although its Value is higher, so callers must not read the result as a mere
// sign.
TEST(CompareVersions, ResultsOnTheExamples) {
    const CompareCase cases[] = {
        {"A1203T", "A1299", 1, nullptr},
        {"G1203", "A1203T", 1, nullptr},
        {"R1204", "B1203", 1,
         "Image version R1204 (Type 12000, Value 404000000, L/C 0), Board version B1203 (Type "
         "12000, Value 403000000, L/C 0)"},
        {"A1204", "A1204", 0, nullptr},
        {"A1203", "A1204", -1, nullptr},
        {"A1303", "A1203", -1, nullptr},
        {"A1250", "A1203", -14, nullptr},
        {"A1251", "A1203", -14, nullptr},
        {"A1203", "A1203L70", -1, "Board version limit update L70"},
        {"A1203", "A1203L69", -1, nullptr},
        {"A1204", "A1203C00102", 1, nullptr},
        {"A1204C00102", "A1203", -1, nullptr},
        {"A1204L01", "A1203L70", 1, nullptr},
        {"G1203", "A1203", 0, "Invalid img version G1203"},
        {"A1203", "G1203", 0, "Invalid board version G1203"},
        {"A12304", "A1203", -1, nullptr},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " against " + c.board);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CompareVersions(c.image, c.board), c.expected);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.message != nullptr) {
            EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
        }
    }
}

TEST(CompareVersions, MissingInputIsOlder) {
    EXPECT_EQ(UPDATE_CompareVersions(nullptr, "A1203"), -1);
    EXPECT_EQ(UPDATE_CompareVersions("A1203", nullptr), -1);
}

// L69 and L70 both give -1, so the console text is the difference that matters, and the table does
// not look for absent messages.
TEST(CompareVersions, NoLimitMessageWithoutL70) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CompareVersions("A1203", "A1203L69"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("limit"), std::string::npos);
}

// The head buffers of a package and the device as the version file gave it.
struct Head {
    std::array<char, kVersionTextSize> version{};
    std::array<char, kCompatListSize> compat{};
    Head(const std::string& text, const std::string& list) {
        CopyField(version, text);
        CopyField(compat, list);
    }
};

// The device side of a check. The fixed NewVersion differs from the public versions used here, so
// a mix-up between the two fields would show in CurrentVersions.
DeviceVersions Local(const char* inner, const char* pub) {
    DeviceVersions v;
    PresetDeviceVersions(v, "Unknown");
    CopyField(v.InnerVersion, inner);
    CopyField(v.PubVersion, pub);
    CopyField(v.NewVersion, "A1203N");
    return v;
}

class CheckUpdateValid : public testing::Test {
  protected:
    void SetUp() override {
        CurrentVersions = {};
        dir_ = testsupport::MakeHostTempDir("ver_cmp");
        ASSERT_FALSE(dir_.empty());
        log_ = dir_ + "/update.log";
        ASSERT_EQ(OpenUpdateLog(log_.c_str()), 0);
    }
    void TearDown() override { CloseUpdateLog(); }

    // Runs the check; out receives the console text.
    int Check(Head& head, const DeviceVersions& local, const char* board, int force, int check,
              uint32_t type, uint32_t& crc, std::string& out) {
        testing::internal::CaptureStdout();
        const int r =
            CheckUpdateValidWith(local, board, force, check, type, head.version, head.compat, crc);
        out = testing::internal::GetCapturedStdout();
        return r;
    }

    std::string dir_;
    std::string log_;
};

// The two masks differ in bit 0x40 alone. With it the version comparison runs; without it an older
// package passes unless check is 1. The restricted pairs are tested under either mask.
constexpr uint32_t kStage1All = 0x40 | 0xA3;
constexpr uint32_t kStage2All = 0xA3;
constexpr char kBoard[] = "QKD-K400-T16@64-B";
constexpr char kList[] = "QKD-K400-T16@32-B$QKD-K400-T16@64-B";

struct CheckCase {
    const char* name;
    const char* image_inner;
    const char* image_pub;
    const char* local_inner;
    const char* local_pub;
    const char* board;
    int force;
    int check;
    uint32_t type;
    int expected;
    const char* message;  // console text that must appear, or nullptr
};

// The result is -7 for a package that is not newer, which includes an invalid version because its
// comparison gives 0. It is -8 for a board not in the list, -13 for a restricted pair of inner
// versions and -14 for a restricted public version. Force lifts -7 and -13 but not -8. A pair is
// restricted in both directions, but only as a whole row: R002B01 with R006B70 passes, although
// each is restricted with another partner.
TEST_F(CheckUpdateValid, ResultCodes) {
    const char* not_newer =
        "Local version bigger than or equal as update version, not need update!\n";
    const CheckCase cases[] = {
        {"newer", "TQKDV300R003B04", "A1204", "TQKDV300R003B03", "A1203", kBoard, 0, 0, kStage1All,
         0, nullptr},
        {"equal", "TQKDV300R003B04", "A1203", "TQKDV300R003B03", "A1203", kBoard, 0, 0, kStage1All,
         -7, not_newer},
        {"older, stage 2 trusts stage 1", "TQKDV300R003B04", "A1202", "TQKDV300R003B03", "A1203",
         kBoard, 0, 0, kStage2All, 0, nullptr},
        {"older, stage 2 check run", "TQKDV300R003B04", "A1202", "TQKDV300R003B03", "A1203", kBoard,
         0, 1, kStage2All, -7, not_newer},
        {"older, forced", "TQKDV300R003B04", "A1202", "TQKDV300R003B03", "A1203", kBoard, 1, 0,
         kStage1All, 0, nullptr},
        {"restricted public version", "TQKDV300R003B04", "A1250", "TQKDV300R003B03", "A1203",
         kBoard, 0, 0, kStage1All, -14,
         "The local version is restricted to update the remote version!\n"},
        {"invalid package version", "TQKDV300R003B04", "G1203", "TQKDV300R003B03", "A1203", kBoard,
         0, 0, kStage1All, -7, "Invalid img version G1203\n"},
        {"L70 limit", "TQKDV300R003B04", "A1203", "TQKDV300R003B03", "A1203L70", kBoard, 0, 0,
         kStage1All, -7, "Board version limit update L70\n"},
        {"board missing", "TQKDV300R003B04", "A1204", "TQKDV300R003B03", "A1203", "QKD-OTHER", 0, 0,
         kStage1All, -8, "Board type is not compatible.\n"},
        {"board missing, forced", "TQKDV300R003B04", "A1204", "TQKDV300R003B03", "A1203",
         "QKD-OTHER", 1, 0, kStage1All, -8, "Board type is not compatible.\n"},
        {"restricted pair", "PQKDV500R002B01", "A1204", "PQKDV500R002B70", "A1203", kBoard, 0, 0,
         kStage1All, -13, "Local version is PQKDV500R002B70, but New version is PQKDV500R002B01\n"},
        {"restricted pair reversed", "PQKDV500R002B70", "A1204", "PQKDV500R002B01", "A1203", kBoard,
         0, 0, kStage2All, -13,
         "Local version is PQKDV500R002B01, but New version is PQKDV500R002B70\n"},
        {"restricted pair on 15 characters", "TQKDV300R006B13X", "A1204", "TQKDV300R006B70",
         "A1203", kBoard, 0, 0, kStage1All, -13, nullptr},
        {"restricted pair, forced", "PQKDV500R006B70", "A1202", "PQKDV500R006B01", "A1203", kBoard,
         1, 0, kStage1All, 0, nullptr},
        {"not a restricted row", "PQKDV500R002B01", "A1204", "PQKDV500R006B70", "A1203", kBoard, 0,
         0, kStage1All, 0, nullptr},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The '$' fields count from 0: inner version, an unused one, public version, CRC, key text
        // and encrypt flag.
        Head head(std::string(c.image_inner) + "$x$" + c.image_pub + "$77$k$", kList);
        uint32_t crc = 0;
        std::string out;
        EXPECT_EQ(Check(head, Local(c.local_inner, c.local_pub), c.board, c.force, c.check, c.type,
                        crc, out),
                  c.expected);
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        // The CRC is expected on refused packages too, so the text must be split before any
        // verdict returns.
        EXPECT_EQ(crc, 77u);
    }
}

TEST_F(CheckUpdateValid, SplitsTheVersionTextAndFillsCurrentVersions) {
    Head head("PQKDV500R002B01$unused$A1204$3735928559$k4$ECI$", kList);
    uint32_t crc = 0;
    std::string out;
    ASSERT_EQ(Check(head, Local("TQKDV300R003B03", "A1203"), kBoard, 0, 0, kStage1All, crc, out),
              0);
    // The value lies above 2147483647, so a conversion through a signed 32-bit integer would not
    // give it back.
    EXPECT_EQ(crc, 3735928559u);
    // The buffer now reads as its first field.
    EXPECT_STREQ(head.version.data(), "PQKDV500R002B01");
    EXPECT_STREQ(CurrentVersions.LocalInnerVersion.data(), "TQKDV300R003B03");
    EXPECT_STREQ(CurrentVersions.LocalPubVersion.data(), "A1203");
    EXPECT_STREQ(CurrentVersions.LocalNewVersion.data(), "A1203N");
    EXPECT_STREQ(CurrentVersions.ImagePubVersion.data(), "A1204");
    EXPECT_STREQ(CurrentVersions.ImageEncryptFlag.data(), "ECI");
    // The key text is fields 0, 2 and 4 joined without separators.
    EXPECT_STREQ(CurrentVersions.KeyText.data(), "PQKDV500R002B01A1204k4");

    const std::string log = ReadFile(log_);
    EXPECT_NE(log.find("Board Compatible"), std::string::npos);
    EXPECT_NE(log.find("BoardType:QKD-K400-T16@64-B, \nLocal InnerVersion: TQKDV300R003B03, "
                       "\nImage InnerVersion: PQKDV500R002B01, \nLocal PubVersion: A1203, "
                       "\nImage PubVersion: A1204"),
              std::string::npos)
        << log;
}

TEST_F(CheckUpdateValid, MissingFieldsStayEmptyAndKeepThePresetCrc) {
    Head head("PQKDV500R002B01$x$A1204", kList);
    uint32_t crc = 0;
    std::string out;
    ASSERT_EQ(Check(head, Local("TQKDV300R003B03", "A1203"), kBoard, 0, 0, kStage1All, crc, out),
              0);
    EXPECT_EQ(crc, 0u);
    EXPECT_STREQ(CurrentVersions.ImageEncryptFlag.data(), "");
    EXPECT_STREQ(CurrentVersions.KeyText.data(), "PQKDV500R002B01A1204");

    // An empty field 3 converts to 0; the CRC takes the first 10 characters.
    Head empty_crc("I$x$A1204$$k", kList);
    crc = 5;
    Check(empty_crc, Local("I0", "A1203"), kBoard, 1, 0, kStage1All, crc, out);
    EXPECT_EQ(crc, 0u);
    Head long_crc("I$x$A1204$12345678901$k", kList);
    Check(long_crc, Local("I0", "A1203"), kBoard, 1, 0, kStage1All, crc, out);
    EXPECT_EQ(crc, 1234567890u);
}

TEST_F(CheckUpdateValid, LongFieldsAreCut) {
    const std::string inner(50, 'I');
    const std::string pub = "A1204" + std::string(200, '9');
    Head head(inner + "$x$" + pub + "$1$key$ECI", kList);
    uint32_t crc = 0;
    std::string out;
    Check(head, Local("TQKDV300R003B03", "A1203"), kBoard, 1, 0, kStage1All, crc, out);
    // The package text holds 256 bytes. The inner version and "$x$" take 53, so the 205-character
    // public version is cut by the end of the text and then to 128 characters for its own field.
    EXPECT_EQ(std::string(CurrentVersions.ImagePubVersion.data()), pub.substr(0, 128));
    // The key text ends at 64 characters: 50 from the inner version and 14 from the public one,
    // which leaves no room for more.
    EXPECT_EQ(std::string(CurrentVersions.KeyText.data()), inner + "A1204" + std::string(9, '9'));
    EXPECT_EQ(crc, 0u);  // field 3 lies beyond the 256 bytes of the text

    Head flag("I$x$A1204$1$k$ECIECIECIECIECIECI$", kList);
    Check(flag, Local("TQKDV300R003B03", "A1203"), kBoard, 1, 0, kStage1All, crc, out);
    // The flag field keeps 16 of the 18 characters, and the cut does not disturb the fields before
    // it.
    EXPECT_STREQ(CurrentVersions.ImageEncryptFlag.data(), "ECIECIECIECIECIE");
    EXPECT_STREQ(CurrentVersions.KeyText.data(), "IA1204k");
    EXPECT_EQ(crc, 1u);
}

TEST_F(CheckUpdateValid, UnterminatedHeadBuffersAreRead) {
    Head head("", "");
    head.version.fill('A');
    head.compat.fill('B');
    uint32_t crc = 9;
    std::string out;
    // Force is set, yet the result is -8, because the list of B characters holds no matching name.
    EXPECT_EQ(Check(head, Local("TQKDV300R003B03", "A1203"), kBoard, 1, 0, kStage1All, crc, out),
              -8);
    // The last byte is given up for the terminator. With no field 3 in the text, the caller's CRC
    // stays as it was.
    EXPECT_EQ(std::strlen(head.version.data()), kVersionTextSize - 1);
    EXPECT_EQ(crc, 9u);

    // Binary garbage in both buffers.
    for (size_t i = 0; i < head.version.size(); ++i) {
        head.version[i] = static_cast<char>((i * 37 + 1) % 256);
    }
    for (size_t i = 0; i < head.compat.size(); ++i) {
        // A zero becomes a separator, so this buffer has no NUL and the names must be bounded by
        // its size.
        head.compat[i] = static_cast<char>((i * 11 + 3) % 256 == 0 ? '$' : (i * 11 + 3) % 256);
    }
    Check(head, Local("TQKDV300R003B03", "A1203"), kBoard, 0, 1, kStage1All, crc, out);
    EXPECT_LE(std::strlen(CurrentVersions.KeyText.data()), 64u);
}

}  // namespace
