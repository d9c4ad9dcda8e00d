#pragma once
// Encrypted packages: the installer's decryption step, which decrypts the
// u-boot, kernel and program sub-images in place through aes_decrypt children
// (the program in four parallel parts) and then erases the encryption flag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "package/format.h"
#include "package/region_cipher.h"

inline constexpr size_t kDecryptJobCount = 6;
inline constexpr size_t kProgramPartCount = 4;
// Key file records: the 128-byte name area, then the 64-byte key record.
inline constexpr size_t kKeyFileNameSize = 128;
inline constexpr size_t kKeyFileRecordSize = kKeyFileNameSize + kKeyRecordSize;

struct UPDATE_DecryptJob {
    const char* PackagePath = nullptr;
    SubImageEntry Entry{};  // for a program part: the program's entry with the part's range
    const char* KeyFile = nullptr;
    uint32_t KeyOffset = 0;  // of the job's key record in the key file
    int Status = 0;          // the aes_decrypt child's result, set by the job's thread
};

// The installer's step for a package whose ImageEncryptFlag (CurrentVersions)
// is "ECI": UPDATE_DecryptBin with the run's KeyText, then
// UPDATE_DelEncryptFlag; on failure prints its summary and calls FailRun(-1).
// Erases KeyText and ImageEncryptFlag. 0 (also for a plain package, which is
// left alone), or -1.
int UPDATE_DecryptPackage(const char* package_path, const SubImageTable& table);

// Writes "/var/tmp/update_keyfac" (0600), decrypts the active layout's u-boot
// and kernel sub-images and the program's four parts with one aes_decrypt
// child each on its own thread, and removes the key file. 0 when every job
// succeeded; -1 when the key file could not be written or a job failed; the
// thread-creation error when a thread could not be started.
int UPDATE_DecryptBin(const char* package_path, std::span<const SubImageEntry> table,
                      std::string_view key_text);

// Cuts the program into four parts of whole 272-byte groups (the first
// G mod 4 parts one group longer); the remaining bytes belong to no part.
// Fills only the slots' Entry; always 0.
int UPDATE_SplitProgram(std::span<UPDATE_DecryptJob, kProgramPartCount> jobs,
                        const SubImageEntry& program);

// Writes the four parts' records ("%s-part%d" and the key each part starts
// with) to the open key file. 0, or -1 when a write falls short.
int UPDATE_WriteKeyParts(int key_fd, const KeyRecord& key_text_record,
                         std::span<const UPDATE_DecryptJob, kProgramPartCount> jobs);

// Runs the job's aes_decrypt child through "/tmp/busybox" and stores its
// result in job.Status.
void UPDATE_DecryptThread(UPDATE_DecryptJob& job);

// Zeroes the version text's last field (the flag) right after its
// second-to-last '$', within the version text. 0, or -1.
int UPDATE_DelEncryptFlag(const char* package_path);
