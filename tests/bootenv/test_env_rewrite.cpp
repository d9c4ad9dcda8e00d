// The environment CRC rewrite and NVRAM variables on the sandbox's simulated
// flash ("/dev/mtd2", its backup "/dev/mtd7") and NVRAM driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bootenv/update_nvram.h"
#include "flash/mtd.h"
#include "policy/version_file.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

// Rewrites the CRC word of the boot environment on two simulated flash partitions and checks
// contents, console text and the order of flash operations; the last tests set a variable through
// the NVRAM driver. The fixture fills primary and backup with different known bytes, a test may
// then inject a fault through /sim/faults, and Rewrite returns the result with the output and the
// events of that one call. Expected contents come from Rewritten, which uses its own CRC code.
// Through the failure cases runs one rule: the backup is not erased until the primary has been
// written.
constexpr char kPrimary[] = "/dev/mtd2";
constexpr char kBackup[] = "/dev/mtd7";
constexpr uint32_t kPartSize = 0x80000;
constexpr char kNewPackage[] = "TQK23P00";  // 128 KiB environment
constexpr char kOldPackage[] = "TQK21P00";  // 512 KiB environment

// Flash contents are compared with EXPECT_TRUE: a failure must not print MiBs.

// Bitwise reflected CRC-32 (polynomial 0xEDB88320), kept apart from zlib.
uint32_t ReferenceCrc(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            // The reflected form works from the low bit up: shift right, and apply the polynomial
            // when the bit shifted out was 1.
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    // The start value of all ones and this final inversion belong to the standard CRC-32; without
    // either, the result would differ from zlib's.
    return ~crc;
}

// Lowest byte first, whatever the byte order of the host: 0x12345678 becomes 78 56 34 12.
std::string LittleEndian(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}

// Erases the whole partition, then programs data (when given) from offset 0.
void Prepare(const char* dev, const std::string& data) {
    const MtdDevice mtd = MtdDevice::Open(dev, O_RDWR);
    ASSERT_TRUE(mtd) << dev;
    ASSERT_EQ(mtd.Erase({0, kPartSize}), 0) << dev;
    // With no data the partition stays as the erase left it, every byte 0xFF.
    if (!data.empty()) {
        ASSERT_EQ(pwrite(mtd.fd(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    }
}

// What the copy must hold after the rewrite: the CRC word over span bytes
// from offset 4, everything else as it was.
std::string Rewritten(const std::string& before, uint32_t span) {
    // The CRC word itself is outside the sum. Bytes beyond the span, such as those from 0x20000 on
    // with a small environment, must come back unchanged.
    return LittleEndian(ReferenceCrc(before.substr(4, span))) + before.substr(4);
}

using testsupport::ReadFileRange;

// The events file keeps growing from test to test, so a test notes its size first and later looks
// only at what was added after that mark.
size_t EventsSize() {
    return testsupport::ReadFile("/sim/events").size();
}
std::string EventsSince(size_t mark) {
    return testsupport::ReadFile("/sim/events").substr(mark);
}

struct Outcome {
    int Result;
    std::string Printed;
    std::string Events;
    EnvRewriteOutcome Done;
};

Outcome Rewrite(const char* pub_version) {
    const size_t mark = EventsSize();
    testing::internal::CaptureStdout();
    EnvRewriteOutcome done = EnvRewriteOutcome::Rewritten;
    const int result = RewriteEnvCrcsFor(pub_version, &done);
    return {result, testing::internal::GetCapturedStdout(), EventsSince(mark), done};
}

// A copy as a boot loader wrote it: its variables, then (as the flash may
// hold anything after them) random bytes, and the CRC word over span.
std::string ValidCopy(const std::string& vars, uint32_t span, unsigned seed) {
    std::string env = testsupport::RandomBytes(kPartSize, seed);
    env.replace(4, vars.size() + 1, vars + '\0');
    return LittleEndian(ReferenceCrc(env.substr(4, span))) + env.substr(4);
}

const std::string kVars("bootcmd=nand read 0x0\0bootdelay=1\0", 34);
const std::string kOtherVars("bootcmd=nand read 0x0\0bootdelay=3\0", 34);

class EnvRewrite : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::WriteFile("/sim/faults", ""));
        Prepare(kPrimary, primary_);
        Prepare(kBackup, backup_);
    }
    void TearDown() override { testsupport::WriteFile("/sim/faults", ""); }
    // Both copies written by a boot loader for the large environment, each
    // with data of its own.
    const std::string primary_ = ValidCopy(kVars, 0x7fffc, 1);
    const std::string backup_ = ValidCopy(kOtherVars, 0x7fffc, 2);
};

TEST_F(EnvRewrite, NewPackageRewritesTheCrcOverTheSmallSpan) {
    // This test takes the worker's entry point, which gets the package version from
    // CurrentVersions; the other rewrite tests pass it directly.
    CopyField(CurrentVersions.ImagePubVersion, kNewPackage);
    const size_t mark = EventsSize();
    ASSERT_EQ(UPDATE_RewriteEnvCrcs(), 0);
    EXPECT_TRUE(testsupport::ReadFileRange(kPrimary, 0, kPartSize) == Rewritten(primary_, 0x1fffc));
    EXPECT_TRUE(testsupport::ReadFileRange(kBackup, 0, kPartSize) == Rewritten(backup_, 0x1fffc));
    // Only the environment size is erased, the primary before the backup.
    const std::string events = EventsSince(mark);
    const size_t primary_erase = events.find("mtd erase mtd2 0x0 0x20000\n");
    const size_t backup_erase = events.find("mtd erase mtd7 0x0 0x20000\n");
    ASSERT_NE(primary_erase, std::string::npos) << events;
    ASSERT_NE(backup_erase, std::string::npos) << events;
    EXPECT_LT(primary_erase, backup_erase);
}

TEST_F(EnvRewrite, OldPackageRewritesTheCrcOverTheLargeSpan) {
    const Outcome out = Rewrite(kOldPackage);
    ASSERT_EQ(out.Result, 0) << out.Printed;
    EXPECT_EQ(out.Done, EnvRewriteOutcome::Rewritten);
    EXPECT_EQ(out.Printed, "");
    EXPECT_TRUE(testsupport::ReadFileRange(kPrimary, 0, kPartSize) == Rewritten(primary_, 0x7fffc));
    EXPECT_TRUE(testsupport::ReadFileRange(kBackup, 0, kPartSize) == Rewritten(backup_, 0x7fffc));
    EXPECT_NE(out.Events.find("mtd erase mtd7 0x0 0x80000\n"), std::string::npos) << out.Events;
}

// A copy whose CRC holds for neither span (erased, or cut while it was
// written) is rebuilt from the valid one, and written before the valid one
// is erased: a cut at any instant leaves one valid copy with the variables.
TEST_F(EnvRewrite, InvalidCopyIsRebuiltFromTheValidOne) {
    std::string torn = primary_;
    torn.replace(0x10000, 0x10000, std::string(0x10000, '\xff'));
    const struct {
        const char* Name;
        const char* Dev;
        std::string Broken;
        const char* Printed;
        const char* FirstErased;
        const char* LastErased;
    } cases[] = {
        {"backup erased", kBackup, "", "BakEnv invalid, rebuilt from Env\n", "mtd7", "mtd2"},
        {"primary erased", kPrimary, "", "Env invalid, rebuilt from BakEnv\n", "mtd2", "mtd7"},
        {"primary torn", kPrimary, torn, "Env invalid, rebuilt from BakEnv\n", "mtd2", "mtd7"},
    };
    for (const auto& c : cases) {
        Prepare(kPrimary, primary_);
        Prepare(kBackup, backup_);
        Prepare(c.Dev, c.Broken);
        const Outcome out = Rewrite(kNewPackage);
        ASSERT_EQ(out.Result, 0) << c.Name << out.Printed;
        EXPECT_EQ(out.Done, EnvRewriteOutcome::Rewritten) << c.Name;
        EXPECT_EQ(out.Printed, c.Printed) << c.Name;
        // The valid copy's data in both, the CRC word over the new span.
        const std::string& source = c.Dev == kBackup ? primary_ : backup_;
        const std::string rebuilt = ReadFileRange(c.Dev, 0, 0x20000);
        EXPECT_TRUE(rebuilt == Rewritten(source, 0x1fffc).substr(0, 0x20000)) << c.Name;
        EXPECT_EQ(rebuilt.substr(4, kVars.size()), source.substr(4, kVars.size())) << c.Name;
        const char* other = c.Dev == kBackup ? kPrimary : kBackup;
        EXPECT_TRUE(ReadFileRange(other, 0, kPartSize) == Rewritten(source, 0x1fffc)) << c.Name;
        // The rebuilt copy is whole before the valid one is erased.
        const std::string first = std::string("mtd write ") + c.FirstErased + " 0x0 0x20000\n";
        const std::string last = std::string("mtd erase ") + c.LastErased + " 0x0 0x20000\n";
        ASSERT_NE(out.Events.find(first), std::string::npos) << c.Name << out.Events;
        ASSERT_NE(out.Events.find(last), std::string::npos) << c.Name << out.Events;
        EXPECT_LT(out.Events.find(first), out.Events.find(last)) << c.Name << out.Events;
    }
}

// Without a valid copy there is nothing to keep: nothing is erased, an
// erased environment does not become a valid one without variables, and the
// boot loader's update is not held up for it.
TEST_F(EnvRewrite, NoValidCopyWritesNothing) {
    const struct {
        const char* Name;
        std::string Primary, Backup;
    } cases[] = {
        {"both erased", "", ""},
        {"both broken", testsupport::RandomBytes(kPartSize, 3),
         testsupport::RandomBytes(kPartSize, 4)},
    };
    for (const auto& c : cases) {
        Prepare(kPrimary, c.Primary);
        Prepare(kBackup, c.Backup);
        const std::string primary = ReadFileRange(kPrimary, 0, kPartSize);
        const std::string backup = ReadFileRange(kBackup, 0, kPartSize);
        const Outcome out = Rewrite(kNewPackage);
        EXPECT_EQ(out.Result, 0) << c.Name;
        EXPECT_EQ(out.Done, EnvRewriteOutcome::NoValidCopy) << c.Name;
        EXPECT_EQ(out.Printed, "Env and BakEnv both invalid, nothing written\n") << c.Name;
        EXPECT_EQ(out.Events.find("mtd erase"), std::string::npos) << c.Name << out.Events;
        EXPECT_TRUE(ReadFileRange(kPrimary, 0, kPartSize) == primary) << c.Name;
        EXPECT_TRUE(ReadFileRange(kBackup, 0, kPartSize) == backup) << c.Name;
    }
}

// The second run finds a matching CRC and must still erase both copies. The contents do not
// change, because the CRC does not cover its own word.
TEST_F(EnvRewrite, CopyWithARightCrcIsStillRewritten) {
    ASSERT_EQ(Rewrite(kNewPackage).Result, 0);
    const Outcome again = Rewrite(kNewPackage);
    ASSERT_EQ(again.Result, 0);
    EXPECT_NE(again.Events.find("mtd erase mtd2 0x0 0x20000\n"), std::string::npos);
    EXPECT_NE(again.Events.find("mtd erase mtd7 0x0 0x20000\n"), std::string::npos);
    EXPECT_TRUE(testsupport::ReadFileRange(kPrimary, 0, kPartSize) == Rewritten(primary_, 0x1fffc));
}

// By the time the write fails the primary has already been erased, so the backup is the one copy
// left intact, and the rewrite must stop before touching it.
TEST_F(EnvRewrite, FailedPrimaryWriteLeavesTheBackupUntouched) {
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", "mtd2 write fail\n"));
    const Outcome out = Rewrite(kNewPackage);
    EXPECT_EQ(out.Result, -1);
    EXPECT_EQ(out.Printed, "Failed to wirte bakenv");
    EXPECT_EQ(out.Events.find("mtd erase mtd7"), std::string::npos) << out.Events;
    EXPECT_TRUE(testsupport::ReadFileRange(kBackup, 0, kPartSize) == backup_);
}

// A failed erase leaves even the primary as it was, so both copies are compared with their
// original bytes.
TEST_F(EnvRewrite, FailedPrimaryEraseLeavesTheBackupUntouched) {
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", "mtd2 erase fail\n"));
    const Outcome out = Rewrite(kNewPackage);
    EXPECT_EQ(out.Result, -1);
    EXPECT_EQ(out.Printed, "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n");
    EXPECT_TRUE(testsupport::ReadFileRange(kPrimary, 0, kPartSize) == primary_);
    EXPECT_TRUE(testsupport::ReadFileRange(kBackup, 0, kPartSize) == backup_);
}

TEST_F(EnvRewrite, FailedBackupLeavesAValidPrimary) {
    const struct {
        const char* Fault;
        const char* Printed;
    } cases[] = {
        // Unlike the primary's, the backup's write failure is a whole line.
        {"mtd7 write fail\n", "Failed to wirte bakenv\n"},
        {"mtd7 erase fail\n",
         "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n"},
    };
    for (const auto& c : cases) {
        // The fault of the previous round must go before the partitions are prepared again, since
        // Prepare erases and writes the same backup.
        ASSERT_TRUE(testsupport::WriteFile("/sim/faults", ""));
        Prepare(kPrimary, primary_);
        Prepare(kBackup, backup_);
        ASSERT_TRUE(testsupport::WriteFile("/sim/faults", c.Fault));
        const Outcome out = Rewrite(kOldPackage);
        EXPECT_EQ(out.Result, -1) << c.Fault;
        EXPECT_EQ(out.Printed, c.Printed) << c.Fault;
        // The primary was finished before the backup failed, so it already holds its new CRC
        // although the call returns -1.
        EXPECT_TRUE(testsupport::ReadFileRange(kPrimary, 0, kPartSize) ==
                    Rewritten(primary_, 0x7fffc))
            << c.Fault;
    }
}

// The second case proves the order: with only the backup unreadable, the primary is not erased
// either, so both copies are read before the first erase.
TEST_F(EnvRewrite, UnreadableCopyErasesNothing) {
    const struct {
        const char* Fault;
        const char* Printed;
    } cases[] = {
        {"mtd2 read fail\n", "Env Failed to read flash\n"},
        {"mtd7 read fail\n", "BakEnv Failed to read flash\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(testsupport::WriteFile("/sim/faults", c.Fault));
        const Outcome out = Rewrite(kNewPackage);
        EXPECT_EQ(out.Result, -1) << c.Fault;
        EXPECT_EQ(out.Printed, c.Printed) << c.Fault;
        EXPECT_EQ(out.Events.find("mtd erase"), std::string::npos) << out.Events;
    }
}

TEST_F(EnvRewrite, MissingBackupErasesNothing) {
    // Declared outside the block so that the outcome outlives the MissingNode object, whose scope
    // covers just the call under test.
    Outcome out{};
    {
        const testsupport::MissingNode missing(kBackup);
        ASSERT_TRUE(missing.Missing());
        out = Rewrite(kNewPackage);
    }
    EXPECT_EQ(out.Result, -1);
    // A backup that cannot be opened gives the same message as one that cannot be read, whereas a
    // missing primary has an open error of its own.
    EXPECT_EQ(out.Printed, "BakEnv Failed to read flash\n");
    EXPECT_EQ(out.Events.find("mtd erase"), std::string::npos) << out.Events;
    EXPECT_TRUE(testsupport::ReadFileRange(kPrimary, 0, kPartSize) == primary_);
}

TEST_F(EnvRewrite, MissingPrimaryIsReported) {
    Outcome out{};
    {
        const testsupport::MissingNode missing(kPrimary);
        ASSERT_TRUE(missing.Missing());
        out = Rewrite(kNewPackage);
    }
    EXPECT_EQ(out.Result, -1);
    EXPECT_EQ(out.Printed, "Failed to open /dev/mtd2\n");
    EXPECT_TRUE(testsupport::ReadFileRange(kBackup, 0, kPartSize) == backup_);
}

NvramRecord Record(const char* name, const char* value) {
    NvramRecord record;
    CopyField(record.Name, name);
    CopyField(record.Value, value);
    return record;
}

TEST(Nvram, SetsTheVariableThroughTheDriver) {
    NvramRecord record = Record("sync_mmap", "1");
    const size_t mark = EventsSize();
    ASSERT_EQ(SetEnvToFlash(record), 0);
    EXPECT_NE(EventsSince(mark).find("nvram set sync_mmap 1"), std::string::npos);
    const std::string stored = testsupport::ReadFile("/sim/nvram/sync_mmap");
    // The stored value may or may not end in a newline; both forms are accepted.
    EXPECT_TRUE(stored == "1" || stored == "1\n") << stored;
}

TEST(Nvram, ReportsARefusedRequest) {
    ASSERT_TRUE(testsupport::WriteFile("/sim/faults", "nvram fail\n"));
    NvramRecord record = Record("sync_mmap", "1");
    testing::internal::CaptureStdout();
    const int result = SetEnvToFlash(record);
    const std::string printed = testing::internal::GetCapturedStdout();
    // This test has no fixture to clean up after it, so the fault is removed before the checks.
    testsupport::WriteFile("/sim/faults", "");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "Failed to set nvram value(1) of sync_mmap, errno(Input/output error)\n");
}

TEST(Nvram, ReportsAMissingDriver) {
    // Renaming the node makes the open fail. It is renamed back before the results are checked, so
    // a failed check cannot leave later tests without the driver.
    ASSERT_EQ(rename("/dev/hal_nvram", "/dev/hal_nvram.away"), 0);
    NvramRecord record = Record("sync_mmap", "1");
    testing::internal::CaptureStdout();
    const int result = SetEnvToFlash(record);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rename("/dev/hal_nvram.away", "/dev/hal_nvram"), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "open /dev/hal_nvram\n");
}

}  // namespace
