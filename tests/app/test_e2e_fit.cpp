// Packages at the edges of what the board's writers can take, through
// complete two-stage updates: an image its writer cannot write whole is
// refused before anything is erased (every partition as it was, the boot
// environment included, no erase among the board's events); an image the
// writer can write is written, however the layout's table sizes it; a
// package without an image for a partition leaves that partition alone. The
// same table runs on a NAND board whose partitions are larger and smaller
// than the table's, the NOR board (windows of one chip) and the eMMC board,
// each with the tool of its layout (UPDATE_FIT_BOARD).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/app/e2e.h"
#include "tests/support/test_support.h"
#include "tools/pkgtool/build.h"

namespace {

#ifndef UPDATE_FIT_BOARD
#define UPDATE_FIT_BOARD "nand"
#endif
constexpr std::string_view kBoard = UPDATE_FIT_BOARD;
constexpr bool kNand = kBoard == "nand";
constexpr bool kNor = kBoard == "nor";

using testsupport::ReadFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";
constexpr int kRefused = 255;  // -1, the writer's result
// flashcp puts each image at its offset on the NOR chip (layout 12's board).
constexpr char kNorKernelOffset[] = " --flash-offset 3=0x100000";
constexpr char kNorProgramOffset[] = " --flash-offset 4=0x160000";

struct Devices {
    const char* Kernel;
    const char* Program;
    const char* Uboot;
};
constexpr Devices kDevices = kNand  ? Devices{"/dev/mtd4", "/dev/mtd5", "/dev/mtd1"}
                             : kNor ? Devices{"/dev/mtd4", "/dev/mtd5", "/dev/mtd1"}
                                    : Devices{"/dev/mmcblk0p4", "/dev/mmcblk0p5", "/dev/mmcblk0p1"};

// Old content at the start of the partitions a run may write, so that an
// erase shows.
void SeedOldImages() {
    const std::string old = testsupport::RandomBytes(8 * 2048, 77);
    ASSERT_TRUE(testsupport::WriteFile("/root/old.bin", old));
    for (const char* dev : {kDevices.Kernel, kDevices.Program, kDevices.Uboot}) {
        if (std::string_view(dev).rfind("/dev/mtd", 0) == 0) {
            ASSERT_EQ(testsupport::RunCommand(testsupport::ToolPath() + " flashcp /root/old.bin " +
                                              dev + " >/dev/null"),
                      0)
                << dev;
        } else {
            ASSERT_TRUE(testsupport::WriteFile(dev, old)) << dev;
        }
    }
}

// Events that change a flash or eMMC node (the board's writers included).
std::vector<std::string> Writes(const std::string& events, std::string_view node = "") {
    std::vector<std::string> out;
    for (const std::string& l : testsupport::Lines(events)) {
        const bool write = l.rfind("mtd erase", 0) == 0 || l.rfind("mtd write", 0) == 0 ||
                           l.rfind("mmc write", 0) == 0 ||
                           l.rfind("exec /usr/sbin/nandwrite", 0) == 0;
        if (write && (node.empty() || l.find(node) != std::string::npos)) {
            out.push_back(l);
        }
    }
    return out;
}

// The program image as the board keeps it: page data only on NAND.
std::string ProgramOnFlash(const std::string& program) {
    if (!kNand) {
        return program;
    }
    std::string data;
    for (size_t at = 0; at < program.size(); at += e2e::kPage + e2e::kOob) {
        data += program.substr(at, e2e::kPage);
    }
    return data;
}

struct Case {
    const char* Name;
    size_t KernelSize;    // 0: the package has no kernel image
    size_t ProgramPages;  // 0: no program image
    size_t UbootSize;     // 0: no u-boot image, and u-boot is not asked for
    const char* Options = "";
    int Status = 0;
    const char* Message = "";  // the console shows it
    // A refusal leaves every node as it was; otherwise these hold their
    // images, and the partitions without one are left alone.
    bool Refused = false;
    // Built with the builder's library: the command line refuses an image
    // larger than every layout's table gives its partition.
    bool BeyondTheTable = false;
};

// The package as e2e::BuildPackage makes it (signed, encrypted, with this
// tool), through the builder's library.
bool BuildBeyondTheTable(const e2e::Images& images, const std::string& out) {
    PkgRoleIndexes roles{};
    if (PkgGetRoleIndexes(roles) != 0 ||
        !testsupport::WriteFile("/root/kernel.big", images.Kernel) ||
        !testsupport::WriteFile("/root/program.big", images.Program)) {
        return false;
    }
    PkgBuildOptions o;
    o.Output = out;
    o.InnerVersion = e2e::kNewInner;
    o.PubVersion = e2e::kNewPub;
    o.Field4 = "e2e";
    o.CompatList = e2e::kBoards;
    o.Images = {{roles.Kernel, "/root/kernel.big"},
                {roles.Program, "/root/program.big"},
                {roles.Tool, testsupport::ToolPath()}};
    o.Names = {{roles.Kernel, "uImage"}, {roles.Program, "program.img"}, {roles.Tool, "update"}};
    o.Encrypt = true;
    o.PrivateKey = "/root/keys/signer";
    return PkgBuild(o) == 0;
}

std::vector<Case> Cases() {
    if (kNand) {
        // mtd4 is 0xC00000 (the table says 0xA00000), mtd1 0x100000 (0x180000).
        return {
            {.Name = "kernel larger than the table, within its device",
             .KernelSize = 0xB00000,
             .ProgramPages = 60,
             .UbootSize = 0,
             .BeyondTheTable = true},
            {.Name = "u-boot within the table, larger than its device",
             .KernelSize = 200000,
             .ProgramPages = 60,
             .UbootSize = 0x120000,
             .Status = kRefused,
             .Message = "refuse to write /dev/mtd1: the image of 1179648 bytes is larger than its "
                        "partition\nNAND flash write final failed.\n",
             .Refused = true},
            {.Name = "no program image",
             .KernelSize = 200000,
             .ProgramPages = 0,
             .UbootSize = 0,
             .Message = "the package holds no image for /dev/mtd5 (length 0): left as it is.\n"},
            {.Name = "no kernel image",
             .KernelSize = 0,
             .ProgramPages = 60,
             .UbootSize = 0,
             .Message = "the package holds no image for /dev/mtd4 (length 0): left as it is.\n"},
        };
    }
    if (kNor) {
        // Kernel window 0x60000 at 0x100000, program 0x60000 at 0x160000,
        // u-boot at the chip's start.
        return {
            {.Name = "kernel larger than its window",
             .KernelSize = 0x70000,
             .ProgramPages = 20,
             .UbootSize = 0,
             .Options = " --flash-offset 3=0x100000 --flash-offset 4=0x160000",
             .Status = kRefused,
             .Message = "refuse to write /dev/mtd4: the image of 458752 bytes is larger than its "
                        "partition\nNOR flash write final failed.\n",
             .Refused = true},
            // The window's place from /sys/class/mtd: a kernel at the
            // chip's start would overwrite the boot loader.
            {.Name = "kernel outside its window",
             .KernelSize = 200000,
             .ProgramPages = 20,
             .UbootSize = 0,
             .Options = " --flash-offset 3=0 --flash-offset 4=0x160000",
             .Status = kRefused,
             .Message = "refuse to write /dev/mtd4: the image of 200000 bytes is outside its "
                        "partition's window of the chip\nNOR flash write final failed.\n",
             .Refused = true},
            // flashcp -l 0 would copy the whole package to the kernel's
            // flash offset, 0: over the boot loader.
            {.Name = "no kernel image",
             .KernelSize = 0,
             .ProgramPages = 20,
             .UbootSize = 0,
             .Options = " --flash-offset 4=0x160000",
             .Message = "the package holds no image for /dev/mtd4 (length 0): left as it is.\n"},
        };
    }
    // The eMMC board: u-boot's partition entry is 0x180000, dd copies one
    // whole 1 MiB block of it.
    return {
        {.Name = "u-boot past the whole blocks dd copies",
         .KernelSize = 200000,
         .ProgramPages = 60,
         .UbootSize = 0x140000,
         .Status = kRefused,
         .Message = "refuse to write /dev/mmcblk0p1: the image of 1310720 bytes is longer than "
                    "the whole 1 MiB blocks dd copies into its partition\nupdate /dev/mmcblk0p1 "
                    "failed!\n",
         .Refused = true},
        {.Name = "no program image",
         .KernelSize = 200000,
         .ProgramPages = 0,
         .UbootSize = 0,
         .Message = "the package holds no image for /dev/mmcblk0p5 (length 0): left as it is.\n"},
    };
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.Name;
}

class Fit : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() { e2e::MakeKeys(); }
};

TEST_P(Fit, Case) {
    const Case& c = GetParam();
    e2e::PrepareDevice();
    SeedOldImages();
    e2e::Images images = e2e::MakeImages(c.KernelSize, c.ProgramPages, 41);
    images.Uboot = testsupport::RandomBytes(c.UbootSize, 43);
    e2e::PackageRecipe recipe;
    recipe.Kernel = c.KernelSize != 0;
    recipe.Program = c.ProgramPages != 0;
    recipe.Uboot = c.UbootSize != 0;
    recipe.Options = c.Options;
    if (kNor && *c.Options == '\0') {
        recipe.Options = std::string(kNorKernelOffset) + kNorProgramOffset;
    }
    if (c.BeyondTheTable) {
        ASSERT_TRUE(BuildBeyondTheTable(images, kUsbPackage));
    } else {
        ASSERT_EQ(e2e::BuildPackage(images, recipe, kUsbPackage), 0);
    }

    const auto before = e2e::FlashNodes();
    const std::string args =
        std::string("-local /mnt/usb all") + (c.UbootSize != 0 ? " u-boot" : "") + " -wait";
    // The operator confirms a u-boot write.
    const e2e::Run r =
        c.UbootSize != 0 ? e2e::RunUpdateOnTerminal(args, "y") : e2e::RunUpdate(args);
    EXPECT_EQ(r.Status, c.Status) << e2e::OutTail(r);
    // The message's lines in their order (a terminal ends lines with \r\n).
    size_t at = 0;
    for (const std::string& line : testsupport::Lines(c.Message)) {
        at = r.Out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << e2e::OutTail(r);
    }
    const auto after = e2e::FlashNodes();
    ASSERT_EQ(before.size(), after.size());
    if (c.Refused) {
        EXPECT_TRUE(Writes(r.Events).empty()) << r.Events.substr(0, 4000);
        for (const auto& [path, bytes] : before) {
            EXPECT_TRUE(after.at(path) == bytes) << path << " changed";
        }
        return;
    }
    EXPECT_NE(r.Out.find("update all success!"), std::string::npos) << e2e::OutTail(r);
    const struct {
        const char* Device;
        std::string Image;
    } parts[] = {{kDevices.Kernel, images.Kernel},
                 {kDevices.Program, ProgramOnFlash(images.Program)}};
    for (const auto& p : parts) {
        if (p.Image.empty()) {
            EXPECT_TRUE(after.at(p.Device) == before.at(p.Device)) << p.Device << " changed";
            const std::string node = std::string(p.Device).substr(5);  // "mtd5", "mmcblk0p5"
            EXPECT_TRUE(Writes(r.Events, node + " ").empty() && Writes(r.Events, p.Device).empty())
                << r.Events.substr(0, 4000);
        } else {
            EXPECT_TRUE(after.at(p.Device).compare(0, p.Image.size(), p.Image) == 0)
                << p.Device << " does not hold its image";
        }
    }
    // The boot loader is not part of these runs.
    EXPECT_TRUE(after.at(kDevices.Uboot) == before.at(kDevices.Uboot));
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.Name;
    for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Board, Fit, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
