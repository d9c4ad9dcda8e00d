// The cost of a flash page written through the sandbox's interposer (Debian's
// mtd-utils `nandwrite`, one page per write call) against the board's own
// `nandwrite` stand-in (an erase block per request), the same image on the
// same partition, alternating in one run; every write checked byte for byte.
// Runs inside `sim/devsim run` (see bench/README.md).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kDevice[] = "/dev/mtd5";
constexpr char kImage[] = "/tmp/pagewrite.img";
constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kPage = 2048;

int Run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Seconds of one write of the image onto the erased partition, or -1 when
// it failed or the flash does not hold the image afterwards.
double Timed(const std::string& write, size_t bytes) {
    if (Run(std::string("/sim/host/flash_erase -q ") + kDevice + " 0 0") != 0) {
        return -1;
    }
    const auto start = Clock::now();
    const int rc = Run(write);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string check =
        "head -c " + std::to_string(bytes) + " " + kDevice + " | cmp -s - " + kImage;
    return rc == 0 && Run(check) == 0 ? s : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// bench_pagewrite [ROUNDS] [MIB]: default 7 rounds of 64 MiB.
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    const size_t bytes = mib * kMiB;
    const double pages = static_cast<double>(bytes / kPage);
    if (Run("head -c " + std::to_string(bytes) + " /dev/urandom > " + kImage) != 0) {
        return 1;
    }
    const std::string debian = std::string("/sim/host/nandwrite -q -p ") + kDevice + " " + kImage;
    const std::string standin = std::string("/usr/sbin/nandwrite -p ") + kDevice + " -g 0 -l " +
                                std::to_string(bytes) + " -m " + kImage + " >/dev/null";
    std::vector<double> through, stand;
    for (int r = 0; r < rounds; ++r) {
        const double a = Timed(debian, bytes);
        const double b = Timed(standin, bytes);
        if (a < 0 || b < 0) {
            std::printf("round %d: a write failed or the flash does not hold the image\n", r + 1);
            return 1;
        }
        through.push_back(a);
        stand.push_back(b);
        std::printf("round %d: interposer %.3f s (%.2f us a page), stand-in %.3f s (%.2f us)\n",
                    r + 1, a, a / pages * 1e6, b, b / pages * 1e6);
    }
    const double ma = *std::min_element(through.begin(), through.end());
    const double mb = *std::min_element(stand.begin(), stand.end());
    std::printf(
        "%zu MiB, %d rounds: interposer (mtd-utils nandwrite) min %.3f s median %.3f s, %.2f us "
        "a page; stand-in min %.3f s median %.3f s, %.2f us a page; ratio (median) %.2f\n",
        mib, rounds, ma, Median(through), Median(through) / pages * 1e6, mb, Median(stand),
        Median(stand) / pages * 1e6, Median(through) / Median(stand));
    return 0;
}
