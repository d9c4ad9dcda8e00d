#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/constants.h"
#include "package/format.h"
#include "package/integrity.h"
#include "runtime/fd.h"
#include "tests/package/package_fixture.h"
#include "tests/package/test_keys.h"
#include "tests/support/test_support.h"

namespace {

using testpkg::BitwiseMpeg2Crc;
using testpkg::MakePackage;
using testpkg::Pattern;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

class IntegrityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("integrity");
        // A fatal failure here makes GoogleTest skip the test body. Otherwise an empty dir_ would
        // turn Path("crc.bin") into "/crc.bin", at the root of the file system.
        ASSERT_FALSE(dir_.empty());
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Returns the status of UPDATE_CountCrc and hands the CRC back through crc, so callers check
    // both. Each call overwrites crc.bin. The write is checked with EXPECT because GoogleTest's
    // ASSERT macros return nothing and do not compile in a function that has a result.
    int CountCrcOf(const std::string& bytes, uint32_t& crc) {
        EXPECT_TRUE(WriteFile(Path("crc.bin"), bytes));
        UniqueFd fd(::open(Path("crc.bin").c_str(), O_RDONLY));
        return UPDATE_CountCrc(fd.get(), crc);
    }

    std::array<unsigned char, kDigestSize> DigestOf(const std::string& bytes) {
        EXPECT_TRUE(WriteFile(Path("sha.bin"), bytes));
        UniqueFd fd(::open(Path("sha.bin").c_str(), O_RDONLY));
        std::array<unsigned char, kDigestSize> d{};
        // Hashes the file exactly as written: a caller that wants DigSig counted as zero must pass
        // bytes in which the field is already zero.
        EXPECT_EQ(UPDATE_CountSha256(fd.get(), d), 0);
        return d;
    }

    std::string dir_;
};

// ---- CRC ----

TEST_F(IntegrityTest, CrcMatchesTheCheckValueAndABitwiseReference) {
    const std::string check = "123456789";
    // The register starts with all bits set and gets no final XOR; under that convention the nine
    // digits give the published check value of CRC-32/MPEG-2.
    EXPECT_EQ(CrcUpdate(0xFFFFFFFFU,
                        {reinterpret_cast<const unsigned char*>(check.data()), check.size()}),
              0x0376E6E7U);

    // The payload runs 12345 bytes past three copy chunks, so the CRC has to carry over chunk
    // borders and end on a partial one. The expected value covers the payload alone, which shows
    // that the 4096 'h' bytes are skipped.
    const std::string payload = Pattern(3 * kCopyChunkSize + 12345, 4);
    uint32_t crc = 0;
    ASSERT_EQ(CountCrcOf(std::string(4096, 'h') + payload, crc), 0);
    EXPECT_EQ(crc, BitwiseMpeg2Crc(payload));
}

// Every CRC path against the bitwise definition: each length up to a few
// lanes of the carry-less fold and some long ones, at each alignment, and
// chained at split points (a register carried from one call to the next).
TEST(CrcPaths, EveryPathAgreesWithTheBitwiseDefinition) {
    using Path = uint32_t (*)(uint32_t, std::span<const unsigned char>);
    const std::pair<const char*, Path> paths[] = {
        {"dispatch", CrcUpdate},
        {"portable", CrcUpdatePortable},
    };
    // Only a notice: the comparisons below run either way, but on such a machine the dispatch
    // entry gives no evidence about the carry-less code.
    if (!CrcCarrylessAvailable()) {
        std::printf("no carry-less multiplication here: that path runs the portable code\n");
    }
    // Must outlast the longest read: 65536 + 13 bytes at offset 3 end at 65552, within the 70000.
    // Raise this size along with any longer length or larger offset.
    const std::string data = Pattern(70000, 9);
    const auto bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::vector<size_t> lengths;
    // Length 0 is included, where the register must come back unchanged. With the five long
    // lengths this makes 606 lengths, each tried at four offsets.
    for (size_t n = 0; n <= 600; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {1023, 1024, 4099, 65536, 65536 + 13}) {
        lengths.push_back(n);
    }
    for (const auto& [name, path] : paths) {
        SCOPED_TRACE(name);
        for (size_t align = 0; align < 4; ++align) {
            for (const size_t n : lengths) {
                ASSERT_EQ(path(0xFFFFFFFFU, {bytes + align, n}),
                          BitwiseMpeg2Crc(std::string_view(data).substr(align, n)))
                    << "length " << n << " at +" << align;
            }
        }
        const std::string_view whole(data.data(), 5000);
        const uint32_t expect = BitwiseMpeg2Crc(whole);
        // With no final XOR, the result of one call is the start value of the next. A cut at 4999
        // leaves a one-byte tail and a cut at 1 a one-byte head; 63 and 64 sit on both sides of a
        // 64-byte border.
        for (size_t cut : {1, 3, 16, 63, 64, 100, 257, 2500, 4999}) {
            const uint32_t head = path(0xFFFFFFFFU, {bytes, cut});
            EXPECT_EQ(path(head, {bytes + cut, whole.size() - cut}), expect) << "cut " << cut;
        }
    }
}

TEST_F(IntegrityTest, AnEmptyPayloadHasTheInitialCrc) {
    // Nothing follows the head in these files, even when the head itself is cut short or absent.
    // That is a success with the start value, and crc begins at 0 so that the call has to write
    // it.
    for (size_t size : {size_t{0}, size_t{100}, size_t{4096}}) {
        uint32_t crc = 0;
        ASSERT_EQ(CountCrcOf(std::string(size, 'h'), crc), 0) << size;
        EXPECT_EQ(crc, 0xFFFFFFFFU) << size;
    }
}

TEST_F(IntegrityTest, CheckCrcComparesWithTheHeadValue) {
    std::string pkg = std::string(4096, 'h') + Pattern(5000, 2);
    const uint32_t good = BitwiseMpeg2Crc(pkg.substr(4096));
    ASSERT_TRUE(WriteFile(Path("Program.bin"), pkg));
    // The results pinned in this test are 0 for a match, -1 for a CRC that differs and -3 for a
    // file that does not exist.
    EXPECT_EQ(UPDATE_CheckCrc(good, Path("Program.bin").c_str()), 0);
    EXPECT_EQ(UPDATE_CheckCrc(good ^ 1, Path("Program.bin").c_str()), -1);
    EXPECT_EQ(UPDATE_CheckCrc(0, Path("Program.bin").c_str()), -1);  // missing field 3

    // Byte 4321 of the 5000-byte payload. The same XOR is applied again further down to restore
    // it, so that the later change in the head is the only difference left.
    pkg[4096 + 4321] ^= 0x10;
    ASSERT_TRUE(WriteFile(Path("Program.bin"), pkg));
    EXPECT_EQ(UPDATE_CheckCrc(good, Path("Program.bin").c_str()), -1);
    // The head is outside the CRC.
    pkg[4096 + 4321] ^= 0x10;
    pkg[10] ^= 0x01;
    ASSERT_TRUE(WriteFile(Path("Program.bin"), pkg));
    EXPECT_EQ(UPDATE_CheckCrc(good, Path("Program.bin").c_str()), 0);

    EXPECT_EQ(UPDATE_CheckCrc(good, Path("none.bin").c_str()), -3);
}

// ---- package digest ----

std::array<unsigned char, kDigestSize> HexDigest(const std::string& hex) {
    std::array<unsigned char, kDigestSize> d{};
    for (size_t i = 0; i < kDigestSize; ++i) {
        // Two hex digits make one byte: "ba" at i = 0 gives 0xBA. Characters after the last pair
        // are ignored, and a pair without a hex digit makes std::stoul throw.
        d[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return d;
}

// Restates the package digest for the tests: every byte starts at kDigestInitialByte, then each
// chunk's SHA-256 byte has kDigestAddend added, is cut to eight bits and is XORed in. With no
// chunks the result is just the initial bytes, which is what an empty file must give.
std::array<unsigned char, kDigestSize> Fold(
    const std::vector<std::array<unsigned char, kDigestSize>>& chunk_digests) {
    std::array<unsigned char, kDigestSize> d{};
    d.fill(package::kDigestInitialByte);
    for (const auto& c : chunk_digests) {
        for (size_t i = 0; i < kDigestSize; ++i) {
            d[i] ^= static_cast<unsigned char>(c[i] + package::kDigestAddend);
        }
    }
    return d;
}

TEST_F(IntegrityTest, DigestOfAKnownVector) {
    // SHA-256("abc"), FIPS 180-4 example.
    const auto abc = HexDigest("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(DigestOf("abc"), Fold({abc}));
    EXPECT_EQ(DigestOf(""), Fold({}));
}

TEST_F(IntegrityTest, DigestFoldsFixedChunksLikeAnIndependentSha256) {
    // Two whole chunks and a tail; each chunk hashed by sha256sum.
    const std::string file = Pattern(2 * kCopyChunkSize + 777, 5);
    std::vector<std::array<unsigned char, kDigestSize>> chunks;
    // The offsets are 0, one chunk and two chunks; substr shortens the last piece to the remaining
    // 777 bytes, giving the three digests asserted below.
    for (size_t off = 0, i = 0; off < file.size(); off += kCopyChunkSize, ++i) {
        const std::string name = Path("chunk" + std::to_string(i));
        ASSERT_TRUE(WriteFile(name, file.substr(off, kCopyChunkSize)));
        std::string out;
        ASSERT_EQ(RunCommand("sha256sum '" + name + "'", &out), 0) << out;
        // sha256sum prints the 64 hex digits first and the file name after them, so only the front
        // of the line is parsed.
        chunks.push_back(HexDigest(out.substr(0, 64)));
    }
    ASSERT_EQ(chunks.size(), 3U);
    EXPECT_EQ(DigestOf(file), Fold(chunks));
    // A file of exactly two chunks folds two digests, not a third empty one.
    chunks.pop_back();
    EXPECT_EQ(DigestOf(file.substr(0, 2 * kCopyChunkSize)), Fold(chunks));
}

// ---- signature ----

class SignatureTest : public IntegrityTest {
  protected:
    // Runs once before the first test of the suite, so the RSA keys are generated once and shared.
    // The second key is unrelated to the first and serves as the wrong one.
    static void SetUpTestSuite() {
        key_ = new testpkg::TestKey();
        other_key_ = new testpkg::TestKey();
        ASSERT_TRUE(key_->ok() && other_key_->ok());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_key_;
    }

    // A signed package on disk: the digest computed with DigSig zero, then
    // signed into the field.
    std::string MakeSignedPackage(const std::string& path) {
        std::string pkg =
            MakePackage("PQKDV500R002B01$$B1$0$", "BOARD1$BOARD2",
                        {{"u-boot.bin", Pattern(3000, 1)}, {"uImage", Pattern(300000, 2)}});
        // The digest has to be taken before the signature goes in, while the field still holds
        // zeros. DigestOf works on sha.bin, so path is written only once, with the finished
        // package.
        const auto digest = DigestOf(pkg);
        const auto sig = key_->Sign(digest.data(), kDigestSize);
        // Copies the full kDigSigSize bytes: a 1024-bit key fills the first 128, and the rest of
        // the field stays zero.
        std::copy(sig.begin(), sig.end(), pkg.begin() + kDigSigOffset);
        EXPECT_TRUE(WriteFile(path, pkg));
        return pkg;
    }

    static testpkg::TestKey* key_;
    static testpkg::TestKey* other_key_;
};

testpkg::TestKey* SignatureTest::key_ = nullptr;
testpkg::TestKey* SignatureTest::other_key_ = nullptr;

TEST_F(SignatureTest, RsaDecryptRecoversTheSignedDigest) {
    ASSERT_TRUE(key_->WritePublicKey(Path("pub_key")));
    std::array<unsigned char, kDigestSize> digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        // Gives 1, 8, 15 and so on up to 218: all different and none zero, so a shifted or
        // shortened copy cannot match by chance.
        digest[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    const auto sig = key_->Sign(digest.data(), kDigestSize);
    DigestBuffer out{};
    // The filler makes the last check meaningful: the byte after the digest can be 0 only if
    // rsa_decrypt wrote it.
    out.fill(0xEE);
    ASSERT_EQ(rsa_decrypt(sig, out, Path("pub_key").c_str()), 0);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), out.begin()));
    EXPECT_EQ(out[kDigestSize], 0);
}

TEST_F(SignatureTest, RsaDecryptRefusesWrongKeysAndPayloads) {
    std::array<unsigned char, kDigestSize> digest{};
    digest.fill(0x42);
    const auto good = key_->Sign(digest.data(), kDigestSize);
    // Signed with the right key and correct padding, so the length alone, 31 or 33 bytes instead
    // of 32, is the ground for refusal.
    const auto short_payload = key_->Sign(digest.data(), kDigestSize - 1);
    std::array<unsigned char, 33> thirty_three{};
    const auto too_long = key_->Sign(thirty_three.data(), 33);
    ASSERT_TRUE(other_key_->WritePublicKey(Path("other_key")));
    ASSERT_TRUE(key_->WritePublicKey(Path("pub_key")));
    DigestBuffer out{};

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rsa_decrypt(good, out, Path("other_key").c_str()), -1);
    EXPECT_EQ(rsa_decrypt(short_payload, out, Path("pub_key").c_str()), -1);
    EXPECT_EQ(rsa_decrypt(too_long, out, Path("pub_key").c_str()), -1);
    const std::string msgs = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(msgs.find("rsa_pkcs1_decrypt failed, "), std::string::npos) << msgs;

    // Absent input and a missing key file.
    EXPECT_EQ(rsa_decrypt({}, out, Path("pub_key").c_str()), -1);
    // The signature is good, but this span has room for the 32 digest bytes only and not for the
    // zero written after them, so the call refuses it.
    EXPECT_EQ(rsa_decrypt(good, std::span<unsigned char>(out.data(), kDigestSize),
                          Path("pub_key").c_str()),
              -1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rsa_decrypt(good, out, Path("none").c_str()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "open rsa_decrypt failed!\n");
}

// Only a signature block (type 1: 0x00 0x01, 0xFF bytes, 0x00, the digest)
// gives the digest; an encryption block (type 2) and damaged padding do not.
TEST_F(SignatureTest, OnlyAStrictType1BlockIsAccepted) {
    ASSERT_TRUE(key_->WritePublicKey(Path("pub_key")));
    constexpr size_t k = 128;  // the test key's 1024 bits
    // The block layout below is built on k, and SignRaw returns all zeros for a block of another
    // length, so a different key size has to stop the test here.
    ASSERT_EQ(key_->Bytes(), k);
    std::array<unsigned char, kDigestSize> digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        // Runs from 0xC0 to 0xDF and holds no zero byte, so once the separator is overwritten no
        // later 0x00 can be mistaken for it.
        digest[i] = static_cast<unsigned char>(0xC0 + i);
    }
    using Block = std::array<unsigned char, k>;
    // 0x00, type, k - 3 - 32 padding bytes of the given value, 0x00, digest.
    constexpr size_t kSeparator = k - kDigestSize - 1;
    // With k = 128 the separator is byte 95, the padding fills bytes 2 to 94 and the digest bytes
    // 96 to 127. The leading 0x00 also keeps the block's value below the 1024-bit modulus, which
    // the private-key operation requires.
    auto block = [&](unsigned char type, unsigned char pad) {
        Block b;
        b.fill(pad);
        b[0] = 0x00;
        b[1] = type;
        b[kSeparator] = 0x00;
        std::copy(digest.begin(), digest.end(), b.begin() + kSeparator + 1);
        return b;
    };
    Block one_byte_off = block(0x01, 0xFF);
    one_byte_off[40] = 0xFE;
    Block no_separator = block(0x01, 0xFF);
    no_separator[kSeparator] = 0xFF;
    struct Case {
        const char* name;
        Block block;
        bool accepted;
    };
    const Case cases[] = {
        {"type 1", block(0x01, 0xFF), true},   {"type 2", block(0x02, 0x5C), false},
        {"type 0", block(0x00, 0xFF), false},  {"a padding byte not 0xFF", one_byte_off, false},
        {"no separator", no_separator, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sig = key_->SignRaw(c.block);
        // SignRaw reports failure as an all-zero field. Without this check a failed signing could
        // pass for a refused block.
        ASSERT_NE(sig, decltype(sig){});
        DigestBuffer out{};
        ::testing::internal::CaptureStdout();
        const int ret = rsa_decrypt(sig, out, Path("pub_key").c_str());
        const std::string msg = ::testing::internal::GetCapturedStdout();
        if (c.accepted) {
            EXPECT_EQ(ret, 0) << msg;
            EXPECT_TRUE(std::equal(digest.begin(), digest.end(), out.begin()));
        } else {
            EXPECT_EQ(ret, -1);
            // Comparing the exact error code shows that the padding was the reason for refusal,
            // not an unreadable key or a wrong length.
            EXPECT_EQ(msg, "rsa_pkcs1_decrypt failed, " +
                               std::to_string(MBEDTLS_ERR_RSA_INVALID_PADDING) + "\n");
        }
    }
}

TEST_F(SignatureTest, BadKeyFilesAreRefused) {
    std::array<unsigned char, kDigestSize> digest{};
    const auto sig = key_->Sign(digest.data(), kDigestSize);
    // 4104 bits: odd, above the 512 bytes DigSig can hold.
    const std::string oversized = "N = 1" + std::string(1025, '3') + "\nE = 10001\n";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // The signature is valid, so only the key file can cause the refusal. The first two texts fail
    // while the numbers are read; the other two get past reading and fail in the decryption step.
    // The oversized modulus has 1026 hex digits, which is 513 bytes.
    const Case cases[] = {
        {"empty", "", "mpi_read_file failed, "},
        {"no_exponent", "N = ABCDEF\n", "mpi_read_file failed, "},
        {"no_hex_digits", "N = ???\nE = 10001\n", "rsa_pkcs1_decrypt failed, "},
        {"oversized", oversized, "rsa_pkcs1_decrypt failed, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(Path(c.name), c.text));
        DigestBuffer out{};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(rsa_decrypt(sig, out, Path(c.name).c_str()), -1);
        const std::string msg = ::testing::internal::GetCapturedStdout();
        // rfind with position 0 matches only at the start, so the message must begin with the
        // expected text while the error number after it stays open.
        EXPECT_EQ(msg.rfind(c.message, 0), 0U) << msg;
    }
}

TEST_F(SignatureTest, ASignedPackagePassesAndIsLeftUnchanged) {
    const std::string pkg = MakeSignedPackage(Path("Program.bin"));
    ASSERT_TRUE(key_->WritePublicKey(Path("pub_key")));
    std::array<unsigned char, kDigSigSize> field{};
    std::copy_n(pkg.begin() + kDigSigOffset, kDigSigSize, field.begin());
    DigestBuffer expected{};
    ASSERT_EQ(rsa_decrypt(field, expected, Path("pub_key").c_str()), 0);
    EXPECT_EQ(UPDATE_CheckDigSig(Path("Program.bin").c_str(), expected), 0);
    // The check zeroes DigSig in the file while it computes the digest, so a pass must also put
    // the signature back byte for byte.
    EXPECT_TRUE(ReadFile(Path("Program.bin")) == pkg);
}

TEST_F(SignatureTest, AnyChangedByteOutsideDigSigFailsAndIsRestored) {
    const std::string pkg = MakeSignedPackage(Path("Program.bin"));
    ASSERT_TRUE(key_->WritePublicKey(Path("pub_key")));
    std::array<unsigned char, kDigSigSize> field{};
    std::copy_n(pkg.begin() + kDigSigOffset, kDigSigSize, field.begin());
    DigestBuffer expected{};
    ASSERT_EQ(rsa_decrypt(field, expected, Path("pub_key").c_str()), 0);

    // Covers the first byte, several places in the head, both sides of the head's border (4095 and
    // 4096), the payload and the last byte. No position may fall inside DigSig, where a change
    // does not affect the digest.
    const size_t positions[] = {0,    5,    300,  kSubImageCountOffset, 2100,
                                4095, 4096, 9999, 4096 + 3000 + 150000, pkg.size() - 1};
    for (const size_t pos : positions) {
        SCOPED_TRACE(pos);
        std::string tampered = pkg;
        tampered[pos] = static_cast<char>(tampered[pos] ^ 0x01);
        ASSERT_TRUE(WriteFile(Path("Program.bin"), tampered));
        EXPECT_EQ(UPDATE_CheckDigSig(Path("Program.bin").c_str(), expected), -1);
        // Restoring matters on the failing path too: the file must keep the changed byte and its
        // signature.
        EXPECT_TRUE(ReadFile(Path("Program.bin")) == tampered);
    }
    // DigSig itself is outside the digest.
    std::string other_sig = pkg;
    // Byte 400 lies beyond the 128 signature bytes, so it turns from 0 into 0x7F. The check must
    // restore this value, not assume that the rest of the field is zero.
    other_sig[kDigSigOffset + 400] ^= 0x7F;
    ASSERT_TRUE(WriteFile(Path("Program.bin"), other_sig));
    EXPECT_EQ(UPDATE_CheckDigSig(Path("Program.bin").c_str(), expected), 0);
    EXPECT_TRUE(ReadFile(Path("Program.bin")) == other_sig);
    // An extra byte at the end changes the digest too.
    ASSERT_TRUE(WriteFile(Path("Program.bin"), pkg + "x"));
    EXPECT_EQ(UPDATE_CheckDigSig(Path("Program.bin").c_str(), expected), -1);
}

// Two equal chunks cancel out of the digest, so a signature over it vouches
// for any other equal pair in their place: such a package is refused whatever
// its signature, through the check's own read and through the CRC's.
TEST_F(SignatureTest, EqualChunksAreRefusedWhateverTheSignature) {
    constexpr size_t kChunk = kCopyChunkSize;
    const std::string padding(4 * kChunk, '\xFF');
    struct Case {
        const char* name;
        std::string kernel;
        uint32_t first, second;  // the pair reported; 0, 0: none
    };
    // The kernel starts at 4096 + 3000: its padding covers chunks 2 to 4
    // whole; padding that covers no whole chunk is harmless.
    const Case cases[] = {
        {"padding", Pattern(kChunk, 3) + padding + Pattern(1000, 4), 2, 3},
        {"apart",
         Pattern(kChunk * 2 - 7096, 5) + Pattern(kChunk, 6) + Pattern(kChunk, 7) +
             Pattern(kChunk, 6) + Pattern(500, 8),
         2, 4},
        {"distinct", Pattern(3 * kChunk, 9) + std::string(kChunk - 7096, '\xFF'), 0, 0},
    };
    ASSERT_TRUE(key_->WritePublicKey(Path("pub_key")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pkg = MakePackage("PQKDV500R002B01$$B1$0$", "BOARD1",
                                      {{"u-boot.bin", Pattern(3000, 1)}, {"uImage", c.kernel}});
        const auto digest = DigestOf(pkg);
        const auto sig = key_->Sign(digest.data(), kDigestSize);
        std::copy(sig.begin(), sig.end(), pkg.begin() + kDigSigOffset);
        const std::string path = Path("Program.bin");
        ASSERT_TRUE(WriteFile(path, pkg));

        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        std::array<unsigned char, kDigestSize> d{};
        EqualChunks equal;
        ASSERT_EQ(CountDigestWithoutDigSig(fd.get(), d, &equal), 0);
        EXPECT_EQ(equal.Found, c.second != 0);
        EXPECT_EQ(equal.First, c.first);
        EXPECT_EQ(equal.Second, c.second);

        std::array<unsigned char, kDigSigSize> field{};
        std::copy_n(pkg.begin() + kDigSigOffset, kDigSigSize, field.begin());
        DigestBuffer expected{};
        ASSERT_EQ(rsa_decrypt(field, expected, Path("pub_key").c_str()), 0);
        const int want = c.second != 0 ? -1 : 0;
        EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), expected), want);
        uint32_t crc = 0;
        ASSERT_EQ(UPDATE_CountCrc(fd.get(), crc), 0);
        KnownDigest known;
        ASSERT_EQ(UPDATE_CheckCrc(crc, path.c_str(), &known), 0);
        EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), expected, &known), want);
        EXPECT_TRUE(ReadFile(path) == pkg);
    }
}

// The CRC's read hands its digest to the signature check only for the file
// it read, unchanged: a package changed in place (its modification time set
// back) or swapped after that read is read again and refused.
TEST_F(SignatureTest, OneReadServesBothChecksOfTheUnchangedFileOnly) {
    const std::string path = Path("Program.bin");
    const std::string pkg = MakeSignedPackage(path);
    ASSERT_TRUE(key_->WritePublicKey(Path("pub_key")));
    std::array<unsigned char, kDigSigSize> field{};
    std::copy_n(pkg.begin() + kDigSigOffset, kDigSigSize, field.begin());
    DigestBuffer expected{};
    ASSERT_EQ(rsa_decrypt(field, expected, Path("pub_key").c_str()), 0);
    uint32_t crc = 0;
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        ASSERT_EQ(UPDATE_CountCrc(fd.get(), crc), 0);
    }

    KnownDigest known;
    EXPECT_EQ(UPDATE_CheckCrc(crc ^ 1, path.c_str(), &known), -1);
    ASSERT_EQ(UPDATE_CheckCrc(crc, path.c_str(), &known), 0);
    ASSERT_TRUE(known.Valid);
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), expected, &known), 0);
    EXPECT_TRUE(ReadFile(path) == pkg);
    // The known digest is what the check compares for that file: a wrong one fails.
    KnownDigest wrong = known;
    // Ties wrong to the file as it stands now, before its digest is altered. The refusal then
    // shows that the stored digest was used, since reading the intact file again would have
    // passed.
    ASSERT_EQ(UPDATE_CheckCrc(crc, path.c_str(), &wrong), 0);
    wrong.Digest[0] ^= 1;
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), expected, &wrong), -1);

    std::string tampered = pkg;
    tampered[5000] = static_cast<char>(tampered[5000] ^ 0x01);
    ASSERT_TRUE(WriteFile(Path("swap.bin"), tampered));
    // Each step runs after the CRC check and leaves the same bytes as tampered at path. An ASSERT
    // that fails inside a lambda leaves only that lambda.
    const std::function<void()> attacks[] = {
        [&] {
            struct stat st {};
            // The times are taken before the write and put back after it, so size and modification
            // time look untouched. The status-change time still moves on, as futimens cannot set
            // it.
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            UniqueFd fd(::open(path.c_str(), O_WRONLY));
            ASSERT_EQ(pwrite(fd.get(), tampered.data() + 5000, 1, 5000), 1);
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(futimens(fd.get(), times), 0);
        },
        [&] { ASSERT_EQ(rename(Path("swap.bin").c_str(), path.c_str()), 0); },
    };
    for (const auto& attack : attacks) {
        // Starts each round from the intact package and fills known again, so that it describes
        // the file the next step is about to change.
        ASSERT_TRUE(WriteFile(path, pkg));
        ASSERT_EQ(UPDATE_CheckCrc(crc, path.c_str(), &known), 0);
        attack();
        EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), expected, &known), -1);
        EXPECT_TRUE(ReadFile(path) == tampered);
    }
}

TEST_F(SignatureTest, CheckDigSigReportsFilesItCannotUse) {
    const DigestBuffer expected{};
    EXPECT_EQ(UPDATE_CheckDigSig(Path("none.bin").c_str(), expected), -3);

    // Too short to hold DigSig: refused, not grown by the zeroing.
    const std::string short_pkg(1800, 's');
    ASSERT_TRUE(WriteFile(Path("short.bin"), short_pkg));
    // The result differs from the -3 of a file that cannot be opened. Zeroing the field in 1800
    // bytes would write past the end and lengthen the file, hence the comparison that follows.
    EXPECT_EQ(UPDATE_CheckDigSig(Path("short.bin").c_str(), expected), -5);
    EXPECT_TRUE(ReadFile(Path("short.bin")) == short_pkg);

    // A package that cannot be opened for writing (the field is zeroed in place).
    if (geteuid() != 0) {
        // Root is not held back by mode 0444, so the case runs for other users only. At 5000 bytes
        // the file is long enough for DigSig, so -3 comes from opening it.
        ASSERT_TRUE(WriteFile(Path("ro.bin"), std::string(5000, 'r'), 0444));
        EXPECT_EQ(UPDATE_CheckDigSig(Path("ro.bin").c_str(), expected), -3);
    }
}

}  // namespace
