// Program split, key parts and the flag erasure on plain files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "package/encrypted.h"
#include "package/format.h"
#include "runtime/fd.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The entry starts zeroed, and snprintf cuts a long name and ends it with a NUL, so the name field
// is a proper string in any case.
SubImageEntry Entry(const char* name, uint32_t offset, uint32_t length) {
    SubImageEntry e{};
    std::snprintf(e.FileName.data(), e.FileName.size(), "%s", name);
    e.FileOffset = offset;
    e.FileLength = length;
    return e;
}

TEST(SplitProgram, PartsAreWholeGroupsTheFirstOnesLonger) {
    struct Case {
        uint32_t length;
        std::array<uint32_t, 4> parts;
    };
    // The whole groups are divided by four and the remainder goes to the first parts, one group
    // each. 10000 bytes hold 36 groups, so 9 * 272 = 2448 per part; 7 groups become 2, 2, 2 and 1;
    // 271 bytes hold no group at all.
    const Case cases[] = {
        {10000, {2448, 2448, 2448, 2448}},  // 36 groups; the last 208 bytes in no part
        {1000, {272, 272, 272, 0}},
        {272 * 7, {544, 544, 544, 272}},
        {271, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::array<UPDATE_DecryptJob, 4> jobs{};
        EXPECT_EQ(UPDATE_SplitProgram(jobs, Entry("program.img", 5000, c.length)), 0);
        // The parts must join without holes. A part of length 0 still gets the offset where the
        // one before it ended: for 1000 bytes the offsets are 5000, 5272, 5544 and 5816.
        uint32_t offset = 5000;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(jobs[i].Entry.FileLength, c.parts[i]) << c.length << " part " << i;
            EXPECT_EQ(jobs[i].Entry.FileOffset, offset);
            EXPECT_STREQ(jobs[i].Entry.FileName.data(), "program.img");
            offset += c.parts[i];
        }
    }
}

class KeyPartsTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testsupport::MakeHostTempDir("encrypted"); }
    std::string dir_;
};

TEST_F(KeyPartsTest, RecordsNameThePartsAndCarryTheirStartKeys) {
    const std::string path = dir_ + "/keyfac";
    std::array<UPDATE_DecryptJob, 4> jobs{};
    UPDATE_SplitProgram(jobs, Entry("program.img", 0, 10000));
    const KeyRecord text = BuildKeyTextRecord("INNERPUBFIELD4");
    {
        UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_EQ(UPDATE_WriteKeyParts(fd.get(), text, jobs), 0);
    }
    const std::string file = ReadFile(path);
    ASSERT_EQ(file.size(), 4 * kKeyFileRecordSize);
    // Follows the key along the program. Part 0 must carry the key text record as it is. A later
    // part must carry the working key reached after all groups before it, filled up with 32 zero
    // bytes, so that it can start without the earlier parts.
    WorkingKey k = FoldKeyRecord(text);
    for (size_t i = 0; i < 4; ++i) {
        const std::string rec = file.substr(i * kKeyFileRecordSize, kKeyFileRecordSize);
        const std::string name = "program.img-part" + std::to_string(i);
        EXPECT_EQ(rec.substr(0, kKeyFileNameSize), name + std::string(128 - name.size(), '\0'));
        const std::string key = rec.substr(kKeyFileNameSize);
        if (i == 0) {
            EXPECT_EQ(key, std::string(text.begin(), text.end()));
        } else {
            EXPECT_EQ(key, std::string(k.begin(), k.end()) + std::string(32, '\0'));
        }
        // The key moves on once per group, so parts 1, 2 and 3 start after 9, 18 and 27 steps. The
        // 9 comes from the program length of 10000 above and has to change with it.
        for (int g = 0; g < 9; ++g) EvolveKey(k);  // 9 groups per part
    }
}

TEST_F(KeyPartsTest, ShortWriteFails) {
    const std::string path = dir_ + "/ro";
    ASSERT_TRUE(WriteFile(path, ""));
    std::array<UPDATE_DecryptJob, 4> jobs{};
    UPDATE_SplitProgram(jobs, Entry("program.img", 0, 10000));
    // A write to a descriptor opened read-only fails even for root, which file permissions alone
    // would not ensure.
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    EXPECT_EQ(UPDATE_WriteKeyParts(fd.get(), BuildKeyTextRecord("k"), jobs), -1);
}

// Decrypts with the four part records exactly what one walk over the
// program's whole groups with the key-text record encrypted, and, for a
// length that is a multiple of 272, what one job over the whole image gives.
TEST_F(KeyPartsTest, FourPartsEqualOneJobWithTheKeyTextRecord) {
    // The lengths hold 100, 37, 3 and 50 groups. That gives four equal parts, a longer first part,
    // an empty last part, and parts of 13, 13, 12 and 12 groups with 100 bytes left over.
    for (uint32_t length : {272u * 4 * 25, 272u * 37, 272u * 3, 272u * 50 + 100}) {
        SCOPED_TRACE(length);
        const uint32_t offset = 4096;
        // The 64 bytes after the program and the 4096 before it show whether a walk leaves its
        // range. Using the length as the seed gives every round different data.
        const std::string plain = testsupport::RandomBytes(offset + length + 64, length);
        const std::string path = dir_ + "/Program.bin";
        ASSERT_TRUE(WriteFile(path, plain));
        const KeyRecord text = BuildKeyTextRecord("PQKDV500R002B01V5.0.2build");
        // Bytes after the last whole group belong to no part, so they must not be encrypted here
        // either: 13700 becomes 13600.
        const uint32_t whole = length - length % 272;
        {
            UniqueFd fd(open(path.c_str(), O_RDWR));
            WorkingKey key = FoldKeyRecord(text);
            ASSERT_EQ(
                CryptRegion(fd.get(), offset, offset + whole, 17, key, CipherDirection::kEncrypt)
                    .Status,
                0);
        }
        const std::string encrypted = ReadFile(path);

        std::array<UPDATE_DecryptJob, 4> jobs{};
        UPDATE_SplitProgram(jobs, Entry("program.img", offset, length));
        const std::string keyfac = dir_ + "/keyfac";
        {
            UniqueFd fd(open(keyfac.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
            ASSERT_EQ(UPDATE_WriteKeyParts(fd.get(), text, jobs), 0);
        }
        const std::string records = ReadFile(keyfac);
        {
            UniqueFd fd(open(path.c_str(), O_RDWR));
            // Last part first: the parts do not depend on each other's order.
            for (size_t i = 4; i-- > 0;) {
                KeyRecord r;
                const std::string rec =
                    records.substr(i * kKeyFileRecordSize + kKeyFileNameSize, kKeyRecordSize);
                std::copy(rec.begin(), rec.end(), r.begin());
                WorkingKey key = FoldKeyRecord(r);
                const int64_t start = jobs[i].Entry.FileOffset;
                // An empty part has start equal to end, and the walk must accept that as success.
                ASSERT_EQ(CryptRegion(fd.get(), start, start + jobs[i].Entry.FileLength, 17, key,
                                      CipherDirection::kDecrypt)
                              .Status,
                          0);
            }
        }
        EXPECT_EQ(ReadFile(path), plain);

        // With a remainder, one job over the full length would also cover bytes that were never
        // encrypted, so this comparison is made for whole groups only.
        if (length % 272 == 0) {
            ASSERT_TRUE(WriteFile(path, encrypted));
            UniqueFd fd(open(path.c_str(), O_RDWR));
            WorkingKey key = FoldKeyRecord(text);
            ASSERT_EQ(
                CryptRegion(fd.get(), offset, offset + length, 17, key, CipherDirection::kDecrypt)
                    .Status,
                0);
            EXPECT_EQ(ReadFile(path), plain);
        }
    }
}

TEST_F(KeyPartsTest, DelEncryptFlagEmptiesTheLastField) {
    const std::string path = dir_ + "/Program.bin";
    const std::string compat = "BOARD1$BOARD2";
    // Builds a head with the version text at 0 and the compatibility list at 256, and zeroes
    // elsewhere. Comparing with make() of a shorter text therefore also checks that the removed
    // characters became zero bytes.
    auto make = [&](const std::string& version) {
        std::string head(4096 + 100, '\0');
        head.replace(0, version.size(), version);
        head.replace(256, compat.size(), compat);
        return head;
    };
    // An encrypted text ends with "ECI$": the flag goes, the '$' before it stays.
    ASSERT_TRUE(WriteFile(path, make("INN$x$PUB$123$f4$ECI$")));
    EXPECT_EQ(UPDATE_DelEncryptFlag(path.c_str()), 0);
    EXPECT_EQ(ReadFile(path), make("INN$x$PUB$123$f4$"));
    // A second call would take field 4: the installer calls it only for "ECI".
    EXPECT_EQ(UPDATE_DelEncryptFlag(path.c_str()), 0);
    EXPECT_EQ(ReadFile(path), make("INN$x$PUB$123$"));

    // A text with a single '$' is refused, and the file must stay as it was.
    ASSERT_TRUE(WriteFile(path, make("INN$ECI")));
    EXPECT_EQ(UPDATE_DelEncryptFlag(path.c_str()), -1);
    EXPECT_EQ(ReadFile(path), make("INN$ECI"));
    EXPECT_EQ(UPDATE_DelEncryptFlag((dir_ + "/none").c_str()), -1);

    // A text that fills its area: the zeroes stop at its end, the
    // compatibility list after it stays.
    const std::string full = std::string(245, 'v') + "$ECI$" + std::string(6, 'w');
    ASSERT_EQ(full.size(), 256u);
    ASSERT_TRUE(WriteFile(path, make(full)));
    EXPECT_EQ(UPDATE_DelEncryptFlag(path.c_str()), 0);
    std::string expect = make(full);
    std::fill(expect.begin() + 246, expect.begin() + 256, '\0');
    EXPECT_EQ(ReadFile(path), expect);
}

}  // namespace
