// Complete updates while another user of the device (uid 65534) puts FIFOs,
// directories, locks and processes in the tool's way, and while a hostile
// server answers: every run ends in bounded time with the right result, and
// none reports a success it did not have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "package/format.h"
#include "runtime/device.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::AsOtherUser;
using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::OtherUserBeside;
using testsupport::OtherUserStopAsked;
using testsupport::ReadFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";
constexpr char kServedPackage[] = "/sim/serve/Program.bin";
constexpr char kLocal[] = "-local /mnt/usb all -wait";
// From RAM, where the second call (config) relies on the record of the first
// one's decryption.
constexpr char kTmpTwoCalls[] = "-local /tmp all config -wait";
constexpr char kWeb[] = "-mycloud http://127.0.0.1/Program.bin all -wait";
// A run that hangs is ended here, well inside the test's own limit.
constexpr int kRunLimitSeconds = 90;
constexpr int kTimedOut = 124;
// The update as the other cases run it, killed by timeout(1) if it hangs.
// The console goes to a file: the sandbox's timeout leaves a watcher with
// the command's descriptors for the whole limit.
e2e::Run RunBounded(const std::string& args) {
    constexpr char kOut[] = "/root/bounded.out";
    testsupport::WriteFile("/sim/events", "");
    e2e::Run r;
    r.Status = testsupport::RunCommand("timeout -s KILL " + std::to_string(kRunLimitSeconds) + " " +
                                       testsupport::ToolPath() + " " + args + " </dev/null >" +
                                       kOut + " 2>&1");
    if (r.Status == 128 + 9) {
        r.Status = kTimedOut;
    }
    r.Out = testsupport::ReadFile(kOut);
    r.Events = testsupport::ReadFile("/sim/events");
    return r;
}

// The sandbox runs on one CPU; a racing user has all of them, as on the
// recorder's cores.
void UseAllCpus() {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        CPU_SET(i, &all);
    }
    sched_setaffinity(0, sizeof all, &all);
}

int MakeFifo(const char* path) {
    return mkfifo(path, 0666) == 0 && chmod(path, 0666) == 0 ? 0 : 1;
}

int MakeFullDir(const char* path) {
    const std::string inside = std::string(path) + "/theirs";
    return mkdir(path, 0777) == 0 && testsupport::WriteFile(inside, "x", 0666) ? 0 : 1;
}

// Keeps something at path for as long as it runs: the moment the tool has
// removed it, it is back.
int KeepRemaking(const char* path) {
    UseAllCpus();
    umask(0);
    while (!OtherUserStopAsked()) {
        mkdir(path, 0777);
    }
    return 0;
}

class Others : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(500000, 100, 81));
    }
    static void TearDownTestSuite() { delete images_; }
    void SetUp() override {
        e2e::PrepareDevice();
        e2e::EraseFlash();
        // Shared by every user, as on the recorder.
        chmod("/var/tmp", 01777);
        testsupport::RunCommand(
            "rm -rf /tmp/busybox /tmp/memupdate /tmp/Program.bin /tmp/lnAll.bin "
            "/tmp/update_rate.log /tmp/download_stat.log /tmp/psResult /var/tmp/update_plain "
            "/tmp/o");
    }
    // The run installed the package's own images and said so.
    // (Stage 1 installing a package without a tool gives no report.)
    static void ExpectGenuineInstall(const e2e::Run& r, int reports = 1) {
        EXPECT_EQ(r.Status, 0) << e2e::OutTail(r);
        EXPECT_TRUE(e2e::KernelWritten(*images_));
        EXPECT_TRUE(e2e::ProgramWritten(*images_));
        EXPECT_EQ(CountLines(r.Out, "update all success!"), reports) << e2e::OutTail(r);
        EXPECT_EQ(e2e::RebootSequences(r.Events), 0);
    }
    static e2e::Images* images_;
};
e2e::Images* Others::images_ = nullptr;

// What the other user puts at a fixed path before the run, or keeps there
// during it: the update goes through as if nothing were there.
TEST_F(Others, ThingsInTheWayNeitherHangNorStopTheUpdate) {
    struct Case {
        const char* name;
        std::function<int()> before;  // as the other user, before the run
        std::function<int()> during;  // as the other user, beside it (or empty)
        const char* args;
        bool tool = true;  // the package carries the tool (else stage 1 installs)
    };
    const Case cases[] = {
        {"FIFO at the progress file", [] { return MakeFifo(device::kRateFile); }, {}, kLocal},
        {"FIFO at the download status",
         [] { return MakeFifo(device::kDownloadStatFile); },
         {},
         kWeb},
        {"FIFO at the packaged tool", [] { return MakeFifo(device::kRamBusybox); }, {}, kLocal},
        {"FIFO at the tool's RAM copy", [] { return MakeFifo(device::kRamTool); }, {}, kLocal},
        {"FIFO at the decryption record",
         [] { return MakeFifo(device::kPlainPackageRecord); },
         {},
         kLocal},
        {"FIFO at the busybox of a package without tool",
         [] { return MakeFifo(device::kRamBusybox); },
         {},
         kLocal,
         false},
        {"FIFO at the decryption record, package without tool",
         [] { return MakeFifo(device::kPlainPackageRecord); },
         {},
         kLocal,
         false},
        {"FIFO at the process count", [] { return MakeFifo(device::kPsResult); }, {}, kLocal},
        {"FIFO at the package's link", [] { return MakeFifo("/tmp/lnAll.bin"); }, {}, kLocal},
        {"full directory at the package's link",
         [] { return MakeFullDir("/tmp/lnAll.bin"); },
         {},
         kLocal},
        {"nothing in the way of two calls from RAM", [] { return 0; }, {}, kTmpTwoCalls},
        {"full directory at the decryption record",
         [] { return MakeFullDir(device::kPlainPackageRecord); },
         {},
         kTmpTwoCalls},
        {"decryption record remade at once", [] { return 0; },
         [] { return KeepRemaking(device::kPlainPackageRecord); }, kTmpTwoCalls},
        {"full directory at the packaged tool",
         [] { return MakeFullDir(device::kRamBusybox); },
         {},
         kLocal},
        {"tool's RAM copy remade at once", [] { return 0; },
         [] { return KeepRemaking(device::kRamTool); }, kLocal},
        {"packaged tool remade at once", [] { return 0; },
         [] { return KeepRemaking(device::kRamBusybox); }, kLocal},
        {"a program of theirs named update",
         [] {
             return testsupport::RunCommand(
                        "mkdir -p /tmp/o && printf '#!/bin/sh\\nsleep 300\\n' >/tmp/o/update && "
                        "chmod 755 /tmp/o/update && "
                        "{ /tmp/o/update >/dev/null 2>&1 & echo $! >/tmp/o/pid; } && sleep 0.2 && "
                        "pidof update >/dev/null") == 0
                        ? 0
                        : 1;
         },
         {},
         kLocal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        e2e::PackageRecipe recipe;
        recipe.Tool = c.tool;
        ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kUsbPackage), 0);
        ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kServedPackage), 0);
        if (c.args == kTmpTwoCalls) {
            ASSERT_EQ(testsupport::RunCommand(std::string("cp ") + kUsbPackage + " /tmp/"), 0);
        }
        if (AsOtherUser(c.before) != 0) {
            ADD_FAILURE() << "could not plant it";
            continue;
        }
        std::unique_ptr<OtherUserBeside> during;
        if (c.during) {
            during = std::make_unique<OtherUserBeside>(c.during);
        }
        const e2e::Run r = RunBounded(c.args);
        during.reset();
        if (FileExists("/tmp/o/pid")) {
            testsupport::RunCommand("kill -KILL $(cat /tmp/o/pid)");
        }
        ExpectGenuineInstall(r, c.tool ? 1 : 0);
    }
}

// A failed debug run reboots; a FIFO of theirs at /tmp/reboot neither holds
// it nor takes part in it.
TEST_F(Others, FifoAtTheRebootScriptDoesNotHoldTheReboot) {
    ASSERT_EQ(AsOtherUser([] { return MakeFifo("/tmp/reboot"); }), 0);
    const e2e::Run r = RunBounded("-local /mnt/none uImage -debug -wait");
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Status, kTimedOut);
    EXPECT_NE(r.Out.find("load or update failed!"), std::string::npos) << e2e::OutTail(r);
    EXPECT_EQ(CountLines(r.Events, "write /proc/rmc/test r"), 1) << r.Events;
}

// A reader of theirs holds the download status file's lock for the whole
// run: the status still reaches the other readers of the device.
TEST_F(Others, LockOfTheDownloadStatusDoesNotFreezeIt) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kServedPackage), 0);
    OtherUserBeside locker([] {
        int fd = -1;
        while (!OtherUserStopAsked()) {
            if (fd < 0) {
                fd = open(device::kDownloadStatFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
                    close(fd);
                    fd = -1;
                }
            }
            usleep(100);
        }
        return 0;
    });
    const e2e::Run r = RunBounded(kWeb);
    EXPECT_EQ(locker.Stop(), 0);
    ExpectGenuineInstall(r);
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:100");
}

// Answers of a hostile server whose body is the very package: none is a
// download, none is installed, and the run says it failed.
TEST_F(Others, ErrorAndUnaskedPartialAnswersAreFailedDownloads) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kServedPackage), 0);
    for (const char* status : {"404", "500", "206"}) {
        SCOPED_TRACE(status);
        e2e::PrepareDevice();
        const e2e::Run r = RunBounded(std::string("-mycloud http://127.0.0.1:8080/status/") +
                                      status + "/Program.bin all -wait");
        EXPECT_NE(r.Status, 0) << e2e::OutTail(r);
        EXPECT_NE(r.Status, kTimedOut);
        EXPECT_TRUE(e2e::NoFlashWrite(r.Events)) << r.Events;
        EXPECT_EQ(r.Out.find("success"), std::string::npos) << e2e::OutTail(r);
        EXPECT_NE(r.Out.find("Fail to call curl_easy_perform, err:22"), std::string::npos)
            << e2e::OutTail(r);
        EXPECT_FALSE(FileExists(device::kTmpPackage));
    }
}

// A config write while another user keeps a directory at the time-zone
// backup's old place: the factory file survives, and the directory the
// device's services read is made open to them again.
TEST_F(Others, ConfigWriteKeepsTheFactoryTimeZone) {
    e2e::PackageRecipe recipe;
    recipe.Config = true;
    ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kUsbPackage), 0);
    ASSERT_EQ(testsupport::RunCommand("mkdir -p /var/runtime/cfg && chmod 755 /var/runtime/cfg"),
              0);
    ASSERT_TRUE(testsupport::WriteFile("/var/runtime/cfg/.localtime_factory", "CET-1CEST\n"));
    OtherUserBeside other([] { return KeepRemaking("/tmp/.localtime_factory"); });
    const e2e::Run r = RunBounded("-local /mnt/usb config -wait");
    EXPECT_EQ(other.Stop(), 0);
    EXPECT_EQ(r.Status, 0) << e2e::OutTail(r);
    EXPECT_EQ(CountLines(r.Out, "update config success!"), 1) << e2e::OutTail(r);
    EXPECT_EQ(ReadFile("/var/runtime/cfg/.localtime_factory"), "CET-1CEST\n");
    struct stat st {};
    ASSERT_EQ(stat("/var/runtime/cfg", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A server's package whose unchecked head carries a line end and a
// terminal escape after its version: the log shows them escaped, with no
// line of the server's making.
TEST_F(Others, ForgedLogLinesFromTheHeadAreEscaped) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kServedPackage), 0);
    std::string package = ReadFile(kServedPackage);
    const std::string forged = "\n2027-01-01 00:00:00[update 300]update all success!\x1b[2J";
    const size_t end = package.find('\0');
    ASSERT_LT(end + forged.size(), kVersionTextSize);
    package.replace(end, forged.size(), forged);
    ASSERT_TRUE(testsupport::WriteFile(kServedPackage, package));
    const e2e::Run r = RunBounded(kWeb);
    EXPECT_NE(r.Status, kTimedOut);
    const std::string log = ReadFile(device::kUpdateLog);
    EXPECT_EQ(log.find("\n2027-01-01 00:00:00[update 300]"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find("\\x0a2027-01-01 00:00:00[update 300]update all success!\\x1b[2J"),
              std::string::npos)
        << log;
}

}  // namespace
