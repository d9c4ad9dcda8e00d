// A 64 MiB package fetched over the sandbox's loopback: the web download
// (HTTP and HTTPS, nginx) beside `curl -o` on the same URL in the same run,
// and the TFTP and FTP transports on the same file. Runs inside
// `sim/devsim run --serve DIR` (see bench/README.md); each figure is the
// median of its rounds, every fetched file is checked for its full size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "acquire/transport.h"
#include "acquire/web.h"
#include "app/status.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/runner.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kPackageSize = 64 * kMiB;
constexpr char kServed[] = "/sim/serve/bench.bin";
constexpr char kCurl[] = "/sim/host/curl";
constexpr char kCurlOut[] = "/tmp/curl.bin";
constexpr int kRounds = 3;

bool HasSize(const char* path, size_t size) {
    struct stat st {};
    return stat(path, &st) == 0 && static_cast<size_t>(st.st_size) == size;
}

// The served file, made once (its content does not matter).
bool MakeServedFile() {
    if (HasSize(kServed, kPackageSize)) {
        return true;
    }
    UniqueFile f(std::fopen(kServed, "we"));
    if (!f) {
        return false;
    }
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < kPackageSize / kMiB; ++i) {
        std::fill(block.begin(), block.end(), static_cast<char>(i * 7 + 1));
        if (std::fwrite(block.data(), 1, block.size(), f.get()) != block.size()) {
            return false;
        }
    }
    return f.Close() == 0;
}

// Median seconds of kRounds runs of fetch, each checked to leave out whole;
// a negative figure when a run failed.
double Median(const std::function<int()>& fetch, const char* out) {
    std::vector<double> seconds;
    for (int i = 0; i < kRounds; ++i) {
        std::remove(out);
        ClearStatusBlock();
        const auto start = std::chrono::steady_clock::now();
        const int rc = fetch();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (rc != 0 || !HasSize(out, kPackageSize)) {
            std::fprintf(stderr, "a run failed (result %d)\n", rc);
            return -1;
        }
        seconds.push_back(took.count());
    }
    std::remove(out);
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

double MiBps(double seconds) {
    return seconds > 0 ? static_cast<double>(kPackageSize / kMiB) / seconds : 0;
}

void Row(const char* what, double seconds) {
    std::printf("| %s | %.3f s | %.0f MiB/s |\n", what, seconds, MiBps(seconds));
}

}  // namespace

int main() {
    if (access("/sim/servers", F_OK) != 0 || !MakeServedFile()) {
        std::fprintf(stderr, "run inside sim/devsim run --serve DIR (bench/README.md)\n");
        return 2;
    }
    // The transports print their progress lines; only the table goes out.
    std::fflush(stdout);
    const UniqueFd saved(dup(1));
    {
        const UniqueFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
        dup2(devnull.get(), 1);
    }
    const std::string curl_http =
        std::string(kCurl) + " -s -o " + kCurlOut + " http://127.0.0.1/bench.bin";
    const std::string curl_https = std::string(kCurl) + " -s --cacert " + device::kTrustedCaFile +
                                   " -o " + kCurlOut + " https://127.0.0.1/bench.bin";
    const double web_http =
        Median([] { return UPDATE_GetWebBin("http://127.0.0.1/bench.bin"); }, device::kTmpPackage);
    const double curl_http_s = Median([&] { return RunShellCommand(curl_http.c_str()); }, kCurlOut);
    const double web_https =
        Median([] { return UPDATE_GetWebBin("https://127.0.0.1/bench.bin"); }, device::kTmpPackage);
    const double curl_https_s =
        Median([&] { return RunShellCommand(curl_https.c_str()); }, kCurlOut);
    const double tftp =
        Median([] { return UPDATE_GetRemoteBin(kTransTftp, "127.0.0.1", "", "", "bench.bin", ""); },
               device::kTmpPackage);
    const double ftp = Median(
        [] {
            return UPDATE_GetRemoteBin(kTransFtp, "127.0.0.1", "admin", "zobel", "bench.bin", "");
        },
        device::kTmpPackage);
    std::fflush(stdout);
    dup2(saved.get(), 1);

    std::printf("64 MiB over the sandbox's loopback, median of %d runs\n\n", kRounds);
    std::printf("| fetch | time | throughput |\n|---|---|---|\n");
    Row("web download, HTTP", web_http);
    Row("`curl -o`, HTTP", curl_http_s);
    Row("web download, HTTPS", web_https);
    Row("`curl -o`, HTTPS", curl_https_s);
    Row("TFTP (busybox tftp, 8 KiB blocks)", tftp);
    Row("FTP (busybox ftpget)", ftp);
    std::printf("\nweb / curl: HTTP %.2f, HTTPS %.2f\n", curl_http_s / web_http,
                curl_https_s / web_https);
    const bool ok =
        web_http > 0 && curl_http_s > 0 && web_https > 0 && curl_https_s > 0 && tftp > 0 && ftp > 0;
    return ok ? 0 : 1;
}
