// AES-256 after FIPS-197. The round keys are derived on the fly from a 32-byte
// window: encryption steps the schedule forward from the cipher key, the
// inverse cipher steps it backward from the last window, which SetKey computes.
#include "package/aes256.h"

#include <string.h>

#include <algorithm>
#include <cstddef>

namespace {

constexpr uint8_t Xtime(uint8_t b) {
    return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1B : 0x00));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = Xtime(a);
        b = static_cast<uint8_t>(b >> 1);
    }
    return r;
}

constexpr uint8_t Rotl8(uint8_t b, unsigned n) {
    return static_cast<uint8_t>((b << n) | (b >> (8 - n)));
}

// x^254 is x's inverse in GF(2^8), and 0 for 0; square-and-multiply keeps the
// table build within every compiler's constant-evaluation limits.
constexpr uint8_t GfInverse(uint8_t x) {
    uint8_t result = 1;
    uint8_t power = x;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1) {
            result = GfMul(result, power);
        }
        power = GfMul(power, power);
    }
    return result;
}

struct SboxTables {
    std::array<uint8_t, 256> Forward{};
    std::array<uint8_t, 256> Inverse{};
};

constexpr SboxTables MakeSboxes() {
    SboxTables t;
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t inv = GfInverse(static_cast<uint8_t>(x));
        const uint8_t s = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^
                                               Rotl8(inv, 4) ^ 0x63);
        t.Forward[x] = s;
        t.Inverse[s] = static_cast<uint8_t>(x);
    }
    return t;
}

constexpr std::array<uint8_t, 256> MakeMulTable(uint8_t factor) {
    std::array<uint8_t, 256> t{};
    for (unsigned x = 0; x < 256; ++x) {
        t[x] = GfMul(static_cast<uint8_t>(x), factor);
    }
    return t;
}

constexpr SboxTables kSbox = MakeSboxes();
constexpr std::array<uint8_t, 256> kMul9 = MakeMulTable(9);
constexpr std::array<uint8_t, 256> kMul11 = MakeMulTable(11);
constexpr std::array<uint8_t, 256> kMul13 = MakeMulTable(13);
constexpr std::array<uint8_t, 256> kMul14 = MakeMulTable(14);

static_assert(kSbox.Forward[0x00] == 0x63 && kSbox.Forward[0x53] == 0xED);
static_assert(kSbox.Inverse[0x63] == 0x00);

constexpr uint8_t kFirstRcon = 0x01;
constexpr uint8_t kLastRcon = 0x40;  // the seventh and last schedule step of AES-256
constexpr int kRounds = 14;

using Window = std::array<uint8_t, kAes256KeySize>;
using Block = std::span<uint8_t, kAesBlockSize>;

// The next eight schedule words from the previous eight.
void ExpandForward(Window& k, uint8_t rcon) {
    k[0] ^= static_cast<uint8_t>(kSbox.Forward[k[29]] ^ rcon);
    k[1] ^= kSbox.Forward[k[30]];
    k[2] ^= kSbox.Forward[k[31]];
    k[3] ^= kSbox.Forward[k[28]];
    for (size_t i = 4; i < 16; ++i) {
        k[i] ^= k[i - 4];
    }
    for (size_t i = 16; i < 20; ++i) {
        k[i] ^= kSbox.Forward[k[i - 4]];
    }
    for (size_t i = 20; i < 32; ++i) {
        k[i] ^= k[i - 4];
    }
}

// Undoes ExpandForward with the same rcon.
void ExpandBackward(Window& k, uint8_t rcon) {
    for (size_t i = 31; i >= 20; --i) {
        k[i] ^= k[i - 4];
    }
    for (size_t i = 16; i < 20; ++i) {
        k[i] ^= kSbox.Forward[k[i - 4]];
    }
    for (size_t i = 15; i >= 4; --i) {
        k[i] ^= k[i - 4];
    }
    k[0] ^= static_cast<uint8_t>(kSbox.Forward[k[29]] ^ rcon);
    k[1] ^= kSbox.Forward[k[30]];
    k[2] ^= kSbox.Forward[k[31]];
    k[3] ^= kSbox.Forward[k[28]];
}

void AddRoundKey(Block s, const Window& k, size_t half) {
    for (size_t i = 0; i < kAesBlockSize; ++i) {
        s[i] ^= k[half * kAesBlockSize + i];
    }
}

// The state is column-major: byte 4c + r is row r of column c.
void SubBytesShiftRows(Block s) {
    std::array<uint8_t, kAesBlockSize> t;
    for (size_t c = 0; c < 4; ++c) {
        for (size_t r = 0; r < 4; ++r) {
            t[4 * c + r] = kSbox.Forward[s[4 * ((c + r) % 4) + r]];
        }
    }
    std::copy(t.begin(), t.end(), s.begin());
}

void InvShiftRowsSubBytes(Block s) {
    std::array<uint8_t, kAesBlockSize> t;
    for (size_t c = 0; c < 4; ++c) {
        for (size_t r = 0; r < 4; ++r) {
            t[4 * ((c + r) % 4) + r] = kSbox.Inverse[s[4 * c + r]];
        }
    }
    std::copy(t.begin(), t.end(), s.begin());
}

void MixColumns(Block s) {
    for (size_t c = 0; c < 4; ++c) {
        uint8_t* a = &s[4 * c];
        const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        const uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        a[0] = static_cast<uint8_t>(a0 ^ all ^ Xtime(static_cast<uint8_t>(a0 ^ a1)));
        a[1] = static_cast<uint8_t>(a1 ^ all ^ Xtime(static_cast<uint8_t>(a1 ^ a2)));
        a[2] = static_cast<uint8_t>(a2 ^ all ^ Xtime(static_cast<uint8_t>(a2 ^ a3)));
        a[3] = static_cast<uint8_t>(a3 ^ all ^ Xtime(static_cast<uint8_t>(a3 ^ a0)));
    }
}

void InvMixColumns(Block s) {
    for (size_t c = 0; c < 4; ++c) {
        uint8_t* a = &s[4 * c];
        const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        a[0] = static_cast<uint8_t>(kMul14[a0] ^ kMul11[a1] ^ kMul13[a2] ^ kMul9[a3]);
        a[1] = static_cast<uint8_t>(kMul9[a0] ^ kMul14[a1] ^ kMul11[a2] ^ kMul13[a3]);
        a[2] = static_cast<uint8_t>(kMul13[a0] ^ kMul9[a1] ^ kMul14[a2] ^ kMul11[a3]);
        a[3] = static_cast<uint8_t>(kMul11[a0] ^ kMul13[a1] ^ kMul9[a2] ^ kMul14[a3]);
    }
}

}  // namespace

void Aes256SetKey(Aes256Context& ctx, std::span<const uint8_t, kAes256KeySize> key) {
    std::copy(key.begin(), key.end(), ctx.EncKey.begin());
    ctx.DecKey = ctx.EncKey;
    for (uint8_t rcon = kFirstRcon; rcon <= kLastRcon; rcon = Xtime(rcon)) {
        ExpandForward(ctx.DecKey, rcon);
    }
}

void Aes256EncryptBlock(Aes256Context& ctx, std::span<uint8_t, kAesBlockSize> block) {
    ctx.Key = ctx.EncKey;
    uint8_t rcon = kFirstRcon;
    AddRoundKey(block, ctx.Key, 0);
    for (int round = 1; round < kRounds; ++round) {
        SubBytesShiftRows(block);
        MixColumns(block);
        if (round % 2 == 1) {
            AddRoundKey(block, ctx.Key, 1);
        } else {
            ExpandForward(ctx.Key, rcon);
            rcon = Xtime(rcon);
            AddRoundKey(block, ctx.Key, 0);
        }
    }
    SubBytesShiftRows(block);
    ExpandForward(ctx.Key, rcon);
    AddRoundKey(block, ctx.Key, 0);
}

void Aes256DecryptBlock(Aes256Context& ctx, std::span<uint8_t, kAesBlockSize> block) {
    ctx.Key = ctx.DecKey;
    uint8_t rcon = kLastRcon;
    AddRoundKey(block, ctx.Key, 0);
    for (int round = kRounds - 1; round >= 1; --round) {
        InvShiftRowsSubBytes(block);
        if (round % 2 == 1) {
            ExpandBackward(ctx.Key, rcon);
            rcon = static_cast<uint8_t>(rcon >> 1);
            AddRoundKey(block, ctx.Key, 1);
        } else {
            AddRoundKey(block, ctx.Key, 0);
        }
        InvMixColumns(block);
    }
    InvShiftRowsSubBytes(block);
    AddRoundKey(block, ctx.Key, 0);
}

void Aes256Clear(Aes256Context& ctx) {
    explicit_bzero(&ctx, sizeof ctx);
}
