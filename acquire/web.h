#pragma once
// The web download: the package from an http or https URL into
// "/tmp/Program.bin", resumed after stalls, its state in the download status.

#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <memory>

// The web branch of UPDATE_GetRemoteBin. 0 when the package is in place
// (also when an earlier run left it there), 2 file too small (left in place),
// 4 transfer failed (file and status file removed), -1 the file or the
// transfer handle cannot be created, or InitDownloadStat's code.
int UPDATE_GetWebBin(const char* url);

// Where the download's bytes go: libcurl hands them over in pieces of at
// most 16 KiB, which are gathered into one receive block; each full block
// is written to File unbuffered and flushed, then the writer pauses 1 ms.
struct DownloadSink {
    FILE* File = nullptr;
    std::unique_ptr<char[]> Block;
    size_t Capacity = 0;
    size_t Used = 0;
};
// The receive block: large enough that the pause per block costs little
// beside the transfer itself.
inline constexpr size_t kReceiveBlockSize = 2 * 1024 * 1024;

// Writes what the block holds, unbuffered and flushed. 0, or -1 when the
// file refused it.
int FlushDownloadBlock(DownloadSink& sink);

// libcurl's write callback, stream a DownloadSink. The number of items taken
// (fewer than given makes libcurl end the transfer with an error).
size_t UPDATE_DownloadWrite(char* data, size_t size, size_t nmemb, void* stream);

// libcurl's progress callback: the counts and percentage into the status
// block, then the status file. Always 0 (never aborts).
int UPDATE_DownloadProgress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                            curl_off_t ulnow);

// The download percentage: now * 100 / total, truncated; 0 while the total is 0.
unsigned DownloadRate(double total, double now);
