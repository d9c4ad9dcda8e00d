// devsim-standin: the board's own programs in the sandbox, chosen by the
// name they are started under: the flash writers nandwrite, nandwrite_mboot,
// ubiupdatevol and mmcwrite, flash_tool, loadtools, mt, pg_ctl, the service
// processes daemon, core and postgres, and /bin/busybox (this project's
// flashcp and flash_eraseall, every other word Debian's busybox). Each
// records its command line in /sim/events and does its work on the
// simulated flash. Linked statically: the flash interposer never sees it.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/powercut.h"

namespace {

constexpr char kToolboxPath[] = "/sim/bin/busybox";
constexpr char kToolPath[] = "/usr/bin/update";
constexpr char kMmcDevice[] = "/dev/mmcblk0";
constexpr uint64_t kSector = 512;
constexpr char kPgPidFile[] = "/postmaster.pid";

std::string gName;
std::string gExecLine;  // what a power cut names this program's work by

int Fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", gName.c_str(), message.c_str());
    return 1;
}

// The descriptors a board program was started with, one "N TARGET" a line,
// into /sim/fds/NAME: the sandbox starts its command with 0, 1 and 2 only,
// so anything more was left open by the caller.
void RecordDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    std::vector<std::pair<int, std::string>> fds;
    while (const dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == dirfd(dir)) {
            continue;
        }
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) {
            std::strcpy(target, "?");
        }
        fds.emplace_back(fd, target);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string listing;
    for (const auto& [fd, target] : fds) {
        listing += std::to_string(fd) + " " + target + "\n";
    }
    const std::string path = std::string(devsim::kFdsDir) + "/" + gName;
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        (void)!write(out, listing.data(), listing.size());
        close(out);
    }
}

void RecordExec(int argc, char** argv) {
    RecordDescriptors();
    std::string line = "exec";
    for (int i = 0; i < argc; ++i) {
        line += " ";
        line += argv[i];
    }
    devsim::Event(line);
    gExecLine = line;
}

bool Number(const char* text, uint64_t& out) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = v;
    return true;
}

// The byte range [offset, offset+length) of an input file, checked to lie
// inside it, read piece by piece.
struct InputRange {
    std::string path;
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    ~InputRange() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool OpenRange(const std::string& path, uint64_t offset, uint64_t length, InputRange& in) {
    in.path = path;
    in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        Fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    fstat(in.fd, &st);
    if (offset > static_cast<uint64_t>(st.st_size) ||
        length > static_cast<uint64_t>(st.st_size) - offset) {
        Fail("input range lies beyond the end of " + path);
        return false;
    }
    in.offset = offset;
    in.length = length;
    return true;
}

// n bytes of the range from its byte `at` on.
bool ReadPiece(const InputRange& in, uint64_t at, char* buf, size_t n) {
    for (size_t done = 0; done < n;) {
        const ssize_t r =
            pread(in.fd, buf + done, n - done, static_cast<off_t>(in.offset + at + done));
        if (r <= 0) {
            Fail(std::string("read error on ") + in.path);
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// The whole byte range of an input file.
bool ReadRange(const std::string& path, uint64_t offset, uint64_t length, std::string& out) {
    InputRange in;
    if (!OpenRange(path, offset, length, in)) {
        return false;
    }
    if (length > out.max_size()) {
        Fail("input range of " + path + " does not fit in memory");
        return false;
    }
    out.resize(static_cast<size_t>(length));
    return ReadPiece(in, 0, out.data(), out.size());
}

struct Flash {
    std::vector<devsim::Partition> parts;
    const devsim::Partition* part = nullptr;
    int fd = -1;
    int spareFd = -1;  // nandwrite -o's spare bytes, opened at the first page written
    ~Flash() {
        for (int d : {fd, spareFd}) {
            if (d >= 0) {
                close(d);
            }
        }
    }
};

bool OpenFlash(const std::string& device, Flash& f) {
    std::string error;
    if (!devsim::LoadMtdConf(f.parts, error)) {
        Fail(error);
        return false;
    }
    char real[PATH_MAX];
    const std::string path = realpath(device.c_str(), real) != nullptr ? real : device;
    f.part = devsim::FindPartition(f.parts, path);
    if (f.part == nullptr) {
        Fail(std::string(device) + " is not an MTD device");
        return false;
    }
    f.fd = open(devsim::StoragePath(*f.part).c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) {
        Fail(std::string("cannot open ") + device);
        return false;
    }
    return true;
}

// NAND programming as the board's nandwrite does it: from the start of the
// partition, page by page, bad blocks skipped, each page erased beforehand.
// With oob the input holds pages of writesize data plus oobsize spare bytes.
// The pages of one erase block that are all erased go to the flash in one
// request (one lock state covers them); page by page where a page is not
// erased or the partition's writes have a fault listed, so that the pages
// before the failing one are written as on the board.
int NandWrite(Flash& f, const InputRange& in, bool pad, bool oob) {
    const devsim::Partition& p = *f.part;
    // The board's nandwrite asks the driver for the flash type first and
    // takes NAND only: a NOR partition is refused before anything is written.
    if (!p.nand) {
        return Fail(devsim::DevicePath(p) + ": not a NAND flash device");
    }
    if (!p.badBlockQuery && p.nand) {
        return Fail("MTD get bad block failed: Operation not supported");
    }
    const size_t record = oob ? p.writesize + p.oobsize : p.writesize;
    uint64_t total = in.length;  // with -p, up to a whole last page of 0xFF
    if (total % record != 0) {
        if (!pad || oob) {
            return Fail("input is not page-aligned (use -p to pad)");
        }
        total += record - total % record;
    }
    std::string flash(p.erasesize, '\0');                         // read back, then the pages' data
    std::string input(p.erasesize / p.writesize * record, '\0');  // the pages' records
    const std::string erased(p.writesize, '\xff');
    std::string spare;
    uint64_t offset = 0;
    // A cut goes page by page, so that it strikes at its page.
    bool cut = false;
    const uint64_t cutAt =
        devsim::CutPoint(gExecLine, total / record * p.writesize, p.writesize, cut);
    const bool pageByPage = cut || devsim::MtdFaultListed(p.index, "write");
    for (uint64_t at = 0; at < total;) {
        if (offset % p.erasesize == 0) {
            while (offset < p.size && devsim::IsBadBlock(p, offset)) {
                std::printf("Bad block at %llx, 1 block(s) will be skipped\n",
                            static_cast<unsigned long long>(offset));
                offset += p.erasesize;
            }
        }
        const uint64_t left = (total - at) / record;
        size_t pages = pageByPage ? 1
                                  : static_cast<size_t>(std::min<uint64_t>(
                                        left, (p.erasesize - offset % p.erasesize) / p.writesize));
        if (pages > 1 && offset + pages * p.writesize > p.size) {
            pages = 1;
        }
        if (offset + p.writesize > p.size) {
            return Fail("not enough space on the device (too many bad blocks?)");
        }
        // A cut half-way: the pages before done, this one torn where it goes.
        if (cut && (at / record + 1) * p.writesize > cutAt) {
            const uint64_t torn = cutAt - at / record * p.writesize;
            if (torn > 0) {
                const size_t have = static_cast<size_t>(std::min<uint64_t>(record, in.length - at));
                std::fill(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(record),
                          '\xff');
                if (ReadPiece(in, at, input.data(), have)) {
                    devsim::ProgramTorn(devsim::Storage(f.fd), p, offset,
                                        reinterpret_cast<const unsigned char*>(input.data()), torn);
                }
            }
            devsim::PowerOff(gExecLine);
        }
        const size_t bytes = pages * p.writesize;
        if (pread(f.fd, flash.data(), bytes, static_cast<off_t>(p.base + offset)) !=
            static_cast<ssize_t>(bytes)) {
            return Fail(std::string("read error on ") + devsim::DevicePath(p));
        }
        // The erased pages before one that is not are written first.
        size_t clean = 0;
        while (clean < pages &&
               std::memcmp(flash.data() + clean * p.writesize, erased.data(), p.writesize) == 0) {
            ++clean;
        }
        if (clean == 0) {
            return Fail("page at " + devsim::Hex(offset) + " is not erased");
        }
        pages = clean;
        const size_t want = pages * record;
        const size_t have = static_cast<size_t>(std::min<uint64_t>(want, in.length - at));
        if (!ReadPiece(in, at, input.data(), have)) {
            return 1;
        }
        std::fill(input.begin() + static_cast<std::ptrdiff_t>(have),
                  input.begin() + static_cast<std::ptrdiff_t>(want), '\xff');
        for (size_t i = 0; i < pages; ++i) {
            std::memcpy(flash.data() + i * p.writesize, input.data() + i * record, p.writesize);
        }
        const ssize_t w = devsim::FlashProgram(devsim::Storage(f.fd), p, offset,
                                               reinterpret_cast<const unsigned char*>(flash.data()),
                                               pages * p.writesize);
        if (w != static_cast<ssize_t>(pages * p.writesize)) {
            return Fail("write error at " + devsim::Hex(offset));
        }
        if (oob) {
            spare.resize(pages * p.oobsize);
            for (size_t i = 0; i < pages; ++i) {
                std::memcpy(spare.data() + i * p.oobsize, input.data() + i * record + p.writesize,
                            p.oobsize);
            }
            if (f.spareFd < 0) {
                f.spareFd = open(devsim::OobPath(p).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            }
            if (f.spareFd >= 0) {
                const off_t spareAt = static_cast<off_t>(offset / p.writesize * p.oobsize);
                (void)!pwrite(f.spareFd, spare.data(), spare.size(), spareAt);
            }
        }
        offset += pages * p.writesize;
        at += pages * record;
    }
    return 0;
}

// nandwrite {-p|-o} DEVICE -g FILE_OFFSET -l LENGTH -m INPUT
int NandwriteMain(int argc, char** argv) {
    bool pad = false, oob = false;
    uint64_t offset = 0, length = 0;
    bool haveLength = false;
    std::string input;
    int c;
    optind = 1;
    opterr = 0;
    while ((c = getopt(argc, argv, "pog:l:m:")) != -1) {
        switch (c) {
            case 'p':
                pad = true;
                break;
            case 'o':
                oob = true;
                break;
            case 'g':
                if (!Number(optarg, offset)) {
                    return Fail(std::string("bad file offset ") + optarg);
                }
                break;
            case 'l':
                if (!Number(optarg, length)) {
                    return Fail(std::string("bad length ") + optarg);
                }
                haveLength = true;
                break;
            case 'm':
                input = optarg;
                break;
            default:
                return Fail("usage: nandwrite {-p|-o} DEVICE -g OFFSET -l LENGTH -m FILE");
        }
    }
    if (optind + 1 != argc || input.empty() || !haveLength || pad == oob) {
        return Fail("usage: nandwrite {-p|-o} DEVICE -g OFFSET -l LENGTH -m FILE");
    }
    InputRange in;
    Flash f;
    if (!OpenRange(input, offset, length, in) || !OpenFlash(argv[optind], f)) {
        return 1;
    }
    return NandWrite(f, in, pad, oob);
}

// nandwrite_mboot -g FILE_OFFSET -l LENGTH -m INPUT: the boot loader into
// the partition named uboot (else mtd1).
int NandwriteMbootMain(int argc, char** argv) {
    uint64_t offset = 0, length = 0;
    bool haveLength = false;
    std::string input;
    int c;
    optind = 1;
    opterr = 0;
    constexpr char kUse[] = "usage: nandwrite_mboot -g OFFSET -l LENGTH -m FILE";
    while ((c = getopt(argc, argv, "g:l:m:")) != -1) {
        switch (c) {
            case 'g':
                if (!Number(optarg, offset)) {
                    return Fail(kUse);
                }
                break;
            case 'l':
                if (!Number(optarg, length)) {
                    return Fail(kUse);
                }
                haveLength = true;
                break;
            case 'm':
                input = optarg;
                break;
            default:
                return Fail(kUse);
        }
    }
    if (optind != argc || input.empty() || !haveLength) {
        return Fail(kUse);
    }
    InputRange in;
    if (!OpenRange(input, offset, length, in)) {
        return 1;
    }
    std::vector<devsim::Partition> parts;
    std::string error;
    if (!devsim::LoadMtdConf(parts, error)) {
        return Fail(error);
    }
    std::string device = "/dev/mtd1";
    for (const devsim::Partition& p : parts) {
        if (p.name == "uboot") {
            device = devsim::DevicePath(p);
        }
    }
    Flash f;
    if (!OpenFlash(device, f)) {
        return 1;
    }
    return NandWrite(f, in, true, false);
}

// ubiupdatevol /dev/ubi0_0 --skip FILE_OFFSET -s LENGTH INPUT: the volume
// holds exactly the range afterwards.
int UbiupdatevolMain(int argc, char** argv) {
    constexpr char kUse[] = "usage: ubiupdatevol UBI_DEVICE --skip OFFSET -s LENGTH FILE";
    static const option longOpts[] = {{"skip", required_argument, nullptr, 'k'},
                                      {"size", required_argument, nullptr, 's'},
                                      {nullptr, 0, nullptr, 0}};
    uint64_t skip = 0, size = 0;
    bool haveSize = false;
    int c;
    optind = 1;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "s:", longOpts, nullptr)) != -1) {
        switch (c) {
            case 'k':
                if (!Number(optarg, skip)) {
                    return Fail(kUse);
                }
                break;
            case 's':
                if (!Number(optarg, size)) {
                    return Fail(kUse);
                }
                haveSize = true;
                break;
            default:
                return Fail(kUse);
        }
    }
    if (optind + 2 != argc || !haveSize) {
        return Fail(kUse);
    }
    const std::string volume = argv[optind];
    std::string data;
    if (!ReadRange(argv[optind + 1], skip, size, data)) {
        return 1;
    }
    bool cut = false;
    const uint64_t done = devsim::CutPoint(gExecLine, data.size(), 1, cut);
    if (cut && done == 0) {
        devsim::PowerOff(gExecLine);
    }
    const int fd = open(volume.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return Fail(std::string("cannot open ") + volume + ": " + std::strerror(errno));
    }
    if (cut) {
        (void)!write(fd, data.data(), static_cast<size_t>(done));  // a volume update broken off
        devsim::PowerOff(gExecLine);
    }
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    return ok ? 0 : Fail(std::string("write error on ") + volume);
}

// mmcwrite IMAGE 0xFILE_OFFSET 0xLENGTH 0xFLASH_OFFSET 0xPART_SIZE: writes the
// range at the flash offset of the eMMC (/dev/mmcblk0, a board file).
int MmcwriteMain(int argc, char** argv) {
    uint64_t offset = 0, length = 0, flashOffset = 0, partSize = 0;
    if (argc != 6 || !Number(argv[2], offset) || !Number(argv[3], length) ||
        !Number(argv[4], flashOffset) || !Number(argv[5], partSize)) {
        return Fail("usage: mmcwrite IMAGE FILE_OFFSET LENGTH FLASH_OFFSET PART_SIZE");
    }
    if (length > partSize) {
        return Fail("image is larger than the partition");
    }
    std::string data;
    if (!ReadRange(argv[1], offset, length, data)) {
        return 1;
    }
    const int fd = open(kMmcDevice, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail(std::string("cannot open ") + std::string(kMmcDevice) + ": " +
                    std::strerror(errno));
    }
    bool cut = false;
    const uint64_t done = devsim::CutPoint(gExecLine, data.size(), kSector, cut);
    if (cut) {
        (void)!pwrite(fd, data.data(), static_cast<size_t>(done), static_cast<off_t>(flashOffset));
        devsim::PowerOff(gExecLine);
    }
    const bool ok = pwrite(fd, data.data(), data.size(), static_cast<off_t>(flashOffset)) ==
                    static_cast<ssize_t>(data.size());
    close(fd);
    return ok ? 0 : Fail(std::string("write error on ") + kMmcDevice);
}

bool CopyInto(const std::string& from, const std::string& to) {
    std::string data;
    struct stat st {};
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (!ReadRange(from, 0, static_cast<uint64_t>(st.st_size), data)) {
        return false;
    }
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    return ok;
}

std::string Base(const std::string& path) {
    const size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// flash_tool w FILE: the device keeps the file in its flash area
// (/sim/flash_tool/NAME).
int FlashToolMain(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "w") != 0) {
        return Fail("usage: flash_tool w FILE");
    }
    if (!CopyInto(argv[2], "/sim/flash_tool/" + Base(argv[2]))) {
        return Fail(std::string("cannot store ") + argv[2]);
    }
    return 0;
}

// loadtools FILE ManuInfo|CfgInfo: the device takes the file over
// (/sim/loadtools/ManuInfo or CfgInfo).
int LoadtoolsMain(int argc, char** argv) {
    if (argc != 3 ||
        (std::strcmp(argv[2], "ManuInfo") != 0 && std::strcmp(argv[2], "CfgInfo") != 0)) {
        return Fail("usage: loadtools FILE ManuInfo|CfgInfo");
    }
    if (!CopyInto(argv[1], std::string("/sim/loadtools/") + argv[2])) {
        return Fail(std::string("cannot load ") + argv[1]);
    }
    return 0;
}

// mt boardagent set smart stop
int MtMain(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "boardagent") != 0 || std::strcmp(argv[2], "set") != 0) {
        return Fail("usage: mt boardagent set ITEM VALUE");
    }
    return 0;
}

// pg_ctl stop -D DIR [-m smart|fast|immediate]: stops the postgres service.
int PgCtlMain(int argc, char** argv) {
    constexpr char kUse[] = "usage: pg_ctl stop -D DATADIR [-m smart|fast|immediate]";
    if (argc < 2 || std::strcmp(argv[1], "stop") != 0) {
        return Fail(kUse);
    }
    std::string dir, mode = "fast";
    int c;
    optind = 2;
    opterr = 0;
    while ((c = getopt(argc, argv, "D:m:")) != -1) {
        if (c == 'D') {
            dir = optarg;
        } else if (c == 'm') {
            mode = optarg;
        } else {
            return Fail(kUse);
        }
    }
    const int sig = mode == "smart"       ? SIGTERM
                    : mode == "fast"      ? SIGINT
                    : mode == "immediate" ? SIGQUIT
                                          : 0;
    if (optind != argc || dir.empty() || sig == 0) {
        return Fail(kUse);
    }
    const std::string pidFile = dir + kPgPidFile;
    std::string text;
    struct stat st {};
    if (stat(pidFile.c_str(), &st) != 0 ||
        !ReadRange(pidFile, 0, static_cast<uint64_t>(st.st_size), text)) {
        return Fail("PID file \"" + pidFile + "\" does not exist");
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    if (pid <= 1 || kill(pid, sig) != 0) {
        return Fail("no server running");
    }
    std::printf("waiting for server to shut down....");
    // Gone means reaped by the sandbox's init, which records the stop first.
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) {
        usleep(10000);
    }
    std::printf(" done\nserver stopped\n");
    return 0;
}

// A service of the recorder: it runs until a signal ends it (the sandbox's
// init records how).
int ServiceMain() {
    if (gName == "postgres") {
        const std::string pidFile = std::string("/var/fs_disk/database") + kPgPidFile;
        const int fd = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string text = std::to_string(getpid()) + "\n";
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
        // The postmaster's pid file goes with it.
        struct sigaction sa {};
        sa.sa_handler = [](int sig) {
            unlink("/var/fs_disk/database/postmaster.pid");
            signal(sig, SIG_DFL);
            raise(sig);
        };
        for (int s : {SIGINT, SIGTERM, SIGQUIT}) {
            sigaction(s, &sa, nullptr);
        }
    }
    if (const char* ready = std::getenv(devsim::kServiceReadyEnv)) {
        const int fd = std::atoi(ready);
        (void)!write(fd, "r", 1);
        close(fd);
    }
    for (;;) {
        pause();
    }
}

// /bin/busybox: flashcp and flash_eraseall are this project's applets.
int BusyboxMain(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    const std::string word = gName == "busybox" ? (argc > 1 ? argv[1] : "") : gName;
    if (word == "flashcp" || word == "flash_eraseall") {
        RecordExec(argc, argv);
        // The tool dispatches on its first argument, so it runs as
        // "update WORD ARGS...".
        std::vector<char*> applet;
        std::string tool = kToolPath;
        std::string w = word;
        applet.push_back(tool.data());
        applet.push_back(w.data());
        const int first = gName == "busybox" ? 2 : 1;
        for (int i = first; i < argc; ++i) {
            applet.push_back(argv[i]);
        }
        applet.push_back(nullptr);
        execv(kToolPath, applet.data());
        return Fail(std::string("cannot run ") + kToolPath);
    }
    execv(kToolboxPath, args.data());
    return Fail(std::string("cannot run ") + kToolboxPath);
}

struct Program {
    const char* name;
    int (*main)(int, char**);
};
constexpr Program kPrograms[] = {
    {"nandwrite", NandwriteMain},
    {"nandwrite_mboot", NandwriteMbootMain},
    {"ubiupdatevol", UbiupdatevolMain},
    {"mmcwrite", MmcwriteMain},
    {"flash_tool", FlashToolMain},
    {"loadtools", LoadtoolsMain},
    {"mt", MtMain},
    {"pg_ctl", PgCtlMain},
};

}  // namespace

int main(int argc, char** argv) {
    gName = Base(argc > 0 ? argv[0] : "");
    if (gName == "daemon" || gName == "core" || gName == "postgres") {
        return ServiceMain();
    }
    if (gName == "busybox" || gName == "flashcp" || gName == "flash_eraseall") {
        return BusyboxMain(argc, argv);
    }
    for (const Program& p : kPrograms) {
        if (gName == p.name) {
            RecordExec(argc, argv);
            if (devsim::TakeFault(p.name)) {
                return Fail("simulated failure");
            }
            return p.main(argc, argv);
        }
    }
    std::fprintf(stderr, "devsim-standin: unknown program %s\n", gName.c_str());
    return 127;
}
