// The sandbox's /proc: a FUSE file system over a hidden procfs of the
// sandbox's PID namespace. It adds the board's kernel texts (files under
// /sim/proc) and the two control files the board records, resolves "self" to
// the calling process, keeps everything else read-only and hides itself from
// process listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/fuseserve.h"
#include "sim/launcher.h"
#include "sim/powercut.h"

namespace devsim {
namespace {

int gProcFd = -1;
pid_t gSelf = 0;
// The user-mode emulator that runs the sandbox's programs (DEVSIM_EMULATOR,
// set by scripts/armhf-run), or empty.
std::string gEmulator;
constexpr size_t kMaxSnapshot = 16u << 20;
constexpr const char* kControlFiles[] = {"/rmc/test", "/sys/vm/drop_caches"};
// Files whose reading blocks, has effects or costs far too much.
constexpr const char* kNoSnapshot[] = {"kmsg",       "mem",         "pagemap",    "kpagecount",
                                       "kpageflags", "kpagecgroup", "clear_refs", "sysrq-trigger"};

// The kernel texts the board owns: when a test removes one from /sim/proc it
// is missing, as on a board without it, never the host kernel's text.
constexpr const char* kBoardTexts[] = {"/cmdline", "/board_type", "/uboot_rev", "/mtd", "/env"};

bool BoardOwned(const char* path) {
    for (const char* t : kBoardTexts) {
        if (std::strcmp(path, t) == 0) {
            return true;
        }
    }
    return false;
}

struct Handle {
    bool control = false;
    std::string data;
};

bool IsControl(const char* path) {
    for (const char* c : kControlFiles) {
        if (std::strcmp(path, c) == 0) {
            return true;
        }
    }
    return false;
}

std::string Rel(const char* path) {
    return path[1] == '\0' ? std::string(".") : std::string(path + 1);
}

std::string BoardPath(const char* path) {
    return std::string(kBoardProcDir) + path;
}

const char* BaseName(const char* path) {
    const char* s = std::strrchr(path, '/');
    return s != nullptr ? s + 1 : path;
}

bool MaySnapshot(const char* path) {
    for (const char* n : kNoSnapshot) {
        if (std::strcmp(BaseName(path), n) == 0) {
            return false;
        }
    }
    return true;
}

// The thread group of the calling thread (FUSE reports thread ids).
pid_t CallerProcess(pid_t* thread) {
    const pid_t tid = fuse_get_context()->pid;
    if (thread != nullptr) {
        *thread = tid;
    }
    const std::string rel = std::to_string(tid) + "/status";
    const int fd = openat(gProcFd, rel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return tid;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        return tid;
    }
    buf[n] = '\0';
    const char* t = std::strstr(buf, "\nTgid:");
    return t != nullptr ? static_cast<pid_t>(std::atoi(t + 6)) : tid;
}

bool ReadFd(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0 || out.size() > 0;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() >= kMaxSnapshot) {
            return true;
        }
    }
}

// "N" of a path "/N/NAME" naming a process's file NAME, or empty.
std::string ProcessOf(const char* path, const char* name) {
    const char* digits = path + 1;
    const char* end = digits;
    while (*end >= '0' && *end <= '9') {
        ++end;
    }
    if (end == digits || *end != '/' || std::strcmp(end + 1, name) != 0) {
        return {};
    }
    return std::string(digits, end);
}

// Under the emulator the kernel shows a program's process as the emulator's:
// its exe is the emulator, its command line starts with the emulator and the
// program's path. The board shows the program itself, which is what pidof
// and killall look for. True when pid is such a process.
bool Emulated(const std::string& pid) {
    if (gEmulator.empty() || pid.empty()) {
        return false;
    }
    char target[PATH_MAX];
    const ssize_t n = readlinkat(gProcFd, (pid + "/exe").c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == gEmulator;
}

// Drops the first `words` NUL-terminated words of a command line.
std::string DropWords(const std::string& cmdline, int words) {
    size_t at = 0;
    for (int i = 0; i < words && at < cmdline.size(); ++i) {
        const size_t nul = cmdline.find('\0', at);
        at = nul == std::string::npos ? cmdline.size() : nul + 1;
    }
    return cmdline.substr(at);
}

int Snapshot(const char* path, bool board, std::string& out) {
    out.clear();
    if (!board && !MaySnapshot(path)) {
        return 0;
    }
    const int fd = board ? open(BoardPath(path).c_str(), O_RDONLY | O_CLOEXEC)
                         : openat(gProcFd, Rel(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    const bool ok = ReadFd(fd, out);
    const int err = errno;
    close(fd);
    if (ok && !board && Emulated(ProcessOf(path, "cmdline"))) {
        out = DropWords(out, 2);  // the emulator and the program's path
    }
    return ok ? 0 : -err;
}

bool BoardStat(const char* path, struct stat* st) {
    return lstat(BoardPath(path).c_str(), st) == 0;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/self") == 0 || std::strcmp(path, "/thread-self") == 0) {
        st->st_mode = S_IFLNK | 0777;
        st->st_nlink = 1;
        return 0;
    }
    if (IsControl(path)) {
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        return 0;
    }
    if (std::strcmp(path, "/rmc") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/") != 0 && BoardStat(path, st)) {
        if (S_ISREG(st->st_mode)) {
            st->st_mode &= ~static_cast<mode_t>(0222);  // kernel texts are read-only
        }
        return 0;
    }
    if (BoardOwned(path)) {
        return -ENOENT;
    }
    if (fstatat(gProcFd, Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) != 0) {
        return -errno;
    }
    // procfs reports 0 bytes; readers that trust the size (sendfile) need the
    // real length: an open file's is that of what it reads.
    if (S_ISREG(st->st_mode) && st->st_size == 0 && (st->st_mode & 0444) != 0) {
        if (fi != nullptr && fi->fh != 0) {
            st->st_size = static_cast<off_t>(reinterpret_cast<const Handle*>(fi->fh)->data.size());
            return 0;
        }
        std::string data;
        if (Snapshot(path, false, data) == 0) {
            st->st_size = static_cast<off_t>(data.size());
        }
    }
    return 0;
}

int ReadLink(const char* path, char* buf, size_t size) {
    std::string target;
    if (std::strcmp(path, "/self") == 0) {
        target = std::to_string(CallerProcess(nullptr));
    } else if (std::strcmp(path, "/thread-self") == 0) {
        pid_t tid = 0;
        const pid_t pid = CallerProcess(&tid);
        target = std::to_string(pid) + "/task/" + std::to_string(tid);
    } else {
        char tmp[PATH_MAX];
        struct stat st {};
        const ssize_t n = BoardStat(path, &st)
                              ? readlink(BoardPath(path).c_str(), tmp, sizeof tmp)
                              : readlinkat(gProcFd, Rel(path).c_str(), tmp, sizeof tmp);
        if (n < 0) {
            return -errno;
        }
        target.assign(tmp, static_cast<size_t>(n));
        const std::string pid = ProcessOf(path, "exe");
        if (Emulated(pid)) {
            // The program's path: the second word of the kernel's command line.
            std::string raw;
            const int fd = openat(gProcFd, (pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ReadFd(fd, raw) && !DropWords(raw, 1).empty()) {
                target = DropWords(raw, 1).c_str();
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    if (size == 0) {
        return -EINVAL;
    }
    const size_t n = std::min(size - 1, target.size());
    std::memcpy(buf, target.data(), n);
    buf[n] = '\0';
    return 0;
}

// Names in the order the directory gives them (the kernel lists processes by
// pid, as pidof then reports them), each once.
struct Names {
    std::vector<std::string> order;
    std::set<std::string> seen;
    void insert(const std::string& n) {
        if (seen.insert(n).second) {
            order.push_back(n);
        }
    }
    void erase(const std::string& n) {
        if (seen.erase(n) != 0) {
            order.erase(std::find(order.begin(), order.end(), n));
        }
    }
};

void ListDir(DIR* d, Names& names) {
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        names.insert(e->d_name);
    }
    closedir(d);
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    Names names;
    bool found = false;
    const int fd = openat(gProcFd, Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        found = true;
        ListDir(fdopendir(fd), names);
    }
    if (DIR* b = opendir(BoardPath(path).c_str())) {
        found = true;
        ListDir(b, names);
    }
    if (std::strcmp(path, "/") == 0) {
        names.insert("rmc");
        names.erase(std::to_string(gSelf));
        for (const char* t : kBoardTexts) {
            struct stat st {};
            if (!BoardStat(t, &st)) {
                names.erase(t + 1);
            }
        }
    }
    if (std::strcmp(path, "/rmc") == 0) {
        found = true;
        names.insert("test");
    }
    if (!found) {
        return -ENOENT;
    }
    names.insert(".");
    names.insert("..");
    for (const std::string& n : names.order) {
        filler(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    auto* h = new Handle;
    const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (IsControl(path)) {
        h->control = true;
    } else if (writing) {
        delete h;
        return -EACCES;
    } else {
        struct stat st {};
        const bool board = BoardStat(path, &st);
        const int rc = !board && BoardOwned(path) ? -ENOENT : Snapshot(path, board, h->data);
        if (rc != 0) {
            delete h;
            return rc;
        }
    }
    fi->direct_io = 1;
    fi->fh = reinterpret_cast<uint64_t>(h);
    return 0;
}

int Read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    const auto* h = reinterpret_cast<Handle*>(fi->fh);
    if (off < 0 || static_cast<size_t>(off) >= h->data.size()) {
        return 0;
    }
    const size_t n = std::min(size, h->data.size() - static_cast<size_t>(off));
    std::memcpy(buf, h->data.data() + off, n);
    return static_cast<int>(n);
}

// A reset ends every process of the sandbox at once, the one that asked
// included (its write never returns), and then the run. A test harness that
// stands outside the recorder (kHarnessFile) sees it recorded only, so that
// it can look at what the run left.
void Reset() {
    if (access(kHarnessFile, F_OK) == 0) {
        return;
    }
    sigqueue(1, SIGRTMIN + kResetSignalOffset, sigval{});
    kill(-1, SIGKILL);  // all but init and this server
}

int Write(const char* path, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    const auto* h = reinterpret_cast<Handle*>(fi->fh);
    if (!h->control) {
        return -EACCES;
    }
    Event(std::string("write /proc") + path + " " + EventText(std::string_view(buf, size)));
    if (std::strcmp(path, "/rmc/test") == 0 && size > 0 && buf[0] == 'r') {
        Reset();
    }
    return static_cast<int>(size);
}

int Truncate(const char* path, off_t, fuse_file_info*) {
    return IsControl(path) ? 0 : -EACCES;
}

int Release(const char*, fuse_file_info* fi) {
    delete reinterpret_cast<Handle*>(fi->fh);
    return 0;
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing may be cached: "self" differs per caller and procfs changes.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return nullptr;
}

}  // namespace

void RunProcFs(int fuseFd, int procFd, int nodesFuseFd) {
    prctl(PR_SET_NAME, "devsim-procfs");
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGPWR}) {
        signal(s, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    gProcFd = procFd;
    gSelf = getpid();
    if (const char* emulator = std::getenv("DEVSIM_EMULATOR")) {
        gEmulator = emulator;
    }
    std::thread(RunNodeFs, nodesFuseFd).detach();
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.release = Release;
    ops.init = Init;
    if (!ServeFuse(ops, "devsim-procfs", fuseFd)) {
        _exit(1);
    }
    _exit(0);
}

}  // namespace devsim
