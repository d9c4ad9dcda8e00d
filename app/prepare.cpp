#include "app/prepare.h"

#include "runtime/log.h"

static constexpr char kLogModule[] = "prepare";

namespace {

constexpr char kMsgNotBuilt[] = "%s: not built yet\n";

}  // namespace

// The preparation's bodies follow; until then each step fails or does nothing.
void StopServices() {
    LOG_AND_PRINT(kMsgNotBuilt, "StopServices");
}

int PrepareRamTools() {
    LOG_AND_PRINT(kMsgNotBuilt, "PrepareRamTools");
    return -1;
}

int CopyModels() {
    LOG_AND_PRINT(kMsgNotBuilt, "CopyModels");
    return -1;
}

int ConfirmUboot() {
    LOG_AND_PRINT(kMsgNotBuilt, "ConfirmUboot");
    return -1;
}

void ReadAnswer(std::span<char> buffer) {
    if (!buffer.empty()) {
        buffer[0] = '\0';
    }
}
