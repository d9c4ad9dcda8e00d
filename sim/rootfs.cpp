// The sandbox's root file system: device directories, host libraries and
// the project's trees shared read-only, the toolbox, the tool and the
// board's programs, /dev, /etc, the default board with the given one laid
// over it, and the flash partitions of /sim/mtd.conf.
#include <dirent.h>
#include <fcntl.h>
#include <gnu/lib-names.h>
#include <gnu/libc-version.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/launcher.h"

namespace devsim {
namespace {

constexpr const char* kStandins[] = {
    "/usr/sbin/nandwrite", "/usr/sbin/nandwrite_mboot", "/usr/sbin/ubiupdatevol",
    "/usr/bin/mmcwrite",   "/usr/bin/flash_tool",       "/usr/bin/loadtools",
    "/usr/bin/mt",         "/usr/bin/pg_ctl",
};
constexpr const char* kHostDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
// Host programs that tests use to make their inputs; the device has none of
// them, so they stay off its command path.
// Host programs for tests and benchmarks, each where the host has it: zip
// and curl, mtd-utils' writers and readers (programs that use the MTD
// character devices as the kernel offers them), SWUpdate.
constexpr const char* kHostTools[] = {
    "/usr/bin/zip",      "/usr/bin/curl",         "/usr/sbin/nandwrite", "/usr/sbin/nanddump",
    "/usr/sbin/mtdinfo", "/usr/sbin/flash_erase", "/usr/sbin/flashcp",   "/usr/bin/swupdate"};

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

// A board file's text; a missing one that is not required is empty.
std::string ReadBoardText(const std::string& path, bool required) {
    std::string text;
    if (!ReadFileText(path.c_str(), text) && (required || errno != ENOENT)) {
        DieErrno("board file " + path);
    }
    return text;
}

// A node's starting content (the board's DIR/dev/NAME, laid over the root),
// written into its storage at base; the file itself gives way to the empty
// mount point of the node.
void PlaceContent(const std::string& root, const std::string& name, int storageFd, uint64_t base,
                  uint64_t size) {
    const std::string path = root + "/dev/" + name;
    const std::string content = ReadBoardText(path, false);
    if (content.size() > size) {
        Die("board content of /dev/" + name + " is larger than the node");
    }
    if (!content.empty() &&
        pwrite(storageFd, content.data(), content.size(), static_cast<off_t>(base)) !=
            static_cast<ssize_t>(content.size())) {
        DieErrno("write " + name);
    }
    unlink(path.c_str());
    WriteText(path, "", 0660);
}

int CreateStorage(const std::string& path, uint64_t size, bool erased) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0 ||
        (erased ? FillErased(fd, 0, size) : ftruncate(fd, static_cast<off_t>(size))) != 0) {
        DieErrno("create " + path);
    }
    return fd;
}

// /sys/class/mtd/mtdN/* as the kernel's MTD class shows each partition, so
// that programs using libmtd take its sysfs path (read only: nothing here
// changes during a run).
void WriteMtdClass(const std::string& root, const std::vector<Partition>& parts) {
    for (const Partition& p : parts) {
        const std::string dir = root + "/sys/class/mtd/mtd" + std::to_string(p.index);
        MkdirP(dir);
        EccLayout layout;
        const bool ecc = NandEccLayout(p, layout);
        unsigned bad = 0;
        for (uint64_t b = 0; p.nand && b < p.size; b += p.erasesize) {
            bad += IsBadBlock(p, b) ? 1 : 0;
        }
        const uint32_t writesize = p.nand ? p.writesize : 1;
        const auto dec = [](uint64_t v) { return std::to_string(v) + "\n"; };
        const std::pair<const char*, std::string> attrs[] = {
            {"dev", std::to_string(90) + ":" + std::to_string(p.index * 2) + "\n"},
            {"name", p.name + "\n"},
            {"type", p.nand ? "nand\n" : "nor\n"},
            {"flags", p.nand ? "0x400\n" : "0xc00\n"},
            {"size", dec(p.size)},
            // A partition's place on its chip (a window's; a chip of its own is at 0).
            {"offset", dec(p.chip >= 0 ? p.base : 0)},
            {"erasesize", dec(p.erasesize)},
            {"writesize", dec(writesize)},
            {"subpagesize", dec(ecc ? layout.subpageSize : writesize)},
            {"oobsize", dec(p.nand ? p.oobsize : 0)},
            {"oobavail", dec(ecc ? layout.oobavail : 0)},
            {"numeraseregions", dec(0)},
            {"ecc_strength", dec(ecc ? layout.strength : 0)},
            {"ecc_step_size", dec(ecc ? layout.stepSize : 0)},
            {"bitflip_threshold", dec(ecc ? (layout.strength * 3 + 3) / 4 : 0)},
            {"corrected_bits", dec(0)},
            {"ecc_failures", dec(0)},
            {"bad_blocks", dec(bad)},
            {"bbt_blocks", dec(0)},
        };
        for (const auto& [name, text] : attrs) {
            WriteText(dir + "/" + name, text, 0444);
        }
    }
}

// The flash (mtd.conf) and the eMMC (mmc.conf): one storage file per chip,
// partition or disk under kStorageDir, erased flash (0xFF) and a zeroed
// disk, with the board's content placed; /proc/mtd unless the board gives it.
void CreateFlash(const std::string& root) {
    std::vector<Partition> parts;
    std::string error;
    if (!ParseMtdConf(ReadBoardText(root + kMtdConf, true), parts, error)) {
        Die(error);
    }
    std::vector<DiskNode> disks;
    if (!ParseMmcConf(ReadBoardText(root + kMmcConf, false), disks, error)) {
        Die(error);
    }
    MkdirP(root + kStorageDir);
    std::string procMtd = "dev:    size   erasesize  name\n";
    // Chips before their windows: a window's content goes over the chip's.
    for (const bool windows : {false, true}) {
        for (const Partition& p : parts) {
            if ((p.chip >= 0) != windows) {
                continue;
            }
            const std::string storage = root + StoragePath(p);
            const int fd = windows ? open(storage.c_str(), O_RDWR | O_CLOEXEC)
                                   : CreateStorage(storage, p.size, true);
            if (fd < 0) {
                DieErrno("open " + storage);
            }
            PlaceContent(root, "mtd" + std::to_string(p.index), fd, p.base, p.size);
            close(fd);
        }
    }
    for (const Partition& p : parts) {
        char line[160];
        std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", p.index, p.size, p.erasesize,
                      p.name.c_str());
        procMtd += line;
    }
    if (!disks.empty()) {
        uint64_t diskSize = 0;
        for (const DiskNode& d : disks) {
            diskSize = d.minor == 0 ? d.size : diskSize;
        }
        const int fd = CreateStorage(root + DiskStoragePath(), diskSize, false);
        for (const DiskNode& d : disks) {
            if (d.minor == 0) {
                PlaceContent(root, d.name, fd, 0, d.size);
            }
        }
        for (const DiskNode& d : disks) {
            if (d.minor != 0) {
                PlaceContent(root, d.name, fd, d.base, d.size);
            }
        }
        close(fd);
    }
    WriteMtdClass(root, parts);
    const std::string procMtdPath = root + kBoardProcDir + "/mtd";
    if (access(procMtdPath.c_str(), F_OK) != 0) {
        WriteText(procMtdPath, procMtd, 0444);
    }
}

constexpr char kPreloadName[] = "libdevsim_preload.so";

// The interposer for the build's architecture, copied to a fixed path (the
// loader splits /etc/ld.so.preload at blanks) under /sim/lib/<multiarch>.
// The host's programs of another architecture (the host tools beside an
// armhf build's programs) find their loader's libraries through /lib and
// preload their own C library instead: nothing of theirs is interposed.
void InstallInterposers(const Options& o, const std::string& root) {
    const std::string own = root + "/sim/lib/" + DEVSIM_MULTIARCH;
    MkdirP(own);
    CopyFile(o.simdir + "/" + kPreloadName, own + "/" + kPreloadName, 0755);
    DIR* d = opendir("/usr/lib");
    if (d == nullptr) {
        return;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string dir = "/usr/lib/" + name;
        if (name == DEVSIM_MULTIARCH || name.find("-linux-") == std::string::npos ||
            access((dir + "/libc.so.6").c_str(), F_OK) != 0) {
            continue;
        }
        Symlink(dir, root + "/lib/" + name);
        MkdirP(root + "/sim/lib/" + name);
        Symlink(dir + "/libc.so.6", root + "/sim/lib/" + name + "/" + kPreloadName);
    }
    closedir(d);
}

// Whether a program of another architecture can start here: under the
// emulator, or when the kernel has an interpreter registered for some
// format. Only then must /etc/ld.so.preload name the interposer through
// $LIB, which makes every dynamically linked start ask /proc for its own
// executable first (the loader's origin), a lookup of the /proc server.
bool ForeignProgramsRun() {
    if (const char* emulator = std::getenv("DEVSIM_EMULATOR"); emulator != nullptr && *emulator) {
        return true;
    }
    DIR* d = opendir("/proc/sys/fs/binfmt_misc");
    if (d == nullptr) {
        return false;
    }
    bool registered = false;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        registered =
            registered || (name != "." && name != ".." && name != "register" && name != "status");
    }
    closedir(d);
    return registered;
}

}  // namespace

std::string InsidePath(const Options& o, const std::string& hostPath) {
    for (const std::string& s : o.shared) {
        if (IsUnder(hostPath, s)) {
            return kHostDir + hostPath;
        }
    }
    return hostPath;
}

void ShareHostTrees(Options& o, const std::string& root) {
    std::vector<std::string> trees = {o.repo, Dirname(o.simdir)};
    // A command the device does not have is a host program (a test binary):
    // its folder is shared too, unless a tree above holds it already.
    struct stat st {};
    if (!o.command.empty() && o.command[0][0] == '/' &&
        lstat((root + o.command[0]).c_str(), &st) != 0 &&  // the device's links point inside
        access(o.command[0].c_str(), F_OK) == 0) {
        o.command[0] = RealPath(o.command[0]);
        trees.push_back(Dirname(o.command[0]));
    }
    std::sort(trees.begin(), trees.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const std::string& t : trees) {
        if (!IsDir(t) || InsidePath(o, t) != t) {
            continue;  // missing, or in a tree already shared
        }
        if (t == "/") {
            Die("refusing to share / into the sandbox");
        }
        BindMount(t, root + kHostDir + t, true);
        o.shared.push_back(t);
    }
    if (!o.command.empty()) {
        o.command[0] = InsidePath(o, o.command[0]);
    }
}

void BuildRoot(const Options& o, const std::string& root) {
    for (const char* d : {"/bin",           "/sbin",    "/lib",        "/usr/bin",
                          "/usr/sbin",      "/usr/lib", "/etc",        "/dev",
                          "/proc",          "/root",    "/program",    "/var/runtime/log",
                          "/var/log",       "/var/tmp", "/var/devcap", "/var/fs_disk/database",
                          "/sim/bin",       "/sim/lib", "/sim/nvram",  "/sim/proc",
                          "/sim/oob",       "/sim/fds", "/sim/locks",  "/sim/flash_tool",
                          "/sim/loadtools", "/mnt"}) {
        MkdirP(root + d);
    }
    MkdirP(root + "/tmp", 01777);
    MountDeviceTmp(o, root + "/tmp");
    if (!o.usb.empty()) {
        BindMount(o.usb, root + "/mnt/usb", false);
    }
    if (!o.serve.empty()) {
        MkdirP(root + kServeDir);
        MkdirP(root + kServersDir, 0700);
        MkdirP(root + Dirname(kTrustedStore));
        BindMount(o.serve, root + kServeDir, false);
    }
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
    // libraries through the multiarch link. The architecture is the build's
    // own: an armhf build's sandbox runs armhf programs.
    const std::string multiarch = std::string("/usr/lib/") + DEVSIM_MULTIARCH;
    if (IsDir(multiarch)) {
        Symlink(multiarch, root + "/lib/" + DEVSIM_MULTIARCH);
        CopyFile(multiarch + "/" + LD_SO, root + "/lib/" + LD_SO, 0755);
        CopyFile(multiarch + "/libc.so.6", root + "/lib/libc-" + gnu_get_libc_version() + ".so",
                 0755);
        if (access((multiarch + "/libcrypt.so.1").c_str(), F_OK) == 0) {
            CopyFile(multiarch + "/libcrypt.so.1", root + "/lib/libcrypt.so.1", 0644);
        }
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
    // Pseudo-terminals of the sandbox's own, for a console typed into.
    MkdirP(root + "/dev/pts", 0755);
    if (mount("devpts", (root + "/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0) {
        DieErrno("devpts");
    }
    Symlink("pts/ptmx", root + "/dev/ptmx");

    // /etc
    WriteText(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    WriteText(root + "/etc/group", "root:x:0:\n");
    WriteText(root + "/etc/hostname", "nvr\n");
    WriteText(root + "/etc/hosts", "127.0.0.1 localhost nvr\n");
    // Each architecture's loader expands $LIB to its own lib/<multiarch>.
    InstallInterposers(o, root);
    WriteText(root + "/etc/ld.so.preload",
              (ForeignProgramsRun() ? std::string("/sim/$LIB/")
                                    : std::string("/sim/lib/") + DEVSIM_MULTIARCH + "/") +
                  kPreloadName + "\n");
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
    for (const char* host : kHostTools) {
        if (access(host, X_OK) == 0) {
            BindMount(
                host,
                root + "/sim/host/" + std::string(host).substr(std::string(host).rfind('/') + 1),
                true);
        }
    }
    for (const char* s : kServices) {
        Symlink("devsim-standin", root + "/sim/bin/" + s);
    }
    CopyFile(o.tool, root + "/usr/bin/update", 0755);

    WriteText(root + kEventsFile, "", 0666);
    WriteText(root + kFaultsFile, "", 0666);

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
    if (!o.resume.empty()) {
        LayKeptTree(o.resume, root);
    }
    ArmPowerCut(o, root);
    CreateFlash(root);
}

}  // namespace devsim
