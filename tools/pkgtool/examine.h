#pragma once
// Showing and checking a package with the tool's own readers and checks.

// Prints the head's fields, the compatibility list, the sub-image table and
// the CRC as stored and as computed. 0, or -1 when the head cannot be read.
int PkgInfo(const char* package_path);

// CRC and signature against the public key file; 0 only when both hold.
int PkgVerify(const char* public_key_path, const char* package_path);
