#pragma once
// The shared progress block and the status files other processes read.

#include <array>
#include <cstdint>
#include <mutex>

struct StatusBlock {
    double DownloadTotal;
    double DownloadNow;
    uint32_t DownladRate;
    uint32_t Stat;
    std::array<char, 256> DownloadUrl;
    std::array<char, 128> DownloadFile;
    int32_t Error;
    int32_t Progress;
    int32_t Done;
    int32_t ServicesStopped;
    // 1 while stage 1 waits for the packaged tool, whose run its own progress
    // does not follow; 1 once the worker thread has returned.
    int32_t StageTwoRunning;
    int32_t WorkerFinished;
};

// Download states (Stat).
inline constexpr uint32_t kStatRunning = 0;
inline constexpr uint32_t kStatStarted = 1;
inline constexpr uint32_t kStatTooSmall = 2;
inline constexpr uint32_t kStatFailed = 4;

// Progress value that marks a failed run.
inline constexpr unsigned kProgressFailed = 101;

// One block per process. Error, Progress and Done (and the download counters
// while the download callback sets them) are touched only under StatusMutex,
// which is usable from process start.
extern StatusBlock g_status;
extern std::mutex StatusMutex;

// Zeroes the whole block (main flow, at entry).
void ClearStatusBlock();

// Publishes a progress value 0..100 (101 marks failure); during a web
// download the download fills the first half of the scale.
void SetProgress(unsigned value);
// Publishes the failure of the run; code 0 still counts as failure (-1).
void FailRun(int code);
// Marks the packaged tool's run (stage 2) as started or ended.
void SetStageTwoRunning(bool running);

// Resets the download counters and writes the started state. 0, -3, -6.
int InitDownloadStat();
// Writes Stat and DownladRate under an advisory lock, then SetProgress(0)
// unless with_progress is false: the too-small state is published without
// it, as SetProgress takes that state for a failed download and would remove
// the small file that is to stay.
void WriteDownloadStat(bool with_progress = true);
