#include "runtime/runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "runtime/device.h"
#include "runtime/log.h"

static constexpr char kLogModule[] = "runner";

namespace {

// SIGINT and SIGQUIT are process-wide: the first of overlapping shell commands
// saves their actions and the last one restores them.
std::mutex g_signal_mutex;
// Shell commands now between ignore and restore. The two saved actions below mean something only
// while this is above zero, and g_signal_mutex guards all three.
int g_shell_running = 0;
struct sigaction g_saved_int {};
struct sigaction g_saved_quit {};

// Returns, through saved_int and saved_quit, the actions the child restores.
void IgnoreInteractiveSignals(struct sigaction& saved_int, struct sigaction& saved_quit) {
    std::lock_guard lock(g_signal_mutex);
    // Only the step from 0 to 1 saves. A second command saving here would record SIG_IGN as the
    // original action, and the last restore would then leave both signals ignored for good.
    if (g_shell_running++ == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &g_saved_int);
        sigaction(SIGQUIT, &ignore, &g_saved_quit);
    }
    saved_int = g_saved_int;
    saved_quit = g_saved_quit;
}

void RestoreInteractiveSignals() {
    std::lock_guard lock(g_signal_mutex);
    if (--g_shell_running == 0) {
        sigaction(SIGINT, &g_saved_int, nullptr);
        sigaction(SIGQUIT, &g_saved_quit, nullptr);
    }
}

// Repeats a wait that a signal handler interrupted, so a result of -1 means a real failure, with
// errno still set.
pid_t WaitRetrying(pid_t pid, int* status, int options) {
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// An action the exec keeps; a handler falls back to the default by itself.
bool IsIgnoredAction(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// posix_spawn reports in one number both a child that could not be created
// and an exec that failed in it; these two are the creation's (the kernel's
// clone and glibc's stack for the child).
bool NoChildCreated(int err) {
    return err == EAGAIN || err == ENOMEM;
}

// Starts the shell with SIGINT and SIGQUIT as child_int and child_quit had
// them and child_mask as its mask. Returns posix_spawn's result. Like glibc's
// system(), its spawn starts every child with the two signals glibc keeps
// for itself (32, 33) ignored.
int SpawnShell(pid_t* pid, const char* cmd, const struct sigaction& child_int,
               const struct sigaction& child_quit, const sigset_t& child_mask) {
    sigset_t to_default;
    sigemptyset(&to_default);
    if (!IsIgnoredAction(child_int)) {
        sigaddset(&to_default, SIGINT);
    }
    if (!IsIgnoredAction(child_quit)) {
        sigaddset(&to_default, SIGQUIT);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &to_default);
    posix_spawnattr_setsigmask(&attr, &child_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
    const int err = posix_spawn(pid, device::kShell, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return err;
}

constexpr size_t kArgvTextMax = 512;
constexpr size_t kArgvWords = 30;
constexpr size_t kArgvWordMax = 63;

}  // namespace

int RunShellCommand(const char* cmd, const char* shown) {
    if (cmd == nullptr) {
        return -1;
    }
    const char* named = shown != nullptr ? shown : cmd;

    struct sigaction child_int {};
    struct sigaction child_quit {};
    IgnoreInteractiveSignals(child_int, child_quit);
    sigset_t block;
    sigset_t saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &saved_mask);

    int status = -1;
    int saved_errno = 0;
    pid_t pid = -1;
    const int spawn_err = SpawnShell(&pid, cmd, child_int, child_quit, saved_mask);
    if (spawn_err != 0 && NoChildCreated(spawn_err)) {
        saved_errno = spawn_err;
        status = -1;
    } else if (spawn_err != 0) {
        status = W_EXITCODE(127, 0);  // the shell did not start
    } else if (WaitRetrying(pid, &status, 0) != pid) {
        saved_errno = errno;
        status = -1;
    }

    RestoreInteractiveSignals();
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

    if (status != -1 && WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (status == -1) {
        LOG_AND_PRINT("system: Failed to execute %s error-%s\n", named, std::strerror(saved_errno));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        LOG_AND_PRINT("system: Abnormal signal termination, exit status: %d cmd: %s\n",
                      WTERMSIG(status), named);
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        LOG_AND_PRINT("system: Process stopped, signal number: %d cmd: %s\n", WSTOPSIG(status),
                      named);
        return WSTOPSIG(status);
    }
    if (WIFCONTINUED(status)) {
        LOG_AND_PRINT("system: Process continued, cmd: %s\n", named);
        return 255;
    }
    return (status >> 8) & 0xff;
}

int RunArgvCommand(const char* cmd) {
    if (cmd == nullptr) {
        return -1;
    }
    const size_t len = std::strlen(cmd);
    if (len >= kArgvTextMax) {
        LOG_AND_PRINT("Invalid argument: cmd len %d\n", static_cast<int>(len));
        return -1;
    }
    // The extra entry leaves room for the closing null pointer after 30 words. The zero fill
    // supplies the NUL behind each copied word.
    std::array<std::array<char, kArgvWordMax + 1>, kArgvWords + 1> slots{};
    std::array<char*, kArgvWords + 1> argv{};
    size_t count = 0;
    std::string_view rest(cmd, len);
    while (true) {
        const size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        // The last word has no blank after it, so the search gives npos, the largest size_t, and
        // the minimum turns it into the rest's length.
        const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        const std::string_view word = rest.substr(0, end);
        if (count >= kArgvWords || word.size() > kArgvWordMax) {
            LOG_AND_PRINT("Invalid argument: arg num %d arg len %d\n", static_cast<int>(count),
                          static_cast<int>(word.size()));
            return -1;
        }
        std::memcpy(slots[count].data(), word.data(), word.size());
        argv[count] = slots[count].data();
        ++count;
        rest.remove_prefix(end);
    }
    if (count == 0) {
        return -1;
    }
    argv[count] = nullptr;
    return ExecArgv(argv.data());
}

int ExecArgv(char* const argv[]) {
    // A spawn whose child shares no memory with us (as under qemu's user
    // mode) cannot report a failed exec, only a child that exits 127: a
    // program that cannot be run is told apart before the spawn.
    if (access(argv[0], X_OK) != 0) {
        LOG_AND_PRINT("Failed to exe cmd %s\n", std::strerror(errno));
        return 1;
    }
    pid_t pid = -1;
    const int spawn_err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (spawn_err != 0 && NoChildCreated(spawn_err)) {
        LOG_AND_PRINT("Failed to vfork %s\n", std::strerror(spawn_err));
        return -1;
    }
    if (spawn_err != 0) {
        // The exit status a child whose exec failed ends with.
        LOG_AND_PRINT("Failed to exe cmd %s\n", std::strerror(spawn_err));
        return 1;
    }
    while (true) {
        int status = 0;
        if (WaitRetrying(pid, &status, WUNTRACED | WCONTINUED) != pid) {
            LOG_AND_PRINT("Failed to waitpid %s\n", std::strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(status)) {
            LOG_AND_PRINT("%d killed by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
            return -1;
        }
        if (WIFSTOPPED(status)) {
            LOG_AND_PRINT("%d stopped by signal %d\n", static_cast<int>(pid), WSTOPSIG(status));
            continue;
        }
        if (WIFCONTINUED(status)) {
            LOG_AND_PRINT("%d continued by signal\n", static_cast<int>(pid));
            continue;
        }
        return WEXITSTATUS(status);
    }
}

bool ReadFirstOutputLine(const char* cmd, std::span<char> line) {
    if (cmd == nullptr || line.size() < 2) {
        return false;
    }
    line[0] = '\0';
    struct PipeClose {
        // pclose waits for the command to end, so the function returns only then, although it
        // reads just one line.
        void operator()(FILE* f) const { pclose(f); }
    };
    const std::unique_ptr<FILE, PipeClose> pipe(popen(cmd, "re"));
    if (!pipe) {
        return false;
    }
    return std::fgets(line.data(), static_cast<int>(line.size()), pipe.get()) != nullptr;
}
