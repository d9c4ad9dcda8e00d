#include "package/aes256.h"

#include <string.h>

namespace {

constexpr unsigned kKeyBits = kAes256KeySize * 8;

// Neither call can fail for a 256-bit key and a valid mode.
void RunBlock(Aes256Context& ctx, std::span<const uint8_t, kAes256KeySize> key,
              std::span<uint8_t, kAesBlockSize> block, int mode) {
    if (mode == MBEDTLS_AES_DECRYPT) {
        static_cast<void>(mbedtls_aes_setkey_dec(&ctx.Schedule, key.data(), kKeyBits));
    } else {
        static_cast<void>(mbedtls_aes_setkey_enc(&ctx.Schedule, key.data(), kKeyBits));
    }
    static_cast<void>(mbedtls_aes_crypt_ecb(&ctx.Schedule, mode, block.data(), block.data()));
}

}  // namespace

void Aes256DecryptBlock(Aes256Context& ctx, std::span<const uint8_t, kAes256KeySize> key,
                        std::span<uint8_t, kAesBlockSize> block) {
    RunBlock(ctx, key, block, MBEDTLS_AES_DECRYPT);
}

void Aes256EncryptBlock(Aes256Context& ctx, std::span<const uint8_t, kAes256KeySize> key,
                        std::span<uint8_t, kAesBlockSize> block) {
    RunBlock(ctx, key, block, MBEDTLS_AES_ENCRYPT);
}

void Aes256Clear(Aes256Context& ctx) {
    mbedtls_aes_free(&ctx.Schedule);
    // The library zeroes the schedule; the whole record goes with it, so that
    // nothing of a key is left whatever the library version keeps.
    explicit_bzero(&ctx, sizeof ctx);
    mbedtls_aes_init(&ctx.Schedule);
}
