// Faults and tampering swept through complete two-stage updates: one row per
// board fault the sandbox can inject (programs failing once and always,
// partitions failing at their first block and mid-way, the drivers, a small
// /tmp, a server stopping mid-transfer, a cut package) and per region of a
// signed package with one byte changed. Every row checks the result and its
// message, that no failure is reported as success, that a boot environment
// copy stays valid, that a failed run writes no update record, and the
// reboot sequences. The rows are sharded over as many sandboxes as the
// machine has cores. The same table runs on the NAND board (the default),
// a NOR board and an eMMC board, each with the tool built for its layout
// (UPDATE_SWEEP_BOARD): there the rows of its own writers.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "package/format.h"
#include "runtime/device.h"
#include "runtime/text.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

#ifndef UPDATE_SWEEP_BOARD
#define UPDATE_SWEEP_BOARD "nand"
#endif
constexpr std::string_view kSweptBoard = UPDATE_SWEEP_BOARD;
constexpr bool kNand = kSweptBoard == "nand";
constexpr bool kNor = kSweptBoard == "nor";

using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";
constexpr char kPlainPackage[] = "/root/sweep/plain.bin";
constexpr char kUbootPackage[] = "/root/sweep/uboot.bin";
constexpr char kCustomPackage[] = "/root/sweep/custom.bin";
// A UBI root: u-boot goes with nandwrite_mboot, the program with nandwrite -p.
constexpr char kUbiCmdline[] =
    "console=ttyS0,115200 mem=256M ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs rw\n";
constexpr char kServedPackage[] = "/sim/serve/Program.bin";
constexpr char kEnvMtd[] = "/dev/mtd2";
constexpr char kBackEnvMtd[] = "/dev/mtd7";
constexpr size_t kEnvSize = 0x80000;
constexpr size_t kKernelSize = 300000;  // three erase blocks of 128 KiB
constexpr size_t kProgramPages = 100;   // two erase blocks
// Where the kernel lies: on the NOR board the window at its offset on the chip.
constexpr const char* kKernelDevice = kSweptBoard == "emmc" ? "/dev/mmcblk0p4" : "/dev/mtd4";
// flashcp writes each image at its offset on the NOR chip, from the package.
constexpr char kNorOffsets[] = " --flash-offset 3=0x100000 --flash-offset 4=0x160000";

// The update's result as the process exit status.
constexpr int Exit(int result) {
    return result & 0xff;
}

enum class Pkg { Plain, Uboot, Custom };
enum class Special { None, SmallTmp, CutPackage, ServerStall };

struct Row {
    std::string Name;
    Pkg Package = Pkg::Plain;
    const char* Faults = "";  // /sim/faults for the run
    Special Extra = Special::None;
    int TamperAt = -1;            // package offset whose byte is changed
    int Status = 0;               // exit status of stage 1
    const char* Message = "";     // texts the console must show, one a line, in order
    int Reboots = 1;              // reboot sequences seen on the board
    bool FlashUntouched = false;  // no erase, no write, no flash program
    int Records = -1;             // update records; -1: one for a success, else none
    const char* Cmdline = "";     // the kernel's command line for the run, "" the board's
    const char* Program = "";     // a board program the run must have started
    bool Once = false;            // the faults go once one has struck
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.Name;
}

// A copy is valid when its CRC word covers the rest of either environment size.
bool EnvValid(const std::string& env) {
    if (env.size() < kEnvSize) {
        return false;
    }
    uint32_t word = 0;
    std::memcpy(&word, env.data(), sizeof word);
    for (size_t span : {size_t{0x1fffc}, size_t{0x7fffc}}) {
        const auto* data = reinterpret_cast<const Bytef*>(env.data() + 4);
        if (crc32(0, data, static_cast<uInt>(span)) == word) {
            return true;
        }
    }
    return false;
}

// A copy's variables are those seeded: the CRC of an erased copy holds too.
bool HoldsSeededVars(const std::string& env) {
    const std::string seeded = testsupport::BootEnvCopy(kEnvSize, 0x1fffc);
    const size_t vars = seeded.find(std::string(2, '\0'), 4) + 2 - 4;
    return env.size() >= 4 + vars && env.compare(4, vars, seeded, 4, vars) == 0;
}

// Both copies valid for the 128 KiB size, as the device leaves them.
void SeedEnv() {
    ASSERT_TRUE(WriteFile("/root/env.bin", testsupport::BootEnvCopy(kEnvSize, 0x1fffc)));
    for (const char* mtd : {kEnvMtd, kBackEnvMtd}) {
        ASSERT_EQ(testsupport::RunCommand(testsupport::ToolPath() + " flashcp /root/env.bin " +
                                          mtd + " >/dev/null"),
                  0);
    }
}

// Leaves /tmp room for the tool's copies of itself but not for the package.
void FillTmp() {
    struct statvfs st {};
    ASSERT_EQ(statvfs("/tmp", &st), 0);
    const uint64_t free_bytes = uint64_t{st.f_bavail} * st.f_frsize;
    // The tool's run from RAM and its packaged copy fit, the package does not.
    const uint64_t keep = 2 * ReadFile(testsupport::ToolPath()).size() + 256 * 1024;
    ASSERT_GT(free_bytes, keep);
    ASSERT_EQ(testsupport::RunCommand("dd if=/dev/zero of=/tmp/filler bs=4096 count=" +
                                      std::to_string((free_bytes - keep) / 4096) + " 2>/dev/null"),
              0);
}

// Runs the update with the quick pauses of PrepareDevice. Once the last of
// the reboot sequences the row expects has begun, the polls become instant
// too: no watch is left to mistake instant polls for a stall (stage 2's own
// reboot comes while stage 1 still watches).
// With once, the faults are removed when the first has struck (before a
// writer's next try, one second later).
e2e::Run RunSwept(const std::string& args, int reboots, bool once) {
    // Emptied first: a fault of the previous row's run must not count.
    WriteFile("/sim/events", "");
    std::atomic<bool> done{false};
    std::thread speed_up([&done, reboots, once] {
        bool struck = !once;
        while (!done && reboots > 0) {
            const std::string events = struck ? std::string() : ReadFile("/sim/events");
            if (!struck &&
                (events.rfind("fault ", 0) == 0 || events.find("\nfault ") != std::string::npos)) {
                std::remove("/sim/faults");
                struck = true;
            }
            const std::string log = ReadFile(device::kUpdateLog);
            if (testsupport::CountOf(log, "System reboot") >= static_cast<size_t>(reboots)) {
                WriteFile("/sim/pauses", "instant\n");
                return;
            }
            usleep(5000);
        }
    });
    e2e::Run r;
    // The operator confirms the u-boot write.
    r.Status = testsupport::RunCommand("echo y | " + testsupport::ToolPath() + " " + args, &r.Out);
    done = true;
    speed_up.join();
    r.Events = ReadFile("/sim/events");
    std::remove("/sim/pauses");
    return r;
}

// The images both packages carry; made once per process.
const e2e::Images& SweptImages() {
    static const e2e::Images images = e2e::MakeImages(kKernelSize, kProgramPages, 21);
    return images;
}

// Reboot sequences: each its pauses of 6 and 2 seconds, its terminate
// passes and the reset request. With instant pauses init may take passes
// sent back to back as one signal, so at least one counts per sequence.
int RebootSequences(const std::string& events) {
    const int resets = CountLines(events, "write /proc/rmc/test r");
    const int passes = CountLines(events, "sigterm pid1");
    const bool whole = CountLines(events, "sleep 6") == resets &&
                       CountLines(events, "sleep 2") == resets && passes >= resets &&
                       passes <= 3 * resets;
    return whole ? resets : -1;
}

class Sweep : public ::testing::TestWithParam<Row> {};

TEST_P(Sweep, Row) {
    const Row& row = GetParam();
    e2e::PrepareDevice();
    SeedEnv();
    testsupport::RunCommand("rm -rf /mnt/usb/* /sim/serve/*");
    std::string package = ReadFile(row.Package == Pkg::Uboot    ? kUbootPackage
                                   : row.Package == Pkg::Custom ? kCustomPackage
                                                                : kPlainPackage);
    ASSERT_FALSE(package.empty());
    if (row.TamperAt >= 0) {
        ASSERT_LT(static_cast<size_t>(row.TamperAt), package.size());
        package[row.TamperAt] = static_cast<char>(package[row.TamperAt] ^ 0x01);
    }
    if (row.Extra == Special::CutPackage) {
        package.resize(package.size() - 5000);
    }
    std::string args = "-local /mnt/usb all";
    if (row.Package == Pkg::Uboot) {
        args += " u-boot";
    }
    if (row.Extra == Special::ServerStall) {
        ASSERT_TRUE(WriteFile(kServedPackage, package));
        // The first 100000 bytes, then 35 s of silence: past the 30 s
        // low-speed limit, so the download resumes for the rest.
        args = "-mycloud http://127.0.0.1:8080/stall/100000/35/Program.bin all";
    } else {
        ASSERT_TRUE(WriteFile(kUsbPackage, package)) << std::strerror(errno);
    }
    if (row.Extra == Special::SmallTmp) {
        FillTmp();
    }
    ASSERT_TRUE(WriteFile("/sim/faults", row.Faults));
    const std::string cmdline = ReadFile("/sim/proc/cmdline");
    if (*row.Cmdline != '\0') {
        ASSERT_TRUE(WriteFile("/sim/proc/cmdline", row.Cmdline));
    }

    const e2e::Run r = RunSwept(args, row.Reboots, row.Once);
    std::remove("/sim/faults");
    WriteFile("/sim/proc/cmdline", cmdline);
    std::remove("/tmp/filler");
    const std::string shown = r.Out.substr(0, 20000);

    EXPECT_EQ(r.Status, row.Status) << shown;
    // The row's messages, one a line, in this order.
    size_t at = 0;
    for (const std::string& message : Lines(row.Message)) {
        at = r.Out.find(message, at);
        ASSERT_NE(at, std::string::npos) << message << "\n" << shown;
    }
    const bool ok = row.Status == 0;
    // Stage 1's verdict: a failure is never reported as success, a success
    // always is (a stage 2 may report the part it installed).
    EXPECT_EQ(r.Out.find("Update failed. System reboot soon...") != std::string::npos, !ok)
        << shown;
    EXPECT_EQ(r.Out.find("Update success. System reboot now...") != std::string::npos, ok) << shown;
    if (ok) {
        EXPECT_NE(r.Out.find("update all success!"), std::string::npos) << shown;
    }
    // One record for a complete installation, none for a failed one.
    const int records = CountLines(ReadFile(device::kUpdateRecord),
                                   std::string("Previous Verion: ") + e2e::kDeviceInner);
    EXPECT_EQ(records, row.Records >= 0 ? row.Records : (ok ? 1 : 0));
    // A valid boot environment copy, and no valid copy without its variables.
    bool env_valid = false;
    for (const char* mtd : {kEnvMtd, kBackEnvMtd}) {
        const std::string env = ReadFile(mtd);
        if (EnvValid(env)) {
            env_valid = true;
            EXPECT_TRUE(HoldsSeededVars(env)) << mtd;
        }
    }
    EXPECT_TRUE(env_valid);
    EXPECT_EQ(RebootSequences(r.Events), row.Reboots) << r.Events.substr(0, 4000);
    if (row.FlashUntouched) {
        EXPECT_TRUE(e2e::NoFlashWrite(r.Events)) << r.Events.substr(0, 4000);
    }
    if (ok) {
        const std::string& kernel = SweptImages().Kernel;
        EXPECT_EQ(testsupport::ReadFileRange(kKernelDevice, 0, kernel.size()), kernel);
    }
    if (*row.Program != '\0') {
        EXPECT_NE(r.Events.find(std::string("\nexec ") + row.Program), std::string::npos)
            << r.Events.substr(0, 4000);
    }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.Name;
    for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

constexpr int kCrc = -9;
constexpr int kSignature = -12;
constexpr int kBoard = -8;
constexpr int kFailed = -1;
constexpr int kCommandFailed = 1;  // flash_eraseall's exit status, passed on

constexpr char kOk[] = "update all success!";

// The NOR board: flashcp writes every image through the whole chip at its
// offset there (kernel 0x100000, program 0x160000), retrying as NAND's
// writers do; a fault of a partition's window is never met.
std::vector<Row> NorRows() {
    const char* kFinal = "NOR flash write final failed.\nupdate All.bin failed! ulRet=-1";
    return {
        {.Name = "no fault", .Message = kOk},
        {.Name = "flashcp once",
         .Faults = "mtd0 write fail 0x100000\n",
         .Message = "NOR flash write failed[0] error [\nupdate all success!",
         .Once = true},
        {.Name = "kernel write first",
         .Faults = "mtd0 write fail 0x100000\n",
         .Status = Exit(kFailed),
         .Message = kFinal,
         .Reboots = 2},
        {.Name = "kernel erase midway",
         .Faults = "mtd0 erase fail 0x120000\n",
         .Status = Exit(kFailed),
         .Message = kFinal,
         .Reboots = 2},
        {.Name = "program write midway",
         .Faults = "mtd0 write fail 0x180000\n",
         .Status = Exit(kFailed),
         .Message = kFinal,
         .Reboots = 2},
        {.Name = "kernel window write always", .Faults = "mtd4 write fail\n", .Message = kOk},
        {.Name = "program window erase always", .Faults = "mtd5 erase fail\n", .Message = kOk},
    };
}

// The eMMC board: dd writes kernel and program through their partitions,
// once (no retry); the package writer never runs mmcwrite.
std::vector<Row> EmmcRows() {
    return {
        {.Name = "no fault", .Message = kOk},
        {.Name = "dd once",
         .Faults = "mmcblk0p4 write fail 0x0\n",
         .Status = Exit(kFailed),
         .Message = "update /dev/mmcblk0p4 failed!\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2,
         .Once = true},
        {.Name = "kernel dd always",
         .Faults = "mmcblk0p4 write fail\n",
         .Status = Exit(kFailed),
         .Message = "update /dev/mmcblk0p4 failed!\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2},
        {.Name = "program dd midway",
         .Faults = "mmcblk0p5 write fail 0x20000\n",
         .Status = Exit(kFailed),
         .Message = "update /dev/mmcblk0p5 failed!\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2},
        {.Name = "mmcwrite always", .Faults = "mmcwrite fail\n", .Message = kOk},
    };
}

// The rows; the tampering rows take their offsets from the plain package.
std::vector<Row> Rows() {
    if (!kNand) {
        return kNor ? NorRows() : EmmcRows();
    }
    std::vector<Row> rows = {
        {.Name = "no fault", .Message = kOk},
        // The board's programs, once (the writer's next try succeeds) and always.
        {.Name = "nandwrite once", .Faults = "nandwrite fail 1\n", .Message = kOk},
        {.Name = "nandwrite always",
         .Faults = "nandwrite fail\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.",
         .Reboots = 2},
        // Layout 9 writes its u-boot with nandwrite: nandwrite_mboot is never run.
        {.Name = "nandwrite_mboot always",
         .Package = Pkg::Uboot,
         .Faults = "nandwrite_mboot fail\n",
         .Message = kOk},
        {.Name = "mt always", .Faults = "mt fail\n", .Message = kOk},
        {.Name = "pg_ctl always", .Faults = "pg_ctl fail\n", .Message = kOk},
        // Partitions at their first block and mid-way. A u-boot package is
        // installed in two hand-overs, the images, then u-boot: the first has
        // installed and recorded the firmware when the second fails.
        {.Name = "kernel erase first",
         .Faults = "mtd4 erase fail 0x0\n",
         .Status = Exit(kCommandFailed),
         .Message = "Erase flash failed.\nupdate All.bin failed! ulRet=1",
         .Reboots = 2},
        {.Name = "kernel erase midway",
         .Faults = "mtd4 erase fail 0x500000\n",
         .Status = Exit(kCommandFailed),
         .Message = "Erase flash failed.\nupdate All.bin failed! ulRet=1",
         .Reboots = 2},
        {.Name = "kernel write first",
         .Faults = "mtd4 write fail 0x0\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2},
        {.Name = "kernel write midway",
         .Faults = "mtd4 write fail 0x20000\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2},
        {.Name = "kernel read", .Faults = "mtd4 read fail\n", .Message = kOk},
        {.Name = "program erase first",
         .Faults = "mtd5 erase fail 0x0\n",
         .Status = Exit(kCommandFailed),
         .Message = "Erase flash failed.\nupdate All.bin failed! ulRet=1",
         .Reboots = 2},
        {.Name = "program erase midway",
         .Faults = "mtd5 erase fail 0x2e00000\n",
         .Status = Exit(kCommandFailed),
         .Message = "Erase flash failed.\nupdate All.bin failed! ulRet=1",
         .Reboots = 2},
        {.Name = "program write first",
         .Faults = "mtd5 write fail 0x0\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2},
        {.Name = "program write midway",
         .Faults = "mtd5 write fail 0x20000\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2},
        {.Name = "uboot erase first",
         .Package = Pkg::Uboot,
         .Faults = "mtd1 erase fail 0x0\n",
         .Status = Exit(kCommandFailed),
         .Message = "Erase flash failed.\nupdate Uboot.bin failed! ulRet=1",
         .Reboots = 2,
         .Records = 1},
        {.Name = "uboot write midway",
         .Package = Pkg::Uboot,
         .Faults = "mtd1 write fail 0x20000\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.\nupdate Uboot.bin failed! ulRet=-1",
         .Reboots = 2,
         .Records = 1},
        // The boot environment, rewritten for the u-boot update.
        {.Name = "env erase",
         .Package = Pkg::Uboot,
         .Faults = "mtd2 erase fail 0x0\n",
         .Status = Exit(kFailed),
         .Message = "failed to update back env"},
        {.Name = "env write midway",
         .Package = Pkg::Uboot,
         .Faults = "mtd2 write fail 0x40000\n",
         .Status = Exit(kFailed),
         .Message = "failed to update back env"},
        {.Name = "env read",
         .Package = Pkg::Uboot,
         .Faults = "mtd2 read fail\n",
         .Status = Exit(kFailed),
         .Message = "Env Failed to read flash"},
        {.Name = "backenv erase",
         .Package = Pkg::Uboot,
         .Faults = "mtd7 erase fail 0x0\n",
         .Status = Exit(kFailed),
         .Message = "BakEnv Failed to erase flash"},
        {.Name = "backenv write first",
         .Package = Pkg::Uboot,
         .Faults = "mtd7 write fail 0x0\n",
         .Status = Exit(kFailed),
         .Message = "Failed to wirte bakenv"},
        {.Name = "backenv read",
         .Package = Pkg::Uboot,
         .Faults = "mtd7 read fail\n",
         .Status = Exit(kFailed),
         .Message = "BakEnv Failed to read flash"},
        // A UBI root: u-boot with nandwrite_mboot. The images' part has
        // installed and recorded the firmware when the u-boot part fails.
        {.Name = "ubi root nandwrite_mboot once",
         .Package = Pkg::Uboot,
         .Faults = "nandwrite_mboot fail 1\n",
         .Message = kOk,
         .Cmdline = kUbiCmdline,
         .Program = "/usr/sbin/nandwrite_mboot"},
        {.Name = "ubi root nandwrite_mboot always",
         .Package = Pkg::Uboot,
         .Faults = "nandwrite_mboot fail\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.\nupdate Uboot.bin failed! ulRet=-1",
         .Reboots = 2,
         .Records = 1,
         .Cmdline = kUbiCmdline},
        // ubiupdatevol writes only the tvconfig volume, which no installer
        // step writes.
        {.Name = "ubi root ubiupdatevol always",
         .Package = Pkg::Uboot,
         .Faults = "ubiupdatevol fail\n",
         .Message = kOk,
         .Cmdline = kUbiCmdline},
        {.Name = "ubi root nandwrite program always",
         .Faults = "nandwrite fail\n",
         .Status = Exit(kFailed),
         .Message = "NAND flash write final failed.\nupdate All.bin failed! ulRet=-1",
         .Reboots = 2,
         .Cmdline = kUbiCmdline},
        // Customisation: a failing program is logged and the installation
        // goes on (the kernel write sets the result again).
        {.Name = "loadtools once",
         .Package = Pkg::Custom,
         .Faults = "loadtools fail 1\n",
         .Message = kOk,
         .Program = "loadtools /tmp/oem/cfginfo.txt CfgInfo"},
        {.Name = "loadtools always",
         .Package = Pkg::Custom,
         .Faults = "loadtools fail\n",
         .Message = kOk,
         .Program = "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo"},
        {.Name = "flash_tool once",
         .Package = Pkg::Custom,
         .Faults = "flash_tool fail 1\n",
         .Message = kOk,
         .Program = "flash_tool w /tmp/bootlogo_non.gz"},
        {.Name = "flash_tool always",
         .Package = Pkg::Custom,
         .Faults = "flash_tool fail\n",
         .Message = kOk,
         .Program = "flash_tool w /tmp/bootlogo_non.gz"},
        // The drivers: the NAND board's update never asks them.
        {.Name = "nvram always", .Faults = "nvram fail\n", .Message = kOk},
        {.Name = "misc always", .Faults = "misc fail\n", .Message = kOk},
        // RAM, the package and the server.
        {.Name = "small tmp",
         .Extra = Special::SmallTmp,
         .Status = Exit(kCommandFailed),
         .Message = "update All.bin failed! ulRet=1",
         .FlashUntouched = true},
        {.Name = "package cut short",
         .Extra = Special::CutPackage,
         .Status = Exit(kCrc),
         .Message = "update check crc failed.",
         .FlashUntouched = true},
        {.Name = "server stalls mid-transfer", .Extra = Special::ServerStall, .Message = kOk},
    };

    // Tampering: one byte of each region of the signed package.
    const std::string pkg = ReadFile(kPlainPackage);
    if (pkg.size() < kPackageHeadSize) {
        return rows;
    }
    auto tamper = [&rows](std::string name, size_t at, int result, const char* message) {
        rows.push_back({.Name = std::move(name),
                        .TamperAt = static_cast<int>(at),
                        .Status = Exit(result),
                        .Message = message,
                        .FlashUntouched = true});
    };
    const char* kSig = "update check digital signature failed.";
    const char* kCrcMsg = "update check crc failed.";
    const std::string text(pkg.data(), strnlen(pkg.data(), kVersionTextSize));
    const size_t pub = text.find('$', text.find('$') + 1) + 1;
    const size_t crc = text.find('$', pub) + 1;
    const size_t field4 = text.find('$', crc) + 1;
    const size_t flag = text.find('$', field4) + 1;
    // A refused boot loader package leaves the environment as it was: its
    // copies summed for the new boot loader would not load with the old.
    const size_t uboot_size = ReadFile(kUbootPackage).size();
    if (uboot_size > kPackageHeadSize + 100) {
        rows.push_back({.Name = "tamper u-boot package payload",
                        .Package = Pkg::Uboot,
                        .TamperAt = static_cast<int>(uboot_size - 100),
                        .Status = Exit(kCrc),
                        .Message = kCrcMsg,
                        .FlashUntouched = true});
    }
    tamper("tamper inner version", 3, kSignature, kSig);
    tamper("tamper public version", pub + 4, kSignature, kSig);
    tamper("tamper head crc", crc + 2, kCrc, kCrcMsg);
    tamper("tamper field 4", field4, kSignature, kSig);
    tamper("tamper encryption flag", flag, kSignature, kSig);
    tamper("tamper version text end", kVersionTextSize - 1, kSignature, kSig);
    tamper("tamper compat list", kCompatListOffset + 2, kBoard, "Board type is not compatible.");
    tamper("tamper compat list tail", kCompatListOffset + kCompatListSize - 1, kSignature, kSig);
    // A signature that no longer opens fails the head's reading.
    tamper("tamper signature", kDigSigOffset + 100, kFailed, "Decrypt sha256 data failed!");
    tamper("tamper count", kSubImageCountOffset, kSignature, kSig);
    tamper("tamper table name", kSubImageTableOffset + 3 * kSubImageEntrySize, kSignature, kSig);
    tamper("tamper table length", kSubImageTableOffset + 3 * kSubImageEntrySize + 128, kSignature,
           kSig);
    tamper("tamper head end", kPackageHeadSize - 1, kSignature, kSig);
    const auto* head = reinterpret_cast<const PackageHeader*>(pkg.data());
    for (uint32_t i = 0; i < head->SubImageCount && i < kMaxHeadSubImages; ++i) {
        const SubImageEntry& e = head->SubImages[i];
        if (e.FileLength == 0) {
            continue;
        }
        tamper("tamper image " + std::string(FieldText(e.FileName)),
               e.FileOffset + e.FileLength / 2, kCrc, kCrcMsg);
    }
    tamper("tamper last byte", pkg.size() - 1, kCrc, kCrcMsg);
    return rows;
}

// A customisation archive that runs both of the board's programs:
// identity and configuration for loadtools, a boot logo for flash_tool.
std::string CustomArchive() {
    const std::string stage = "/root/sweep/custom";
    testsupport::RunCommand("rm -rf " + stage + "; mkdir -p " + stage + "/oem");
    WriteFile(stage + "/oem/manuinfo.txt", "MODEL:QKD-K400-T8-B\n");
    WriteFile(stage + "/oem/cfginfo.txt", "language=1\n");
    WriteFile(stage + "/oem/bootlogo_non.gz", "LOGO");
    if (testsupport::RunCommand("cd " + stage + " && /sim/host/zip -qr ../custom.zip oem") != 0) {
        return "";
    }
    return ReadFile("/root/sweep/custom.zip");
}

// The packages are built before the table is read, so the tampering rows see
// the real package's regions.
std::vector<Row> BuiltRows() {
    e2e::MakeKeys();
    testsupport::RunCommand("mkdir -p /root/sweep");
    e2e::PackageRecipe uboot;
    uboot.Uboot = true;
    e2e::PackageRecipe custom;
    custom.Custom = true;
    if (!kNand) {
        e2e::PackageRecipe plain;
        plain.Options = kNor ? kNorOffsets : "";
        return e2e::BuildPackage(SweptImages(), plain, kPlainPackage) == 0 ? Rows()
                                                                           : std::vector<Row>{};
    }
    e2e::Images withArchive = SweptImages();
    withArchive.Custom = CustomArchive();
    if (e2e::BuildPackage(SweptImages(), e2e::PackageRecipe{}, kPlainPackage) != 0 ||
        e2e::BuildPackage(SweptImages(), uboot, kUbootPackage) != 0 || withArchive.Custom.empty() ||
        e2e::BuildPackage(withArchive, custom, kCustomPackage) != 0) {
        return {};  // no rows; PackagesAreBuilt fails
    }
    return Rows();
}

TEST(SweepSetup, PackagesAreBuilt) {
    EXPECT_TRUE(FileExists(kPlainPackage) &&
                (!kNand || (FileExists(kUbootPackage) && FileExists(kCustomPackage))));
}

INSTANTIATE_TEST_SUITE_P(Complete, Sweep, ::testing::ValuesIn(BuiltRows()), RowName);

}  // namespace
