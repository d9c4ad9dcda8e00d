// The flashcp applet: copies a byte range of a file into an MTD device, after
// erasing the blocks it will occupy, and reads it back to verify it.
// Messages go to standard error only; every failure exits with status 1.
#include "flash/flashcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "flash/applet_error.h"
#include "flash/mtd.h"
#include "runtime/io.h"
#include "runtime/text.h"

namespace {

// The leading ':' makes getopt return ':' for an option without its value and print nothing
// itself. 'h' is accepted but has no case of its own, so it ends in the usage line with the
// failure status.
constexpr char kOptions[] = ":hg:l:o:";
constexpr char kUsage[] = "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n";
constexpr char kOutOfMemory[] = "update: out-of-memory\n";
constexpr char kCantOpen[] = "update: can't open '%s' (error %s)\n";
constexpr char kNotMtd[] = "update: %s is not a MTD flash device\n";
constexpr char kEraseError[] = "update: erase error at 0x%llx on %s (error %s)\n";
constexpr char kSeekError[] = "update: lseek(%lu) (error %s)\n";
constexpr char kShortRead[] = "update: short read\n";
constexpr char kWriteError[] = "update: write error at 0x%lx on %s, write returned %d (error %s)\n";
constexpr char kMismatch[] = "update: verification mismatch at 0x%lx\n";
constexpr char kProgress[] = "\r%s: %lu/%lu (%u%%) ";
constexpr char kErasing[] = "Erasing block";
constexpr char kWriting[] = "Writing kb";
constexpr char kVerifying[] = "Verifying kb";

// FlashcpMain allocates both buffers with this size, so no loop may ask for a larger chunk.
constexpr uint32_t kChunkSize = 8192;

// The write and verify passes count in kilobytes, so a length below 1024 gives a total of 0, which
// must not divide; done is then 0 as well and the line shows 0%.
void ShowProgress(const char* label, uint32_t done, uint32_t total) {
    const uint32_t percent = total == 0 ? done * 100 : done * 100 / total;
    std::printf(kProgress, label, static_cast<unsigned long>(done),
                static_cast<unsigned long>(total), percent);
    // The text has no newline, so without the flush it could stay in the buffer while the slow
    // step runs.
    std::fflush(nullptr);
}

void EndPhase() {
    std::printf("\n");
    std::fflush(nullptr);
}

// As the recorder's 32-bit strtoul reads it: a value beyond 32 bits becomes
// the largest one (cut to 32 bits it would name a small offset instead).
uint32_t ParseNumber(const char* text) {
    return Strtoul32(text, 0);
}

// Fills all of buf; the file ending first counts as failure.
bool ReadExactly(int fd, std::span<char> buf) {
    return ReadFull(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
}

// Each pass starts here, because writing leaves both positions at the end of the range and
// verifying has to begin again at its start. An offset past the end of the file is accepted; the
// first read then fails.
int SeekBoth(int file, int dev, const CopyOptions& opt) {
    if (::lseek(file, opt.FileOffset, SEEK_SET) < 0) {
        return AppletFail(kSeekError, static_cast<unsigned long>(opt.FileOffset),
                          std::strerror(errno));
    }
    if (::lseek(dev, opt.FlashOffset, SEEK_SET) < 0) {
        return AppletFail(kSeekError, static_cast<unsigned long>(opt.FlashOffset),
                          std::strerror(errno));
    }
    return 0;
}

// The block count rounds up: with blocks of 0x20000 bytes, a length of 0x20001 gives 0x40000 /
// 0x20000 = 2. It comes from the length alone, so FlashOffset is taken to be the start of a block.
int EraseRange(const MtdDevice& dev, const CopyOptions& opt, uint32_t eraseSize) {
    const uint32_t blocks = (eraseSize + opt.Length - 1) / eraseSize;
    FLASH_ERASE_INFO_S request{opt.FlashOffset, eraseSize};
    for (uint32_t i = 1; i <= blocks; ++i) {
        ShowProgress(kErasing, i, blocks);
        if (dev.Erase(request) < 0) {
            return AppletFail(kEraseError, static_cast<unsigned long long>(request.start),
                              opt.Device, std::strerror(errno));
        }
        // Moved on only after a success, so that the error message names the block that failed.
        request.start += eraseSize;
    }
    EndPhase();
    return 0;
}

int WriteRange(int file, int dev, const CopyOptions& opt, std::span<char> buf) {
    if (SeekBoth(file, dev, opt) != 0) {
        return 1;
    }
    for (uint32_t done = 0; done < opt.Length;) {
        // A length of 20000 is copied as 8192, 8192 and 3616 bytes; the last chunk must not read
        // past the range.
        const uint32_t chunk = std::min(kChunkSize, opt.Length - done);
        ShowProgress(kWriting, done / 1024, opt.Length / 1024);
        if (!ReadExactly(file, buf.first(chunk))) {
            return AppletFail(kShortRead);
        }
        const ssize_t written = WriteFull(dev, buf.data(), chunk);
        // A partial write fails just like an error. The reported position is the start of this
        // chunk, counted from the start of the range.
        if (written != static_cast<ssize_t>(chunk)) {
            return AppletFail(kWriteError, static_cast<unsigned long>(done), opt.Device,
                              static_cast<int>(written), std::strerror(errno));
        }
        done += chunk;
    }
    EndPhase();
    return 0;
}

int VerifyRange(int file, int dev, const CopyOptions& opt, std::span<char> fileBuf,
                std::span<char> flashBuf) {
    if (SeekBoth(file, dev, opt) != 0) {
        return 1;
    }
    for (uint32_t done = 0; done < opt.Length;) {
        const uint32_t chunk = std::min(kChunkSize, opt.Length - done);
        ShowProgress(kVerifying, done / 1024, opt.Length / 1024);
        if (!ReadExactly(file, fileBuf.first(chunk)) || !ReadExactly(dev, flashBuf.first(chunk))) {
            return AppletFail(kShortRead);
        }
        if (std::memcmp(fileBuf.data(), flashBuf.data(), chunk) != 0) {
            // A difference anywhere in the second chunk is reported as 0x2000, the start of that
            // chunk within the range, not as a flash address.
            return AppletFail(kMismatch, static_cast<unsigned long>(done));
        }
        done += chunk;
    }
    EndPhase();
    return 0;
}

}  // namespace

// Options that are not given leave their fields in opt as they were. File and Device point into
// argv, which therefore has to outlive opt.
int ParseFlashcpOptions(int argc, char** argv, CopyOptions& opt) {
    optind = 0;  // full restart: the applet may run more than once in a process
    int c;
    while ((c = getopt(argc, argv, kOptions)) != -1) {
        switch (c) {
            case 'g':
                opt.FileOffset = ParseNumber(optarg);
                break;
            case 'l':
                opt.Length = ParseNumber(optarg);
                break;
            case 'o':
                opt.FlashOffset = ParseNumber(optarg);
                break;
            default:
                return AppletFail(kUsage, argv[0]);
        }
    }
    if (argc - optind < 2) {
        return AppletFail(kUsage, argv[0]);
    }
    opt.File = argv[optind];
    opt.Device = argv[optind + 1];
    return 0;
}

int FlashcpMain(int argc, char** argv) {
    // Memory, command line, both opens and the device query come before the first erase, so a
    // failure in any of them leaves the flash untouched.
    std::unique_ptr<char[]> fileData(new (std::nothrow) char[kChunkSize]);
    std::unique_ptr<char[]> flashData(new (std::nothrow) char[kChunkSize]);
    if (!fileData || !flashData) {
        return AppletFail(kOutOfMemory);
    }
    const std::span<char> fileBuf(fileData.get(), kChunkSize);
    const std::span<char> flashBuf(flashData.get(), kChunkSize);

    CopyOptions opt;
    if (ParseFlashcpOptions(argc, argv, opt) != 0) {
        return 1;
    }

    const UniqueFd file(::open(opt.File, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) {
        return AppletFail(kCantOpen, opt.File, std::strerror(errno));
    }
    const MtdDevice dev = MtdDevice::Open(opt.Device, O_RDWR | O_SYNC);
    if (!dev) {
        return AppletFail(kCantOpen, opt.Device, std::strerror(errno));
    }
    mtd_info_user info{};
    // An erase size of 0 would divide by zero below; no real MTD device has one.
    if (dev.GetInfo(info) < 0 || info.erasesize == 0) {
        return AppletFail(kNotMtd, opt.Device);
    }
    // A missing -l and "-l 0" look the same here. The length must be settled before EraseRange,
    // which derives its block count from it.
    if (opt.Length == 0) {
        opt.Length = static_cast<uint32_t>(st.st_size);
    }

    // The order matters: flash is erased before it is written, and verified only once all of it is
    // written. The first failing step stops the chain and has already printed its message.
    if (EraseRange(dev, opt, info.erasesize) != 0 ||
        WriteRange(file.get(), dev.fd(), opt, fileBuf) != 0 ||
        VerifyRange(file.get(), dev.fd(), opt, fileBuf, flashBuf) != 0) {
        return 1;
    }
    return 0;
}
