// sim/devsim driven from the host: what a run shows inside, and that the host
// is left as it was (PID 1, its processes and files, no process left over).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/fd.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::MakeHostTempDir;
using testsupport::ReadFile;
using testsupport::RunCommand;

std::string Devsim(const std::string& options, const std::string& script) {
    return ShellQuote(std::string(UPDATE_SOURCE_DIR) + "/sim/devsim") + " run --simdir " +
           ShellQuote(UPDATE_DEVSIM_SIMDIR) + " --tool " + ShellQuote(UPDATE_TOOL_PATH) + " " +
           options + " -- sh -c " + ShellQuote(script);
}

// Shell text that waits until /sim/events holds line: init records a signal
// from busybox's kill when it next runs, which may be after the sender's next
// command (the run's --timeout bounds the wait).
std::string AwaitEvent(const std::string& line) {
    return "until grep -qx " + ShellQuote(line) + " /sim/events; do usleep 10000; done; ";
}

// Where a run sees a file of the project's trees: under /host, read-only.
std::string Inside(const std::string& hostPath) {
    return "/host" + hostPath;
}

// Start time of host PID 1 (field 22 of its stat line).
std::string HostInitStart() {
    const std::string stat = ReadFile("/proc/1/stat");
    size_t pos = stat.rfind(')');
    for (int field = 2; field < 22 && pos != std::string::npos; ++field) {
        pos = stat.find(' ', pos + 1);
    }
    return pos == std::string::npos ? "" : stat.substr(pos + 1, stat.find(' ', pos + 1) - pos - 1);
}

// A sleep no other process on the host runs (the tests of other build trees
// run the same scripts at the same time): its length names this test process.
std::string OwnSleep(int tag) {
    return "sleep " + std::to_string(tag * 100000000L + getpid());  // pids stay below 2^22
}

// Host processes whose command line is marker or starts with marker's words.
int HostProcessesWith(const std::string& marker) {
    int count = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::string cmd = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
        for (char& c : cmd) {
            c = c == '\0' ? ' ' : c;
        }
        count += cmd.rfind(marker + " ", 0) == 0 ? 1 : 0;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return count;
}

// The namespace a host process is in ("pid:[4026531836]"), or "".
std::string NamespaceOf(const std::string& pid, const char* ns) {
    char link[64] = {};
    const std::string path = "/proc/" + pid + "/ns/" + ns;
    return readlink(path.c_str(), link, sizeof link - 1) > 0 ? link : "";
}

// Host processes in the PID namespace pidNs or the mount namespace mntNs.
std::vector<std::string> HostProcessesIn(const std::string& pidNs, const std::string& mntNs) {
    std::vector<std::string> pids;
    DIR* d = opendir("/proc");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        if (NamespaceOf(e->d_name, "pid") == pidNs || NamespaceOf(e->d_name, "mnt") == mntNs) {
            pids.emplace_back(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return pids;
}

// A descriptor of the namespace named text ("pid:[N]") through one of pids;
// short-lived processes of the run may be gone before it is opened.
UniqueFd HoldNamespace(const std::vector<std::string>& pids, const char* ns,
                       const std::string& text) {
    for (const std::string& pid : pids) {
        UniqueFd fd(open(("/proc/" + pid + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (fd && fstat(fd.get(), &st) == 0 &&
            text == std::string(ns) + ":[" + std::to_string(st.st_ino) + "]") {
            return fd;
        }
    }
    return UniqueFd();
}

// A run whose PID and mount namespaces the test holds on to from the host,
// so that their numbers cannot pass to a later sandbox (ctest -j runs many):
// the script first shows them and waits until the host holds them.
struct HeldRun {
    int status = -1;
    std::string out;
    // Processes of the run still on the host after its end; none means no
    // process and, once the mount namespace is let go, no mount is left.
    int leftOver = -1;
};

HeldRun RunHoldingNamespaces(const std::string& options, const std::string& script) {
    HeldRun run;
    const std::string go = MakeHostTempDir("devsim_held") + "/go";
    unlink(go.c_str());
    const std::string cmd =
        Devsim(options, "readlink /proc/$$/ns/pid; readlink /proc/$$/ns/mnt; until [ -e " +
                            ShellQuote(Inside(go)) + " ]; do sleep 0.01; done; " + script) +
        " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen";
        return run;
    }
    char line[128] = {};
    const std::string pidNs = fgets(line, sizeof line, p) != nullptr ? line : "";
    const std::string mntNs = fgets(line, sizeof line, p) != nullptr ? line : "";
    auto strip = [](std::string text) { return text.substr(0, text.find('\n')); };
    const std::vector<std::string> pids = HostProcessesIn(strip(pidNs), strip(mntNs));
    const UniqueFd heldPid = HoldNamespace(pids, "pid", strip(pidNs));
    const UniqueFd heldMnt = HoldNamespace(pids, "mnt", strip(mntNs));
    const bool held = heldPid && heldMnt;
    EXPECT_TRUE(held) << "no process of the run found: " << pidNs << mntNs;
    EXPECT_TRUE(testsupport::WriteFile(go, ""));
    run.out = pidNs + mntNs;
    size_t n;
    while ((n = fread(line, 1, sizeof line, p)) > 0) {
        run.out.append(line, n);
    }
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.leftOver = held ? static_cast<int>(HostProcessesIn(strip(pidNs), strip(mntNs)).size()) : -1;
    return run;
}

TEST(Devsim, ShowsTheBoardAndRecordsTheSigtermOfItsInit) {
    const std::string init = HostInitStart();
    ASSERT_FALSE(init.empty());
    std::string out;
    ASSERT_EQ(RunCommand(Devsim("--timeout 60",
                                "cat /proc/board_type; readlink /proc/self/exe; "
                                "kill -TERM 1; " +
                                    AwaitEvent("sigterm pid1") + "cat /sim/events"),
                         &out),
              0);
    EXPECT_EQ(out, "QKD-K400-T8-B\n/sim/bin/busybox\nsigterm pid1\n");
    EXPECT_EQ(HostInitStart(), init);
    EXPECT_EQ(kill(1, 0), 0);
}

TEST(Devsim, LeavesHostProcessesAndFilesAlone) {
    // A host process named postgres, the name the update's preparation kills.
    const std::string dir = MakeHostTempDir("devsim_host");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(symlink("/bin/sleep", (dir + "/postgres").c_str()), 0);
    ASSERT_TRUE(testsupport::WriteFile(dir + "/keep.txt", "host"));
    const pid_t sentinel = fork();
    if (sentinel == 0) {
        execl((dir + "/postgres").c_str(), "postgres", "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(sentinel, 0);
    std::string out;
    const int rc =
        RunCommand(Devsim("--timeout 60",
                          "killall postgres; while pidof postgres >/dev/null; do sleep 0.01; done; "
                          "kill -TERM 1; rm -rf /tmp/* /var/runtime/*; "
                          "mkdir -p /var/cmdtmp; cp /sim/bin/busybox /var/cmdtmp/; "
                          "mount --bind /var/cmdtmp/busybox /bin/busybox; "
                          "mount --bind /var/cmdtmp /lib && ls /lib; "
                          "cat " +
                              ShellQuote(Inside(dir + "/keep.txt")) + "; rm -f " +
                              ShellQuote(Inside(dir + "/keep.txt")) + "; echo x > " +
                              ShellQuote(Inside(dir + "/new.txt")) + "; pidof postgres; " +
                              AwaitEvent("sigterm pid1") + "cat /sim/events"),
                   &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\nhost"), std::string::npos) << "the build tree is seen read-only\n" << out;
    EXPECT_NE(out.find("stop postgres SIGTERM\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sigterm pid1\n"), std::string::npos) << out;
    EXPECT_EQ(waitpid(sentinel, nullptr, WNOHANG), 0) << "the host's postgres was killed";
    EXPECT_EQ(ReadFile(dir + "/keep.txt"), "host");
    EXPECT_FALSE(FileExists(dir + "/new.txt"));
    EXPECT_TRUE(FileExists("/lib/x86_64-linux-gnu/libc.so.6"));
    kill(sentinel, SIGKILL);
    waitpid(sentinel, nullptr, 0);
}

TEST(Devsim, EndsWithTheCommandAndLeavesNoProcess) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"SLEEP & exit 7", 7},
        {"SLEEP & kill -SEGV $$", 128 + SIGSEGV},
        {"setsid SLEEP & SLEEP & kill -KILL $$", 128 + SIGKILL},
        {"SLEEP & exec /bin/false", 1},
        {"exec /no/such/program", 127},
    };
    const std::string sleep = OwnSleep(1);
    for (const auto& c : cases) {
        std::string script = c.script;
        for (size_t at; (at = script.find("SLEEP")) != std::string::npos;) {
            script.replace(at, 5, sleep);
        }
        const HeldRun run = RunHoldingNamespaces("", script);
        EXPECT_EQ(run.status, c.status) << script << "\n" << run.out;
        EXPECT_EQ(run.leftOver, 0) << script;
        EXPECT_EQ(HostProcessesWith(sleep), 0) << script;
    }
}

TEST(Devsim, KilledLauncherTakesItsSandboxAlong) {
    const std::string sleep = OwnSleep(4);
    const std::string out = MakeHostTempDir("devsim_killed") + "/out";
    const pid_t launcher = fork();
    if (launcher == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        const std::string devsim = std::string(UPDATE_SOURCE_DIR) + "/sim/devsim";
        const std::string script =
            "awk '$5 == \"/mnt/usb\" {print $4}' /proc/self/mountinfo; exec " + sleep;
        execl(devsim.c_str(), devsim.c_str(), "run", "--simdir", UPDATE_DEVSIM_SIMDIR, "--tool",
              UPDATE_TOOL_PATH, "--", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(launcher, 0);
    for (int i = 0; i < 600 && HostProcessesWith(sleep) == 0; ++i) {
        usleep(50000);
    }
    EXPECT_EQ(HostProcessesWith(sleep), 1);
    const std::string usb = ReadFile(out).substr(0, ReadFile(out).find('\n'));
    EXPECT_NE(usb.find("/devsim-usb-"), std::string::npos) << usb;
    EXPECT_TRUE(FileExists(usb));
    kill(launcher, SIGKILL);  // devsim exec'd the launcher
    waitpid(launcher, nullptr, 0);
    for (int i = 0; i < 600 && (HostProcessesWith(sleep) != 0 || FileExists(usb)); ++i) {
        usleep(50000);
    }
    EXPECT_EQ(HostProcessesWith(sleep), 0);
    EXPECT_FALSE(FileExists(usb)) << "the stick's directory outlived a killed launcher";
}

TEST(Devsim, TimeoutEndsAHangingCommandAndKeepsItsFiles) {
    const std::string keep = MakeHostTempDir("devsim_timeout");
    const std::string background = OwnSleep(2), foreground = OwnSleep(3);
    const HeldRun run =
        RunHoldingNamespaces("--timeout 1 --keep " + ShellQuote(keep),
                             "echo before > /tmp/mark; " + background + " & exec " + foreground);
    EXPECT_EQ(run.status, 124);
    EXPECT_NE(run.out.find("--timeout"), std::string::npos) << run.out;
    EXPECT_EQ(run.leftOver, 0);
    EXPECT_EQ(HostProcessesWith(background), 0);
    EXPECT_EQ(HostProcessesWith(foreground), 0);
    EXPECT_EQ(ReadFile(keep + "/tmp/mark"), "before\n");
    EXPECT_NE(ReadFile(keep + "/sim/events").find("devsim timeout\n"), std::string::npos);
}

TEST(Devsim, KeepHoldsTheSandboxTree) {
    const std::string keep = MakeHostTempDir("devsim_keep");
    ASSERT_EQ(RunCommand(Devsim("--keep " + ShellQuote(keep),
                                "echo kept > /tmp/x; echo log > /var/runtime/log/update.log; "
                                "echo r > /proc/rmc/test")),
              129);  // the reset ended the run
    EXPECT_EQ(ReadFile(keep + "/tmp/x"), "kept\n");
    EXPECT_EQ(ReadFile(keep + "/var/runtime/log/update.log"), "log\n");
    EXPECT_EQ(ReadFile(keep + "/sim/events").rfind("write /proc/rmc/test r\n", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat((keep + "/dev/mtd4").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0xa00000);
    EXPECT_TRUE(FileExists(keep + "/usr/bin/update"));
    EXPECT_FALSE(FileExists(keep + "/usr/lib/x86_64-linux-gnu")) << "host mounts are not kept";
}

// Each flash and eMMC node is kept as a file of its size, a window with its
// chip's bytes at its offset; the storage behind them is not kept twice.
TEST(Devsim, KeepHoldsEachNodeAsAFileOfItsSize) {
    const std::string keep = MakeHostTempDir("devsim_keep_nodes");
    ASSERT_EQ(RunCommand(Devsim(
                  "--board " + ShellQuote(UPDATE_SIM_TEST_BOARD) + " --keep " + ShellQuote(keep),
                  "printf kept | dd of=/dev/mtd11 && printf disk | dd "
                  "of=/dev/mmcblk0p1")),
              0);
    const struct {
        const char* Node;
        off_t Size;
        uint64_t At;
        const char* Text;
    } nodes[] = {{"mtd11", 0x20000, 0, "kept"},
                 {"mtd10", 0x80000, 0x20000, "kept"},
                 {"mmcblk0p1", 0x100000, 0, "disk"},
                 {"mmcblk0", 0x400000, 0x100000, "disk"}};
    for (const auto& n : nodes) {
        const std::string path = keep + "/dev/" + n.Node;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_size, n.Size) << path;
        EXPECT_EQ(testsupport::ReadFileRange(path, n.At, 4), n.Text) << path;
    }
    EXPECT_FALSE(FileExists(keep + "/sim/flash/mtd10"));
}

// /tmp is the recorder's RAM (256 MiB by default), /mnt/usb a stick: a
// directory on the host's disk that is gone after the run.
TEST(Devsim, TmpIsRamAndUsbIsADiskDirectoryOfTheRun) {
    const std::string keep = MakeHostTempDir("devsim_usb");
    std::string out;
    ASSERT_EQ(RunCommand(Devsim("--keep " + ShellQuote(keep),
                                "df -k /tmp | tail -1 | awk '{print $1, $2}'; "
                                "echo stick > /mnt/usb/Program.bin; "
                                "awk '$5 == \"/mnt/usb\" {print $4}' /proc/self/mountinfo"),
                         &out),
              0);
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl), "devsim-tmp 262144");
    const std::string host = out.substr(nl + 1, out.size() - nl - 2);
    EXPECT_NE(host.find("/devsim-usb-"), std::string::npos) << out;
    EXPECT_FALSE(FileExists(host)) << host << " outlived the run";
    EXPECT_EQ(ReadFile(keep + "/mnt/usb/Program.bin"), "stick\n");
}

TEST(Devsim, BoardLaysItsFilesOverTheDefault) {
    std::string out;
    ASSERT_EQ(RunCommand(Devsim("--board " + ShellQuote(UPDATE_SIM_TEST_BOARD),
                                "cat /proc/board_type /program/.version; grep -c mtd /proc/mtd; "
                                "ls /dev | grep -c mtd"),
                         &out),
              0);
    EXPECT_EQ(out,
              "TEST-BOARD-1\nPUB:DKD22P15\nNEW:DKD22P15\nINN:TQKDV300R003B03\n"
              "BUILD:2024-03-18 10:22:33\n7\n7\n");
}

TEST(Devsim, TwoSandboxesAtOnceSeeOnlyThemselves) {
    const std::string dir = MakeHostTempDir("devsim_two");
    const std::string script = "touch /tmp/$0; sleep 1; ls /tmp; pidof postgres | wc -w";
    auto run = [&](const char* name) {
        return Devsim("", script) + " " + name + " > " + ShellQuote(dir + "/" + name + ".out");
    };
    ASSERT_EQ(RunCommand("(" + run("a") + ") & (" + run("b") + "); wait"), 0);
    EXPECT_EQ(ReadFile(dir + "/a.out"), "a\n1\n");
    EXPECT_EQ(ReadFile(dir + "/b.out"), "b\n1\n");
}

// A build tree in one of the device's directories (a clone under /tmp or
// /var, a path with a blank) is seen under /host only: the device's
// directories stay the device's, and the run starts in the tree's folder.
TEST(Devsim, HostTreesStayOutOfTheDeviceDirectories) {
    for (const std::string base : {"/tmp/devsim-tree.", "/var/tmp/devsim tree."}) {
        std::string tree = base + "XXXXXX";
        ASSERT_NE(mkdtemp(tree.data()), nullptr) << tree;
        const std::string sim = tree + "/sim";
        std::string out;
        ASSERT_EQ(
            RunCommand("mkdir " + ShellQuote(sim) + " && cd " + ShellQuote(UPDATE_DEVSIM_SIMDIR) +
                           " && cp devsim-launch devsim-standin libdevsim_preload.so " +
                           ShellQuote(sim),
                       &out),
            0)
            << out;
        const int rc = RunCommand(
            "cd " + ShellQuote(tree) + " && " + ShellQuote(sim + "/devsim-launch") + " --repo " +
                ShellQuote(UPDATE_SOURCE_DIR) + " --tool " + ShellQuote(UPDATE_TOOL_PATH) +
                " run -- sh -c " +
                ShellQuote(
                    "ls -A /tmp /var/tmp /var /root | grep -v -e ':$' -e '^$' | tr '\\n' ' '; "
                    "echo; pwd; ls " +
                    ShellQuote(Inside(sim)) + "; cat /proc/board_type"),
            &out);
        RunCommand("rm -rf " + ShellQuote(tree));
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "devcap fs_disk log runtime tmp \n" + Inside(tree) +
                           "\ndevsim-launch\ndevsim-standin\nlibdevsim_preload.so\nQKD-K400-T8-B\n")
            << base;
    }
}

TEST(Devsim, RefusesBadCommandLines) {
    const std::string devsim = ShellQuote(std::string(UPDATE_SOURCE_DIR) + "/sim/devsim");
    const std::string simdir = " --simdir " + ShellQuote(UPDATE_DEVSIM_SIMDIR);
    for (const std::string& args :
         {"run" + simdir, "bogus" + simdir, "run --timeout x" + simdir + " -- true",
          "run --board /no/such/board" + simdir + " -- true"}) {
        std::string out;
        EXPECT_EQ(RunCommand(devsim + " " + args, &out), 125) << args;
        EXPECT_NE(out.find("devsim: "), std::string::npos) << out;
    }
}

}  // namespace
