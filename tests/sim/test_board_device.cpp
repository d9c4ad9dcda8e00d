// The simulated board as the tool's code meets it inside the sandbox (board:
// tests/sim/board): MTD character devices and their requests, the flash write
// rule, bad blocks, the two drivers, the stand-in programs and faults.
#include <dirent.h>
#include <fcntl.h>
#include <gnu/lib-names.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fd.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::ReadFileRange;
using testsupport::RunCommand;
using testsupport::WriteFile;

constexpr unsigned long kNvramSet = 0x40615;
constexpr unsigned long kPartLookup = 0x40D02;

int Erase(int fd, uint32_t start, uint32_t length) {
    erase_info_user e{start, length};
    return ioctl(fd, MEMERASE, &e);
}

class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(WriteFile("/sim/faults", ""));
        ASSERT_TRUE(WriteFile("/sim/events", ""));
    }
    static bool HasEvent(const std::string& line) {
        return ("\n" + ReadFile("/sim/events")).find("\n" + line + "\n") != std::string::npos;
    }
    // killall returns before its victims are gone; their stops come a moment later.
    static bool AwaitEvent(const std::string& line) {
        for (int i = 0; i < 3000; ++i) {
            if (HasEvent(line)) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }
};

TEST_F(BoardTest, DevicesLookLikeCharacterDevices) {
    struct stat st {};
    ASSERT_EQ(stat("/dev/mtd4", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 90u);
    EXPECT_EQ(minor(st.st_rdev), 8u);
    const UniqueFd fd(open("/dev/mtd8", O_RDONLY));
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/hal_nvram"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/hal_misc"));
    EXPECT_TRUE(std::filesystem::is_regular_file("/sim/events"));
}

TEST_F(BoardTest, MemGetInfoDescribesTheGeometry) {
    mtd_info_user info{};
    const UniqueFd nand(open("/dev/mtd4", O_RDONLY));
    ASSERT_EQ(ioctl(nand.get(), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.size, 0x100000u);
    EXPECT_EQ(info.erasesize, 0x20000u);
    EXPECT_EQ(info.writesize, 0x800u);
    EXPECT_EQ(info.oobsize, 0x40u);
    const UniqueFd nor(open("/dev/mtd8", O_RDONLY));
    ASSERT_EQ(ioctl(nor.get(), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, 0x40000u);
    EXPECT_EQ(info.writesize, 1u);
    const UniqueFd file(open("/sim/events", O_RDONLY));
    EXPECT_EQ(ioctl(file.get(), MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(BoardTest, EraseFillsBlocksAndRefusesWhatTheDriverRefuses) {
    const UniqueFd fd(open("/dev/mtd8", O_RDWR));
    ASSERT_EQ(pwrite(fd.get(), "\x00\x00\x00\x00", 4, 0x10000), 4);
    EXPECT_EQ(ReadFileRange("/dev/mtd8", 0x10000, 4), std::string(4, '\0'));
    ASSERT_EQ(Erase(fd.get(), 0x10000, 0x10000), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd8", 0x10000, 0x10000), std::string(0x10000, '\xff'));
    EXPECT_TRUE(HasEvent("mtd erase mtd8 0x10000 0x10000"));

    const struct {
        uint32_t start, length;
    } refused[] = {{0x8000, 0x10000}, {0, 0x8000}, {0x30000, 0x20000}, {0x40000, 0x10000}};
    for (const auto& r : refused) {
        EXPECT_EQ(Erase(fd.get(), r.start, r.length), -1) << r.start << "+" << r.length;
        EXPECT_EQ(errno, EINVAL);
    }
    const UniqueFd readOnly(open("/dev/mtd8", O_RDONLY));
    EXPECT_EQ(Erase(readOnly.get(), 0, 0x10000), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(BoardTest, WritesCanOnlyClearBits) {
    const UniqueFd fd(open("/dev/mtd8", O_RDWR));
    ASSERT_EQ(Erase(fd.get(), 0, 0x10000), 0);
    ASSERT_EQ(lseek(fd.get(), 0x100, SEEK_SET), 0x100);
    ASSERT_EQ(write(fd.get(), "\xf0\x0f", 2), 2);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0x102);
    ASSERT_EQ(pwrite(fd.get(), "\x3c\x3c", 2, 0x100), 2);  // unerased: old & new
    EXPECT_EQ(ReadFileRange("/dev/mtd8", 0x100, 2), std::string("\x30\x0c", 2));
    EXPECT_TRUE(HasEvent("mtd write mtd8 0x100 0x2"));
    // The end of the partition, as the driver: short, then no space.
    EXPECT_EQ(pwrite(fd.get(), "abcd", 4, 0x3fffe), 2);
    EXPECT_EQ(pwrite(fd.get(), "ab", 2, 0x40000), -1);
    EXPECT_EQ(errno, ENOSPC);
    // So does a C++ stream, whose large writes the library gathers (writev).
    const std::string zeros(0x3000, '\0');
    ASSERT_EQ(pwrite(fd.get(), zeros.data(), zeros.size(), 0x1000), 0x3000);
    {
        std::fstream stream("/dev/mtd8", std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp(0x1000);
        stream.put('\xff');
        const std::string ones(0x2fff, '\xff');
        stream.write(ones.data(), static_cast<std::streamsize>(ones.size()));
        ASSERT_TRUE(stream.flush());
    }
    EXPECT_TRUE(ReadFileRange("/dev/mtd8", 0x1000, 0x3000) == zeros)
        << "a stream wrote past the rule";
    // NAND programs whole pages only.
    const UniqueFd nand(open("/dev/mtd4", O_RDWR));
    EXPECT_EQ(pwrite(nand.get(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    const std::string page(0x800, 'P');
    EXPECT_EQ(pwrite(nand.get(), page.data(), page.size(), 0x800), 0x800);
    // A descriptor opened for writing only still follows the rule.
    const UniqueFd writeOnly(open("/dev/mtd4", O_WRONLY));
    const std::string zeroPage(0x800, '\0');
    EXPECT_EQ(pwrite(writeOnly.get(), zeroPage.data(), zeroPage.size(), 0x800), 0x800);
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x800, 0x800), zeroPage);
}

TEST_F(BoardTest, BadBlocksAreReportedAndNotErased) {
    const UniqueFd nand(open("/dev/mtd4", O_RDWR));
    for (const auto& [offset, bad] :
         {std::pair<long long, int>{0x0, 0}, {0x40000, 1}, {0x40800, 1}, {0x60000, 0}}) {
        long long off = offset;
        EXPECT_EQ(ioctl(nand.get(), MEMGETBADBLOCK, &off), bad) << offset;
    }
    long long beyond = 0x100000;
    EXPECT_EQ(ioctl(nand.get(), MEMGETBADBLOCK, &beyond), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Erase(nand.get(), 0x20000, 0x40000), -1);  // runs into the bad block
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(HasEvent("mtd erase mtd4 0x20000 0x40000 failed EIO"));

    const UniqueFd nor(open("/dev/mtd8", O_RDWR));
    long long off = 0;
    EXPECT_EQ(ioctl(nor.get(), MEMGETBADBLOCK, &off), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

// The chip keeps a lock state per erase block: a locked block is neither
// erased nor written, in this process or another, until it is unlocked.
TEST_F(BoardTest, LockedBlocksRefuseEraseAndWriteUntilUnlocked) {
    const UniqueFd fd(open("/dev/mtd8", O_RDWR));
    ASSERT_EQ(Erase(fd.get(), 0, 0x40000), 0);
    erase_info_user second{0x10000, 0x10000};
    ASSERT_EQ(ioctl(fd.get(), MEMLOCK, &second), 0);
    EXPECT_TRUE(HasEvent("mtd lock mtd8 0x10000 0x10000"));

    EXPECT_EQ(Erase(fd.get(), 0x10000, 0x10000), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(HasEvent("mtd erase mtd8 0x10000 0x10000 failed EROFS"));
    EXPECT_EQ(Erase(fd.get(), 0, 0x10000), 0) << "the blocks around it stay open";
    EXPECT_EQ(pwrite(fd.get(), "ab", 2, 0x10010), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(pwrite(fd.get(), "ab", 2, 0x20000), 2);
    // A range that reaches into the locked block is refused whole.
    EXPECT_EQ(pwrite(fd.get(), "abcd", 4, 0xfffe), -1);
    // Another process sees the same chip.
    EXPECT_NE(RunCommand("/bin/busybox flash_eraseall /dev/mtd8"), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd8", 0x10010, 2), "\xff\xff");

    erase_info_user all{0, 0x40000};
    ASSERT_EQ(ioctl(fd.get(), MEMUNLOCK, &all), 0);
    EXPECT_TRUE(HasEvent("mtd unlock mtd8 0x0 0x40000"));
    EXPECT_EQ(Erase(fd.get(), 0x10000, 0x10000), 0);
    EXPECT_EQ(pwrite(fd.get(), "ab", 2, 0x10010), 2);
    EXPECT_EQ(ReadFileRange("/dev/mtd8", 0x10010, 2), "ab");
}

// On a NOR board /dev/mtd0 is the whole chip and the partitions are windows
// of it (here mtd10, with mtd11 at 0x20000 and mtd12 at 0x40000): what goes
// through the chip at an offset is in the partition there, erase blocks and
// locks are the chip's, and a window ends at its partition's end.
TEST_F(BoardTest, NorPartitionsAreWindowsOfTheWholeChip) {
    EXPECT_EQ(ReadFileRange("/dev/mtd10", 0x20000, 13), "board window\n")
        << "a board's content for a window lands in the chip";
    const UniqueFd chip(open("/dev/mtd10", O_RDWR));
    const UniqueFd kernel(open("/dev/mtd11", O_RDWR));
    const UniqueFd program(open("/dev/mtd12", O_RDWR));
    mtd_info_user info{};
    ASSERT_EQ(ioctl(kernel.get(), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 0x20000u);
    EXPECT_NE(ReadFile("/proc/mtd").find("mtd11: 00020000 00010000 \"kernel\"\n"),
              std::string::npos);

    ASSERT_EQ(Erase(chip.get(), 0, 0x80000), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd11", 0, 13), std::string(13, '\xff'));
    ASSERT_EQ(pwrite(chip.get(), "kernel", 6, 0x20000), 6);
    EXPECT_EQ(ReadFileRange("/dev/mtd11", 0, 6), "kernel");
    // A wrong offset shows: the image is in the neighbour, not in place.
    ASSERT_EQ(pwrite(chip.get(), "misplaced", 9, 0x40000), 9);
    EXPECT_EQ(ReadFileRange("/dev/mtd12", 0, 9), "misplaced");
    EXPECT_EQ(ReadFileRange("/dev/mtd11", 0x10000, 9), std::string(9, '\xff'));
    // Through a window, at its own offsets; the rule is the chip's.
    const std::string programStart{static_cast<char>('m' & 0x0f), 'i'};
    ASSERT_EQ(pwrite(program.get(), "\x0f", 1, 0), 1);
    EXPECT_EQ(ReadFileRange("/dev/mtd10", 0x40000, 2), programStart);
    ASSERT_EQ(Erase(kernel.get(), 0, 0x10000), 0);
    EXPECT_TRUE(HasEvent("mtd erase mtd11 0x0 0x10000"));
    EXPECT_EQ(ReadFileRange("/dev/mtd10", 0x20000, 6), std::string(6, '\xff'));
    // A window ends where its partition ends: the neighbour stays.
    EXPECT_EQ(pwrite(kernel.get(), "abcd", 4, 0x1fffe), 2);
    EXPECT_EQ(ReadFileRange("/dev/mtd12", 0, 2), programStart);
    EXPECT_EQ(ReadFileRange("/dev/mtd10", 0x3fffe, 2), "ab");
    const struct { uint32_t start, length; } outside[] = {{0x20000, 0x10000}, {0x10000, 0x20000}};
    for (const auto& r : outside) {
        EXPECT_EQ(Erase(kernel.get(), r.start, r.length), -1) << r.start;
        EXPECT_EQ(errno, EINVAL);
    }

    // Locks are the chip's: one through the chip holds for the window, and
    // one through a window for the chip.
    erase_info_user kernelBlock{0x20000, 0x10000};
    ASSERT_EQ(ioctl(chip.get(), MEMLOCK, &kernelBlock), 0);
    EXPECT_EQ(pwrite(kernel.get(), "x", 1, 0x10), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(Erase(kernel.get(), 0x10000, 0x10000), 0) << "the next block stays open";
    erase_info_user programBlock{0, 0x10000};
    ASSERT_EQ(ioctl(program.get(), MEMLOCK, &programBlock), 0);
    EXPECT_EQ(Erase(chip.get(), 0x40000, 0x10000), -1);
    EXPECT_EQ(errno, EROFS);
    erase_info_user all{0, 0x80000};
    ASSERT_EQ(ioctl(chip.get(), MEMUNLOCK, &all), 0);
    EXPECT_EQ(Erase(kernel.get(), 0, 0x20000), 0);
    EXPECT_EQ(Erase(program.get(), 0, 0x10000), 0);

    // Static programs (busybox dd) see the same bytes.
    ASSERT_EQ(RunCommand("printf static | dd of=/dev/mtd11"), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd10", 0x20000, 6), "static");
}

// A flash or eMMC node keeps its size whoever writes to it, as a device
// does: O_TRUNC truncates nothing, truncation is refused, and a write stops
// at the end. That holds for busybox (static) as for this process.
TEST_F(BoardTest, NodesKeepTheirSizeForEveryWriter) {
    for (const char* node : {"/dev/mtd8", "/dev/mtd4", "/dev/mmcblk0p1"}) {
        std::string size;
        ASSERT_EQ(RunCommand(std::string("wc -c < ") + node, &size), 0);
        {
            const UniqueFd fd(open(node, O_WRONLY | O_TRUNC));
            ASSERT_TRUE(fd.valid()) << node;
            EXPECT_EQ(ftruncate(fd.get(), 0), -1) << node;
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(lseek(fd.get(), 0, SEEK_END), std::stol(size)) << node;
        }
        EXPECT_EQ(truncate(node, 0x100), -1) << node;
        EXPECT_EQ(errno, EINVAL);
        const std::string n = node;
        EXPECT_EQ(RunCommand("echo redirected > " + n), 0);
        EXPECT_EQ(RunCommand("dd if=/dev/zero of=" + n + " bs=1k count=1"), 0);
        EXPECT_NE(RunCommand("truncate -s 0 " + n + ""), 0) << node;
        std::string after;
        ASSERT_EQ(RunCommand("wc -c < " + n, &after), 0);
        EXPECT_EQ(after, size) << node;
    }
    // A write that runs into the end is cut there; one at the end gets ENOSPC.
    std::string err;
    EXPECT_NE(RunCommand("dd if=/dev/zero of=/dev/mtd8 bs=64k count=5", &err), 0);
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(ReadFileRange("/dev/mtd8", 0x3ffff, 2), std::string(1, '\0'));
}

// The eMMC of /sim/mmc.conf: block devices of a fixed size, the partitions
// windows of the disk, plain writes (no flash rule).
TEST_F(BoardTest, EmmcNodesAreBlockDevicesOfTheDisk) {
    struct stat st {};
    ASSERT_EQ(stat("/dev/mmcblk0", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 179u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    ASSERT_EQ(stat("/dev/mmcblk0p2", &st), 0);
    EXPECT_EQ(minor(st.st_rdev), 2u);

    const std::string image = testsupport::RandomBytes(0x200000, 11);
    const std::string next = testsupport::RandomBytes(0x200000, 12);
    ASSERT_TRUE(WriteFile("/tmp/emmc.bin", next));
    {
        const UniqueFd disk(open("/dev/mmcblk0", O_RDWR));
        ASSERT_EQ(lseek(disk.get(), 0, SEEK_END), 0x400000);
        ASSERT_EQ(pwrite(disk.get(), image.data(), 0x200000, 0x100000), 0x200000);
    }
    EXPECT_EQ(ReadFileRange("/dev/mmcblk0p1", 0, 0x100000), image.substr(0, 0x100000));
    EXPECT_EQ(ReadFileRange("/dev/mmcblk0p2", 0, 0x100000), image.substr(0x100000));
    // dd's whole blocks stop at the partition's end: the next one stays.
    const std::string before = ReadFileRange("/dev/mmcblk0p2", 0, 0x1000);
    EXPECT_NE(RunCommand("dd if=/tmp/emmc.bin of=/dev/mmcblk0p1 bs=1M count=2"), 0);
    EXPECT_EQ(ReadFileRange("/dev/mmcblk0p1", 0, 0x100000), next.substr(0, 0x100000));
    EXPECT_EQ(ReadFileRange("/dev/mmcblk0p2", 0, 0x1000), before);
    // Plain writes: bits are set as well as cleared.
    ASSERT_EQ(RunCommand("printf '\\377\\000' | dd of=/dev/mmcblk0p2 conv=notrunc"), 0);
    EXPECT_EQ(ReadFileRange("/dev/mmcblk0", 0x200000, 2), std::string("\xff\0", 2));
}

// A write fault of an eMMC node strikes writes through that node whose
// range covers its offset; the disk and the other partitions write on.
TEST_F(BoardTest, EmmcWriteFaults) {
    ASSERT_TRUE(WriteFile("/tmp/emmc.bin", testsupport::RandomBytes(0x20000, 13)));
    ASSERT_TRUE(WriteFile("/sim/faults", "mmcblk0p2 write fail 0x10000\n"));
    EXPECT_EQ(RunCommand("dd if=/tmp/emmc.bin of=/dev/mmcblk0p2 bs=64k count=1 2>/dev/null"), 0);
    EXPECT_NE(RunCommand("dd if=/tmp/emmc.bin of=/dev/mmcblk0p2 bs=128k count=1 2>/dev/null"), 0);
    EXPECT_TRUE(HasEvent("fault mmcblk0p2 write 0x0"));
    EXPECT_EQ(RunCommand("dd if=/tmp/emmc.bin of=/dev/mmcblk0p1 bs=128k count=1 2>/dev/null"), 0);
    {
        const UniqueFd disk(open("/dev/mmcblk0", O_RDWR));
        EXPECT_EQ(pwrite(disk.get(), "x", 1, 0x210000), 1);
    }
    ASSERT_TRUE(WriteFile("/sim/faults", "mmcblk0 write fail\n"));
    const UniqueFd disk(open("/dev/mmcblk0", O_RDWR));
    EXPECT_EQ(pwrite(disk.get(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(BoardTest, FlashFaults) {
    const UniqueFd fd(open("/dev/mtd8", O_RDWR));
    ASSERT_TRUE(WriteFile("/sim/faults", "mtd8 erase fail 0x20000\nmtd8 write fail\n"));
    EXPECT_EQ(Erase(fd.get(), 0x10000, 0x10000), 0);
    EXPECT_EQ(Erase(fd.get(), 0x10000, 0x20000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pwrite(fd.get(), "\0", 1, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(HasEvent("fault mtd8 erase 0x20000"));
    ASSERT_TRUE(WriteFile("/sim/faults", "mtd8 read fail 0x100\n"));
    std::array<char, 16> buf{};
    EXPECT_EQ(pread(fd.get(), buf.data(), buf.size(), 0), 16);
    EXPECT_EQ(pread(fd.get(), buf.data(), buf.size(), 0xf8), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(BoardTest, PausesAreInstantOnTheBoardsRequest) {
    ASSERT_TRUE(WriteFile("/sim/pauses", "instant\n"));
    EXPECT_EQ(sleep(3600), 0u);  // would outlast the test's time limit if real
    EXPECT_TRUE(HasEvent("sleep 3600"));
    // Asked for this executable only, or for another one.
    std::array<char, 256> self{};
    ASSERT_GT(readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
    ASSERT_TRUE(
        WriteFile("/sim/pauses", std::string("instant /tmp/other\ninstant ") + self.data() + "\n"));
    EXPECT_EQ(sleep(3601), 0u);
    // Without the request, or for another program, a pause is real: an
    // alarm cuts it short.
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
    // "real 30" keeps pauses of 30 seconds real beside "instant", and only those.
    for (const char* pauses : {"instant /tmp/other\n", "", "instant\nreal 30\n"}) {
        ASSERT_TRUE(WriteFile("/sim/pauses", pauses));
        alarm(1);
        EXPECT_GT(sleep(30), 0u) << pauses;
    }
    EXPECT_EQ(sleep(3602), 0u);
    ASSERT_EQ(unlink("/sim/pauses"), 0);
    alarm(1);
    EXPECT_GT(sleep(30), 0u);
    EXPECT_TRUE(HasEvent("sleep 30"));
}

// "follow N": a pause ends at a twentieth of N when the board recorded work
// (not a pause) since the thread's previous pause, else at the next such
// record, else after N seconds. Only lower bounds are exact; the upper ones
// are far below N.
TEST_F(BoardTest, PausesFollowTheBoardsWorkOnRequest) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    ASSERT_TRUE(WriteFile("/sim/pauses", "instant\nfollow 10\n"));
    const UniqueFd mtd(open("/dev/mtd8", O_RDWR));
    const auto work = [&mtd] { EXPECT_EQ(Erase(mtd.get(), 0, 0x10000), 0); };
    std::thread([&work] {
        auto start = Clock::now();
        EXPECT_EQ(sleep(10), 0u);  // a thread's first pause
        EXPECT_LT(Clock::now() - start, milliseconds(8000));
        EXPECT_GE(Clock::now() - start, milliseconds(500));
        work();
        start = Clock::now();
        EXPECT_EQ(sleep(10), 0u);
        EXPECT_LT(Clock::now() - start, milliseconds(8000));
        sleep(3605);  // instant, and a pause is no work
        std::thread later([&work] {
            usleep(2000 * 1000);
            work();
        });
        start = Clock::now();
        EXPECT_EQ(sleep(10), 0u);
        EXPECT_GE(Clock::now() - start, milliseconds(2000));
        EXPECT_LT(Clock::now() - start, milliseconds(8000));
        later.join();
        // With nothing recorded the pause is its whole length.
        ASSERT_TRUE(WriteFile("/sim/pauses", "follow 1\n"));
        EXPECT_EQ(sleep(1), 0u);
        start = Clock::now();
        EXPECT_EQ(sleep(1), 0u);
        EXPECT_GE(Clock::now() - start, milliseconds(1000));
    }).join();
    EXPECT_TRUE(HasEvent("mtd erase mtd8 0x0 0x10000"));
    ASSERT_EQ(unlink("/sim/pauses"), 0);
}

// "pass 1" lets the first pause by; "hold" keeps the next one until the
// line goes.
TEST_F(BoardTest, PausesAreHeldOnTheBoardsRequest) {
    ASSERT_TRUE(WriteFile("/sim/pauses", "hold\npass 1\ninstant\n"));
    EXPECT_EQ(sleep(3603), 0u);
    EXPECT_EQ(ReadFile("/sim/pauses"), "hold\ninstant\n");
    std::atomic<bool> returned{false};
    std::thread pausing([&returned] {
        sleep(3604);
        returned = true;
    });
    ASSERT_TRUE(AwaitEvent("sleep 3604"));
    usleep(100 * 1000);
    EXPECT_FALSE(returned);
    ASSERT_TRUE(WriteFile("/sim/pauses", "instant\n"));
    pausing.join();
    EXPECT_TRUE(returned);
    ASSERT_EQ(unlink("/sim/pauses"), 0);
}

TEST_F(BoardTest, SignalsToInitAreRecordedOnceInTheSendersOrder) {
    // This process is dynamically linked: the line is there when kill returns.
    ASSERT_EQ(kill(1, SIGTERM), 0);
    EXPECT_EQ(ReadFile("/sim/events"), "sigterm pid1\n");
    // busybox's kill is static: init records that one once it runs. It takes
    // the lower SIGTERM first, so with the SIGPWR line there it has had both.
    ASSERT_EQ(RunCommand("kill -PWR 1"), 0);
    EXPECT_TRUE(AwaitEvent("sigpwr pid1"));
    EXPECT_EQ(ReadFile("/sim/events"), "sigterm pid1\nsigpwr pid1\n");
    ASSERT_EQ(kill(1, 0), 0);
    EXPECT_EQ(ReadFile("/sim/events"), "sigterm pid1\nsigpwr pid1\n");
}

struct NvramRecord {
    std::array<char, 64> name{};
    std::array<char, 5120> value{};
};

TEST_F(BoardTest, NvramStoresTheVariable) {
    const UniqueFd fd(open("/dev/hal_nvram", O_RDWR));
    NvramRecord rec;
    std::snprintf(rec.name.data(), rec.name.size(), "sync_mmap");
    std::snprintf(rec.value.data(), rec.value.size(), "1");
    EXPECT_EQ(ioctl(fd.get(), kNvramSet, &rec), 0);
    EXPECT_EQ(ReadFile("/sim/nvram/sync_mmap"), "1");
    EXPECT_TRUE(HasEvent("nvram set sync_mmap 1"));

    ASSERT_TRUE(WriteFile("/sim/faults", "nvram fail 1\n"));
    EXPECT_EQ(ioctl(fd.get(), kNvramSet, &rec), -1);
    EXPECT_EQ(ioctl(fd.get(), kNvramSet, &rec), 0);  // the count is used up
    EXPECT_EQ(ReadFile("/sim/faults"), "");

    std::snprintf(rec.name.data(), rec.name.size(), "../escape");
    EXPECT_EQ(ioctl(fd.get(), kNvramSet, &rec), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(testsupport::FileExists("/sim/escape"));
}

TEST_F(BoardTest, MiscLooksPartitionsUp) {
    ASSERT_TRUE(WriteFile("/sim/parttable", "# name device\nmdc.bin /dev/mmcblk0p15\n"));
    const UniqueFd fd(open("/dev/hal_misc", O_RDWR));
    std::array<char, 5184> rec{};
    rec[0] = 3;
    std::snprintf(rec.data() + 4, 36, "mdc.bin");
    ASSERT_EQ(ioctl(fd.get(), kPartLookup, rec.data()), 0);
    EXPECT_STREQ(rec.data() + 40, "/dev/mmcblk0p15");
    EXPECT_TRUE(HasEvent("misc partinfo mdc.bin /dev/mmcblk0p15"));
    std::snprintf(rec.data() + 4, 36, "absent");
    EXPECT_EQ(ioctl(fd.get(), kPartLookup, rec.data()), -1);
    EXPECT_TRUE(HasEvent("misc partinfo absent -"));
}

// What the kernel's MTD layer answers for a large-page NAND with its default
// software ECC (2048 + 64 bytes, Hamming): 24 ECC bytes at the end of the
// spare area, the bytes after the bad-block marker free.
TEST_F(BoardTest, EccLayoutStatsAndSysfsAreTheKernels) {
    const UniqueFd nand(open("/dev/mtd4", O_RDONLY));
    nand_ecclayout_user layout{};
    ASSERT_EQ(ioctl(nand.get(), ECCGETLAYOUT, &layout), 0);
    EXPECT_EQ(layout.eccbytes, 24u);
    EXPECT_EQ(layout.eccpos[0], 40u);
    EXPECT_EQ(layout.eccpos[23], 63u);
    EXPECT_EQ(layout.oobfree[0].offset, 2u);
    EXPECT_EQ(layout.oobfree[0].length, 38u);
    EXPECT_EQ(layout.oobfree[1].length, 0u);
    EXPECT_EQ(layout.oobavail, 38u);
    mtd_ecc_stats stats{};
    ASSERT_EQ(ioctl(nand.get(), ECCGETSTATS, &stats), 0);
    EXPECT_EQ(stats.badblocks, 1u) << "the bad block at 0x40000";
    EXPECT_EQ(stats.corrected + stats.failed + stats.bbtblocks, 0u);
    const UniqueFd nor(open("/dev/mtd8", O_RDONLY));
    EXPECT_EQ(ioctl(nor.get(), ECCGETLAYOUT, &layout), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    struct Attr {
        const char* path;
        const char* text;
    };
    for (const Attr& a :
         {Attr{"mtd4/dev", "90:8\n"}, Attr{"mtd4/type", "nand\n"}, Attr{"mtd4/size", "1048576\n"},
          Attr{"mtd4/writesize", "2048\n"}, Attr{"mtd4/subpagesize", "512\n"},
          Attr{"mtd4/oobsize", "64\n"}, Attr{"mtd4/oobavail", "38\n"},
          Attr{"mtd4/bad_blocks", "1\n"}, Attr{"mtd4/flags", "0x400\n"},
          Attr{"mtd1/name", "uboot\n"}, Attr{"mtd8/type", "nor\n"}, Attr{"mtd8/writesize", "1\n"},
          Attr{"mtd8/flags", "0xc00\n"}, Attr{"mtd8/oobsize", "0\n"}}) {
        EXPECT_EQ(ReadFile(std::string("/sys/class/mtd/") + a.path), a.text) << a.path;
    }
}

TEST_F(BoardTest, MemWriteProgramsPagesAndSpareBytes) {
    const UniqueFd fd(open("/dev/mtd4", O_RDWR));
    ASSERT_EQ(Erase(fd.get(), 0, 0x20000), 0);
    const std::string data(0x1000, '\x5a');
    const std::string oob(2 * 38, '\x11');
    mtd_write_req req{};
    req.start = 0x800;
    req.len = data.size();
    req.ooblen = oob.size();
    req.usr_data = reinterpret_cast<uintptr_t>(data.data());
    req.usr_oob = reinterpret_cast<uintptr_t>(oob.data());
    req.mode = MTD_OPS_AUTO_OOB;
    ASSERT_EQ(ioctl(fd.get(), MEMWRITE, &req), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x800, 0x1000), data);
    EXPECT_TRUE(HasEvent("mtd write mtd4 0x800 0x1000"));
    // AUTO places the spare bytes in the free bytes 2..39 of pages 1 and 2.
    const std::string spare = ReadFile("/sim/oob/mtd4");
    ASSERT_GE(spare.size(), 3u * 0x40);
    EXPECT_EQ(spare.substr(0x40, 0x40),
              std::string(2, '\xff') + std::string(38, '\x11') + std::string(24, '\xff'));
    EXPECT_EQ(spare.substr(0, 0x40), std::string(0x40, '\xff'));

    req.start = 0x100;  // not a page boundary
    EXPECT_EQ(ioctl(fd.get(), MEMWRITE, &req), -1);
    EXPECT_EQ(errno, EINVAL);
    const UniqueFd reader(open("/dev/mtd4", O_RDONLY));
    req.start = 0x2000;
    EXPECT_EQ(ioctl(reader.get(), MEMWRITE, &req), -1);
    EXPECT_EQ(errno, EPERM);
    const UniqueFd nor(open("/dev/mtd8", O_RDWR));
    EXPECT_EQ(ioctl(nor.get(), MEMWRITE, &req), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

// MEMREADOOB, MEMWRITEOOB and their 64-bit forms by the kernel's rules for a
// large-page NAND: a write programs one page's spare area (by clearing bits)
// from the byte that the offset within the page names, a read may run on
// over the next pages' areas; the old read hands its length back in start.
TEST_F(BoardTest, SpareByteRequestsAreTheKernels) {
    const UniqueFd fd(open("/dev/mtd4", O_RDWR));
    ASSERT_EQ(Erase(fd.get(), 0, 0x20000), 0);
    std::string first(8, '\x0f');
    mtd_oob_buf64 w64{};
    w64.start = 0x800 + 0x10;
    w64.length = static_cast<uint32_t>(first.size());
    w64.usr_ptr = reinterpret_cast<uintptr_t>(first.data());
    ASSERT_EQ(ioctl(fd.get(), MEMWRITEOOB64, &w64), 0);
    EXPECT_EQ(w64.length, 8u);
    std::string second(4, '\x3c');
    mtd_oob_buf w{0x800 + 0x12, static_cast<uint32_t>(second.size()),
                  reinterpret_cast<unsigned char*>(second.data())};
    ASSERT_EQ(ioctl(fd.get(), MEMWRITEOOB, &w), 0);
    EXPECT_EQ(w.length, 4u);
    EXPECT_TRUE(HasEvent("mtd writeoob mtd4 0x812 0x4"));
    const std::string page1 = std::string(0x10, '\xff') + "\x0f\x0f" + std::string(4, '\x0c') +
                              "\x0f\x0f" + std::string(0x28, '\xff');
    EXPECT_EQ(ReadFile("/sim/oob/mtd4").substr(0, 0x80), std::string(0x40, '\xff') + page1);

    std::string back(0x80, '\0');
    mtd_oob_buf r{0, static_cast<uint32_t>(back.size()),
                  reinterpret_cast<unsigned char*>(back.data())};
    const UniqueFd reader(open("/dev/mtd4", O_RDONLY));
    ASSERT_EQ(ioctl(reader.get(), MEMREADOOB, &r), 0);
    EXPECT_EQ(r.start, 0x80u) << "the length read, where the kernel puts it";
    EXPECT_EQ(back, std::string(0x40, '\xff') + page1);
    std::string part(6, '\0');
    mtd_oob_buf64 r64{};
    r64.start = 0x800 + 0x11;
    r64.length = static_cast<uint32_t>(part.size());
    r64.usr_ptr = reinterpret_cast<uintptr_t>(part.data());
    ASSERT_EQ(ioctl(reader.get(), MEMREADOOB64, &r64), 0);
    EXPECT_EQ(r64.length, 6u);
    EXPECT_EQ(part, page1.substr(0x11, 6));

    const UniqueFd nor(open("/dev/mtd8", O_RDWR));
    const UniqueFd plain(open("/tmp/plain", O_RDWR | O_CREAT, 0644));
    struct Case {
        int fd;
        unsigned long request;
        uint64_t start;
        uint32_t length;
        int error;
    };
    for (const Case& c : {
             Case{reader.get(), MEMWRITEOOB64, 0x1000, 4, EPERM},
             Case{fd.get(), MEMWRITEOOB64, 0x1000, 0x41, EINVAL},      // more than a page
             Case{fd.get(), MEMWRITEOOB64, 0x1000 + 0x3c, 8, EINVAL},  // past its area
             Case{fd.get(), MEMREADOOB64, 0x1000 + 0x3c, 8, EINVAL},   // the same
             Case{fd.get(), MEMREADOOB64, 0x1000 + 0x40, 1, EINVAL},   // beyond the area
             Case{fd.get(), MEMREADOOB64, 0, 4097, EINVAL},            // more than 4096
             Case{fd.get(), MEMREADOOB64, 0xff800, 0x41, EINVAL},      // past the last page
             Case{fd.get(), MEMREADOOB64, 0x100000, 4, EINVAL},        // past the end
             Case{nor.get(), MEMWRITEOOB64, 0, 4, EOPNOTSUPP},
             Case{nor.get(), MEMREADOOB64, 0, 4, EINVAL},
             Case{plain.get(), MEMREADOOB64, 0, 4, ENOTTY},
         }) {
        std::string bytes(c.length, '\0');
        mtd_oob_buf64 req{};
        req.start = c.start;
        req.length = c.length;
        req.usr_ptr = reinterpret_cast<uintptr_t>(bytes.data());
        errno = 0;
        EXPECT_EQ(ioctl(c.fd, c.request, &req), -1) << std::hex << c.start << " " << c.length;
        EXPECT_EQ(errno, c.error) << std::hex << c.start << " " << c.length;
    }
    ASSERT_TRUE(WriteFile("/sim/faults", "mtd4 write fail 0x1800\n"));
    w.start = 0x1800;
    EXPECT_EQ(ioctl(fd.get(), MEMWRITEOOB, &w), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(w.length, 0u);
    EXPECT_TRUE(HasEvent("mtd writeoob mtd4 0x1800 0x4 failed Input/output error"));
    EXPECT_EQ(ReadFile("/sim/oob/mtd4").substr(3 * 0x40, 0x40), std::string(0x40, '\xff'));
}

// The interposer keeps descriptors and the board's files across requests:
// what it keeps must follow a program that closes everything, an events file
// that is replaced and fault and lock files that change between two pages.
TEST_F(BoardTest, KeptStateFollowsTheProgramAndTheBoard) {
    const UniqueFd first(open("/dev/mtd4", O_RDWR));
    ASSERT_EQ(Erase(first.get(), 0, 0x20000), 0);
    const std::string page(0x800, '\x01');
    ASSERT_EQ(pwrite(first.get(), page.data(), page.size(), 0), 0x800);
    // Everything past the standard descriptors closed, the test's own included.
    const int keep = fcntl(first.get(), F_DUPFD, 0);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(close_range(3, ~0U, 0), 0);
    const UniqueFd fd(open("/dev/mtd4", O_RDWR));
    const UniqueFd other(open("/tmp/other", O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x800), 0x800);
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x800, 0x800), page);
    EXPECT_EQ(ReadFile("/tmp/other"), "") << "nothing of the interposer's went elsewhere";
    EXPECT_TRUE(HasEvent("mtd write mtd4 0x800 0x800"));

    ASSERT_EQ(unlink("/sim/events"), 0);
    ASSERT_TRUE(WriteFile("/sim/events", "", 0666));
    ASSERT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x1000), 0x800);
    EXPECT_EQ(ReadFile("/sim/events"), "mtd write mtd4 0x1000 0x800\n");

    ASSERT_TRUE(WriteFile("/sim/faults", "mtd4 write fail 0x1800\n"));
    EXPECT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x1800), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_TRUE(WriteFile("/sim/faults", ""));
    EXPECT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x1800), 0x800);
    erase_info_user lock{0, 0x20000};
    ASSERT_EQ(ioctl(fd.get(), MEMLOCK, &lock), 0);
    EXPECT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x2000), -1);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(ioctl(fd.get(), MEMUNLOCK, &lock), 0);
    EXPECT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x2000), 0x800);

    // A page programmed in memory moves the storage's modification time as
    // a write through a descriptor would (a benchmark times writers by it).
    struct stat older {};
    ASSERT_EQ(stat("/sim/flash/mtd4", &older), 0);
    usleep(30000);  // past the kernel's coarse clock tick
    ASSERT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x2800), 0x800);
    struct stat newer {};
    ASSERT_EQ(stat("/sim/flash/mtd4", &newer), 0);
    EXPECT_GT(newer.st_mtim.tv_sec * 1000000000LL + newer.st_mtim.tv_nsec,
              older.st_mtim.tv_sec * 1000000000LL + older.st_mtim.tv_nsec);

    // A write that fails leaves the file offset where it was.
    ASSERT_EQ(lseek(fd.get(), 0x3000, SEEK_SET), 0x3000);
    ASSERT_TRUE(WriteFile("/sim/faults", "mtd4 write fail 0x3000\n"));
    EXPECT_EQ(write(fd.get(), page.data(), page.size()), -1);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0x3000);
    ASSERT_TRUE(WriteFile("/sim/faults", ""));
    EXPECT_EQ(write(fd.get(), page.data(), page.size()), 0x800);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0x3800);

    // The timeline file appearing and going between two pages.
    ASSERT_TRUE(WriteFile("/sim/events.times", ""));
    ASSERT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x3800), 0x800);
    EXPECT_NE(ReadFile("/sim/events.times").find(" mtd write mtd4 0x3800 0x800\n"),
              std::string::npos);
    ASSERT_EQ(unlink("/sim/events.times"), 0);
    ASSERT_EQ(pwrite(fd.get(), page.data(), page.size(), 0x4000), 0x800);
    EXPECT_FALSE(std::filesystem::exists("/sim/events.times"));

    // The spare-byte file replaced, then cut short, behind the back of a
    // process that keeps it mapped: each write lands in the file there is.
    unsigned char zero = 0;
    mtd_oob_buf spare{0x5000, 1, &zero};
    ASSERT_EQ(ioctl(fd.get(), MEMWRITEOOB, &spare), 0);
    ASSERT_EQ(unlink("/sim/oob/mtd4"), 0);
    spare.start = 0x5800;
    ASSERT_EQ(ioctl(fd.get(), MEMWRITEOOB, &spare), 0);
    EXPECT_EQ(ReadFile("/sim/oob/mtd4").substr(0xa * 0x40, 0x41), std::string(0x40, '\xff') + '\0');
    ASSERT_EQ(truncate("/sim/oob/mtd4", 0x100), 0);
    spare.start = 0x6000;
    ASSERT_EQ(ioctl(fd.get(), MEMWRITEOOB, &spare), 0);
    const std::string after = ReadFile("/sim/oob/mtd4");
    EXPECT_EQ(after.size(), 0x200u * 0x40) << "the whole partition's spare area";
    EXPECT_EQ(after.substr(0xb * 0x40, 0x41), std::string(0x40, '\xff') + '\0');
}

// Debian's mtd-utils, which speak to the character devices through libmtd
// (sysfs, MEMWRITE, ECCGETLAYOUT, ECCGETSTATS), work without a complaint.
TEST_F(BoardTest, MtdUtilsWorkWithoutComplaint) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "/sim/host holds the host's x86-64 mtd-utils, which cannot load an interposer "
                    "built for this architecture";
#endif
    std::string image;
    for (int i = 0; i < 0x50000; ++i) {
        image.push_back(static_cast<char>(i * 13 + i / 2048));
    }
    ASSERT_TRUE(WriteFile("/tmp/mtdutils.img", image));
    // The same pages, each with 64 spare bytes, for -o (nandwrite: MEMWRITE
    // with its spare bytes, nanddump: MEMREADOOB64).
    std::string withSpare;
    for (size_t page = 0; page < image.size() / 0x800; ++page) {
        withSpare += image.substr(page * 0x800, 0x800);
        for (size_t i = 0; i < 0x40; ++i) {
            withSpare.push_back(static_cast<char>(page * 3 + i * 7));
        }
    }
    ASSERT_TRUE(WriteFile("/tmp/mtdutils.oob", withSpare));
    struct Step {
        std::string cmd;
        const char* says;  // a line its output must hold
    };
    const Step steps[] = {
        {"/sim/host/mtdinfo -a", "Sysfs interface supported:      yes"},
        // Not the whole chip: a chip erase fails at the bad block on the
        // kernel too, and flash_erase says so before it goes block by block.
        {"/sim/host/flash_erase /dev/mtd4 0 6", "Skipping bad block at 00040000"},
        {"/sim/host/nandwrite -p /dev/mtd4 /tmp/mtdutils.img", "Bad block at 40000"},
        {"/sim/host/nanddump -l 0x50000 -f /tmp/mtdutils.back /dev/mtd4",
         "Number of bad blocks: 1"},
        {"/sim/host/flash_erase /dev/mtd4 0 6", "Skipping bad block at 00040000"},
        {"/sim/host/nandwrite -o /dev/mtd4 /tmp/mtdutils.oob", "Bad block at 40000"},
        {"/sim/host/nanddump -o -l 0x50000 -f /tmp/mtdutils.oobback /dev/mtd4",
         "Number of bad blocks: 1"},
    };
    for (const Step& step : steps) {
        std::string out;
        ASSERT_EQ(RunCommand("(" + step.cmd + " 2>/tmp/mtdutils.err)", &out), 0) << step.cmd << "\n"
                                                                                 << out;
        // Their progress goes to standard error too; a complaint says error
        // or warning (libmtd's "error!: ECCGETLAYOUT ioctl request failed").
        const std::string err = ReadFile("/tmp/mtdutils.err");
        EXPECT_EQ(err.find("error"), std::string::npos) << step.cmd << "\n" << err;
        EXPECT_EQ(err.find("warning"), std::string::npos) << step.cmd << "\n" << err;
        EXPECT_NE((out + err).find(step.says), std::string::npos) << step.cmd << "\n" << out << err;
    }
    // The bad block skipped by the writer (the image's third block is the
    // flash's fourth) and by the reader (nanddump's default): the dump is
    // the image.
    const std::string back = ReadFile("/tmp/mtdutils.back");
    EXPECT_EQ(back.size(), image.size());
    EXPECT_TRUE(back == image);
    const std::string oobBack = ReadFile("/tmp/mtdutils.oobback");
    EXPECT_EQ(oobBack.size(), withSpare.size());
    EXPECT_TRUE(oobBack == withSpare) << "pages and spare bytes read back as written";
    // The image's page 0x80 is the flash's 0xc0, past the bad block.
    EXPECT_TRUE(ReadFile("/sim/oob/mtd4").substr(0xc0 * 0x40, 0x40) ==
                withSpare.substr(0x80 * 0x840 + 0x800, 0x40));
    EXPECT_TRUE(ReadFileRange("/dev/mtd4", 0x60000, 0x10000) == image.substr(0x40000, 0x10000));
    EXPECT_TRUE(ReadFileRange("/dev/mtd4", 0x20000, 0x20000) == image.substr(0x20000, 0x20000));
}

class StandinTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        image_.clear();
        for (int i = 0; i < 0x3000; ++i) {
            image_.push_back(static_cast<char>(i * 7 + 1));
        }
        ASSERT_TRUE(WriteFile("/tmp/image.bin", image_));
        const UniqueFd fd(open("/dev/mtd4", O_RDWR));
        ASSERT_EQ(Erase(fd.get(), 0, 0x40000), 0);
    }
    std::string image_;
};

TEST_F(StandinTest, NandwritePadsTheRangeOntoErasedPages) {
    const std::string cmd = "/usr/sbin/nandwrite -p /dev/mtd4 -g 100 -l 3000 -m /tmp/image.bin";
    ASSERT_EQ(RunCommand(cmd), 0);
    EXPECT_TRUE(HasEvent("exec " + cmd));
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0, 3000), image_.substr(100, 3000));
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 3000, 0x1000 - 3000), std::string(0x1000 - 3000, '\xff'));
    std::string out;
    EXPECT_EQ(RunCommand(cmd, &out), 1) << "pages are no longer erased";
    EXPECT_NE(out.find("is not erased"), std::string::npos) << out;
}

// A block is programmed in one piece only when nothing in it can fail: the
// pages before a failing one are on flash, the failing one and the rest not.
TEST_F(StandinTest, NandwriteStopsAtTheFailingPageOfABlock) {
    const std::string cmd = "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 0x3000 -m /tmp/image.bin";
    struct Case {
        const char* name;
        const char* faults;
        bool dirtyPage;
        const char* message;
    } cases[] = {
        {"write fault", "mtd4 write fail 0x1900\n", false, "write error at 0x1800"},
        {"page not erased", "", true, "page at 0x1800 is not erased"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueFd fd(open("/dev/mtd4", O_RDWR));
        ASSERT_TRUE(WriteFile("/sim/faults", c.faults));
        ASSERT_EQ(Erase(fd.get(), 0, 0x20000), 0);
        if (c.dirtyPage) {
            ASSERT_EQ(pwrite(fd.get(), std::string(0x800, '\x0f').data(), 0x800, 0x1800), 0x800);
        }
        std::string out;
        EXPECT_EQ(RunCommand(cmd, &out), 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(ReadFileRange("/dev/mtd4", 0, 0x1800), image_.substr(0, 0x1800));
        EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x1800, 0x800),
                  std::string(0x800, c.dirtyPage ? '\x0f' : '\xff'));
        EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x2000, 0x1000), std::string(0x1000, '\xff'));
    }
    ASSERT_TRUE(WriteFile("/sim/faults", ""));
}

TEST_F(StandinTest, NandwriteRefusesWhatItCannotDo) {
    const char* bad[] = {
        "/usr/sbin/nandwrite /dev/mtd4 -g 0 -l 2048 -m /tmp/image.bin",  // no mode
        "/usr/sbin/nandwrite -p -g 0 -l 2048 -m /tmp/image.bin",         // no device
        "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 100 -m /tmp/image.bin -x",
        "/usr/sbin/nandwrite -p /dev/mtd4 -g 0x2000 -l 0x2000 -m /tmp/image.bin",  // past EOF
        "/usr/sbin/nandwrite -o /dev/mtd4 -g 0 -l 2048 -m /tmp/image.bin",         // not page+oob
        "/usr/sbin/nandwrite -p /dev/mtd77 -g 0 -l 2048 -m /tmp/image.bin",
        "/usr/sbin/nandwrite -p /dev/mtd9 -g 0 -l 2048 -m /tmp/image.bin",  // no bad-block query
    };
    for (const char* cmd : bad) {
        EXPECT_NE(RunCommand(cmd), 0) << cmd;
    }
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0, 0x3000), std::string(0x3000, '\xff'));
}

// As the device's nandwrite: a NOR partition (a window of a chip, or a chip
// of its own) is no NAND device, and nothing is written to it.
TEST_F(StandinTest, NandwriteRefusesNorFlash) {
    for (const char* dev : {"/dev/mtd11", "/dev/mtd8"}) {
        const UniqueFd fd(open(dev, O_RDWR));
        ASSERT_EQ(Erase(fd.get(), 0, 0x10000), 0) << dev;
        std::string out;
        EXPECT_EQ(RunCommand(std::string("/usr/sbin/nandwrite -p ") + dev +
                                 " -g 0 -l 2048 -m /tmp/image.bin 2>&1",
                             &out),
                  1)
            << dev;
        EXPECT_NE(out.find(std::string(dev) + ": not a NAND flash device"), std::string::npos)
            << out;
        EXPECT_EQ(ReadFileRange(dev, 0, 0x10000), std::string(0x10000, '\xff')) << dev;
    }
}

TEST_F(StandinTest, NandwriteSkipsBadBlocksAndSplitsOob) {
    // Pages of 2048 + 64 bytes; page 0x80 would fall on the bad block at
    // 0x40000 and goes to the next good one.
    std::string oobImage;
    for (int page = 0; page < 0x81; ++page) {
        oobImage += std::string(0x800, static_cast<char>('A' + page % 26));
        oobImage += std::string(0x40, static_cast<char>(page));
    }
    ASSERT_TRUE(WriteFile("/tmp/oob.bin", oobImage));
    const UniqueFd fd(open("/dev/mtd4", O_RDWR));
    ASSERT_EQ(Erase(fd.get(), 0x60000, 0x20000), 0);
    const std::string cmd = "/usr/sbin/nandwrite -o /dev/mtd4 -g 0 -l " +
                            std::to_string(oobImage.size()) + " -m /tmp/oob.bin";
    ASSERT_EQ(RunCommand(cmd), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x3f800, 0x800), std::string(0x800, 'A' + 0x7f % 26));
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x40000, 0x800), std::string(0x800, '\xff'))
        << "bad block";
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0x60000, 0x800), std::string(0x800, 'A' + 0x80 % 26));
    EXPECT_EQ(ReadFile("/sim/oob/mtd4").substr(0x7f * 0x40, 1), std::string(1, '\x7f'));

    // Erasing a block clears its pages' spare bytes too, and only its own.
    ASSERT_EQ(Erase(fd.get(), 0x20000, 0x20000), 0);
    const std::string spare = ReadFile("/sim/oob/mtd4");
    EXPECT_EQ(spare.substr(0x40 * 0x40, 0x40 * 0x40), std::string(0x40 * 0x40, '\xff'));
    EXPECT_EQ(spare.substr(0x3f * 0x40, 0x40), std::string(0x40, '\x3f'));
    EXPECT_EQ(spare.substr(0xc0 * 0x40, 0x40), std::string(0x40, '\x80'));
}

TEST_F(StandinTest, OtherWritersPutTheRangeInPlace) {
    {
        const UniqueFd fd(open("/dev/mtd1", O_RDWR));
        ASSERT_EQ(Erase(fd.get(), 0, 0x20000), 0);
    }
    ASSERT_EQ(RunCommand("/usr/sbin/nandwrite_mboot -g 16 -l 4096 -m /tmp/image.bin"), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd1", 0, 4096), image_.substr(16, 4096));

    ASSERT_EQ(RunCommand("/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 5 -s 10 /tmp/image.bin"), 0);
    EXPECT_EQ(ReadFile("/dev/ubi0_0"), image_.substr(5, 10));

    ASSERT_TRUE(WriteFile("/dev/mmcblk0", std::string(0x2000, '\0')));
    ASSERT_EQ(RunCommand("mkdir -p /var/cmdtmp && cp /usr/bin/mmcwrite /var/cmdtmp/ && "
                         "/var/cmdtmp/mmcwrite /tmp/image.bin 0x10 0x20 0x1000 0x800"),
              0);
    EXPECT_EQ(ReadFileRange("/dev/mmcblk0", 0x1000, 0x20), image_.substr(0x10, 0x20));
    EXPECT_TRUE(HasEvent("exec /var/cmdtmp/mmcwrite /tmp/image.bin 0x10 0x20 0x1000 0x800"));
    EXPECT_NE(RunCommand("/usr/bin/mmcwrite /tmp/image.bin 0x10 0x900 0x1000 0x800"), 0);
}

TEST_F(StandinTest, BoardProgramsAndServices) {
    ASSERT_TRUE(WriteFile("/tmp/logo.gz", "logo"));
    ASSERT_TRUE(WriteFile("/tmp/cfg.txt", "cfg"));
    EXPECT_EQ(RunCommand("flash_tool w /tmp/logo.gz"), 0);
    EXPECT_EQ(ReadFile("/sim/flash_tool/logo.gz"), "logo");
    EXPECT_EQ(RunCommand("loadtools /tmp/cfg.txt CfgInfo"), 0);
    EXPECT_EQ(ReadFile("/sim/loadtools/CfgInfo"), "cfg");
    EXPECT_NE(RunCommand("loadtools /tmp/absent.txt ManuInfo"), 0);

    // The toolbox has an mt applet of its own; the board's mt must answer.
    EXPECT_EQ(RunCommand("mt boardagent set smart stop"), 0);
    EXPECT_TRUE(HasEvent("exec mt boardagent set smart stop"));

    std::string pids;
    ASSERT_EQ(RunCommand("pidof postgres", &pids), 0);
    EXPECT_EQ(RunCommand("killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast"), 0);
    EXPECT_NE(RunCommand("pidof postgres"), 0);
    EXPECT_TRUE(HasEvent("stop postgres SIGINT"));
    EXPECT_TRUE(AwaitEvent("stop core SIGTERM"));
    EXPECT_TRUE(AwaitEvent("stop daemon SIGTERM"));
    EXPECT_NE(RunCommand("pidof core"), 0);
    EXPECT_TRUE(HasEvent("exec pg_ctl stop -D /var/fs_disk/database -m fast"));
}

TEST_F(StandinTest, ProgramFaultsCountDown) {
    ASSERT_TRUE(WriteFile("/sim/faults", "nandwrite fail 2\nflash_tool fail\n"));
    const std::string cmd = "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 2048 -m /tmp/image.bin";
    EXPECT_EQ(RunCommand(cmd), 1);
    EXPECT_EQ(ReadFile("/sim/faults"), "nandwrite fail 1\nflash_tool fail\n");
    EXPECT_EQ(RunCommand(cmd), 1);
    EXPECT_EQ(RunCommand(cmd), 0);
    EXPECT_EQ(ReadFileRange("/dev/mtd4", 0, 2048), image_.substr(0, 2048));
    ASSERT_TRUE(WriteFile("/tmp/f", "x"));
    EXPECT_NE(RunCommand("flash_tool w /tmp/f"), 0);
    EXPECT_NE(RunCommand("flash_tool w /tmp/f"), 0) << "without a count it fails every time";
    EXPECT_TRUE(HasEvent("fault nandwrite"));
}

TEST_F(StandinTest, BusyboxHandsFlashWordsToTheTool) {
    std::string out;
    RunCommand("/bin/busybox flash_eraseall", &out);
    EXPECT_TRUE(HasEvent("exec /bin/busybox flash_eraseall"));
    EXPECT_EQ(out.find("applet not found"), std::string::npos) << out;
    EXPECT_EQ(out.find("BusyBox v"), std::string::npos) << out;
    EXPECT_EQ(RunCommand("/bin/busybox echo hello", &out), 0);
    EXPECT_EQ(out, "hello\n");
}

// True once holds() does, within the given seconds.
bool WithinSeconds(double seconds, const std::function<bool()>& holds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ProcTest, BoardTextsAndRecordedControlFiles) {
    EXPECT_EQ(ReadFile("/proc/board_type"), "TEST-BOARD-1\n");
    std::string out;
    ASSERT_EQ(RunCommand("cat /proc/board_type /proc/env", &out), 0);  // sendfile
    EXPECT_EQ(out, "TEST-BOARD-1\nSIM_TEST_KEY:42\n");
    EXPECT_NE(ReadFile("/proc/mtd").find("mtd4: 00100000 00020000 \"mtd4\"\n"), std::string::npos);
    // Tests change the kernel texts through /sim/proc.
    ASSERT_TRUE(WriteFile("/sim/proc/uboot_rev", "UB57.1\n"));
    EXPECT_EQ(ReadFile("/proc/uboot_rev"), "UB57.1\n");
    ASSERT_EQ(unlink("/sim/proc/uboot_rev"), 0);
    EXPECT_NE(RunCommand("cat /proc/uboot_rev"), 0);
    EXPECT_TRUE(WithinSeconds(2, [] { return access("/proc/uboot_rev", F_OK) != 0; }));
    // A removed text the board owns is missing, also where the host's kernel
    // has one of that name.
    for (const char* text : {"cmdline", "mtd"}) {
        ASSERT_EQ(unlink((std::string("/sim/proc/") + text).c_str()), 0) << text;
        EXPECT_FALSE(testsupport::FileExists(std::string("/proc/") + text)) << text;
        std::string listing;
        RunCommand("ls /proc", &listing);
        EXPECT_EQ(("\n" + listing).find(std::string("\n") + text + "\n"), std::string::npos);
    }
    EXPECT_NE(RunCommand("echo x > /proc/board_type"), 0) << "kernel texts are read-only";
    EXPECT_NE(RunCommand("echo 1 > /proc/sys/kernel/sysrq"), 0)
        << "the host's kernel is off limits";

    ASSERT_TRUE(WriteFile("/sim/events", ""));
    EXPECT_EQ(RunCommand("echo r > /proc/rmc/test; echo 1 > /proc/sys/vm/drop_caches"), 0);
    EXPECT_EQ(ReadFile("/sim/events"),
              "write /proc/rmc/test r\nwrite /proc/sys/vm/drop_caches 1\n");
}

TEST(ProcTest, SelfFollowsTheCallerAcrossCopyAndExec) {
    char buf[256] = {};
    ASSERT_GT(readlink("/proc/self/exe", buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::filesystem::path(buf).filename(), "test_sim_board");
    std::string out;
    ASSERT_EQ(RunCommand("cp /sim/bin/busybox /tmp/busybox && "
                         "/tmp/busybox readlink /proc/self/exe && readlink /proc/self/exe",
                         &out),
              0);
    EXPECT_EQ(out, "/tmp/busybox\n/sim/bin/busybox\n");
    ASSERT_EQ(RunCommand("echo $$; exec cut -d' ' -f1 /proc/self/stat", &out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')),
              out.substr(out.find('\n') + 1, out.size() - out.find('\n') - 2));
    EXPECT_NE(RunCommand("pidof devsim-procfs"), 0) << "the /proc server hides itself";
}

std::vector<std::string> Pidof(const char* name) {
    std::string out;
    RunCommand(std::string("pidof ") + name, &out);
    std::vector<std::string> pids;
    size_t at = 0;
    while ((at = out.find_first_not_of(" \n", at)) != std::string::npos) {
        const size_t end = std::min(out.find_first_of(" \n", at), out.size());
        pids.push_back(out.substr(at, end - at));
        at = end;
    }
    return pids;
}

// A command line as /proc/PID/cmdline holds it: each word NUL-terminated.
std::string CommandLine(std::initializer_list<const char*> words) {
    std::string out;
    for (const char* w : words) {
        out += w;
        out += '\0';
    }
    return out;
}

bool Lists(const std::vector<std::string>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), std::to_string(pid)) != pids.end();
}

// A child running `sh -c 'read x; exec $x'`: it becomes the command that
// reaches it through *line.
pid_t StartShell(int* line) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", "read x; exec $x", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    *line = fds[1];
    return pid;
}

// The kernel lists processes by pid, and pidof and killall act in that
// order.
TEST(ProcTest, ListsProcessesInTheKernelsOrder) {
    // Pids of one and of two digits at least, whose text order differs.
    std::vector<pid_t> children;
    for (int i = 0; i < 12; ++i) {
        const pid_t c = fork();
        if (c == 0) {
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        children.push_back(c);
    }
    std::vector<long> pids;
    DIR* d = opendir("/proc");
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0') {
            pids.push_back(pid);
        }
    }
    closedir(d);
    for (const pid_t c : children) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    ASSERT_GE(pids.size(), children.size());
    EXPECT_LT(pids.front(), 10);
    EXPECT_GE(pids.back(), 10);
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    for (const pid_t c : children) {
        EXPECT_TRUE(std::find(pids.begin(), pids.end(), c) != pids.end()) << c;
    }
}

// The kernel keeps the names of /proc it looked up; what they show must
// still be the processes of this moment: a process that execs another
// program, one that ends, and a new one under the pid of one that ended.
TEST(ProcTest, ProcessesAreShownAsTheyAreNow) {
    int line = -1;
    const pid_t pid = StartShell(&line);
    ASSERT_GT(pid, 0);
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string shCmdline = CommandLine({"sh", "-c", "read x; exec $x"});
    ASSERT_TRUE(WithinSeconds(5, [&] { return ReadFile(dir + "/cmdline") == shCmdline; }));
    EXPECT_TRUE(Lists(Pidof("sh"), pid));
    EXPECT_FALSE(Lists(Pidof("sleep"), pid));
    EXPECT_NE(ReadFile(dir + "/stat").find("(sh)"), std::string::npos);

    // Renamed by exec: the same pid, the names looked up before.
    // Longer than the shell's: a size kept from before would cut it.
    const std::string command = "/bin/sleep 100 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    ASSERT_EQ(write(line, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    const std::string sleepCmdline =
        CommandLine({"/bin/sleep", "100", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
                     "0", "0", "0", "0", "0"});
    ASSERT_TRUE(WithinSeconds(
        5, [&] { return ReadFile(dir + "/stat").find("(sleep)") != std::string::npos; }));
    // cat sends the file (sendfile), which stops at the size the kernel
    // holds for it: that must be the new program's, not the shell's.
    std::string sent;
    ASSERT_EQ(RunCommand("cat " + dir + "/cmdline", &sent), 0);
    EXPECT_EQ(sent, sleepCmdline);
    EXPECT_TRUE(Lists(Pidof("sleep"), pid));
    EXPECT_FALSE(Lists(Pidof("sh"), pid));

    // Gone: every way of asking says so once it is reaped.
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    close(line);
    struct stat st {};
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(open((dir + "/cmdline").c_str(), O_RDONLY), 0);
    char buf[256];
    EXPECT_LT(readlink((dir + "/exe").c_str(), buf, sizeof buf), 0);
    EXPECT_FALSE(Lists(Pidof("sleep"), pid));
    std::string listing;
    ASSERT_EQ(RunCommand("ls /proc", &listing), 0);
    EXPECT_EQ(("\n" + listing).find("\n" + std::to_string(pid) + "\n"), std::string::npos);
    // A bare lookup of the name (access, chdir) asks the kernel only: the
    // name must be dropped there too.
    EXPECT_TRUE(WithinSeconds(2, [&] { return access(dir.c_str(), F_OK) != 0; }));
    EXPECT_NE(chdir(dir.c_str()), 0);

    // The pid taken again by another program (the PID namespace's last pid
    // set through a procfs of our own).
    const char* own = "/root/test-own-proc";
    mkdir(own, 0755);
    if (mount("proc", own, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        const int err = errno;
        rmdir(own);
#ifdef UPDATE_UNDER_EMULATOR
        GTEST_SKIP() << "no procfs of the test's own under the emulator's user mode ("
                     << std::strerror(err) << "): a pid taken again is left to a kernel";
#else
        FAIL() << "mount of a procfs of the test's own: " << std::strerror(err);
#endif
    }
    pid_t again = -1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (int attempt = 0; attempt < 20 && again != pid; ++attempt) {
        if (again > 0) {
            kill(again, SIGKILL);
            waitpid(again, nullptr, 0);
        }
        const std::string last = std::to_string(pid - 1);
        const UniqueFd f(open((std::string(own) + "/sys/kernel/ns_last_pid").c_str(), O_WRONLY));
        if (!f || write(f.get(), last.data(), last.size()) != static_cast<ssize_t>(last.size())) {
            break;
        }
        again = fork();
        if (again == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    umount2(own, MNT_DETACH);
    rmdir(own);
    close(fds[0]);
    ASSERT_EQ(again, pid) << "the pid could not be taken again";
    const std::string catCmdline = CommandLine({"cat"});
    EXPECT_TRUE(WithinSeconds(5, [&] { return ReadFile(dir + "/cmdline") == catCmdline; }))
        << ReadFile(dir + "/cmdline");
    EXPECT_EQ(access(dir.c_str(), F_OK), 0);
    EXPECT_TRUE(Lists(Pidof("cat"), pid));
    EXPECT_FALSE(Lists(Pidof("sleep"), pid));
    close(fds[1]);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

// The file systems a recorder has: /tmp its RAM, sized by the board
// (tests/sim/board: 8 MiB), /mnt/usb a disk, /lib the loader and C library
// as plain files.
TEST(FileSystemTest, TmpUsbAndLibAreWhatARecorderHas) {
    struct statfs fs {};
    ASSERT_EQ(statfs("/tmp", &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
    EXPECT_EQ(static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize, 8u << 20);
    std::string out;
    EXPECT_NE(RunCommand("dd if=/dev/zero of=/tmp/fill bs=1024 count=9216", &out), 0);
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    unlink("/tmp/fill");

    ASSERT_EQ(statfs("/mnt/usb", &fs), 0);
    EXPECT_NE(fs.f_type, TMPFS_MAGIC);
    EXPECT_NE(fs.f_type, RAMFS_MAGIC);
    ASSERT_TRUE(WriteFile("/mnt/usb/Program.bin", "package"));
    EXPECT_EQ(ReadFile("/mnt/usb/Program.bin"), "package");

    // The loader's name is the listing's last column; the seventh is the day.
    ASSERT_EQ(RunCommand("ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $NF}'", &out), 0);
    EXPECT_EQ(out, std::string(LD_SO) + "\n");
    ASSERT_EQ(RunCommand("ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $7}'", &out), 0);
    EXPECT_EQ(out.find_first_not_of("0123456789"), out.size() - 1) << out;
    struct stat st {};
    ASSERT_EQ(lstat((std::string("/lib/") + LD_SO).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(RunCommand("ls /lib/libc-*.so /lib/libcrypt.*", &out), 0) << out;
}

}  // namespace
