#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "package/format.h"
#include "runtime/text.h"
#include "tests/package/package_fixture.h"
#include "tests/support/test_support.h"

namespace {

using testpkg::Image;
using testpkg::MakePackage;
using testpkg::Pattern;
using testsupport::ReadFile;
using testsupport::WriteFile;

class FormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("format");
        // With an empty directory name Path would give "/name", and the tests would write into the
        // root directory.
        ASSERT_FALSE(dir_.empty());
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// ---- version text ----

struct SplitCase {
    const char* text;
    const char* inner;
    const char* pub;
    uint32_t crc;
    const char* field4;
    const char* flag;
    int fields;
};

TEST(VersionText, SplitsFieldsWithoutChangingTheText) {
    // The field count is the number of '$' plus one, but at most 6: "a$b$c$$k" gives 5 with an
    // empty field 3, and the last case gives 6 although it has eight fields. A number that cannot
    // be read gives 0, and -1 wraps to 0xFFFFFFFF.
    const SplitCase cases[] = {
        {"PQKDV500R002B01$x$B1.0$123$f4$ECI$", "PQKDV500R002B01", "B1.0", 123, "f4", "ECI", 6},
        {"PQKDV500R002B01$x$B1.0$4294967295$f4", "PQKDV500R002B01", "B1.0", 0xFFFFFFFFU, "f4", "",
         5},
        {"NOSEPARATOR", "NOSEPARATOR", "", 0, "", "", 1},
        {"a$b$c", "a", "c", 0, "", "", 3},
        {"a$b$c$$k", "a", "c", 0, "k", "", 5},
        // Only the first 10 characters of field 3 count.
        {"a$b$c$12345678901$", "a", "c", 1234567890, "", "", 5},
        {"a$b$c$-1$", "a", "c", 0xFFFFFFFFU, "", "", 5},
        {"a$b$c$zz$", "a", "c", 0, "", "", 5},
        {"a$b$c$1$d$ECI$more$fields", "a", "c", 1, "d", "ECI", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<char, kVersionTextSize> text{};
        CopyField(text, c.text);
        // Kept to show that splitting does not write into its input.
        const auto before = text;
        const VersionFields f = SplitVersionText(text);
        EXPECT_EQ(FieldText(f.InnerVersion), c.inner);
        EXPECT_EQ(FieldText(f.PubVersion), c.pub);
        EXPECT_EQ(f.HeadCrc, c.crc);
        EXPECT_EQ(FieldText(f.Field4), c.field4);
        EXPECT_EQ(FieldText(f.EncryptFlag), c.flag);
        EXPECT_EQ(f.FieldCount, c.fields);
        EXPECT_EQ(text, before);
    }
}

TEST(VersionText, CutsLongFieldsAndReadsAFullAreaAsTerminated) {
    std::array<char, kVersionTextSize> text{};
    // The reader must stop at the end of the area by itself. The first field is then cut to 128
    // characters.
    text.fill('A');  // no NUL anywhere
    VersionFields f = SplitVersionText(text);
    EXPECT_EQ(FieldText(f.InnerVersion), std::string(128, 'A'));

    // Each field is longer than its place or filled for spacing. Field 1 is cut from 40 to 32
    // characters and the flag from 20 to 16, and the cut parts must not run over into the next
    // field.
    const std::string long_text = std::string(40, 'i') + "$" + std::string(40, 'o') + "$" +
                                  std::string(40, 'p') + "$7$" + std::string(20, 'q') + "$" +
                                  std::string(20, 'F');
    f = SplitVersionText({long_text.data(), long_text.size()});
    EXPECT_EQ(FieldText(f.Field1), std::string(32, 'o'));
    EXPECT_EQ(FieldText(f.EncryptFlag), std::string(16, 'F'));

    // The last byte of a full area is not part of the text.
    const std::string full = std::string(kVersionTextSize - 13, 'a') + "$b$c$1$d$ECIZ";
    ASSERT_EQ(full.size(), kVersionTextSize);
    f = SplitVersionText({full.data(), full.size()});
    EXPECT_EQ(FieldText(f.EncryptFlag), "ECI");
}

TEST(VersionText, KeyTextJoinsThreeFieldsCutTo64) {
    std::array<char, kVersionTextSize> text{};
    CopyField(text, "PQKDV500R002B01$unused$DV500P12$99$salt$ECI$");
    // Fields 0, 2 and 4 are joined without a separator. Field 1 and the number in field 3 do not
    // enter the key.
    EXPECT_STREQ(BuildKeyText(SplitVersionText(text)).data(), "PQKDV500R002B01DV500P12salt");

    const std::string longer = std::string(50, 'a') + "$$" + std::string(50, 'b') + "$1$zz";
    const auto key = BuildKeyText(SplitVersionText({longer.data(), longer.size()}));
    // The three fields have 50 + 50 + 2 = 102 characters. The cut applies to the joined text, so
    // 14 characters of the second are kept and field 4 drops out altogether.
    EXPECT_EQ(std::string(key.data()), std::string(50, 'a') + std::string(14, 'b'));
}

TEST(VersionText, OnlyExactlyEciMarksEncryption) {
    EXPECT_TRUE(IsEncryptFlag("ECI"));
    // Case, spaces and length all count; nothing is trimmed before the comparison.
    for (const char* flag : {"", "ECI ", "eci", "EC", "ECII", " ECI"}) {
        EXPECT_FALSE(IsEncryptFlag(flag)) << '"' << flag << '"';
    }
}

// ---- sub-image table ----

TEST_F(FormatTest, ReadsTheTable) {
    const std::string pkg =
        MakePackage("v", "B1", {{"u-boot.bin", "UUUU"}, {"", ""}, {"cfg", "CC"}});
    ASSERT_TRUE(WriteFile(Path("Program.bin"), pkg));
    ::testing::internal::CaptureStdout();
    const SubImageTable t = UPDATE_GetSubImageTable(Path("Program.bin").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "sub image count 3\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t.SubImageCount, 3U);
    EXPECT_STREQ(t.Entry(0).FileName.data(), "u-boot.bin");
    EXPECT_EQ(t.Entry(0).FileLength, 4U);
    EXPECT_EQ(t.Entry(0).FileOffset, 4096U);
    EXPECT_EQ(t.Entry(1).FileLength, 0U);
    // The empty entry between them takes no room, so this image follows the 4 bytes of the first
    // at 4096 + 4.
    EXPECT_EQ(t.Entry(2).FileOffset, 4100U);
    // An index from a layout past the table reads as an image not carried.
    EXPECT_EQ(t.Entry(3).FileLength, 0U);
    EXPECT_EQ(t.Entry(13).FileOffset, 0U);
}

TEST_F(FormatTest, RefusesHeadsWithoutAUsableCount) {
    const std::string pkg = MakePackage("v", "B1", {});  // count 0
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A count of zero, a count cut off by the end of the file and an empty file all give the same
    // message. A file that cannot be opened gives a different one, checked after the loop.
    const Case cases[] = {
        {"count0.bin", pkg},
        {"short.bin", pkg.substr(0, 2050)},  // ends inside the count
        {"empty.bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(Path(c.name), c.bytes));
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(UPDATE_GetSubImageTable(Path(c.name).c_str()));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Read image file failed. BinFile:" + Path(c.name) + "\n");
    }
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(UPDATE_GetSubImageTable(Path("missing.bin").c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Get patifition failed. BinFile:" + Path("missing.bin") + "\n");
}

TEST_F(FormatTest, ATableCutShortByTheFileEndsInZeroEntries) {
    std::string pkg = MakePackage("v", "B", {{"a", "1"}, {"b", "22"}, {"c", "333"}});
    // End the file in the middle of entry 1's FileLength.
    pkg.resize(kSubImageTableOffset + kSubImageEntrySize + 130);
    ASSERT_TRUE(WriteFile(Path("cut.bin"), pkg));
    ::testing::internal::CaptureStdout();
    const SubImageTable t = UPDATE_GetSubImageTable(Path("cut.bin").c_str());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(t);
    EXPECT_EQ(t.Entry(0).FileLength, 1U);
    EXPECT_STREQ(t.Entry(1).FileName.data(), "b");
    // Fields past the end of the file read as 0. The name before them is kept, and a table that is
    // cut short is still accepted.
    EXPECT_EQ(t.Entry(1).FileOffset, 0U);
    EXPECT_EQ(t.Entry(2).FileLength, 0U);
    EXPECT_EQ(t.Entry(2).FileName[0], '\0');
}

TEST_F(FormatTest, ReadsTablesLongerThanTheHead) {
    // 20 entries run past offset 4096; the reader sets no limit of its own.
    std::string pkg = MakePackage("v", "B", {});
    const uint32_t count = 20;
    std::memcpy(pkg.data() + kSubImageCountOffset, &count, sizeof count);
    // The table begins inside the head, so only the part of it beyond kPackageHeadSize has to be
    // added.
    std::string table_tail(kSubImageTableOffset + count * kSubImageEntrySize - kPackageHeadSize,
                           '\0');
    const uint32_t len = 77;
    // Position of the last entry's FileLength, 128 bytes into entry 19. The head size is taken off
    // because table_tail starts where the head ends.
    std::memcpy(table_tail.data() +
                    (kSubImageTableOffset + 19 * kSubImageEntrySize + 128 - kPackageHeadSize),
                &len, sizeof len);
    ASSERT_TRUE(WriteFile(Path("long.bin"), pkg + table_tail));
    ::testing::internal::CaptureStdout();
    const SubImageTable t = UPDATE_GetSubImageTable(Path("long.bin").c_str());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(t);
    EXPECT_EQ(t.SubImageCount, 20U);
    EXPECT_EQ(t.Entry(19).FileLength, 77U);
}

TEST_F(FormatTest, AHugeCountStoresOnlyTheEntriesTheFileHolds) {
    // A damaged count of 2^32 - 1 would ask for 600 GiB of zeroed table; the
    // entries past the file's end read as zero without being stored.
    std::string pkg = MakePackage("v", "B", {{"a", "1"}, {"b", "22"}});
    const uint32_t count = 0xFFFFFFFFU;
    std::memcpy(pkg.data() + kSubImageCountOffset, &count, sizeof count);
    ASSERT_TRUE(WriteFile(Path("huge.bin"), pkg));
    ::testing::internal::CaptureStdout();
    const SubImageTable t = UPDATE_GetSubImageTable(Path("huge.bin").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "sub image count 4294967295\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t.SubImageCount, count);
    // The file reaches to offset 4099: 15 entries start before its end.
    EXPECT_EQ(t.StoredCount, 15U);
    EXPECT_EQ(t.Entry(1).FileLength, 2U);
    EXPECT_EQ(t.Entry(15).FileLength, 0U);
    // The highest index that the count allows. It must be compared with the stored entries, not
    // with the count, before anything is read.
    EXPECT_EQ(t.Entry(count - 1).FileLength, 0U);
}

// ---- unpacking ----

TEST_F(FormatTest, UnpacksRangesAcrossChunksAndPastTheEnd) {
    const std::string body = Pattern(700000, 1);
    ASSERT_TRUE(WriteFile(Path("Program.bin"), std::string(4096, 'H') + body));
    const std::string pkg = Path("Program.bin");
    struct Case {
        uint32_t offset;
        uint32_t length;
        std::string expect;
    };
    // Package offset 4099 is index 3 of the body. 600001 bytes are more than two chunks (524288),
    // so a third is needed. In the second case 10 of the 100 bytes exist, and in the last the
    // offset is beyond the file's 704096 bytes.
    const Case cases[] = {
        {4099, 600001, body.substr(3, 600001)},     // spans three 256 KiB chunks
        {4096 + 699990, 100, body.substr(699990)},  // runs past the end: shorter, still 0
        {4096 + 5, 0, ""},                          // length 0: an empty file
        {900000, 10, ""},                           // starts past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // The old content must be gone afterwards, which shows most clearly in the two cases that
        // give an empty file.
        ASSERT_TRUE(WriteFile(Path("out"), "stale contents"));
        EXPECT_EQ(UPDATE_UnpackSubImage(pkg.c_str(), c.offset, c.length, Path("out").c_str()), 0);
        // Compared as a bool so that a failure does not print hundreds of kilobytes.
        EXPECT_TRUE(ReadFile(Path("out")) == c.expect);
    }
}

TEST_F(FormatTest, UnpackReportsWhatCannotBeOpened) {
    ASSERT_TRUE(WriteFile(Path("Program.bin"), std::string(5000, 'x')));
    ::testing::internal::CaptureStdout();
    // Both failures return -3, so just the message tells whether the source or the target could
    // not be opened.
    EXPECT_EQ(UPDATE_UnpackSubImage(Path("none.bin").c_str(), 0, 1, Path("out").c_str()), -3);
    EXPECT_EQ(
        UPDATE_UnpackSubImage(Path("Program.bin").c_str(), 0, 1, Path("no/such/dir/out").c_str()),
        -3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Get Binfile: " + Path("none.bin") + " failed\n" +
                  "open pszUnpackFileName file:" + Path("no/such/dir/out") + ". fail\n");
    // When the package cannot be opened, the target must not be created.
    EXPECT_FALSE(testsupport::FileExists(Path("out")));
}

TEST_F(FormatTest, RelocateReplacesTheFileInsteadOfWritingThroughIt) {
    const std::string tool = Pattern(3000, 9);
    ASSERT_TRUE(WriteFile(Path("Program.bin"), std::string(4096, 'H') + tool + "tail"));
    ASSERT_TRUE(WriteFile(Path("device_program"), "must stay"));
    // The target name is a link to another file. Opening it for writing would follow the link and
    // overwrite that file, so the link itself has to be replaced.
    ASSERT_EQ(symlink(Path("device_program").c_str(), Path("busybox").c_str()), 0);
    SubImageEntry entry{};
    CopyField(entry.FileName, "update");
    entry.FileLength = 3000;
    entry.FileOffset = 4096;
    EXPECT_EQ(RelocateUpdate(entry, Path("Program.bin").c_str(), Path("busybox").c_str()), 0);
    EXPECT_TRUE(ReadFile(Path("busybox")) == tool);
    EXPECT_EQ(ReadFile(Path("device_program")), "must stay");
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat(Path("busybox").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & S_IXUSR, 0U);
}

// ---- bin directory ----

TEST(BinDir, IsThePathBeforeTheFileName) {
    struct Case {
        const char* path;
        int ret;
        const char* dir;
    };
    const Case cases[] = {
        {"Program.bin", 0, "."},
        {"/mnt/usb/Program.bin", 0, "/mnt/usb/"},
        {"/tmp/Program.bin", 0, "/tmp/"},
        {"dir/Program.bin.old", 0, "dir/"},
        {"/mnt/usb/update.bin", -1, ""},
        // A directory named like the package is not the package.
        {"/tmp/Program.bin.d/Program.bin", 0, "/tmp/Program.bin.d/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::array<char, kBinDirSize> dir{};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_GetBinDir(c.path, dir), c.ret);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_STREQ(dir.data(), c.dir);
        if (c.ret != 0) {
            EXPECT_EQ(out,
                      std::string("update invalid bin file ") + c.path + " (no Program.bin).\n");
        }
    }
}

TEST(BinDir, RefusesADirectoryOf512OrMore) {
    std::array<char, kBinDirSize> dir{};
    // The slash and 510 letters make 511 characters, the longest directory accepted. One letter
    // more gives the 512 named in the message below.
    const std::string fits = "/" + std::string(510, 'd') + "Program.bin";
    EXPECT_EQ(UPDATE_GetBinDir(fits.c_str(), dir), 0);
    EXPECT_EQ(std::string(dir.data()).size(), 511U);

    const std::string too_long = "/" + std::string(511, 'd') + "Program.bin";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetBinDir(too_long.c_str(), dir), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "update invalid bin file " + too_long + " (unexpected size 512, max 511).\n");
}

}  // namespace
