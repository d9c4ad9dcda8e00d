// The sandbox's own cost of what the device flow does most besides its work:
// process starts and /proc lookups (pidof, killall). Each case is measured
// against its reference in the same run, on the same processes:
// - a dynamically linked program's start (this program, doing nothing) with
//   the interposer, and the same start in a mount namespace whose
//   /etc/ld.so.preload is empty; the toolbox's static `true` beside them;
// - busybox `pidof` through the sandbox's /proc, and through a plain procfs
//   of the sandbox's PID namespace mounted over /proc in a mount namespace of
//   its own (the kernel's answer); both must name the same processes.
// Runs inside `sim/devsim run` (see bench/README.md).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStarts = 300;
constexpr int kLookups = 100;
constexpr int kSleepers = 20;  // processes besides the flow's for pidof to scan
constexpr char kEmptyPreload[] = "/tmp/bench-sandbox-preload";

// Runs argv to its end count times; seconds per run, or -1 on a failure.
double PerRun(const std::vector<const char*>& argv, int count, bool quiet) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (quiet) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
            }
            execv(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

// Output of a command line, or "" when it failed.
std::string Output(const char* cmd) {
    std::string out;
    FILE* p = popen(cmd, "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    return pclose(p) == 0 ? out : std::string();
}

// Runs body in a child of a private mount namespace prepared by setup;
// the child's figure comes back through a pipe. -1 on failure.
template <typename Setup, typename Body>
double InNamespace(Setup setup, Body body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double r = -1;
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && setup()) {
            r = body();
        }
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    double r = -1;
    if (read(fds[0], &r, sizeof r) != sizeof r) {
        r = -1;
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

void Row(const char* what, double us, double refUs) {
    if (us < 0 || refUs < 0) {
        std::printf("%-52s failed\n", what);
        return;
    }
    std::printf("%-52s %8.1f us  %8.1f us  %+8.1f us  %5.2f x\n", what, us, refUs, us - refUs,
                us / refUs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        return 0;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "bench_sandbox: cannot find its own program\n");
        return 1;
    }
    self[n] = '\0';
    int rounds = 5;
    if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[2]));
    }

    std::vector<pid_t> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        sleepers.push_back(pid);
    }
    usleep(200000);
    const int empty = open(kEmptyPreload, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    close(empty);
    const auto noPreload = [] {
        return mount(kEmptyPreload, "/etc/ld.so.preload", nullptr, MS_BIND, nullptr) == 0;
    };
    const auto plainProc = [] {
        return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    };

    // The same processes both ways, or the comparison means nothing.
    const char* const pidofCmd = "/bin/pidof sleep";
    const std::string sandboxPids = Output(pidofCmd);
    const std::string kernelPids = [&] {
        std::string out;
        int fds[2];
        if (pipe(fds) != 0) {
            return out;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && plainProc()) {
                const std::string o = Output(pidofCmd);
                (void)!write(fds[1], o.data(), o.size());
            }
            _exit(0);
        }
        close(fds[1]);
        char buf[4096];
        ssize_t r = 0;
        while ((r = read(fds[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(r));
        }
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return out;
    }();
    const auto words = [](const std::string& text) {
        std::vector<std::string> w;
        size_t at = 0;
        while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
            const size_t end = std::min(text.find_first_of(" \n", at), text.size());
            w.push_back(text.substr(at, end - at));
            at = end;
        }
        std::sort(w.begin(), w.end());
        return w;
    };
    if (words(sandboxPids) != words(kernelPids) || words(sandboxPids).size() != kSleepers) {
        std::fprintf(stderr, "bench_sandbox: pidof differs: sandbox '%s', kernel '%s'\n",
                     sandboxPids.c_str(), kernelPids.c_str());
        return 1;
    }

    const std::vector<const char*> dyn = {self, "--child", nullptr};
    const std::vector<const char*> pidof = {"/bin/pidof", "sleep", nullptr};
    const std::vector<const char*> stat = {"/bin/true", nullptr};
    std::printf("%d rounds; per start or lookup: sandbox, reference, difference, ratio\n", rounds);
    for (int r = 0; r < rounds; ++r) {
        const double dynIn = PerRun(dyn, kStarts, false);
        const double dynOut = InNamespace(noPreload, [&] { return PerRun(dyn, kStarts, false); });
        const double statIn = PerRun(stat, kStarts, false);
        const double pidofIn = PerRun(pidof, kLookups, true);
        const double pidofOut =
            InNamespace(plainProc, [&] { return PerRun(pidof, kLookups, true); });
        std::printf("round %d\n", r + 1);
        Row("  dynamic start: interposer / none", dynIn * 1e6, dynOut * 1e6);
        Row("  static toolbox `true` / dynamic start, none", statIn * 1e6, dynOut * 1e6);
        Row("  pidof (22+ processes): sandbox /proc / kernel's", pidofIn * 1e6, pidofOut * 1e6);
    }
    for (pid_t p : sleepers) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    unlink(kEmptyPreload);
    return 0;
}
