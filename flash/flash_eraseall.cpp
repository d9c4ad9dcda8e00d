// The flash_eraseall applet: erases a whole MTD partition block by block,
// skipping blocks the driver reports as bad. Progress and bad-block notices go
// to standard output, errors to standard error with exit status 1.
#include "flash/flash_eraseall.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "flash/applet_error.h"
#include "flash/mtd.h"
#include "runtime/device.h"

namespace {

constexpr char kUsage[] = "Usage: %s device\n";
constexpr char kCantOpen[] = "update: can't open '%s' (error %s)\n";
constexpr char kNotCharDevice[] = "update: %s: not a char device\n";
constexpr char kIoctlFailed[] = "update: ioctl %#x failed (error %s)\n";
constexpr char kNoBadBlockCheck[] = "update: bad block check not available\n";
constexpr char kBadBlockError[] = "update: MEMGETBADBLOCK error (error %s)\n";
constexpr char kSkipping[] = "update: \nSkipping bad block at 0x%08x\n";
constexpr char kProgress[] = "\rErasing %u Kibyte @ %x - %2u%% complete.";

int FailRequest(unsigned long request, int error) {
    return AppletFail(kIoctlFailed, static_cast<unsigned>(request), std::strerror(error));
}

void ShowProgress(const mtd_info_user& info, uint64_t offset) {
    // A partition of size 0 is complete before it starts.
    const uint64_t percent = info.size == 0 ? 100 : offset * 100 / info.size;
    std::printf(kProgress, info.erasesize / 1024, static_cast<unsigned>(offset),
                static_cast<unsigned>(percent));
    std::fflush(nullptr);
}

}  // namespace

int FlashEraseallMain(int argc, char** argv) {
    if (argc < 2) {
        return AppletFail(kUsage, argv[0]);
    }
    const char* path = argv[1];
    MtdDevice dev = MtdDevice::Open(path, O_RDWR);
    if (!dev) {
        return AppletFail(kCantOpen, path, std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(dev.fd(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return AppletFail(kNotCharDevice, path);
    }
    mtd_info_user info{};
    if (dev.GetInfo(info) < 0) {
        return FailRequest(device::kMemGetInfoRequest, errno);
    }
    // With an erase size of 0 the walk below would never end.
    if (info.erasesize == 0) {
        return FailRequest(device::kMemGetInfoRequest, EINVAL);
    }

    // NAND must answer the bad-block query; other flash may lack it.
    const bool nand = info.type == kMtdTypeNand;
    bool checkBadBlocks = true;

    uint64_t offset = 0;
    for (; offset < info.size; offset += info.erasesize) {
        if (checkBadBlocks) {
            const int bad = dev.GetBadBlock(offset);
            if (bad > 0) {
                std::printf(kSkipping, static_cast<unsigned>(offset));
                std::fflush(stdout);
                continue;
            }
            if (bad < 0) {
                if (errno != EOPNOTSUPP) {
                    return AppletFail(kBadBlockError, std::strerror(errno));
                }
                if (nand) {
                    return AppletFail(kNoBadBlockCheck);
                }
                checkBadBlocks = false;
            }
        }
        ShowProgress(info, offset);
        const FLASH_ERASE_INFO_S request{static_cast<uint32_t>(offset), info.erasesize};
        if (dev.Erase(request) < 0) {
            return FailRequest(device::kMemEraseRequest, errno);
        }
    }
    ShowProgress(info, offset);
    std::printf("\n");
    std::fflush(nullptr);
    dev.Close();
    return 0;
}
