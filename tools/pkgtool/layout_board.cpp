// Boards for the rehearsal, made from the layout table: nothing hand-written
// per layout, so a layout's board follows the table when it changes.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "flash/layout.h"
#include "runtime/device.h"
#include "runtime/text.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/rehearse.h"

namespace {

// The roles whose partition entry gives a device its place and size.
constexpr struct {
    size_t Slot;
    size_t Entry;
    // Ends up as the name in mtd.conf and as the first word of a parttable line.
    const char* Name;
} kRoles[] = {
    {kSlotUboot, kEntryUboot, "uboot"},       {kSlotConfig, kEntryConfig, "config"},
    {kSlotKernel, kEntryKernel, "kernel"},    {kSlotProgram, kEntryProgram, "program"},
    {kSlotActivex, kEntryActivex, "activex"}, {kSlotTvconfig, kEntryTvconfig, "tvconfig"},
};

constexpr uint64_t kEraseBlock = 0x20000;
// Four erase blocks of 0x20000 bytes.
constexpr uint64_t kSmallPart = 0x80000;  // a NAND partition the tool never writes
// 2048 bytes, the same as the default page size in PkgBoardGeometry.
constexpr uint64_t kNandPage = 0x800;

// A Size of 0 means that no role has given the partition a place.
struct Part {
    uint64_t Offset = 0;
    uint64_t Size = 0;
    std::string Name;
};

std::string Hex(uint64_t v) {
    // The longest result is "0x", 16 digits and the end byte, 19 characters in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// "/dev/mtd12" -> 12, "/dev/mmcblk0p5" -> 5.
int NodeNumber(std::string_view dev, std::string_view prefix) {
    // Searching from position 0 backwards tests the start of the string alone. The result is -1
    // for another prefix, for no digits and for any other character after it: "/dev/mtdblock3"
    // fails on the "b".
    if (dev.rfind(prefix, 0) != 0 || dev.size() == prefix.size()) {
        return -1;
    }
    int n = 0;
    for (const char c : dev.substr(prefix.size())) {
        if (c < '0' || c > '9') {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

bool Write(const std::string& path, const std::string& text) {
    // A failed open leaves the stream in a failed state, which the single test at the end also
    // catches. Directories are not created, so they must exist beforehand.
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

// On false, why holds the reason. The caller provides dir with its sim and proc directories.
bool PkgMakeLayoutBoard(uint32_t index, const std::string& dir, std::string& why) {
    PartitionLayout layout{};
    if (!PkgBoardLayout(index, layout)) {
        why = "no layout " + std::to_string(index);
        return false;
    }
    const bool nor = layout.FlashKind == kFlashNor;
    const bool emmc = layout.FlashKind == kFlashEmmc;
    // Being ordered by number, the maps also fix the order of the lines written below.
    std::map<int, Part> mtd;  // by mtd number
    std::map<int, Part> mmc;  // by eMMC partition number
    // The boot environment and its backup, at fixed devices on every board.
    for (const auto& [dev, entry, name] :
         {std::tuple{device::kEnvPrimary, kEntryEnv, "env"},
          std::tuple{device::kEnvBackup, kEntryBackenv, "backenv"}}) {
        const PartitionEntry& e = LayoutPartEntry(layout, entry);
        mtd[NodeNumber(dev, "/dev/mtd")] = {e.Offset, e.Size, name};
    }
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
        const char* dev = layout.Slots[slot].Device;
        if (dev == nullptr) {
            continue;
        }
        // Past this test a device is either an mtd or an eMMC partition, so a negative mtd number
        // further down means eMMC.
        if (NodeNumber(dev, "/dev/mtd") < 0 && NodeNumber(dev, "/dev/mmcblk0p") < 0) {
            why =
                std::string("its partitions are on ") + dev + ", which the sandbox has no model of";
            return false;
        }
        Part p;
        for (const auto& role : kRoles) {
            const PartitionEntry& e = LayoutPartEntry(layout, role.Entry);
            // An entry of size 0 counts as absent, which leaves p empty and sends the slot down
            // the path for unwritten partitions.
            if (role.Slot == slot && e.Size != 0) {
                p = {e.Offset, e.Size, role.Name};
            }
        }
        const int mtd_n = NodeNumber(dev, "/dev/mtd");
        if (p.Size == 0) {
            // A partition the tool never writes: a small NAND one; on NOR and
            // eMMC it has no place of its own and is left out.
            if (mtd_n >= 0 && !nor && mtd.count(mtd_n) == 0) {
                // The count test above keeps this placeholder from replacing a partition that
                // already has its real size, such as the boot environment.
                mtd[mtd_n] = {0, kSmallPart, "mtd" + std::to_string(mtd_n)};
            }
            continue;
        }
        if (mtd_n >= 0) {
            mtd[mtd_n] = p;
        } else {
            mmc[NodeNumber(dev, "/dev/mmcblk0p")] = p;
        }
    }

    std::string conf = "# Generated from layout " + std::to_string(index) + " of the table.\n";
    const std::string nand = " erasesize=" + Hex(kEraseBlock) + " writesize=" + Hex(kNandPage);
    const std::string norb = " erasesize=" + Hex(kEraseBlock) + " writesize=0x1 nobadblockquery";
    if (nor) {
        // On NOR, mtd0 stands for the whole chip and the other partitions are windows into it at
        // their offsets. NAND partitions are described as separate devices without an offset.
        conf += "mtd0 type=nor size=" + Hex(LayoutPartEntry(layout, kEntryChip).Size) + norb +
                " name=all\n";
    }
    for (const auto& [n, p] : mtd) {
        // The chip line has already described mtd0, and a second line would define it twice.
        if (nor && n == 0) {
            continue;
        }
        conf += "mtd" + std::to_string(n) +
                (nor ? " type=nor chip=mtd0 offset=" + Hex(p.Offset) : std::string(" type=nand")) +
                " size=" + Hex(p.Size) + (nor ? norb : nand) + " name=" + p.Name + "\n";
    }
    std::string parttable;
    for (const auto& [n, p] : mtd) {
        // The table maps partition names to devices, and eMMC partitions are appended to it below.
        parttable += p.Name + " /dev/mtd" + std::to_string(n) + "\n";
    }
    std::string mmc_conf;
    if (emmc) {
        mmc_conf = "mmcblk0 size=" + Hex(LayoutPartEntry(layout, kEntryChip).Size) + "\n";
        for (const auto& [n, p] : mmc) {
            mmc_conf += "mmcblk0p" + std::to_string(n) + " offset=" + Hex(p.Offset) +
                        " size=" + Hex(p.Size) + "\n";
            parttable += p.Name + " /dev/mmcblk0p" + std::to_string(n) + "\n";
        }
    }
    // The root the board's kind boots from: the writer's forms depend on it.
    const char* program = layout.Slots[kSlotProgram].Device;
    // The root is the program partition. On NAND, /dev/mtd5 gives root=/dev/mtdblock5 with yaffs2;
    // NOR differs in using squashfs, and eMMC names the device itself.
    const std::string root =
        emmc  ? std::string("root=") + program + " rootfstype=ext4"
        : nor ? "root=/dev/mtdblock" + std::to_string(NodeNumber(program, "/dev/mtd")) +
                    " rootfstype=squashfs"
              : "root=/dev/mtdblock" + std::to_string(NodeNumber(program, "/dev/mtd")) +
                    " rootfstype=yaffs2";
    // Writing stops at the first failure, and files already written stay in place.
    if (!Write(dir + "/sim/mtd.conf", conf) || !Write(dir + "/sim/parttable", parttable) ||
        (emmc && !Write(dir + "/sim/mmc.conf", mmc_conf)) ||
        !Write(dir + "/proc/cmdline", "mem=128M console=ttyAMA0,115200 " + root + "\n")) {
        why = "cannot write the board in " + dir;
        return false;
    }
    return true;
}
