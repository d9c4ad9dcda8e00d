#pragma once
// Pieces of the sandbox launcher shared between its source files: the run's
// options, the file helpers, the steps that build and enter the sandbox, its
// init and its /proc server.

#include <sys/types.h>

#include <string>
#include <vector>

namespace devsim {

inline constexpr int kExitSetup = 125;
inline constexpr int kExitTimeout = 124;
inline constexpr int kTimeoutSignalOffset = 1;  // SIGRTMIN+1: init's timer for --timeout
// The recorder's services, running from boot as children of init.
inline constexpr const char* kServices[] = {"daemon", "core", "postgres"};

struct Options {
    bool shell = false;
    bool pin = true;
    int timeout = 0;
    std::string repo, simdir, tool, board, keep, cwd, busybox;
    std::string usb;        // the host directory behind /mnt/usb, removed after the run
    std::string serve;      // --serve: the host directory the servers publish
    std::string net, addr;  // --net DIR --addr A.B.C.D: a network to join (net.cpp)
    std::string resume;     // --resume-from: a kept sandbox, booted again
    std::string cut;        // --cut PATTERN, --cut-nth, --cut-within
    long cutNth = 1;
    bool cutWithin = false;
    std::vector<std::string> command;
    std::vector<std::string> shared;  // host trees seen under kHostDir
    std::vector<std::string> applets;
    int keepFd = -1;
    int parentPipe = -1;       // read end: hangs up when the launcher is gone
    int parentPipeWrite = -1;  // the launcher's end, closed in the sandbox
    // With --serve or --net: init reports its network up on netReady, and
    // starts the command once the launcher has joined it to the network and
    // has its servers listening (serversUp).
    int netReady[2] = {-1, -1};
    int serversUp[2] = {-1, -1};
};

// Setup failures end the process with kExitSetup and a "devsim: " message.
[[noreturn]] void Die(const std::string& what);
[[noreturn]] void DieErrno(const std::string& what);

// Files (files.cpp).
std::string Dirname(const std::string& p);
std::string RealPath(const std::string& p);
bool IsUnder(const std::string& path, const std::string& dir);
bool IsDir(const std::string& p);
void MkdirP(const std::string& path, mode_t mode = 0755);
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644);
void CopyFile(const std::string& src, const std::string& dst, mode_t mode);
void Symlink(const std::string& target, const std::string& link);
// Copies a directory tree. With rootDev set only entries on that file system
// are taken (other mounts are skipped); with procToSim the tree's top-level
// "proc" goes to "sim/proc" (a board's kernel texts).
void CopyTree(int srcDir, int dstDir, dev_t rootDev, bool procToSim);
// The lines a program prints on standard output.
std::vector<std::string> CaptureLines(const std::vector<std::string>& argv);

// Namespaces and mounts (mounts.cpp), in the order init runs them.
void BindMount(const std::string& src, const std::string& dst, bool readOnly);
// Makes the new mount namespace private and mounts the tmpfs that becomes
// the sandbox's root; returns where.
std::string MountRootTmpfs(const Options& o);
// A descriptor of a real procfs of this PID namespace that is mounted
// nowhere (the /proc server's source).
int MountRealProc(const std::string& root);
// The FUSE connections of the /proc server and of the node server.
struct FuseFds {
    int proc = -1;
    int nodes = -1;
};
// Opens /dev/fuse for both (before it leaves sight), then makes root the
// new "/".
FuseFds PivotInto(const std::string& root);
// Mounts the FUSE /proc on fuseFd.
void MountProcFs(int fuseFd);
// Mounts the node server's file system on kNodesDir; once the server runs,
// BindNodes makes each of its files the board's /dev/NAME.
void MountNodeFs(int fuseFd);
void BindNodes();
void LoopbackUp();
void PinToOneCpu();
// A fresh directory on a disk file system of the host for /mnt/usb (a USB
// stick is no RAM file system), and its removal after the run.
std::string MakeUsbDir();
void RemoveTree(const std::string& path);
// Mounts the device's own tmpfs on dir, sized by the board's sim/tmpsize.
void MountDeviceTmp(const Options& o, const std::string& dir);

// The host's trees a run needs (the repository, the build tree, a test
// binary's folder) are seen read-only under kHostDir, never at their own
// paths: a clone in /tmp or /var must not show in the device's directories.
inline constexpr char kHostDir[] = "/host";

// The root file system (rootfs.cpp): toolbox, tool, stand-ins, device
// directories, the default board and the given one over it, the flash.
void BuildRoot(const Options& o, const std::string& root);
// Shares the host's trees under root + kHostDir and points the command there.
void ShareHostTrees(Options& o, const std::string& root);
// Where a host path is seen inside the sandbox.
std::string InsidePath(const Options& o, const std::string& hostPath);

// The sandbox's init (init.cpp): PID 1 of the run's PID namespace; enters
// the other namespaces itself. Returns the run's exit status.
int InitMain(Options& o);
// A wait status as an exit code (128+N for signal N).
int ExitCode(int status);

// Power back on and power cuts (resume.cpp): a kept tree laid over the root
// without what a recorder loses, and the run's cut for the board's helpers.
void LayKeptTree(const std::string& kept, const std::string& root);
void ArmPowerCut(const Options& o, const std::string& root);
// devsim boot-check KEPT [--vars] [--env-before DIR] [--image PART=FILE...] (bootcheck.cpp): what a
// boot loader finds on a kept recorder; the exit status.
int BootCheckMain(int argc, char** argv);

// --keep (keep.cpp): the sandbox's own file tree, as plain files, into keepFd.
void KeepTree(int keepFd);

// --serve (serve.cpp): the servers of the sandbox's network, host processes
// that joined only its network namespace. Inside, the served directory is
// kServeDir and the servers' own files (configurations, certificates, logs)
// are under kServersDir; the test authority is the sandbox's trusted store.
inline constexpr char kServeDir[] = "/sim/serve";
inline constexpr char kServersDir[] = "/sim/servers";
inline constexpr char kTrustedStore[] = "/etc/ssl/certs/ca-certificates.crt";
// Dies unless the servers' programs are installed.
void CheckServePrograms();
// Starts them all for the sandbox whose init is init and waits until each
// listens; their process groups, for StopServers. On a failure none is left
// running, error tells why and the result is empty.
std::vector<pid_t> StartServers(const Options& o, pid_t init, std::string& error);
void StopServers(const std::vector<pid_t>& groups);
// The fault server on port (faultserver.cpp), serving files of root; runs in
// a child of the launcher, never returns.
[[noreturn]] void RunFaultServer(const std::string& root, int port);

// --net (net.cpp): dies unless --addr is an address of the benchmark range
// and ip is there; JoinNetwork links init's network to the hub's bridge.
void CheckNetOptions(const Options& o);
bool JoinNetwork(const Options& o, pid_t init, std::string& error);

// Serves the sandbox's /proc through FUSE (procfs.cpp): board texts from
// /sim/proc, the two recorded control files, everything else passed through
// to the real procfs open at procFd. Runs in the sandbox (already chrooted);
// never returns. The node server (nodefs.cpp) runs in a thread of the same
// process, so that both are hidden and ignore the same signals.
[[noreturn]] void RunProcFs(int fuseFd, int procFd, int nodesFuseFd);
void RunNodeFs(int fuseFd);

}  // namespace devsim
