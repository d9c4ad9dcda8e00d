#include "app/version_display.h"

#include <array>

#include "flash/layout.h"
#include "policy/version_file.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

constexpr char kCurrentLine[] = "Current version: %s\n";
constexpr char kNewPubLine[] = "New Pub version: %s\n";
constexpr char kInnerLine[] = "Inerversion: %s\n";
constexpr char kBoardLine[] = "Board type: %s\n";
constexpr char kUbootLine[] = "Uboot version: %s\n";
constexpr char kBuildLine[] = "Build date: %s %s\n";
// The layout this build writes: a tool carried for another layout's board
// would write the wrong partitions.
constexpr char kLayoutLine[] = "Board layout: %s\n";

constexpr int kInnerVersionOnly = 0;

}  // namespace

int ShowVersion(int kind) {
    DeviceVersions v;
    PresetDeviceVersions(v, kUnknownText);
    UPDATE_ReadVersionFile(v);
    std::array<char, kProbeTextSize> board_type{};
    std::array<char, kProbeTextSize> uboot_rev{};
    UPDATE_GetBoardType(board_type);
    UPDATE_GetUbootRev(uboot_rev);
    UPDATE_AppendBuildDateSuffix(FieldText(v.BuildDate), v.NewVersion);

    if (kind == kInnerVersionOnly) {
        PRINT_ONLY(kInnerLine, v.InnerVersion.data());
        return 0;
    }
    PRINT_ONLY(kCurrentLine, v.PubVersion.data());
    PRINT_ONLY(kNewPubLine, v.NewVersion.data());
    PRINT_ONLY(kInnerLine, v.InnerVersion.data());
    PRINT_ONLY(kBoardLine, board_type.data());
    PRINT_ONLY(kUbootLine, uboot_rev.data());
    PRINT_ONLY(kBuildLine, v.BuildDate.data(), v.BuildTime.data());
    PRINT_ONLY(kLayoutLine, BuildLayoutMark() + sizeof kLayoutMarkPrefix - 1);
    return 0;
}
