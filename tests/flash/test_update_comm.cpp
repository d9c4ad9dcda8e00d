// The installer's pure parts: the forced u-boot rule by table and the names
// of the installer calls.
#include <gtest/gtest.h>

#include <string>

#include "flash/update_comm.h"
#include "runtime/text.h"

namespace {

// Runs ForcedUbootRow through a table of device version, package version and boot loader revision,
// and checks the names InstallPartName gives for the image bits. The rule takes its revision from
// a reader passed in as a callback. ReadRev plays that part: it hands out g_rev and counts its
// calls in g_reads, so a case checks the chosen row and also whether the revision was asked for.
// Both globals must be set again before each call.
std::string g_rev;
int g_reads = 0;

// Fills the buffer even when it returns -1, so the rule still has the text "Unknown" to compare.
int ReadRev(std::span<char, kProbeTextSize> out) {
    ++g_reads;
    CopyField(out, g_rev);
    return g_rev == "Unknown" ? -1 : 0;
}

TEST(ForcedUboot, RowsByDeviceVersionPackageVersionAndRevision) {
    // Row 0 means that no row applies. The release counts before the sub-release: against row 1,
    // DKD18P76 is just high enough and DKD18P75 is not, while DKD19P00 passes although its 00 is
    // below 76.
    struct Case {
        const char* inner;
        const char* pub;
        const char* rev;
        int row;
        bool read;  // the revision is read only when a row gets that far
    } cases[] = {
        {"TQKDV300R007B09", "DKD18P80", "UB05.1", 1, true},
        {"TQKDV300R007B09", "DKD18P80", "Unknown", 0, true},  // "kn" is above every pair
        {"TQKDV300R007B09", "DKD18P80", "UB07.1", 0, true},   // not below
        {"TQKDV300R007B09", "DKD18P76", "UB06", 1, true},     // sub-release equal
        {"TQKDV300R007B09", "DKD18P75", "UB05", 0, false},
        {"TQKDV300R007B09", "DKD19P00", "UB06", 1, true},  // a later release
        {"TQKDV300R004B02", "DKD17P99", "UB00", 0, false},
        {"TQKDV300R007B10.extra", "DKD18P80", "UB01", 1, true},  // first 15 characters
        {"TQKDV300R007B11", "DKD99P99", "UB00", 0, false},
        {"PQKDV300R006B15", "DKD43P16", "UB11", 2, true},
        {"MQKDV300R006B02", "DKD44P00", "UB12", 0, true},
        {"TQKDV300R001B16", "DKD43P00", "UB08", 3, true},  // the release pair alone
        {"TQKDV300R001B17", "DKD42P99", "UB00", 0, false},
        {"PQKDV500R006B02", "DKD39P10", "UB01", 4, true},
        {"PQKDV500R006B03", "DKD39P10", "UB02", 0, true},
        {"", "DKD99P99", "UB00", 0, false},
    };
    for (const Case& c : cases) {
        g_rev = c.rev;
        g_reads = 0;
        std::array<char, kProbeTextSize> rev{};
        EXPECT_EQ(ForcedUbootRow(c.inner, c.pub, rev, ReadRev), c.row) << c.inner << " " << c.pub;
        // An exact count, so a second read for a later row would fail too.
        EXPECT_EQ(g_reads, c.read ? 1 : 0) << c.inner << " " << c.pub;
        if (c.read) {
            EXPECT_EQ(FieldText(rev), c.rev);
        }
    }
}

TEST(InstallPartName, OneNamePerImageBit) {
    const char* names[] = {"uImage.bin",     "Program.bin",     "Uboot.bin",       "Config.bin",
                           "Bootlog.bin",    "Activex.bin",     "Update.bin",      "Oem.bin",
                           "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin"};
    for (unsigned bit = 0; bit < std::size(names); ++bit) {
        ASSERT_NE(InstallPartName(bit), nullptr);
        EXPECT_STREQ(InstallPartName(bit), names[bit]);
    }
    // The names cover bits 0 to 10; the first bit behind them gives null, which callers have to
    // check for.
    EXPECT_EQ(InstallPartName(11), nullptr);
}

}  // namespace
