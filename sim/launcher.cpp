// devsim-launch: builds a fresh simulated recorder in new mount, PID, network,
// UTS and IPC namespaces on a tmpfs root, runs one command inside as root and
// returns its exit status. Started by sim/devsim; see sim/README.md. This
// file holds the command line and the host's side of a run: the sandbox's
// init is started in its namespaces, watched for --timeout and killed with
// the launcher.
#include "sim/launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using devsim::Die;
using devsim::DieErrno;
using devsim::Dirname;
using devsim::kExitTimeout;
using devsim::Options;
using devsim::RealPath;

// Beyond --timeout: the sandbox's setup on a loaded host and keeping its files.
constexpr int kTimeoutBackstop = 30;

constexpr char kUsage[] =
    "usage: devsim run [--board DIR] [--keep DIR] [--tool PATH] [--timeout SECONDS]\n"
    "                  [--simdir DIR] [--serve DIR] [--net DIR --addr A.B.C.D] [--no-pin]\n"
    "                  [--resume-from KEPT] [--cut PATTERN [--cut-nth N] [--cut-within]]\n"
    "                  -- COMMAND [ARG...]\n"
    "       devsim shell [--board DIR] [--tool PATH] [--simdir DIR] [--serve DIR]\n"
    "       devsim boot-check KEPT [--vars] [--env-before DIR] [--image PART=FILE...]\n";

void ParseArgs(int argc, char** argv, Options& o) {
    int i = 1;
    auto value = [&](const char* opt) -> std::string {
        if (i + 1 >= argc) {
            Die(std::string(opt) + " needs a value\n" + kUsage);
        }
        return argv[++i];
    };
    // A decimal option value within [low, high].
    auto number = [&](const char* opt, long low, long high) {
        const std::string t = value(opt);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(t.c_str(), &end, 10);
        if (end == t.c_str() || *end != '\0' || errno != 0 || v < low || v > high) {
            Die(std::string("bad ") + opt + " " + t);
        }
        return v;
    };
    std::string mode;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--repo") {
            o.repo = value("--repo");
        } else if (a == "--simdir") {
            o.simdir = value("--simdir");
        } else if (a == "--board") {
            o.board = value("--board");
        } else if (a == "--keep") {
            o.keep = value("--keep");
        } else if (a == "--tool") {
            o.tool = value("--tool");
        } else if (a == "--timeout") {
            o.timeout = static_cast<int>(number("--timeout", 0, 86400));
        } else if (a == "--resume-from") {
            o.resume = value("--resume-from");
        } else if (a == "--cut") {
            o.cut = value("--cut");
        } else if (a == "--cut-nth") {
            o.cutNth = number("--cut-nth", 1, LONG_MAX);
        } else if (a == "--cut-within") {
            o.cutWithin = true;
        } else if (a == "--serve") {
            o.serve = value("--serve");
        } else if (a == "--net") {
            o.net = value("--net");
        } else if (a == "--addr") {
            o.addr = value("--addr");
        } else if (a == "--no-pin") {
            o.pin = false;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (mode.empty() && (a == "run" || a == "shell")) {
            mode = a;
        } else {
            Die("unknown argument " + a + "\n" + kUsage);
        }
    }
    for (; i < argc; ++i) {
        o.command.emplace_back(argv[i]);
    }
    if (mode.empty()) {
        Die(std::string("run or shell?\n") + kUsage);
    }
    o.shell = mode == "shell";
    if (!o.shell && o.command.empty()) {
        Die(std::string("no command\n") + kUsage);
    }
}

// Waits for the sandbox's init and watches the launcher's own signals; the
// run's exit status. Init ends an overlong command itself (timed from the
// command's start); a run that goes on long past that is killed here.
int WaitForInit(pid_t init, const Options& o, const sigset_t& set) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    for (;;) {
        timespec wait{1, 0};
        siginfo_t info{};
        const int sig = sigtimedwait(&set, &info, &wait);
        int status = 0;
        const pid_t done = waitpid(init, &status, WNOHANG);
        if (done == init) {
            // Init handles SIGHUP and SIGINT itself; dying of them is the
            // kernel's answer to a reboot system call inside (restart, halt).
            if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGHUP || WTERMSIG(status) == SIGINT)) {
                std::fprintf(stderr,
                             "devsim: reboot system call (%s) inside; the sandbox is gone\n",
                             WTERMSIG(status) == SIGHUP ? "restart" : "halt or power off");
            }
            if (killed) {
                std::fprintf(stderr, "devsim: run outlived --timeout %d by %d s\n", o.timeout,
                             kTimeoutBackstop);
                return kExitTimeout;
            }
            return devsim::ExitCode(status);
        }
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
            if (o.shell && (sig == SIGINT || sig == SIGQUIT)) {
                continue;  // meant for the shell inside
            }
            kill(init, SIGKILL);
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (o.timeout > 0 && !killed && now.tv_sec - start.tv_sec >= o.timeout + kTimeoutBackstop) {
            killed = true;
            kill(init, SIGKILL);
        }
    }
}

// A launcher that is killed cannot remove the run's /mnt/usb directory: a
// child of it does, once the launcher's end of the alive pipe has closed.
// In a session of its own, so that a kill of the launcher's whole process
// group (a test runner's, a shell's) spares it.
void StartUsbReaper(const std::string& usb, const int (&alive)[2]) {
    if (fork() != 0) {
        return;
    }
    setsid();
    close(alive[1]);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2}) {
        dup2(null, fd);
    }
    for (char c = 0;;) {
        const ssize_t n = read(alive[0], &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    devsim::RemoveTree(usb);
    _exit(0);
}

// Starts the sandbox's init: PID 1 of a new PID namespace, which makes its
// other namespaces itself. (One clone() with all the flags would do, but
// user-mode emulators, the armhf build's runs, refuse namespace flags in
// clone().) A thread of its own takes the new PID namespace and forks, so
// that the launcher's other children (the servers) stay in the host's; it
// lives as long as the launcher, since init's parent-death signal is bound
// to it. -1 with errno on failure.
pid_t StartInit(Options& o) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return -1;
    }
    std::thread([&o, result] {
        pid_t pid = -1;
        if (unshare(CLONE_NEWPID) == 0) {
            pid = fork();
        }
        if (pid == 0) {
            close(result[0]);
            close(result[1]);
            _exit(devsim::InitMain(o));
        }
        const int answer[2] = {pid, pid < 0 ? errno : 0};
        (void)!write(result[1], answer, sizeof answer);
        for (;;) {
            pause();
        }
    }).detach();
    int answer[2] = {-1, EPIPE};
    if (read(result[0], answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
        answer[0] = -1;
    }
    close(result[0]);
    errno = answer[1];
    return answer[0];
}

}  // namespace

int main(int argc, char** argv) {
    // boot-check reads a kept tree on the host: no sandbox, no root needed.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (std::string(argv[i]) == "boot-check") {
            return devsim::BootCheckMain(argc - i, argv + i);
        }
    }
    Options o;
    ParseArgs(argc, argv, o);
    if (geteuid() != 0) {
        Die("needs root (namespaces, mounts)");
    }
    const std::string self = RealPath("/proc/self/exe");
    const std::string ownDir = Dirname(self);
    if (!o.simdir.empty() && RealPath(o.simdir) != ownDir) {
        Die("--simdir " + o.simdir + " does not hold this launcher");
    }
    o.simdir = ownDir;
    if (o.repo.empty()) {
        o.repo = Dirname(Dirname(ownDir));
    }
    o.repo = RealPath(o.repo);
    o.tool = RealPath(o.tool.empty() ? Dirname(ownDir) + "/update" : o.tool);
    if (access(o.tool.c_str(), X_OK) != 0) {
        Die("tool " + o.tool + " is not executable");
    }
    if (!o.board.empty()) {
        o.board = RealPath(o.board);
    }
    if (!o.resume.empty()) {
        o.resume = RealPath(o.resume);
        if (!devsim::IsDir(o.resume + "/dev") || !devsim::IsDir(o.resume + "/sim")) {
            Die("--resume-from " + o.resume + " is no kept sandbox (no dev, no sim)");
        }
    }
    if (o.cut.empty() && (o.cutNth != 1 || o.cutWithin)) {
        Die("--cut-nth and --cut-within need --cut");
    }
    if (!o.serve.empty()) {
        o.serve = RealPath(o.serve);
        if (!devsim::IsDir(o.serve) || o.serve.find_first_of("\"\\\n;{}$") != std::string::npos) {
            Die("--serve " + o.serve + " is no directory, or its name holds \", \\, ;, {, } or $");
        }
        devsim::CheckServePrograms();
    }
    if (!o.net.empty()) {
        o.net = RealPath(o.net);
        devsim::CheckNetOptions(o);
    }
    for (const char* b : {"/usr/bin/busybox", "/bin/busybox"}) {
        if (o.busybox.empty() && access(b, X_OK) == 0) {
            o.busybox = RealPath(b);
        }
    }
    if (o.busybox.empty()) {
        Die("busybox-static is not installed (scripts/install-deps.sh)");
    }
    o.applets = devsim::CaptureLines({o.busybox, "--list"});
    char cwd[PATH_MAX];
    o.cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (!o.command.empty() && o.command[0].find('/') != std::string::npos &&
        o.command[0][0] != '/') {
        o.command[0] = RealPath(o.command[0]);
    }
    if (!o.keep.empty()) {
        devsim::MkdirP(o.keep);
        o.keepFd = open(o.keep.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (o.keepFd < 0) {
            DieErrno("open " + o.keep);
        }
    }
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        DieErrno("pipe");
    }
    o.parentPipe = alive[0];
    o.parentPipeWrite = alive[1];

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&set, s);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);

    const bool joins = !o.serve.empty() || !o.net.empty();
    if (joins && (pipe2(o.netReady, O_CLOEXEC) != 0 || pipe2(o.serversUp, O_CLOEXEC))) {
        DieErrno("pipe");
    }
    o.usb = devsim::MakeUsbDir();
    StartUsbReaper(o.usb, alive);
    const pid_t init = StartInit(o);
    if (init < 0) {
        const int err = errno;
        devsim::RemoveTree(o.usb);
        errno = err;
        DieErrno("start init");
    }
    close(alive[0]);
    std::vector<pid_t> servers;
    if (joins) {
        close(o.netReady[1]);
        close(o.serversUp[0]);
        char ready = 0;
        // Nothing to read: init ended during its setup, and says why.
        if (read(o.netReady[0], &ready, 1) == 1) {
            std::string error;
            if (!o.net.empty()) {
                devsim::JoinNetwork(o, init, error);
            }
            if (error.empty() && !o.serve.empty()) {
                servers = devsim::StartServers(o, init, error);
            }
            if (!error.empty()) {
                kill(init, SIGKILL);
                waitpid(init, nullptr, 0);
                devsim::RemoveTree(o.usb);
                Die(error);
            }
            (void)!write(o.serversUp[1], "g", 1);
        }
        close(o.serversUp[1]);
    }
    const int result = WaitForInit(init, o, set);
    devsim::StopServers(servers);
    devsim::RemoveTree(o.usb);
    return result;
}
