// sim/devsim's power cuts, resets, power back on and boot check, driven from
// the host: what the flash holds at the instant of a cut (at the start of an
// operation and half-way), that nothing runs after a cut or a reset, what a
// resumed sandbox keeps, and what the boot check finds.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::MakeHostTempDir;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

// Status of a run that a reset ended. The scripts below that end in a plain echo would give 0 if
// they ran through, so this value also shows that the script did not finish.
constexpr int kExitRestart = 129;
// Status of a run ended by an armed --cut. A cut that never matched would let the script run on
// and give its own status instead.
constexpr int kExitPowerCut = 131;

// The helpers are this build's, wherever it lies.
std::string Devsim(const std::string& options) {
    return ShellQuote(std::string(UPDATE_SOURCE_DIR) + "/sim/devsim") + " --simdir " +
           ShellQuote(UPDATE_DEVSIM_SIMDIR) + " " + options;
}

std::string InSandbox(const std::string& options, const std::string& script) {
    return Devsim("run --tool " + ShellQuote(UPDATE_TOOL_PATH) + " --timeout 60 " + options +
                  " -- sh -c " + ShellQuote(script));
}

// A board of two small NAND partitions (4 erase blocks of 4 pages) and an
// eMMC partition, the NAND one full of zeros to begin with.
std::string SmallBoard(const std::string& dir) {
    const std::string board = dir + "/board";
    RunCommand("mkdir -p " + ShellQuote(board) + "/sim " + ShellQuote(board) + "/dev");
    // The sizes set the offsets the tests use: erase blocks start at 0x0, 0x2000, 0x4000 and
    // 0x6000, and a page is 0x800 bytes.
    WriteFile(board + "/sim/mtd.conf",
              "mtd2 type=nand size=0x8000 erasesize=0x2000 writesize=0x800\n"
              "mtd4 type=nand size=0x8000 erasesize=0x2000 writesize=0x800\n");
    WriteFile(board + "/sim/mmc.conf",
              "mmcblk0 size=0x100000\nmmcblk0p1 offset=0x10000 size=0x10000\n");
    // Erased flash reads 0xff, so with zeros underneath a count of each byte tells erased blocks
    // from untouched ones.
    WriteFile(board + "/dev/mtd4", std::string(0x8000, '\0'));
    return board;
}

// Counts in the half-open range from..to, clipped to the length of s: a file that is shorter than
// expected gives a smaller count and fails the comparison instead of being read past its end.
size_t CountByte(const std::string& s, size_t from, size_t to, char c) {
    size_t n = 0;
    for (size_t i = from; i < to && i < s.size(); ++i) {
        n += s[i] == c ? 1 : 0;
    }
    return n;
}

TEST(DevsimPowerCut, ResetEndsTheRunAndEveryProcess) {
    const std::string keep = MakeHostTempDir("cut_reset");
    std::string out;
    // Two witnesses: the background subshell would write /var/late a second later, and the shell
    // that asks for the reset would write /var/after straight away. Neither file may turn up in
    // the kept tree.
    const int status = RunCommand(
        InSandbox(
            "--keep " + ShellQuote(keep),
            "(sleep 1; echo late > /var/late) & echo r > /proc/rmc/test; echo after > /var/after"),
        &out);
    EXPECT_EQ(status, kExitRestart) << out;
    EXPECT_NE(out.find("devsim: reset requested inside"), std::string::npos) << out;
    EXPECT_FALSE(FileExists(keep + "/var/after")) << "the requester ran on after its reset";
    EXPECT_FALSE(FileExists(keep + "/var/late")) << "a process outlived the reset";
    // rfind with position 0 tests only the start of the text, so the reset request must be the
    // first event recorded.
    EXPECT_EQ(ReadFile(keep + "/sim/events").rfind("write /proc/rmc/test r\n", 0), 0u);
}

TEST(DevsimPowerCut, EraseCutAtItsStartAndHalfWay) {
    const std::string dir = MakeHostTempDir("cut_erase");
    const std::string board = SmallBoard(dir);
    for (const bool within : {false, true}) {
        const std::string keep = dir + (within ? "/within" : "/start");
        std::string out;
        // The pattern names block 0x0, which each erase-all erases once, so its second match is
        // the first block of the second erase-all. The trailing * stands for the length, which the
        // event below shows as 0x2000.
        const int status = RunCommand(
            InSandbox(
                "--board " + ShellQuote(board) + " --keep " + ShellQuote(keep) +
                    " --cut 'mtd erase mtd4 0x0 *' --cut-nth 2" + (within ? " --cut-within" : ""),
                "update flash_eraseall /dev/mtd4 >/dev/null; update flash_eraseall /dev/mtd4; "
                "echo after > /var/after"),
            &out);
        EXPECT_EQ(status, kExitPowerCut) << out;
        EXPECT_FALSE(FileExists(keep + "/var/after"));
        const std::string events = ReadFile(keep + "/sim/events");
        EXPECT_NE(events.find("power cut mtd erase mtd4 0x0 0x2000\n"), std::string::npos)
            << events;
        // The first erase-all was done; the second was cut at its first block.
        const std::string flash = ReadFile(keep + "/dev/mtd4");
        ASSERT_EQ(flash.size(), 0x8000u);
        // All 0xff in both rounds: the first erase-all cleared the four blocks, and erasing half
        // of an already erased block changes nothing that can be seen. The torn state needs the
        // zeros of a fresh board, as in the run below.
        EXPECT_EQ(CountByte(flash, 0, 0x8000, '\xff'), 0x8000u);
    }
    // A single-block erase cut half-way: the block torn at its middle.
    const std::string keep = dir + "/torn";
    std::string out;
    // Without --cut-nth the first match is cut, and the offset 0x2000 picks the second block.
    // Block 0 is erased before it in the same command.
    EXPECT_EQ(RunCommand(InSandbox("--board " + ShellQuote(board) + " --keep " + ShellQuote(keep) +
                                       " --cut 'mtd erase mtd4 0x2000 *' --cut-within",
                                   "update flash_eraseall /dev/mtd4"),
                         &out),
              kExitPowerCut)
        << out;
    const std::string flash = ReadFile(keep + "/dev/mtd4");
    EXPECT_EQ(CountByte(flash, 0, 0x2000, '\xff'), 0x2000u) << "the block before the cut";
    // The torn block spans 0x2000 to 0x4000, so its middle is 0x3000: 0x1000 bytes erased, then
    // 0x5000 bytes of zeros up to the end at 0x8000.
    EXPECT_EQ(CountByte(flash, 0x2000, 0x3000, '\xff'), 0x1000u) << "the torn block's first half";
    EXPECT_EQ(CountByte(flash, 0x3000, 0x8000, '\0'), 0x5000u) << "nothing after the cut";
}

TEST(DevsimPowerCut, WritesCutHalfWayLeaveHalfThePagesAndATornOne) {
    const std::string dir = MakeHostTempDir("cut_write");
    const std::string board = SmallBoard(dir);
    // A file at the top of the board directory is seen as /image inside the run. 0x1800 is 6144
    // bytes, the length both commands below pass.
    WriteFile(board + "/image", std::string(0x1800, 'A'));  // three pages
    struct {
        const char* cut;
        const char* script;
        const char* node;
        size_t base;
    } cases[] = {
        // nandwrite, named by its exec line: one and a half pages of three.
        {"exec /usr/sbin/nandwrite *", "/usr/sbin/nandwrite -p /dev/mtd2 -g 0 -l 6144 -m /image",
         "mtd2", 0},
        // eMMC writes through the node (static dd): half the sectors of the
        // write and half the next one.
        {"mmc write mmcblk0p1 0x0 *", "dd if=/image of=/dev/mmcblk0p1 bs=6144 conv=notrunc",
         "mmcblk0p1", 0},
    };
    // Each case starts from the same board in a sandbox of its own, and the node's name also names
    // its kept tree, so one cut's bytes cannot be counted for the other.
    for (const auto& c : cases) {
        const std::string keep = dir + "/" + c.node;
        std::string out;
        EXPECT_EQ(
            RunCommand(InSandbox("--board " + ShellQuote(board) + " --keep " + ShellQuote(keep) +
                                     " --cut " + ShellQuote(c.cut) + " --cut-within",
                                 c.script),
                       &out),
            kExitPowerCut)
            << c.node << out;
        const std::string flash = ReadFile(keep + "/dev/" + c.node);
        // For nandwrite, one whole page of 0x800 and half of the next, 0x400, make 0xc00. For the
        // eMMC, 6144 bytes are 12 sectors of 512: six whole ones are 0xc00, and half a sector adds
        // 0x100, making 0xd00.
        const size_t done = std::string(c.node) == "mtd2" ? 0x800 + 0x400 : 0xc00 + 0x100;
        EXPECT_EQ(CountByte(flash, 0, 0x1800, 'A'), done) << c.node;
    }
    // A write through the interposer (the tool's flashcp applet on NAND pages).
    const std::string keep = dir + "/applet";
    std::string out;
    EXPECT_EQ(RunCommand(InSandbox("--board " + ShellQuote(board) + " --keep " + ShellQuote(keep) +
                                       " --cut 'mtd write mtd2 *' --cut-within",
                                   "update flashcp /image /dev/mtd2"),
                         &out),
              kExitPowerCut)
        << out;
    // Only an upper bound is checked here: fewer than the image's 0x1800 bytes arrived, with no
    // claim about where the write tore.
    EXPECT_LT(CountByte(ReadFile(keep + "/dev/mtd2"), 0, 0x1800, 'A'), 0x1800u);
}

TEST(DevsimPowerCut, PowerBackOnKeepsFlashAndDiskNotRam) {
    const std::string dir = MakeHostTempDir("cut_resume");
    const std::string board = SmallBoard(dir);
    const std::string first = dir + "/first", second = dir + "/second";
    // There is no --cut-within, so the erase of block 0x4000 is cut before it changes anything:
    // blocks 0x0 and 0x2000 are erased, the last two keep their zeros.
    ASSERT_EQ(RunCommand(InSandbox("--board " + ShellQuote(board) + " --keep " + ShellQuote(first) +
                                       " --cut 'mtd erase mtd4 0x4000 *'",
                                   "echo ram > /tmp/ram; echo tmp > /var/tmp/x; mkdir -p "
                                   "/var/runtime/log; echo rec > /var/runtime/log/r; "
                                   "echo stick > /mnt/usb/s; update flash_eraseall /dev/mtd4"),
                         nullptr),
              kExitPowerCut);
    std::string out;
    // No --board is given: the flash comes from the first run's kept tree. The last cat is
    // expected to fail, with 2>&1 bringing its message into out, and the closing true keeps that
    // failure from becoming the run's status.
    EXPECT_EQ(
        RunCommand(
            InSandbox("--resume-from " + ShellQuote(first) + " --keep " + ShellQuote(second),
                      "ls /tmp; cat /var/runtime/log/r /mnt/usb/s; ls /var/tmp; cat /sim/events; "
                      "cat /sim/cut 2>&1; true"),
            &out),
        0)
        << out;
    EXPECT_EQ(out.find("ram"), std::string::npos) << out;
    EXPECT_EQ(out.find("power cut"), std::string::npos) << "the last run's events" << out;
    // The recorder's log directory and the USB stick outlive the cut, while the file in /tmp,
    // whose name the listing would show, does not.
    EXPECT_NE(out.find("rec\nstick\n"), std::string::npos) << out;
    EXPECT_NE(out.find("No such file"), std::string::npos) << "no cut armed again" << out;
    // The flash as the cut left it: two blocks erased, the rest as it was.
    const std::string flash = ReadFile(second + "/dev/mtd4");
    EXPECT_EQ(CountByte(flash, 0, 0x4000, '\xff'), 0x4000u);
    EXPECT_EQ(CountByte(flash, 0x4000, 0x8000, '\0'), 0x4000u);
}

// An invalid copy differs from a valid one in the lowest bit of its first byte alone. Its
// variables stay readable, which the --vars check at the end relies on.
std::string EnvCopy(bool valid) {
    std::string env = testsupport::BootEnvCopy(0x20000, 0x1fffc);
    env[0] = static_cast<char>(env[0] ^ (valid ? 0 : 1));
    return env;
}

TEST(DevsimPowerCut, BootCheckNamesTheCopyTakenAndEachImage) {
    // The kept tree is built by hand: boot-check works on a directory, so no sandbox has to run
    // first.
    const std::string kept = MakeHostTempDir("cut_check");
    RunCommand("mkdir -p " + ShellQuote(kept) + "/dev " + ShellQuote(kept) + "/sim");
    WriteFile(kept + "/sim/mtd.conf",
              "mtd5 type=nand size=0x8000 erasesize=0x2000 writesize=0x800 oobsize=0x40\n");
    WriteFile(kept + "/new", "NEW-IMAGE");
    WriteFile(kept + "/old", "OLD");
    // The flash is longer than the old image, and only the image's length has to match: "OLD" is
    // found at the start, "NEW-IMAGE" is not.
    WriteFile(kept + "/dev/mtd4", "OLD and the rest");
    // nandwrite -o: the image's pages carry spare bytes; the flash only the data.
    const std::string page(0x800, 'P');
    // Two pages with spare bytes make 2 * (0x800 + 0x40) = 0x1080 bytes in the image, against
    // 0x1000 bytes of data in the flash. The /oob suffix below goes with this layout, and 0x40
    // must agree with oobsize in mtd.conf.
    WriteFile(kept + "/pages", page + std::string(0x40, 'S') + page + std::string(0x40, 'S'));
    WriteFile(kept + "/dev/mtd5", page + page + std::string(0x800, '\xff'));
    const std::string images = " --image mtd4=" + ShellQuote(kept + "/new") +
                               " --old mtd4=" + ShellQuote(kept + "/old") +
                               " --image mtd5/oob=" + ShellQuote(kept + "/pages");
    // mtd2 is taken when valid, even if mtd7 is valid too; mtd7 is the fallback. With neither
    // valid the status is 1, though the images themselves are fine.
    struct {
        bool primary, backup;
        const char* chosen;
        int status;
    } cases[] = {{true, true, "boot env mtd2\n", 0},
                 {false, true, "boot env mtd7\n", 0},
                 {false, false, "boot env none\n", 1}};
    for (const auto& c : cases) {
        WriteFile(kept + "/dev/mtd2", EnvCopy(c.primary));
        WriteFile(kept + "/dev/mtd7", EnvCopy(c.backup));
        std::string out;
        EXPECT_EQ(RunCommand(Devsim("boot-check " + ShellQuote(kept) + images), &out), c.status)
            << out;
        EXPECT_NE(out.find(c.chosen), std::string::npos) << out;
        EXPECT_NE(out.find(c.primary ? "env mtd2 valid 0x1fffc\n" : "env mtd2 invalid\n"),
                  std::string::npos)
            << out;
        // The image lines are the same in each case: the state of the environment copies does not
        // affect how the images are judged.
        EXPECT_NE(out.find("mtd4 old\nmtd5 new\n"), std::string::npos) << out;
    }
    // An image that is neither: the recorder cannot boot it.
    WriteFile(kept + "/dev/mtd2", EnvCopy(true));
    // mtd2 holds a valid copy again, so the status 1 comes from the image: "torn" begins like
    // neither the new file nor the old one.
    WriteFile(kept + "/dev/mtd4", "torn");
    std::string out;
    EXPECT_EQ(RunCommand(Devsim("boot-check " + ShellQuote(kept) + images), &out), 1) << out;
    EXPECT_NE(out.find("mtd4 neither\n"), std::string::npos) << out;
    EXPECT_NE(out.find("not bootable\n"), std::string::npos) << out;
    // --vars: the taken copy's variables (not the invalid copy's), then the
    // driver's, a line end in a value shown escaped.
    std::string stale = EnvCopy(false);
    // The replacement has the same 11 characters, so the copy keeps its size. A bootdelay of 7 in
    // the output would mean that the variables were read from the invalid copy.
    stale.replace(stale.find("bootdelay=1"), 11, "bootdelay=7");
    WriteFile(kept + "/dev/mtd2", stale);
    WriteFile(kept + "/dev/mtd7", EnvCopy(true));
    RunCommand("mkdir -p " + ShellQuote(kept) + "/sim/nvram");
    WriteFile(kept + "/sim/nvram/sync_mmap", "1\n2");
    EXPECT_EQ(RunCommand(Devsim("boot-check " + ShellQuote(kept) + " --vars"), &out), 0) << out;
    // One contiguous text, so the order counts too: the copy taken, its variables, the driver's,
    // then the verdict. The line end in "1\n2" appears as \x0a, which keeps each variable on one
    // line.
    EXPECT_NE(out.find("boot env mtd7\nvar bootcmd=nand read 0x0\nvar bootdelay=1\n"
                       "nvram sync_mmap=1\\x0a2\nbootable\n"),
              std::string::npos)
        << out;
}

// The CRC of an erased copy holds too: a copy is right only with its
// variables, those of a copy before the run when the check is given it.
TEST(DevsimPowerCut, BootCheckComparesTheVariablesOfEachValidCopy) {
    const std::string dir = MakeHostTempDir("cut_vars");
    const std::string kept = dir + "/kept";
    const std::string before = dir + "/before";
    RunCommand("mkdir -p " + ShellQuote(kept) + "/dev " + ShellQuote(before) + "/dev");
    std::string erased(0x20000, '\xff');
    const auto word =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(erased.data() + 4), 0x1fffc));
    std::memcpy(erased.data(), &word, sizeof word);
    std::string changed = EnvCopy(true);
    changed.replace(changed.find("bootdelay=1"), 11, "bootdelay=7");
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(changed.data() + 4), 0x1fffc));
    std::memcpy(changed.data(), &crc, sizeof crc);
    // Before: a stale primary (its CRC broken) and the backup the boot loader took.
    std::string stale = changed;
    stale[0] = static_cast<char>(stale[0] ^ 1);
    WriteFile(before + "/dev/mtd2", stale);
    WriteFile(before + "/dev/mtd7", EnvCopy(true));
    const struct {
        const char* Name;
        std::string Primary, Backup;
        bool Before;
        const char* Lines;
        int Status;
    } cases[] = {
        {"primary empty", erased, EnvCopy(true), false,
         "env mtd2 valid 0x1fffc\nenv mtd2 empty\nenv mtd7 valid 0x1fffc\nboot env mtd2\n"
         "not bootable\n",
         1},
        {"backup empty", EnvCopy(true), erased, false,
         "env mtd2 valid 0x1fffc\nenv mtd7 valid 0x1fffc\nenv mtd7 empty\nboot env mtd2\n"
         "bootable\n",
         1},
        {"both with variables", EnvCopy(true), changed, false,
         "env mtd2 valid 0x1fffc\nenv mtd7 valid 0x1fffc\nboot env mtd2\nbootable\n", 0},
        // The stale primary rebuilt from the backup holds the backup's.
        {"as the copy taken before", EnvCopy(true), EnvCopy(true), true,
         "env mtd2 valid 0x1fffc\nenv mtd7 valid 0x1fffc\nboot env mtd2\nbootable\n", 0},
        // A stale copy made valid as it stood brings back what it held.
        {"the stale copy's", changed, EnvCopy(true), true,
         "env mtd2 valid 0x1fffc\nenv mtd2 changed\nenv mtd7 valid 0x1fffc\nboot env mtd2\n"
         "not bootable\n",
         1},
        {"empty, before given", EnvCopy(false), erased, true,
         "env mtd2 invalid\nenv mtd7 valid 0x1fffc\nenv mtd7 empty\nboot env mtd7\n"
         "not bootable\n",
         1},
    };
    for (const auto& c : cases) {
        WriteFile(kept + "/dev/mtd2", c.Primary);
        WriteFile(kept + "/dev/mtd7", c.Backup);
        std::string out;
        const std::string args = "boot-check " + ShellQuote(kept) +
                                 (c.Before ? " --env-before " + ShellQuote(before) : std::string());
        EXPECT_EQ(RunCommand(Devsim(args), &out), c.Status) << c.Name << "\n" << out;
        EXPECT_EQ(out, c.Lines) << c.Name;
    }
}

// A copy of 0x20000 bytes whose CRC word holds for VARS and the zeros after.
std::string EnvCopyOf(const std::string& vars, char fill) {
    std::string env(0x20000, fill);
    env.replace(4, vars.size(), vars);
    const auto word =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(env.data() + 4), 0x1fffc));
    std::memcpy(env.data(), &word, sizeof word);
    return env;
}

// With a real boot loader as the judge (UPDATE_UBOOT_JUDGE: scripts/
// uboot-judge.sh, its judges built), it agrees with the check on good,
// broken and erased copies, and a copy the two read differently fails.
TEST(DevsimPowerCut, BootCheckJudgedByARealBootLoader) {
    const std::string dir = MakeHostTempDir("cut_judge");
    const std::string kept = dir + "/kept";
    RunCommand("mkdir -p " + ShellQuote(kept) + "/dev");
    WriteFile(kept + "/dev/mtd2", EnvCopy(true));
    WriteFile(kept + "/dev/mtd7", EnvCopy(true));
    std::string out;
    // A judge that gives no verdict is the check's own failure.
    EXPECT_EQ(RunCommand(Devsim("boot-check " + ShellQuote(kept) + " --judge /bin/true"), &out),
              125)
        << out;
    const char* judge = std::getenv("UPDATE_UBOOT_JUDGE");
    if (judge == nullptr || *judge == '\0') {
        GTEST_SKIP() << "UPDATE_UBOOT_JUDGE not set (scripts/uboot-judge.sh build)";
    }
    // The variables' order on the boot loader's side is its own; a text
    // without '=' ends the check's reading, the boot loader reads on.
    const std::string nameless("b=2\0junk\0a=1\0", 12);
    const struct {
        const char* Name;
        std::string Primary, Backup;
        const char* Lines;
        int Status;
    } cases[] = {
        {"both good", EnvCopy(true), EnvCopyOf(std::string("z=1\0bootcmd=x y\0", 17), '\0'),
         "env mtd2 valid 0x1fffc\nenv mtd7 valid 0x1fffc\nboot env mtd2\nbootable\n", 0},
        {"bad CRC, erased with its CRC", EnvCopy(false), EnvCopyOf("", '\xff'),
         "env mtd2 invalid\nenv mtd7 valid 0x1fffc\nenv mtd7 empty\nboot env mtd7\n"
         "not bootable\n",
         1},
        {"read differently", EnvCopyOf(nameless, '\0'), EnvCopy(true),
         "env mtd2 valid 0x1fffc\nenv mtd2 judge: the boot loader loads other variables: a=1 "
         "b=2\nenv mtd7 valid 0x1fffc\nboot env mtd2\nbootable\n",
         1},
    };
    for (const auto& c : cases) {
        WriteFile(kept + "/dev/mtd2", c.Primary);
        WriteFile(kept + "/dev/mtd7", c.Backup);
        const std::string args = "boot-check " + ShellQuote(kept) + " --judge " + ShellQuote(judge);
        EXPECT_EQ(RunCommand(Devsim(args), &out), c.Status) << c.Name << "\n" << out;
        EXPECT_EQ(out, c.Lines) << c.Name;
        // The judge was given a copy: the kept file is as it was.
        EXPECT_EQ(ReadFile(kept + "/dev/mtd2"), c.Primary) << c.Name;
    }
}

// The USB stick's folder of a run goes even when the launcher's whole
// process group is killed (a test runner's time-out, a campaign's cut from
// outside), not only the launcher.
TEST(DevsimPowerCut, UsbFolderGoesWhenTheWholeGroupIsKilled) {
    const std::string dir = MakeHostTempDir("usb_group");
    const std::string pid = dir + "/pid";
    // setsid: the run and its launcher in a process group of their own.
    ASSERT_EQ(RunCommand("TMPDIR=" + ShellQuote(dir) + " setsid sh -c " +
                         ShellQuote("echo $$ >" + ShellQuote(pid) + "; exec " +
                                    Devsim("run -- sh -c 'touch /mnt/usb/up; sleep 60'")) +
                         " >/dev/null 2>&1 &"),
              0);
    // The stick's folders of the run, and whether its command has touched one.
    auto usb_folders = [&dir](bool touched) {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            if (name.starts_with("devsim-usb-") &&
                (!touched || std::filesystem::exists(e.path() / "up"))) {
                out += name + "\n";
            }
        }
        return out;
    };
    for (int i = 0; i < 200 && usb_folders(true).empty(); ++i) {
        usleep(50 * 1000);
    }
    ASSERT_FALSE(usb_folders(true).empty()) << usb_folders(false);
    const std::string group = testsupport::ReadFile(pid);
    ASSERT_FALSE(group.empty());
    ASSERT_EQ(kill(-std::stoi(group), SIGKILL), 0);
    std::string left = usb_folders(false);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        usleep(50 * 1000);
        left = usb_folders(false);
    }
    EXPECT_EQ(left, "");
}

}  // namespace
