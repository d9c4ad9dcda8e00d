// AES-256 single blocks against FIPS-197 and SP 800-38A, and against OpenSSL's
// independent code with the key changed before every block.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "package/aes256.h"

namespace {

using Block = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;

// Turns N pairs of hex digits into N bytes at compile-time size, so "8ea2" gives 0x8e, 0xa2. The
// text must hold at least 2 * N digits, because the length is not checked.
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
    Block b = plain;
    Aes256EncryptBlock(aes.get(), key, b);
    EXPECT_EQ(b, cipher);
    // The key goes in with this call too, so one context serves both directions in turn.
    Aes256DecryptBlock(aes.get(), key, b);
    EXPECT_EQ(b, plain);
}

TEST(Aes256, Sp800_38aEcbVectors) {
    // SP 800-38A F.1.5 and F.1.6 (ECB-AES256).
    const Key key = Hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::array<std::pair<const char*, const char*>, 4> blocks = {{
        {"6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8"},
        {"ae2d8a571e03ac9c9eb76fac45af8e51", "591ccb10d410ed26dc5ba74a31362870"},
        {"30c81c46a35ce411e5fbc1191a0a52ef", "b6ed21b99ca6f4f9f153e7b1beafed1d"},
        {"f69f2445df4f9b17ad2b417be66c3710", "23304b7a39f9f3ff067d8d8f9e24ecc7"},
    }};
    Aes256Guard aes;
    // ECB blocks do not depend on each other, so every pair can be checked alone under the one
    // key.
    for (const auto& [plain, cipher] : blocks) {
        SCOPED_TRACE(plain);
        Block b = Hex<16>(plain);
        Aes256EncryptBlock(aes.get(), key, b);
        EXPECT_EQ(b, Hex<16>(cipher));
        // Decryption starts from the published ciphertext and not from the result above, so a
        // wrong encryption cannot hide or cause a failure here.
        b = Hex<16>(cipher);
        Aes256DecryptBlock(aes.get(), key, b);
        EXPECT_EQ(b, Hex<16>(plain));
    }
}

// One block through OpenSSL's AES-256-ECB.
Block OpensslBlock(const Key& key, const Block& in, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Block out{};
    int len = 0;
    // The order matters: each step needs the one before it, and || stops at the first failure.
    // Padding is off because a padded decryption holds back the last block until the final call;
    // without it 16 bytes in give 16 bytes out at once.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) !=
            1 ||
        len != static_cast<int>(out.size())) {
        // ADD_FAILURE marks the test as failed but does not return. A fatal ASSERT cannot be used
        // in a function that returns a value.
        ADD_FAILURE() << "OpenSSL AES failed";
    }
    return out;
}

TEST(Aes256, OneContextWithANewKeyPerBlockAgreesWithOpenssl) {
    // The fixed seed gives the same keys and blocks on every run, so a reported round can be
    // repeated.
    std::mt19937 rng(20240517);
    Aes256Guard aes;  // one context for every block, as the region walk uses it
    for (int round = 0; round < 500; ++round) {
        Key key;
        Block block;
        for (auto& k : key) k = static_cast<uint8_t>(rng());
        for (auto& v : block) v = static_cast<uint8_t>(rng());
        // Alternate the directions so that each block follows a schedule of
        // the other kind.
        Block dec = block, enc = block;
        // Even rounds decrypt first, odd rounds encrypt first. Inside a round the direction
        // changes under one key; between rounds the direction stays and the key changes, as in D0
        // E0 E1 D1 D2.
        if (round % 2 == 0) {
            Aes256DecryptBlock(aes.get(), key, dec);
            Aes256EncryptBlock(aes.get(), key, enc);
        } else {
            Aes256EncryptBlock(aes.get(), key, enc);
            Aes256DecryptBlock(aes.get(), key, dec);
        }
        ASSERT_EQ(dec, OpensslBlock(key, block, false)) << "round " << round;
        ASSERT_EQ(enc, OpensslBlock(key, block, true)) << "round " << round;
    }
}

TEST(Aes256, ClearZeroesTheWholeContext) {
    Aes256Context ctx;
    mbedtls_aes_init(&ctx.Schedule);
    Key key;
    key.fill(0xA7);
    Block b{};
    Aes256DecryptBlock(ctx, key, b);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
    const auto zero_bytes = [&] {
        size_t n = 0;
        for (size_t i = 0; i < sizeof ctx; ++i) n += bytes[i] == 0 ? 1 : 0;
        return n;
    };
    // Without this check the one after the clearing would also pass for a context that never held
    // a schedule.
    ASSERT_LT(zero_bytes(), sizeof ctx);  // the schedule is there
    Aes256Clear(ctx);
    EXPECT_EQ(zero_bytes(), sizeof ctx);
    // Still usable after the clearing.
    const Block before = b;
    Aes256EncryptBlock(ctx, key, b);
    Aes256DecryptBlock(ctx, key, b);
    EXPECT_EQ(b, before);
    // No guard owns this context, so the test has to clear it itself.
    Aes256Clear(ctx);
}

}  // namespace
