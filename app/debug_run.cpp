#include "app/debug_run.h"

#include "runtime/log.h"

static constexpr char kLogModule[] = "debug_run";

namespace {

constexpr char kMsgNotBuilt[] = "%s: not built yet\n";

}  // namespace

// The raw image run comes with the flash writer and the device preparation.
int UpdateRawImage(const UpdateRequest& req) {
    (void)req;
    LOG_AND_PRINT(kMsgNotBuilt, "UpdateRawImage");
    return -1;
}
