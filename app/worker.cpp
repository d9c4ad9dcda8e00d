#include "app/worker.h"

#include "app/status.h"
#include "runtime/log.h"
#include "runtime/runner.h"

static constexpr char kLogModule[] = "worker";

namespace {

constexpr char kCmdCleanTemp[] = "rm -rf /tmp/Program.bin /tmp/psResult";
constexpr char kCmdCleanRate[] = "rm -rf /tmp/update_rate.log";
constexpr char kMsgNotBuilt[] = "%s: not built yet\n";

}  // namespace

// The worker thread and the watch loop come with the transports, the package
// checks and the installer; until then a threaded run fails at its start.
int StartWorker(WorkerFunction fn, UpdateRequest* req) {
    (void)fn;
    (void)req;
    LOG_AND_PRINT(kMsgNotBuilt, "StartWorker");
    return -1;
}

void* UPDATE_LoadUpdate(void* request) {
    (void)request;
    LOG_AND_PRINT(kMsgNotBuilt, "UPDATE_LoadUpdate");
    FailRun(-1);
    return nullptr;
}

int WatchUpdate() {
    LOG_AND_PRINT(kMsgNotBuilt, "WatchUpdate");
    return -1;
}

void CleanTemp() {
    RunShellCommand(kCmdCleanTemp);
}

void CleanTempAndRate() {
    CleanTemp();
    RunShellCommand(kCmdCleanRate);
}
