#pragma once
// AES-256 block code (FIPS-197) with a key schedule computed on the fly: the
// context holds only three 32-byte keys, so a key that changes before every
// block costs one short expansion instead of a 240-byte schedule.

#include <array>
#include <cstdint>
#include <span>

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes256KeySize = 32;

struct Aes256Context {
    std::array<uint8_t, kAes256KeySize> Key{};     // round key pair in use
    std::array<uint8_t, kAes256KeySize> EncKey{};  // round keys 0 and 1 (the cipher key)
    std::array<uint8_t, kAes256KeySize> DecKey{};  // the last round keys, start of decryption
};

void Aes256SetKey(Aes256Context& ctx, std::span<const uint8_t, kAes256KeySize> key);
// Inverse cipher on one block, in place.
void Aes256DecryptBlock(Aes256Context& ctx, std::span<uint8_t, kAesBlockSize> block);
// Forward cipher on one block, in place (the package builder's side).
void Aes256EncryptBlock(Aes256Context& ctx, std::span<uint8_t, kAesBlockSize> block);
// Zeroes every key the context holds.
void Aes256Clear(Aes256Context& ctx);

// Owns a context and zeroes it however the scope is left.
class Aes256Guard {
  public:
    Aes256Guard() = default;
    Aes256Guard(const Aes256Guard&) = delete;
    Aes256Guard& operator=(const Aes256Guard&) = delete;
    ~Aes256Guard() { Aes256Clear(ctx_); }
    Aes256Context& get() { return ctx_; }

  private:
    Aes256Context ctx_;
};
