#pragma once
// AES-256 (FIPS-197) on single blocks whose key changes from block to block:
// every call expands the schedule of the key it is given. The code is
// mbedTLS's, which runs the CPU's AES instructions where it has them.

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes256KeySize = 32;

struct Aes256Context {
    mbedtls_aes_context Schedule;  // round keys of the last block's key
};

// The inverse cipher on one block, in place.
void Aes256DecryptBlock(Aes256Context& ctx, std::span<const uint8_t, kAes256KeySize> key,
                        std::span<uint8_t, kAesBlockSize> block);
// The forward cipher on one block, in place (the package builder's side).
void Aes256EncryptBlock(Aes256Context& ctx, std::span<const uint8_t, kAes256KeySize> key,
                        std::span<uint8_t, kAesBlockSize> block);
// Zeroes every round key the context holds; it may be used again after.
void Aes256Clear(Aes256Context& ctx);

// Owns a context and zeroes it however the scope is left.
class Aes256Guard {
  public:
    Aes256Guard() { mbedtls_aes_init(&ctx_.Schedule); }
    Aes256Guard(const Aes256Guard&) = delete;
    Aes256Guard& operator=(const Aes256Guard&) = delete;
    ~Aes256Guard() { Aes256Clear(ctx_); }
    Aes256Context& get() { return ctx_; }

  private:
    Aes256Context ctx_;
};
