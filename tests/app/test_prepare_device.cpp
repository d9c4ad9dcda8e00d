// Device preparation inside the sandbox: the services stopped once, the
// system tools copied into RAM and bound over their originals, model files.
#include <gnu/lib-names.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/prepare.h"
#include "app/status.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "tests/flash/device_board.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

// Index of the first event equal to line (or starting with it), or -1.
int EventAt(const std::vector<std::string>& events, const std::string& line) {
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind(line, 0) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string Mounts() {
    std::string out;
    RunCommand("awk '{print $5}' /proc/self/mountinfo", &out);
    return "\n" + out;
}

TEST(Prepare, StopServicesStopsTheRecorderQuietly) {
    ClearStatusBlock();
    ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
    const std::string log_before = ReadFile(device::kUpdateLog);
    ASSERT_TRUE(WriteFile("/sim/events", ""));
    // The board's real pauses: 3 and 1 seconds.
    const auto start = std::chrono::steady_clock::now();
    StopServices();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(g_status.ServicesStopped, 1);
    const std::vector<std::string> ev = flashtest::EventsSince(0);
    const int agent = EventAt(ev, "exec mt boardagent set smart stop");
    const int daemon = EventAt(ev, "stop daemon SIGTERM");
    const int core = EventAt(ev, "stop core SIGTERM");
    const int pg = EventAt(ev, "exec pg_ctl stop -D /var/fs_disk/database -m fast");
    const int db = EventAt(ev, "stop postgres SIGINT");
    const int pause3 = EventAt(ev, "sleep 3");
    const int pause1 = EventAt(ev, "sleep 1");
    EXPECT_GE(agent, 0) << ReadFile("/sim/events");
    EXPECT_GT(daemon, agent);
    EXPECT_GT(core, agent);
    EXPECT_GT(pg, agent);
    EXPECT_GT(db, pg);
    EXPECT_GT(pause3, pg);
    EXPECT_GT(pause1, pause3);
    EXPECT_EQ(RunCommand("pidof daemon core postgres"), 1) << "nothing of the recorder runs";
    EXPECT_EQ(ReadFile(device::kUpdateLog), log_before) << "no runner messages";
    // Stopped once per process: a later request runs nothing.
    ASSERT_TRUE(WriteFile("/sim/events", ""));
    StopServicesOnce();
    EXPECT_EQ(ReadFile("/sim/events"), "");
    CloseUpdateLog();
}

TEST(Prepare, RamToolsNeedTheLoaderAndThenBindTheCopies) {
    // The build architecture's loader (LD_SO), as the sandbox's /lib holds it.
    const std::string loader = std::string("/lib/") + LD_SO;
    // Without a loader in /lib nothing is run.
    ASSERT_EQ(rename(loader.c_str(), "/lib/loader.away"), 0);
    ASSERT_TRUE(WriteFile("/sim/events", ""));
    EXPECT_EQ(PrepareRamTools(), -1);
    EXPECT_FALSE(FileExists("/var/cmdtmp"));
    EXPECT_EQ(ReadFile("/sim/events"), "");
    ASSERT_EQ(rename("/lib/loader.away", loader.c_str()), 0);

    for (const char* f : {"/var/runtime/a.ko", "/var/runtime/b.sh", "/var/runtime/.c.sh",
                          "/var/runtime/mmi_server", "/var/runtime/keep.txt"}) {
        ASSERT_TRUE(WriteFile(f, "x"));
    }
    EXPECT_EQ(PrepareRamTools(), 0);
    for (const char* f :
         {"/var/cmdtmp/busybox", "/var/cmdtmp/sbin/nandwrite", "/var/cmdtmp/mmcwrite",
          "/var/cmdtmp/" LD_SO, "/var/cmdtmp/libcrypt.so.1"}) {
        EXPECT_TRUE(FileExists(f)) << f;
    }
    EXPECT_EQ(RunCommand("ls /var/cmdtmp/libc-*.so"), 0);
    for (const char* f : {"/var/runtime/a.ko", "/var/runtime/b.sh", "/var/runtime/.c.sh",
                          "/var/runtime/mmi_server"}) {
        EXPECT_FALSE(FileExists(f)) << f;
    }
    EXPECT_TRUE(FileExists("/var/runtime/keep.txt"));
    const std::string mounts = Mounts();
    for (const char* m : {"/lib/" LD_SO, "/lib/libcrypt.so.1", "/bin/busybox"}) {
        EXPECT_NE(mounts.find(std::string("\n") + m + "\n"), std::string::npos) << m << mounts;
    }
    EXPECT_NE(mounts.find("\n/lib/libc-"), std::string::npos) << mounts;
    // The tools still work from their copies.
    std::string out;
    EXPECT_EQ(RunCommand("/bin/busybox echo still", &out), 0);
    EXPECT_EQ(out, "still\n");
    EXPECT_NE(EventAt(flashtest::EventsSince(0), "sleep 1"), -1);
    // The directory is the tool's alone; the copies serve every user.
    struct stat st {};
    ASSERT_EQ(lstat("/var/cmdtmp", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat("/var/cmdtmp/busybox", &st), 0);
    EXPECT_EQ(st.st_mode & 0555, 0555u);
    // A second preparation (stage 2's) keeps the first one's copies, which
    // the device's programs now run from.
    EXPECT_EQ(PrepareRamTools(), 0);
    EXPECT_TRUE(FileExists("/usr/sbin/nandwrite"));
    EXPECT_EQ(RunCommand("/bin/busybox echo still", &out), 0);
}

// A /var/cmdtmp of another user (uid 65534) is never filled and bound over
// the device's programs: a directory of the tool's own takes its place.
TEST(Prepare, RamToolsDirectoryOfAnotherUserIsReplaced) {
    // Stage 1's copies stay bound under another name.
    ASSERT_EQ(RunCommand("mv /var/cmdtmp /var/cmdtmp.first"), 0);
    ASSERT_EQ(mkdir("/var/cmdtmp", 0777), 0);
    ASSERT_EQ(chown("/var/cmdtmp", testsupport::kOtherUser, testsupport::kOtherUser), 0);
    ASSERT_EQ(chmod("/var/cmdtmp", 0777), 0);
    ASSERT_EQ(
        testsupport::AsOtherUser([] { return WriteFile("/var/cmdtmp/theirs", "x", 0777) ? 0 : 1; }),
        0);
    EXPECT_EQ(PrepareRamTools(), 0);
    struct stat st {};
    ASSERT_EQ(lstat("/var/cmdtmp", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(FileExists("/var/cmdtmp/theirs"));
    ASSERT_EQ(stat("/var/cmdtmp/busybox", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(Prepare, CopyModelsReportsItsCopy) {
    EXPECT_NE(CopyModels(), 0) << "no model files on this board";
    ASSERT_TRUE(WriteFile("/usr/bin/RatioB1.dat", "model one"));
    ASSERT_TRUE(WriteFile("/usr/bin/RatioB2.dat", "model two"));
    EXPECT_EQ(CopyModels(), 0) << "the directory exists already: only the copy counts";
    EXPECT_EQ(ReadFile("/var/fs_disk/model/RatioB1.dat"), "model one");
    EXPECT_EQ(ReadFile("/var/fs_disk/model/RatioB2.dat"), "model two");
}

}  // namespace
