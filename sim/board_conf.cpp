// The board's configuration: the flash partitions of /sim/mtd.conf, the
// eMMC nodes of /sim/mmc.conf, the nodes the node server serves, and the
// geometry derived from them (storage paths, bad blocks, the NAND layout).
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "sim/board.h"
#include "sim/board_text.h"

namespace devsim {

// Works in two passes. The first checks each line by itself and appends its partition; the second
// fits windows to their chips, which has to wait because a chip may be listed after its window.
// The first error sticks: once ok is false the remaining lines and the second pass do nothing. On
// failure out still holds the partitions read before the error, so callers must go by the result.
bool ParseMtdConf(std::string_view text, std::vector<Partition>& out, std::string& error) {
    out.clear();
    bool ok = true;
    int lineNo = 0;
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        ++lineNo;
        // The callback cannot stop ForEachLine, so after a failure the remaining lines are passed
        // over here and the first message survives.
        if (!ok) {
            return;
        }
        const auto words = Words(line);
        if (words.empty()) {
            return;
        }
        auto fail = [&](const std::string& why) {
            error = "mtd.conf line " + std::to_string(lineNo) + ": " + why;
            ok = false;
        };
        Partition p;
        if (words[0].size() < 4 || words[0].substr(0, 3) != "mtd") {
            return fail("expected mtdN");
        }
        uint64_t idx = 0;
        // "mtd0" passes but "mtd04" is refused, as a leading zero is allowed only when it is the
        // whole number.
        if (!ParseNumber(words[0].substr(3), idx) || idx > 63 ||
            (words[0][3] == '0' && words[0].size() > 4)) {
            return fail("bad partition number");
        }
        p.index = static_cast<int>(idx);
        // The default name; a name= word further along the line replaces it, while lookups and
        // paths go by index.
        p.name = std::string(words[0]);
        bool typeSeen = false;
        bool offsetSeen = false;
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string_view w = words[i];
            if (w == "nobadblockquery") {
                p.badBlockQuery = false;
                continue;
            }
            const size_t eq = w.find('=');
            if (eq == std::string_view::npos) {
                return fail("unknown word " + std::string(w));
            }
            const std::string_view key = w.substr(0, eq);
            const std::string_view val = w.substr(eq + 1);
            uint64_t num = 0;
            if (key == "type") {
                if (val != "nand" && val != "nor") {
                    return fail("type must be nand or nor");
                }
                p.nand = val == "nand";
                typeSeen = true;
            } else if (key == "name") {
                p.name = std::string(val);
            } else if (key == "chip") {
                if (val.size() < 4 || val.substr(0, 3) != "mtd" ||
                    !ParseNumber(val.substr(3), num) || num > 63) {
                    return fail("chip must name a partition mtdN");
                }
                p.chip = static_cast<int>(num);
            } else if (key == "offset") {
                if (!ParseNumber(val, num) || num > 0xffffffffu) {
                    return fail("bad number for offset");
                }
                p.base = static_cast<uint32_t>(num);
                offsetSeen = true;
            } else if (key == "bad") {
                size_t s = 0;
                // With "131072,262144" the first piece ends at 6 and s becomes 7; the second ends
                // at 13, the size, and s becomes 14, which ends the loop. Because the test is <=,
                // the empty piece after a trailing comma also reaches ParseNumber.
                while (s <= val.size()) {
                    size_t c = val.find(',', s);
                    if (c == std::string_view::npos) {
                        c = val.size();
                    }
                    if (!ParseNumber(val.substr(s, c - s), num) || num > 0xffffffffu) {
                        return fail("bad offset list");
                    }
                    p.bad.push_back(static_cast<uint32_t>(num));
                    s = c + 1;
                }
            } else if (key == "size" || key == "erasesize" || key == "writesize" ||
                       key == "oobsize") {
                if (!ParseNumber(val, num) || num > 0xffffffffu) {
                    return fail("bad number for " + std::string(key));
                }
                const auto v = static_cast<uint32_t>(num);
                if (key == "size") {
                    p.size = v;
                } else if (key == "erasesize") {
                    p.erasesize = v;
                } else if (key == "writesize") {
                    p.writesize = v;
                } else {
                    p.oobsize = v;
                }
            } else {
                return fail("unknown key " + std::string(key));
            }
        }
        // These zero tests must come before the modulo checks below, which divide by erasesize and
        // writesize.
        if (!typeSeen || p.size == 0 || p.erasesize == 0 || p.writesize == 0) {
            return fail("type, size, erasesize and writesize are required");
        }
        if (p.size % p.erasesize != 0 || p.erasesize % p.writesize != 0) {
            return fail("size must be a multiple of erasesize, erasesize of writesize");
        }
        // Pages of 2048 bytes get 64 spare bytes and pages of 4096 get 128, the two sizes
        // NandEccLayout accepts. NOR keeps its 0.
        if (p.nand && p.oobsize == 0) {
            p.oobsize = p.writesize / 32;
        }
        // Checked only after the whole line is read, since erasesize and size may stand after bad=
        // on it. IsBadBlock relies on the alignment enforced here.
        for (uint32_t b : p.bad) {
            if (b % p.erasesize != 0 || b >= p.size) {
                return fail("bad block offset outside the partition or not block-aligned");
            }
        }
        // Both or neither. offsetSeen is tracked apart from p.base because offset=0 is a valid
        // window start that the value alone could not tell from a missing word.
        if ((p.chip >= 0) != offsetSeen) {
            return fail("a window needs both chip and offset");
        }
        if (p.chip >= 0 && (p.nand || !p.bad.empty() || p.chip == p.index)) {
            return fail("only a NOR partition without bad blocks can be a window of another");
        }
        for (const Partition& q : out) {
            if (q.index == p.index) {
                return fail("mtd" + std::to_string(p.index) + " given twice");
            }
        }
        // Right for a partition that owns its storage; the second pass replaces it with the chip's
        // size for a window.
        p.storageSize = p.size;
        out.push_back(std::move(p));
    });
    // Windows lie inside their chip, on its erase blocks.
    for (Partition& p : out) {
        if (!ok || p.chip < 0) {
            continue;
        }
        const Partition* chip = nullptr;
        for (const Partition& q : out) {
            chip = q.index == p.chip ? &q : chip;
        }
        const std::string name = "mtd" + std::to_string(p.index);
        // A chip that is itself a window is refused, so windows never nest and StorageName needs
        // to follow only one step.
        if (chip == nullptr || chip->chip >= 0 || chip->nand) {
            error = "mtd.conf: the chip of " + name + " is no whole NOR partition of the board";
            ok = false;
        } else if (chip->erasesize != p.erasesize || p.base % p.erasesize != 0 ||
                   p.base > chip->size || p.size > chip->size - p.base) {
            // The condition compares base with the chip's size before subtracting, so the unsigned
            // difference cannot wrap, and it avoids base + size, which could overflow 32 bits. In
            // a chip of 0x1000000 bytes, a window at 0xfc0000 may have at most 0x40000.
            error = "mtd.conf: " + name + " does not fit the erase blocks of its chip";
            ok = false;
        } else {
            p.storageSize = chip->size;
        }
    }
    return ok;
}

// Follows the same scheme as ParseMtdConf: each line is checked alone, then all nodes are held
// against the disk, whose line may come anywhere in the text.
bool ParseMmcConf(std::string_view text, std::vector<DiskNode>& out, std::string& error) {
    out.clear();
    bool ok = true;
    int lineNo = 0;
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        ++lineNo;
        const auto words = Words(line);
        if (!ok || words.empty()) {
            return;
        }
        auto fail = [&](const std::string& why) {
            error = "mmc.conf line " + std::to_string(lineNo) + ": " + why;
            ok = false;
        };
        DiskNode d;
        d.name = std::string(words[0]);
        const std::string_view disk = kMmcDisk;
        uint64_t num = 0;
        if (words[0] != disk) {
            // The min keeps substr from throwing when the word is shorter than "mmcblk0"; such a
            // word is then refused below. For "mmcblk0p4" part is "p4" and minor becomes 4. A zero
            // right after the p is refused, which keeps minor 0 for the disk alone.
            const std::string_view part = words[0].substr(std::min(words[0].size(), disk.size()));
            if (words[0].substr(0, disk.size()) != disk || part.size() < 2 || part[0] != 'p' ||
                part[1] == '0' || !ParseNumber(part.substr(1), num) || num > 255) {
                return fail("expected mmcblk0 or mmcblk0pN");
            }
            d.minor = static_cast<unsigned>(num);
        }
        bool sizeSeen = false;
        bool offsetSeen = false;
        for (size_t i = 1; i < words.size(); ++i) {
            const size_t eq = words[i].find('=');
            const std::string_view key = words[i].substr(0, eq);
            // The test for a missing '=' comes first, so eq + 1 is never computed from npos.
            if (eq == std::string_view::npos || (key != "size" && key != "offset") ||
                !ParseNumber(words[i].substr(eq + 1), num)) {
                return fail("unknown word " + std::string(words[i]));
            }
            (key == "size" ? d.size : d.base) = num;
            (key == "size" ? sizeSeen : offsetSeen) = true;
        }
        // The last test refuses an offset on the disk as well as a partition without one; a
        // partition at offset=0 still has to say so.
        if (!sizeSeen || d.size == 0 || offsetSeen != (d.minor != 0)) {
            return fail("the disk needs a size, a partition an offset and a size");
        }
        for (const DiskNode& q : out) {
            if (q.name == d.name) {
                return fail(d.name + " given twice");
            }
        }
        out.push_back(std::move(d));
    });
    // Duplicate names were refused above, so at most one entry has minor 0.
    const DiskNode* disk = nullptr;
    for (const DiskNode& d : out) {
        disk = d.minor == 0 ? &d : disk;
    }
    for (const DiskNode& d : out) {
        // The disk passes its own check, with base 0 and its full size. Without a disk line any
        // partition fails, while an empty list is accepted. Subtracting after the base test keeps
        // the 64-bit arithmetic from wrapping.
        if (ok && (disk == nullptr || d.base > disk->size || d.size > disk->size - d.base)) {
            error = "mmc.conf: " + d.name + " lies outside " + kMmcDisk;
            ok = false;
        }
    }
    return ok;
}

bool LoadMmcConf(std::vector<DiskNode>& out, std::string& error) {
    out.clear();
    std::string text;
    if (!ReadFileText(kMmcConf, text)) {
        // errno is still the one ReadFileText set, so nothing may be called in between. Any
        // failure other than a missing file is an error.
        if (errno == ENOENT) {
            return true;
        }
        error = std::string("cannot read ") + kMmcConf;
        return false;
    }
    return ParseMmcConf(text, out, error);
}

// Both configurations are loaded before anything is appended, so out is empty on failure. Windows
// of one chip share a storage path and differ in base and size.
bool LoadServedNodes(std::vector<ServedNode>& out, std::string& error) {
    out.clear();
    std::vector<Partition> parts;
    std::vector<DiskNode> disks;
    if (!LoadMtdConf(parts, error) || !LoadMmcConf(disks, error)) {
        return false;
    }
    for (const Partition& p : parts) {
        // Named by index rather than p.name, so a name= in the configuration does not change the
        // node.
        out.push_back({"mtd" + std::to_string(p.index), StoragePath(p), p.base, p.size});
    }
    for (const DiskNode& d : disks) {
        out.push_back({d.name, DiskStoragePath(), d.base, d.size});
    }
    return true;
}

// Unlike mmc.conf, this file must exist. When it cannot be read, out keeps what it held before.
bool LoadMtdConf(std::vector<Partition>& out, std::string& error) {
    std::string text;
    if (!ReadFileText(kMtdConf, text)) {
        error = std::string("cannot read ") + kMtdConf;
        return false;
    }
    return ParseMtdConf(text, out, error);
}

// The pointer returned points into parts and lasts only as long as that vector is left unchanged.
const Partition* FindPartition(const std::vector<Partition>& parts, std::string_view device) {
    constexpr std::string_view kPrefix = "/dev/mtd";
    if (device.substr(0, kPrefix.size()) != kPrefix) {
        return nullptr;
    }
    uint64_t idx = 0;
    const std::string_view num = device.substr(kPrefix.size());
    // The parse comes first, so num[0] is looked at only after it succeeded. "/dev/mtd04" and
    // "/dev/mtd+4" find nothing.
    if (!ParseNumber(num, idx) || (num[0] == '0' && num.size() > 1) || num[0] == '+') {
        return nullptr;
    }
    for (const Partition& p : parts) {
        if (static_cast<uint64_t>(p.index) == idx) {
            return &p;
        }
    }
    return nullptr;
}

std::string DevicePath(const Partition& part) {
    return "/dev/mtd" + std::to_string(part.index);
}

// The partition whose storage holds part: its chip for a window.
std::string StorageName(const Partition& part) {
    return "mtd" + std::to_string(part.chip >= 0 ? part.chip : part.index);
}

std::string StoragePath(const Partition& part) {
    return std::string(kStorageDir) + "/" + StorageName(part);
}

std::string DiskStoragePath() {
    return std::string(kStorageDir) + "/" + kMmcDisk;
}

// Uses the partition's own index, not its chip's: only NOR partitions can be windows, so a NAND
// partition always owns its spare bytes.
std::string OobPath(const Partition& part) {
    return std::string(kOobDir) + "/mtd" + std::to_string(part.index);
}

// The offset is relative to the partition and may lie anywhere in a block: with 0x20000-byte
// blocks, 0x25000 rounds down to 0x20000, which is then looked up in the list. erasesize must not
// be 0, as the parser ensures.
bool IsBadBlock(const Partition& part, uint64_t offset) {
    const uint64_t block = offset - offset % part.erasesize;
    for (uint32_t b : part.bad) {
        if (b == block) {
            return true;
        }
    }
    return false;
}

// A 2048-byte page with 64 spare bytes has 8 steps: 24 ECC bytes at 40 to 63, free regions of 38
// bytes at 2 and 0 bytes at 64, oobavail 38 and subpages of 512. With 128 spare bytes the ECC
// moves to 80 to 103, leaving 78 and 24 free, 102 together.
bool NandEccLayout(const Partition& part, EccLayout& out) {
    if (!part.nand || part.writesize < 2048 || (part.oobsize != 64 && part.oobsize != 128)) {
        return false;
    }
    out = EccLayout{};
    const uint32_t steps = part.writesize / out.stepSize;
    out.ecc.offset = part.oobsize == 64 ? 40 : 80;
    out.ecc.length = steps * 3;
    // A 4096-byte page with 64 spare bytes ends here: 16 steps need 48 bytes from 40, up to 88.
    // out is already partly filled then and must not be used. Passing this test also keeps the
    // length of the second free region from wrapping below zero.
    if (out.ecc.offset + out.ecc.length > part.oobsize) {
        return false;
    }
    out.free.push_back({2, out.ecc.offset - 2});
    out.free.push_back(
        {out.ecc.offset + out.ecc.length, part.oobsize - out.ecc.offset - out.ecc.length});
    for (const OobRegion& r : out.free) {
        out.oobavail += r.length;
    }
    // Subpages: a quarter page for 4 to 16 ECC steps, half for 2.
    out.subpageSize = steps == 2                  ? part.writesize / 2
                      : steps >= 4 && steps <= 16 ? part.writesize / 4
                                                  : part.writesize;
    return true;
}
}  // namespace devsim
