// Power cut at every erase and write of a complete two-stage update (a
// signed, encrypted package with kernel, program, u-boot and config), at its
// start and half-way through: each cut point comes from one uncut run's
// board events. After every cut the boot check of the kept recorder must
// find a valid boot environment, and the same update run again on the next
// boot must complete with every partition right and one more update record.
// Driven from the host: a cut ends every process of the sandbox.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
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

// A NAND board of layout 9 with small partitions, so that the erases are few.
constexpr char kMtdConf[] =
    "mtd0 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=cis\n"
    "mtd1 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=uboot\n"
    "mtd2 type=nand size=0x80000 erasesize=0x20000 writesize=0x800 name=env\n"
    "mtd3 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=config\n"
    "mtd4 type=nand size=0x60000 erasesize=0x20000 writesize=0x800 name=kernel\n"
    "mtd5 type=nand size=0x40000 erasesize=0x20000 writesize=0x800 name=program\n"
    "mtd6 type=nand size=0x20000 erasesize=0x20000 writesize=0x800 name=custom\n"
    "mtd7 type=nand size=0x80000 erasesize=0x20000 writesize=0x800 name=backenv\n";

// Once the reboot has begun no watch is left to mistake instant polls for
// a stall: the reset's pauses then cost nothing. The operator confirms the
// u-boot write.
constexpr char kUpdate[] =
    "( until grep -q 'System reboot' /tmp/console 2>/dev/null; do usleep 20000; done; "
    "echo instant > /sim/pauses ) & "
    "echo y | update -local /mnt/usb all u-boot 2>&1 | tee /tmp/console";

std::string Devsim(const std::string& options) {
    return ShellQuote(std::string(UPDATE_SOURCE_DIR) + "/sim/devsim") + " " + options;
}

// The update in a sandbox, as a command line.
std::string UpdateRun(const std::string& options) {
    return Devsim("run --simdir " + ShellQuote(UPDATE_DEVSIM_SIMDIR) + " --tool " +
                  ShellQuote(UPDATE_TOOL_PATH) + " --timeout 240 " + options + " -- sh -c " +
                  ShellQuote(kUpdate));
}

// The board, the package on its USB stick and the images old and new.
struct Bench {
    std::string Dir, Board;
    std::map<std::string, std::string> Old, New;  // by --image PART
    std::string Error;
};

std::string Env() {
    std::string env(kEnvSize, '\0');
    const std::string vars = "bootcmd=nand read 0x0\0bootdelay=1\0";
    env.replace(4, vars.size(), vars);
    const auto word =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(env.data() + 4), 0x1fffc));
    std::memcpy(env.data(), &word, sizeof word);
    return env;
}

const Bench& TheBench() {
    static const Bench bench = [] {
        Bench b;
        b.Dir = testsupport::MakeHostTempDir("powercut");
        b.Board = b.Dir + "/board";
        const std::string pkgtool = ShellQuote(PKGTOOL_PATH);
        RunCommand("mkdir -p " + ShellQuote(b.Board) + "/program " + ShellQuote(b.Board) + "/sim " +
                   ShellQuote(b.Board) + "/dev " + ShellQuote(b.Board) + "/mnt/usb " +
                   ShellQuote(b.Dir) + "/img");
        const std::string img = b.Dir + "/img/";
        const std::string kernel = testsupport::RandomBytes(300000, 41);
        const std::string program = testsupport::RandomBytes(100 * (kPage + kOob), 42);
        const std::string uboot = testsupport::RandomBytes(200000, 43);
        WriteFile(img + "kernel", kernel);
        WriteFile(img + "program", program);
        WriteFile(img + "uboot", uboot);
        WriteFile(img + "config", testsupport::RandomBytes(30000, 44));
        // The recorder before the update: older images of its own.
        const std::string oldKernel = testsupport::RandomBytes(280000, 51);
        const std::string oldProgram = testsupport::RandomBytes(90 * kPage, 52);
        const std::string oldUboot = testsupport::RandomBytes(190000, 53);
        WriteFile(b.Board + "/dev/mtd4", oldKernel);
        WriteFile(b.Board + "/dev/mtd5", oldProgram);
        WriteFile(b.Board + "/dev/mtd1", oldUboot);
        WriteFile(b.Board + "/dev/mtd2", Env());
        WriteFile(b.Board + "/dev/mtd7", Env());
        b.Old = {{"mtd4", oldKernel}, {"mtd5", oldProgram}, {"mtd1", oldUboot}};
        b.New = {{"mtd4", kernel},
                 {"mtd5", testsupport::PagesWithoutSpare(program, kPage, kOob)},
                 {"mtd1", uboot}};
        for (auto* images : {&b.Old, &b.New}) {
            for (auto& [part, bytes] : *images) {
                const std::string file = img + (images == &b.Old ? "old-" : "new-") + part;
                WriteFile(file, bytes);
                bytes = file;
            }
        }
        WriteFile(b.Board + "/sim/mtd.conf", kMtdConf);
        WriteFile(b.Board + "/program/.version",
                  "PUB:A1203\nNEW:A1203\nINN:TQKDV300R003B03\nBUILD:2024-03-18 10:22:33\n");
        std::string shown;
        if (RunCommand(pkgtool + " keygen --bits 2048 --out " + ShellQuote(b.Dir + "/key"),
                       &shown) != 0 ||
            RunCommand(pkgtool + " build -o " + ShellQuote(b.Board + "/mnt/usb/Program.bin") +
                           " --inner TQKDV300R003B04 --pub A1204 --field4 cut"
                           " --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel " +
                           ShellQuote(img + "kernel") + " --program " +
                           ShellQuote(img + "program") + " --uboot " + ShellQuote(img + "uboot") +
                           " --config " + ShellQuote(img + "config") + " --tool " +
                           ShellQuote(UPDATE_TOOL_PATH) + " --encrypt --key " +
                           ShellQuote(b.Dir + "/key"),
                       &shown) != 0) {
            b.Error = shown;
            return b;
        }
        WriteFile(b.Board + "/.pub_key", ReadFile(b.Dir + "/key.pub"));
        return b;
    }();
    return bench;
}

struct CutPoint {
    std::string Line;  // the operation's event line
    int Nth = 1;       // its match among equal lines
    bool Within = false;
};

void PrintTo(const CutPoint& c, std::ostream* os) {
    *os << c.Line << " #" << c.Nth << (c.Within ? " within" : " at start");
}

bool IsFlashWork(const std::string& line) {
    for (const char* op :
         {"mtd erase ", "mtd write ", "mmc write ", "exec /usr/sbin/nandwrite",
          "exec /usr/sbin/ubiupdatevol", "exec /usr/bin/mmcwrite", "exec /var/cmdtmp/mmcwrite"}) {
        if (line.rfind(op, 0) == 0) {
            return true;
        }
    }
    return false;
}

int Records(const std::string& kept) {
    return static_cast<int>(
        CountOf(ReadFile(kept + "/var/runtime/log/update_record.log"), "Previous Verion: "));
}

std::string BootCheck(const std::string& kept, int* status) {
    const Bench& b = TheBench();
    std::string args = "boot-check " + ShellQuote(kept);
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

// The cut points of one uncut run, in order.
std::vector<CutPoint> CutPoints() {
    const Bench& b = TheBench();
    std::vector<CutPoint> points;
    if (!b.Error.empty()) {
        return points;
    }
    const std::string kept = b.Dir + "/uncut";
    std::string out;
    if (RunCommand(UpdateRun("--board " + ShellQuote(b.Board) + " --keep " + ShellQuote(kept)),
                   &out) != kExitRestart) {
        return points;
    }
    std::map<std::string, int> seen;
    for (const std::string& line : Lines(ReadFile(kept + "/sim/events"))) {
        if (IsFlashWork(line)) {
            const int nth = ++seen[line];
            points.push_back({line, nth, false});
            points.push_back({line, nth, true});
        }
    }
    return points;
}

TEST(PowerCutSetup, TheUncutRunCompletes) {
    const Bench& b = TheBench();
    ASSERT_TRUE(b.Error.empty()) << b.Error;
    const std::string kept = b.Dir + "/uncut";
    EXPECT_EQ(Records(kept), 1);
    int status = -1;
    const std::string check = BootCheck(kept, &status);
    EXPECT_EQ(status, 0) << check;
    for (const char* part : {"mtd4 new", "mtd5 new", "mtd1 new", "boot env mtd2"}) {
        EXPECT_NE(check.find(part), std::string::npos) << check;
    }
}

class PowerCut : public ::testing::TestWithParam<CutPoint> {};

TEST_P(PowerCut, BootsAndTheUpdateCompletesAgain) {
    const CutPoint& c = GetParam();
    const Bench& b = TheBench();
    static int serial = 0;
    const std::string cut = b.Dir + "/cut" + std::to_string(++serial);
    const std::string again = cut + "-again";
    std::string out;
    const int status =
        RunCommand(UpdateRun("--board " + ShellQuote(b.Board) + " --keep " + ShellQuote(cut) +
                             " --cut " + ShellQuote(c.Line) + " --cut-nth " +
                             std::to_string(c.Nth) + (c.Within ? " --cut-within" : "")),
                   &out);
    ASSERT_EQ(status, kExitPowerCut) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NE(ReadFile(cut + "/sim/events").find("power cut " + c.Line), std::string::npos);
    // No failure was ever reported as a success.
    EXPECT_EQ(out.find("Update success"), std::string::npos);

    int bootable = -1;
    const std::string check = BootCheck(cut, &bootable);
    EXPECT_EQ(check.find("boot env none"), std::string::npos) << check;
    RecordProperty("bootable", bootable == 0 ? "yes" : "no");
    std::printf("cut %s #%d %s: %s", c.Line.c_str(), c.Nth, c.Within ? "within" : "at start",
                check.c_str());

    const int before = Records(cut);
    std::string retried;
    const int again_status = RunCommand(
        UpdateRun("--resume-from " + ShellQuote(cut) + " --keep " + ShellQuote(again)), &retried);
    EXPECT_EQ(again_status, kExitRestart) << retried.substr(0, 3000);
    EXPECT_NE(retried.find("Update success. System reboot now..."), std::string::npos)
        << retried.substr(retried.size() > 3000 ? retried.size() - 3000 : 0);
    EXPECT_EQ(retried.find("Update failed"), std::string::npos);
    EXPECT_EQ(Records(again), before + 1);
    int done = -1;
    const std::string after = BootCheck(again, &done);
    EXPECT_EQ(done, 0) << after;
    for (const char* part : {"mtd4 new", "mtd5 new", "mtd1 new"}) {
        EXPECT_NE(after.find(part), std::string::npos) << after;
    }
    EXPECT_EQ(after.find("invalid"), std::string::npos) << after;
    testsupport::RunCommand("rm -rf " + ShellQuote(cut) + " " + ShellQuote(again));
}

std::string PointName(const ::testing::TestParamInfo<CutPoint>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.Line;
    for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name + (info.param.Within ? "_within" : "_start");
}

INSTANTIATE_TEST_SUITE_P(Nand, PowerCut, ::testing::ValuesIn(CutPoints()), PointName);

}  // namespace
