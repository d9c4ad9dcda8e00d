#pragma once
// Signing keys of the package builder.

#include <string>

#include "package/integrity.h"

// Writes a new RSA key pair of the given size: name (the private key, PEM,
// mode 0600; an existing file is never overwritten) and name.pub (modulus and
// exponent as two hexadecimal lines, the device's public key file format).
// 0, or -1 with a message on standard error.
int PkgGenerateKey(unsigned bits, const char* name);

// Signs a package in place: its digest (DigSig zeroed) through the private
// key into DigSig. 0, or -1 with a message on standard error.
int PkgSignPackage(const char* package_path, const char* private_key_path);

// Where a pair of equal digest chunks lies: the chunks, their bytes and the
// images (or the head) they fall in.
std::string PkgEqualChunksText(const char* package_path, const EqualChunks& equal);

// The public key file's fingerprint, "SHA256:" and the hex digest of its
// modulus (big-endian bytes). Empty with why when the file is no public key
// of the device's form.
std::string PkgKeyFingerprint(const char* public_key_path, std::string& why);
