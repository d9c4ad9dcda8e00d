// AES-256 block code against FIPS-197 and against mbedTLS.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <array>
#include <cstdint>
#include <random>

#include "package/aes256.h"

namespace {

using Block = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;

template <size_t N>
std::array<uint8_t, N> Hex(const char* text) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(std::string(text + 2 * i, 2), nullptr, 16));
    }
    return out;
}

TEST(Aes256, Fips197ExampleVector) {
    // FIPS-197 Appendix C.3.
    const Key key = Hex<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Block plain = Hex<16>("00112233445566778899aabbccddeeff");
    const Block cipher = Hex<16>("8ea2b7ca516745bfeafc49904b496089");
    Aes256Guard aes;
    Aes256SetKey(aes.get(), key);
    Block b = plain;
    Aes256EncryptBlock(aes.get(), b);
    EXPECT_EQ(b, cipher);
    Aes256DecryptBlock(aes.get(), b);
    EXPECT_EQ(b, plain);
}

TEST(Aes256, DecryptionStartsFromTheLastRoundKey) {
    // FIPS-197 Appendix A.3: w[56..59] is the last round key of this cipher key.
    const Key key = Hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Aes256Context ctx;
    Aes256SetKey(ctx, key);
    const auto last = Hex<16>("fe4890d1e6188d0b046df344706c631e");
    EXPECT_TRUE(std::equal(last.begin(), last.end(), ctx.DecKey.begin()));
    EXPECT_TRUE(std::equal(key.begin(), key.end(), ctx.EncKey.begin()));
    // SP 800-38A F.1.6 (ECB-AES256.Decrypt), first block.
    Block b = Hex<16>("f3eed1bdb5d2a03c064b5a7e3db181f8");
    Aes256DecryptBlock(ctx, b);
    EXPECT_EQ(b, Hex<16>("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(Aes256, AgreesWithMbedtlsOnRandomKeysAndBlocks) {
    std::mt19937 rng(20240517);
    std::uniform_int_distribution<int> byte(0, 255);
    mbedtls_aes_context ref;
    mbedtls_aes_init(&ref);
    for (int round = 0; round < 500; ++round) {
        Key key;
        Block block;
        for (auto& k : key) k = static_cast<uint8_t>(byte(rng));
        for (auto& v : block) v = static_cast<uint8_t>(byte(rng));
        Aes256Guard aes;
        Aes256SetKey(aes.get(), key);

        Block expect_dec, expect_enc;
        ASSERT_EQ(mbedtls_aes_setkey_dec(&ref, key.data(), 256), 0);
        ASSERT_EQ(mbedtls_aes_crypt_ecb(&ref, MBEDTLS_AES_DECRYPT, block.data(), expect_dec.data()),
                  0);
        ASSERT_EQ(mbedtls_aes_setkey_enc(&ref, key.data(), 256), 0);
        ASSERT_EQ(mbedtls_aes_crypt_ecb(&ref, MBEDTLS_AES_ENCRYPT, block.data(), expect_enc.data()),
                  0);

        Block dec = block, enc = block;
        Aes256DecryptBlock(aes.get(), dec);
        Aes256EncryptBlock(aes.get(), enc);
        ASSERT_EQ(dec, expect_dec) << "round " << round;
        ASSERT_EQ(enc, expect_enc) << "round " << round;
    }
    mbedtls_aes_free(&ref);
}

TEST(Aes256, ClearZeroesEveryKey) {
    Aes256Context ctx;
    Key key;
    key.fill(0xA7);
    Aes256SetKey(ctx, key);
    Block b{};
    Aes256DecryptBlock(ctx, b);
    Aes256Clear(ctx);
    const Aes256Context zero{};
    EXPECT_EQ(ctx.Key, zero.Key);
    EXPECT_EQ(ctx.EncKey, zero.EncKey);
    EXPECT_EQ(ctx.DecKey, zero.DecKey);
}

}  // namespace
