#pragma once
// The package builder's side of encrypted packages: encrypts the u-boot,
// kernel and program sub-images of a laid-out package in place so that the
// tool's decryption restores them exactly.

#include <cstdint>
#include <string_view>

#include "package/constants.h"
#include "package/region_cipher.h"

// Bytes the builder leaves free after every encrypted image: the last stride
// group of an image may take its sixteenth byte from the stride - 1 bytes that
// follow it, which must not belong to the next image.
inline constexpr uint32_t kPkgEncryptedImageGap = package::kImageStride - 1;

// Encrypts, with the key text (InnerVersion, PubVersion and field 4 of the
// version text, as BuildKeyText joins them), the sub-images at the active
// layout's u-boot, kernel and program indexes of the package file at
// package_path; the program's bytes past its last whole 272-byte group stay
// plain. The head is left as it is (marking it "ECI", the CRC and the
// signature come after). 0, or -1 with a message on standard error.
int PkgEncryptImages(const char* package_path, std::string_view key_text);

// The same walk in either direction: decrypting restores a copy of an
// encrypted package's images on the build host (what the device decrypts).
int PkgCryptImages(const char* package_path, std::string_view key_text, CipherDirection direction);
