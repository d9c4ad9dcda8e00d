#include "app/worker.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "acquire/transport.h"
#include "app/prepare.h"
#include "app/status.h"
#include "bootenv/update_nvram.h"
#include "flash/update_comm.h"
#include "package/format.h"
#include "package/integrity.h"
#include "policy/compat.h"
#include "policy/ver_cmp.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "worker";

namespace {

constexpr char kCmdCleanTemp[] = "rm -rf /tmp/Program.bin /tmp/psResult";
constexpr char kCmdCleanRate[] = "rm -rf /tmp/update_rate.log";

constexpr char kMsgWorkerStart[] = "UPDATE_LoadUpdate\n";
constexpr char kMsgNothingToDo[] = "Nothing to do.\n";
constexpr char kMsgCopyTools[] = "cp lib and tools.\n";
constexpr char kMsgLdFailed[] = "Falied to read LD lib source\n";
constexpr char kMsgCompatAlloc[] = "Failed to alloc compatlist memory.\n";
constexpr char kMsgHeadFailed[] = "Failed to get Image head.\n";
constexpr char kMsgTryAgain[] = "update failed! please try again!\n";
constexpr char kMsgUbootRisk[] = "warning: it will be a risk to update u-boot!";
constexpr char kMsgUbootQuit[] = "\r\nuser quit updating u-boot.bin!\n";
constexpr char kMsgInvalid[] = "check update valid failed.\n";
constexpr char kMsgEnvFailed[] = "\nfailed to update back env iRet %d.\n";
constexpr char kMsgEnvDone[] = "\nsuccess to update envcrc bakenvcrc. ";
constexpr char kMsgEnvNotNeeded[] = "\nno need to update envcrc bakenvcrc. ";
// Neither copy held an environment: nothing was rewritten, and the new boot
// loader starts on its built-in one, as the old one would.
constexpr char kMsgEnvNoValidCopy[] =
    "\nno valid env or bakenv: envcrc bakenvcrc not updated, u-boot uses its default env. ";
constexpr char kMsgCrcFailed[] = "update check crc failed.\n";
constexpr char kMsgSigFailed[] = "update check digital signature failed.\n";
constexpr char kMsgSigDone[] = "Count sha256 over!\n";
constexpr char kMsgInstallFailed[] = "update failed! please try again!, ulRet=%d\n";
constexpr char kMsgDone[] = "done!\n";
constexpr char kMsgBeginWatch[] = "Begin to start watch!\n";
constexpr char kMsgWatchError[] = "err:%d!\n";

// 99 is the highest progress that the watch does not yet take as success.
constexpr unsigned kProgressInstalled = 99;
constexpr unsigned kProgressComplete = 100;

// Never destroyed: after a failure or a stall the process ends while the
// detached worker may still run, and its last signal must not meet a
// condition variable that exit has already torn down.
std::condition_variable& WorkerFinishedChanged() {
    static auto* changed = new std::condition_variable;
    return *changed;
}

// Marks the worker's end on every path out of it, for WaitForWorker.
class FinishMark {
  public:
    FinishMark() = default;
    FinishMark(const FinishMark&) = delete;
    FinishMark& operator=(const FinishMark&) = delete;
    // The crypto state is released before the flag is set, since the process may end once the flag
    // is seen. Setting the flag under the mutex keeps a waiter from missing it between its test
    // and its sleep.
    ~FinishMark() {
        ReleaseThreadCryptoState();
        {
            std::lock_guard lock(StatusMutex);
            g_status.WorkerFinished = 1;
        }
        WorkerFinishedChanged().notify_all();
    }
};

// Attributes destroyed on every path once initialised.
class ThreadAttr {
  public:
    ThreadAttr() : ok_(pthread_attr_init(&attr_) == 0) {}
    ~ThreadAttr() {
        if (ok_) {
            pthread_attr_destroy(&attr_);
        }
    }
    ThreadAttr(const ThreadAttr&) = delete;
    ThreadAttr& operator=(const ThreadAttr&) = delete;
    bool ok() const { return ok_; }
    pthread_attr_t* get() { return &attr_; }

  private:
    // Must stay declared before ok_: members are initialised in this order, and ok_'s initialiser
    // fills attr_ by calling pthread_attr_init.
    pthread_attr_t attr_{};
    bool ok_;
};

bool StageOne(const UpdateRequest& req) {
    return (req.UpdateType & kTypeFirstStage) != 0;
}

// A u-boot update in stage 2: the one the operator confirms.
bool UbootInStageTwo(const UpdateRequest& req) {
    return (req.UpdateType & kTypeUboot) != 0 && !StageOne(req);
}

// 17: a complete stage-2 installation of "all" leaves one update record.
void RecordUpdate(const UpdateRequest& req, std::span<const char> version_text) {
    // The XOR leaves the types where request and board differ, and the mask drops those outside
    // "all". For a board supporting 0x00A3, a request of 0x00A3 gives 0 and is recorded, while
    // 0x00A1 gives 0x0002 and is not.
    if (StageOne(req) || ((req.UpdateType ^ BoardSupportedTypes()) & kTypeAll) != 0) {
        return;
    }
    DeviceVersions now{};
    PresetDeviceVersions(now, kUnknownText);
    UPDATE_ReadVersionFile(now);
    UPDATE_AppendUpdateRecord(FieldText(now.InnerVersion), FieldText(version_text));
}

// Steps 2 to 17; 0 when the worker ends normally, otherwise the code it ends
// with. What it holds is released on return.
int LoadUpdate(const UpdateRequest& req) {
    // 2, 3: services before a download; the tool copy except where it would
    // take the tools from under a u-boot or config write.
    if (TransDownloads(req.TransType)) {
        StopServicesOnce();
    }
    if (UbootInStageTwo(req) || (req.UpdateType & kTypeConfig) != 0) {
        LOG_AND_PRINT(kMsgNothingToDo);
    } else {
        LOG_AND_PRINT(kMsgCopyTools);
        if (PrepareRamTools() != 0) {
            LOG_LINE(kMsgLdFailed);
            return -5;
        }
    }

    // 4 to 7: the package and its head.
    std::unique_ptr<std::array<char, kCompatListSize>> compat(
        new (std::nothrow) std::array<char, kCompatListSize>{});
    if (!compat) {
        LOG_AND_PRINT(kMsgCompatAlloc);
        return -2;
    }
    std::array<char, kRequestTextSize> remote_name{};
    std::array<char, kRequestTextSize> local_path{};
    BuildPackagePaths(req, remote_name, local_path);
    // Nothing another user can change is checked, run or written: such a
    // package is worked on as the tool's own copy from its head on. (A
    // download is a file the tool made.)
    PrivateDir private_dir;
    if (TransReadsGivenFile(req.TransType)) {
        if (const int rc = UsePrivatePackage(local_path, private_dir); rc != 0) {
            LOG_AND_PRINT(kMsgHeadFailed);
            return rc;
        }
        CopyField(remote_name, local_path.data());
    }
    std::array<char, kVersionTextSize> version_text{};
    DigestBuffer digest{};
    if (const int rc = GetPackageHead(req, remote_name.data(), version_text, *compat, digest);
        rc != 0) {
        LOG_AND_PRINT(kMsgHeadFailed);
        return rc;
    }
    SubImageTable table = UPDATE_GetSubImageTable(local_path.data());
    if (!table) {
        LOG_AND_PRINT(kMsgTryAgain);
        return -1;
    }

    // 8: the operator confirms a u-boot write in stage 2.
    if (UbootInStageTwo(req)) {
        LOG_AND_PRINT_NO_END(kMsgUbootRisk);
        if (ConfirmUboot() != 0) {
            LOG_AND_PRINT(kMsgUbootQuit);
            return -1;
        }
    }

    // 9, 10: may the package be installed here?
    uint32_t head_crc = 0;
    if (const int rc = UPDATE_CheckUpdateValid(req.ForceFlag, req.CheckFlag, req.UpdateType,
                                               version_text, *compat, head_crc);
        rc != 0) {
        LOG_AND_PRINT(kMsgInvalid);
        return rc;
    }
    compat.reset();

    InstallJob job{
        .Request = req, .SubImages = table, .HeadCrc = head_crc, .ExpectedDigest = digest};
    CopyField(job.PackagePath, local_path.data());

    // Stage 1 hands over to the package's tool: one of another board's
    // layout is refused before anything is stopped or written.
    if ((req.UpdateType & kTypeFirstStage) != 0) {
        const PartitionLayout& layout = ActiveLayoutOrEmpty();
        const SubImageEntry& tool =
            table.Entry(layout.Slots[kSlotProgram].SubImageIndex + kToolIndexAfterProgram);
        if (const int rc = UPDATE_CheckPackagedToolLayout(local_path.data(), tool); rc != 0) {
            return rc;
        }
    }

    // 11, 12: a new boot loader may need the environment's CRC words
    // rewritten; not for a package the installer would refuse, whose boot
    // loader then stays beside copies summed for another.
    if ((req.UpdateType & kTypeUboot) != 0) {
        if (const int rc = UPDATE_CheckRunPackage(job); rc != 0) {
            return rc;
        }
        if (const int rc = UPDATE_CheckRunImages(job); rc != 0) {
            return rc;
        }
        if (UPDATE_EnvUpdateNeeded() == 1) {
            EnvRewriteOutcome outcome = EnvRewriteOutcome::Rewritten;
            if (const int rc = UPDATE_RewriteEnvCrcs(&outcome); rc != 0) {
                LOG_AND_PRINT(kMsgEnvFailed, rc);
                return -1;
            }
            if (outcome == EnvRewriteOutcome::Rewritten) {
                LOG_AND_PRINT(kMsgEnvDone);
            } else {
                LOG_AND_PRINT(kMsgEnvNoValidCopy);
            }
        } else {
            LOG_AND_PRINT(kMsgEnvNotNeeded);
        }
    }
    if (UPDATE_ModelCopyNeeded() == 1) {
        CopyModels();
    }

    // 13: a check run ends here.
    if (req.CheckFlag == 1) {
        if (const int rc = VerifyPackage(head_crc, local_path.data(), digest, false); rc != 0) {
            return rc;
        }
        table = SubImageTable{};
        std::lock_guard lock(StatusMutex);
        g_status.Progress = 0;
        g_status.Done = 1;
        return 0;
    }

    // 14, 15: the installation.
    StopServicesOnce();
    if (const int rc = UPDATE_InstallPackage(job); rc != 0) {
        LOG_AND_PRINT(kMsgInstallFailed, rc);
        return rc;
    }

    // 16, 17: from here the watch may report success already.
    SetProgress(kProgressInstalled);
    SetProgress(kProgressComplete);
    RecordUpdate(req, version_text);

    // 18
    LOG_AND_PRINT(kMsgDone);
    table = SubImageTable{};
    CleanTemp();
    return 0;
}

}  // namespace

// The request's fixed-size fields are copied into strings so that c_str() yields terminated text,
// and those strings live until the call returns.
int GetPackageHead(const UpdateRequest& req, const char* remote_name,
                   std::span<char, kVersionTextSize> version_text,
                   std::span<char, kCompatListSize> compat_list, DigestBuffer& digest) {
    const std::string remote(FieldText(req.Remote));
    const std::string user(FieldText(req.User));
    const std::string password(FieldText(req.Password));
    const std::string cloud_url(FieldText(req.CloudUrl));
    return UPDATE_GetImageHead(req.TransType, req.ForceFlag, req.CheckFlag, req.UpdateType,
                               remote.c_str(), user.c_str(), password.c_str(), remote_name,
                               cloud_url.c_str(), version_text, compat_list, digest);
}

int VerifyPackage(uint32_t head_crc, const char* package_path,
                  std::span<const unsigned char> digest, bool skip_crc) {
    // Where both checks are due, the CRC's read of the package also yields
    // the digest the signature check compares. With a key the CRC runs even
    // when forced: the digest does not bind the order of the package's
    // chunks, the CRC does.
    KnownDigest known;
    const bool signed_check_due = access(device::kPublicKeyFile, F_OK) == 0;
    if ((!skip_crc || signed_check_due) &&
        UPDATE_CheckCrc(head_crc, package_path, signed_check_due ? &known : nullptr) != 0) {
        LOG_AND_PRINT(kMsgCrcFailed);
        CleanTempAndRate();
        return -9;
    }
    if (access(device::kPublicKeyFile, F_OK) == 0) {
        if (UPDATE_CheckDigSig(package_path, digest, &known) != 0) {
            LOG_AND_PRINT(kMsgSigFailed);
            CleanTempAndRate();
            return -12;
        }
        LOG_LINE(kMsgSigDone);
    }
    return 0;
}

int StartWorker(WorkerFunction fn, UpdateRequest* req) {
    ThreadAttr attr;
    if (!attr.ok() || pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED) != 0) {
        return -1;
    }
    {
        std::lock_guard lock(StatusMutex);
        // Cleared before the thread exists: a quick worker could otherwise set the flag first and
        // have it wiped here, leaving WaitForWorker blocked for good.
        g_status.WorkerFinished = 0;
    }
    pthread_t thread{};
    // On failure no thread holds req, so the caller may free it, but WorkerFinished stays 0 and
    // WaitForWorker must not be called.
    if (pthread_create(&thread, attr.get(), fn, req) != 0) {
        return -1;
    }
    return 0;
}

void* UPDATE_LoadUpdate(void* request) {
    // Declared first so that it is destroyed last: the end is signalled after FailRun has stored
    // the error.
    const FinishMark finished;
    LOG_LINE(kMsgWorkerStart);
    const UpdateRequest& req = *static_cast<const UpdateRequest*>(request);
    if (const int rc = LoadUpdate(req); rc != 0) {
        FailRun(rc);
    }
    return nullptr;
}

// Returns a result once the run is decided and nothing while it goes on. Error is tested first, so
// a failure wins even when progress has already reached 100.
std::optional<int> WatchPoll(const WatchSeen& seen, WatchState& state) {
    if (seen.Error != 0) {
        return seen.Error;
    }
    if (seen.Done == 1 || seen.Progress > 99) {
        return 0;
    }
    // Stage 1's progress stays put while stage 2 installs; stage 2 watches
    // its own run and ends it, so its running is progress here.
    if (seen.Progress > state.Best) {
        state.Best = seen.Progress;
        state.Stalled = 0;
    } else if (seen.StageTwoRunning != 0) {
        state.Stalled = 0;
    } else {
        ++state.Stalled;
    }
    return std::nullopt;
}

int WatchUpdate() {
    LOG_AND_PRINT(kMsgBeginWatch);
    WatchState state;
    for (;;) {
        WatchSeen seen;
        {
            std::lock_guard lock(StatusMutex);
            // All four values are copied under one lock, so they belong together, and the logging
            // and sleep below do not hold up the worker.
            seen = {g_status.Error, g_status.Progress, g_status.Done, g_status.StageTwoRunning};
        }
        if (const std::optional<int> result = WatchPoll(seen, state)) {
            if (seen.Error != 0) {
                LOG_AND_PRINT(kMsgWatchError, seen.Error);
            }
            return *result;
        }
        sleep(1);
        // A stall ends only the watching: nothing here stops the worker, which may still be using
        // the request.
        if (state.Stalled >= kWatchStallPolls) {
            return kWatchStalled;
        }
    }
}

bool WaitForWorker(std::chrono::seconds limit) {
    std::unique_lock lock(StatusMutex);
    return WorkerFinishedChanged().wait_for(lock, limit,
                                            [] { return g_status.WorkerFinished != 0; });
}

void CleanTemp() {
    RunShellCommand(kCmdCleanTemp);
}

void CleanTempAndRate() {
    CleanTemp();
    RunShellCommand(kCmdCleanRate);
}
