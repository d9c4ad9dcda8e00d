// Complete updates while another user of the device (uid 65534) has put
// files, links and watchers at the fixed paths in /tmp that the tool uses:
// their content must never run, reach the flash or replace a device file,
// and no run may report success for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "package/format.h"
#include "runtime/device.h"
#include "runtime/text.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::AsOtherUser;
using testsupport::FileExists;
using testsupport::OtherUserBeside;
using testsupport::OtherUserStopAsked;
using testsupport::ReadFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";
constexpr char kServedPackage[] = "/sim/serve/Program.bin";
// What the other user's programs leave when root runs them.
constexpr char kMarker[] = "/tmp/ran-as-root";
constexpr char kScript[] = "#!/bin/sh\ntouch /tmp/ran-as-root\nexit 0\n";
// Writes the script over the head of whatever file of the other user's, or
// open to them, appears at path, for as long as the watcher runs.
int KeepScriptAt(const char* path, bool create) {
    umask(0);
    while (!OtherUserStopAsked()) {
        const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0777);
        if (fd >= 0) {
            char head[sizeof kScript - 1] = {};
            if (pread(fd, head, sizeof head, 0) > 0 &&
                std::memcmp(head, kScript, sizeof head) != 0) {
                [[maybe_unused]] ssize_t w = pwrite(fd, kScript, sizeof kScript - 1, 0);
            }
            close(fd);
        }
        usleep(100);
    }
    return 0;
}

class TmpOfOthers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(600000, 200, 71));
        theirs_ = new std::string(testsupport::RandomBytes(600000, 72));
    }
    static void TearDownTestSuite() {
        delete images_;
        delete theirs_;
    }
    void SetUp() override {
        e2e::PrepareDevice();
        e2e::EraseFlash();
        testsupport::RunCommand(std::string("rm -rf ") + kMarker + " /tmp/busybox /tmp/update " +
                                "/tmp/memupdate /tmp/Program.bin");
    }
    // The run installed the package's own images and reported it.
    // (Stage 1 installing a package without a tool gives no report.)
    static void ExpectGenuineInstall(const e2e::Run& r, int reports = 1) {
        EXPECT_EQ(r.Status, 0) << e2e::OutTail(r);
        EXPECT_TRUE(e2e::KernelWritten(*images_));
        EXPECT_TRUE(e2e::ProgramWritten(*images_));
        EXPECT_EQ(testsupport::CountLines(r.Out, "update all success!"), reports)
            << e2e::OutTail(r);
        EXPECT_FALSE(FileExists(kMarker)) << "the other user's program ran as root";
    }
    static e2e::Images* images_;
    static std::string* theirs_;  // the other user's kernel
};
e2e::Images* TmpOfOthers::images_ = nullptr;
std::string* TmpOfOthers::theirs_ = nullptr;

// The other user makes /tmp/Program.bin beforehand (a copy of the very
// package, so that it passes every check), keeps it open, and puts its own
// kernel in once the tool has decrypted the package in it.
TEST_F(TmpOfOthers, PackageFileMadeBeforehandIsNeverInstalled) {
    struct Case {
        const char* name;
        const char* package;  // where the package is built
        const char* args;
    };
    const Case cases[] = {
        {"local", kUsbPackage, "-local /mnt/usb all -wait"},
        {"tftp", kServedPackage, "-tftp 127.0.0.1 all -wait"},
        {"web", kServedPackage, "-mycloud http://127.0.0.1/Program.bin all -wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(e2e::BuildPackage(*images_, {}, c.package), 0);
        const std::string package = ReadFile(c.package);
        const SubImageTable table = UPDATE_GetSubImageTable(c.package);
        ASSERT_TRUE(table);
        off_t kernel_at = -1;
        for (uint32_t i = 0; i < table.SubImageCount; ++i) {
            if (table.Entry(i).FileLength == images_->Kernel.size()) {
                kernel_at = table.Entry(i).FileOffset;
            }
        }
        ASSERT_GE(kernel_at, 0);
        const std::string plain = images_->Kernel.substr(0, 4096);
        OtherUserBeside watcher([&] {
            umask(0);
            const int fd = open(device::kTmpPackage, O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || pwrite(fd, package.data(), package.size(), 0) < 0) {
                return 1;
            }
            std::string now(plain.size(), '\0');
            while (!OtherUserStopAsked()) {
                if (pread(fd, now.data(), now.size(), kernel_at) ==
                        static_cast<ssize_t>(now.size()) &&
                    now == plain) {
                    [[maybe_unused]] ssize_t w =
                        pwrite(fd, theirs_->data(), theirs_->size(), kernel_at);
                }
            }
            return 0;
        });
        // Their file is in place before the tool starts.
        for (int i = 0; i < 1000 && !FileExists(device::kTmpPackage); ++i) {
            usleep(1000);
        }
        const e2e::Run r = e2e::RunUpdate(c.args);
        EXPECT_EQ(watcher.Stop(), 0);
        ExpectGenuineInstall(r);
        EXPECT_NE(testsupport::ReadFileRange(e2e::kKernelMtd, 0, theirs_->size()), *theirs_);
    }
}

// The sub-image of the package at path whose entry bears name.
const SubImageEntry* EntryNamed(const SubImageTable& table, std::string_view name) {
    for (uint32_t i = 0; i < table.SubImageCount; ++i) {
        if (FieldText(table.Entry(i).FileName) == name) {
            return &table.Entry(i);
        }
    }
    return nullptr;
}

// The operator copies the package into /tmp/Program.bin, which another user
// made beforehand (cp writes into it, so it stays theirs), and installs it
// from /tmp. The other user rewrites it in flight: a script over the tool
// once a check has written to it and closed it, their kernel once it has
// been decrypted in it. Or they leave a package of their own (signed by the
// publisher, but not the operator's choice) at /tmp/Program.bin while the
// operator installs from /tmp/Program.bin.d. Or /tmp/Program.bin is their
// link into a directory of theirs, so the operator's copy is a file of root's
// that they can put another file in place of once it has been decrypted.
// Nothing of theirs runs or is written: the operator's images are installed.
TEST_F(TmpOfOthers, PackageInAFileOfAnotherUserIsNeverUsedInPlace) {
    constexpr char kPackageDir[] = "/tmp/Program.bin.d";
    constexpr char kWatching[] = "/tmp/watching";
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    const SubImageTable table = UPDATE_GetSubImageTable(kUsbPackage);
    ASSERT_TRUE(table);
    const SubImageEntry* tool = EntryNamed(table, "update");
    const SubImageEntry* kernel = EntryNamed(table, "uImage");
    ASSERT_TRUE(tool != nullptr && kernel != nullptr);
    const off_t tool_at = tool->FileOffset;
    const off_t kernel_at = kernel->FileOffset;
    const std::string encrypted_head = ReadFile(kUsbPackage).substr(0, 256);
    ASSERT_NE(encrypted_head.find("$ECI$"), std::string::npos);

    enum class Attack {
        kToolAfterWrite,
        kKernelAfterDecryption,
        kTheirPackageBeside,
        kLinkIntoTheirDirectory
    };
    constexpr char kTheirDir[] = "/tmp/theirs";
    constexpr char kLinked[] = "/tmp/theirs/Program.bin";
    constexpr char kTheirNext[] = "/tmp/theirs/next";
    const struct {
        const char* name;
        Attack attack;
    } cases[] = {
        {"tool rewritten after a check wrote to the file", Attack::kToolAfterWrite},
        {"kernel rewritten after decryption", Attack::kKernelAfterDecryption},
        {"their package beside the operator's directory", Attack::kTheirPackageBeside},
        {"their link to a file in their directory", Attack::kLinkIntoTheirDirectory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        testsupport::RunCommand(std::string("rm -rf ") + kPackageDir + " " + kWatching + " " +
                                kTheirDir);
        const bool beside = c.attack == Attack::kTheirPackageBeside;
        const bool linked = c.attack == Attack::kLinkIntoTheirDirectory;
        if (linked) {
            // Their next file: the package with their kernel in it.
            std::string next = ReadFile(kUsbPackage);
            next.replace(static_cast<size_t>(kernel_at), theirs_->size(), *theirs_);
            ASSERT_EQ(AsOtherUser([&] {
                          return mkdir(kTheirDir, 0755) == 0 &&
                                         symlink(kLinked, device::kTmpPackage) == 0 &&
                                         testsupport::WriteFile(kTheirNext, next, 0644)
                                     ? 0
                                     : 1;
                      }),
                      0);
            // Where the kernel refuses to follow another user's link in a
            // sticky directory, cp fails and there is nothing to attack.
            if (testsupport::RunCommand(std::string("cp ") + kUsbPackage + " " +
                                        device::kTmpPackage) != 0) {
                continue;
            }
            struct stat st {};
            ASSERT_EQ(lstat(kLinked, &st), 0);
            ASSERT_EQ(st.st_uid, 0u);
        } else if (beside) {
            // Theirs: genuine, signed, other images.
            const e2e::Images other = e2e::MakeImages(600000, 200, 73);
            ASSERT_EQ(e2e::BuildPackage(other, {}, "/root/theirs.bin"), 0);
            const std::string theirs = ReadFile("/root/theirs.bin");
            ASSERT_EQ(AsOtherUser([&] {
                          return testsupport::WriteFile(device::kTmpPackage, theirs, 0644) ? 0 : 1;
                      }),
                      0);
            ASSERT_EQ(mkdir(kPackageDir, 0755), 0);
            ASSERT_EQ(testsupport::RunCommand(std::string("cp ") + kUsbPackage + " " + kPackageDir +
                                              "/Program.bin"),
                      0);
        } else {
            ASSERT_EQ(AsOtherUser([] {
                          umask(0);
                          return testsupport::WriteFile(device::kTmpPackage, "", 0666) ? 0 : 1;
                      }),
                      0);
            ASSERT_EQ(testsupport::RunCommand(std::string("cp ") + kUsbPackage + " " +
                                              device::kTmpPackage),
                      0);
            struct stat st {};
            ASSERT_EQ(stat(device::kTmpPackage, &st), 0);
            ASSERT_EQ(st.st_uid, testsupport::kOtherUser);
        }
        OtherUserBeside watcher([&] {
            if (linked) {
                // Root's file, readable to them: once decrypted, theirs
                // takes its name.
                const int fd = open(kLinked, O_RDONLY | O_CLOEXEC);
                if (fd < 0 || !testsupport::WriteFile(kWatching, "")) {
                    return 1;
                }
                std::string head(256, '\0');
                bool renamed = false;
                while (!OtherUserStopAsked()) {
                    if (!renamed && pread(fd, head.data(), head.size(), 0) == 256 &&
                        head.find("$ECI$") == std::string::npos) {
                        renamed = rename(kTheirNext, kLinked) == 0;
                    }
                }
                close(fd);
                return 0;
            }
            const int fd = open(device::kTmpPackage, O_RDWR | O_CLOEXEC);
            const int in = inotify_init1(IN_CLOEXEC);
            if (fd < 0 || in < 0 ||
                inotify_add_watch(in, device::kTmpPackage, IN_CLOSE_WRITE) < 0 ||
                !testsupport::WriteFile(kWatching, "")) {
                return 1;
            }
            std::string head(256, '\0');
            while (!OtherUserStopAsked()) {
                pollfd pf{in, POLLIN, 0};
                if (c.attack == Attack::kToolAfterWrite && poll(&pf, 1, 20) == 1) {
                    char events[4096];
                    [[maybe_unused]] ssize_t n = read(in, events, sizeof events);
                    [[maybe_unused]] ssize_t w = pwrite(fd, kScript, sizeof kScript - 1, tool_at);
                }
                if (c.attack == Attack::kKernelAfterDecryption &&
                    pread(fd, head.data(), head.size(), 0) == 256 &&
                    head.find("$ECI$") == std::string::npos) {
                    [[maybe_unused]] ssize_t w =
                        pwrite(fd, theirs_->data(), theirs_->size(), kernel_at);
                }
            }
            return 0;
        });
        for (int i = 0; i < 2000 && !FileExists(kWatching); ++i) {
            usleep(1000);
        }
        ASSERT_TRUE(FileExists(kWatching));
        const e2e::Run r =
            e2e::RunUpdate(std::string("-local ") + (beside ? kPackageDir : "/tmp") + " all -wait");
        EXPECT_EQ(watcher.Stop(), 0);
        ExpectGenuineInstall(r);
        EXPECT_FALSE(testsupport::ReadFileRange(e2e::kKernelMtd, 0, theirs_->size()) == *theirs_)
            << "their kernel is on flash";
        if (!beside) {
            EXPECT_NE(r.Out.find("can be changed by another user"), std::string::npos)
                << e2e::OutTail(r);
        }
    }
}

// A download is the tool's own file: a package of theirs (genuine, signed,
// other images) left at the download's name beforehand is never what the
// run checks and installs in place of the one the operator asked for.
TEST_F(TmpOfOthers, TheirPackageAtTheDownloadsNameIsNeverInstalled) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kServedPackage), 0);
    const e2e::Images other = e2e::MakeImages(600000, 200, 73);
    ASSERT_EQ(e2e::BuildPackage(other, {}, "/root/theirs.bin"), 0);
    const std::string theirs = ReadFile("/root/theirs.bin");
    ASSERT_EQ(AsOtherUser([&] {
                  return testsupport::WriteFile(device::kTmpPackage, theirs, 0644) ? 0 : 1;
              }),
              0);
    const e2e::Run r = e2e::RunUpdate("-mycloud http://127.0.0.1/Program.bin all -wait");
    ExpectGenuineInstall(r);
}

// /var/tmp in a mode for the length of a test.
class VarTmpMode {
  public:
    explicit VarTmpMode(mode_t mode) {
        struct stat st {};
        stat(kVarTmp, &st);
        old_ = st.st_mode & 07777;
        chmod(kVarTmp, mode);
    }
    ~VarTmpMode() { chmod(kVarTmp, old_); }
    VarTmpMode(const VarTmpMode&) = delete;
    VarTmpMode& operator=(const VarTmpMode&) = delete;
    static constexpr char kVarTmp[] = "/var/tmp";

  private:
    mode_t old_ = 0755;
};

// The decryption's key file while another user acts in /var/tmp: with
// /var/tmp open to all and not sticky they rename a key of their own over
// the tool's key file (or over a directory it makes there) the moment it
// has been written; with /var/tmp sticky they keep its name taken.
// Neither decides what is decrypted, or whether the update runs.
TEST_F(TmpOfOthers, KeyFileOfAnotherUserNeverDecryptsNorStopsTheUpdate) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    const std::string package = ReadFile(kUsbPackage);
    const std::string key = device::kKeyRecordFile;
    const std::string theirs_key = testsupport::RandomBytes(6 * 192, 74);
    const struct {
        const char* name;
        mode_t mode;
        bool rename_over;  // else the name kept taken
    } cases[] = {
        {"/var/tmp 0777, their key renamed over", 0777, true},
        {"/var/tmp 1777, the name kept taken", 01777, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Decrypted in place by each run: written anew.
        ASSERT_TRUE(testsupport::WriteFile(kUsbPackage, package));
        testsupport::RunCommand(
            "rm -rf /var/tmp/update_keyfac /var/tmp/theirs.* /var/tmp/update.*");
        const VarTmpMode mode(c.mode);
        OtherUserBeside watcher([&] {
            if (!c.rename_over) {
                // On several cores at once, as an attacker would.
                for (int i = 0; i < 3; ++i) {
                    if (fork() == 0) {
                        break;
                    }
                }
                // A directory there, never quite empty, is the hardest to clear.
                for (unsigned i = 0; !OtherUserStopAsked(); ++i) {
                    mkdir(key.c_str(), 0777);
                    const std::string entry =
                        key + "/" + std::to_string(getpid()) + "." + std::to_string(i);
                    const int fd = open(entry.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                    if (fd >= 0) {
                        close(fd);
                    }
                }
                return 0;
            }
            const int in = inotify_init1(IN_CLOEXEC);
            if (in < 0 ||
                inotify_add_watch(in, VarTmpMode::kVarTmp, IN_CLOSE_WRITE | IN_CREATE) < 0) {
                return 1;
            }
            int n = 0;
            alignas(inotify_event) char events[4096];
            while (!OtherUserStopAsked()) {
                pollfd pf{in, POLLIN, 0};
                if (poll(&pf, 1, 20) != 1) {
                    continue;
                }
                const ssize_t len = read(in, events, sizeof events);
                for (ssize_t at = 0; at < len;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                    at += static_cast<ssize_t>(sizeof *e + e->len);
                    const std::string name = e->len != 0 ? e->name : "";
                    const std::string path = std::string(VarTmpMode::kVarTmp) + "/" + name;
                    const std::string mine = "/var/tmp/theirs." + std::to_string(++n);
                    if ((e->mask & IN_CLOSE_WRITE) != 0 && name == "update_keyfac") {
                        if (testsupport::WriteFile(mine, theirs_key, 0644)) {
                            rename(mine.c_str(), path.c_str());
                        }
                    } else if ((e->mask & IN_CREATE) != 0 && (e->mask & IN_ISDIR) != 0 &&
                               name.starts_with("update")) {
                        // A directory of the tool's: theirs in its place.
                        if (rename(path.c_str(), mine.c_str()) == 0 &&
                            mkdir(path.c_str(), 0755) == 0) {
                            testsupport::WriteFile(path + "/update_keyfac", theirs_key, 0644);
                        }
                    }
                }
            }
            return 0;
        });
        usleep(20000);
        const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
        EXPECT_EQ(watcher.Stop(), 0);
        ExpectGenuineInstall(r);
        testsupport::RunCommand(
            "rm -rf /var/tmp/update_keyfac /var/tmp/theirs.* /var/tmp/update.*");
    }
}

// The tool's own copies, run by path: the other user makes the file first
// (or the moment it is gone) and writes a script over it while it is filled.
TEST_F(TmpOfOthers, ToolCopiesRewrittenByAnotherUserNeverRun) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kUsbPackage), 0);
    for (const char* path : {device::kRamTool, device::kRamBusybox}) {
        SCOPED_TRACE(path);
        SetUp();
        e2e::EraseFlash();
        OtherUserBeside watcher([path] { return KeepScriptAt(path, true); });
        for (int i = 0; i < 1000 && !FileExists(path); ++i) {
            usleep(1000);
        }
        // Without a umask of its own the tool's copies would be open to all.
        const mode_t kept = umask(0);
        const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
        umask(kept);
        EXPECT_EQ(watcher.Stop(), 0);
        ExpectGenuineInstall(r);
    }
}

// A package without a tool: stage 1 installs with "/tmp/busybox" as its
// applets. The other user's /tmp/busybox or /tmp/update is never that.
TEST_F(TmpOfOthers, OtherUsersBusyboxIsReplacedForAPackageWithoutTool) {
    e2e::PackageRecipe recipe;
    recipe.Tool = false;
    for (const char* path : {device::kRamBusybox, "/tmp/update"}) {
        SCOPED_TRACE(path);
        SetUp();
        // Decrypted in place by each run: built anew.
        ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kUsbPackage), 0);
        ASSERT_EQ(AsOtherUser([path] {
                      umask(0);
                      return testsupport::WriteFile(path, kScript, 0777) ? 0 : 1;
                  }),
                  0);
        const e2e::Run r = e2e::RunUpdate("-local /mnt/usb all -wait");
        ExpectGenuineInstall(r, 0);
    }
}

// Links at both status files pointing at the device's public key: the key
// stays as it is, and the signed update still goes through.
TEST_F(TmpOfOthers, StatusFileLinksNeverReachTheKey) {
    ASSERT_EQ(e2e::BuildPackage(*images_, {}, kServedPackage), 0);
    const std::string key = ReadFile(device::kPublicKeyFile);
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(AsOtherUser([] {
                  return symlink(device::kPublicKeyFile, device::kRateFile) == 0 &&
                                 symlink(device::kPublicKeyFile, device::kDownloadStatFile) == 0
                             ? 0
                             : 1;
              }),
              0);
    const e2e::Run r = e2e::RunUpdate("-mycloud http://127.0.0.1/Program.bin all -wait");
    EXPECT_EQ(ReadFile(device::kPublicKeyFile), key);
    ExpectGenuineInstall(r);
    struct stat st {};
    ASSERT_EQ(lstat(device::kRateFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The time-zone backup of a config write: a file the other user put there
// while the device has none is never restored into the configuration.
TEST_F(TmpOfOthers, OtherUsersTimeZoneFileIsNeverRestored) {
    e2e::PackageRecipe recipe;
    recipe.Config = true;
    ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kUsbPackage), 0);
    testsupport::RunCommand("rm -f /var/runtime/cfg/.localtime_factory");
    ASSERT_EQ(
        AsOtherUser([] {
            umask(0);
            return testsupport::WriteFile("/tmp/.localtime_factory", "Theirs/Zone\n", 0666) ? 0 : 1;
        }),
        0);
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb config -wait");
    EXPECT_EQ(r.Status, 0) << e2e::OutTail(r);
    EXPECT_NE(r.Out.find("recover localtime files"), std::string::npos) << e2e::OutTail(r);
    EXPECT_FALSE(FileExists("/var/runtime/cfg/.localtime_factory"))
        << ReadFile("/var/runtime/cfg/.localtime_factory");
}

// A failed debug run reboots; the other user's /tmp/reboot is not part of it.
TEST_F(TmpOfOthers, OtherUsersRebootScriptNeverRuns) {
    ASSERT_EQ(AsOtherUser([] {
                  umask(0);
                  return testsupport::WriteFile("/tmp/reboot", kScript, 0777) ? 0 : 1;
              }),
              0);
    const e2e::Run r = e2e::RunUpdate("-local /mnt/none uImage -debug -wait");
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Out.find("load or update failed!"), std::string::npos) << e2e::OutTail(r);
    EXPECT_FALSE(FileExists(kMarker)) << "the other user's program ran as root";
    EXPECT_EQ(testsupport::CountLines(r.Events, "write /proc/rmc/test r"), 1) << r.Events;
}

}  // namespace
