// A complete two-stage update of a 16 MiB and a 64 MiB package inside the
// sandbox: `update -local /mnt/usb all -wait` of a signed, encrypted package
// that pkgtool builds with this project's update as its tool. Measures the
// wall time, the time beyond the tool's fixed pauses, the peak resident
// memory of every update process of the run and the peak use of /tmp.
// Runs inside `sim/devsim run` (see bench/README.md).
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kSpare = 64;
constexpr size_t kPage = 2048 + kSpare;  // the program image holds pages with spare bytes
constexpr char kProgramDevice[] = "/dev/mtd5";
constexpr char kProgramSpare[] = "/sim/oob/mtd5";
// The fixed pauses of a local -wait run, per stage: PrepareRamTools' final
// 1 s, StopServices' 3 s and 1 s.
constexpr double kFixedPauses = 2 * (1 + 3 + 1);

int Run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The sampler reads a procfs of its own: the sandbox's /proc is a FUSE
// server on the sandbox's one CPU, where 2 ms samples would take about a
// quarter of the CPU from the update they measure. /proc when it cannot be
// mounted.
constexpr char kSamplerProc[] = "/root/bench-proc";
std::string gProc = "/proc";

void MountSamplerProc() {
    mkdir(kSamplerProc, 0755);
    if (mount("proc", kSamplerProc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        gProc = kSamplerProc;
    }
}

std::string Exe(const std::string& pid) {
    std::array<char, 256> buf{};
    const ssize_t n = readlink((gProc + "/" + pid + "/exe").c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

struct ResidentKiB {
    long HighWater = -1;  // VmHWM: every resident page, RAM files' included
    long Own = -1;        // RssAnon + RssFile now: without pages of RAM files
};

// Pages of RAM files a process maps (the package in /tmp, the sandbox's
// flash storage its interposer keeps mapped) are RAM the files already hold,
// not the process's own: the second figure leaves them out.
ResidentKiB ResidentOf(const std::string& pid) {
    ResidentKiB r;
    long anon = -1;
    long file = -1;
    std::ifstream in(gProc + "/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            r.HighWater = std::stol(line.substr(6));
        } else if (line.rfind("RssAnon:", 0) == 0) {
            anon = std::stol(line.substr(8));
        } else if (line.rfind("RssFile:", 0) == 0) {
            file = std::stol(line.substr(8));
        }
    }
    if (anon >= 0 && file >= 0) {
        r.Own = anon + file;
    }
    return r;
}

std::string ParentPid(const std::string& pid) {
    std::ifstream in(gProc + "/" + pid + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t close = text.rfind(')');  // the name may hold spaces and parentheses
    std::istringstream rest(close == std::string::npos ? std::string() : text.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    return ppid;
}

// Stage 2 is the /tmp/busybox process whose command line holds -loop and
// whose parent is not stage 2 itself: its applets' command lines do not hold
// -loop, but a child it forks does until that child's exec. Right after an
// exec a process's command line reads empty for a moment: Unknown then, to
// be looked at again at the next sample.
enum class Role { Unknown, StageTwo, Other };

Role RoleOf(const std::string& pid) {
    std::ifstream in(gProc + "/" + pid + "/cmdline");
    bool any = false;
    bool loop = false;
    for (std::string word; std::getline(in, word, '\0');) {
        any = true;
        loop = loop || word == "-loop";
    }
    if (!any) {
        return Role::Unknown;
    }
    if (!loop) {
        return Role::Other;
    }
    const std::string ppid = ParentPid(pid);
    if (ppid.empty()) {
        return Role::Unknown;  // gone meanwhile
    }
    return Exe(ppid) == "/tmp/busybox" ? Role::Other : Role::StageTwo;
}

struct Sample {
    std::map<std::string, long> PeakKiB;     // by executable: the highest of its processes
    std::map<std::string, long> OwnPeakKiB;  // the same, without RAM files' pages, sampled
    long TmpPeakKiB = 0;
    std::vector<double> RateWrites;  // seconds since start of each progress-file change
    double StageTwoLastSeen = -1;    // seconds since start
    double StageTwoGone = -1;        // the first sample after it that did not see it
    double LongestGap = 0;           // the longest time between two samples
    int StageTwoPids = 0;            // distinct processes taken for stage 2
};

// Samples the update processes' high-water marks and /tmp's use until stop.
void Sampler(std::atomic<bool>& stop, Sample& s, Clock::time_point start) {
    std::map<std::string, Role> roles;  // /tmp/busybox processes by pid
    double previous = 0;
    while (!stop.load()) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        s.LongestGap = std::max(s.LongestGap, now - previous);
        previous = now;
        bool seen = false;
        DIR* d = opendir(gProc.c_str());
        for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            const std::string pid = e->d_name;
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string exe = Exe(pid);
            if (exe == "/tmp/memupdate" || exe == "/tmp/busybox" || exe == "/usr/bin/update") {
                const ResidentKiB kib = ResidentOf(pid);
                s.PeakKiB[exe] = std::max(s.PeakKiB[exe], kib.HighWater);
                s.OwnPeakKiB[exe] = std::max(s.OwnPeakKiB[exe], kib.Own);
                if (exe == "/tmp/busybox") {
                    Role& role = roles[pid];
                    if (role == Role::Unknown) {
                        role = RoleOf(pid);
                        s.StageTwoPids += role == Role::StageTwo ? 1 : 0;
                    }
                    if (role == Role::StageTwo) {
                        s.StageTwoLastSeen = now;
                        seen = true;
                    }
                }
            }
        }
        if (d != nullptr) {
            closedir(d);
        }
        if (!seen && s.StageTwoLastSeen >= 0 && s.StageTwoGone < s.StageTwoLastSeen) {
            s.StageTwoGone = now;
        }
        struct statfs fs {};
        if (statfs("/tmp", &fs) == 0) {
            const long used = static_cast<long>((fs.f_blocks - fs.f_bfree) * fs.f_bsize / 1024);
            s.TmpPeakKiB = std::max(s.TmpPeakKiB, used);
        }
        usleep(2000);
    }
}

// The time of every completed write of the progress file (both stages write
// it once per value) until the watch descriptor is closed.
void RateWatcher(int fd, Sample& s, Clock::time_point start) {
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
            if ((e->mask & IN_CLOSE_WRITE) != 0) {
                s.RateWrites.push_back(t);
            }
            if ((e->mask & IN_IGNORED) != 0) {
                return;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

// Why the samples cannot tell work from waits, or empty when they can: one
// stage 2 seen, its exit timed within a few samples, each stage's wait within
// one watch poll.
std::string Unproven(const Sample& s, double stage_one_wait, double stage_two_wait) {
    constexpr double kExitUncertainty = 0.05;  // seconds between the last sample and the next
    constexpr double kPoll = 1.0;
    constexpr double kPollSlack = 0.2;  // a poll's own work and scheduling
    char why[160];
    if (s.StageTwoPids != 1) {
        std::snprintf(why, sizeof why, "%d processes were taken for stage 2", s.StageTwoPids);
    } else if (s.StageTwoGone < 0) {
        std::snprintf(why, sizeof why, "no sample saw stage 2 gone before the end");
    } else if (s.StageTwoGone - s.StageTwoLastSeen > kExitUncertainty) {
        std::snprintf(why, sizeof why, "stage 2's exit is known only within %.3f s",
                      s.StageTwoGone - s.StageTwoLastSeen);
    } else if (stage_two_wait < 0 || stage_two_wait > kPoll + kPollSlack) {
        std::snprintf(why, sizeof why, "stage 2's wait came out as %.3f s", stage_two_wait);
    } else if (stage_one_wait < 0 || stage_one_wait > kPoll + kPollSlack) {
        std::snprintf(why, sizeof why, "stage 1's wait came out as %.3f s", stage_one_wait);
    } else {
        return {};
    }
    return why;
}

// True when the program partition holds the image's pages (their data;
// the spare bytes as /sim/oob holds them).
bool ProgramOnFlash(const std::string& image) {
    std::ifstream img(image, std::ios::binary);
    std::ifstream flash(kProgramDevice, std::ios::binary);
    std::ifstream spare(kProgramSpare, std::ios::binary);
    std::string record(kPage, '\0');
    std::string data(kPage - kSpare, '\0');
    std::string oob(kSpare, '\0');
    while (img.read(record.data(), static_cast<std::streamsize>(record.size()))) {
        if (!flash.read(data.data(), static_cast<std::streamsize>(data.size())) ||
            !spare.read(oob.data(), static_cast<std::streamsize>(oob.size())) ||
            record.compare(0, data.size(), data) != 0 ||
            record.compare(data.size(), oob.size(), oob) != 0) {
            return false;
        }
    }
    return img.gcount() == 0;
}

// image: a program image of pages with spare bytes to install, or empty
// for one of random bytes that fills the package to package_mib.
bool Bench(size_t package_mib, const std::string& pkgtool, const std::string& image) {
    Run("rm -rf /tmp/* /var/runtime/log/update_record.log; mkdir -p /root/bench");
    Run("head -c " + std::to_string(kMiB) + " /dev/urandom > /root/bench/uImage");
    if (image.empty()) {
        const size_t pages = (package_mib * kMiB - 2 * kMiB) / kPage;
        Run("head -c " + std::to_string(pages * kPage) + " /dev/urandom > /root/bench/program.img");
    } else if (Run("cp '" + image + "' /root/bench/program.img") != 0) {
        return false;
    }
    if (Run(pkgtool + " build -o /mnt/usb/Program.bin --inner TQKDV300R003B04 --pub A1204 "
                      "--field4 bench --compat 'QKD-K400-T8-B' --kernel /root/bench/uImage "
                      "--program /root/bench/program.img --tool /usr/bin/update --encrypt "
                      "--layout 9 --key /root/bench/key >/dev/null") != 0) {
        return false;
    }
    struct stat st {};
    stat("/mnt/usb/Program.bin", &st);
    const long package_kib = static_cast<long>(st.st_size / 1024);
    stat("/usr/bin/update", &st);
    const long tool_kib = static_cast<long>(st.st_size / 1024);

    // Reference in the same run: one plain copy of the package into /tmp,
    // the least any update that moves it into RAM must do.
    const Clock::time_point ref_start = Clock::now();
    Run("cp /mnt/usb/Program.bin /tmp/reference.bin");
    const double reference = std::chrono::duration<double>(Clock::now() - ref_start).count();
    Run("rm -f /tmp/reference.bin");

    Sample s;
    std::atomic<bool> stop{false};
    std::ofstream("/tmp/update_rate.log").flush();
    const int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, "/tmp/update_rate.log", IN_CLOSE_WRITE);
    const Clock::time_point start = Clock::now();
    std::thread sampler(Sampler, std::ref(stop), std::ref(s), start);
    std::thread rates(RateWatcher, watch, std::ref(s), start);
    const int rc =
        Run("/usr/bin/update -local /mnt/usb all -wait >/root/bench/out.txt 2>&1 "
            "</dev/null");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    sampler.join();
    inotify_rm_watch(watch, 1);
    rates.join();
    close(watch);
    if (rc != 0) {
        std::printf("update failed: %d (see /root/bench/out.txt)\n", rc);
        return false;
    }
    if (!ProgramOnFlash("/root/bench/program.img")) {
        std::printf("the program partition does not hold the image after the update\n");
        return false;
    }
    // Each stage's watch notices progress 100 at its next one-second poll:
    // stage 1's wait runs from its last progress write to the end, stage 2's
    // from its last progress write to its exit (the last sample that saw it).
    // Stage 1's work after stage 2 (the link renamed back, /tmp cleaned) is
    // work, not wait.
    const std::vector<double>& t = s.RateWrites;
    const auto before_exit = std::upper_bound(t.begin(), t.end(), s.StageTwoLastSeen) - t.begin();
    if (t.empty() || before_exit == 0) {
        std::printf("stage 2's exit or the progress writes were not seen\n");
        return false;
    }
    const double stage_two_wait = s.StageTwoLastSeen - t[before_exit - 1];
    const double stage_one_wait = wall - t.back();
    const std::string unproven = Unproven(s, stage_one_wait, stage_two_wait);
    if (!unproven.empty()) {
        std::printf("the samples do not prove the split of work and waits: %s\n", unproven.c_str());
        return false;
    }
    const double watch_waits = stage_one_wait + stage_two_wait;
    std::printf(
        "%zu MiB package (%ld KiB, tool %ld KiB): wall %.2f s, beyond the fixed pauses "
        "(%.0f s) %.2f s, beyond the pauses and the watch polls (%.2f s) %.2f s\n",
        package_mib, package_kib, tool_kib, wall, kFixedPauses, wall - kFixedPauses, watch_waits,
        wall - kFixedPauses - watch_waits);
    std::printf("  reference: cp of the package into /tmp %.2f s\n", reference);
    for (const auto& [exe, kib] : s.PeakKiB) {
        std::printf(
            "  peak resident %-16s %ld KiB (own, RAM files' pages left out, sampled: %ld "
            "KiB)\n",
            exe.c_str(), kib, s.OwnPeakKiB[exe]);
    }
    std::printf("  peak /tmp use %ld KiB (package + two tool copies: %ld KiB)\n", s.TmpPeakKiB,
                package_kib + 2 * tool_kib);
    return true;
}

}  // namespace

// bench_update [--rounds N] [--image FILE] [MIB...]: each package size
// (default 16 and 64) N times (default 1), the program pages random or
// FILE's; any run whose samples cannot prove its figure, or whose flash does
// not hold the image afterwards, ends the benchmark with status 1.
int main(int argc, char** argv) {
    int rounds = 1;
    std::vector<size_t> sizes;
    std::string image;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--image" && i + 1 < argc) {
            image = argv[++i];
        } else if (arg.find_first_not_of("0123456789") == std::string::npos) {
            sizes.push_back(std::stoul(arg));
        } else {
            std::fprintf(stderr, "usage: bench_update [--rounds N] [--image FILE] [MIB...]\n");
            return 2;
        }
    }
    if (sizes.empty()) {
        sizes = {16, 64};
    }
    MountSamplerProc();
    const std::string pkgtool = std::string("/host") + BENCH_PKGTOOL_PATH;
    if (Run(pkgtool + " keygen --bits 2048 --out /root/bench-key >/dev/null") != 0 ||
        Run("mkdir -p /root/bench && mv /root/bench-key /root/bench/key && "
            "mv /root/bench-key.pub /root/bench/key.pub && cp /root/bench/key.pub /.pub_key") !=
            0) {
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t mib : sizes) {
            std::ofstream("/program/.version")
                << "PUB:A1203\nNEW:A1203\nINN:TQKDV300R003B03\nBUILD:2024-03-18 10:22:33\n";
            if (!Bench(mib, pkgtool, image)) {
                return 1;
            }
        }
    }
    return 0;
}
