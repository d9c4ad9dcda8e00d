/*
 * Runs the rehearsal's commands as child processes and works to keep them and the work folder from
 * outliving the program. PkgRunChild puts each child in its own group and records it in two
 * places: g_children, which the signal handler reads, and a pipe to a forked reaper. The reaper
 * learns of the program's end, however it comes, when the pipe closes. PkgMakeRunDir comes before
 * the children and PkgEndRun after them.
 */
#include "tools/pkgtool/rehearse_run.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "runtime/fd.h"
#include "runtime/io.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Children at once: the sandboxes of --all-layouts and a few short commands.
constexpr size_t kMaxChildren = 64;
// How long the reaper gives the sandboxes to take themselves down.
constexpr auto kReaperGrace = std::chrono::seconds(30);

std::atomic<int> g_signal{0};
// The group leader's pid for each running child, 0 for a free slot. Atomics, since the handler may
// read while threads write.
std::array<std::atomic<pid_t>, kMaxChildren> g_children{};
int g_reaper_pipe = -1;  // set before any thread starts
pid_t g_reaper = -1;

// A child's group started or ended, for the reaper: '+' or '-', then the pid.
struct ReaperNote {
    char Op;
    int32_t Group;
} __attribute__((packed));

void TellReaper(char op, pid_t group) {
    if (g_reaper_pipe >= 0) {
        const ReaperNote note{op, group};
        (void)!write(g_reaper_pipe, &note, sizeof note);  // atomic: below PIPE_BUF
    }
}

void OnStopSignal(int sig) {
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    for (const std::atomic<pid_t>& child : g_children) {
        if (const pid_t pid = child.load(); pid > 0) {
            kill(-pid, SIGTERM);
        }
    }
}

[[noreturn]] void Reap(int notes, const std::string& run_dir) {
    // Otherwise a hangup or interrupt could end the reaper before it has cleaned up.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(s, SIG_IGN);
    }
    std::set<pid_t> groups;
    for (ReaperNote note{};;) {
        const ssize_t n = ReadFull(notes, &note, sizeof note);
        // End of file, meaning every write end is closed, or a partial note ends the loop. The set
        // then holds the children noted as started but not as ended.
        if (n != static_cast<ssize_t>(sizeof note)) {
            break;
        }
        if (note.Op == '+') {
            groups.insert(note.Group);
        } else {
            groups.erase(note.Group);
        }
    }
    for (const pid_t g : groups) {
        kill(-g, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + kReaperGrace;
    for (bool alive = true; alive && std::chrono::steady_clock::now() < deadline;) {
        alive = false;
        for (const pid_t g : groups) {
            // Signal 0 sends nothing and only tells whether the group still exists.
            alive = alive || kill(-g, 0) == 0;
        }
        if (alive) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    for (const pid_t g : groups) {
        kill(-g, SIGKILL);
    }
    std::error_code ec;
    // Only now, as a living sandbox could still write into the folder.
    std::filesystem::remove_all(run_dir, ec);
    // _exit skips the stdio buffers and exit handlers copied from the parent by fork.
    _exit(0);
}

}  // namespace

void PkgCatchInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    // sa_flags stays without SA_RESTART, so a stop signal interrupts waitpid and the loop in
    // PkgRunChild retries. The mask keeps the three signals from interrupting each other's
    // handler.
    sigemptyset(&sa.sa_mask);
    for (const int s : kStopSignals) {
        sigaddset(&sa.sa_mask, s);
    }
    for (const int s : kStopSignals) {
        sigaction(s, &sa, nullptr);
    }
}

int PkgInterrupted() {
    return g_signal.load();
}

int PkgRunChild(const std::vector<std::string>& argv, const std::string& out_path) {
    // Built before fork, because allocating in the child of a threaded process could deadlock. The
    // pointers borrow argv's strings.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    UniqueFd out(out_path.empty()
                     ? -1
                     : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if ((!out_path.empty() && !out) || !null) {
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come, so the child
        // checks and leaves.
        if (getppid() != parent) {
            _exit(127);
        }
        // Until exec, an inherited handler would signal the sibling groups in the copied
        // g_children.
        for (const int s : kStopSignals) {
            signal(s, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(null.get(), 0);
        if (out) {
            dup2(out.get(), 1);
            dup2(out.get(), 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    // Done on both sides of the fork, so the group exists whichever process runs first.
    setpgid(pid, pid);
    std::atomic<pid_t>* slot = nullptr;
    for (std::atomic<pid_t>& child : g_children) {
        pid_t free = 0;
        if (child.compare_exchange_strong(free, pid)) {
            slot = &child;
            break;
        }
    }
    TellReaper('+', pid);
    // A signal that came before the slot was taken did not see this child.
    if (PkgInterrupted() != 0) {
        kill(-pid, SIGTERM);
    }
    int status = 0;
    pid_t done = 0;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (slot != nullptr) {
        slot->store(0);
    }
    TellReaper('-', pid);
    if (done != pid) {
        return -1;
    }
    // Exit 3 gives 3; death by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PkgStartReaper(const std::string& run_dir) {
    int fds[2];
    // Close-on-exec matters: a command holding the write end would delay the end of file the
    // reaper waits for.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The reaper's own copy of the write end would keep its read from ever ending.
        close(fds[1]);
        // Nothing of pkgtool's output is held open by the reaper.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd : {0, 1, 2}) {
            dup2(null, fd);
        }
        // Its own group: an interrupt of pkgtool's group leaves it to do its work.
        setpgid(0, 0);
        Reap(fds[0], run_dir);
    }
    close(fds[0]);
    g_reaper_pipe = fds[1];
    g_reaper = pid;
    return true;
}

void PkgEndRun(const std::string& run_dir) {
    std::error_code ec;
    std::filesystem::remove_all(run_dir, ec);
    if (g_reaper_pipe >= 0) {
        // Closing the pipe is what lets the reaper finish; waiting for it first would hang.
        close(g_reaper_pipe);
        g_reaper_pipe = -1;
        int status = 0;
        while (waitpid(g_reaper, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int PkgRunShell(const std::string& cmd) {
    return PkgRunChild({"/bin/sh", "-c", cmd}, {});
}

bool PkgMakeRunDir(std::string& run_dir) {
    const char* tmp = std::getenv("TMPDIR");
    run_dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pkgtool-rehearse.XXXXXX";
    // mkdtemp writes the six final characters into run_dir itself. An unset or empty TMPDIR means
    // /tmp.
    if (mkdtemp(run_dir.data()) == nullptr) {
        std::fprintf(stderr, "pkgtool: cannot make a work folder %s: %s\n", run_dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!PkgStartReaper(run_dir)) {
        std::fprintf(stderr, "pkgtool: cannot start the reaper of %s: %s\n", run_dir.c_str(),
                     std::strerror(errno));
        PkgEndRun(run_dir);
        return false;
    }
    return true;
}

// Meant for after PkgInterrupted has given a signal: SIGINT, 2, returns 130.
int PkgEndInterruptedRun(const std::string& run_dir) {
    const int sig = PkgInterrupted();
    PkgEndRun(run_dir);
    std::fprintf(stderr,
                 "pkgtool: stopped by %s; the recorders were ended and nothing of the run "
                 "was kept\n",
                 sigabbrev_np(sig) != nullptr ? (std::string("SIG") + sigabbrev_np(sig)).c_str()
                                              : "a signal");
    return 128 + sig;
}
