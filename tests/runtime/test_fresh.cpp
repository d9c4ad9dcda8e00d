// Files and directories made fresh at fixed paths, against what another user
// (uid 65534) may have put there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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

}  // namespace
