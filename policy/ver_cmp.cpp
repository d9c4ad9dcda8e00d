#include "policy/ver_cmp.h"

#include <cstring>
#include <string>

#include "app/request.h"
#include "flash/layout.h"
#include "policy/compat.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "ver_cmp";

namespace {

constexpr char kGetVersionFailed[] = "get Currentversion failed!";
constexpr char kRestrictedPair[] = "Local version is %s, but New version is %s";
constexpr char kCheckSummary[] =
    "BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
    "\nImage PubVersion: %s";
constexpr char kPubRestrictedMsg[] =
    "The local version is restricted to update the remote version!";
constexpr char kNotNewer[] =
    "Local version bigger than or equal as update version, not need update!";
constexpr char kInvalidImage[] = "Invalid img version %s";
constexpr char kInvalidBoard[] = "Invalid board version %s";
constexpr char kCompareSummary[] =
    "Image version %s (Type %s, Value %s, L/C %d), Board version %s (Type %s, Value %s, L/C %d)";
constexpr char kL70Limit[] = "Board version limit update L%s";

// Updates between the two sides of a row are refused in both directions.
struct RestrictedPair {
    const char* One;
    const char* Other;
};
constexpr RestrictedPair kRestrictedPairs[] = {
    {"PQKDV500R002B01", "PQKDV500R002B70"},
    {"PQKDV500R006B01", "PQKDV500R006B70"},
    {"TQKDV300R006B13", "TQKDV300R006B70"},
};

// Separators the split reaches: the ends of the six fields.
constexpr int kFieldsCut = 6;

// Cuts the version text in place at the '$' characters that end its fields, so
// that it reads as its first field. A text that fills its buffer ends at the
// buffer's last byte.
void CutVersionText(std::span<char> text) {
    if (text.empty()) {
        return;
    }
    const size_t end = FieldText(text).size();
    if (end == text.size()) {
        text.back() = '\0';
    }
    int cut = 0;
    // The end was measured before the first cut, so the walk continues past the NULs it writes; a
    // seventh '$' would stay.
    for (size_t i = 0; i < end && cut < kFieldsCut; ++i) {
        if (text[i] == kVersionFieldSeparator) {
            text[i] = '\0';
            ++cut;
        }
    }
}

bool IsRestrictedPair(std::string_view image_inner, std::string_view local_inner) {
    for (const RestrictedPair& p : kRestrictedPairs) {
        if ((SameInnerCode(image_inner, p.One) && SameInnerCode(local_inner, p.Other)) ||
            (SameInnerCode(image_inner, p.Other) && SameInnerCode(local_inner, p.One))) {
            return true;
        }
    }
    return false;
}

// Past the end it yields NUL, so the parser can look ahead without length checks. A section cut
// short therefore stores NULs, which compare below '0'.
char At(std::string_view text, size_t i) {
    return i < text.size() ? text[i] : '\0';
}

// Byte-by-byte comparison of the first n bytes.
int CompareBytes(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace

// Reads a head of lead letter, two or three type characters and two value characters, then
// optional P, L and C sections. T1234P56L70CABC01 gives Type 12ABC, Value 234567001 and LC 1: T
// ranks as 2, followed by 34, 56, 70 and 01. A false return can leave out partly filled.
bool UPDATE_ParseVersion(std::string_view text, ParsedVersion& out) {
    text = text.substr(0, text.find('\0'));
    const auto is_head_end = [&](size_t i) {
        const char c = At(text, i);
        return c == 'C' || c == 'L' || c == 'P' || c == '\0';
    };
    size_t type_len;
    // What follows the head tells its length: 1 + 2 + 2 characters put it at index 5, 1 + 3 + 2 at
    // index 6. An empty text also passes here and is refused by the lead letter switch.
    if (is_head_end(5)) {
        out.LongHead = false;
        type_len = 2;
    } else if (is_head_end(6)) {
        out.LongHead = true;
        type_len = 3;
    } else {
        return false;
    }
    // Absent sections stay '0', so T1234 gives 234000000, the same Value as T1234P00.
    out.Value.fill('0');
    out.Value.back() = '\0';
    out.Type.fill('\0');
    std::memset(out.Type.data(), '0', type_len + 3);

    // The lead letter's rank is the first byte of Value, so it outweighs all the digits after it.
    // B and R tie, as do E and F.
    switch (At(text, 0)) {
        case 'D':
            out.Value[0] = '0';
            break;
        case 'A':
            out.Value[0] = '1';
            break;
        case 'T':
            out.Value[0] = '2';
            break;
        case 'C':
            out.Value[0] = '3';
            break;
        case 'B':
        case 'R':
            out.Value[0] = '4';
            break;
        case 'E':
        case 'F':
            out.Value[0] = '5';
            break;
        default:
            return false;
    }
    for (size_t i = 0; i < type_len; ++i) {
        out.Type[i] = At(text, 1 + i);
    }
    out.Value[1] = At(text, 1 + type_len);
    out.Value[2] = At(text, 2 + type_len);

    size_t pos = 3 + type_len;
    char allowed_after = 'P';  // the first section letter still allowed here
    // Each pass takes one section. The allowed letter moves from P to L to C, so a repeated or
    // misplaced section fails, as in T1234L70P56.
    for (;;) {
        const char c = At(text, pos);
        if (c == '\0') {
            return true;
        }
        if (c == 'P' && allowed_after == 'P') {
            out.Value[3] = At(text, pos + 1);
            out.Value[4] = At(text, pos + 2);
            allowed_after = 'L';
            pos += 3;
        } else if (c == 'L' && allowed_after != 'C') {
            out.Value[5] = At(text, pos + 1);
            out.Value[6] = At(text, pos + 2);
            out.LPair[0] = At(text, pos + 1);
            out.LPair[1] = At(text, pos + 2);
            out.LPair[2] = '\0';
            out.LC = 1;
            allowed_after = 'C';
            pos += 3;
        } else if (c == 'C') {
            for (size_t i = 0; i < 3; ++i) {
                out.Type[type_len + i] = At(text, pos + 1 + i);
            }
            out.Value[7] = At(text, pos + 4);
            out.Value[8] = At(text, pos + 5);
            // An L section seen earlier keeps LC at 1. A reused record still holding 1 would do
            // the same, which is why the caller passes a fresh one.
            if (out.LC != 1) {
                out.LC = 2;
            }
            return true;
        } else {
            return false;
        }
    }
}

int UPDATE_CompareVersions(const char* image_version, const char* board_version) {
    if (image_version == nullptr || board_version == nullptr) {
        return -1;
    }
    const std::string_view image(image_version);
    const std::string_view board(board_version);
    if (image.ends_with('T') || board.ends_with('T')) {
        return 1;
    }
    ParsedVersion img;
    if (!UPDATE_ParseVersion(image, img)) {
        LOG_AND_PRINT(kInvalidImage, EscapeControls(image).c_str());
        return 0;
    }
    ParsedVersion brd;
    if (!UPDATE_ParseVersion(board, brd)) {
        LOG_AND_PRINT(kInvalidBoard, EscapeControls(board).c_str());
        return 0;
    }
    LOG_AND_PRINT(kCompareSummary, image_version, img.Type.data(), img.Value.data(), img.LC,
                  board_version, brd.Type.data(), brd.Value.data(), brd.LC);

    size_t type_len;
    size_t value_len;
    if (img.LC != 2 && brd.LC == 2) {
        // The device's C section is left out of the comparison.
        type_len = brd.LongHead ? 3 : 2;
        value_len = 7;
    } else {
        type_len = brd.LongHead ? 6 : 5;
        value_len = 9;
        if (brd.LC == 1 && img.LC == 0 && ComparePair({brd.LPair[0], brd.LPair[1]}, "70") >= 0) {
            LOG_AND_PRINT(kL70Limit, brd.LPair.data());
            return -1;
        }
    }
    if (CompareBytes(img.Type.data(), brd.Type.data(), type_len) != 0) {
        return -1;
    }
    const VersionPair head_value{img.Value[1], img.Value[2]};
    if (ComparePair(head_value, "50") == 0 || ComparePair(head_value, "51") == 0) {
        return kPubRestricted;
    }
    return CompareBytes(img.Value.data(), brd.Value.data(), value_len);
}

int CheckUpdateValidWith(const DeviceVersions& local, std::string_view board_type, int force_flag,
                         int check_flag, uint32_t update_type, std::span<char> version_text,
                         std::span<char> compat_list, uint32_t& head_crc) {
    // 2. The device's versions.
    CopyField(CurrentVersions.LocalPubVersion, FieldText(local.PubVersion));
    CopyField(CurrentVersions.LocalNewVersion, FieldText(local.NewVersion));
    CopyField(CurrentVersions.LocalInnerVersion, FieldText(local.InnerVersion));

    // 3. The package's version text, split in place.
    const VersionFields fields = SplitVersionText(version_text);
    // The cut must follow SplitVersionText: afterwards the text reads as its first field alone.
    CutVersionText(version_text);
    const std::string_view image_inner = FieldText(fields.InnerVersion);
    CopyField(CurrentVersions.ImagePubVersion, FieldText(fields.PubVersion));
    CopyField(CurrentVersions.ImageEncryptFlag, FieldText(fields.EncryptFlag));
    // With three fields or fewer, head_crc keeps the caller's value.
    if (fields.FieldCount > 3) {
        head_crc = fields.HeadCrc;
    }

    // 4. The board must be listed, forced or not.
    if (UPDATE_BoardCompatible(compat_list, board_type) != 0) {
        return kBoardRefused;
    }

    // 5. The decryption key text.
    CopyField(CurrentVersions.KeyText, FieldText(BuildKeyText(fields)));

    // A forced run skips the restricted pairs and the version comparison, but it has passed the
    // board check and has its key text stored.
    if (force_flag == 1) {
        return 0;
    }

    const char* local_inner = CurrentVersions.LocalInnerVersion.data();
    const char* local_pub = CurrentVersions.LocalPubVersion.data();
    // Placed before the stage test, so an unforced second stage is checked for restricted pairs
    // too.
    if (IsRestrictedPair(image_inner, local_inner)) {
        LOG_AND_PRINT(kRestrictedPair, local_inner, fields.InnerVersion.data());
        return kInnerPairRefused;
    }
    LOG_LINE(kCheckSummary, std::string(board_type).c_str(), local_inner,
             fields.InnerVersion.data(), local_pub, CurrentVersions.ImagePubVersion.data());

    // 9. Stage 2 was checked by stage 1 already, unless a check run asks again.
    if ((update_type & kTypeFirstStage) == 0 && check_flag != 1) {
        return 0;
    }

    // 10. Only a newer public version is installed.
    const int cmp = UPDATE_CompareVersions(CurrentVersions.ImagePubVersion.data(), local_pub);
    if (cmp > 0) {
        return 0;
    }
    if (cmp == kPubRestricted) {
        LOG_AND_PRINT("%s", kPubRestrictedMsg);
        return kPubRestricted;
    }
    // Equal, unparsable, other-type and L70-limited versions end here as well as older ones.
    LOG_AND_PRINT("%s", kNotNewer);
    return kVersionRefused;
}

int UPDATE_CheckUpdateValid(int force_flag, int check_flag, uint32_t update_type,
                            std::span<char> version_text, std::span<char> compat_list,
                            uint32_t& head_crc) {
    DeviceVersions local;
    if (UPDATE_ReadVersionFile(local) != 0) {
        LOG_LINE("%s", kGetVersionFailed);
        return kVersionRefused;
    }
    std::array<char, kProbeTextSize> board_type{};
    UPDATE_GetBoardType(board_type);
    // A board type still empty here ends in kBoardRefused, because UPDATE_BoardCompatible matches
    // no empty name.
    return CheckUpdateValidWith(local, FieldText(board_type), force_flag, check_flag, update_type,
                                version_text, compat_list, head_crc);
}
