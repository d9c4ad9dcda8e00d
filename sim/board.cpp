#include "sim/board.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "sim/powercut.h"

namespace devsim {
namespace {

// Raw system calls: this code also runs inside the preloaded interposer,
// whose own read/write wrappers must not be re-entered. preadv and pwritev
// take the offset as two words (low, high) on every ABI, where pread64 on a
// 32-bit one wants it in an ABI-specific register pair.
ssize_t RawPread(int fd, void* buf, size_t n, uint64_t off) {
    iovec v{buf, n};
    // syscall returns -1 and sets errno like the library wrappers do, and the callers rely on that
    // to retry after EINTR.
    return syscall(SYS_preadv, fd, &v, 1, static_cast<unsigned long>(off),
                   static_cast<unsigned long>(off >> 32));
}
ssize_t RawPwrite(int fd, const void* buf, size_t n, uint64_t off) {
    iovec v{const_cast<void*>(buf), n};
    return syscall(SYS_pwritev, fd, &v, 1, static_cast<unsigned long>(off),
                   static_cast<unsigned long>(off >> 32));
}
ssize_t RawWrite(int fd, const void* buf, size_t n) {
    return syscall(SYS_write, fd, buf, n);
}

// The words are views into the line, so they are valid only as long as the text behind it. A
// carriage return counts as a blank, which lets files with CRLF line ends parse alike.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') {
            ++j;
        }
        if (j > i) {
            words.push_back(line.substr(i, j - i));
        }
        i = j;
    }
    return words;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal: 0x20000 is 131072 and 010 is 8. Twenty
// characters are enough for the largest 64-bit decimal number. value is left untouched on failure.
bool ParseNumber(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps, so -1 would otherwise become the largest 64-bit
    // number. The test on end refuses trailing characters, as in 12k.
    if (errno != 0 || end == nullptr || *end != '\0' || s[0] == '-') {
        return false;
    }
    value = v;
    return true;
}

// Calls f with each line, cut at its first #, and with the bounds of the raw line in text, from
// which a caller can recover the comment. Empty lines are passed too, so that line counters stay
// right. A final newline starts no further line: "a\nb\n" gives two calls.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        f(line, pos, end);
        pos = end + 1;
    }
}

// Reads by explicit offset, so it starts at the beginning of the file wherever the descriptor
// stands, and leaves that position alone. After a failure out holds what was read up to then.
bool ReadAll(int fd, std::string& out) {
    out.clear();
    char buf[4096];
    uint64_t off = 0;
    for (;;) {
        const ssize_t n = RawPread(fd, buf, sizeof buf, off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buf, static_cast<size_t>(n));
        off += static_cast<uint64_t>(n);
    }
}

}  // namespace

bool ReadFileText(const char* path, std::string& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ReadAll(fd, out);
    close(fd);
    return ok;
}

// Works in two passes: each line is checked by itself, then the windows against their chips, since
// a chip may be listed after its window. The first bad line sets error and the rest are skipped.
// out may then hold the partitions before it, so use it only after true.
bool ParseMtdConf(std::string_view text, std::vector<Partition>& out, std::string& error) {
    out.clear();
    bool ok = true;
    int lineNo = 0;
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        ++lineNo;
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
        // The digits must not start with a needless zero: mtd0 passes, while mtd01 and mtd0x1 are
        // refused.
        if (!ParseNumber(words[0].substr(3), idx) || idx > 63 ||
            (words[0][3] == '0' && words[0].size() > 4)) {
            return fail("bad partition number");
        }
        p.index = static_cast<int>(idx);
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
                // The bound includes val.size() so that an empty last entry is seen: "0x20000," or
                // a bare "bad=" yields an empty number and is refused instead of being passed
                // over.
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
        if (!typeSeen || p.size == 0 || p.erasesize == 0 || p.writesize == 0) {
            return fail("type, size, erasesize and writesize are required");
        }
        // These checks wait for the end of the line because its keys may come in any order. Later
        // code divides by erasesize and writesize, so zeros are refused first.
        if (p.size % p.erasesize != 0 || p.erasesize % p.writesize != 0) {
            return fail("size must be a multiple of erasesize, erasesize of writesize");
        }
        // Without a given spare size a NAND page gets 1/32 of its size: 64 bytes for a page of
        // 2048.
        if (p.nand && p.oobsize == 0) {
            p.oobsize = p.writesize / 32;
        }
        for (uint32_t b : p.bad) {
            // IsBadBlock compares with the starts of blocks, so an unaligned entry would never
            // match anything.
            if (b % p.erasesize != 0 || b >= p.size) {
                return fail("bad block offset outside the partition or not block-aligned");
            }
        }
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
        // The size of the whole backing file. For a window the second pass replaces it with the
        // size of its chip.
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
        // A chip must not be a window itself, so one step from a window leads to the partition
        // that owns the storage.
        if (chip == nullptr || chip->chip >= 0 || chip->nand) {
            error = "mtd.conf: the chip of " + name + " is no whole NOR partition of the board";
            ok = false;
        } else if (chip->erasesize != p.erasesize || p.base % p.erasesize != 0 ||
                   p.base > chip->size || p.size > chip->size - p.base) {
            // The fit is tested by subtraction, after base is known to lie within the chip, so no
            // 32-bit sum can wrap. In a chip of 0x800000 bytes a window at 0x700000 may be at most
            // 0x100000 long.
            error = "mtd.conf: " + name + " does not fit the erase blocks of its chip";
            ok = false;
        } else {
            // Lock states are kept per block of the chip, so a window needs the chip's size to
            // work out how many there are.
            p.storageSize = chip->size;
        }
    }
    return ok;
}

// Reads the disk and its partitions, one to a line. The disk gets minor 0 and mmcblk0p3 gets minor
// 3. As with the flash configuration, the first error is the one kept and out is complete only
// after true.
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
            // substr throws when its start lies past the end, so the start is limited for names
            // shorter than the disk's.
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
            if (eq == std::string_view::npos || (key != "size" && key != "offset") ||
                !ParseNumber(words[i].substr(eq + 1), num)) {
                return fail("unknown word " + std::string(words[i]));
            }
            (key == "size" ? d.size : d.base) = num;
            (key == "size" ? sizeSeen : offsetSeen) = true;
        }
        // The last test demands an offset for a partition and forbids one for the disk, whose base
        // thus stays as DiskNode sets it.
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
    const DiskNode* disk = nullptr;
    for (const DiskNode& d : out) {
        // The disk may be listed after its partitions, so they are measured against it only now. A
        // configuration without any node passes, as there is nothing to measure.
        disk = d.minor == 0 ? &d : disk;
    }
    for (const DiskNode& d : out) {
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
        // A board may have no disk: an absent file gives an empty list and success. LoadMtdConf,
        // in contrast, fails without its file.
        if (errno == ENOENT) {
            return true;
        }
        error = std::string("cannot read ") + kMmcConf;
        return false;
    }
    return ParseMmcConf(text, out, error);
}

// Joins both configurations into one list of node name, backing file, offset in that file and
// size. A window names the file of its chip, so the two nodes show the same bytes. One failing
// configuration fails the whole call.
bool LoadServedNodes(std::vector<ServedNode>& out, std::string& error) {
    out.clear();
    std::vector<Partition> parts;
    std::vector<DiskNode> disks;
    if (!LoadMtdConf(parts, error) || !LoadMmcConf(disks, error)) {
        return false;
    }
    for (const Partition& p : parts) {
        out.push_back({"mtd" + std::to_string(p.index), StoragePath(p), p.base, p.size});
    }
    for (const DiskNode& d : disks) {
        out.push_back({d.name, DiskStoragePath(), d.base, d.size});
    }
    return true;
}

bool LoadMtdConf(std::vector<Partition>& out, std::string& error) {
    std::string text;
    if (!ReadFileText(kMtdConf, text)) {
        error = std::string("cannot read ") + kMtdConf;
        return false;
    }
    return ParseMtdConf(text, out, error);
}

// The result points into parts and is valid only until that vector changes. Only the plain decimal
// form matches: /dev/mtd3 does, while /dev/mtd03, /dev/mtd+3, /dev/mtd3ro and /dev/mtdblock3 give
// null.
const Partition* FindPartition(const std::vector<Partition>& parts, std::string_view device) {
    constexpr std::string_view kPrefix = "/dev/mtd";
    if (device.substr(0, kPrefix.size()) != kPrefix) {
        return nullptr;
    }
    uint64_t idx = 0;
    const std::string_view num = device.substr(kPrefix.size());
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

// Uses the partition's own number, not that of a chip: windows are always NOR, and EraseSpare
// handles NAND alone.
std::string OobPath(const Partition& part) {
    return std::string(kOobDir) + "/mtd" + std::to_string(part.index);
}

bool IsBadBlock(const Partition& part, uint64_t offset) {
    // Rounds down to the start of the block: with blocks of 0x20000, offset 0x25000 belongs to
    // block 0x20000.
    const uint64_t block = offset - offset % part.erasesize;
    for (uint32_t b : part.bad) {
        if (b == block) {
            return true;
        }
    }
    return false;
}

bool NandEccLayout(const Partition& part, EccLayout& out) {
    if (!part.nand || part.writesize < 2048 || (part.oobsize != 64 && part.oobsize != 128)) {
        return false;
    }
    out = EccLayout{};
    const uint32_t steps = part.writesize / out.stepSize;
    out.ecc.offset = part.oobsize == 64 ? 40 : 80;
    out.ecc.length = steps * 3;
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

void Event(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    // A board that asks for it gets each event's instant too (seconds of
    // the monotonic clock), for a run's timeline.
    if (access(kEventTimesFile, F_OK) == 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char stamp[32];
        const int n = std::snprintf(stamp, sizeof stamp, "%lld.%09ld ",
                                    static_cast<long long>(now.tv_sec), now.tv_nsec);
        const std::string timed = std::string(stamp, n > 0 ? static_cast<size_t>(n) : 0) + text;
        const int fd = open(kEventTimesFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            (void)RawWrite(fd, timed.data(), timed.size());
            close(fd);
        }
    }
    const int kept = KeptEventsDescriptor();
    if (kept >= 0) {
        (void)RawWrite(kept, text.data(), text.size());
        return;
    }
    const int fd = open(kEventsFile, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    (void)RawWrite(fd, text.data(), text.size());
    close(fd);
}

// Gives null for a signal that has no event, which the caller must test before using the text.
const char* InitSignalEvent(int sig) {
    switch (sig) {
        case SIGTERM:
            return "sigterm pid1";
        case SIGINT:
            return "sigint pid1";
        case SIGHUP:
            return "sighup pid1";
        case SIGQUIT:
            return "sigquit pid1";
        case SIGUSR1:
            return "sigusr1 pid1";
        case SIGUSR2:
            return "sigusr2 pid1";
        case SIGPWR:
            return "sigpwr pid1";
        default:
            return nullptr;
    }
}

std::string Hex(uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

// Makes bytes fit on one event line. One final newline is dropped, and any other byte outside
// printable ASCII becomes an escape, a tab for instance \x09. The backslash is escaped as well, so
// an escape cannot be confused with literal text.
std::string EventText(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
    }
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xFF would otherwise be widened to a negative int
        // and print as ffffffff.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out.push_back(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        }
    }
    return out;
}

namespace {

// The first line of file that reads "WORDS..." or "WORDS... N" (N > 0): true
// when there is one; a count is used up, the line going with its last one.
bool TakeLine(const char* file, const std::vector<std::string_view>& words) {
    const int fd = open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Held from the read to the rewrite, so that two processes cannot both use up the same count.
    flock(fd, LOCK_EX);
    std::string text;
    bool hit = false;
    if (ReadAll(fd, text)) {
        std::vector<std::string> lines;
        ForEachLine(text, [&](std::string_view, size_t start, size_t end) {
            // Keeps the raw lines, comments included, because a rewrite puts all of them back.
            // Only the line whose count changes loses its comment.
            lines.emplace_back(std::string_view(text).substr(start, end - start));
        });
        for (size_t i = 0; i < lines.size() && !hit; ++i) {
            std::string_view line = lines[i];
            line = line.substr(0, line.find('#'));
            const auto w = Words(line);
            uint64_t count = 0;
            if (w.size() < words.size() || w.size() > words.size() + 1 ||
                !std::equal(words.begin(), words.end(), w.begin()) ||
                (w.size() > words.size() && (!ParseNumber(w.back(), count) || count == 0))) {
                continue;
            }
            hit = true;
            // With the word pass, "pass 3" becomes "pass 2" and "pass 1" disappears. A bare "pass"
            // has no count, stays in the file and matches on every call.
            if (w.size() > words.size()) {
                // A counted line is used up one call at a time.
                if (count > 1) {
                    std::string kept;
                    for (std::string_view word : words) {
                        kept += std::string(word) + " ";
                    }
                    lines[i] = kept + std::to_string(count - 1);
                } else {
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                }
                std::string joined;
                for (const std::string& l : lines) {
                    joined += l + "\n";
                }
                // The new text may be shorter than the old one, whose tail would otherwise remain
                // behind it.
                if (ftruncate(fd, 0) == 0) {
                    (void)RawPwrite(fd, joined.data(), joined.size(), 0);
                }
            }
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return hit;
}

}  // namespace

// Matches "TARGET fail" for a lasting fault or "TARGET fail N" for one that strikes N times. The
// event is written only on a hit.
bool TakeFault(std::string_view target) {
    const bool hit = TakeLine(kFaultsFile, {target, "fail"});
    if (hit) {
        Event("fault " + std::string(target));
    }
    return hit;
}

std::vector<std::string> RecordedFiles() {
    std::vector<std::string> paths;
    std::string text;
    if (ReadFileText(kRecordFile, text)) {
        ForEachLine(text, [&](std::string_view line, size_t, size_t) {
            const auto words = Words(line);
            // Lines with more than one word are skipped, so a path containing a blank cannot be
            // listed.
            if (words.size() == 1) {
                paths.emplace_back(words[0]);
            }
        });
    }
    return paths;
}

PauseKind PauseFor(unsigned seconds) {
    std::string text;
    if (!ReadFileText(kPausesFile, text)) {
        return PauseKind::Real;
    }
    bool instant = false;
    bool follow = false;
    bool real = false;
    const std::string length = std::to_string(seconds);
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        const auto words = Words(line);
        if (words.size() == 2 && words[0] == "real") {
            real = real || words[1] == length;
            return;
        }
        if (words.size() == 2 && words[0] == "follow") {
            follow = follow || words[1] == length;
            return;
        }
        if (words.empty() || words[0] != "instant") {
            return;
        }
        // The executable stays the same for the life of the process image.
        static const std::string self = [] {
            std::array<char, 4096> path{};
            const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
            return n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string();
        }();
        if (words.size() == 1) {
            instant = true;
            return;
        }
        // PATH is the rest of the line: a build's path may hold spaces.
        const std::string_view path(
            words[1].data(),
            static_cast<size_t>(words.back().data() + words.back().size() - words[1].data()));
        instant = instant || path == self;
    });
    if (real) {
        return PauseKind::Real;
    }
    if (follow) {
        return PauseKind::Follow;
    }
    return instant ? PauseKind::Instant : PauseKind::Real;
}

namespace {

off_t EventsSize() {
    struct stat st {};
    return stat(kEventsFile, &st) == 0 ? st.st_size : 0;
}

// True when the events from offset *from on hold a line that is not a
// pause; *from moves past the whole lines read, so that each poll reads
// only what is new.
bool WorkRecordedSince(off_t* from) {
    const int fd = open(kEventsFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool work = false;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = pread(fd, buf.data(), buf.size(), *from);
        // A failed read ends this poll like the end of the file. *from has moved only past what
        // was handled, so the next poll goes on from there.
        if (n <= 0) {
            break;
        }
        const std::string_view chunk(buf.data(), static_cast<size_t>(n));
        const size_t end = chunk.rfind('\n');
        if (end == std::string_view::npos) {
            if (chunk.size() < buf.size()) {
                break;  // a line still being written: read again next time
            }
            // Part of a line longer than the buffer: no pause is that long.
            work = true;
            *from += n;
            continue;
        }
        ForEachLine(chunk.substr(0, end + 1), [&](std::string_view line, size_t, size_t) {
            // Pauses of other programs do not count as work; otherwise programs that merely wait
            // would keep cutting each other's pauses short.
            work = work || (!line.empty() && line.rfind("sleep ", 0) != 0);
        });
        *from += static_cast<off_t>(end + 1);
    }
    close(fd);
    return work;
}

}  // namespace

// Sleeps a twentieth of the pause, then polls until an event other than a pause appears or the
// full time is over. A pause of 10 seconds thus lasts from 0.5 seconds to about 10.
void FollowPause(unsigned seconds) {
    // Where the events stood when this thread's previous pause ended;
    // negative before its first, which ends at its shortest.
    thread_local off_t since = -1;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The LL constant makes the product 64 bits wide: 5000 seconds are 5000000000 microseconds,
    // too many for 32 bits.
    const auto whole = std::chrono::microseconds(seconds * 1000000LL);
    usleep(static_cast<useconds_t>(whole.count() / 20));
    if (since >= 0) {
        while (!WorkRecordedSince(&since) && Clock::now() - start < whole) {
            usleep(5000);
        }
    }
    // Taken at the end, so that work recorded between this pause and the thread's next one counts
    // too and lets that one end at its shortest.
    since = EventsSize();
}

// Blocks while the pauses file holds a line "hold", looking again every 2 milliseconds. A line
// "pass 2" lets two calls through although the hold stays; removing the hold releases all callers.
void HoldPause() {
    const auto held = [] {
        std::string text;
        bool hold = false;
        if (ReadFileText(kPausesFile, text)) {
            ForEachLine(text, [&](std::string_view line, size_t, size_t) {
                const auto words = Words(line);
                hold = hold || (words.size() == 1 && words[0] == "hold");
            });
        }
        return hold;
    };
    // The pass is tried first, so a call uses one up even when no hold is set.
    while (!TakeLine(kPausesFile, {"pass"}) && held()) {
        usleep(2000);
    }
}

namespace {

// Calls f with the words of every "NODE OP fail [OFFSET]" line of /sim/faults.
template <typename F>
void ForEachNodeFault(std::string_view name, std::string_view op, F&& f) {
    std::string text;
    if (!BoardText(kFaultsFile, text)) {
        return;
    }
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        const auto w = Words(line);
        if (w.size() >= 3 && w.size() <= 4 && w[0] == name && w[1] == op && w[2] == "fail") {
            f(w);
        }
    });
}

}  // namespace

// Tells whether a listed fault strikes an operation on this range. A line without an offset always
// strikes. With one, it must lie inside the range, or equal offset when length is 0: a fault at
// 0x21000 strikes a range of 0x20000 bytes from 0x20000. Nothing is used up, so the fault strikes
// again next time, and the event names the start of the range.
bool NodeFault(std::string_view name, std::string_view op, uint64_t offset, uint64_t length) {
    bool hit = false;
    ForEachNodeFault(name, op, [&](const std::vector<std::string_view>& w) {
        uint64_t at = 0;
        if (hit) {
            return;
        }
        if (w.size() == 3) {
            hit = true;
        } else if (ParseNumber(w[3], at)) {
            // Subtracting after the comparison avoids the sum offset + length, which could wrap.
            hit = length == 0 ? at == offset : at >= offset && at - offset < length;
        }
    });
    if (hit) {
        Event("fault " + std::string(name) + " " + std::string(op) + " " + Hex(offset));
    }
    return hit;
}

bool MtdFault(int index, std::string_view op, uint64_t offset, uint64_t length) {
    return NodeFault("mtd" + std::to_string(index), op, offset, length);
}

// Only asks whether such a line exists: offsets are ignored and no event is written.
bool MtdFaultListed(int index, std::string_view op) {
    bool listed = false;
    ForEachNodeFault("mtd" + std::to_string(index), op,
                     [&](const std::vector<std::string_view>&) { listed = true; });
    return listed;
}

bool MtdReadFlip(int index, uint64_t offset, uint64_t length, uint64_t& at) {
    std::string text;
    if (length == 0 || !BoardText(kFaultsFile, text)) {
        return false;
    }
    const std::string name = "mtd" + std::to_string(index);
    bool hit = false;
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        const auto w = Words(line);
        uint64_t flip = 0;
        if (!hit && w.size() == 4 && w[0] == name && w[1] == "read" && w[2] == "flip" &&
            ParseNumber(w[3], flip) && flip >= offset && flip - offset < length) {
            hit = true;
            at = flip;
        }
    });
    if (hit) {
        Event("fault " + name + " read flip " + Hex(at));
    }
    return hit;
}

// Writes 0xFF, the erased state of flash, over [from, to) in pieces of up to 64 KiB. Returns 0 or
// a negative errno; what was written before an error stays written.
int FillErased(int fd, uint64_t from, uint64_t to) {
    static std::array<unsigned char, 1 << 16> ones = [] {
        std::array<unsigned char, 1 << 16> a{};
        a.fill(0xFF);
        return a;
    }();
    while (from < to) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ones.size(), to - from));
        const ssize_t w = RawPwrite(fd, ones.data(), n, from);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) {
                continue;
            }
            // A write of 0 bytes counts as an I/O error, since repeating it could loop forever.
            return -(w < 0 ? errno : EIO);
        }
        // Moves on by what was really written, so a short write is continued and not lost.
        from += static_cast<uint64_t>(w);
    }
    return 0;
}

namespace {

// The block's spare bytes (what nandwrite -o stored in /sim/oob/mtdN) are
// erased with it.
void EraseSpare(const Partition& part, uint64_t block) {
    if (!part.nand || part.oobsize == 0) {
        return;
    }
    const int fd = open(OobPath(part).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;  // nothing stored: the spare bytes are erased already
    }
    const uint64_t perPage = part.oobsize;
    // Turns the block's bounds into page numbers and these into spare offsets. With pages of 2048,
    // 64 spare bytes each and blocks of 0x20000, the block at 0x20000 starts at page 64 and its
    // spare bytes are 4096 to 8191.
    FillErased(fd, block / part.writesize * perPage,
               (block + part.erasesize) / part.writesize * perPage);
    close(fd);
}

// The chip holds the state: a window's blocks are the chip's blocks.
std::string LockPath(const Partition& part) {
    return std::string(kLocksDir) + "/" + StorageName(part);
}

// One byte per erase block of the storage: 'L' locked, anything else (or
// nothing) unlocked.
std::string LockState(const Partition& part) {
    std::string state;
    BoardText(LockPath(part).c_str(), state);
    state.resize(part.storageSize / part.erasesize, 'U');
    return state;
}

// The blocks of the storage, [first, end) within its state, that a range of
// the partition touches.
std::pair<size_t, size_t> TouchedBlocks(const Partition& part, uint64_t start, uint64_t length,
                                        size_t blocks) {
    start += part.base;
    // Rounds the start down and the end up. With blocks of 0x10000 and base 0x40000, 0x10000 bytes
    // from 0x8000 cover 0x48000 to 0x57FFF and give [4, 6). Both ends are limited to the number of
    // blocks, so they can serve as positions in the state.
    const uint64_t first = start / part.erasesize;
    const uint64_t end = (start + length + part.erasesize - 1) / part.erasesize;
    return {static_cast<size_t>(std::min<uint64_t>(first, blocks)),
            static_cast<size_t>(std::min<uint64_t>(end, blocks))};
}

// Programming can only clear bits: old &= data, a word at a time.
void ClearBits(unsigned char* old, const unsigned char* data, size_t n) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t a = 0;
        uint64_t b = 0;
        // memcpy is used because neither buffer need be aligned for a 64-bit access. Old 0xF0
        // programmed with 0x3C gives 0x30: only an erase brings a cleared bit back.
        std::memcpy(&a, old + i, sizeof a);
        std::memcpy(&b, data + i, sizeof b);
        a &= b;
        std::memcpy(old + i, &a, sizeof a);
    }
    for (; i < n; ++i) {
        old[i] &= data[i];
    }
}

}  // namespace

// Sets the state of every block the range touches, even in part, then writes the whole state back.
// Through a window this changes the chip's own state, so the chip and its other windows see the
// lock too.
int FlashSetLock(const Partition& part, uint64_t start, uint64_t length, bool lock) {
    std::string state = LockState(part);
    const auto [first, end] = TouchedBlocks(part, start, length, state.size());
    std::fill(state.begin() + static_cast<std::ptrdiff_t>(first),
              state.begin() + static_cast<std::ptrdiff_t>(end), lock ? 'L' : 'U');
    const int fd = open(LockPath(part).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -errno;
    }
    const bool ok =
        RawPwrite(fd, state.data(), state.size(), 0) == static_cast<ssize_t>(state.size());
    close(fd);
    return ok ? 0 : -EIO;
}

bool FlashLocked(const Partition& part, uint64_t start, uint64_t length) {
    const std::string state = LockState(part);
    const auto [first, end] = TouchedBlocks(part, start, length, state.size());
    // find gives npos when no locked block follows, which is never below end, so one comparison
    // covers both "none" and "only behind the range".
    return state.find('L', first) < end;
}

int FlashErase(int fd, const Partition& part, uint64_t start, uint64_t length) {
    const std::string request =
        "mtd erase mtd" + std::to_string(part.index) + " " + Hex(start) + " " + Hex(length);
    // A refused request is recorded with the name of its error, a finished one by its plain text
    // at the end.
    auto failed = [&](int err, const char* name) {
        Event(request + " failed " + name);
        return -err;
    };
    // The length is compared with what remains after start, as start + length could wrap. A start
    // at the very end is refused even for length 0.
    if (start >= part.size || length > part.size - start) {
        return failed(EINVAL, "EINVAL");
    }
    if (length == 0) {
        Event(request);
        return 0;
    }
    if (start % part.erasesize != 0 || length % part.erasesize != 0) {
        return failed(EINVAL, "EINVAL");
    }
    // A cut half-way leaves half the blocks erased and the next one torn.
    bool cut = false;
    const uint64_t todo = CutPoint(request, length, part.erasesize, cut);
    for (uint64_t block = start; block < start + length; block += part.erasesize) {
        // True for the first block that does not fit before the cut. With blocks of 0x20000 from 0
        // and a cut at 0x30000, the first block is erased as usual and the second only up to
        // 0x30000. A cut on a block's edge tears nothing.
        if (cut && block + part.erasesize > start + todo) {
            if (block < start + todo) {
                (void)FillErased(fd, part.base + block, part.base + start + todo);
            }
            PowerOff(request);
        }
        // The checks run block by block just before each erase, so a refusal half-way leaves the
        // earlier blocks erased. Their order decides which error a block with several obstacles
        // reports.
        if (part.nand && IsBadBlock(part, block)) {
            return failed(EIO, "EIO");
        }
        if (MtdFault(part.index, "erase", block, part.erasesize)) {
            return failed(EIO, "EIO");
        }
        if (FlashLocked(part, block, part.erasesize)) {
            return failed(EROFS, "EROFS");
        }
        // Offsets so far were relative to the partition; fd is the backing file, where a window
        // starts at base.
        const int rc = FillErased(fd, part.base + block, part.base + block + part.erasesize);
        if (rc != 0) {
            return failed(-rc, "EIO");
        }
        EraseSpare(part, block);
    }
    Event(request);
    return 0;
}

// Returns the number of bytes programmed, which is less than length when the data runs past the
// partition's end: 0x2000 bytes at 0xFF000 of 0x100000 store 0x1000. Starting at or behind the end
// gives -ENOSPC, unless there is nothing to write.
ssize_t FlashProgram(int fd, const Partition& part, uint64_t offset, const unsigned char* data,
                     size_t length) {
    if (offset >= part.size) {
        return length == 0 ? 0 : -ENOSPC;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, part.size - offset));
    // NAND is programmed in whole pages. The length tested is the one already cut at the
    // partition's end.
    if (part.nand && (offset % part.writesize != 0 || length % part.writesize != 0)) {
        return -EINVAL;
    }
    // Faults and locks are tested for the whole range before the first byte is written, unlike in
    // FlashErase, so such a refusal changes nothing.
    if (MtdFault(part.index, "write", offset, length)) {
        return -EIO;
    }
    // An empty range inside a block is rounded out to that block, so without the length test an
    // empty write could be refused for its lock.
    if (length > 0 && FlashLocked(part, offset, length)) {
        return -EROFS;
    }
    std::array<unsigned char, 1 << 16> old{};
    size_t done = 0;
    while (done < length) {
        const size_t n = std::min(old.size(), length - done);
        const uint64_t at = part.base + offset + done;
        // The old bytes are needed because programming combines them with the new ones. An error
        // in a later piece returns -EIO, although the earlier pieces are already stored.
        const ssize_t r = RawPread(fd, old.data(), n, at);
        if (r != static_cast<ssize_t>(n)) {
            return -EIO;
        }
        ClearBits(old.data(), data + done, n);
        if (RawPwrite(fd, old.data(), n, at) != static_cast<ssize_t>(n)) {
            return -EIO;
        }
        done += n;
    }
    return static_cast<ssize_t>(length);
}

}  // namespace devsim
