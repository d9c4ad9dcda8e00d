// Decryption of encrypted packages through real aes_decrypt children, inside
// the device sandbox: the installer's key file, jobs and flag erasure.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "app/status.h"
#include "flash/layout.h"
#include "package/encrypted.h"
#include "package/format.h"
#include "policy/version_file.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"
#include "tools/pkgtool/encrypt_images.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

constexpr char kPackage[] = "/tmp/Program.bin";
// Equal to fields 0, 2 and 4 of the version text below joined together. The two constants must be
// changed together.
constexpr char kKeyText[] = "PQKDV500R002B01V5.0.2.1field4";
constexpr char kVersionText[] = "PQKDV500R002B01$x$V5.0.2.1$0$field4$ECI$";

struct Image {
    uint32_t index;
    const char* name;
    uint32_t length;
};

// Layout 9: u-boot 0, config 2, kernel 3, program 4, the tool 8. Each image is
// followed by the builder's gap.
std::string MakePackage(const std::vector<Image>& images, PackageHeader& head) {
    // Clearing the head first makes every table entry that no image fills read as length 0.
    std::memset(&head, 0, sizeof head);
    std::snprintf(head.VersionText.data(), head.VersionText.size(), "%s", kVersionText);
    head.SubImageCount = 11;
    std::string payload;
    unsigned seed = 7;
    for (const Image& img : images) {
        // The index picks the place in the table, while the data follows in list order. Indexes
        // left out, such as 1, stay empty entries.
        SubImageEntry& e = head.SubImages[img.index];
        std::snprintf(e.FileName.data(), e.FileName.size(), "%s", img.name);
        // Taken before the image is added, so it is the head size plus all earlier images and
        // their gaps. The offsets are right only if sizeof head equals kPackageHeadSize, because
        // the payload is put directly behind the head below.
        e.FileOffset = static_cast<uint32_t>(kPackageHeadSize + payload.size());
        e.FileLength = img.length;
        payload += testsupport::RandomBytes(img.length, seed++);
        payload += std::string(kPkgEncryptedImageGap, '\0');
    }
    std::string file(reinterpret_cast<const char*>(&head), sizeof head);
    return file + payload;
}

const std::vector<Image> kImages = {
    {0, "u-boot.bin", 5000},  // not whole groups: the last one reaches into the gap
    {2, "config.tar", 3000},  // stays plain
    {3, "uImage", 30000},
    {4, "program.img", 272 * 37 + 100},  // four parts; the last 100 bytes stay plain
};

class EncryptedDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(UPDATE_SelectLayout(), 0);
        ASSERT_EQ(RunCommand("mkdir -p /var/tmp && cp -f " + testsupport::ToolPath() +
                             " /tmp/busybox && chmod +x /tmp/busybox"),
                  0);
        plain_ = MakePackage(kImages, head_);
        ASSERT_TRUE(WriteFile(kPackage, plain_));
        ASSERT_EQ(PkgEncryptImages(kPackage, kKeyText), 0);
        encrypted_ = ReadFile(kPackage);
        // The span does not own the entries; it points into head_, which lives as long as the
        // fixture. The table made before encryption stays right because encryption leaves the head
        // unchanged.
        table_ = std::span<const SubImageEntry>(head_.SubImages.data(), head_.SubImageCount);
    }

    std::string Range(const std::string& file, const SubImageEntry& e) const {
        return file.substr(e.FileOffset, e.FileLength);
    }

    // Replaces /tmp/busybox by a script that records what it was run with.
    void FakeBusybox(const std::string& body) {
        ASSERT_TRUE(WriteFile("/tmp/busybox", "#!/bin/sh\n" + body + "\n", 0755));
    }
    // A busybox that runs body with $key set to the -K path, then the real
    // aes_decrypt on the words it was given.
    void WrappedBusybox(const std::string& body) {
        FakeBusybox(
            "key=; prev=; for a in \"$@\"; do [ \"$prev\" = -K ] && key=$a; prev=$a; done\n" +
            body + "\nexec " + testsupport::ToolPath() + " \"$@\"");
    }
    // No key directory of the tool's is left in /var/tmp or /tmp.
    static void ExpectNoKeyDirLeft() {
        for (const char* pattern : {"/var/tmp/update.*", "/tmp/update.*"}) {
            glob_t g{};
            EXPECT_EQ(glob(pattern, 0, nullptr, &g), GLOB_NOMATCH) << g.gl_pathv[0];
            globfree(&g);
        }
    }

    PackageHeader head_;
    std::string plain_, encrypted_;
    std::span<const SubImageEntry> table_;
};

TEST_F(EncryptedDeviceTest, BuilderEncryptsOnlyTheThreeImages) {
    const auto& e = head_.SubImages;
    EXPECT_NE(Range(encrypted_, e[0]), Range(plain_, e[0]));
    EXPECT_NE(Range(encrypted_, e[3]), Range(plain_, e[3]));
    EXPECT_NE(Range(encrypted_, e[4]), Range(plain_, e[4]));
    EXPECT_EQ(Range(encrypted_, e[2]), Range(plain_, e[2]));
    EXPECT_EQ(encrypted_.substr(0, kPackageHeadSize), plain_.substr(0, kPackageHeadSize));
    // From here to the end of the file lie the program's last 100 bytes, which fill no group of
    // 272, and the gap after them. Both must still be plain.
    const size_t program_end = e[4].FileOffset + e[4].FileLength;
    EXPECT_EQ(encrypted_.substr(program_end - 100), plain_.substr(program_end - 100));
}

TEST_F(EncryptedDeviceTest, DecryptBinRestoresThePackageExactly) {
    EXPECT_EQ(UPDATE_DecryptBin(kPackage, table_, kKeyText), 0);
    EXPECT_EQ(ReadFile(kPackage), plain_);
    ExpectNoKeyDirLeft();
}

TEST_F(EncryptedDeviceTest, WrongKeyTextDoesNotRestore) {
    // The result is still 0: it tells that the jobs ran, not that the key was right, since
    // decryption with a wrong key gives other bytes and no error.
    EXPECT_EQ(UPDATE_DecryptBin(kPackage, table_, "another key"), 0);
    EXPECT_NE(ReadFile(kPackage), plain_);
}

TEST_F(EncryptedDeviceTest, KeyFileIsPrivateHoldsSixRecordsAndJobsGetTheirRanges) {
    // A link planted in the key file's place must not receive the key.
    ASSERT_TRUE(WriteFile("/tmp/victim", "keep"));
    ASSERT_EQ(symlink("/tmp/victim", device::kKeyRecordFile), 0);
    WrappedBusybox(
        "stat -c '%a %U' \"$key\" \"$(dirname \"$key\")\" > /tmp/keymode\n"
        "cp \"$key\" /tmp/keycopy\n"
        "echo \"$@\" >> /tmp/calls");
    unlink("/tmp/calls");
    EXPECT_EQ(UPDATE_DecryptBin(kPackage, table_, kKeyText), 0);
    EXPECT_EQ(ReadFile(kPackage), plain_);
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep");
    // The key file in a directory of the tool's own, both private.
    EXPECT_EQ(ReadFile("/tmp/keymode"), "600 root\n700 root\n");
    ExpectNoKeyDirLeft();
    // The old fixed name is neither used nor removed.
    struct stat st {};
    EXPECT_EQ(lstat(device::kKeyRecordFile, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(device::kKeyRecordFile);

    const std::string keys = ReadFile("/tmp/keycopy");
    ASSERT_EQ(keys.size(), 6 * kKeyFileRecordSize);
    const KeyRecord text = BuildKeyTextRecord(kKeyText);
    const char* names[] = {"u-boot.bin",        "uImage",
                           "program.img-part0", "program.img-part1",
                           "program.img-part2", "program.img-part3"};
    for (size_t k = 0; k < 6; ++k) {
        const std::string rec = keys.substr(k * kKeyFileRecordSize, kKeyFileRecordSize);
        EXPECT_STREQ(rec.c_str(), names[k]);
        if (k < 3) {
            EXPECT_EQ(rec.substr(kKeyFileNameSize), std::string(text.begin(), text.end()));
        }
    }

    // 37 groups: parts of 10, 9, 9 and 9 groups.
    const auto& e = head_.SubImages;
    const uint32_t p = e[4].FileOffset;
    // The key's directory has a name of its own per run.
    std::string calls = ReadFile("/tmp/calls");
    const std::string dir_start = "-K /var/tmp/update.";
    for (size_t at = 0; (at = calls.find(dir_start, at)) != std::string::npos;) {
        const size_t name_end = calls.find("/update_keyfac", at);
        ASSERT_NE(name_end, std::string::npos) << calls;
        calls.erase(at + dir_start.size(), name_end - at - dir_start.size());
        at += dir_start.size();
    }
    auto line = [](const std::string& range, uint32_t offset) {
        return "aes_decrypt -f /tmp/Program.bin " + range +
               " -S 17 -K /var/tmp/update./update_keyfac -p " + std::to_string(offset) + "\n";
    };
    const std::string expected[] = {
        line("-s " + std::to_string(e[0].FileOffset) + " -L 5000", 128),
        line("-s " + std::to_string(e[3].FileOffset) + " -L 30000", 320),
        line("-s " + std::to_string(p) + " -L 2720", 512),
        line("-s " + std::to_string(p + 2720) + " -L 2448", 704),
        line("-s " + std::to_string(p + 5168) + " -L 2448", 896),
        line("-s " + std::to_string(p + 7616) + " -L 2448", 1088),
    };
    for (const std::string& l : expected) {
        EXPECT_NE(calls.find(l), std::string::npos) << l << "in\n" << calls;
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 6);
}

TEST_F(EncryptedDeviceTest, ImageOfLengthZeroKeepsItsRecordButGetsNoJob) {
    PackageHeader head;
    std::vector<Image> images = kImages;
    images[0].length = 0;
    ASSERT_TRUE(WriteFile(kPackage, MakePackage(images, head)));
    WrappedBusybox("cp \"$key\" /tmp/keycopy\necho \"$@\" >> /tmp/calls");
    unlink("/tmp/calls");
    EXPECT_EQ(UPDATE_DecryptBin(kPackage, {head.SubImages.data(), head.SubImageCount}, kKeyText),
              0);
    EXPECT_EQ(ReadFile("/tmp/keycopy").size(), 6 * kKeyFileRecordSize);
    const std::string calls = ReadFile("/tmp/calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 5);
}

// A child that decrypts with any key but the package's (one another user
// put in the key file's place, say) fails the decryption: the tool holds the
// jobs' bytes against the checked ones. Without a child at all, the same.
TEST_F(EncryptedDeviceTest, ChildWithAnotherKeyFailsTheDecryption) {
    ASSERT_TRUE(WriteFile("/tmp/theirs.key", testsupport::RandomBytes(6 * kKeyFileRecordSize, 5)));
    const std::string tool = testsupport::ToolPath();
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"their key for the kernel",
         "case \"$*\" in *\"-L 30000 \"*) exec " + tool +
             " aes_decrypt -f \"$3\" -s \"$5\" -L \"$7\" -S 17 -K /tmp/theirs.key -p 320;; "
             "esac\nexec " +
             tool + " \"$@\""},
        {"no decryption", "exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(kPackage, encrypted_));
        FakeBusybox(c.script);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_DecryptBin(kPackage, table_, kKeyText), -1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(" failed: the decrypted bytes are not what the package's checks "
                           "vouched for"),
                  std::string::npos)
            << out;
        ExpectNoKeyDirLeft();
    }
}

TEST_F(EncryptedDeviceTest, FailedJobFailsTheDecryption) {
    // The kernel's job fails; the others succeed.
    FakeBusybox("case \"$*\" in *\"-L 30000 \"*) exit 3;; esac\nexit 0");
    EXPECT_EQ(UPDATE_DecryptBin(kPackage, table_, kKeyText), -1);
    ExpectNoKeyDirLeft();
}

TEST_F(EncryptedDeviceTest, DecryptPackageDecryptsErasesTheFlagAndTheKeyText) {
    // The flag and the key text are set by hand in the global state, which is where the decryption
    // takes them from.
    std::snprintf(CurrentVersions.ImageEncryptFlag.data(), CurrentVersions.ImageEncryptFlag.size(),
                  "ECI");
    std::snprintf(CurrentVersions.KeyText.data(), CurrentVersions.KeyText.size(), "%s", kKeyText);
    SubImageTable table = UPDATE_GetSubImageTable(kPackage);
    ASSERT_TRUE(table);
    EXPECT_EQ(UPDATE_DecryptPackage(kPackage, table), 0);
    const std::string after = ReadFile(kPackage);
    // The comparison stops at the first NUL, so it shows that the flag and its '$' are gone while
    // the '$' after field 4 remains.
    EXPECT_STREQ(after.c_str(), "PQKDV500R002B01$x$V5.0.2.1$0$field4$");
    EXPECT_EQ(after.substr(kPayloadOffset), plain_.substr(kPayloadOffset));
    EXPECT_EQ(FieldText(CurrentVersions.KeyText), "");
    EXPECT_EQ(FieldText(CurrentVersions.ImageEncryptFlag), "");
    // Now plain: a second call leaves the package alone.
    EXPECT_EQ(UPDATE_DecryptPackage(kPackage, table), 0);
    EXPECT_EQ(ReadFile(kPackage), after);
}

TEST_F(EncryptedDeviceTest, DecryptPackageFailureFailsTheRun) {
    std::snprintf(CurrentVersions.ImageEncryptFlag.data(), CurrentVersions.ImageEncryptFlag.size(),
                  "ECI");
    // Every job fails, whatever its arguments.
    FakeBusybox("exit 1");
    SubImageTable table = UPDATE_GetSubImageTable(kPackage);
    ASSERT_TRUE(table);
    EXPECT_EQ(UPDATE_DecryptPackage(kPackage, table), -1);
    // The failure must reach the global status as well as the return value.
    EXPECT_EQ(g_status.Error, -1);
    // The flag stays: the package was not decrypted.
    EXPECT_EQ(ReadFile(kPackage).substr(0, sizeof kVersionText), std::string(kVersionText) + '\0');
}

}  // namespace
