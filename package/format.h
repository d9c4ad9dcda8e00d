#pragma once
// The update package: its 4096-byte head, the sub-image table, and copying
// sub-images out of the package file.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "runtime/device.h"
#include "runtime/fresh.h"

static_assert(std::endian::native == std::endian::little,
              "the package's integers are read in place as little-endian");

inline constexpr size_t kVersionTextSize = 256;
inline constexpr size_t kCompatListSize = 1280;
inline constexpr size_t kDigSigSize = 512;
inline constexpr size_t kSubImageNameSize = 128;
inline constexpr size_t kSubImageEntrySize = 144;
inline constexpr size_t kPackageHeadSize = 4096;
inline constexpr size_t kVersionTextOffset = 0;
inline constexpr size_t kCompatListOffset = 256;
inline constexpr size_t kDigSigOffset = 1536;
inline constexpr size_t kSubImageCountOffset = 2048;
inline constexpr size_t kSubImageTableOffset = 2052;
// The payload (and the CRC) starts here whatever the table's size.
inline constexpr size_t kPayloadOffset = kPackageHeadSize;
// Entries that fit between the table's start and the payload.
inline constexpr size_t kMaxHeadSubImages =
    (kPackageHeadSize - kSubImageTableOffset) / kSubImageEntrySize;
// The tool's own copy and the customisation archive sit at these distances
// after the program entry.
inline constexpr uint32_t kToolIndexAfterProgram = 4;
inline constexpr uint32_t kCustomIndexAfterProgram = 6;
// Sub-images are copied through one buffer of this size.
inline constexpr size_t kCopyChunkSize = 262144;

struct SubImageEntry {
    std::array<char, kSubImageNameSize> FileName;
    uint32_t FileLength;   // 0: the package does not carry this image
    uint32_t FileOffset;   // from the start of the package file
    uint32_t FlashOffset;  // NOR writer only: offset on the whole chip
    uint32_t Reserved;
};
static_assert(sizeof(SubImageEntry) == kSubImageEntrySize);

struct PackageHeader {
    std::array<char, kVersionTextSize> VersionText;
    std::array<char, kCompatListSize> CompatList;
    std::array<unsigned char, kDigSigSize> DigSig;
    uint32_t SubImageCount;
    std::array<SubImageEntry, kMaxHeadSubImages> SubImages;
    std::array<char,
               kPackageHeadSize - kSubImageTableOffset - kMaxHeadSubImages * kSubImageEntrySize>
        Unused;
};
static_assert(sizeof(PackageHeader) == kPackageHeadSize);
static_assert(offsetof(PackageHeader, CompatList) == kCompatListOffset);
static_assert(offsetof(PackageHeader, DigSig) == kDigSigOffset);
static_assert(offsetof(PackageHeader, SubImageCount) == kSubImageCountOffset);
static_assert(offsetof(PackageHeader, SubImages) == kSubImageTableOffset);

// The sub-image table as read from a package, owned by the caller for the run.
// Entries holds the StoredCount entries the file reaches; the others (those
// past the end of the file, and any index at or past SubImageCount) read as
// entries of length 0.
struct SubImageTable {
    std::unique_ptr<SubImageEntry[]> Entries;
    uint32_t SubImageCount = 0;  // as the head gives it
    uint32_t StoredCount = 0;

    explicit operator bool() const { return Entries != nullptr; }
    const SubImageEntry& Entry(uint32_t index) const;
};

// The fields of the version text, each cut to the characters it keeps.
inline constexpr size_t kInnerVersionChars = 128;
inline constexpr size_t kField1Chars = 32;
inline constexpr size_t kPubVersionChars = 128;
inline constexpr size_t kHeadCrcChars = 10;
inline constexpr size_t kField4Chars = 128;
inline constexpr size_t kEncryptFlagChars = 16;
inline constexpr size_t kKeyTextChars = 64;
inline constexpr char kVersionFieldSeparator = '$';
inline constexpr char kEncryptMark[] = "ECI";

struct VersionFields {
    std::array<char, kInnerVersionChars + 1> InnerVersion{};
    std::array<char, kField1Chars + 1> Field1{};
    std::array<char, kPubVersionChars + 1> PubVersion{};
    std::array<char, kHeadCrcChars + 1> HeadCrcText{};
    std::array<char, kField4Chars + 1> Field4{};
    std::array<char, kEncryptFlagChars + 1> EncryptFlag{};
    int FieldCount = 0;    // fields present in the text (1 when it holds no '$')
    uint32_t HeadCrc = 0;  // 0 when field 3 is missing or empty
};

// Splits a version text (up to its first NUL, or the whole span when it holds
// none) into its six fields; the text itself is left as it is.
VersionFields SplitVersionText(std::span<const char> version_text);

// The decimal CRC text of field 3 as the head stores it: its first 10
// characters converted like strtoll and kept as an unsigned 32-bit value.
uint32_t ParseHeadCrc(std::string_view text);

// InnerVersion, PubVersion and field 4 joined and cut to 64 characters.
std::array<char, kKeyTextChars + 1> BuildKeyText(const VersionFields& fields);

// True when the flag is exactly "ECI".
bool IsEncryptFlag(std::string_view flag);

// Reads the sub-image table; an empty table (no Entries) on failure.
SubImageTable UPDATE_GetSubImageTable(const char* package_path);

// Copies file_length bytes from file_offset of the package into a new file
// made fresh at output_path (whatever was there removed) with the given mode;
// made, when given, records it. 0, -2 no memory, -3 cannot open, -4 seek,
// -5 read, -6 write.
int UPDATE_UnpackSubImage(const char* package_path, uint32_t file_offset, uint32_t file_length,
                          const char* output_path, mode_t mode = 0600, MadeFile* made = nullptr);

// Extracts the package's own update tool (the entry at program index + 4) to
// "/tmp/busybox", replacing the file there (mode 0700); the result of
// UPDATE_UnpackSubImage.
int RelocateUpdate(const SubImageEntry& tool_entry, const char* package_path,
                   const char* output_path = device::kRamBusybox, MadeFile* made = nullptr);

// The directory part of a package path (before its last "Program.bin"), "."
// when empty.
inline constexpr size_t kBinDirSize = 512;
int UPDATE_GetBinDir(const char* package_path, std::span<char, kBinDirSize> bin_dir);
