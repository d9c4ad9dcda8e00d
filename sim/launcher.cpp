// devsim-launch: builds a fresh simulated recorder in new mount, PID, network,
// UTS and IPC namespaces on a tmpfs root, runs one command inside as root and
// returns its exit status. Started by sim/devsim; see sim/README.md.
#include "sim/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "sim/board.h"

namespace {

constexpr char kUsage[] =
    "usage: devsim run [--board DIR] [--keep DIR] [--tool PATH] [--timeout SECONDS]\n"
    "                  [--simdir DIR] [--no-pin] -- COMMAND [ARG...]\n"
    "       devsim shell [--board DIR] [--tool PATH] [--simdir DIR]\n";
constexpr int kExitSetup = 125;
constexpr int kExitTimeout = 124;
constexpr int kTimeoutSignalOffset = 1;  // SIGRTMIN+1: "time is up", sent from outside
constexpr const char* kServices[] = {"daemon", "core", "postgres"};
constexpr const char* kStandins[] = {
    "/usr/sbin/nandwrite", "/usr/sbin/nandwrite_mboot", "/usr/sbin/ubiupdatevol",
    "/usr/bin/mmcwrite",   "/usr/bin/flash_tool",       "/usr/bin/loadtools",
    "/usr/bin/mt",         "/usr/bin/pg_ctl",
};
constexpr const char* kHostDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

struct Options {
    bool shell = false;
    bool pin = true;
    int timeout = 0;
    std::string repo, simdir, tool, board, keep, cwd, busybox;
    std::vector<std::string> command;
    std::vector<std::string> applets;
    int keepFd = -1;
    int parentPipe = -1;       // read end: hangs up when the launcher is gone
    int parentPipeWrite = -1;  // the launcher's end, closed in the sandbox
};

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "devsim: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(kExitSetup);
}

void DieErrno(const std::string& what) {
    Die(what + ": " + std::strerror(errno));
}

std::string Dirname(const std::string& p) {
    const size_t s = p.rfind('/');
    if (s == std::string::npos) {
        return ".";
    }
    return s == 0 ? "/" : p.substr(0, s);
}

std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf) == nullptr) {
        DieErrno("cannot resolve " + p);
    }
    return buf;
}

bool IsUnder(const std::string& path, const std::string& dir) {
    if (dir == "/") {
        return true;
    }
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

bool IsDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MkdirP(const std::string& path, mode_t mode = 0755) {
    std::string cur;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        cur = path.substr(0, next);
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            DieErrno("mkdir " + cur);
        }
        pos = next + 1;
    }
    chmod(path.c_str(), mode);
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        DieErrno("create " + path);
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        DieErrno("write " + path);
    }
    fchmod(fd, mode);
    close(fd);
}

bool CopyFd(int in, int out) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            done += w;
        }
    }
}

// Copies a file; the kernel copies in place where it can.
bool CopyFileAt(int srcDir, const char* src, int dstDir, const char* dst, mode_t mode) {
    const int in = openat(srcDir, src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    unlinkat(dstDir, dst, 0);
    const int out = openat(dstDir, dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            ok = (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
                 lseek(in, 0, SEEK_SET) == 0 && ftruncate(out, 0) == 0 &&
                 lseek(out, 0, SEEK_SET) == 0 && CopyFd(in, out);
            break;
        }
    }
    fchmod(out, mode & 07777);
    close(in);
    close(out);
    return ok;
}

void CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
    if (!CopyFileAt(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), mode)) {
        DieErrno("copy " + src + " to " + dst);
    }
}

void Symlink(const std::string& target, const std::string& link) {
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) {
        DieErrno("symlink " + link);
    }
}

// Copies a directory tree. With rootDev set only entries on that file system
// are taken (other mounts are skipped); with procToSim the tree's top-level
// "proc" goes to "sim/proc" (a board's kernel texts).
void CopyTree(int srcDir, int dstDir, dev_t rootDev, bool procToSim) {
    const int dupFd = dup(srcDir);
    DIR* d = dupFd >= 0 ? fdopendir(dupFd) : nullptr;
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (rootDev != 0 && st.st_dev != rootDev) {
            continue;
        }
        const char* dstName = name;
        int target = dstDir;
        int simDir = -1;
        if (procToSim && std::strcmp(name, "proc") == 0) {
            mkdirat(dstDir, "sim", 0755);
            simDir = openat(dstDir, "sim", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            if (simDir < 0) {
                continue;
            }
            target = simDir;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(target, dstName, st.st_mode & 07777) != 0 && errno != EEXIST) {
                DieErrno(std::string("mkdir ") + dstName);
            }
            const int s = openat(srcDir, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            const int t = openat(target, dstName, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            if (s >= 0 && t >= 0) {
                fchmod(t, st.st_mode & 07777);
                CopyTree(s, t, rootDev, false);
            }
            if (s >= 0) {
                close(s);
            }
            if (t >= 0) {
                close(t);
            }
        } else if (S_ISREG(st.st_mode)) {
            if (!CopyFileAt(srcDir, name, target, dstName, st.st_mode)) {
                DieErrno(std::string("copy ") + name);
            }
        } else if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            const ssize_t n = readlinkat(srcDir, name, link, sizeof link - 1);
            if (n >= 0) {
                link[n] = '\0';
                unlinkat(target, dstName, 0);
                if (symlinkat(link, target, dstName) != 0) {
                    DieErrno(std::string("symlink ") + dstName);
                }
            }
        }
        if (simDir >= 0) {
            close(simDir);
        }
    }
    closedir(d);
}

void BindMount(const std::string& src, const std::string& dst, bool readOnly) {
    struct stat st {};
    if (stat(src.c_str(), &st) != 0) {
        DieErrno("stat " + src);
    }
    if (S_ISDIR(st.st_mode)) {
        MkdirP(dst);
    } else {
        MkdirP(Dirname(dst));
        const int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
    }
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        DieErrno("bind " + src);
    }
    if (readOnly && mount(nullptr, dst.c_str(), nullptr,
                          MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        DieErrno("read-only " + dst);
    }
}

std::vector<std::string> CaptureLines(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        DieErrno("pipe");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > pos) {
            lines.push_back(text.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return lines;
}

// The sandbox's copy of the toolbox. Its shell prefers its own applets over
// the command path, and it has an `mt` applet: renaming that one (keeping the
// sorted name table sorted) lets the board's own mt stand-in answer instead.
void InstallBusybox(const std::string& src, const std::string& dst) {
    CopyFile(src, dst, 0755);
    const int fd = open(dst.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        DieErrno("open " + dst);
    }
    struct stat st {};
    fstat(fd, &st);
    std::string data(static_cast<size_t>(st.st_size), '\0');
    if (pread(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
        DieErrno("read " + dst);
    }
    const std::string from("\0mount\0mt\0mv\0", 13);
    const size_t at = data.find(from);
    if (at != std::string::npos) {
        const std::string to("\0mount\0mu\0mv\0", 13);
        if (pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)) != 13) {
            DieErrno("patch " + dst);
        }
    }
    close(fd);
}

void CreateFlash(const std::string& root, const std::string& simdir) {
    (void)simdir;
    std::string text;
    {
        const int fd = open((root + devsim::kMtdConf).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            DieErrno(std::string("board without ") + devsim::kMtdConf);
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    }
    std::vector<devsim::Partition> parts;
    std::string error;
    if (!devsim::ParseMtdConf(text, parts, error)) {
        Die(error);
    }
    std::string procMtd = "dev:    size   erasesize  name\n";
    for (const devsim::Partition& p : parts) {
        const std::string path = root + devsim::StoragePath(p);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0) {
            DieErrno("create " + path);
        }
        struct stat st {};
        fstat(fd, &st);
        const auto have = static_cast<uint64_t>(st.st_size);
        if (have > p.size) {
            Die("board content of " + devsim::StoragePath(p) + " is larger than the partition");
        }
        if (devsim::FillErased(fd, have, p.size) != 0) {
            DieErrno("fill " + path);
        }
        close(fd);
        char line[160];
        std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", p.index, p.size, p.erasesize,
                      p.name.c_str());
        procMtd += line;
    }
    const std::string procMtdPath = root + devsim::kBoardProcDir + "/mtd";
    if (access(procMtdPath.c_str(), F_OK) != 0) {
        WriteText(procMtdPath, procMtd, 0444);
    }
}

std::string Environment(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

void BuildRoot(const Options& o, const std::string& root) {
    for (const char* d : {"/bin",
                          "/sbin",
                          "/lib",
                          "/usr/bin",
                          "/usr/sbin",
                          "/usr/lib",
                          "/etc",
                          "/dev",
                          "/proc",
                          "/root",
                          "/program",
                          "/var/runtime/log",
                          "/var/log",
                          "/var/tmp",
                          "/var/devcap",
                          "/var/fs_disk/database",
                          "/sim/bin",
                          "/sim/nvram",
                          "/sim/proc",
                          "/sim/oob",
                          "/sim/flash_tool",
                          "/sim/loadtools",
                          "/mnt"}) {
        MkdirP(root + d);
    }
    MkdirP(root + "/tmp", 01777);
    MkdirP(root + "/dev/shm", 01777);

    // Host libraries, read-only: every dynamically linked test binary, the
    // sanitizer runtimes included, loads from here.
    BindMount("/usr/lib", root + "/usr/lib", true);
    if (IsDir("/usr/lib64")) {
        BindMount("/usr/lib64", root + "/usr/lib64", true);
        Symlink("usr/lib64", root + "/lib64");
    }
    if (IsDir("/usr/share")) {
        BindMount("/usr/share", root + "/usr/share", true);
    }
    // The device's /lib stays a directory of the sandbox (the device
    // preparation bind-mounts over its files); the loader finds the host's
    // libraries through the multiarch link.
    const std::string multiarch = "/usr/lib/x86_64-linux-gnu";
    if (IsDir(multiarch)) {
        Symlink(multiarch, root + "/lib/x86_64-linux-gnu");
        CopyFile(multiarch + "/ld-linux-x86-64.so.2", root + "/lib/ld-linux-x86-64.so.2", 0755);
        CopyFile(multiarch + "/libc.so.6", root + "/lib/libc-" + gnu_get_libc_version() + ".so",
                 0755);
        if (access((multiarch + "/libcrypt.so.1").c_str(), F_OK) == 0) {
            CopyFile(multiarch + "/libcrypt.so.1", root + "/lib/libcrypt.so.1", 0644);
        }
    }

    // The project's trees at their own paths, read-only.
    std::vector<std::string> shared = {o.repo, Dirname(o.simdir), Dirname(o.tool)};
    if (!o.command.empty() && o.command[0][0] == '/') {
        shared.push_back(Dirname(o.command[0]));
    }
    std::sort(shared.begin(), shared.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> bound;
    for (const std::string& s : shared) {
        if (!IsDir(s) || std::any_of(bound.begin(), bound.end(),
                                     [&](const std::string& b) { return IsUnder(s, b); })) {
            continue;
        }
        if (IsUnder("/usr", s) || s == "/") {
            Die("refusing to share " + s + " into the sandbox");
        }
        BindMount(s, root + s, true);
        bound.push_back(s);
    }

    // /dev: a few host nodes, the board's flash and drivers as files.
    for (const char* dev : kHostDevices) {
        const std::string host = std::string("/dev/") + dev;
        if (access(host.c_str(), F_OK) == 0) {
            BindMount(host, root + host, false);
        }
    }
    Symlink("/proc/self/fd", root + "/dev/fd");
    Symlink("/proc/self/fd/0", root + "/dev/stdin");
    Symlink("/proc/self/fd/1", root + "/dev/stdout");
    Symlink("/proc/self/fd/2", root + "/dev/stderr");
    WriteText(root + "/dev/hal_nvram", "", 0600);
    WriteText(root + "/dev/hal_misc", "", 0600);
    WriteText(root + "/dev/ubi0_0", "", 0600);  // an empty UBI volume

    // /etc
    WriteText(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    WriteText(root + "/etc/group", "root:x:0:\n");
    WriteText(root + "/etc/hostname", "nvr\n");
    WriteText(root + "/etc/hosts", "127.0.0.1 localhost nvr\n");
    WriteText(root + "/etc/ld.so.preload", o.simdir + "/libdevsim_preload.so\n");
    if (access("/etc/ld.so.cache", F_OK) == 0) {
        CopyFile("/etc/ld.so.cache", root + "/etc/ld.so.cache", 0644);
    }
    if (access("/etc/localtime", F_OK) == 0) {
        CopyFile(RealPath("/etc/localtime"), root + "/etc/localtime", 0644);
    }

    // Toolbox, tool, stand-ins.
    InstallBusybox(o.busybox, root + "/sim/bin/busybox");
    CopyFile(o.simdir + "/devsim-standin", root + "/sim/bin/devsim-standin", 0755);
    if (link((root + "/sim/bin/devsim-standin").c_str(), (root + "/bin/busybox").c_str()) != 0) {
        DieErrno("link /bin/busybox");
    }
    for (const std::string& a : o.applets) {
        if (a == "busybox" || a == "mt" || a.find('/') != std::string::npos) {
            continue;
        }
        Symlink("/sim/bin/busybox", root + "/bin/" + a);
    }
    Symlink("busybox", root + "/bin/flashcp");
    Symlink("busybox", root + "/bin/flash_eraseall");
    for (const char* s : kStandins) {
        Symlink("/sim/bin/devsim-standin", root + s);
    }
    for (const char* s : kServices) {
        Symlink("devsim-standin", root + "/sim/bin/" + s);
    }
    CopyFile(o.tool, root + "/usr/bin/update", 0755);

    WriteText(root + devsim::kEventsFile, "", 0666);
    WriteText(root + devsim::kFaultsFile, "", 0666);

    // Board: the default one, then the given one over it.
    const int rootFd = open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    for (const std::string& b : {o.repo + "/sim/boards/default", o.board}) {
        if (b.empty()) {
            continue;
        }
        const int bfd = open(b.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (bfd < 0) {
            DieErrno("board " + b);
        }
        CopyTree(bfd, rootFd, 0, true);
        close(bfd);
    }
    close(rootFd);
    CreateFlash(root, o.simdir);
}

// Where the new root is put together: an existing directory of no concern,
// covered only inside the new mount namespace.
std::string StagingDir(const Options& o) {
    for (const char* c : {"/mnt", "/media", "/srv", "/opt", "/home"}) {
        if (!IsDir(c)) {
            continue;
        }
        bool clash = false;
        for (const std::string& p :
             {o.repo, o.simdir, o.tool, o.board, o.busybox, std::string("/usr")}) {
            clash = clash || (!p.empty() && (IsUnder(p, c) || IsUnder(c, p)));
        }
        if (!o.command.empty() && o.command[0][0] == '/') {
            clash = clash || IsUnder(o.command[0], c);
        }
        if (!clash) {
            return c;
        }
    }
    Die("no directory to build the sandbox root in");
}

void LoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

// --- init of the sandbox (PID 1) ---

volatile sig_atomic_t gTimedOut = 0;

void RecordSignal(int sig, siginfo_t* info, void*) {
    if (sig == SIGRTMIN + kTimeoutSignalOffset && info->si_pid == 0) {
        gTimedOut = 1;
        return;
    }
    const char* text = nullptr;
    switch (sig) {
        case SIGTERM:
            text = "sigterm pid1\n";
            break;
        case SIGINT:
            text = "sigint pid1\n";
            break;
        case SIGHUP:
            text = "sighup pid1\n";
            break;
        case SIGQUIT:
            text = "sigquit pid1\n";
            break;
        case SIGUSR1:
            text = "sigusr1 pid1\n";
            break;
        case SIGUSR2:
            text = "sigusr2 pid1\n";
            break;
        case SIGPWR:
            text = "sigpwr pid1\n";
            break;
        default:
            return;
    }
    const int saved = errno;
    const int fd = open(devsim::kEventsFile, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, text, std::strlen(text));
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

int ExitCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

void ResetSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
        signal(s, SIG_DFL);
    }
}

std::vector<std::string> CommandEnvironment() {
    std::vector<std::string> env = {"PATH=/bin:/sbin:/usr/bin:/usr/sbin", "HOME=/root", "USER=root",
                                    "LOGNAME=root", "SHELL=/bin/sh"};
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
        for (const char* prefix : {"UBSAN_", "LSAN_", "GTEST_", "TZ="}) {
            if (v.compare(0, std::strlen(prefix), prefix) == 0) {
                env.push_back(v);
            }
        }
    }
    return env;
}

pid_t Spawn(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd,
            bool newSession) {
    const std::vector<std::string> env = CommandEnvironment();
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

int InitMain(void* arg) {
    Options& o = *static_cast<Options*>(arg);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(o.parentPipeWrite);
    pollfd pf{o.parentPipe, POLLIN, 0};
    if (poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLIN)) != 0) {
        _exit(kExitSetup);  // the launcher is already gone
    }
    prctl(PR_SET_NAME, "init");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        DieErrno("private mounts");
    }
    const std::string root = StagingDir(o);
    if (mount("devsim", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        DieErrno("tmpfs root");
    }
    BuildRoot(o, root);
    const int fuseFd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuseFd < 0) {
        DieErrno("open /dev/fuse");
    }
    if (chdir(root.c_str()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
        umount2(".", MNT_DETACH) != 0 || chdir("/") != 0) {
        DieErrno("pivot_root");
    }

    // A real procfs of this PID namespace, reachable only through procFd.
    mkdir("/.realproc", 0555);
    if (mount("proc", "/.realproc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        DieErrno("mount proc");
    }
    const int procFd = open("/.realproc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0 || umount2("/.realproc", MNT_DETACH) != 0) {
        DieErrno("detach proc");
    }
    rmdir("/.realproc");
    const std::string fuseOpts =
        "fd=" + std::to_string(fuseFd) + ",rootmode=40555,user_id=0,group_id=0,allow_other";
    if (mount("devsim", "/proc", "fuse.devsim", MS_NOSUID | MS_NODEV, fuseOpts.c_str()) != 0) {
        DieErrno("mount /proc");
    }
    LoopbackUp();
    sethostname("nvr", 3);

    if (o.pin) {
        // FUSE round trips between CPUs are slow; one CPU serves a sandbox best.
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpu = sched_getcpu();
        if (cpu >= 0) {
            CPU_SET(static_cast<size_t>(cpu), &set);
            sched_setaffinity(0, sizeof set, &set);
        }
    }

    struct sigaction sa {};
    sa.sa_sigaction = RecordSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR,
                  SIGRTMIN + kTimeoutSignalOffset}) {
        sigaction(s, &sa, nullptr);
    }
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    const pid_t fusePid = fork();
    if (fusePid == 0) {
        devsim::RunProcFs(fuseFd, procFd);
    }
    close(fuseFd);
    close(procFd);

    std::map<pid_t, std::string> services;
    for (const char* s : kServices) {
        const std::string path = std::string("/sim/bin/") + s;
        services[Spawn(path, {s}, "/", true)] = s;
    }

    std::vector<std::string> argv = o.command;
    if (o.shell) {
        argv = {"/bin/sh"};
    }
    const std::string cwd = IsDir(o.cwd) ? o.cwd : "/";
    const pid_t cmdPid = Spawn(argv[0], argv, cwd, false);

    int result = 1;
    for (;;) {
        // Look before reaping, so that a service's stop is on record by the
        // time anyone can see the process gone.
        siginfo_t info{};
        pid_t pid = -1;
        int status = 0;
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == 0) {
            const auto seen = services.find(info.si_pid);
            if (seen != services.end()) {
                const std::string how = info.si_code == CLD_EXITED
                                            ? "exit " + std::to_string(info.si_status)
                                            : SignalName(info.si_status);
                devsim::Event("stop " + seen->second + " " + how);
                services.erase(seen);
            }
            pid = waitpid(info.si_pid, &status, 0);
        }
        if (pid < 0) {
            if (errno == EINTR && !gTimedOut) {
                continue;
            }
            if (errno == ECHILD) {
                break;
            }
        }
        if (gTimedOut) {
            devsim::Event("devsim timeout");
            result = kExitTimeout;
            break;
        }
        if (pid == cmdPid) {
            result = ExitCode(status);
            break;
        }
    }
    // The command's end ends the run: nothing of it may outlive the sandbox.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    if (o.keepFd >= 0) {
        const int rootFd = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        struct stat st {};
        fstat(rootFd, &st);
        CopyTree(rootFd, o.keepFd, st.st_dev, false);
        close(rootFd);
    }
    return result;
}

void ParseArgs(int argc, char** argv, Options& o) {
    int i = 1;
    auto value = [&](const char* opt) -> std::string {
        if (i + 1 >= argc) {
            Die(std::string(opt) + " needs a value\n" + kUsage);
        }
        return argv[++i];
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
            const std::string t = value("--timeout");
            char* end = nullptr;
            const long v = std::strtol(t.c_str(), &end, 10);
            if (end == t.c_str() || *end != '\0' || v < 0 || v > 86400) {
                Die("bad --timeout " + t);
            }
            o.timeout = static_cast<int>(v);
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

}  // namespace

int main(int argc, char** argv) {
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
    for (const char* b : {"/usr/bin/busybox", "/bin/busybox"}) {
        if (o.busybox.empty() && access(b, X_OK) == 0) {
            o.busybox = RealPath(b);
        }
    }
    if (o.busybox.empty()) {
        Die("busybox-static is not installed (scripts/install-deps.sh)");
    }
    o.applets = CaptureLines({o.busybox, "--list"});
    char cwd[PATH_MAX];
    o.cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (!o.command.empty() && o.command[0].find('/') != std::string::npos &&
        o.command[0][0] != '/') {
        o.command[0] = RealPath(o.command[0]);
    }
    if (!o.keep.empty()) {
        MkdirP(o.keep);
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

    static std::vector<char> stack(1 << 20);
    const pid_t init = clone(
        InitMain, stack.data() + stack.size(),
        CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | SIGCHLD, &o);
    if (init < 0) {
        DieErrno("clone");
    }
    close(alive[0]);

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool warned = false;
    for (;;) {
        timespec wait{1, 0};
        siginfo_t info{};
        const int sig = sigtimedwait(&set, &info, &wait);
        int status = 0;
        const pid_t done = waitpid(init, &status, WNOHANG);
        if (done == init) {
            if (warned) {
                std::fprintf(stderr, "devsim: command outlived --timeout %d\n", o.timeout);
                return kExitTimeout;
            }
            return ExitCode(status);
        }
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
            if (o.shell && (sig == SIGINT || sig == SIGQUIT)) {
                continue;  // meant for the shell inside
            }
            kill(init, SIGKILL);
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = now.tv_sec - start.tv_sec;
        if (o.timeout > 0 && elapsed >= o.timeout && !warned) {
            warned = true;
            kill(init, SIGRTMIN + kTimeoutSignalOffset);  // init ends the run, keeps files
        }
        if (warned && elapsed >= o.timeout + 10) {
            kill(init, SIGKILL);
        }
    }
}
