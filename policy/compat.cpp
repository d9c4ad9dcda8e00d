/*
 * Checks whether a board type is named in a package's compatibility list, and whether an update
 * calls for copying model files. The two decisions share no data. The board check works in the
 * caller's buffer and alters it, while the model decision reads CurrentVersions and so depends on
 * CheckUpdateValidWith having filled that record first.
 */
#include "policy/compat.h"

#include <array>
#include <string>

#include "policy/version_file.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "compat";

namespace {

constexpr char kNameAndBoard[] = "Get compatible board type: %s, pszBoardType: %s";
constexpr char kCompatible[] = "Board Compatible";
constexpr char kNotCompatible[] = "Board type is not compatible.";
constexpr char kNeedModelCopy[] = "\nneed to cp Mmodel to 20G";

constexpr size_t kNameSignificant = 19;
constexpr size_t kMaxNames = 64;

// Devices whose model files move to the disk once they pass release 29.30.
constexpr std::string_view kModelCopyDevices[] = {"TQKDV300R003B03", "MQKDV300R001B11"};

// Pairs are compared as text, the release at offset 3 and then the sub-release at offset 6:
// V4.29.31 is above, V4.29.30 is not.
bool AboveModelBoundary(std::string_view pub_version) {
    const int release = ComparePair(ReleasePair(pub_version), "29");
    return release > 0 || (release == 0 && ComparePair(SubReleasePair(pub_version), "30") > 0);
}

}  // namespace

int UPDATE_BoardCompatible(std::span<char> compat_list, std::string_view board_type) {
    if (!compat_list.empty()) {
        compat_list.back() = '\0';  // a list that fills its buffer ends at its last byte
    }
    const std::string board(board_type.substr(0, board_type.find('\0')));
    const std::string_view board_sig = std::string_view(board).substr(0, kNameSignificant);
    // Measured before any '$' becomes NUL, so the cuts below do not shorten the walk. A second
    // call on the same buffer would see only the first name.
    const size_t end = FieldText(compat_list).size();
    size_t pos = 0;
    for (size_t examined = 0; examined < kMaxNames; ++examined) {
        size_t stop = pos;
        while (stop < end && compat_list[stop] != '$') {
            ++stop;
        }
        const bool more = stop < end;
        if (more) {
            compat_list[stop] = '\0';
        }
        std::array<char, kNameSignificant + 1> name{};
        CopyField(name, std::string_view(compat_list.data() + pos, stop - pos));
        LOG_LINE(kNameAndBoard, name.data(), board.c_str());
        // An empty name (a list ending in '$') names no board.
        if (name[0] != '\0' && FieldText(name) == board_sig) {
            LOG_LINE("%s", kCompatible);
            return 0;
        }
        if (!more) {
            break;
        }
        pos = stop + 1;
    }
    LOG_AND_PRINT("%s", kNotCompatible);
    return -1;
}

int UPDATE_ModelCopyNeeded() {
    const std::string_view inner = FieldText(CurrentVersions.LocalInnerVersion);
    bool concerned = false;
    for (std::string_view code : kModelCopyDevices) {
        concerned = concerned || SameInnerCode(inner, code);
    }
    // Only crossing the boundary counts: going from 29.30 to 29.31 gives 1, but a device already
    // at 29.31 gives 0.
    if (!concerned || AboveModelBoundary(FieldText(CurrentVersions.LocalPubVersion))) {
        return 0;
    }
    if (AboveModelBoundary(FieldText(CurrentVersions.ImagePubVersion))) {
        LOG_AND_PRINT("%s", kNeedModelCopy);
        return 1;
    }
    return 0;
}
