// The installer called as the worker calls it, on packages built by the
// package builder, inside the sandbox's default board: the writing steps of
// stage 2 (or of a package without a tool), verification, decryption, the
// forced u-boot rule, customisation and writer failures.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "app/status.h"
#include "flash/layout.h"
#include "flash/update_comm.h"
#include "package/format.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/flash/device_board.h"
#include "tests/flash/installer_fixture.h"
#include "tests/support/test_support.h"
#include "tools/pkgtool/keys.h"

namespace {

using flashtest::Outcome;
using flashtest::SameBytes;
using installtest::FlashEvents;
using installtest::Job;
using installtest::PackageImages;
using installtest::PackageRecipe;
using testing::HasSubstr;
using testing::Not;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ReadFileRange;
using testsupport::RunCommand;
using testsupport::WriteFile;

// kTypeUboot is left out, which is why the tests using this value expect /dev/mtd1 to stay erased.
constexpr uint16_t kStage2All = kTypeUImage | kTypeProgram | kTypeOem;  // "all" on 0xDF

// Each test drives the installer through job_ and then judges it by three traces: the log and
// events in the Outcome, the bytes on the simulated partitions, and the globals g_status and
// CurrentVersions. Those globals and the board's files outlive a test, so SetUp puts them back to
// a known state.
class InstallerTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(UPDATE_SelectLayout(), 0);
        ASSERT_EQ(OpenUpdateLog(installtest::kLog), 0);
        ClearStatusBlock();
        // CurrentVersions is a global that the tests read and change, so values left by an earlier
        // test could otherwise steer the u-boot rule or the checks on the key text.
        CurrentVersions = CurrentVersionsRecord{};
        installtest::ResetBoard();
        installtest::RemoveTempFiles();
        // The applets run through the tool's copy, as stage 2 provides it.
        ASSERT_EQ(RunCommand("cp /usr/bin/update /tmp/busybox"), 0);
    }
    // This also runs after a failed ASSERT. A key file left behind would make the next tests'
    // unsigned packages subject to the signature check.
    void TearDown() override {
        flashtest::ClearFaults();
        std::remove(device::kPublicKeyFile);
        CloseUpdateLog();
    }

    // Builds the package, prepares the worker's job and installs it.
    Outcome Run(const PackageRecipe& recipe, uint16_t types, uint16_t force = 0) {
        // EXPECT is used because ASSERT macros return without a value and cannot stand in a
        // function that returns an Outcome.
        EXPECT_TRUE(installtest::BuildPackage(recipe));
        EXPECT_TRUE(installtest::PrepareJob(recipe.Path, types, job_));
        // Set once PrepareJob has filled the job. The flag stays in job_, so a later Again() runs
        // with it too.
        job_.Request.ForceFlag = static_cast<uint16_t>(force);
        return Again();
    }
    // Installs job_ as it stands, without building or preparing anything. Tests call it directly
    // when they have to change the package, the job or the globals between preparation and
    // installation.
    Outcome Again() {
        return flashtest::Observe(installtest::kLog, [&] { return installtest::Install(job_); });
    }

    static std::string Flash(const char* dev, size_t n) { return ReadFileRange(dev, 0, n); }
    // Erased NAND reads as 0xFF. Only the first 0x40000 bytes are looked at, and a shorter read
    // counts as not erased because the lengths differ.
    static bool Erased(const char* dev) {
        return Flash(dev, 0x40000) == std::string(0x40000, '\xFF');
    }

    Job job_;
};

// A package reached through another user's link, at its last name or a
// directory's, never keeps its name: they can point the link elsewhere once
// it has been checked. Their link is followed: the file is root's either way.
TEST(PackageRule, NoLinkOfAnotherUserOnTheWayKeepsTheName) {
    // The old links have to go first, since symlink fails when the name exists.
    ASSERT_EQ(RunCommand("rm -rf /mnt/usb/rule /tmp/their-link /tmp/their-dir && "
                         "mkdir -p /mnt/usb/rule"),
              0);
    // Static storage lets the lambda below use the array without capturing it.
    static constexpr char kPackage[] = "/mnt/usb/rule/Program.bin";
    ASSERT_TRUE(WriteFile(kPackage, "package", 0644));
    // The links are made under the other user's identity so that they belong to that user; the
    // package they lead to stays root's.
    ASSERT_EQ(testsupport::AsOtherUser([] {
                  return symlink(kPackage, "/tmp/their-link") == 0 &&
                                 symlink("/mnt/usb/rule", "/tmp/their-dir") == 0
                             ? 0
                             : 1;
              }),
              0);
    const struct {
        const char* path;
        bool keeps;
    } cases[] = {
        {kPackage, true},
        {"/tmp/their-link", false},
        {"/tmp/their-dir/Program.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // open follows the links, so each row's descriptor is on the same file and only the path
        // given can change the answer.
        const UniqueFd fd(open(c.path, O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        struct stat st {};
        EXPECT_EQ(PackageKeepsItsName(fd.get(), c.path, nullptr, st), c.keeps);
    }
}

// No package at the name when the run looks: refused there, since a file
// another user made at the name a moment later would be read in place.
TEST(PackageRule, MissingPackageIsRefusedAtTheRuleCheck) {
    ASSERT_EQ(RunCommand("rm -rf /tmp/Program.bin"), 0);
    std::array<char, 512> name{};
    CopyField(name, "/tmp/Program.bin");
    PrivateDir dir;
    EXPECT_EQ(UsePrivatePackage(name, dir), -3);
    // The refusal leaves the caller's name as it was and creates no private directory.
    EXPECT_EQ(FieldText(name), "/tmp/Program.bin");
    EXPECT_FALSE(dir);
}

TEST_F(InstallerTest, AllWritesKernelAndProgramOnceInStageTwo) {
    // The default recipe is a plain package, and the three types together become one call for
    // All.bin.
    const Outcome o = Run(PackageRecipe{}, kStage2All);
    ASSERT_EQ(o.Result, 0) << o.Log;
    installtest::ExpectKernelAndProgramOnFlash();
    EXPECT_TRUE(Erased("/dev/mtd1")) << "u-boot is not part of all";
    // The installer logs this text once per call, so counting it gives the number of calls; other
    // tests here count the same way.
    EXPECT_EQ(testsupport::CountOf(o.Log, "rm oem \n"), 1u) << "one call, All.bin";
    EXPECT_THAT(o.Log, HasSubstr("update uImage......\n"));
    EXPECT_THAT(o.Log, HasSubstr("read FileName:uImage, FileLength:102400, FileOffset: "));
    EXPECT_THAT(o.Log, HasSubstr("update program......\n"));
    EXPECT_THAT(o.Log, Not(HasSubstr("loading u-boot.bin....")));
    EXPECT_THAT(o.Log, Not(HasSubstr("loading config....")));
    // The order can be read from the positions because both texts were found above; find returns
    // npos, the largest value, for a missing one.
    EXPECT_LT(o.Log.find("update uImage......"), o.Log.find("update program......"));
    // Every MTD partition's collector is stopped first (the board has eight).
    for (int k = 0; k < 8; ++k) {
        EXPECT_THAT(o.Log,
                    HasSubstr("kill cmd killall -9 jffs2_gcd_mtd" + std::to_string(k) + "\n"));
    }
    EXPECT_THAT(o.Log, Not(HasSubstr("jffs2_gcd_mtd8")));
    EXPECT_LT(o.Log.find("kill cmd"), o.Log.find("update uImage......"));
    EXPECT_EQ(g_status.Progress, 85);
    // The rate file holds the same number as the status block, as text without a newline.
    EXPECT_EQ(ReadFile(device::kRateFile), "85");
    EXPECT_EQ(g_status.Error, 0);
    const auto events = FlashEvents(o.Events);
    // The two images need different nandwrite modes: -p pads the kernel's last page, while -o
    // takes the spare bytes from the program image itself. Swapping them would store wrong data.
    EXPECT_THAT(events, testing::Contains(HasSubstr("exec /usr/sbin/nandwrite -p /dev/mtd4 -g ")));
    EXPECT_THAT(events, testing::Contains(HasSubstr("exec /usr/sbin/nandwrite -o /dev/mtd5 -g ")));
}

TEST_F(InstallerTest, EncryptedPackageIsDecryptedInPlaceThenWritten) {
    PackageRecipe recipe;
    recipe.Encrypt = true;
    const Outcome o = Run(recipe, kStage2All);
    ASSERT_EQ(o.Result, 0) << o.Log;
    // The flash is compared with the same plain images as for an unencrypted package, so this also
    // proves the decryption.
    installtest::ExpectKernelAndProgramOnFlash();
    EXPECT_THAT(o.Log, HasSubstr("To decrypt -f uImage"));
    // The package is plain now: its flag is gone, and so are the key file and text.
    const std::string head = ReadFileRange(recipe.Path, 0, kVersionTextSize);
    // The head is read back from the package file, which therefore has to survive a successful
    // call.
    EXPECT_EQ(
        FieldText(SplitVersionText(std::span<const char>(head.data(), head.size())).EncryptFlag),
        "");
    EXPECT_FALSE(FileExists(device::kKeyRecordFile));
    EXPECT_EQ(FieldText(CurrentVersions.KeyText), "");
    EXPECT_EQ(FieldText(CurrentVersions.ImageEncryptFlag), "");
}

// The second call meets the package decrypted by the first: its checks were
// made before the decryption and cannot be made again.
TEST_F(InstallerTest, LaterCallsOfAnEncryptedPackageRelyOnTheFirstCheck) {
    PackageRecipe recipe;
    recipe.Encrypt = true;
    // Three types that do not add up to "all" give three calls: the first checks and decrypts, the
    // other two rely on it. Hence three "rm oem" lines but only two "checked before" lines.
    const Outcome o = Run(recipe, kTypeUImage | kTypeProgram | kTypeConfig);
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_EQ(testsupport::CountOf(o.Log, "rm oem \n"), 3u);
    EXPECT_EQ(testsupport::CountOf(o.Log, "update package checked before its decryption.\n"), 2u);
    installtest::ExpectKernelAndProgramOnFlash();
}

// Between two calls of one process, the decrypted package changes: only
// the very file the first call verified and decrypted, unchanged, is taken
// as checked; anything else meets the full checks, which refuse it.
TEST_F(InstallerTest, LaterCallOfTheSameProcessReliesOnlyOnTheFileItDecrypted) {
    const std::string path = PackageRecipe{}.Path;
    // job_ is captured by reference, so the byte is located with the job prepared for the current
    // case.
    auto flip_program_byte = [&] { return installtest::FlipProgramByte(job_, path); };
    struct Case {
        const char* What;
        bool OthersPackage;  // the package is the other user's file (they placed it in /tmp)
        std::function<int()> Change;
        // What the second call must return; the first call has to succeed in every case.
        int Result;
    };
    // The third case swaps in a copy with equal bytes under the same name, so equal content is not
    // enough. The last one changes nothing, yet is refused because the package belongs to another
    // user.
    const Case cases[] = {
        {"unchanged", false, [] { return 0; }, 0},
        {"a byte changed by root", false, flip_program_byte, -9},
        {"the same bytes in another file", false,
         [&] { return RunCommand("cp " + path + " /tmp/copy.bin && mv /tmp/copy.bin " + path); },
         -9},
        {"the owner changed a byte", true,
         [&] { return testsupport::AsOtherUser(flip_program_byte); }, -9},
        {"the owner's package unchanged", true, [] { return 0; }, -9},
    };
    for (const Case& c : cases) {
        installtest::ResetBoard();
        installtest::RemoveTempFiles();
        // This record can outlast a call. Removing it keeps a case from relying on what the
        // previous one decrypted.
        std::remove(device::kPlainPackageRecord);
        CurrentVersions = CurrentVersionsRecord{};
        PackageRecipe recipe;
        recipe.Encrypt = true;
        ASSERT_TRUE(installtest::BuildPackage(recipe));
        if (c.OthersPackage) {
            // The owner changes before the first call, so that call already works on the other
            // user's file.
            ASSERT_EQ(chown(path.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        }
        ASSERT_TRUE(installtest::PrepareJob(path, kTypeUImage | kTypeProgram, job_));
        // The job is put together by hand from the prepared table, head CRC and digest, so that
        // UPDATE_InstallPart can be called once per part with the change made in between.
        InstallJob job{job_.Request, 0, {}, {}, job_.Table, job_.HeadCrc, job_.Digest};
        CopyField(job.PackagePath, path);
        // Both calls share one job and differ only in part name and type, as two calls of one
        // process do.
        auto call = [&](const char* name, uint32_t types) {
            CopyField(job.PartName, name);
            job.Types = types;
            return flashtest::Observe(installtest::kLog, [&] { return UPDATE_InstallPart(job); });
        };
        const Outcome first = call("uImage.bin", kTypeUImage);
        ASSERT_EQ(first.Result, 0) << c.What << "\n" << first.Log;
        ASSERT_EQ(c.Change(), 0) << c.What;
        const Outcome second = call("Program.bin", kTypeProgram);
        EXPECT_EQ(second.Result, c.Result) << c.What << "\n" << second.Log;
        // The message must appear exactly when the second call is accepted; a success without it
        // would mean that the package had passed some other way.
        EXPECT_EQ(
            second.Log.find("update package checked before its decryption.") != std::string::npos,
            c.Result == 0)
            << c.What;
        if (c.Result != 0) {
            EXPECT_THAT(second.Log, HasSubstr("update check crc failed.")) << c.What;
            // Only the program partition is expected to be erased, because the first call has
            // already written the kernel.
            EXPECT_TRUE(Erased("/dev/mtd5")) << c.What << ": no program written";
        } else {
            installtest::ExpectKernelAndProgramOnFlash(c.What);
        }
    }
    std::remove(device::kPlainPackageRecord);
}

TEST_F(InstallerTest, UimageAndConfigAreTwoCallsAndTheTimeZoneFileSurvives) {
    // The two files tell a selective clean-up from a full one: x.cfg must disappear while the time
    // zone file comes back.
    ASSERT_EQ(
        RunCommand("mkdir -p /var/runtime/cfg && echo Europe/Vienna > "
                   "/var/runtime/cfg/.localtime_factory && echo old > /var/runtime/cfg/x.cfg"),
        0);
    const Outcome o = Run(PackageRecipe{}, kTypeUImage | kTypeConfig);
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_EQ(testsupport::CountOf(o.Log, "rm oem \n"), 2u);
    const auto& img = PackageImages();
    EXPECT_TRUE(SameBytes(Flash("/dev/mtd4", img.Kernel.size()), img.Kernel));
    EXPECT_TRUE(Erased("/dev/mtd5"));
    // NAND keeps its configuration in the runtime copy, which is cleared.
    EXPECT_FALSE(FileExists("/var/runtime/cfg/x.cfg"));
    EXPECT_EQ(ReadFile("/var/runtime/cfg/.localtime_factory"), "Europe/Vienna\n");
    const size_t backup = o.Log.find("bakup localtime files \n");
    const size_t config = o.Log.find("loading config....\n");
    const size_t recover = o.Log.find("recover localtime files \n");
    EXPECT_LT(o.Log.find("update uImage......"), backup);
    EXPECT_LT(backup, config);
    EXPECT_LT(config, recover);
    // This one check covers the chain above: each position is smaller than the next, so if the
    // last is not npos, all the texts were found.
    EXPECT_NE(recover, std::string::npos);
    EXPECT_THAT(o.Log, HasSubstr("read FileName:config, FileLength:16384"));
}

TEST_F(InstallerTest, UbootAloneIsWrittenLastAndSkipsTheCustomisation) {
    PackageRecipe recipe;
    recipe.CustomFile = "/var/tmp/custom.bin";
    // The size is chosen to be recognised in the log, which reports the customisation's length
    // even though this call does not apply it.
    ASSERT_TRUE(WriteFile(recipe.CustomFile, testsupport::RandomBytes(3000, 9)));
    const Outcome o = Run(recipe, kTypeUboot);
    ASSERT_EQ(o.Result, 0) << o.Log;
    const auto& img = PackageImages();
    EXPECT_TRUE(SameBytes(Flash("/dev/mtd1", img.Uboot.size()), img.Uboot));
    EXPECT_TRUE(Erased("/dev/mtd4"));
    EXPECT_THAT(o.Log, HasSubstr("customization length: 3000.\n"));
    EXPECT_THAT(o.Log, Not(HasSubstr("update custom file.")));
    // The u-boot was asked for by type here, so the forced rule must not claim the write.
    EXPECT_THAT(o.Log, Not(HasSubstr("Local need to force")));
    EXPECT_THAT(o.Log, HasSubstr("loading u-boot.bin....\n"));
    EXPECT_EQ(g_status.Progress, 85);
}

TEST_F(InstallerTest, OldBootLoaderIsForcedAlongWithTheKernel) {
    ASSERT_TRUE(installtest::BuildPackage(PackageRecipe{}));
    ASSERT_TRUE(installtest::PrepareJob("/tmp/Program.bin", kTypeUImage, job_));
    // The forced rule is given its three inputs: the local inner version, the image's public
    // version and the running u-boot revision. The versions are set after PrepareJob and used by
    // Again(), without another preparation that could replace them.
    CopyField(CurrentVersions.LocalInnerVersion, "TQKDV300R007B09");
    CopyField(CurrentVersions.ImagePubVersion, "DKD18P80");
    flashtest::SetProcText("uboot_rev", "UB05.20190101\n");
    Outcome o = Again();
    ASSERT_EQ(o.Result, 0) << o.Log;
    const auto& img = PackageImages();
    // Only kTypeUImage was requested, so a u-boot on this partition can only come from the forced
    // rule.
    EXPECT_TRUE(SameBytes(Flash("/dev/mtd1", img.Uboot.size()), img.Uboot));
    EXPECT_THAT(o.Log, HasSubstr("Local need to force update uboot version: UB05.20190101\n"));
    EXPECT_LT(o.Log.find("update uImage......"), o.Log.find("loading u-boot.bin...."));

    // An unreadable revision reads "Unknown", above every pair: nothing forced.
    installtest::ResetBoard();
    // Only the revision differs from the run before; job_ and the versions are kept, so the
    // missing text alone must account for the different outcome.
    flashtest::RemoveProcText("uboot_rev");
    o = Again();
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_TRUE(Erased("/dev/mtd1"));
    EXPECT_THAT(o.Log, Not(HasSubstr("Local need to force")));
}

TEST_F(InstallerTest, TamperedPackageWritesNothing) {
    ASSERT_TRUE(installtest::BuildPackage(PackageRecipe{}));
    ASSERT_TRUE(installtest::PrepareJob("/tmp/Program.bin", kStage2All, job_));
    // One byte of the kernel changed after the head was written.
    {
        const UniqueFd fd(open("/tmp/Program.bin", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        // The offset lies 100 bytes past the package head, so the head and the table read from it
        // stay valid and only the CRC can notice the change.
        ASSERT_EQ(pwrite(fd.get(), "\x5A", 1, kPackageHeadSize + 100), 1);
    }
    // Kept in memory because the refused call deletes the package, and the second half needs the
    // same damaged bytes.
    const std::string tampered = ReadFile("/tmp/Program.bin");
    Outcome o = Again();
    EXPECT_EQ(o.Result, -9);
    EXPECT_THAT(o.Log, HasSubstr("update check crc failed.\n"));
    EXPECT_THAT(o.Log, HasSubstr("update All.bin failed! ulRet=-9\n"));
    EXPECT_THAT(FlashEvents(o.Events), testing::IsEmpty());
    EXPECT_FALSE(FileExists("/tmp/Program.bin")) << "cleaned up with the rate file";
    EXPECT_FALSE(FileExists(device::kRateFile));

    // -force skips the CRC (and only the CRC).
    ASSERT_TRUE(WriteFile("/tmp/Program.bin", tampered));
    // The job is the one refused before, with its table and CRC unchanged, so the flag is the only
    // difference between the two runs.
    job_.Request.ForceFlag = 1;
    o = Again();
    EXPECT_EQ(o.Result, 0) << o.Log;
    EXPECT_THAT(o.Log, Not(HasSubstr("crc failed")));
}

TEST_F(InstallerTest, SignatureIsCheckedWhenTheDeviceHasAKey) {
    ASSERT_EQ(RunCommand("rm -f /var/tmp/signing /var/tmp/signing.pub"), 0);
    ASSERT_EQ(PkgGenerateKey(1024, "/var/tmp/signing"), 0);
    // The public half makes this a device with a key; without it the signature would not be looked
    // at.
    ASSERT_EQ(RunCommand("cp /var/tmp/signing.pub /.pub_key"), 0);
    PackageRecipe recipe;
    recipe.PrivateKey = "/var/tmp/signing";
    Outcome o = Run(recipe, kStage2All);
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_THAT(o.Log, HasSubstr("Count sha256 over!\n"));

    // A digest that does not match refuses the package, -force or not.
    for (const int force : {0, 1}) {
        installtest::ResetBoard();
        // Error would otherwise still hold -12 from the first pass, and the second could pass
        // without setting it.
        ClearStatusBlock();
        // Built again for each pass, since a refused call can have removed the package.
        ASSERT_TRUE(installtest::BuildPackage(recipe));
        ASSERT_TRUE(installtest::PrepareJob(recipe.Path, kStage2All, job_));
        // One bit is flipped in the job's digest, not in the package. The CRC still matches, so
        // the refusal comes from the signature check, which -force does not skip.
        job_.Digest[0] ^= 0x01;
        job_.Request.ForceFlag = static_cast<uint16_t>(force);
        o = Again();
        EXPECT_EQ(o.Result, -12) << force;
        EXPECT_EQ(g_status.Error, -12);
        EXPECT_THAT(o.Log, HasSubstr("update check digital signature failed.\n"));
        EXPECT_THAT(FlashEvents(o.Events), testing::IsEmpty());
    }
}

TEST_F(InstallerTest, WriterFailureEndsTheCall) {
    ASSERT_TRUE(WriteFile("/sim/pauses", "instant\n"));
    // The fault hits the nandwrite tool, so the first image, the kernel, already fails and the
    // program must not be started.
    flashtest::AddFault("nandwrite fail");
    Outcome o = Run(PackageRecipe{}, kStage2All);
    EXPECT_EQ(o.Result, -1);
    EXPECT_THAT(o.Log, HasSubstr("update uImage failed.\n"));
    EXPECT_THAT(o.Log, HasSubstr("update All.bin failed! ulRet=-1\n"));
    EXPECT_THAT(FlashEvents(o.Events), Not(testing::Contains(HasSubstr("/dev/mtd5"))));
    EXPECT_EQ(g_status.Progress, 0) << "no progress past the failed kernel";

    // The kernel goes on, the program fails: the kernel stays written.
    installtest::ResetBoard();
    ASSERT_TRUE(WriteFile("/sim/pauses", "instant\n"));
    // This fault names only the program's partition, so the kernel before it is written normally.
    flashtest::AddFault("mtd5 write fail");
    o = Again();
    EXPECT_EQ(o.Result, -1);
    EXPECT_THAT(o.Log, HasSubstr("update program failed.\n"));
    const auto& img = PackageImages();
    EXPECT_TRUE(SameBytes(Flash("/dev/mtd4", img.Kernel.size()), img.Kernel));
    // The kernel's step takes the progress to 60 and the failed program adds nothing; a complete
    // run ends at 85.
    EXPECT_EQ(g_status.Progress, 60);
}

// An image its writer would refuse fails the run before the first erase,
// also when it comes after images the writer takes: the board keeps what it
// had, not a new kernel beside an erased program partition.
TEST_F(InstallerTest, ImageTheWriterRefusesFailsTheRunBeforeAnythingIsErased) {
    // The sizes in the log lines follow from the images: 32768 bytes of pages + 100 = 32868, and
    // 0x180000 + 2048 = 1574912, one page over the partition.
    const struct {
        const char* what;
        uint16_t types;
        std::string program, uboot;
        std::vector<std::string> lines;  // logged in this order
    } cases[] = {
        {"program not whole pages with spare bytes",
         kStage2All,
         testsupport::RandomBytes(installtest::kProgramPages * installtest::kPageSize + 100, 21),
         "",
         {"refuse to write /dev/mtd5: the image of 32868 bytes is not a whole number of pages "
          "with their spare bytes\n",
          "NAND flash write final failed.\n", "update program failed.\n",
          "update All.bin failed! ulRet=-1\n"}},
        {"u-boot larger than its partition",
         kTypeUImage | kTypeUboot,
         "",
         testsupport::RandomBytes(0x180000 + installtest::kPageSize, 22),
         {"refuse to write /dev/mtd1: the image of 1574912 bytes is larger than its partition\n",
          "NAND flash write final failed.\n", "update uboot failed.\n",
          "update uImage.bin failed! ulRet=-1\n"}},
    };
    // Random bytes rather than 0xFF, so that an erase with no write after it would show up as a
    // change.
    const std::string before = testsupport::RandomBytes(2 * installtest::kPageSize, 23);
    for (const auto& c : cases) {
        installtest::ResetBoard();
        // All three partitions get the pattern, including the kernel's, whose own image is
        // acceptable in both cases.
        for (const char* dev : {"/dev/mtd1", "/dev/mtd4", "/dev/mtd5"}) {
            UniqueFd fd(open(dev, O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd && pwrite(fd.get(), before.data(), before.size(), 0) ==
                                  static_cast<ssize_t>(before.size()))
                << dev;
        }
        PackageRecipe recipe;
        recipe.Program = c.program;
        recipe.Uboot = c.uboot;
        const Outcome o = Run(recipe, c.types);
        EXPECT_EQ(o.Result, -1) << c.what;
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // Each search starts where the previous line was found, which enforces the order. The
            // bracket ties the text to the start of a message. Once a line is missing, at is npos
            // and the searches after it fail as well.
            at = o.Log.find("]" + line, at);
            EXPECT_NE(at, std::string::npos) << c.what << ": " << line << o.Log;
        }
        EXPECT_THAT(FlashEvents(o.Events), testing::IsEmpty()) << c.what;
        for (const char* dev : {"/dev/mtd1", "/dev/mtd4", "/dev/mtd5"}) {
            // In both cases the kernel would be written first, so its unchanged partition shows
            // that the images are checked together and not each just before its own write.
            EXPECT_TRUE(SameBytes(Flash(dev, before.size()), before)) << c.what << " " << dev;
        }
    }
}

// A package path that makes the kernel's write command longer than its
// 512-byte buffer: refused before the kernel partition is erased.
TEST_F(InstallerTest, CommandTooLongForItsBufferIsRefusedBeforeTheErase) {
    // The path comes to 5 + 200 + 1 + 240 + 12 = 458 characters. It fits the installer's path
    // field, but leaves only 54 bytes of the command buffer for everything else. Two directories
    // are needed because a single name may not exceed 255 characters.
    const std::string dir = "/tmp/" + std::string(200, 'd') + "/" + std::string(240, 'e');
    ASSERT_EQ(RunCommand("mkdir -p " + dir), 0);
    PackageRecipe recipe;
    recipe.Path = dir + "/Program.bin";
    // If the path did not fit this limit, the test would meet a different refusal from the one it
    // is after.
    ASSERT_LT(recipe.Path.size(), kInstallPathSize);
    const std::string before = testsupport::RandomBytes(2 * installtest::kPageSize, 24);
    UniqueFd fd(open("/dev/mtd4", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd && pwrite(fd.get(), before.data(), before.size(), 0) ==
                          static_cast<ssize_t>(before.size()));
    const Outcome o = Run(recipe, kStage2All);
    RunCommand("rm -rf /tmp/" + std::string(200, 'd'));
    EXPECT_EQ(o.Result, -1);
    EXPECT_THAT(o.Log, HasSubstr("command for /dev/mtd4 does not fit its buffer\n"));
    EXPECT_THAT(FlashEvents(o.Events), testing::IsEmpty());
    EXPECT_TRUE(SameBytes(Flash("/dev/mtd4", before.size()), before));
}

TEST_F(InstallerTest, CustomisationFailureIsCarriedUnlessAWriteFollows) {
    PackageRecipe recipe;
    recipe.CustomFile = "/var/tmp/custom.bin";
    // Plain text makes the unpacking fail, while the package itself is valid and passes its
    // checks.
    ASSERT_TRUE(WriteFile(recipe.CustomFile, "not an archive"));
    Outcome o = Run(recipe, kTypeUImage);
    // The kernel is written after the failed customisation, and the result of that write is what
    // the call returns.
    EXPECT_EQ(o.Result, 0) << o.Log;
    EXPECT_THAT(o.Log, HasSubstr("update custom file.\n"));
    EXPECT_THAT(o.Log, HasSubstr("load custom failed.\n"));
    EXPECT_TRUE(FileExists(device::kCustomArchive));

    // The package is still there after the successful run, so only the job is prepared again, now
    // for a type with no flash write to replace the failure.
    ASSERT_TRUE(installtest::PrepareJob(recipe.Path, kTypeOem, job_));
    o = Again();
    // Only a nonzero result is required.
    EXPECT_NE(o.Result, 0);
    EXPECT_THAT(o.Log, HasSubstr("load custom failed.\n"));
    EXPECT_THAT(o.Log, HasSubstr("update Oem.bin failed! ulRet="));
    EXPECT_THAT(o.Log, Not(HasSubstr("kill cmd"))) << "no flash type in this call";
}

TEST_F(InstallerTest, ToolCopyForTheAppletsIsProvidedWhenMissing) {
    // A package carrying nothing to write for the oem type.
    ASSERT_TRUE(installtest::BuildPackage(PackageRecipe{}));
    ASSERT_TRUE(installtest::PrepareJob("/tmp/Program.bin", kTypeOem, job_));
    // The running program copies itself, whatever "/tmp/update" holds: a
    // file anyone may have put there is never linked in.
    ASSERT_EQ(RunCommand("rm -f /tmp/busybox && cp /usr/bin/update /tmp/update"), 0);
    const Outcome o = Again();
    EXPECT_EQ(o.Result, 0) << o.Log;
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this name would fail the regular-file
    // check.
    ASSERT_EQ(lstat("/tmp/busybox", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask includes the set-id and sticky bits, so the mode must be exactly owner-only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The installer runs inside the test program, so the copy has to equal the test's own
    // executable and not the decoy at /tmp/update.
    EXPECT_TRUE(SameBytes(ReadFile("/tmp/busybox"), ReadFile("/proc/self/exe")));
    ASSERT_EQ(RunCommand("rm -f /tmp/update"), 0);
}

TEST_F(InstallerTest, StageOnePackageWithoutToolInstallsItself) {
    // The default recipe carries no tool, so despite kTypeFirstStage there is nothing to hand over
    // to and this call writes the images itself. The absent "after encode" line shows that no
    // command for a second stage was put together.
    const Outcome o = Run(PackageRecipe{}, kStage2All | kTypeFirstStage);
    ASSERT_EQ(o.Result, 0) << o.Log;
    EXPECT_THAT(o.Log, Not(HasSubstr("after encode")));
    const auto& img = PackageImages();
    EXPECT_TRUE(SameBytes(Flash("/dev/mtd4", img.Kernel.size()), img.Kernel));
}

}  // namespace
