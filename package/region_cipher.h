#pragma once
// The keyed walk over one region of an encrypted package: the working key and
// its per-block step, the stride layout, and the in-place walk itself, which
// aes_decrypt runs to decrypt and the package builder runs to encrypt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

inline constexpr size_t kKeyRecordSize = 64;
inline constexpr size_t kWorkingKeySize = 32;

using KeyRecord = std::array<uint8_t, kKeyRecordSize>;
using WorkingKey = std::array<uint8_t, kWorkingKeySize>;

// 64 filler bytes with the key text's characters (no NUL) over their start.
KeyRecord BuildKeyTextRecord(std::string_view key_text);

// K[i] = R[i] ^ R[63 - i]; a record whose second half is zero folds to its first.
WorkingKey FoldKeyRecord(const KeyRecord& record);

// One key step, taken before every block: K[j] ^= rotl1(K[j - 1]) in order of
// j, K[0] taking the old K[31].
void EvolveKey(WorkingKey& key);

// p(0..15): the offset of a group's k-th byte within its k-th stride.
std::array<uint32_t, 16> StridePositions(uint32_t stride);

enum class CipherDirection { kDecrypt, kEncrypt };

struct RegionResult {
    int Status = 0;    // 0, -5 read failed, -6 write failed
    long Written = 0;  // with -6: the bytes that the failing write stored
};

// Walks [start, end) of the open file in place. Stride 0: contiguous 16-byte
// blocks; a block that would cross end or the end of the file stays as it is.
// Stride S: groups of 16 strides, one block per group from the bytes at
// k * S + p(k); only a complete group (16 bytes inside the file, more than
// 15 * S bytes of the region left) is ciphered and written, and its sixteenth
// byte may lie among the S - 1 bytes after end. The key is evolved before each
// block; it is left at the last block's key.
RegionResult CryptRegion(int fd, int64_t start, int64_t end, uint32_t stride, WorkingKey& key,
                         CipherDirection direction);

// The bytes a stride walk over [start, end) with stride S > 0 ciphers, in
// the walk's order (16 per complete group), read as they stand in the open
// file: for comparing a region before and after someone else walked it.
// 0, -5 read failed, -1 for stride 0.
int GatherRegion(int fd, int64_t start, int64_t end, uint32_t stride, std::vector<uint8_t>& out);
// The same bytes handed over a window at a time (a multiple of 16 each), so
// that a caller who only digests them holds no copy of the region. A false
// from each ends the walk with -1.
int GatherRegionWindows(int fd, int64_t start, int64_t end, uint32_t stride,
                        const std::function<bool(std::span<const uint8_t>)>& each);
