// Namespaces and mounts of the sandbox: its private mount tree, the tmpfs
// root entered with pivot_root, the FUSE /proc over a hidden real procfs,
// the loopback network and the one CPU it runs on.
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/launcher.h"

namespace devsim {
namespace {

// Where the new root is put together: an existing directory of no concern,
// covered only inside the new mount namespace.
std::string StagingDir(const Options& o) {
    // The first candidate that exists and overlaps nothing the run needs wins, so the order here
    // is the order of preference.
    for (const char* c : {"/mnt", "/media", "/srv", "/opt", "/home"}) {
        if (!IsDir(c)) {
            continue;
        }
        bool clash = false;
        for (const std::string& p :
             {o.repo, o.simdir, o.tool, o.board, o.busybox, o.serve, std::string("/usr")}) {
            // Overlap counts both ways: with a repo at /home/u/src, /home is refused because the
            // tmpfs would cover the repo, and a candidate inside one of these trees is refused
            // too. Unset options are empty and skipped.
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

constexpr char kDefaultTmpSize[] = "256m";  // what a recorder's RAM allows
constexpr char kTmpSizeFile[] = "/sim/tmpsize";

bool OnRamFs(const std::string& dir) {
    struct statfs fs {};
    // A failed statfs gives false, so such a directory counts as one on disk. The cast is there
    // because the type of f_type differs between architectures and may be signed.
    return statfs(dir.c_str(), &fs) == 0 &&
           (fs.f_type == TMPFS_MAGIC || fs.f_type == static_cast<decltype(fs.f_type)>(RAMFS_MAGIC));
}

// A tmpfs size: digits with an optional k, m or g.
bool ValidTmpSize(const std::string& size) {
    size_t digits = 0;
    while (digits < size.size() && size[digits] >= '0' && size[digits] <= '9') {
        ++digits;
    }
    // What follows the digits must be nothing or one lower-case unit: "64m" splits into "64" and
    // "m" and passes, while "m", "64mb" and "1.5g" fail.
    const std::string rest = size.substr(digits);
    return digits > 0 && (rest.empty() || rest == "k" || rest == "m" || rest == "g");
}

}  // namespace

std::string MakeUsbDir() {
    std::string base;
    const char* env = std::getenv("TMPDIR");
    for (const std::string& c :
         {std::string(env != nullptr ? env : ""), std::string("/var/tmp"), std::string("/tmp")}) {
        if (!c.empty() && IsDir(c) && !OnRamFs(c)) {
            base = c;
            break;
        }
    }
    if (base.empty()) {
        base = "/var/tmp";  // no disk at hand: a RAM file system still serves
    }
    // mkdtemp replaces the X's in place, so path must be a writable string and holds the real name
    // afterwards.
    std::string path = base + "/devsim-usb-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        DieErrno("mkdtemp " + path);
    }
    // mkdtemp creates the directory with mode 0700; this lets other users list and enter it.
    chmod(path.c_str(), 0755);
    return path;
}

void RemoveTree(const std::string& path) {
    if (path.empty()) {
        return;
    }
    // FTW_DEPTH visits a directory after its contents, so it is empty when its turn comes.
    // FTW_PHYS removes symbolic links instead of following them, and FTW_MOUNT keeps the walk on
    // one file system.
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, FTW*) {
            remove(p);
            // Zero continues the walk, so one entry that can't be removed doesn't stop the rest.
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void MountDeviceTmp(const Options& o, const std::string& dir) {
    std::string size = kDefaultTmpSize;
    for (const std::string& b : {o.repo + "/sim/boards/default", o.board, o.resume}) {
        std::ifstream in(b.empty() ? std::string() : b + kTmpSizeFile);
        std::string word;
        if (in >> word) {
            size = word;
        }
    }
    if (!ValidTmpSize(size)) {
        Die("bad " + std::string(kTmpSizeFile + 1) + " " + size + " (digits and k, m or g)");
    }
    const std::string opts = "mode=1777,size=" + size;
    if (mount("devsim-tmp", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              (opts + ",huge=within_size").c_str()) != 0 &&
        mount("devsim-tmp", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        DieErrno("tmpfs " + dir);
    }
}

void BindMount(const std::string& src, const std::string& dst, bool readOnly) {
    struct stat st {};
    if (stat(src.c_str(), &st) != 0) {
        DieErrno("stat " + src);
    }
    // A bind mount needs a target of the source's kind: a directory for a directory, a file for
    // anything else.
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
    // The kernel ignores MS_RDONLY when a bind mount is made, so a second call must set it.
    // MS_BIND limits the remount to this mount point and leaves the underlying file system's own
    // flags alone.
    if (readOnly && mount(nullptr, dst.c_str(), nullptr,
                          MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        DieErrno("read-only " + dst);
    }
}

constexpr char kRootOptions[] = "mode=0755";
constexpr char kRootHugeOptions[] = "mode=0755,huge=within_size";

std::string MountRootTmpfs(const Options& o) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        DieErrno("private mounts");
    }
    const std::string root = StagingDir(o);
    // The flash storage (123 MiB of 0xFF for the default board) is most of a
    // sandbox's start: in huge pages it is filled in a third of the time.
    // A kernel without them for tmpfs refuses the option.
    if (mount("devsim", root.c_str(), "tmpfs", MS_NOSUID, kRootHugeOptions) != 0 &&
        mount("devsim", root.c_str(), "tmpfs", MS_NOSUID, kRootOptions) != 0) {
        DieErrno("tmpfs root");
    }
    return root;
}

FuseFds PivotInto(const std::string& root) {
    FuseFds fds;
    // Each open of /dev/fuse carries one FUSE connection, hence two descriptors. They stay valid
    // after the old root is gone.
    fds.proc = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    fds.nodes = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fds.proc < 0 || fds.nodes < 0) {
        DieErrno("open /dev/fuse");
    }
    // With "." for both arguments the old root ends up stacked on the new one, so unmounting "."
    // takes off the old. It is still busy, hence MNT_DETACH; the last chdir lands in the new root.
    if (chdir(root.c_str()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
        umount2(".", MNT_DETACH) != 0 || chdir("/") != 0) {
        DieErrno("pivot_root");
    }
    return fds;
}

int MountRealProc(const std::string& root) {
    // Before the pivot: in a user namespace of its own (the armhf build's
    // runs) the kernel grants a new procfs only while a full one is in view.
    const std::string dir = root + "/.realproc";
    mkdir(dir.c_str(), 0555);
    if (mount("proc", dir.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        DieErrno("mount proc");
    }
    // The open descriptor keeps the procfs alive after the lazy unmount, so it stays reachable
    // through procFd alone.
    const int procFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0 || umount2(dir.c_str(), MNT_DETACH) != 0) {
        DieErrno("detach proc");
    }
    rmdir(dir.c_str());
    return procFd;
}

void MountProcFs(int fuseFd) {
    // The kernel looks the number up in the calling process, which must therefore hold fuseFd
    // open. rootmode is octal, a directory with mode 0555; allow_other admits users other than the
    // mounting one.
    const std::string fuseOpts =
        "fd=" + std::to_string(fuseFd) + ",rootmode=40555,user_id=0,group_id=0,allow_other";
    if (mount("devsim", "/proc", "fuse.devsim", MS_NOSUID | MS_NODEV, fuseOpts.c_str()) != 0) {
        DieErrno("mount /proc");
    }
}

void MountNodeFs(int fuseFd) {
    MkdirP(kNodesDir);
    const std::string fuseOpts =
        "fd=" + std::to_string(fuseFd) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
    if (mount("devsim-nodes", kNodesDir, "fuse.devsim", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              fuseOpts.c_str()) != 0) {
        DieErrno(std::string("mount ") + kNodesDir);
    }
}

void BindNodes() {
    std::vector<ServedNode> nodes;
    std::string error;
    if (!LoadServedNodes(nodes, error)) {
        Die(error);
    }
    for (const ServedNode& n : nodes) {
        // BindMount stats the source first, a request the node server has to answer. The node mtd0
        // would land on /dev/mtd0, left writable.
        BindMount(std::string(kNodesDir) + "/" + n.name, "/dev/" + n.name, false);
    }
}

void LoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP keeps the others. Failures here are not
    // reported and leave the loopback as it was.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

// FUSE round trips between CPUs are slow; one CPU serves a sandbox best.
void PinToOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        CPU_SET(static_cast<size_t>(cpu), &set);
        // Pid 0 means the calling thread; children forked later inherit the mask. If the current
        // CPU is unknown, nothing is pinned.
        sched_setaffinity(0, sizeof set, &set);
    }
}

}  // namespace devsim
