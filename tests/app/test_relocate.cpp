/*
 * Counts processes and launches the tool at device::kRamBusybox for real, with child processes and
 * files under /tmp. The count tests start sleepers and compare the result with how many are
 * running, so no other process named sleep may run meanwhile. The launch test puts a shell script
 * in the tool's place and reads back what it recorded. Paths are fixed, so leftovers are removed
 * before a later step relies on their absence.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/relocate.h"
#include "runtime/device.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;

// The shell's exec keeps the forked pid, so the pid returned is the sleep process itself and Stop
// kills what was counted. The pause lets the child become sleep; counted earlier, it could still
// bear another name.
pid_t StartSleeper() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "exec sleep 30", static_cast<char*>(nullptr));
        // A child whose execl failed must not run on into the parent's tests.
        _exit(127);
    }
    usleep(200 * 1000);
    return pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(CountPid, CountsRunningProcesses) {
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
    // Nothing of that name: pidof prints nothing, so there is no line.
    EXPECT_EQ(FUNC_CountPid("no-such-program-xyz"), -1);
    const pid_t one = StartSleeper();
    EXPECT_EQ(FUNC_CountPid("sleep"), 1);
    const pid_t two = StartSleeper();
    EXPECT_EQ(FUNC_CountPid("sleep"), 2);
    Stop(one);
    Stop(two);
    EXPECT_FALSE(FileExists(device::kPsResult));
}

// Another user's /tmp/psResult, which they keep writing three process ids
// into: the count is made in a file of the tool's own.
TEST(CountPid, OtherUsersResultFileIsNotRead) {
    std::remove(device::kPsResult);
    std::remove("/tmp/stop-writing");
    std::thread writer([] {
        testsupport::AsOtherUser([] {
            umask(0);
            while (access("/tmp/stop-writing", F_OK) != 0) {
                const int fd = open(device::kPsResult, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
                if (fd >= 0) {
                    [[maybe_unused]] const ssize_t w = pwrite(fd, "1 2 3\n", 6, 0);
                    close(fd);
                }
            }
            return 0;
        });
    });
    // Counting starts once the foreign file exists. If it were read, its three ids would give 3
    // instead of 1.
    while (!FileExists(device::kPsResult)) {
        usleep(1000);
    }
    const pid_t one = StartSleeper();
    const int counts[] = {FUNC_CountPid("sleep"), FUNC_CountPid("sleep"), FUNC_CountPid("sleep")};
    Stop(one);
    // The writer loops until this file exists; without it join would not return.
    testsupport::WriteFile("/tmp/stop-writing", "");
    writer.join();
    for (const int count : counts) {
        EXPECT_EQ(count, 1);
    }
}

TEST(CountPid, NameStaysOneWord) {
    std::remove("/tmp/pwned");
    FUNC_CountPid("x; touch /tmp/pwned");
    FUNC_CountPid("$(touch /tmp/pwned)");
    EXPECT_FALSE(FileExists("/tmp/pwned"));
}

WordList Words(std::initializer_list<const char*> words) {
    WordList list{};
    for (const char* w : words) {
        AppendWord(list, w);
    }
    return list;
}

// The script starts with mode 0644, so the launch itself has to make it executable. The launcher
// puts update, -local and the directory before the given words and -loop after them.
TEST(LaunchPackagedTool, PassesEveryWordAsOneArgument) {
    // A stand-in for the packaged tool that records its arguments.
    ASSERT_TRUE(testsupport::WriteFile(
        device::kRamBusybox, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > /tmp/launched\n",
        0644));
    std::remove("/tmp/pwned");
    EXPECT_EQ(LaunchPackagedTool("/tmp/my dir/",
                                 Words({"all", "-w", "$(touch /tmp/pwned)", "a 'b'  c", ""})),
              0);
    EXPECT_EQ(ReadFile("/tmp/launched"),
              "[update]\n[-local]\n[/tmp/my dir/]\n[all]\n[-w]\n[$(touch /tmp/pwned)]\n"
              "[a 'b'  c]\n[]\n[-loop]\n");
    EXPECT_FALSE(FileExists("/tmp/pwned"));

    ASSERT_TRUE(testsupport::WriteFile(device::kRamBusybox, "#!/bin/sh\nexit 7\n", 0755));
    testing::internal::CaptureStdout();
    EXPECT_EQ(LaunchPackagedTool("/tmp/", Words({"all"})), 7);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown,
              "Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' 'all' "
              "-loop)\nLaunch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local "
              "'/tmp/' 'all' -loop) failed\n");

    // A command that does not fit its 512 bytes is refused, not cut.
    ASSERT_TRUE(
        testsupport::WriteFile(device::kRamBusybox, "#!/bin/sh\ntouch /tmp/launched\n", 0755));
    // The first launch left this file; once it is gone, its absence at the end shows that neither
    // refused call ran the script.
    std::remove("/tmp/launched");
    const std::string a(240, 'a');
    const std::string b(240, 'b');
    testing::internal::CaptureStdout();
    // Both words fit the list, 482 characters with their spaces, but the quoted command would be
    // 548 characters long.
    EXPECT_EQ(LaunchPackagedTool("/tmp/", Words({a.c_str(), b.c_str()})), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Launch update cmd too long\n");
    // So is a list that lost a word.
    WordList short_of_one = Words({"all"});
    // The one short word would fit; the mark alone causes the refusal.
    short_of_one.Overflow = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(LaunchPackagedTool("/tmp/", short_of_one), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Launch update cmd too long\n");
    EXPECT_FALSE(FileExists("/tmp/launched"));
    std::remove(device::kRamBusybox);
}

}  // namespace
