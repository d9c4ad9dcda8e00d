#pragma once
// Showing and checking a package with the tool's own readers and checks.

#include <string>

// Prints the head's fields, the compatibility list, each image (size, place,
// SHA-256 of its bytes as stored), the CRC as stored and as computed, and,
// with a public key, the signature checked and the key's fingerprint. With
// json (a path, "-" for standard output) the same as JSON instead. 0 when
// the package is whole (every image inside the file, the CRC matching, the
// signature good when a key is given), 1 otherwise.
int PkgInfo(const char* package_path, const char* public_key_path, const std::string& json);

// CRC and signature against the public key file; 0 only when both hold. With
// json the result as JSON too.
int PkgVerify(const char* public_key_path, const char* package_path, const std::string& json);
