#pragma once
// Getting the package onto the device (TFTP, FTP, web, or a local file) and
// reading the head fields the checks need.

#include <cstdint>
#include <span>

#include "package/format.h"
#include "package/integrity.h"

// TransType values.
inline constexpr uint16_t kTransTftp = 0;
inline constexpr uint16_t kTransFtp = 1;
inline constexpr uint16_t kTransNone = 2;  // no download, like local
inline constexpr uint16_t kTransLocal = 3;
inline constexpr uint16_t kTransTftpAlt = 4;  // like TFTP
inline constexpr uint16_t kTransWeb = 5;

// True for the transports that need a TFTP or FTP download into
// "/tmp/Program.bin" (0, 1, 4).
bool TransDownloads(uint16_t trans_type);

// True, logged, for a value that the busybox clients would read as an option
// where it stands for the server or ftpget's remote file (it begins with
// "-"); such a value is refused with the transport's failure.
bool ClientWouldTakeForOption(const char* value);

// Fetches the package: TFTP and FTP into "/tmp/Program.bin" (three attempts),
// web through the web download; the other transports fetch nothing. 0 when the
// package is in place, -1 after three failed attempts, or the web download's
// result (2, 4, -1, or the status file's code).
int UPDATE_GetRemoteBin(uint16_t trans_type, const char* remote, const char* user,
                        const char* password, const char* remote_name, const char* cloud_url);

// Fetches the package, then reads its version text and compatibility list and,
// when the device holds a public key, decrypts the expected digest from the
// head's signature field. The three flags do not change what is read. 0, the
// fetch result, -2 no memory, -3 cannot open, -5 cannot read, -1 the signature
// field cannot be decrypted.
int UPDATE_GetImageHead(uint16_t trans_type, uint16_t force_flag, uint16_t check_flag,
                        uint16_t update_type, const char* remote, const char* user,
                        const char* password, const char* remote_name, const char* cloud_url,
                        std::span<char, kVersionTextSize> version_text,
                        std::span<char, kCompatListSize> compat_list,
                        std::span<unsigned char, kDigestSize + 1> digest);

// Runs a busybox client's command line up to three times, pausing 1 second
// after each failure (the last one too). shown is the line as messages name it
// (the password masked). 0, or the last attempt's result. With into, the
// file the client writes is made fresh before each attempt (the client writes
// into it) and a success counts only when that very file is there afterwards.
int RunClientCommand(const char* cmd, const char* shown, const char* into = nullptr);
