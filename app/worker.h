#pragma once
// The update worker thread, the watch loop and the temporary-file clean-ups.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "app/request.h"
#include "package/format.h"
#include "package/integrity.h"

using WorkerFunction = void* (*)(void*);

// Starts fn(req) on a detached thread. 0, or -1.
int StartWorker(WorkerFunction fn, UpdateRequest* req);

// The worker; its outcome is reported through the status block only.
void* UPDATE_LoadUpdate(void* request);

// Polls the status block once a second: 0, the worker's error, or -10 when
// progress stalled for 601 polls. A running stage 2 counts as progress.
int WatchUpdate();

// Blocks until the worker thread has returned (after the watch reported
// success, so that its last steps are done before the run ends), or until
// limit has passed: a worker held up by something outside the tool must not
// keep the run from ending. True when the worker has returned.
inline constexpr std::chrono::seconds kWorkerEndLimit{120};
bool WaitForWorker(std::chrono::seconds limit = kWorkerEndLimit);

// One poll of the watch on what the status block showed.
inline constexpr int kWatchStallPolls = 601;
inline constexpr int kWatchStalled = -10;
struct WatchSeen {
    int32_t Error = 0;
    int32_t Progress = 0;
    int32_t Done = 0;
    int32_t StageTwoRunning = 0;
};
struct WatchState {
    int32_t Best = 0;  // highest progress seen
    int Stalled = 0;   // polls since it last rose
};
// The watch's result when this poll ends it (the error, or 0 for success);
// otherwise counts the poll as progress or stall and returns nothing.
std::optional<int> WatchPoll(const WatchSeen& seen, WatchState& state);

// UPDATE_GetImageHead with the request's fields: the package fetched, its
// version text, compatibility list and expected digest read.
int GetPackageHead(const UpdateRequest& req, const char* remote_name,
                   std::span<char, kVersionTextSize> version_text,
                   std::span<char, kCompatListSize> compat_list, DigestBuffer& digest);

// The package verified before anything of it is run or written: its CRC
// (unless skip_crc and the device has no "/.pub_key") and, when "/.pub_key"
// exists, its signature against digest. A failure is reported and the temporary files removed. 0,
// -9 or -12.
int VerifyPackage(uint32_t head_crc, const char* package_path,
                  std::span<const unsigned char> digest, bool skip_crc);

// "rm -rf /tmp/Program.bin /tmp/psResult"; results ignored.
void CleanTemp();
// CleanTemp, then "rm -rf /tmp/update_rate.log".
void CleanTempAndRate();
