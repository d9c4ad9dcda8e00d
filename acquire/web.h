#pragma once
// The web download: the package from an http or https URL into
// "/tmp/Program.bin", resumed after stalls, its state in the download status.

#include <curl/curl.h>

#include <cstddef>

// The web branch of UPDATE_GetRemoteBin. 0 when the package is in place
// (also when an earlier run left it there), 2 file too small (left in place),
// 4 transfer failed (file and status file removed), -1 the file or the
// transfer handle cannot be created, or InitDownloadStat's code.
int UPDATE_GetWebBin(const char* url);

// libcurl's write callback: the block unbuffered into stream, flushed, then a
// 1 ms pause. The number of items written.
size_t UPDATE_DownloadWrite(char* data, size_t size, size_t nmemb, void* stream);

// libcurl's progress callback: the counts and percentage into the status
// block, then the status file. Always 0 (never aborts).
int UPDATE_DownloadProgress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                            curl_off_t ulnow);

// The download percentage: now * 100 / total, truncated; 0 while the total is 0.
unsigned DownloadRate(double total, double now);
