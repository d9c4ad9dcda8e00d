#pragma once
// The device's version file, the version texts and their two-character pairs,
// the process-wide CurrentVersions record and the update record file.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

// A version value read from the version file: at most 127 characters.
inline constexpr size_t kVersionSize = 128;
inline constexpr size_t kBuildDateSize = 11;  // year-month-day, at most 10 characters
inline constexpr size_t kBuildTimeSize = 9;   // hours:minutes:seconds, at most 8 characters

// The device's versions as the version file gives them. The caller presets the
// texts; a value whose line is absent keeps its preset.
struct DeviceVersions {
    std::array<char, kVersionSize> PubVersion{};
    std::array<char, kVersionSize> NewVersion{};
    std::array<char, kVersionSize> InnerVersion{};
    std::array<char, kBuildDateSize> BuildDate{};
    std::array<char, kBuildTimeSize> BuildTime{};
};

// Sets the three version texts to preset (build date and time untouched).
void PresetDeviceVersions(DeviceVersions& versions, std::string_view preset);

// Reads "/program/.version", or "/.version" when the first does not exist.
// 0 when a file was opened; -1 after "open version file error", with the three
// versions set to "Unknown" and the build date and time left as they were.
int UPDATE_ReadVersionFile(DeviceVersions& versions);
// The same on a given file (no fallback).
int UPDATE_ReadVersionFileAt(const char* path, DeviceVersions& versions);

// Appends the build-date suffix (".YYMMDD" from "year-month-day"; fields that
// do not parse read as zero) to the terminated text in version, cut to fit.
void UPDATE_AppendBuildDateSuffix(std::string_view build_date, std::span<char> version);

// An inner version is a 15-character version code; every rule compares the
// first 15 characters of one with a code from its table.
inline constexpr size_t kInnerCodeLength = 15;
bool SameInnerCode(std::string_view inner_version, std::string_view code);

// Two characters of a version text; a position past the end reads as NUL.
using VersionPair = std::array<char, 2>;
VersionPair TextPair(std::string_view text, size_t pos);
// Public version: release pair (characters 3, 4) and sub-release pair (6, 7).
VersionPair ReleasePair(std::string_view pub_version);
VersionPair SubReleasePair(std::string_view pub_version);
// u-boot revision text: characters 2 and 3.
VersionPair UbootRevPair(std::string_view uboot_rev);
// Byte-by-byte comparison of a pair with a two-digit constant such as "22":
// negative, zero or positive as the pair is lower, equal or higher.
int ComparePair(VersionPair pair, std::string_view constant);

// The device's and the package's version texts and the key text of this run.
// Filled once by the validity check; the decryption step erases KeyText and
// ImageEncryptFlag when it is done.
inline constexpr size_t kRecordVersionSize = 129;  // up to 128 characters
inline constexpr size_t kEncryptFlagSize = 17;     // up to 16 characters
inline constexpr size_t kKeyTextSize = 65;         // up to 64 characters
struct CurrentVersionsRecord {
    std::array<char, kRecordVersionSize> LocalPubVersion{};
    std::array<char, kRecordVersionSize> LocalNewVersion{};
    std::array<char, kRecordVersionSize> LocalInnerVersion{};
    std::array<char, kRecordVersionSize> ImagePubVersion{};
    std::array<char, kEncryptFlagSize> ImageEncryptFlag{};
    std::array<char, kKeyTextSize> KeyText{};
};
extern CurrentVersionsRecord CurrentVersions;

// Update record file: records of three lines, counted by the word "Previous".
// Count: 0 with count set, -1 when the file cannot be opened (count untouched).
int UPDATE_CountUpdateRecords(const char* path, int& count);
// Keeps the newest 9 of count records, rewriting the file in place. 0 when
// rewritten; -1 when left unchanged, or when a rewrite failed part-way (kept
// lines may then repeat, none is lost).
int UPDATE_TrimUpdateRecords(const char* path, int count);
// Trims "/var/runtime/log/update_record.log" to 9 records and appends one with
// the two inner versions and the date. 0, or -1 when it could not be opened.
// The update's result never depends on it.
int UPDATE_AppendUpdateRecord(std::string_view previous_inner, std::string_view upgraded_inner);
