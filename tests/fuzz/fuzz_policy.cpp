// The validity check on a parsed head, the public-version grammar and
// comparison, and the model-copy decision. Input: a flags byte, then NUL-
// separated pieces: device public version, device inner version, board type,
// the package's version text, its compatibility list.
#include <array>
#include <cstring>

#include "app/request.h"
#include "package/format.h"
#include "policy/compat.h"
#include "policy/ver_cmp.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

template <size_t N>
void CopyRaw(std::array<char, N>& dst, const std::string& src) {
    std::memcpy(dst.data(), src.data(), std::min(src.size(), N));
}

void CheckParsed(const std::string& text) {
    ParsedVersion v;
    if (UPDATE_ParseVersion(text, v)) {
        // Section characters past the text's end read as NUL, so the texts
        // may end early, never late.
        FUZZ_CHECK(FieldText(v.Type).size() <= (v.LongHead ? 6U : 5U));
        FUZZ_CHECK(FieldText(v.Value).size() <= 9);
        FUZZ_CHECK(v.LC >= 0 && v.LC <= 2);
        FUZZ_CHECK(fuzz::Terminated(v.LPair));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4 * kPackageHeadSize) {
        return 0;
    }
    const uint8_t flags = data[0];
    const auto pieces = fuzz::Split(fuzz::Bytes(data + 1, size - 1), '\0');
    const std::string local_pub = fuzz::Piece(pieces, 0);
    const std::string local_inner = fuzz::Piece(pieces, 1);
    const std::string board = fuzz::Piece(pieces, 2);

    DeviceVersions local;
    PresetDeviceVersions(local, "Unknown");
    CopyField(local.PubVersion, local_pub);
    CopyField(local.InnerVersion, local_inner);
    std::array<char, kVersionTextSize> version_text{};
    std::array<char, kCompatListSize> compat_list{};
    CopyRaw(version_text, fuzz::Piece(pieces, 3));
    CopyRaw(compat_list, fuzz::Piece(pieces, 4));

    const int force = flags & 1;
    const int check = (flags >> 1) & 1;
    const uint32_t type = kTypeAll | ((flags & 4) != 0 ? kTypeFirstStage : 0U);
    uint32_t head_crc = 0;
    const int rc =
        CheckUpdateValidWith(local, board, force, check, type, version_text, compat_list, head_crc);
    FUZZ_CHECK(rc == 0 || rc == kVersionRefused || rc == kBoardRefused || rc == kInnerPairRefused ||
               rc == kPubRestricted);
    // A forced update skips the version rules, never the board list.
    FUZZ_CHECK(!force || rc == 0 || rc == kBoardRefused);
    FUZZ_CHECK(fuzz::Terminated(CurrentVersions.ImagePubVersion) &&
               fuzz::Terminated(CurrentVersions.ImageEncryptFlag) &&
               fuzz::Terminated(CurrentVersions.KeyText));
    if (rc == 0) {
        const int copy = UPDATE_ModelCopyNeeded();
        FUZZ_CHECK(copy == 0 || copy == 1);
    }

    CheckParsed(local_pub);
    CheckParsed(board);
    const int cmp = UPDATE_CompareVersions(board.c_str(), local_pub.c_str());
    FUZZ_CHECK(cmp == 1 || cmp == 0 || cmp == -1 || cmp == kPubRestricted);
    return 0;
}
