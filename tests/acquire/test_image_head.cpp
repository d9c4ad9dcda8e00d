// Reading the head of a package in place (no transfer): the version text,
// the compatibility list and, with a public key, the expected digest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "acquire/transport.h"
#include "package/format.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/package/package_fixture.h"
#include "tests/package/test_keys.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kPackageDir[] = "/var/tmp/pkg";
constexpr char kPackagePath[] = "/var/tmp/pkg/Program.bin";

struct Head {
    std::array<char, kVersionTextSize> version{};
    std::array<char, kCompatListSize> compat{};
    DigestBuffer digest{};
};

class ImageHeadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::remove(device::kPublicKeyFile);
        std::remove(device::kUpdateLog);
        mkdir(kPackageDir, 0755);
        ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
    }
    void TearDown() override { CloseUpdateLog(); }

    // The head read in place, console output captured.
    static int Read(uint16_t trans, const char* path, Head& head, std::string& out) {
        ::testing::internal::CaptureStdout();
        const int rc = UPDATE_GetImageHead(trans, 0, 0, kTransLocal, "", "", "", path, "",
                                           head.version, head.compat, head.digest);
        out = ::testing::internal::GetCapturedStdout();
        return rc;
    }

    // A package with its DigSig field set to sig.
    static std::string Package(const std::array<unsigned char, kDigSigSize>& sig) {
        std::string pkg = testpkg::MakePackage("v1$$p1$0", "QKD-K400-T8-B$OTHER",
                                               {{"uImage", testpkg::Pattern(5000, 1)}});
        std::memcpy(pkg.data() + kDigSigOffset, sig.data(), sig.size());
        return pkg;
    }
};

TEST_F(ImageHeadTest, LocalPackageWithKeyGivesTheSignedDigest) {
    testpkg::TestKey key;
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key.WritePublicKey(device::kPublicKeyFile));
    std::array<unsigned char, kDigestSize> digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    ASSERT_TRUE(WriteFile(kPackagePath, Package(key.Sign(digest.data(), kDigestSize))));
    for (const uint16_t trans : {kTransLocal, kTransNone, uint16_t{9}}) {
        Head head;
        std::string out;
        ASSERT_EQ(Read(trans, kPackagePath, head, out), 0) << trans;
        EXPECT_EQ(std::string(FieldText(head.version)), "v1$$p1$0");
        EXPECT_EQ(std::string(FieldText(head.compat)), "QKD-K400-T8-B$OTHER");
        EXPECT_TRUE(std::equal(digest.begin(), digest.end(), head.digest.begin()));
        EXPECT_EQ(out, "");
    }
    const std::string log = ReadFile(device::kUpdateLog);
    EXPECT_NE(log.find("open file:/var/tmp/pkg/Program.bin\n"), std::string::npos);
    EXPECT_NE(log.find("read head:v1$$p1$0, compatlist:QKD-K400-T8-B$OTHER\n"), std::string::npos);
    EXPECT_EQ(log.find("loading"), std::string::npos);  // nothing was fetched
}

TEST_F(ImageHeadTest, WithoutKeyOnlyTheFirst1536BytesMatter) {
    // A file that ends after the compatibility list reads fine: DigSig and
    // the key are never touched.
    std::array<unsigned char, kDigSigSize> sig{};
    sig.fill(0x5A);
    const std::string pkg = Package(sig).substr(0, kDigSigOffset);
    ASSERT_TRUE(WriteFile(kPackagePath, pkg));
    Head head;
    head.digest.fill(0xEE);
    std::string out;
    ASSERT_EQ(Read(kTransLocal, kPackagePath, head, out), 0);
    EXPECT_EQ(std::string(FieldText(head.version)), "v1$$p1$0");
    EXPECT_TRUE(std::all_of(head.digest.begin(), head.digest.end(),
                            [](unsigned char b) { return b == 0xEE; }));
    EXPECT_EQ(out, "");
}

TEST_F(ImageHeadTest, Failures) {
    testpkg::TestKey key;
    ASSERT_TRUE(key.ok());
    std::array<unsigned char, kDigSigSize> garbage{};
    garbage.fill(0x33);
    ASSERT_TRUE(WriteFile(kPackagePath, Package(garbage)));
    Head head;
    std::string out;

    // A path that does not exist: the system's reason, -3.
    EXPECT_EQ(Read(kTransLocal, "/var/tmp/pkg/none.bin", head, out), -3);
    EXPECT_EQ(out, "Get version failed (error No such file or directory)\n");

    // A directory opens but cannot be read.
    EXPECT_EQ(Read(kTransLocal, kPackageDir, head, out), -5);
    EXPECT_EQ(out, "Read version file failed!\n");

    // A signature field that does not decrypt with the device's key.
    ASSERT_TRUE(key.WritePublicKey(device::kPublicKeyFile));
    EXPECT_EQ(Read(kTransLocal, kPackagePath, head, out), -1);
    EXPECT_NE(out.find("rsa_pkcs1_decrypt failed"), std::string::npos);
    EXPECT_NE(out.find("Decrypt sha256 data failed!\n"), std::string::npos);
}

}  // namespace
