// One sandbox, one board, alternating rounds: this project's complete update
// of the 64 MiB package (bench_update's work beyond the pauses and the watch
// polls), Debian's SWUpdate installing the same program image from a
// CMS-signed .swu onto the program partition, mtd-utils' erase and write of
// it, and a `cp` of it; every write checked byte for byte afterwards.
// bench/peer.sh builds the inputs and starts it (see bench/README.md).
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kProgram[] = "/dev/mtd5";
constexpr char kOurs[] = "ours: complete update, work beyond pauses and watch polls";
constexpr char kProgramStorage[] = "/sim/flash/mtd5";
constexpr char kPeer[] = "SWUpdate: swupdate -i, start to its last flash write";
constexpr char kPeerExit[] = "SWUpdate: swupdate -i, start to exit";
constexpr char kMtdUtils[] = "mtd-utils: flash_erase + nandwrite -p";
constexpr char kStandin[] = "mtd-utils' flash_erase + the board's nandwrite stand-in";
constexpr char kPeerEqual[] =
    "SWUpdate, its page writes at the stand-in's cost (estimate: minus the nandwrite difference)";
constexpr char kCopy[] = "cp of the program image";

int Run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Seconds of cmd, or -1 when it failed.
double Timed(const std::string& cmd) {
    const auto start = Clock::now();
    const int rc = Run(cmd);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return rc == 0 ? s : -1;
}

std::string SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "0";
}

bool FlashHolds(const std::string& data) {
    return Run("head -c " + SizeOf(data) + " " + kProgram + " | cmp -s - " + Quote(data)) == 0;
}

// bench_update's figure: "... beyond the pauses and the watch polls (W s) F s".
double OursFigure(const std::string& out) {
    const std::string mark = "beyond the pauses and the watch polls (";
    const size_t at = out.find(mark);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t close = out.find(") ", at);
    return close == std::string::npos ? -1 : std::atof(out.c_str() + close + 2);
}

// Seconds from since to the last change of the program partition's storage
// (every erase and write of the interposer and the stand-ins lands there):
// its modification time, which the kernel keeps at its clock tick (a few
// ms). A watch of every change would take the sandbox's one CPU from the
// writer it times, 30,000 times for a program written a page per call.
double LastFlashChangeSince(const std::chrono::system_clock::time_point since) {
    struct stat st {};
    if (stat(kProgramStorage, &st) != 0) {
        return -1;
    }
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::duration<double>(changed - since).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// bench_peer ROUNDS DIR: DIR holds program.img (pages with spare bytes, our
// package's program), program.data (its data alone), peer.swu and
// peer.cert.pem.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_peer ROUNDS DIR\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const std::string dir = argv[2];
    const std::string data = dir + "/program.data";
    const std::string ours = std::string("/host") + BENCH_UPDATE_PATH + " --image " +
                             Quote(dir + "/program.img") + " 64 >/root/peer-ours.txt 2>&1";
    const std::string peer = "/sim/host/swupdate -M -m -H nvr:1.0 -l 3 -i " +
                             Quote(dir + "/peer.swu") + " -k " + Quote(dir + "/peer.cert.pem") +
                             " >/root/peer-swupdate.txt 2>&1";
    const std::string erase = std::string("/sim/host/flash_erase -q ") + kProgram + " 0 0";
    const std::string mtdutils =
        std::string("/sim/host/nandwrite -q -p ") + kProgram + " " + Quote(data);
    const std::string standin = std::string("/usr/sbin/nandwrite -p ") + kProgram + " -g 0 -l " +
                                SizeOf(data) + " -m " + Quote(data) + " >/dev/null";
    const std::string copy = "cp " + Quote(data) + " /root/peer-copy";
    std::map<std::string, std::vector<double>> t;
    for (int r = 1; r <= rounds; ++r) {
        const double o = Timed(ours) < 0 ? -1 : OursFigure(ReadAll("/root/peer-ours.txt"));
        if (o < 0) {
            std::printf("round %d: our update failed or its figure was not proven:\n%s", r,
                        ReadAll("/root/peer-ours.txt").c_str());
            return 1;
        }
        // The partition holds our image now; SWUpdate's handler erases and
        // writes it again, checked by its own digest and then by us.
        const auto peerStart = std::chrono::system_clock::now();
        const double pe = Timed(peer);
        const double p = LastFlashChangeSince(peerStart);
        if (pe < 0 || p <= 0 || !FlashHolds(data)) {
            std::printf("round %d: SWUpdate failed or the flash does not hold the image:\n%s", r,
                        ReadAll("/root/peer-swupdate.txt").c_str());
            return 1;
        }
        const double e1 = Timed(erase);
        const double w1 = Timed(mtdutils);
        if (e1 < 0 || w1 < 0 || !FlashHolds(data)) {
            std::printf("round %d: mtd-utils failed or the flash does not hold the image\n", r);
            return 1;
        }
        const double m = e1 + w1;
        const double e2 = Timed(erase);
        const double w2 = Timed(standin);
        if (e2 < 0 || w2 < 0 || !FlashHolds(data)) {
            std::printf("round %d: the stand-in failed or the flash does not hold the image\n", r);
            return 1;
        }
        const double c = Timed(copy);
        if (c < 0 || Run("cmp -s /root/peer-copy " + Quote(data)) != 0) {
            std::printf("round %d: the copy failed\n", r);
            return 1;
        }
        Run("rm -f /root/peer-copy");
        t[kOurs].push_back(o);
        t[kPeer].push_back(p);
        t[kPeerExit].push_back(pe);
        t[kMtdUtils].push_back(m);
        t[kStandin].push_back(e2 + w2);
        t[kPeerEqual].push_back(p - (w1 - w2));
        t[kCopy].push_back(c);
        std::printf(
            "round %d: ours %.3f s, SWUpdate %.3f s (exit %.3f s), mtd-utils %.3f s, "
            "stand-in %.3f s, cp %.3f s\n",
            r, o, p, pe, m, e2 + w2, c);
        std::fflush(stdout);
    }
    std::printf("\n| 64 MiB, %d rounds | min s | median s | median / ours |\n|---|---|---|---|\n",
                rounds);
    const double base = Median(t[kOurs]);
    for (const char* k : {kOurs, kPeer, kPeerExit, kPeerEqual, kMtdUtils, kStandin, kCopy}) {
        const std::vector<double>& v = t[k];
        std::printf("| %s | %.3f | %.3f | %.2f |\n", k, *std::min_element(v.begin(), v.end()),
                    Median(v), Median(v) / base);
    }
    return 0;
}
