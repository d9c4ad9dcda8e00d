#include "app/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "app/debug_run.h"
#include "app/relocate.h"
#include "app/request.h"
#include "app/status.h"
#include "app/version_display.h"
#include "app/worker.h"
#include "flash/flash_eraseall.h"
#include "flash/flashcp.h"
#include "flash/layout.h"
#include "flash/update_comm.h"
#include "flash/writer.h"
#include "package/aes_decrypt.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr char kCmdRemoveLog[] = "rm -rf /var/runtime/log/update.log";
constexpr char kCmdDebugReboot[] =
    "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
// The same without the board's own script, when "/tmp/reboot" is not a file
// of this user that no one else may write: anyone may put a file there.
constexpr char kCmdDebugRebootPlain[] = "sleep 3;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
constexpr char kRebootScript[] = "/tmp/reboot";
constexpr char kMsgRunning[] = "Update is running, please wait.";
constexpr char kMsgLoadFailed[] = "load or update failed!\n";
constexpr char kMsgUpdateFailed[] = "Update failed. System reboot soon...\n";
constexpr char kMsgCheckFailed[] = "load or update failed!err:%d\n";
constexpr char kMsgSuccessReboot[] = "Update success. System reboot now...";
constexpr char kMsgAllSuccess[] = "update all success!\n";
constexpr char kMsgTypeSuccess[] = "update %s success!\n";

constexpr unsigned kRebootPauses[] = {6, 2, 1};

// Report names by bit number; null for the bits that are not reported.
constexpr const char* kReportNames[] = {
    "uImage", "program", "uboot",       "config",       "bootlogo",      "activex",
    nullptr,  "oem",     "slave_uboot", "slave_kernel", "slave_program",
};

struct Applet {
    const char* word;
    int (*run)(int argc, char** argv);
};
constexpr Applet kApplets[] = {
    {"update", UpdateMain},
    {"flashcp", FlashcpMain},
    {"flash_eraseall", FlashEraseallMain},
    {"aes_decrypt", AesDecryptMain},
};

// The end-of-run NOR unlock; its result is not used.
void UnlockFlashAtEnd() {
    UPDATE_UnlockFlash(0);
}

// 15 to 17 after a successful run: unlock, report, reboot unless told to wait.
void EndSuccessfulRun(const UpdateRequest& req) {
    UnlockFlashAtEnd();
    ReportResult(req);
    if (req.RebootFlag == 1 && req.CheckFlag == 0) {
        LOG_AND_PRINT_NO_END(kMsgSuccessReboot);
        RebootDevice();
    }
}

void RunInfoCommand(uint16_t info_cmd) {
    switch (info_cmd) {
        case kInfoInnerVersion:
            ShowVersion(kInfoInnerVersion);
            break;
        case kInfoVersionAlt:
        case kInfoVersion:
            ShowVersion(kInfoVersion);
            break;
        case kInfoUsage:
            PrintUsage();
            break;
        default:
            break;
    }
}

}  // namespace

int UpdateMain(int argc, char** argv) {
    // 1, 2: cleared state, then the board layout, before anything else.
    WordList unknown{};
    ClearStatusBlock();
    if (UPDATE_SelectLayout() != 0) {
        return -1;
    }
    if (argc < 2) {
        PrintUsage();
        return -1;
    }
    // 4: a first word without "-" may name an applet; "update" drops itself.
    if (argv[1][0] != '-') {
        const std::string_view word = argv[1];
        for (const Applet& applet : kApplets) {
            if (word == applet.word) {
                return applet.run(argc - 1, argv + 1);
            }
        }
    }

    std::unique_ptr<UpdateRequest> req(new (std::nothrow) UpdateRequest{});
    if (!req) {
        RebootDevice();
        return -2;
    }
    if (ParseRequest(argc, argv, *req, unknown) != 0) {
        return RelaunchWithPackagedTool(*req, unknown);
    }
    if (req->UpdateType == 0) {
        RunInfoCommand(req->InfoCmd);
        std::fflush(stdout);
        return 0;
    }

    // 8: stage 1 starts a new log; stage 2 appends to the one of stage 1.
    RecoverKeptLogDir();
    if ((req->UpdateType & kTypeFirstStage) != 0) {
        RunShellCommand(kCmdRemoveLog);
    }
    // An image about to re-execute itself from RAM opens the log again there,
    // so a failed open is reported by the image that carries the run on.
    const bool in_memory = RunsFromMemory();
    OpenUpdateLog(device::kUpdateLog, in_memory);

    if (RunInMemory(argv) != 0) {
        if (!in_memory && !UpdateLogIsOpen()) {
            OpenUpdateLog(device::kUpdateLog);  // reports the failed open after all
        }
        req.reset();
        RebootDevice();
        return -1;
    }
    // pidof matches the program's name, not a path it was started by.
    const std::string_view arg0 = argv[0];
    const std::string name(arg0.substr(arg0.rfind('/') + 1));
    if (FUNC_CountPid(name.c_str()) > 1) {
        PRINT_ONLY(kMsgRunning);
        return -1;
    }
    LogStart(argc, argv, *req);
    if (const int rc = CheckRemote(*req); rc != 0) {
        CloseUpdateLog();
        return rc;
    }

    int result = 0;
    if (req->DebugFlag == 1) {
        result = UpdateRawImage(*req);
        if (result != 0) {
            LOG_AND_PRINT(kMsgLoadFailed);
            req.reset();
            CloseUpdateLog();
            CleanTempAndRate();
            RunShellCommand(OpenOwnFile(kRebootScript) ? kCmdDebugReboot : kCmdDebugRebootPlain);
            return result;
        }
    } else {
        // The status mutex is a static object, usable from process start, so
        // there is nothing to initialise here.
        if (const int rc = StartWorker(UPDATE_LoadUpdate, req.get()); rc != 0) {
            LOG_AND_PRINT(kMsgLoadFailed);
            req.reset();
            CloseUpdateLog();
            RebootDevice();
            return rc;
        }
        // The detached worker reads the request to its last step; after a
        // failure or a stall that may come after this flow has ended, so the
        // request then lives until the process exits. Held by a static so
        // that it stays reachable rather than leaked.
        static UpdateRequest* shared = nullptr;
        shared = req.release();
        result = WatchUpdate();
        if (result != 0) {
            if (shared->CheckFlag == 0) {
                LOG_AND_PRINT(kMsgUpdateFailed);
                UnlockFlashAtEnd();
                RebootDevice();
            } else {
                LOG_AND_PRINT(kMsgCheckFailed, result);
                shared->RebootFlag = 0;
                // No reboot ends this process: the worker, maybe still in a
                // download, ends before the process does and before the
                // clean-up removes what it writes.
                WaitForWorker();
                CleanTempAndRate();
                UnlockFlashAtEnd();
            }
            CloseUpdateLog();
            return result;
        }
        // Success is seen at progress 100, before the worker has written the
        // update record and cleaned up: those steps finish before the run ends
        // (or the reboot starts).
        // A worker still running after the limit goes on reading the request,
        // which then stays with the process.
        if (WaitForWorker()) {
            req.reset(shared);
        }
        EndSuccessfulRun(*shared);
        req.reset();
        CloseUpdateLog();
        return 0;
    }

    // A debug run that succeeded.
    EndSuccessfulRun(*req);
    req.reset();
    CloseUpdateLog();
    return 0;
}

void ReportResult(const UpdateRequest& req) {
    if ((req.UpdateType & kTypeFirstStage) != 0) {
        return;
    }
    if (((req.UpdateType ^ BoardSupportedTypes()) & kTypeAll) == 0) {
        LOG_AND_PRINT(kMsgAllSuccess);
        return;
    }
    for (unsigned bit = 0; bit < std::size(kReportNames); ++bit) {
        if ((req.UpdateType & (1u << bit)) != 0 && kReportNames[bit] != nullptr) {
            LOG_AND_PRINT(kMsgTypeSuccess, kReportNames[bit]);
        }
    }
}

void RebootDevice() {
    for (unsigned pause : kRebootPauses) {
        sleep(pause);
        sync();
        kill(device::kInitPid, SIGTERM);
    }
    UniqueFd fd(open(device::kProcResetController, O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return;
    }
    const char reset = device::kResetByte;
    [[maybe_unused]] const ssize_t w = write(fd.get(), &reset, 1);
}
