// When a boot loader update must rewrite the environment CRCs, and which
// environment size goes with a package.
#include <gtest/gtest.h>

#include <string>

#include "bootenv/update_nvram.h"

namespace {

// Checks two table-driven rules: whether the environment CRCs must be rewritten, and which
// environment size a package gets. Both turn on the same boundary in the package's public version,
// release 22 sub-release 15. For a device and board that are concerned, an older package always
// asks for the rewrite, while from 22P15 on the u-boot revision decides. The same older packages
// get the large environment and the newer ones the small.
struct DecisionCase {
    const char* Name;
    const char* Inner;
    const char* ImagePub;
    const char* Board;
    const char* UbootRev;
    int Expected;
    const char* Message;  // console text, "" for none
};

// The inner version counts by its first 15 characters: MQKDV300R001B11_X still matches, while the
// 14 characters of TQKDV300R003B0 do not. For newer packages the u-boot limit lies between V057,
// which needs the rewrite, and V058, which does not.
const DecisionCase kCases[] = {
    {"device not concerned", "TQKDV300R006B13", "TQK21P01", "QKD-K300", "V057", 0, ""},
    {"device not concerned, 15 characters decide", "TQKDV300R003B0", "TQK21P01", "QKD-K300", "V057",
     0, ""},
    {"excluded board, old package", "TQKDV300R003B03", "TQK21P01", "QKD-K400-T16@32-B", "V057", 0,
     ""},
    {"excluded 64 board", "MQKDV300R001B11", "TQK21P01", "QKD-K400-T16@64-B", "V057", 0, ""},
    {"board compared whole", "TQKDV300R003B03", "TQK21P01", "QKD-K400-T16@32-B2", "V059", 1,
     "Image need to update env\n"},
    {"release 21", "TQKDV300R003B03", "TQK21P99", "QKD-K300", "V059", 1,
     "Image need to update env\n"},
    {"inner version longer than 15", "MQKDV300R001B11_X", "TQK21P01", "QKD-K300", "V059", 1,
     "Image need to update env\n"},
    {"22 sub-release 14", "TQKDV300R003B03", "TQK22P14", "QKD-K300", "V059", 1,
     "Image need to update env\n"},
    {"22 sub-release 15, new u-boot", "TQKDV300R003B03", "TQK22P15", "QKD-K300", "V058", 0, ""},
    {"22 sub-release 15, old u-boot", "TQKDV300R003B03", "TQK22P15", "QKD-K300", "V057", 1,
     "Local need to update env\n"},
    {"23 with u-boot 57", "MQKDV300R001B11", "TQK23", "QKD-K300", "V057", 1,
     "Local need to update env\n"},
    {"unknown u-boot compares high", "TQKDV300R003B03", "TQK23P00", "QKD-K300", "Unknown", 0, ""},
    {"short u-boot text compares low", "TQKDV300R003B03", "TQK23P00", "QKD-K300", "V", 1,
     "Local need to update env\n"},
    {"short public version is old", "TQKDV300R003B03", "TQK2", "QKD-K300", "V059", 1,
     "Image need to update env\n"},
};

TEST(EnvDecision, FollowsTheDeviceBoardPackageAndBootLoaderRules) {
    for (const DecisionCase& c : kCases) {
        // The message is part of the rule: it tells whether the package or the local u-boot caused
        // the rewrite, which the result 1 alone does not.
        testing::internal::CaptureStdout();
        const int got = EnvUpdateNeededFor(c.Inner, c.ImagePub, c.Board, c.UbootRev);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.Expected) << c.Name;
        EXPECT_EQ(printed, c.Message) << c.Name;
    }
}

TEST(EnvDecision, OlderPackagesGetTheLargeEnvironment) {
    struct {
        const char* Pub;
        uint32_t Size;
        // Span is Size less the four bytes of the CRC word, so 0x20000 gives 0x1fffc. A version
        // without a sub-release, such as TQK22, counts as older than 22P15.
        uint32_t Span;
    } const cases[] = {
        {"TQK21P99", 0x80000, 0x7fffc}, {"TQK22P14", 0x80000, 0x7fffc},
        {"TQK22P15", 0x20000, 0x1fffc}, {"TQK23", 0x20000, 0x1fffc},
        {"TQK22", 0x80000, 0x7fffc},    {"", 0x80000, 0x7fffc},
    };
    for (const auto& c : cases) {
        const EnvGeometry g = EnvGeometryFor(c.Pub);
        EXPECT_EQ(g.Size, c.Size) << c.Pub;
        EXPECT_EQ(g.Span, c.Span) << c.Pub;
    }
}

}  // namespace
