#pragma once
// Public-version comparison and the update-validity check.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "package/format.h"  // sizes of the head buffers the check works on
#include "policy/version_file.h"

// Result codes of the validity check beyond 0.
inline constexpr int kVersionRefused = -7;     // device versions unreadable, or package not newer
inline constexpr int kBoardRefused = -8;       // board not in the compatibility list
inline constexpr int kInnerPairRefused = -13;  // inner versions form a restricted pair
inline constexpr int kPubRestricted = -14;     // the package's public version is restricted

// A public version taken apart by its grammar.
struct ParsedVersion {
    std::array<char, 7> Type{};    // type code and C-section type: 5 (short head) or 6 characters
    std::array<char, 10> Value{};  // lead digit, head value, P, L, C value: 9 characters
    int LC = 0;                    // 0 neither, 1 L section, 2 C section without L
    std::array<char, 3> LPair{};   // the L section's two characters
    bool LongHead = false;
};

// Parses a public version. true when it follows the grammar. LongHead is set
// even for an invalid text; the caller clears LC and LPair (a fresh record).
bool UPDATE_ParseVersion(std::string_view text, ParsedVersion& out);

// 1 when the package's public version counts as newer than the board's; 0 when
// equal or invalid; -1 when older, of another type, blocked by the L70 limit or
// an input is missing (null); -14 when the package's version is restricted.
int UPDATE_CompareVersions(const char* image_version, const char* board_version);

// May this package be installed? Reads the version file and the board type,
// splits version_text in place (it then reads as its first field), takes names
// out of compat_list in place, fills CurrentVersions and writes the head CRC
// when the version text holds field 3. 0, -7, -8, -13 or -14.
int UPDATE_CheckUpdateValid(int force_flag, int check_flag, uint32_t update_type,
                            std::span<char> version_text, std::span<char> compat_list,
                            uint32_t& head_crc);

// The same check on versions and a board type already gathered (steps after
// reading the version file).
int CheckUpdateValidWith(const DeviceVersions& local, std::string_view board_type, int force_flag,
                         int check_flag, uint32_t update_type, std::span<char> version_text,
                         std::span<char> compat_list, uint32_t& head_crc);
