// Stage 1's hand-over to the tool a package carries: the words it passes,
// the move of the package into RAM decided by its file system, the hard link
// that keeps the package while stage 2 runs, and the rename afterwards. The
// packaged tool here is a small script standing in for stage 2: it records
// what it was given and removes "/tmp/Program.bin" as stage 2's clean-up does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "app/status.h"
#include "flash/layout.h"
#include "flash/update_comm.h"
#include "package/encrypted.h"
#include "package/format.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/flash/device_board.h"
#include "tests/flash/installer_fixture.h"
#include "tests/support/test_support.h"
#include "tools/pkgtool/keys.h"

namespace {

using flashtest::Outcome;
using installtest::Job;
using installtest::PackageRecipe;
using testing::HasSubstr;
using testing::Not;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

constexpr uint16_t kStage1All = kTypeUImage | kTypeProgram | kTypeOem | kTypeFirstStage;
constexpr char kStage2Script[] = "/var/tmp/stage2.sh";
constexpr char kArgs[] = "/var/tmp/stage2.args";
constexpr char kSeen[] = "/var/tmp/stage2.seen";
constexpr char kExit[] = "/var/tmp/stage2.exit";

// What stage 2 is given, what it finds in /tmp, and its clean-up.
constexpr char kScript[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> /var/tmp/stage2.args\n"
    "for f in /tmp/ln*.bin; do cmp -s \"$f\" \"$PACKAGE\" && echo \"$f\"; done "
    ">> /var/tmp/stage2.seen\n"
    "rm -rf /tmp/Program.bin\n"
    "exit $(cat /var/tmp/stage2.exit 2>/dev/null || echo 0)\n";

class HandOverTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(UPDATE_SelectLayout(), 0);
        ASSERT_EQ(OpenUpdateLog(installtest::kLog), 0);
        ClearStatusBlock();
        installtest::ResetBoard();
        installtest::RemoveTempFiles();
        ASSERT_TRUE(WriteFile(kStage2Script, kScript, 0755));
        ASSERT_EQ(RunCommand(std::string("rm -f ") + kArgs + " " + kSeen + " " + kExit +
                             " /mnt/usb/Program.bin"),
                  0);
    }
    void TearDown() override { CloseUpdateLog(); }

    // before: what happens between the package's building and the call.
    Outcome Run(const std::string& path, uint16_t types, uint16_t force = 0,
                const std::function<int()>& before = nullptr) {
        PackageRecipe recipe;
        recipe.Path = path;
        recipe.ToolFile = kStage2Script;
        EXPECT_TRUE(installtest::BuildPackage(recipe));
        if (before) {
            EXPECT_EQ(before(), 0);
        }
        package_ = ReadFile(path);
        // The original's bytes, for the script's comparison.
        EXPECT_TRUE(WriteFile("/var/tmp/original.bin", package_));
        setenv("PACKAGE", "/var/tmp/original.bin", 1);
        EXPECT_TRUE(installtest::PrepareJob(path, types, job_));
        job_.Request.ForceFlag = force;
        return flashtest::Observe(installtest::kLog, [&] { return installtest::Install(job_); });
    }

    // Stage 1 with a package as built, its tool run as it is.
    Outcome InstallBuilt(const PackageRecipe& recipe, uint16_t types) {
        EXPECT_TRUE(installtest::BuildPackage(recipe));
        EXPECT_TRUE(installtest::PrepareJob(recipe.Path, types, job_));
        return flashtest::Observe(installtest::kLog, [&] { return installtest::Install(job_); });
    }

    Job job_;
    std::string package_;
};

TEST_F(HandOverTest, PackageOnADiskMovesIntoRamAndComesBackUnderItsName) {
    const Outcome o = Run("/mnt/usb/Program.bin", kStage1All);
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_EQ(ReadFile(kArgs), "update -local /tmp all -w -loop\n");
    EXPECT_EQ(ReadFile(kSeen), "/tmp/lnAll.bin\n") << "the link held the package during stage 2";
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), package_) << "renamed back after stage 2";
    EXPECT_FALSE(FileExists("/tmp/lnAll.bin"));
    EXPECT_EQ(ReadFile("/mnt/usb/Program.bin"), package_);
    EXPECT_THAT(o.Log, HasSubstr("after encode, szUpdatePara: all  -w\n"));
    EXPECT_THAT(o.Log, HasSubstr("update dir: /tmp \n"));
    EXPECT_THAT(o.Log, HasSubstr("update file /mnt/usb/Program.bin in fs 0x"));
    EXPECT_THAT(o.Log, HasSubstr(" (neither 0x1021994 nor 0x858458f6).\n"));
    EXPECT_THAT(o.Log, HasSubstr("update path check bin: /mnt/usb/Program.bin, need: "
                                 "/tmp/Program.bin, Relocale: 1 \n"));
    EXPECT_THAT(o.Log, HasSubstr("update relocate /mnt/usb/Program.bin -> /tmp/Program.bin\n"));
    EXPECT_THAT(o.Log, HasSubstr("create hard link /tmp/lnAll.bin success\n"));
    EXPECT_THAT(o.Log, HasSubstr("update -local '/tmp' 'all' '-w' -loop"));
    EXPECT_EQ(g_status.Progress, 20);
    EXPECT_THAT(installtest::FlashEvents(o.Events), testing::IsEmpty())
        << "stage 1 writes nothing itself";
    EXPECT_THAT(o.Log, Not(HasSubstr("kill cmd")));
}

TEST_F(HandOverTest, PackageInRamStaysWhereItIs) {
    const Outcome o = Run("/tmp/Program.bin", kStage1All);
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_EQ(ReadFile(kArgs), "update -local /tmp/ all -w -loop\n");
    EXPECT_EQ(ReadFile(kSeen), "/tmp/lnAll.bin\n");
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), package_);
    EXPECT_THAT(o.Log, Not(HasSubstr("update file ")));
    EXPECT_THAT(o.Log, Not(HasSubstr("update relocate")));
    EXPECT_THAT(o.Log, HasSubstr("Relocale: 0 \n"));
    EXPECT_THAT(o.Log, HasSubstr("create hard link /tmp//lnAll.bin success\n"));
}

TEST_F(HandOverTest, StageTwoFailureIsTheCallsResultAndTheLinkStillGoesBack) {
    ASSERT_TRUE(WriteFile(kExit, "3\n"));
    const Outcome o = Run("/mnt/usb/Program.bin", kStage1All);
    EXPECT_EQ(o.Result, 3);
    EXPECT_THAT(o.Log, HasSubstr("update All.bin failed! ulRet=3\n"));
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), package_);
    EXPECT_FALSE(FileExists("/tmp/lnAll.bin"));
}

// Whatever another user left at the link name gives way to this call's
// link, so the package always gets its name back after stage 2's clean-up;
// a link to the package itself serves as the call's link.
TEST_F(HandOverTest, WhateverHoldsTheLinkNameGivesWayToTheLink) {
    struct Case {
        const char* What;
        const char* Path;
        std::function<int()> Before;
        bool Made;  // the call makes the link itself
    };
    const Case cases[] = {
        {"another user's file", "/mnt/usb/Program.bin",
         [] {
             return testsupport::AsOtherUser(
                 [] { return WriteFile("/tmp/lnAll.bin", "someone else's") ? 0 : 1; });
         },
         true},
        {"another user's directory", "/mnt/usb/Program.bin",
         [] { return testsupport::AsOtherUser([] { return mkdir("/tmp/lnAll.bin", 0777); }); },
         true},
        {"another user's link to a file of theirs", "/mnt/usb/Program.bin",
         [] {
             return testsupport::AsOtherUser([] {
                 return WriteFile("/tmp/theirs", "x") ? link("/tmp/theirs", "/tmp/lnAll.bin") : 1;
             });
         },
         true},
        {"a link to the package", "/tmp/Program.bin",
         [] { return link("/tmp/Program.bin", "/tmp/lnAll.bin"); }, false},
    };
    for (const Case& c : cases) {
        installtest::RemoveTempFiles();
        std::remove(kSeen);
        std::remove("/tmp/theirs");
        const Outcome o = Run(c.Path, kStage1All, 0, c.Before);
        ASSERT_EQ(o.Result, 0) << c.What << "\n" << o.Log;
        EXPECT_EQ(o.Log.find("create hard link") != std::string::npos, c.Made) << c.What;
        EXPECT_EQ(ReadFile(kSeen), "/tmp/lnAll.bin\n") << c.What << ": the link held the package";
        EXPECT_EQ(ReadFile("/tmp/Program.bin"), package_) << c.What << ": its name is back";
        EXPECT_FALSE(FileExists("/tmp/lnAll.bin")) << c.What;
    }
    std::remove("/tmp/theirs");
}

TEST_F(HandOverTest, EachTypeIsHandedOverWithItsOwnWords) {
    const Outcome o = Run("/mnt/usb/Program.bin", kTypeUImage | kTypeConfig | kTypeFirstStage, 1);
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_EQ(ReadFile(kArgs),
              "update -local /tmp uImage -f -w -loop\nupdate -local /tmp config -f -w -loop\n");
    EXPECT_EQ(ReadFile(kSeen), "/tmp/lnuImage.bin\n/tmp/lnConfig.bin\n");
    EXPECT_THAT(o.Log, HasSubstr("after encode, szUpdatePara: uImage  -f -w\n"));
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), package_);
}

// Stage 2 the real tool: the package's own copy of this project's update.
// Its pauses stay real: instant ones would let its own watch see a stall.
TEST_F(HandOverTest, RealStageTwoInstallsThePackage) {
    for (const bool encrypt : {false, true}) {
        installtest::ResetBoard();
        installtest::RemoveTempFiles();
        PackageRecipe recipe;
        recipe.Path = "/mnt/usb/Program.bin";
        recipe.ToolFile = testsupport::ToolPath();
        recipe.Encrypt = encrypt;
        const Outcome o = InstallBuilt(recipe, kStage1All);
        ASSERT_EQ(o.Result, 0) << o.Log << o.Console;
        installtest::ExpectKernelAndProgramOnFlash(encrypt ? "encrypted" : "plain");
        EXPECT_THAT(o.Console, HasSubstr("update -local '/tmp' 'all' '-w' -loop"));
        // Stage 2 cleaned up its copy; the link gave it back, decrypted when it was not plain.
        EXPECT_THAT(o.Console, HasSubstr("update all success!"));
        const std::string head =
            testsupport::ReadFileRange("/tmp/Program.bin", 0, kVersionTextSize);
        EXPECT_EQ(head.size(), kVersionTextSize);
        EXPECT_EQ(
            FieldText(
                SplitVersionText(std::span<const char>(head.data(), head.size())).EncryptFlag),
            "");
        EXPECT_FALSE(FileExists("/tmp/lnAll.bin"));
        EXPECT_FALSE(FileExists("/var/tmp/update_keyfac"));
    }
}

// One hand-over per image type, with a real stage 2 each time, for an
// encrypted package. From RAM the package is handed on through a hard link,
// so the first stage 2 decrypts stage 1's very file, and the later calls of
// both stages rely on the check made before (the signature's too on a device
// with a key); from a disk each call hands on a fresh copy and checks it in
// full.
TEST_F(HandOverTest, EncryptedPackageHandedOverPerTypeInstallsEveryImage) {
    constexpr char kCheckedBefore[] = "update package checked before its decryption.\n";
    constexpr char kSigning[] = "/var/tmp/signing";
    ASSERT_EQ(RunCommand(std::string("rm -f ") + kSigning + " " + kSigning + ".pub"), 0);
    ASSERT_EQ(PkgGenerateKey(1024, kSigning), 0);
    struct Case {
        const char* Path;
        bool Signed;
    };
    for (const Case c : {Case{"/tmp/Program.bin", false}, Case{"/tmp/Program.bin", true},
                         Case{"/mnt/usb/Program.bin", false}}) {
        const std::string what = std::string(c.Path) + (c.Signed ? " signed" : "");
        installtest::ResetBoard();
        installtest::RemoveTempFiles();
        std::remove(device::kUpdateLog);
        std::remove(device::kPublicKeyFile);
        PackageRecipe recipe;
        recipe.Path = c.Path;
        recipe.ToolFile = testsupport::ToolPath();
        recipe.Encrypt = true;
        if (c.Signed) {
            ASSERT_EQ(RunCommand(std::string("cp ") + kSigning + ".pub /.pub_key"), 0);
            recipe.PrivateKey = kSigning;
        }
        const Outcome o = InstallBuilt(recipe, kTypeUImage | kTypeProgram | kTypeFirstStage);
        std::remove(device::kPublicKeyFile);
        ASSERT_EQ(o.Result, 0) << what << "\n" << o.Log << o.Console;
        installtest::ExpectKernelAndProgramOnFlash(what);
        EXPECT_THAT(o.Console, HasSubstr("'uImage' '-w' -loop")) << what;
        EXPECT_THAT(o.Console, HasSubstr("'program' '-w' -loop")) << what;
        // Stage 1's second call, and the second stage 2 it ran.
        const bool relied_on = what.starts_with("/tmp/");
        EXPECT_EQ(o.Log.find(kCheckedBefore) != std::string::npos, relied_on) << what;
        EXPECT_EQ(ReadFile(device::kUpdateLog).find(kCheckedBefore) != std::string::npos, relied_on)
            << what;
        EXPECT_EQ(o.Log.find("Count sha256 over!\n") != std::string::npos, c.Signed) << what;
        EXPECT_FALSE(FileExists(device::kPlainPackageRecord)) << what;
    }
}

// A package changed between two calls by someone other than the stage 2
// that decrypted it is refused, by stage 1 when the change leaves the head
// as it was, by the next stage 2 when it meets a plain package that is not
// the one stage 1 recorded. The packaged tool wraps the real one and changes
// a payload byte at the start of the named call.
TEST_F(HandOverTest, PackageChangedBetweenCallsIsRefused) {
    constexpr char kWrapper[] =
        "#!/bin/sh\n"
        "case \"$*\" in *\" $TAMPER_CALL -w -loop\")\n"
        "  printf '\\377' | dd of=/tmp/Program.bin bs=1 seek=4096 conv=notrunc 2>/dev/null\n"
        "  [ -z \"$TAMPER_ONLY\" ] || exit 0 ;;\n"
        "esac\n"
        "exec \"$REAL_TOOL\" \"$@\"\n";
    struct Case {
        const char* Call;
        bool RunRealTool;
        int Result;  // stage 1's own -9, or stage 2's exit status for it
    };
    for (const Case c : {Case{"uImage", false, -9}, Case{"program", true, 247}}) {
        installtest::ResetBoard();
        installtest::RemoveTempFiles();
        ASSERT_TRUE(WriteFile(kStage2Script, kWrapper, 0755));
        setenv("REAL_TOOL", testsupport::ToolPath().c_str(), 1);
        setenv("TAMPER_CALL", c.Call, 1);
        if (c.RunRealTool) {
            unsetenv("TAMPER_ONLY");
        } else {
            setenv("TAMPER_ONLY", "1", 1);
        }
        PackageRecipe recipe;
        recipe.ToolFile = kStage2Script;
        recipe.Encrypt = true;
        const Outcome o = InstallBuilt(recipe, kTypeUImage | kTypeProgram | kTypeFirstStage);
        EXPECT_EQ(o.Result, c.Result) << c.Call << "\n" << o.Log << o.Console;
        EXPECT_THAT(
            o.Log, HasSubstr("update Program.bin failed! ulRet=" + std::to_string(c.Result) + "\n"))
            << c.Call;
        EXPECT_THAT(c.RunRealTool ? o.Console : o.Log, HasSubstr("update check crc failed.\n"))
            << c.Call;
        // Stage 1 hands the package over once it found it decrypted by the first stage 2.
        EXPECT_EQ(o.Log.find("update package checked before its decryption.") != std::string::npos,
                  c.RunRealTool)
            << c.Call;
        EXPECT_EQ(testsupport::ReadFileRange("/dev/mtd5", 0, 4096), std::string(4096, '\xff'))
            << c.Call << ": no program written";
    }
    unsetenv("REAL_TOOL");
    unsetenv("TAMPER_CALL");
    unsetenv("TAMPER_ONLY");
}

// Another user acts on /tmp while a signed, encrypted package in /tmp is
// installed per type ("uImage", then "program") with a real stage 2 each
// time, at the moment the first stage 2 has decrypted the package and
// written the kernel. Neither what they put in place nor what they changed
// is run or written, and no run reports success for it.
TEST_F(HandOverTest, AnotherUsersFileNeverPassesForTheDecryptedPackage) {
    constexpr char kSigning[] = "/var/tmp/signing";
    constexpr char kForged[] = "/var/tmp/forged.bin";
    constexpr char kForgedRan[] = "/var/tmp/forged.ran";
    constexpr char kStageTwoDone[] = "/tmp/.stage2_done";
    constexpr char kActed[] = "/tmp/.acted";
    // The real tool, with a pause after the first stage 2 for the other user.
    constexpr char kWrapper[] =
        "#!/bin/sh\n"
        "\"$REAL_TOOL\" \"$@\"\n"
        "rc=$?\n"
        "case \"$*\" in *\" uImage -w -loop\")\n"
        "  touch /tmp/.stage2_done\n"
        "  while [ ! -e /tmp/.acted ]; do usleep 10000; done ;;\n"
        "esac\n"
        "exit $rc\n";
    // In place of the packaged tool in a copy of the decrypted package.
    constexpr char kForgedTool[] = "#!/bin/sh\necho ran > /var/tmp/forged.ran\nexit 0\n";
    ASSERT_EQ(RunCommand(std::string("rm -f ") + kSigning + " " + kSigning + ".pub"), 0);
    ASSERT_EQ(PkgGenerateKey(1024, kSigning), 0);
    setenv("REAL_TOOL", testsupport::ToolPath().c_str(), 1);

    const std::string package = "/tmp/Program.bin";
    struct Case {
        const char* What;
        bool OthersPackage;             // they placed the package in /tmp
        std::function<int()> LinkName;  // beforehand, as the other user
        std::function<int()> Act;       // as the other user, after the first stage 2
        int Result;
    };
    const Case cases[] = {
        // The first call's link name taken beforehand, a copy of the
        // decrypted package with a script for its tool put at the package's
        // name after the first stage 2's clean-up removed it.
        {"their copy at the package's name", false,
         [] { return WriteFile("/tmp/lnuImage.bin", "mine") ? 0 : 1; },
         [&] {
             // Made anew by them: the name is free once the clean-up removed it.
             const UniqueFd made(
                 open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
             return made && installtest::WriteAt(package, 0, ReadFile(kForged)) ? 0 : 1;
         },
         0},
        // Their own package, a program byte changed in the decrypted file.
        {"a byte changed in their package", true, nullptr,
         [&] { return installtest::FlipProgramByte(job_, "/tmp/lnuImage.bin"); }, -9},
    };
    for (const Case& c : cases) {
        installtest::ResetBoard();
        installtest::RemoveTempFiles();
        ASSERT_EQ(RunCommand(std::string("rm -f ") + kForged + " " + kForgedRan + " " +
                             kStageTwoDone + " " + kActed),
                  0);
        ASSERT_TRUE(WriteFile(kStage2Script, kWrapper, 0755));
        ASSERT_EQ(RunCommand(std::string("cp ") + kSigning + ".pub /.pub_key"), 0);
        PackageRecipe recipe;
        recipe.ToolFile = kStage2Script;
        recipe.Encrypt = true;
        recipe.PrivateKey = kSigning;
        ASSERT_TRUE(installtest::BuildPackage(recipe));
        ASSERT_TRUE(installtest::PrepareJob(recipe.Path,
                                            kTypeUImage | kTypeProgram | kTypeFirstStage, job_));
        // Their forgery: the package as decryption leaves its head, another tool.
        ASSERT_EQ(RunCommand("cp " + package + " " + kForged), 0);
        ASSERT_EQ(UPDATE_DelEncryptFlag(kForged), 0);
        const SubImageEntry& tool = job_.Table.Entry(
            ActiveLayoutOrEmpty().Slots[kSlotProgram].SubImageIndex + kToolIndexAfterProgram);
        ASSERT_TRUE(installtest::WriteAt(kForged, tool.FileOffset, kForgedTool));
        if (c.OthersPackage) {
            ASSERT_EQ(chown(package.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        }
        if (c.LinkName) {
            ASSERT_EQ(testsupport::AsOtherUser(c.LinkName), 0) << c.What;
        }
        int acted = -1;
        std::thread other([&] {
            acted = testsupport::AsOtherUser([&] {
                for (int k = 0; k < 12000 && access(kStageTwoDone, F_OK) != 0; ++k) {
                    usleep(10000);
                }
                const int rc = access(kStageTwoDone, F_OK) == 0 ? c.Act() : 2;
                return WriteFile(kActed, "") ? rc : 3;
            });
        });
        const Outcome o =
            flashtest::Observe(installtest::kLog, [&] { return installtest::Install(job_); });
        if (!FileExists(kActed)) {
            WriteFile(kStageTwoDone, "");  // the first stage 2 never came: end the other user
        }
        other.join();
        std::remove(device::kPublicKeyFile);
        EXPECT_EQ(acted, 0) << c.What << ": the other user did act";
        EXPECT_FALSE(FileExists(kForgedRan)) << c.What << ": their tool ran";
        EXPECT_EQ(o.Result, c.Result) << c.What << "\n" << o.Log << o.Console;
        EXPECT_TRUE(flashtest::SameBytes(
            testsupport::ReadFileRange("/dev/mtd4", 0, installtest::PackageImages().Kernel.size()),
            installtest::PackageImages().Kernel))
            << c.What << ": the first call's kernel";
        if (c.Result == 0) {
            installtest::ExpectKernelAndProgramOnFlash(c.What);
        } else {
            EXPECT_THAT(o.Log, HasSubstr("update check crc failed.\n")) << c.What;
            EXPECT_EQ(testsupport::ReadFileRange("/dev/mtd5", 0, 4096), std::string(4096, '\xff'))
                << c.What << ": no program written";
        }
    }
    unsetenv("REAL_TOOL");
    std::remove(kForged);
}

}  // namespace
