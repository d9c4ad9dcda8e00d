// Power cut at every erase and write of a complete two-stage update (a
// signed, encrypted package with kernel, program and u-boot), at its
// start and half-way through: each cut point comes from one uncut run's
// board events. After every cut the boot check of the kept recorder must
// find a valid boot environment, each valid copy with the variables it held
// before, and the same update run again on the next boot must complete with
// every partition right, both copies with their variables and one more
// update record.
// Driven from the host: a cut ends every process of the sandbox.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountOf;
using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

constexpr int kExitRestart = 129;  // the run ended with the recorder's reset
constexpr int kExitPowerCut = 131;
constexpr size_t kPage = 2048;
constexpr size_t kOob = 64;
constexpr size_t kEnvSize = 0x80000;

// The NAND partitions of layout 9, small so that the erases are few. The
// NOR and eMMC boards are the fault sweep's (tests/app/boards).
constexpr char kNandConf[] =
    "mtd0 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=cis\n"
    "mtd1 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=uboot\n"
    "mtd2 type=nand size=0x80000 erasesize=0x20000 writesize=0x800 name=env\n"
    "mtd3 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=config\n"
    "mtd4 type=nand size=0x60000 erasesize=0x20000 writesize=0x800 name=kernel\n"
    "mtd5 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=program\n"
    "mtd6 type=nand size=0x20000 erasesize=0x20000 writesize=0x800 name=custom\n"
    "mtd7 type=nand size=0x80000 erasesize=0x20000 writesize=0x800 name=backenv\n";
// flashcp writes each image at its offset on the chip, from the package.
constexpr char kNorOffsets[] = " --flash-offset 3=0x100000 --flash-offset 4=0x160000";
enum class Kind { Nand, Ubi, Nor, Emmc };
// The update records of the recorder's earlier updates.
constexpr char kEarlierRecords[] =
    "Previous Verion: TQKDV300R003B01\nUpgraded Verion: TQKDV300R003B02\nMon Mar 18 2024\n"
    "Previous Verion: TQKDV300R003B02\nUpgraded Verion: TQKDV300R003B03\nTue Mar 19 2024\n"
    "Previous Verion: TQKDV300R003B02\nUpgraded Verion: TQKDV300R003B03\nWed Mar 20 2024\n";
constexpr int kEarlierCount = 3;

// A kind of board: its tool (a build serves one layout), its flash, its
// root file system and the update run on it.
struct BoardKind {
    Kind Id;
    const char* Name;
    const char* Tool;
    const char* Words;    // the update's image words
    const char* Cmdline;  // "" for the default board's yaffs2 root
    const char* Kernel;   // the partitions of kernel, program and u-boot ("" for none)
    const char* Program;
    const char* Uboot;
    const char* Flash = "";       // a board of tests/app/boards with its flash, or NAND
    const char* PkgOptions = "";  // more pkgtool options for the package
    bool Config = false;          // a config image: the config write clears the runtime data
};

const BoardKind kKinds[] = {
    // yaffs2 root: the program with nandwrite -o, u-boot with nandwrite -p,
    // the boot environment rewritten for u-boot, a config image (the runtime
    // data cleared, the update records set aside meanwhile).
    {Kind::Nand, "Nand", UPDATE_TOOL_PATH, "all u-boot config", "", "mtd4", "mtd5", "mtd1", "", "",
     true},
    // UBI root: u-boot with nandwrite_mboot, the program with nandwrite -p.
    {Kind::Ubi, "Ubi", UPDATE_TOOL_PATH, "all u-boot",
     "console=ttyS0,115200 mem=256M ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs rw\n", "mtd4",
     "mtd5", "mtd1"},
    // NOR: flashcp on the whole chip at each image's offset, a config image.
    {Kind::Nor, "Nor", UPDATE_NOR_TOOL_PATH, "all config", "", "mtd4", "mtd5", "", "nor",
     kNorOffsets, true},
    // eMMC: kernel and program with dd (no boot environment on the MTD nodes
    // of this board's layout to rewrite for u-boot).
    {Kind::Emmc, "Emmc", UPDATE_EMMC_TOOL_PATH, "all", "", "mmcblk0p4", "mmcblk0p5", "", "emmc"},
};

// The operator confirms a u-boot write.
std::string UpdateScript(const BoardKind& k) {
    return "echo y | update -local /mnt/usb " + std::string(k.Words) + " 2>&1";
}

// The helpers are this build's, wherever it lies.
std::string Devsim(const std::string& options) {
    return ShellQuote(std::string(UPDATE_SOURCE_DIR) + "/sim/devsim") + " --simdir " +
           ShellQuote(UPDATE_DEVSIM_SIMDIR) + " " + options;
}

// The update in a sandbox, as a command line.
std::string UpdateRun(const BoardKind& k, const std::string& options) {
    return Devsim("run --tool " + ShellQuote(k.Tool) + " --timeout 240 " + options + " -- sh -c " +
                  ShellQuote(UpdateScript(k)));
}

// The board, the package on its USB stick and the image files old and new
// (as they lie on flash) by partition.
struct Bench {
    std::string Dir, Board;
    std::map<std::string, std::string> Old, New;
    std::string Error;
};

Bench MakeBench(const BoardKind& k) {
    Bench b;
    b.Dir = testsupport::MakeHostTempDir(std::string("powercut_") + k.Name);
    b.Board = b.Dir + "/board";
    const std::string pkgtool = ShellQuote(PKGTOOL_PATH);
    RunCommand("mkdir -p " + ShellQuote(b.Board) + "/program " + ShellQuote(b.Board) + "/sim " +
               ShellQuote(b.Board) + "/proc " + ShellQuote(b.Board) + "/dev " +
               ShellQuote(b.Board) + "/mnt/usb " + ShellQuote(b.Dir) + "/img");
    const std::string img = b.Dir + "/img/";
    const std::string kernel = testsupport::RandomBytes(300000, 41);
    const std::string program = testsupport::RandomBytes(100 * (kPage + kOob), 42);
    const std::string uboot = testsupport::RandomBytes(200000, 43);
    WriteFile(img + "config", testsupport::RandomBytes(30000, 44));
    WriteFile(img + "kernel", kernel);
    WriteFile(img + "program", program);
    WriteFile(img + "uboot", uboot);
    // The recorder before the update: older images of its own.
    const std::map<std::string, std::string> old = {
        {k.Kernel, testsupport::RandomBytes(280000, 51)},
        {k.Program, testsupport::RandomBytes(90 * kPage, 52)},
        {k.Uboot, testsupport::RandomBytes(190000, 53)}};
    // A yaffs2 root takes the program's pages without their spare bytes;
    // the other boards take the image as it is.
    const std::string programOnFlash =
        k.Id == Kind::Nand ? testsupport::PagesWithoutSpare(program, kPage, kOob) : program;
    const std::map<std::string, std::string> now = {
        {k.Kernel, kernel}, {k.Program, programOnFlash}, {k.Uboot, uboot}};
    for (const auto& [part, bytes] : old) {
        if (part.empty()) {
            continue;
        }
        WriteFile(b.Board + "/dev/" + part, bytes);
        WriteFile(img + "old-" + part, bytes);
        WriteFile(img + "new-" + part, now.at(part));
        b.Old[part] = img + "old-" + part;
        b.New[part] = img + "new-" + part;
    }
    WriteFile(b.Board + "/dev/mtd2", testsupport::BootEnvCopy(kEnvSize, 0x1fffc));
    WriteFile(b.Board + "/dev/mtd7", testsupport::BootEnvCopy(kEnvSize, 0x1fffc));
    if (*k.Flash == '\0') {
        WriteFile(b.Board + "/sim/mtd.conf", kNandConf);
    } else {
        RunCommand(
            "cp -r " +
            ShellQuote(std::string(UPDATE_SOURCE_DIR) + "/tests/app/boards/" + k.Flash + "/sim/.") +
            " " + ShellQuote(b.Board + "/sim"));
    }
    // UPDATE_POWERCUT_REAL_PAUSES=1: the tool's pauses as long as on the
    // recorder, for the figures of a user's time at risk.
    if (std::getenv("UPDATE_POWERCUT_REAL_PAUSES") == nullptr) {
        WriteFile(b.Board + "/sim/pauses", testsupport::kQuickPauses);
    }
    WriteFile(b.Board + "/sim/events.times", "");  // the run's timeline
    if (*k.Cmdline != '\0') {
        WriteFile(b.Board + "/proc/cmdline", k.Cmdline);
    }
    WriteFile(b.Board + "/program/.version",
              "PUB:A1203\nNEW:A1203\nINN:TQKDV300R003B03\nBUILD:2024-03-18 10:22:33\n");
    std::string shown;
    std::string build = pkgtool + " build -o " + ShellQuote(b.Board + "/mnt/usb/Program.bin") +
                        " --inner TQKDV300R003B04 --pub A1204 --field4 cut"
                        " --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel " +
                        ShellQuote(img + "kernel") + " --program " + ShellQuote(img + "program") +
                        " --tool " + ShellQuote(k.Tool) + " --encrypt --key " +
                        ShellQuote(b.Dir + "/key") + k.PkgOptions;
    if (*k.Uboot != '\0') {
        build += " --uboot " + ShellQuote(img + "uboot");
    }
    if (k.Config) {
        build += " --config " + ShellQuote(img + "config");
    }
    // The recorder's history: its earlier updates' records.
    RunCommand("mkdir -p " + ShellQuote(b.Board + "/var/runtime/log"));
    WriteFile(b.Board + "/var/runtime/log/update_record.log", kEarlierRecords);
    if (RunCommand(pkgtool + " keygen --bits 2048 --out " + ShellQuote(b.Dir + "/key"), &shown) !=
            0 ||
        RunCommand(build, &shown) != 0) {
        b.Error = shown;
        return b;
    }
    WriteFile(b.Board + "/.pub_key", ReadFile(b.Dir + "/key.pub"));
    return b;
}

const Bench& BenchOf(const BoardKind& k) {
    static std::map<Kind, Bench> benches;
    auto it = benches.find(k.Id);
    if (it == benches.end()) {
        it = benches.emplace(k.Id, MakeBench(k)).first;
    }
    return it->second;
}

// Of each kind's uncut run: its seconds, and those after its last write.
std::map<Kind, std::pair<double, double>>& UpdateSeconds() {
    static std::map<Kind, std::pair<double, double>> seconds;
    return seconds;
}

struct CutPoint;
std::vector<CutPoint>& AllPoints();

struct CutPoint {
    const BoardKind* Board = nullptr;
    std::string Line;  // the operation's event line
    int Nth = 1;       // its match among equal lines
    bool Within = false;
    // The uncut run's seconds during which a cut finds what this one does.
    double Seconds = 0;
};

// The cut points of this process's uncut runs.
std::vector<CutPoint>& AllPoints() {
    static std::vector<CutPoint> points;
    return points;
}

void PrintTo(const CutPoint& c, std::ostream* os) {
    *os << c.Board->Name << ": " << c.Line << " #" << c.Nth << (c.Within ? " within" : " at start");
}

// The flash's erases and writes, and the renames of the runtime data (the
// log directory set aside and back in the config write).
bool IsFlashWork(const std::string& line) {
    for (const char* op :
         {"mtd erase ", "mtd write ", "mmc write ", "rename ", "exec /usr/sbin/nandwrite",
          "exec /usr/sbin/ubiupdatevol", "exec /usr/bin/mmcwrite", "exec /var/cmdtmp/mmcwrite"}) {
        if (line.rfind(op, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The update records of a kept recorder, those set aside by the config
// write included.
int Records(const std::string& kept) {
    int n = 0;
    for (const char* dir : {"/var/runtime/log", "/var/runtime/.log_kept"}) {
        n += static_cast<int>(
            CountOf(ReadFile(kept + dir + "/update_record.log"), "Previous Verion: "));
    }
    return n;
}

// After a complete update: every record there, in order, none set aside.
void ExpectRecords(const std::string& kept, int count) {
    const std::string records = ReadFile(kept + "/var/runtime/log/update_record.log");
    EXPECT_EQ(static_cast<int>(CountOf(records, "Previous Verion: ")), count) << records;
    EXPECT_EQ(records.rfind(kEarlierRecords, 0), 0u) << records;
    EXPECT_FALSE(testsupport::FileExists(kept + "/var/runtime/.log_kept"));
}

// The boot check of a kept recorder; each valid environment copy must hold
// the variables of a copy on the board before the update. With a real boot
// loader as the judge (UPDATE_UBOOT_JUDGE), it must read each copy so too.
std::string BootCheck(const Bench& b, const std::string& kept, int* status) {
    std::string args = "boot-check " + ShellQuote(kept) + " --env-before " + ShellQuote(b.Board);
    if (const char* judge = std::getenv("UPDATE_UBOOT_JUDGE"); judge != nullptr && *judge != '\0') {
        args += " --judge " + ShellQuote(judge);
    }
    for (const auto& [part, file] : b.New) {
        args += " --image " + part + "=" + ShellQuote(file);
    }
    for (const auto& [part, file] : b.Old) {
        args += " --old " + part + "=" + ShellQuote(file);
    }
    std::string out;
    *status = RunCommand(Devsim(args), &out);
    return out;
}

// A boot loader takes a valid environment copy, and every valid copy holds
// the variables it held before the update.
void ExpectEnvKept(const std::string& check) {
    EXPECT_EQ(check.find("boot env none"), std::string::npos) << check;
    EXPECT_EQ(check.find(" empty\n"), std::string::npos) << check;
    EXPECT_EQ(check.find(" changed\n"), std::string::npos) << check;
    EXPECT_EQ(check.find(" judge: "), std::string::npos) << check;
    EXPECT_EQ(check.find("devsim: "), std::string::npos) << check;
}

// Every partition the update writes holds its new image, both environment
// copies are valid with their variables.
void ExpectAllNew(const Bench& b, const std::string& check) {
    ExpectEnvKept(check);
    for (const auto& image : b.New) {
        EXPECT_NE(check.find(image.first + " new\n"), std::string::npos) << check;
    }
    EXPECT_EQ(check.find("invalid"), std::string::npos) << check;
}

// flashcp writes an image in many small pieces, dd in blocks, each like its
// neighbours: of a run of writes to one device, the first, the middle and
// the last are cut points; every erase and every other write is one.
bool Sampled(const std::vector<std::string>& work, size_t i) {
    auto device = [&work](size_t at) {
        const std::string& l = work[at];
        const bool write = l.rfind("mtd write ", 0) == 0 || l.rfind("mmc write ", 0) == 0;
        return write ? l.substr(0, l.find(' ', 10)) : std::string();
    };
    const std::string mine = device(i);
    if (mine.empty()) {
        return true;
    }
    size_t first = i, last = i;
    while (first > 0 && device(first - 1) == mine) {
        --first;
    }
    while (last + 1 < work.size() && device(last + 1) == mine) {
        ++last;
    }
    return i == first || i == last || i == first + (last - first) / 2;
}

// The cut points of one uncut run on each kind of board, in order.
std::vector<CutPoint> CutPoints() {
    std::vector<CutPoint> points;
    for (const BoardKind& k : kKinds) {
        const Bench& b = BenchOf(k);
        const std::string kept = b.Dir + "/uncut";
        std::string out;
        if (!b.Error.empty() || RunCommand(UpdateRun(k, "--board " + ShellQuote(b.Board) +
                                                            " --keep " + ShellQuote(kept)),
                                           &out) != kExitRestart) {
            continue;  // TheUncutRunCompletes fails
        }
        // The work in order, with the instant each line was recorded.
        std::vector<std::string> work;
        std::vector<double> at;
        double first = -1, last = 0;
        for (const std::string& timed : Lines(ReadFile(kept + "/sim/events.times"))) {
            const size_t blank = timed.find(' ');
            const double t = std::strtod(timed.c_str(), nullptr);
            first = first < 0 ? t : first;
            last = t;
            if (blank != std::string::npos && IsFlashWork(timed.substr(blank + 1))) {
                work.push_back(timed.substr(blank + 1));
                at.push_back(t);
            }
        }
        // The sandbox's erases, writes and board programs are near instant:
        // the time lies between them, and a cut there finds what a cut at
        // the next one's start does. A write amid a device's run of writes
        // that is no cut point adds its time to the last one that is.
        std::map<std::string, int> seen;
        for (size_t i = 0; i < work.size(); ++i) {
            const int nth = ++seen[work[i]];
            const double gap = at[i] - (i == 0 ? first : at[i - 1]);
            if (Sampled(work, i)) {
                points.push_back({&k, work[i], nth, false, gap});
                points.push_back({&k, work[i], nth, true, 0});
            } else if (!points.empty()) {
                points[points.size() - 2].Seconds += gap;
            }
        }
        // After the last write: the new images, the rest of the run.
        UpdateSeconds()[k.Id] = {last - first, work.empty() ? 0 : last - at.back()};
    }
    AllPoints() = points;
    return points;
}

TEST(PowerCutSetup, TheUncutRunCompletes) {
    for (const BoardKind& k : kKinds) {
        const Bench& b = BenchOf(k);
        ASSERT_TRUE(b.Error.empty()) << k.Name << b.Error;
        const std::string kept = b.Dir + "/uncut";
        ExpectRecords(kept, kEarlierCount + 1);
        int status = -1;
        const std::string check = BootCheck(b, kept, &status);
        EXPECT_EQ(status, 0) << k.Name << check;
        ExpectAllNew(b, check);
        // For the figures: the whole run's time, and the time after its
        // last write, when a cut finds the new images.
        const auto& [whole, after] = UpdateSeconds()[k.Id];
        std::printf("powercut %s | run %.3f s, after the last write %.3f s\n", k.Name, whole,
                    after);
        for (const CutPoint& c : AllPoints()) {
            if (c.Board == &k) {
                std::printf("powercut time %s | %s #%d %s | %.3f s\n", k.Name, c.Line.c_str(),
                            c.Nth, c.Within ? "within" : "start", c.Seconds);
            }
        }
    }
}

class PowerCut : public ::testing::TestWithParam<CutPoint> {};

TEST_P(PowerCut, BootsAndTheUpdateCompletesAgain) {
    const CutPoint& c = GetParam();
    const BoardKind& k = *c.Board;
    const Bench& b = BenchOf(k);
    static int serial = 0;
    const std::string cut = b.Dir + "/cut" + std::to_string(++serial);
    const std::string again = cut + "-again";
    std::string out;
    const int status =
        RunCommand(UpdateRun(k, "--board " + ShellQuote(b.Board) + " --keep " + ShellQuote(cut) +
                                    " --cut " + ShellQuote(c.Line) + " --cut-nth " +
                                    std::to_string(c.Nth) + (c.Within ? " --cut-within" : "")),
                   &out);
    ASSERT_EQ(status, kExitPowerCut) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NE(ReadFile(cut + "/sim/events").find("power cut " + c.Line), std::string::npos);
    // No failure was ever reported as a success.
    EXPECT_EQ(out.find("Update success"), std::string::npos);

    // A boot loader finds a valid environment whatever the instant, and no
    // valid copy without its variables; whether the old or new kernel and
    // program are there goes into the figures.
    int check_status = -1;
    const std::string check = BootCheck(b, cut, &check_status);
    ExpectEnvKept(check);
    const bool bootable = check.ends_with("\nbootable\n");
    std::printf("powercut %s | %s #%d %s | %s | %.3f s\n", k.Name, c.Line.c_str(), c.Nth,
                c.Within ? "within" : "start", bootable ? "bootable" : "NOT bootable", c.Seconds);

    // Power back on: the same update completes and records itself once.
    const int before = Records(cut);
    std::string retried;
    const int again_status = RunCommand(
        UpdateRun(k, "--resume-from " + ShellQuote(cut) + " --keep " + ShellQuote(again)),
        &retried);
    EXPECT_EQ(again_status, kExitRestart) << retried.substr(0, 3000);
    EXPECT_NE(retried.find("Update success. System reboot now..."), std::string::npos)
        << retried.substr(retried.size() > 3000 ? retried.size() - 3000 : 0);
    EXPECT_EQ(retried.find("Update failed"), std::string::npos);
    ExpectRecords(again, before + 1);
    int done = -1;
    const std::string after = BootCheck(b, again, &done);
    EXPECT_EQ(done, 0) << after;
    ExpectAllNew(b, after);
    if (!HasFailure()) {
        testsupport::RunCommand("rm -rf " + ShellQuote(cut) + " " + ShellQuote(again));
    }
}

// Two cuts in a row inside the boot environment's rewrite: the first with
// the backup erased, the second in the next boot's run with the primary
// erased. Whichever copy a run finds broken it writes first, so one valid
// copy with the variables is there at every instant, and the third run
// completes with both.
TEST(PowerCutTwice, BackupErasedThenPrimary) {
    const BoardKind& k = kKinds[0];
    const Bench& b = BenchOf(k);
    ASSERT_TRUE(b.Error.empty()) << b.Error;
    const std::string first = b.Dir + "/twice1";
    const std::string second = b.Dir + "/twice2";
    const std::string third = b.Dir + "/twice3";
    const struct {
        std::string Options, Kept, Cut;
    } runs[] = {
        {"--board " + ShellQuote(b.Board), first, "mtd write mtd7 0x0 0x80000"},
        {"--resume-from " + ShellQuote(first), second, "mtd write mtd2 0x0 0x80000"},
    };
    for (const auto& r : runs) {
        std::string out;
        ASSERT_EQ(RunCommand(UpdateRun(k, r.Options + " --keep " + ShellQuote(r.Kept) + " --cut " +
                                              ShellQuote(r.Cut)),
                             &out),
                  kExitPowerCut)
            << r.Cut << "\n"
            << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
        int status = -1;
        const std::string check = BootCheck(b, r.Kept, &status);
        ExpectEnvKept(check);
        EXPECT_NE(check.find(r.Cut == runs[0].Cut ? "env mtd7 invalid\n" : "env mtd2 invalid\n"),
                  std::string::npos)
            << r.Cut << "\n"
            << check;
    }
    std::string out;
    EXPECT_EQ(RunCommand(UpdateRun(k, "--resume-from " + ShellQuote(second) + " --keep " +
                                          ShellQuote(third)),
                         &out),
              kExitRestart)
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NE(out.find("Update success. System reboot now..."), std::string::npos);
    int done = -1;
    const std::string after = BootCheck(b, third, &done);
    EXPECT_EQ(done, 0) << after;
    ExpectAllNew(b, after);
    if (!HasFailure()) {
        RunCommand("rm -rf " + ShellQuote(first) + " " + ShellQuote(second) + " " +
                   ShellQuote(third));
    }
}

std::string PointName(const ::testing::TestParamInfo<CutPoint>& info) {
    std::string name = std::string(info.param.Board->Name) + "_" + std::to_string(info.index) +
                       "_" + info.param.Line;
    for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name + (info.param.Within ? "_within" : "_start");
}

INSTANTIATE_TEST_SUITE_P(EveryBoard, PowerCut, ::testing::ValuesIn(CutPoints()), PointName);

}  // namespace
