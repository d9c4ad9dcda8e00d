// The sandbox's init (PID 1 of its PID namespace): builds and enters the
// root, starts the /proc server, the recorder's services and the command,
// records the signals it receives and the services' stops, and ends the run
// when the command ends or --timeout strikes: every other process of the
// sandbox is killed, and with --keep its files are kept.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/launcher.h"
#include "sim/powercut.h"

namespace devsim {
namespace {

void RecordSignal(int sig, siginfo_t* info, void*) {
    const char* event = InitSignalEvent(sig);
    if (event == nullptr ||
        (info->si_code == SI_QUEUE && info->si_value.sival_int == kSenderRecordedSignal)) {
        return;
    }
    char text[32];
    const size_t n = std::strlen(event);
    std::memcpy(text, event, n);
    text[n] = '\n';
    const int saved = errno;
    const int fd = open(kEventsFile, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, text, n + 1);
        close(fd);
    }
    errno = saved;
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGKILL:
            return "SIGKILL";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGABRT:
            return "SIGABRT";
        case SIGSEGV:
            return "SIGSEGV";
        default:
            return "SIGNAL";
    }
}

void ResetSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
        signal(s, SIG_DFL);
    }
}

std::string Environment(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::vector<std::string> CommandEnvironment() {
    std::vector<std::string> env = {"PATH=/bin:/sbin:/usr/bin:/usr/sbin", "HOME=/root", "USER=root",
                                    "LOGNAME=root", "SHELL=/bin/sh"};
    // The test tooling's scratch files go to the disk, not to the device's
    // RAM, whose room tests measure: GoogleTest's captured output and the
    // ThreadSanitizer runtime's 512 KiB pattern file, which it holds open
    // (unlinked) for its process's life and which alone fills a small /tmp.
    env.push_back("TEST_TMPDIR=/var/tmp");
    if (!Environment("TERM").empty()) {
        env.push_back("TERM=" + Environment("TERM"));
    }
    // Sanitizer and test settings pass through; the interposer is preloaded
    // ahead of the sanitizer runtime, which must not object to that.
    std::string asan = Environment("ASAN_OPTIONS");
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    env.push_back("ASAN_OPTIONS=" + asan);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        for (const char* prefix : {"UBSAN_", "LSAN_", "TSAN_", "GTEST_", "TZ="}) {
            if (v.compare(0, std::strlen(prefix), prefix) == 0) {
                env.push_back(v);
            }
        }
    }
    return env;
}

pid_t Spawn(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd,
            bool newSession, int readyFd = -1) {
    std::vector<std::string> env = CommandEnvironment();
    if (readyFd >= 0) {
        env.push_back(std::string(kServiceReadyEnv) + "=3");
    }
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    ResetSignals();
    if (newSession) {
        setsid();
    }
    if (chdir(cwd.c_str()) != 0) {
        (void)!chdir("/");
    }
    // Nothing of the host's session reaches the device's processes: 0, 1 and
    // 2 only (a service keeps its readiness pipe as 3).
    int first = 3;
    if (readyFd >= 0) {
        if (readyFd == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(readyFd, 3);  // the copy is not close-on-exec
        }
        first = 4;
    }
    close_range(static_cast<unsigned>(first), ~0U, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    environ = envp.data();
    execvp(path.c_str(), args.data());
    std::fprintf(stderr, "devsim: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(127);
}

// A power cut or a reset inside: the run's status, and devsim says so.
int EndOfRun(const Options& o, int sig) {
    if (sig == SIGRTMIN + kPowerCutSignalOffset) {
        std::fprintf(stderr, "devsim: power cut (--cut %s); the sandbox is off\n", o.cut.c_str());
        return kExitPowerCut;
    }
    std::fprintf(stderr, "devsim: reset requested inside; the run ends\n");
    return kExitRestart;
}

}  // namespace

int ExitCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

int InitMain(Options& o) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(o.parentPipeWrite);
    pollfd pf{o.parentPipe, POLLIN, 0};
    if (poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLIN)) != 0) {
        _exit(kExitSetup);  // the launcher is already gone
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0) {
        DieErrno("namespaces");
    }
    prctl(PR_SET_NAME, "init");
    const std::string root = MountRootTmpfs(o);
    BuildRoot(o, root);
    ShareHostTrees(o, root);
    const int procFd = MountRealProc(root);
    const FuseFds fuse = PivotInto(root);
    MountProcFs(fuse.proc);
    MountNodeFs(fuse.nodes);
    LoopbackUp();
    if (o.netReady[1] >= 0) {
        // The launcher starts the servers in this network now; the command
        // waits for them. No answer: the launcher failed and says why.
        close(o.netReady[0]);
        close(o.serversUp[1]);
        char go = 0;
        if (write(o.netReady[1], "r", 1) != 1 || read(o.serversUp[0], &go, 1) != 1) {
            _exit(kExitSetup);
        }
        close(o.netReady[1]);
        close(o.serversUp[0]);
    }
    sethostname("nvr", 3);
    if (o.pin) {
        PinToOneCpu();
    }

    struct sigaction sa {};
    sa.sa_sigaction = RecordSignal;
    sa.sa_flags = SA_SIGINFO;
    // One record at a time, in the order the signals are taken.
    constexpr int kRecorded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR};
    sigemptyset(&sa.sa_mask);
    for (int s : kRecorded) {
        sigaddset(&sa.sa_mask, s);
    }
    for (int s : kRecorded) {
        sigaction(s, &sa, nullptr);
    }
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    // Children and the launcher's "time is up" are taken with sigwaitinfo,
    // so neither can slip in between a look and the wait.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    sigaddset(&waitSet, SIGCHLD);
    sigaddset(&waitSet, SIGRTMIN + kTimeoutSignalOffset);
    sigaddset(&waitSet, SIGRTMIN + kPowerCutSignalOffset);
    sigaddset(&waitSet, SIGRTMIN + kResetSignalOffset);
    sigprocmask(SIG_SETMASK, &waitSet, nullptr);

    const pid_t fusePid = fork();
    if (fusePid == 0) {
        RunProcFs(fuse.proc, procFd, fuse.nodes);
    }
    close(fuse.proc);
    close(fuse.nodes);
    close(procFd);
    BindNodes();

    // The recorder's services are up (postgres with its pid file) before
    // anyone can log in: the command starts once each has said so, or died.
    std::map<pid_t, std::string> services;
    std::vector<int> ready;
    for (const char* s : kServices) {
        const std::string path = std::string("/sim/bin/") + s;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            DieErrno("pipe");
        }
        services[Spawn(path, {s}, "/", true, p[1])] = s;
        close(p[1]);
        ready.push_back(p[0]);
    }
    for (const int fd : ready) {
        char byte;
        while (read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
        close(fd);
    }

    std::vector<std::string> argv = o.command;
    if (o.shell) {
        argv = {"/bin/sh"};
    }
    const std::string inside = InsidePath(o, o.cwd);
    const std::string cwd = IsDir(inside) ? inside : "/";
    const pid_t cmdPid = Spawn(argv[0], argv, cwd, false);
    // The command's time counts from its start: building the root and
    // starting the servers take longer on a loaded host.
    if (o.timeout > 0) {
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGRTMIN + kTimeoutSignalOffset;
        timer_t timer{};
        itimerspec limit{};
        limit.it_value.tv_sec = o.timeout;
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0 ||
            timer_settime(timer, 0, &limit, nullptr) != 0) {
            DieErrno("timer");
        }
    }

    int result = 1;
    for (bool done = false; !done;) {
        // Look before reaping, so that a service's stop is on record by the
        // time anyone can see the process gone.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
            if (errno == ECHILD) {
                break;
            }
            continue;
        }
        if (info.si_pid != 0) {
            const auto seen = services.find(info.si_pid);
            if (seen != services.end()) {
                const std::string how = info.si_code == CLD_EXITED
                                            ? "exit " + std::to_string(info.si_status)
                                            : SignalName(info.si_status);
                Event("stop " + seen->second + " " + how);
                services.erase(seen);
            }
            int status = 0;
            if (waitpid(info.si_pid, &status, 0) == cmdPid) {
                result = ExitCode(status);
                done = true;
                // A command killed by a cut or a reset: that is how the run ended.
                sigset_t ends;
                sigemptyset(&ends);
                sigaddset(&ends, SIGRTMIN + kPowerCutSignalOffset);
                sigaddset(&ends, SIGRTMIN + kResetSignalOffset);
                const timespec now{0, 0};
                siginfo_t end{};
                const int sig = sigtimedwait(&ends, &end, &now);
                if (sig > 0) {
                    result = EndOfRun(o, sig);
                }
            }
            continue;
        }
        // Nothing to reap: wait for a child's end or the time limit. The
        // recorded signals interrupt the wait and it starts again.
        siginfo_t si{};
        const int sig = sigwaitinfo(&waitSet, &si);
        if (sig == SIGRTMIN + kTimeoutSignalOffset && si.si_code == SI_TIMER) {
            std::fprintf(stderr, "devsim: command outlived --timeout %d\n", o.timeout);
            Event("devsim timeout");
            result = kExitTimeout;
            done = true;
        } else if ((sig == SIGRTMIN + kPowerCutSignalOffset ||
                    sig == SIGRTMIN + kResetSignalOffset) &&
                   si.si_code == SI_QUEUE) {
            result = EndOfRun(o, sig);
            done = true;
        }
    }
    // The command's end ends the run: nothing of it may outlive the sandbox.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    if (o.keepFd >= 0) {
        KeepTree(o.keepFd);
    }
    return result;
}

}  // namespace devsim
