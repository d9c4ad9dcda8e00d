// Two ways to the same register: tables that take eight bytes per step, and
// on x86-64 a fold by carry-less multiplication, which keeps the polynomial's
// remainder while it shortens the message 64 bytes at a time.
#include "package/crc32.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#define UPDATE_CRC_CARRYLESS 1
#endif

namespace {

constexpr uint32_t kCrcPolynomial = 0x04C11DB7;
constexpr size_t kSlices = 8;

using CrcTable = std::array<uint32_t, 256>;

// Table k: the register after byte i followed by k zero bytes.
constexpr std::array<CrcTable, kSlices> MakeSlicingTables() {
    std::array<CrcTable, kSlices> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000U) != 0 ? (c << 1) ^ kCrcPolynomial : c << 1;
        }
        t[0][i] = c;
    }
    for (size_t k = 1; k < kSlices; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t prev = t[k - 1][i];
            t[k][i] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr std::array<CrcTable, kSlices> kSlicingTables = MakeSlicingTables();

static_assert(kSlicingTables[0][1] == kCrcPolynomial);

#if defined(UPDATE_CRC_CARRYLESS)

// x^n mod P, a polynomial of degree below 32.
constexpr uint64_t XPowerModP(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r & (uint64_t{1} << 32)) != 0) {
            r ^= (uint64_t{1} << 32) | kCrcPolynomial;
        }
    }
    return r;
}

constexpr size_t kLaneBytes = 16;
constexpr size_t kLanes = 4;

// The multipliers that move a 128-bit remainder d bits further: its low half
// by x^d, its high half by x^(d + 64).
[[gnu::target("pclmul,ssse3")]] __m128i FoldKeys(unsigned d) {
    return _mm_set_epi64x(static_cast<long long>(XPowerModP(d + 64)),
                          static_cast<long long>(XPowerModP(d)));
}

// x * x^d, reduced to at most 96 bits with the same remainder.
[[gnu::target("pclmul,ssse3")]] __m128i Fold(__m128i x, __m128i keys) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, keys, 0x00), _mm_clmulepi64_si128(x, keys, 0x11));
}

// 16 bytes as a polynomial: the first byte's top bit is the highest term.
[[gnu::target("pclmul,ssse3")]] __m128i ByteOrder() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

[[gnu::target("pclmul,ssse3")]] __m128i Load(const unsigned char* p) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ByteOrder());
}

[[gnu::target("pclmul,ssse3")]] uint32_t CarrylessRun(uint32_t crc,
                                                      std::span<const unsigned char> data) {
    const unsigned char* p = data.data();
    const size_t whole = data.size() / kLaneBytes * kLaneBytes;
    // The register so far is added to the message's first four bytes.
    constexpr size_t kStep = kLanes * kLaneBytes;
    __m128i x0 = _mm_xor_si128(Load(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = Load(p + kLaneBytes);
    __m128i x2 = Load(p + 2 * kLaneBytes);
    __m128i x3 = Load(p + 3 * kLaneBytes);
    size_t off = kStep;
    const __m128i far = FoldKeys(kStep * 8);
    for (; off + kStep <= whole; off += kStep) {
        x0 = _mm_xor_si128(Fold(x0, far), Load(p + off));
        x1 = _mm_xor_si128(Fold(x1, far), Load(p + off + kLaneBytes));
        x2 = _mm_xor_si128(Fold(x2, far), Load(p + off + 2 * kLaneBytes));
        x3 = _mm_xor_si128(Fold(x3, far), Load(p + off + 3 * kLaneBytes));
    }
    const __m128i near = FoldKeys(kLaneBytes * 8);
    __m128i x = _mm_xor_si128(Fold(x0, near), x1);
    x = _mm_xor_si128(Fold(x, near), x2);
    x = _mm_xor_si128(Fold(x, near), x3);
    for (; off < whole; off += kLaneBytes) {
        x = _mm_xor_si128(Fold(x, near), Load(p + off));
    }
    // The remainder's 16 bytes through the tables from a zero register give
    // the register after every whole lane; the tail follows on the tables.
    std::array<unsigned char, kLaneBytes> rest{};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest.data()), _mm_shuffle_epi8(x, ByteOrder()));
    const uint32_t reg = CrcUpdatePortable(0, rest);
    return CrcUpdatePortable(reg, data.subspan(whole));
}

#endif

}  // namespace

uint32_t CrcUpdatePortable(uint32_t crc, std::span<const unsigned char> data) {
    const auto& t = kSlicingTables;
    const size_t n = data.size();
    size_t i = 0;
    for (; i + kSlices <= n; i += kSlices) {
        const uint32_t head = crc ^ (uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 |
                                     uint32_t{data[i + 2]} << 8 | uint32_t{data[i + 3]});
        crc = t[7][head >> 24] ^ t[6][(head >> 16) & 0xFFU] ^ t[5][(head >> 8) & 0xFFU] ^
              t[4][head & 0xFFU] ^ t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^
              t[0][data[i + 7]];
    }
    for (; i < n; ++i) {
        crc = t[0][((crc >> 24) ^ data[i]) & 0xFFU] ^ (crc << 8);
    }
    return crc;
}

bool CrcCarrylessAvailable() {
#if defined(UPDATE_CRC_CARRYLESS)
    static const bool available =
        __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("ssse3") != 0;
    return available;
#else
    return false;
#endif
}

uint32_t CrcUpdate(uint32_t crc, std::span<const unsigned char> data) {
#if defined(UPDATE_CRC_CARRYLESS)
    // Below a few lanes the fold's set-up costs more than the tables.
    if (CrcCarrylessAvailable() && data.size() >= 4 * kLanes * kLaneBytes) {
        return CarrylessRun(crc, data);
    }
#endif
    return CrcUpdatePortable(crc, data);
}
