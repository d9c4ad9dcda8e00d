#pragma once
// Values the tool and the package builder must agree on. Changing any of them
// makes every package signed or encrypted before the change unreadable.

#include <cstddef>
#include <cstdint>

namespace package {

// Package digest: every one of its 32 bytes starts at kDigestInitialByte, and
// kDigestAddend is added to each byte of a chunk's SHA-256 before it is folded in.
inline constexpr uint8_t kDigestInitialByte = 0x5A;
inline constexpr uint8_t kDigestAddend = 0x3D;

// Encrypted images: key record and stride layout.
//
// The key-text record is 64 bytes of kKeyRecordFiller with the key text copied
// over its start. In stride mode every group of 16 strides yields one AES
// block: from stride k the byte at position p(k), where p(0) is
// kStrideFirstPosition and p(1..15) come from an 8-bit generator that starts
// at kStrideSeed and is rotated left by kStrideRotation bits per step, each
// taken modulo the stride.
inline constexpr uint8_t kKeyRecordFiller = 0x6B;
inline constexpr uint8_t kStrideFirstPosition = 7;
inline constexpr uint8_t kStrideSeed = 0xB3;
inline constexpr unsigned kStrideRotation = 3;
// The stride the tool decrypts every image with, and the bytes of one group.
inline constexpr uint32_t kImageStride = 17;
inline constexpr uint32_t kStrideGroupBlocks = 16;
inline constexpr uint32_t kImageGroupSize = kImageStride * kStrideGroupBlocks;

}  // namespace package
