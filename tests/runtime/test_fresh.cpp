// Files and directories made fresh at fixed paths, against what another user
// (uid 65534) may have put there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "runtime/fresh.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::AsOtherUser;
using testsupport::ReadFile;

constexpr char kPath[] = "/tmp/fresh-target";
constexpr char kVictim[] = "/tmp/fresh-victim";

class Fresh : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::RunCommand(std::string("rm -rf ") + kPath + " " + kVictim);
        ASSERT_TRUE(testsupport::WriteFile(kVictim, "device file"));
    }
};

// Whatever another user left at the path: removed, never followed, and a
// file of this user with exactly the mode asked for made in its place.
TEST_F(Fresh, WhateverIsThereIsReplaced) {
    struct Case {
        const char* name;
        std::function<int()> plant;  // run as the other user
    };
    const Case cases[] = {
        {"nothing", [] { return 0; }},
        {"their file", [] { return testsupport::WriteFile(kPath, "theirs", 0666) ? 0 : 1; }},
        {"link to a device file", [] { return symlink(kVictim, kPath); }},
        {"dangling link", [] { return symlink("/tmp/fresh-nowhere", kPath); }},
        {"directory tree with a link out",
         [] {
             return mkdir(kPath, 0777) == 0 && mkdir("/tmp/fresh-target/sub", 0777) == 0 &&
                            symlink(kVictim, "/tmp/fresh-target/sub/key") == 0 &&
                            testsupport::WriteFile("/tmp/fresh-target/sub/f", "x")
                        ? 0
                        : 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(AsOtherUser(c.plant), 0);
        const mode_t kept = umask(0);  // the mode is exact whatever the umask
        MadeFile made;
        UniqueFd fd = CreateFreshFile(kPath, 0640, &made);
        umask(kept);
        ASSERT_TRUE(fd);
        ASSERT_EQ(write(fd.get(), "ours", 4), 4);
        struct stat st {};
        ASSERT_EQ(lstat(kPath, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_TRUE(made.Made);
        EXPECT_EQ(ReadFile(kPath), "ours");
        EXPECT_EQ(ReadFile(kVictim), "device file");
        EXPECT_TRUE(IsOwnFile(fd.get(), &made));
        EXPECT_TRUE(OpenOwnFile(kPath, &made));
    }
}

// Only a regular file of this user, writable by no one else, with one link,
// and the very file made, passes.
TEST_F(Fresh, OnlyTheFileMadePasses) {
    MadeFile made;
    ASSERT_TRUE(CreateFreshFile(kPath, 0600, &made));
    EXPECT_TRUE(OpenOwnFile(kPath, &made));
    EXPECT_TRUE(OpenOwnFile(kPath));

    // Another file of the same user at the path: not the one made.
    MadeFile other;
    ASSERT_TRUE(CreateFreshFile(kPath, 0600, &other));
    EXPECT_FALSE(OpenOwnFile(kPath, &made));
    const MadeFile none;
    EXPECT_FALSE(OpenOwnFile(kPath, &none));

    ASSERT_EQ(link(kPath, "/tmp/fresh-target.2"), 0);  // a second link
    EXPECT_FALSE(OpenOwnFile(kPath, &other));
    unlink("/tmp/fresh-target.2");
    EXPECT_TRUE(OpenOwnFile(kPath, &other));

    ASSERT_EQ(chmod(kPath, 0620), 0);  // writable by the group
    EXPECT_FALSE(OpenOwnFile(kPath, &other));
    ASSERT_EQ(chmod(kPath, 0600), 0);

    // A link to it, or their file, never passes.
    ASSERT_EQ(unlink(kVictim), 0);
    ASSERT_EQ(symlink(kPath, kVictim), 0);
    EXPECT_FALSE(OpenOwnFile(kVictim));
    ASSERT_EQ(unlink(kVictim), 0);
    ASSERT_EQ(AsOtherUser([] { return testsupport::WriteFile(kVictim, "theirs", 0600) ? 0 : 1; }),
              0);
    EXPECT_FALSE(OpenOwnFile(kVictim));
}

// A directory made fresh over whatever was there: this user's, exactly the
// mode, empty; what a link inside the old tree pointed at is left alone.
TEST_F(Fresh, DirectoryIsMadeFresh) {
    ASSERT_EQ(
        AsOtherUser([] {
            return mkdir(kPath, 0777) == 0 && symlink(kVictim, "/tmp/fresh-target/l") == 0 ? 0 : 1;
        }),
        0);
    ASSERT_EQ(MakeFreshDir(kPath, 0700), 0);
    struct stat st {};
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(testsupport::RunCommand(std::string("test -z \"$(ls -A ") + kPath + ")\""), 0);
    EXPECT_EQ(ReadFile(kVictim), "device file");
    EXPECT_EQ(RemovePath(kPath), 0);
    EXPECT_NE(lstat(kPath, &st), 0);
    EXPECT_EQ(RemovePath(kPath), 0) << "nothing there is nothing left";
}

// A FIFO of theirs at the path: checking it opens nothing that waits for a
// writer or reader, and a fresh file takes its place.
TEST_F(Fresh, FifoAtThePathNeitherBlocksNorPasses) {
    ASSERT_EQ(
        AsOtherUser([] { return mkfifo(kPath, 0666) == 0 && chmod(kPath, 0666) == 0 ? 0 : 1; }), 0);
    for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_SYNC}) {
        SCOPED_TRACE(flags);
        EXPECT_FALSE(OpenOwnFile(kPath, nullptr, flags));
    }
    UniqueFd fd = OpenOwnOrFreshFile(kPath, 0644, O_WRONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(write(fd.get(), "1", 1), 1);
    struct stat st {};
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(kPath), "1");
    // What is kept open is an ordinary descriptor again.
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

// Another user remakes the name as fast as they can, on every core: a file
// or directory of this user's is still made each time, and no name of the
// tool's own is left behind.
TEST_F(Fresh, RacingUserNeverDecides) {
    constexpr char kStop[] = "/tmp/fresh-stop";
    constexpr char kStarted[] = "/tmp/fresh-started";
    struct Case {
        const char* name;
        std::function<void()> remake;  // as the other user, repeated
    };
    const Case cases[] = {
        {"directory", [] { mkdir(kPath, 0777); }},
        {"file", [] { close(open(kPath, O_WRONLY | O_CREAT | O_EXCL, 0666)); }},
        {"FIFO", [] { mkfifo(kPath, 0666); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        unlink(kStop);
        unlink(kStarted);
        std::thread other([&c, kStop, kStarted] {
            AsOtherUser([&c, kStop, kStarted] {
                cpu_set_t all;
                CPU_ZERO(&all);
                for (int i = 0; i < CPU_SETSIZE; ++i) {
                    CPU_SET(i, &all);
                }
                sched_setaffinity(0, sizeof all, &all);
                umask(0);
                testsupport::WriteFile(kStarted, "");
                while (access(kStop, F_OK) != 0) {
                    c.remake();
                }
                return 0;
            });
        });
        while (!testsupport::FileExists(kStarted)) {
            usleep(1000);
        }
        int files = 0;
        int dirs = 0;
        for (int i = 0; i < 300; ++i) {
            MadeFile made;
            if (CreateFreshFile(kPath, 0600, &made) && OpenOwnFile(kPath, &made)) {
                ++files;
            }
            struct stat st {};
            if (MakeFreshDir(kPath, 0700) == 0 && lstat(kPath, &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == geteuid()) {
                ++dirs;
            }
        }
        testsupport::WriteFile(kStop, "");
        other.join();
        EXPECT_EQ(files, 300);
        EXPECT_EQ(dirs, 300);
        EXPECT_EQ(testsupport::RunCommand(std::string("ls -d ") + kPath + ".* 2>/dev/null"), 1)
            << "a name of the tool's own is left behind";
    }
}

}  // namespace
