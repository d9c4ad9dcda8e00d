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

}  // namespace package
