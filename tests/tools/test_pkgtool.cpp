// pkgtool run as a program; its output read back through the tool's own
// readers and checks, and independently where that shows a fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/layout.h"
#include "package/format.h"
#include "package/integrity.h"
#include "package/region_cipher.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "tests/package/package_fixture.h"
#include "tests/package/test_keys.h"
#include "tests/support/test_support.h"
#include "tools/pkgtool/encrypt_images.h"

namespace {

using testpkg::BitwiseMpeg2Crc;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

PackageHeader HeadOf(const std::string& pkg) {
    PackageHeader head{};
    std::memcpy(&head, pkg.data(), std::min(pkg.size(), sizeof head));
    return head;
}

class PkgtoolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new std::string(testsupport::MakeHostTempDir("pkgtool_keys"));
        ASSERT_EQ(Pkgtool("keygen --bits 1024 --out " + KeyArg("signer")), 0);
        ASSERT_EQ(Pkgtool("keygen --bits 1024 --out " + KeyArg("other")), 0);
    }
    static void TearDownTestSuite() { delete keys_; }

    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("pkgtool");
        ASSERT_FALSE(dir_.empty());
        images_ = {{"uboot", testsupport::RandomBytes(5000, 1)},
                   {"config", testsupport::RandomBytes(700, 2)},
                   {"kernel", testsupport::RandomBytes(300001, 3)},
                   {"program", testsupport::RandomBytes(272 * 40 + 100, 4)},
                   {"tool", testsupport::RandomBytes(9000, 5)},
                   {"custom", testsupport::RandomBytes(1234, 6)}};
        for (const auto& [role, bytes] : images_) {
            ASSERT_TRUE(WriteFile(Path(role), bytes));
        }
    }

    static int Pkgtool(const std::string& args, std::string* out = nullptr) {
        return RunCommand(ShellQuote(PKGTOOL_PATH) + " " + args, out);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string Key(const std::string& name) { return *keys_ + "/" + name; }
    // The same paths as words of a command line.
    std::string Arg(const std::string& name) const { return ShellQuote(Path(name)); }
    static std::string KeyArg(const std::string& name) { return ShellQuote(Key(name)); }

    std::string BuildArgs(const std::string& out, const std::string& extra = "") const {
        std::string args = "build -o " + Arg(out) +
                           " --inner PQKDV500R002B01 --pub DV500P12 --field4 salt"
                           " --compat 'BOARD-A$BOARD-B'";
        for (const auto& [role, bytes] : images_) {
            args += " --" + role + " " + Arg(role);
        }
        return args + " " + extra;
    }

    // The tool's checks, as the installer runs them with the given key file.
    int CheckCrcOf(const std::string& path) {
        const PackageHeader head = HeadOf(ReadFile(path));
        return UPDATE_CheckCrc(SplitVersionText(head.VersionText).HeadCrc, path.c_str());
    }
    int CheckSignatureOf(const std::string& path, const std::string& pubkey) {
        const PackageHeader head = HeadOf(ReadFile(path));
        DigestBuffer expected{};
        if (rsa_decrypt(head.DigSig, expected, pubkey.c_str()) != 0) {
            return -100;
        }
        return UPDATE_CheckDigSig(path.c_str(), expected);
    }

    std::vector<std::pair<std::string, std::string>> images_;
    std::string dir_;
    static std::string* keys_;
};

std::string* PkgtoolTest::keys_ = nullptr;

TEST_F(PkgtoolTest, KeygenWritesAPrivatePemAndTheDevicePublicKeyFormat) {
    struct stat st {};
    ASSERT_EQ(stat(Key("signer").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(ReadFile(Key("signer")).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0U);
    const std::string pub = ReadFile(Key("signer.pub"));
    EXPECT_EQ(pub.rfind("N = ", 0), 0U) << pub;
    EXPECT_NE(pub.find("\nE = 010001"), std::string::npos) << pub;

    std::string out;
    EXPECT_NE(Pkgtool("keygen --bits 1024 --out " + KeyArg("signer"), &out),
              0);  // never overwritten
    EXPECT_NE(out.find("cannot create"), std::string::npos) << out;
    for (const char* bits : {"512", "4104", "2049", "abc"}) {
        EXPECT_NE(Pkgtool(std::string("keygen --bits ") + bits + " --out " + Arg("k")), 0) << bits;
        EXPECT_FALSE(FileExists(Path("k")));
    }
}

TEST_F(PkgtoolTest, APlainSignedPackagePassesTheToolsChecks) {
    std::string out;
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--key " + KeyArg("signer")), &out), 0) << out;
    const std::string pkg = ReadFile(Path("Program.bin"));
    const PackageHeader head = HeadOf(pkg);
    const VersionFields f = SplitVersionText(head.VersionText);
    EXPECT_STREQ(f.InnerVersion.data(), "PQKDV500R002B01");
    EXPECT_STREQ(f.PubVersion.data(), "DV500P12");
    EXPECT_STREQ(f.Field4.data(), "salt");
    EXPECT_EQ(f.EncryptFlag[0], '\0');
    EXPECT_STREQ(head.CompatList.data(), "BOARD-A$BOARD-B");
    // Independent CRC of the payload equals the head's CRC text.
    EXPECT_EQ(f.HeadCrc, BitwiseMpeg2Crc(std::string_view(pkg).substr(kPayloadOffset)));

    // The images sit at the layout's indexes, byte for byte.
    const SubImageTable table = UPDATE_GetSubImageTable(Path("Program.bin").c_str());
    ASSERT_TRUE(table);
    EXPECT_EQ(table.SubImageCount, 11U);
    const std::pair<uint32_t, const char*> where[] = {
        {0, "uboot"}, {2, "config"}, {3, "kernel"}, {4, "program"}, {8, "tool"}, {10, "custom"}};
    for (const auto& [index, role] : where) {
        SCOPED_TRACE(role);
        const SubImageEntry& e = table.Entry(index);
        ASSERT_EQ(UPDATE_UnpackSubImage(Path("Program.bin").c_str(), e.FileOffset, e.FileLength,
                                        Path("unpacked").c_str()),
                  0);
        EXPECT_TRUE(ReadFile(Path("unpacked")) == ReadFile(Path(role)));
    }
    for (const uint32_t absent : {1U, 5U, 6U, 7U, 9U}) {
        EXPECT_EQ(table.Entry(absent).FileLength, 0U) << absent;
    }

    EXPECT_EQ(CheckCrcOf(Path("Program.bin")), 0);
    EXPECT_EQ(CheckSignatureOf(Path("Program.bin"), Key("signer.pub")), 0);
    EXPECT_EQ(CheckSignatureOf(Path("Program.bin"), Key("other.pub")), -100);
    EXPECT_TRUE(ReadFile(Path("Program.bin")) == pkg);
    EXPECT_EQ(Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("Program.bin"), &out),
              0)
        << out;
    EXPECT_NE(Pkgtool("verify --pubkey " + KeyArg("other.pub") + " " + Arg("Program.bin"), &out),
              0);
    EXPECT_NE(out.find("signature: FAILED"), std::string::npos) << out;
    EXPECT_FALSE(FileExists(Path("Program.bin.part")));
}

TEST_F(PkgtoolTest, TheSignatureCoversAnIndependentlyComputedDigest) {
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--key " + KeyArg("signer"))), 0);
    std::string pkg = ReadFile(Path("Program.bin"));
    const PackageHeader head = HeadOf(pkg);
    DigestBuffer signed_digest{};
    ASSERT_EQ(rsa_decrypt(head.DigSig, signed_digest, Key("signer.pub").c_str()), 0);

    // Fold the chunk digests of sha256sum over the file with DigSig zeroed.
    std::fill_n(pkg.begin() + kDigSigOffset, kDigSigSize, '\0');
    std::array<unsigned char, kDigestSize> digest{};
    digest.fill(package::kDigestInitialByte);
    for (size_t off = 0; off < pkg.size(); off += kCopyChunkSize) {
        ASSERT_TRUE(WriteFile(Path("chunk"), pkg.substr(off, kCopyChunkSize)));
        std::string hex;
        ASSERT_EQ(RunCommand("sha256sum " + Arg("chunk"), &hex), 0);
        for (size_t i = 0; i < kDigestSize; ++i) {
            const auto b =
                static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            digest[i] ^= static_cast<unsigned char>(b + package::kDigestAddend);
        }
    }
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), signed_digest.begin()));
}

// A NOR chip takes each image at its own offset; the rest stay at 0.
TEST_F(PkgtoolTest, FlashOffsetsGoIntoTheTable) {
    ASSERT_EQ(Pkgtool(BuildArgs("Nor.bin", "--flash-offset 3=0x100000 --flash-offset 4=1441792")),
              0);
    const PackageHeader head = HeadOf(ReadFile(Path("Nor.bin")));
    EXPECT_EQ(head.SubImages[3].FlashOffset, 0x100000u);
    EXPECT_EQ(head.SubImages[4].FlashOffset, 1441792u);
    EXPECT_EQ(head.SubImages[0].FlashOffset, 0u);
}

TEST_F(PkgtoolTest, EveryTamperedPackageIsRefused) {
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--key " + KeyArg("signer"))), 0);
    const std::string pkg = ReadFile(Path("Program.bin"));
    const PackageHeader head = HeadOf(pkg);
    const size_t positions[] = {3,                                  // version text
                                kCompatListOffset + 2,              // compatibility list
                                kSubImageCountOffset,               // count
                                kSubImageTableOffset + 130,         // an entry's length
                                head.SubImages[4].FileOffset + 17,  // program
                                pkg.size() - 1};
    for (const size_t pos : positions) {
        SCOPED_TRACE(pos);
        std::string tampered = pkg;
        tampered[pos] = static_cast<char>(tampered[pos] ^ 0x20);
        ASSERT_TRUE(WriteFile(Path("T.bin"), tampered));
        EXPECT_EQ(CheckSignatureOf(Path("T.bin"), Key("signer.pub")), -1);
        EXPECT_TRUE(ReadFile(Path("T.bin")) == tampered);
        // Only a payload change shows in the CRC.
        EXPECT_EQ(CheckCrcOf(Path("T.bin")) == 0, pos < kPayloadOffset);
        EXPECT_NE(Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("T.bin")), 0);
    }
}

TEST_F(PkgtoolTest, EncryptedImagesAreRestoredByTheToolsAesDecrypt) {
    std::string out;
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--encrypt --key " + KeyArg("signer")), &out), 0)
        << out;
    const std::string pkg = ReadFile(Path("Program.bin"));
    const PackageHeader head = HeadOf(pkg);
    const std::string text(FieldText(head.VersionText));
    EXPECT_EQ(text.substr(text.size() - 5), "$ECI$");
    const VersionFields f = SplitVersionText(head.VersionText);
    EXPECT_TRUE(IsEncryptFlag(FieldText(f.EncryptFlag)));
    // CRC and signature describe the encrypted form.
    EXPECT_EQ(CheckCrcOf(Path("Program.bin")), 0);
    EXPECT_EQ(CheckSignatureOf(Path("Program.bin"), Key("signer.pub")), 0);

    // A gap follows every encrypted image, none the plain ones.
    const auto& t = head.SubImages;
    EXPECT_EQ(t[2].FileOffset, t[0].FileOffset + t[0].FileLength + kPkgEncryptedImageGap);
    EXPECT_EQ(t[3].FileOffset, t[2].FileOffset + t[2].FileLength);
    EXPECT_EQ(t[4].FileOffset, t[3].FileOffset + t[3].FileLength + kPkgEncryptedImageGap);
    EXPECT_EQ(t[8].FileOffset, t[4].FileOffset + t[4].FileLength + kPkgEncryptedImageGap);

    // One aes_decrypt job per image with the key-text record, as the device
    // runs them (the four-part split continues the same key).
    const auto key_text = BuildKeyText(f);
    EXPECT_STREQ(key_text.data(), "PQKDV500R002B01DV500P12salt");
    const KeyRecord record = BuildKeyTextRecord(FieldText(key_text));
    std::string keyfile(128, '\0');
    keyfile.append(reinterpret_cast<const char*>(record.data()), record.size());
    ASSERT_TRUE(WriteFile(Path("keyfac"), keyfile, 0600));
    ASSERT_TRUE(WriteFile(Path("work.bin"), pkg));
    for (const uint32_t index : {0U, 3U, 4U}) {
        const SubImageEntry& e = t[index];
        EXPECT_NE(pkg.substr(e.FileOffset, e.FileLength), ReadFile(Path(index == 0   ? "uboot"
                                                                        : index == 3 ? "kernel"
                                                                                     : "program")));
        const std::string cmd = ShellQuote(testsupport::ToolPath()) + " aes_decrypt -f " +
                                Arg("work.bin") + " -s " + std::to_string(e.FileOffset) + " -L " +
                                std::to_string(e.FileLength) + " -S 17 -K " + Arg("keyfac") +
                                " -p 128";
        ASSERT_EQ(RunCommand(cmd, &out), 0) << out;
    }
    const std::string plain = ReadFile(Path("work.bin"));
    for (const auto& [index, role] :
         std::vector<std::pair<uint32_t, std::string>>{{0, "uboot"},
                                                       {2, "config"},
                                                       {3, "kernel"},
                                                       {4, "program"},
                                                       {8, "tool"},
                                                       {10, "custom"}}) {
        SCOPED_TRACE(role);
        EXPECT_TRUE(plain.substr(t[index].FileOffset, t[index].FileLength) == ReadFile(Path(role)));
    }
    // The gaps and the head are untouched.
    EXPECT_EQ(plain.substr(0, kPayloadOffset), pkg.substr(0, kPayloadOffset));
    EXPECT_EQ(plain.substr(t[4].FileOffset + t[4].FileLength, kPkgEncryptedImageGap),
              std::string(kPkgEncryptedImageGap, '\0'));
}

TEST_F(PkgtoolTest, InfoShowsTheHeadTableAndCrc) {
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--encrypt")), 0);
    std::string out;
    ASSERT_EQ(Pkgtool("info " + Arg("Program.bin"), &out), 0) << out;
    const PackageHeader head = HeadOf(ReadFile(Path("Program.bin")));
    const uint32_t crc = SplitVersionText(head.VersionText).HeadCrc;
    for (const std::string& want :
         {std::string("inner version: PQKDV500R002B01\n"),
          std::string("public version: DV500P12\n"), std::string("encrypted: yes\n"),
          std::string("signed: no\n"), std::string("compatible boards: 2\n  BOARD-A\n  BOARD-B\n"),
          std::string("program.img"), "crc stored: " + std::to_string(crc) + "\n",
          "crc computed: " + std::to_string(crc) + " (matches)\n"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n--- in ---\n" << out;
    }
    ASSERT_EQ(Pkgtool(BuildArgs("Signed.bin", "--key " + KeyArg("signer"))), 0);
    ASSERT_EQ(Pkgtool("info " + Arg("Signed.bin"), &out), 0) << out;
    EXPECT_NE(out.find("encrypted: no\nsigned: yes\n"), std::string::npos) << out;
    // An unsigned package fails verify on the signature alone.
    EXPECT_NE(Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("Program.bin"), &out),
              0);
    EXPECT_NE(out.find("crc: ok"), std::string::npos) << out;
    EXPECT_NE(out.find("signature: FAILED"), std::string::npos) << out;
}

// Padding long enough to fill whole digest chunks with equal bytes: no
// signature can vouch for it, so build refuses to sign and names where it
// lies; info and verify say so for a package signed elsewhere.
TEST_F(PkgtoolTest, EqualDigestChunksAreNeverSigned) {
    for (auto& [role, bytes] : images_) {
        if (role == "kernel") {
            bytes += std::string(3 * kCopyChunkSize, '\0');
            ASSERT_TRUE(WriteFile(Path(role), bytes));
        }
    }
    std::string out;
    EXPECT_NE(Pkgtool(BuildArgs("Signed.bin", "--key " + KeyArg("signer")) + " 2>&1", &out), 0);
    EXPECT_FALSE(FileExists(Path("Signed.bin")));
    EXPECT_FALSE(FileExists(Path("Signed.bin.part")));
    for (const char* want : {"refused to sign: chunks ", " are equal (bytes ", " in uImage",
                             "encrypt the package, or trim or vary the padding"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n--- in ---\n" << out;
    }
    // Encrypted, the chunks differ: signed.
    ASSERT_EQ(Pkgtool(BuildArgs("Encrypted.bin", "--encrypt --key " + KeyArg("signer"))), 0);
    ASSERT_EQ(Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("Encrypted.bin"), &out),
              0)
        << out;
    ASSERT_EQ(Pkgtool("info " + Arg("Encrypted.bin"), &out), 0) << out;
    EXPECT_NE(out.find("equal digest chunks: none\n"), std::string::npos) << out;

    // Unsigned, then signed as an older builder would have.
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin")), 0);
    testpkg::TestKey key;
    ASSERT_TRUE(key.ok() && key.WritePublicKey(Path("test.pub")));
    std::string pkg = ReadFile(Path("Program.bin"));
    std::array<unsigned char, kDigestSize> digest{};
    {
        UniqueFd fd(::open(Path("Program.bin").c_str(), O_RDONLY));
        ASSERT_EQ(CountDigestWithoutDigSig(fd.get(), digest), 0);
    }
    const auto sig = key.Sign(digest.data(), kDigestSize);
    std::copy(sig.begin(), sig.end(), pkg.begin() + kDigSigOffset);
    ASSERT_TRUE(WriteFile(Path("Program.bin"), pkg));
    EXPECT_NE(
        Pkgtool("verify --pubkey " + ShellQuote(Path("test.pub")) + " " + Arg("Program.bin"), &out),
        0);
    EXPECT_NE(out.find("crc: ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("signature: FAILED (chunks "), std::string::npos) << out;
    EXPECT_NE(out.find("in uImage"), std::string::npos) << out;
    ASSERT_EQ(Pkgtool("info " + Arg("Program.bin"), &out), 0) << out;
    EXPECT_NE(out.find("equal digest chunks: chunks "), std::string::npos) << out;
}

TEST_F(PkgtoolTest, HelpVersionAndRefusedCommandLines) {
    for (const char* args : {"--help", "-h", "help", "build --help", "verify -h", "info --help"}) {
        std::string out;
        EXPECT_EQ(Pkgtool(std::string(args) + " 2>/dev/null", &out), 0) << args;
        EXPECT_EQ(out.rfind("usage:\n", 0), 0U) << args << "\n" << out;
    }
    std::string version;
    EXPECT_EQ(Pkgtool("--version", &version), 0);
    EXPECT_EQ(version.rfind("pkgtool ", 0), 0U) << version;
    EXPECT_TRUE(version.ends_with("\n")) << version;

    // Each refusal names what is wrong, then shows the usage; exit status 2.
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"", "pkgtool: no command given\n"},
        {"frobnicate", "pkgtool: unknown command frobnicate\n"},
        {"keygen --bogus 1", "pkgtool: unknown option --bogus\n"},
        {"keygen --out " + Arg("k"), "pkgtool: keygen needs --bits and --out\n"},
        {"keygen --bits x --out " + Arg("k"), "pkgtool: --bits takes a number\n"},
        {"verify --pubkey " + Arg("a") + " " + Arg("b") + " c",
         "pkgtool: one package at a time: c\n"},
        {"verify --bogus", "pkgtool: unknown option --bogus\n"},
        {"verify " + Arg("b"), "pkgtool: verify needs --pubkey FILE and a PACKAGE\n"},
        {"info", "pkgtool: info takes one FILE\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Pkgtool(c.args, &out), 2) << c.args;
        EXPECT_EQ(out.rfind(c.message, 0), 0U) << c.args << "\n" << out;
        EXPECT_NE(out.find("usage:\n"), std::string::npos) << c.args;
    }
    EXPECT_FALSE(FileExists(Path("k")));
}

// A key pair or nothing: when the public half cannot be written, the private
// half goes too.
TEST_F(PkgtoolTest, KeygenLeavesNoHalfPair) {
    ASSERT_EQ(mkdir(Path("k.pub").c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(Pkgtool("keygen --bits 1024 --out " + Arg("k"), &out), 1);
    EXPECT_NE(out.find("cannot write " + Path("k.pub")), std::string::npos) << out;
    EXPECT_FALSE(FileExists(Path("k")));
}

TEST_F(PkgtoolTest, BadInputFailsClearlyAndLeavesNoFile) {
    ASSERT_TRUE(WriteFile(Path("empty"), ""));
    ASSERT_TRUE(WriteFile(Path("not_a_key"), "hello\n"));
    std::string many;
    for (int i = 0; i < 65; ++i) {
        many += (i ? "$B" : "B") + std::to_string(i);
    }
    const std::string base = "build -o " + Arg("bad.bin") + " --inner I --pub P --compat B ";
    struct Case {
        std::string args;
        const char* message;
    };
    const Case cases[] = {
        {base + "--kernel " + Arg("missing"), "is not a readable file"},
        {base + "--kernel " + Arg("empty"), "empty"},
        {base + "--image 14=" + Arg("uboot"), "does not fit the table"},
        {base + "--image 3=" + Arg("uboot") + " --kernel " + Arg("kernel"), "two images"},
        {base + "--image x=" + Arg("uboot"), "INDEX=FILE"},
        {base + "--kernel " + Arg("kernel") + " --flash-offset 3=-1", "INDEX=OFFSET"},
        {base + "--kernel " + Arg("kernel") + " --flash-offset 3", "INDEX=OFFSET"},
        {base, "no images"},
        {base + "--kernel " + Arg("kernel") + " --key " + Arg("not_a_key"),
         "not an RSA private key"},
        {"build -o " + Arg("bad.bin") + " --inner 'I$J' --pub P --compat B --kernel " +
             Arg("kernel"),
         "must not contain"},
        {"build -o " + Arg("bad.bin") + " --inner " + std::string(129, 'i') +
             " --pub P --compat B --kernel " + Arg("kernel"),
         "longer than 128"},
        {"build -o " + Arg("bad.bin") + " --inner I --pub P --compat '" + many + "' --kernel " +
             Arg("kernel"),
         "at most 64 fit"},
        {"build -o " + Arg("bad.bin") + " --pub P --compat B --kernel " + Arg("kernel"), "needs"},
        {base + "--bogus " + Arg("kernel"), "unknown option --bogus"},
        {base + "--kernel " + Arg("kernel") + " --bogus", "unknown option --bogus"},
        {base + "--kernel", "--kernel needs a value"},
        {"frobnicate", "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_NE(Pkgtool(c.args, &out), 0);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(FileExists(Path("bad.bin")));
        EXPECT_FALSE(FileExists(Path("bad.bin.part")));
    }
}

TEST_F(PkgtoolTest, InfoAndVerifyRefuseTruncatedPackagesAndBadKeys) {
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--key " + KeyArg("signer"))), 0);
    const std::string pkg = ReadFile(Path("Program.bin"));
    ASSERT_TRUE(WriteFile(Path("short.bin"), pkg.substr(0, 2000)));
    std::string out;
    EXPECT_NE(Pkgtool("info " + Arg("short.bin"), &out), 0);
    EXPECT_NE(out.find("too short"), std::string::npos) << out;
    EXPECT_NE(Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("short.bin")), 0);
    EXPECT_NE(Pkgtool("info " + Arg("missing.bin")), 0);

    std::string out_missing;
    EXPECT_NE(
        Pkgtool("verify --pubkey " + Arg("none.pub") + " " + Arg("Program.bin"), &out_missing), 0);
    EXPECT_NE(out_missing.find("cannot open " + Path("none.pub")), std::string::npos)
        << out_missing;

    ASSERT_TRUE(WriteFile(Path("empty.pub"), ""));
    EXPECT_NE(Pkgtool("verify --pubkey " + Arg("empty.pub") + " " + Arg("Program.bin"), &out), 0);
    EXPECT_NE(out.find("holds no public key of the device's form"), std::string::npos) << out;
    EXPECT_NE(Pkgtool("verify --pubkey " + KeyArg("signer") + " " + Arg("Program.bin")), 0);
    EXPECT_TRUE(ReadFile(Path("Program.bin")) == pkg);
}

// Each mistake is named with its cause, on standard error or in the
// check's own line, and fails.
TEST_F(PkgtoolTest, MistakesNameTheirCause) {
    ASSERT_EQ(Pkgtool(BuildArgs("Signed.bin", "--key " + KeyArg("signer"))), 0);
    ASSERT_EQ(Pkgtool(BuildArgs("Unsigned.bin")), 0);
    std::string pkg = ReadFile(Path("Signed.bin"));
    ASSERT_TRUE(WriteFile(Path("truncated.bin"), pkg.substr(0, pkg.size() - 1000)));
    pkg[pkg.size() - 10] = static_cast<char>(pkg[pkg.size() - 10] ^ 1);
    ASSERT_TRUE(WriteFile(Path("corrupt.bin"), pkg));
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"verify --pubkey " + KeyArg("other.pub") + " " + Arg("Signed.bin"),
         "signature: FAILED: signed by another key than "},
        {"verify --pubkey " + KeyArg("signer.pub") + " " + Arg("Unsigned.bin"),
         "signature: FAILED: not signed (built without --key)\n"},
        {"verify --pubkey " + KeyArg("signer") + " " + Arg("Signed.bin"),
         "is a PEM key file (a private key?): give the public key file keygen wrote"},
        {"verify --pubkey " + KeyArg("signer.pub") + " " + Arg("corrupt.bin"),
         "crc: FAILED: the package's bytes are not the ones it was built with\n"},
        {"info " + Arg("truncated.bin"), "truncated: image 10 (custom.zip) ends at byte "},
        {"info " + Arg("corrupt.bin"), "corrupted: the CRC computed ("},
        {"info " + Arg("Signed.bin") + " --pubkey " + KeyArg("other.pub"),
         "signature: FAILED: signed by another key than "},
        {"info " + Arg("Signed.bin") + " --json " + Arg("no-such-dir/info.json"),
         "pkgtool: cannot write the report " + Path("no-such-dir/info.json") +
             ": No such file or directory\n"},
        {BuildArgs("x.bin", "--key " + Arg("nosuchkey")), "pkgtool: cannot open the private key " +
                                                              Path("nosuchkey") +
                                                              ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_NE(Pkgtool(c.args + " 2>&1", &out), 0) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
        EXPECT_EQ(out.find("rsa_pkcs1"), std::string::npos) << out;
        EXPECT_EQ(out.find("sub image count"), std::string::npos) << out;
    }
    EXPECT_FALSE(FileExists(Path("x.bin")));
}

// info --json, parsed independently: each image's SHA-256 is the file's,
// the signature is checked with the key given and its fingerprint shown.
TEST_F(PkgtoolTest, InfoJsonGivesEachImagesDigestAndTheSignature) {
    ASSERT_EQ(Pkgtool(BuildArgs("Signed.bin", "--key " + KeyArg("signer"))), 0);
    std::string out;
    ASSERT_EQ(Pkgtool("info " + Arg("Signed.bin") + " --pubkey " + KeyArg("signer.pub") +
                          " --json " + Arg("info.json"),
                      &out),
              0)
        << out;
    EXPECT_EQ(out, "");
    ASSERT_EQ(RunCommand("python3 -c " +
                             ShellQuote("import json,sys,hashlib\n"
                                        "d=json.load(open(sys.argv[1]))\n"
                                        "k=[i for i in d['images'] if i['name']=='uImage'][0]\n"
                                        "print(k['sha256']==hashlib.sha256(open(sys.argv[2],'rb')"
                                        ".read()).hexdigest(), k['bytes'], d['whole'], "
                                        "d['signature']['ok'], "
                                        "d['signature']['key_fingerprint'][:7])") +
                             " " + Arg("info.json") + " " + Arg("kernel"),
                         &out),
              0);
    EXPECT_EQ(out, "True 300001 True True SHA256:\n");
    // The text names the same.
    ASSERT_EQ(Pkgtool("info " + Arg("Signed.bin") + " --pubkey " + KeyArg("signer.pub"), &out), 0);
    EXPECT_NE(out.find("uImage                293.0 KiB  at "), std::string::npos) << out;
    EXPECT_NE(out.find("signature: ok\nkey: "), std::string::npos) << out;
    ASSERT_EQ(
        Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("Signed.bin") + " --json -",
                &out),
        0);
    EXPECT_NE(out.find("\"crc_ok\": true, \"signature_ok\": true"), std::string::npos) << out;
}

// A release built from a manifest (paths from its folder) is the package
// the same options make on the command line, byte for byte; a setting build
// does not know is refused with the known ones listed.
TEST_F(PkgtoolTest, ManifestBuildEqualsTheCommandLineBuild) {
    ASSERT_TRUE(WriteFile(Path("release.yaml"),
                          "# reviewed with the release\n"
                          "output: Manifest.bin\n"
                          "inner: PQKDV500R002B01\n"
                          "pub: DV500P12\n"
                          "field4: salt\n"
                          "compat: [BOARD-A, BOARD-B]\n"
                          "encrypt: true\n"
                          "key: " +
                              Key("signer") +
                              "\n"
                              "images:\n"
                              "  kernel: kernel\n"
                              "  program: program\n"
                              "  7: custom\n"
                              "flash-offsets:\n"
                              "  3: 4096\n"));
    std::string out;
    ASSERT_EQ(Pkgtool("build --manifest " + Arg("release.yaml"), &out), 0) << out;
    ASSERT_EQ(Pkgtool("build -o " + Arg("Options.bin") +
                          " --inner PQKDV500R002B01 --pub DV500P12 --field4 salt"
                          " --compat 'BOARD-A$BOARD-B' --encrypt --key " +
                          KeyArg("signer") + " --kernel " + Arg("kernel") + " --program " +
                          Arg("program") + " --image 7=" + Arg("custom") + " --flash-offset 3=4096",
                      &out),
              0)
        << out;
    const std::string built = ReadFile(Path("Manifest.bin"));
    EXPECT_FALSE(built.empty());
    EXPECT_TRUE(built == ReadFile(Path("Options.bin")));
    ASSERT_TRUE(WriteFile(Path("bad.yaml"), "output: x.bin\nkernal: kernel\n"));
    EXPECT_EQ(Pkgtool("build --manifest " + Arg("bad.yaml"), &out), 2);
    EXPECT_NE(out.find("unknown setting kernal (settings: output, inner, "), std::string::npos)
        << out;
}

// pkgtool sign puts another key's signature on a package: verify takes the
// new key and refuses the old one; the original is left as it was.
TEST_F(PkgtoolTest, SignReplacesTheSignature) {
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--key " + KeyArg("signer"))), 0);
    const std::string original = ReadFile(Path("Program.bin"));
    std::string out;
    ASSERT_EQ(Pkgtool("sign --key " + KeyArg("other") + " " + Arg("Program.bin") + " -o " +
                          Arg("Other.bin"),
                      &out),
              0)
        << out;
    EXPECT_TRUE(ReadFile(Path("Program.bin")) == original);
    EXPECT_EQ(Pkgtool("verify --pubkey " + KeyArg("other.pub") + " " + Arg("Other.bin")), 0);
    EXPECT_NE(Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("Other.bin")), 0);
    ASSERT_EQ(Pkgtool("sign --key " + KeyArg("other") + " " + Arg("Program.bin"), &out), 0);
    EXPECT_TRUE(ReadFile(Path("Program.bin")) == ReadFile(Path("Other.bin")));
    EXPECT_FALSE(FileExists(Path("Program.bin.part")));
}

// Command lines: each command's own help, the missing option named, options
// that exclude each other refused, the choices listed for a bad value.
TEST_F(PkgtoolTest, CommandLinesSayWhatIsWrong) {
    for (const auto& [args, line] :
         {std::pair{"build --help", "  --key PRIVATE.pem  sign it (without --key the package"},
          std::pair{"rehearse --help", "  --keep DIR         keep each recorder's files"},
          std::pair{"help info", "  pkgtool info FILE [--pubkey KEY.pub] [--json FILE|-]"},
          std::pair{"sign -h", "Signs an existing package"}}) {
        std::string out;
        EXPECT_EQ(Pkgtool(std::string(args) + " 2>/dev/null", &out), 0) << args;
        EXPECT_NE(out.find(line), std::string::npos) << args << "\n" << out;
    }
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"build -o " + Arg("x.bin") + " --pub P --kernel " + Arg("kernel"),
         "pkgtool: build needs --inner, --compat\n"},
        {"rehearse " + Arg("x.bin") + " --layout 9 --all-layouts",
         "pkgtool: --layout N and --all-layouts exclude each other"},
        {"sign " + Arg("x.bin"), "pkgtool: sign needs --key PRIVATE.pem\n"},
        {"layouts --board 30 " + Arg("b"), "takes a layout of the table, 0 to 18"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Pkgtool(c.args, &out), 2) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
    }
}

TEST_F(PkgtoolTest, VerifyNeverWritesToThePackage) {
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--key " + KeyArg("signer"))), 0);
    // An old modification time shows any write, even one that restores the bytes.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("Program.bin").c_str(), old_times, 0), 0);
    std::string out;
    EXPECT_EQ(Pkgtool("verify --pubkey " + KeyArg("signer.pub") + " " + Arg("Program.bin"), &out),
              0)
        << out;
    EXPECT_NE(Pkgtool("verify --pubkey " + KeyArg("other.pub") + " " + Arg("Program.bin")), 0);
    struct stat st {};
    ASSERT_EQ(stat(Path("Program.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old_times[1].tv_sec);
}

TEST_F(PkgtoolTest, TheLargestKeyTheHeadCanHoldSignsAndVerifies) {
    ASSERT_EQ(Pkgtool("keygen --bits 4096 --out " + Arg("big")), 0);
    ASSERT_EQ(Pkgtool(BuildArgs("Program.bin", "--key " + Arg("big"))), 0);
    EXPECT_EQ(CheckSignatureOf(Path("Program.bin"), Path("big.pub")), 0);
}

}  // namespace

namespace {

// Images a layout's writers would refuse are refused by the builder too,
// with the image, the partition and the rule named, and no package left.
TEST_F(PkgtoolTest, BuildForALayoutRefusesWhatItsWritersWouldRefuse) {
    ASSERT_TRUE(WriteFile(Path("short"), testsupport::RandomBytes(10000, 30)));
    ASSERT_TRUE(WriteFile(Path("pages"), testsupport::RandomBytes(5 * (2048 + 64), 31)));
    ASSERT_TRUE(WriteFile(Path("big_pages"), testsupport::RandomBytes(4 * (4096 + 128), 32)));
    ASSERT_TRUE(WriteFile(Path("kernel_big"), testsupport::RandomBytes(0xA00001, 33)));
    ASSERT_TRUE(WriteFile(Path("uboot_big"), testsupport::RandomBytes(0x180001, 34)));
    ASSERT_TRUE(WriteFile(Path("uboot_dd"), testsupport::RandomBytes(0x140000, 36)));
    const std::string base =
        "build -o " + Arg("fit.bin") + " --inner PQKDV500R002B01 --pub DV500P12 --compat B ";
    const struct {
        std::string args;
        const char* refusal;  // null: built
    } cases[] = {
        {"--layout 9 --program " + Arg("short"),
         "pkgtool: refused: layout 9: image 4 (program.img, 10000 bytes) for partition program "
         "(/dev/mtd5): not a whole number of pages with their spare bytes\n"},
        {"--layout 9 --without kernel --program " + Arg("pages"), nullptr},
        {"--layout 9 --without kernel --root ubi --program " + Arg("short"), nullptr},
        {"--layout 9 --page-size 4096 --spare-size 128 --program " + Arg("pages"),
         "refused: layout 9: image 4 (program.img, 10560 bytes) for partition program "
         "(/dev/mtd5): not a whole number of pages with their spare bytes"},
        {"--layout 9 --without kernel --page-size 4096 --spare-size 128 --program " +
             Arg("big_pages"),
         nullptr},
        {"--layout 9 --kernel " + Arg("kernel_big"),
         "refused: layout 9: image 3 (uImage, 10485761 bytes) for partition kernel (/dev/mtd4): "
         "larger than its partition"},
        {"--layout 3 --kernel " + Arg("kernel_big"),
         "refused: layout 3: image 3 (uImage, 10485761 bytes) for partition kernel (/dev/mtd4): "
         "larger than its partition"},
        {"--layout 3 --without kernel --program " + Arg("short"), nullptr},  // any length on NOR
        // A NOR image belongs in its partition's window of the chip.
        {"--layout 3 --kernel " + Arg("short") + " --program " + Arg("short") +
             " --flash-offset 3=0",
         "refused: layout 3: image 3 (uImage, 10000 bytes) for partition kernel (/dev/mtd4): "
         "outside its partition's window of the chip"},
        {"--layout 3 --kernel " + Arg("short") + " --program " + Arg("short") +
             " --flash-offset 3=0x16c0000",
         nullptr},
        // dd copies the whole 1 MiB blocks of the partition entry's 1.5 MiB.
        {"--layout 16 --kernel " + Arg("short") + " --program " + Arg("short") + " --uboot " +
             Arg("uboot_dd"),
         "refused: layout 16: image 0 (u-boot.bin, 1310720 bytes) for partition uboot "
         "(/dev/mmcblk0p1): longer than the whole 1 MiB blocks dd copies into its partition"},
        // A package for a layout carries what "all" writes there, or says it does not.
        {"--layout 9 --program " + Arg("pages"),
         "pkgtool: refused: layout 9: no kernel image for partition kernel (/dev/mtd4): an "
         "update with all would not write it, and a recorder with an older tool would erase the "
         "kernel partition and leave it empty; give --kernel, or --without kernel to build it "
         "so\n"},
        {"--layout 16 --kernel " + Arg("short"),
         "pkgtool: refused: layout 16: no program image for partition program (/dev/mmcblk0p5)"},
        {"--layout 11 --uboot " + Arg("uboot_big"),
         "refused: layout 11: image 0 (u-boot.bin, 1572865 bytes) for partition uboot "
         "(/dev/mmcblk0p1): larger than its partition"},
        // The roles are that layout's: its u-boot comes from table index 1.
        {"--layout 5 --uboot " + Arg("uboot_big"),
         "refused: layout 5: image 1 (u-boot.bin, 1572865 bytes) for partition uboot "
         "(/dev/sda1): larger than its partition"},
        {"--layout 9 --image 3=" + Arg("kernel_big"),
         "refused: layout 9: image 3 (kernel_big, 10485761 bytes)"},
        {"--layout 9 --without kernel --without program --image 5=" + Arg("kernel_big"),
         nullptr},  // activex: not installed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::remove(Path("fit.bin").c_str());
        std::string out;
        const int rc = Pkgtool(base + c.args, &out);
        if (c.refusal == nullptr) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_TRUE(FileExists(Path("fit.bin")));
            EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
            EXPECT_FALSE(FileExists(Path("fit.bin")));
        }
    }
    for (const char* bad :
         {"--layout 19", "--layout x", "--root ext2", "--page-size 0", "--without uboot"}) {
        std::string out;
        EXPECT_EQ(Pkgtool(base + bad + " --program " + Arg("pages"), &out), 2) << bad;
        EXPECT_NE(out.find("usage"), std::string::npos) << bad << out;
    }
}

// Without a layout the package is built and the layouts it would not fit
// are named: the NAND ones for a program image without spare bytes, the
// NOR ones for an image at flash offset 0, outside its window.
TEST_F(PkgtoolTest, BuildWithoutALayoutNamesTheLayoutsThePackageWouldNotFit) {
    ASSERT_TRUE(WriteFile(Path("short"), testsupport::RandomBytes(10000, 35)));
    std::string out;
    ASSERT_EQ(
        Pkgtool("build -o " + Arg("any.bin") +
                    " --inner PQKDV500R002B01 --pub DV500P12 --compat B --program " + Arg("short"),
                &out),
        0)
        << out;
    EXPECT_TRUE(FileExists(Path("any.bin")));
    // Each refusal once, with the layouts it holds for.
    EXPECT_NE(out.find("would not fit layouts 0, 1, 2, 6, 7, 8, 9: image 4 (program.img, 10000 "
                       "bytes) for partition program (/dev/mtd5): "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("would not fit layout 14: image 4 (program.img"), std::string::npos) << out;
    // The NOR layouts: the image would land at flash offset 0, outside its window.
    EXPECT_NE(out.find("would not fit layouts 3, 4, 12, 13: image 4 (program.img, 10000 bytes) "
                       "for partition program (/dev/mtd5): outside its partition's window of "
                       "the chip\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("would not fit layouts 5, 10: image 4 (program.img"), std::string::npos)
        << out;
    EXPECT_EQ(testsupport::CountOf(out, "would not fit"), 4u) << out;
    EXPECT_NE(out.find("note: " + Path("any.bin") + " is not signed (no --key)"), std::string::npos)
        << out;
    // A package no layout can take is refused.
    ASSERT_TRUE(WriteFile(Path("huge"), std::string(64 << 20, 'k')));
    EXPECT_EQ(
        Pkgtool("build -o " + Arg("huge.bin") +
                    " --inner PQKDV500R002B01 --pub DV500P12 --compat B --kernel " + Arg("huge"),
                &out),
        1);
    EXPECT_NE(out.find("refused: the package fits no layout of the table"), std::string::npos)
        << out;
    EXPECT_FALSE(FileExists(Path("huge.bin")));
}

}  // namespace

namespace {

// pkgtool layouts: the table as a reader takes it in, its JSON parsed
// independently, and a layout's board for the sandbox.
TEST(PkgtoolLayouts, ListsEveryLayoutAndWritesItsBoard) {
    std::string out;
    ASSERT_EQ(RunCommand(ShellQuote(PKGTOOL_PATH) + " layouts", &out), 0) << out;
    EXPECT_NE(out.find("layout 9: NAND, flash 128.0 MiB\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  kernel   /dev/mtd4       image 3     10.0 MiB at 0x16c0000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("layout 16: eMMC"), std::string::npos) << out;
    ASSERT_EQ(RunCommand(ShellQuote(PKGTOOL_PATH) + " layouts --json - | python3 -c " +
                             ShellQuote("import json,sys; d=json.load(sys.stdin)['layouts']; "
                                        "print(len(d), [(p['role'], p['device'], p['bytes']) "
                                        "for p in d[9]['partitions'] if p['role'] == 'kernel'])"),
                         &out),
              0);
    EXPECT_EQ(out, "19 [('kernel', '/dev/mtd4', 10485760)]\n");
    const std::string dir = testsupport::MakeHostTempDir("layout_board") + "/board";
    ASSERT_EQ(RunCommand(ShellQuote(PKGTOOL_PATH) + " layouts --board 16 " + ShellQuote(dir), &out),
              0)
        << out;
    EXPECT_NE(ReadFile(dir + "/sim/mmc.conf").find("mmcblk0 size="), std::string::npos);
    EXPECT_NE(RunCommand(ShellQuote(PKGTOOL_PATH) + " layouts --board 99 " + ShellQuote(dir), &out),
              0);
}

}  // namespace
