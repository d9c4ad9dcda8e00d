/*
 * Sends each MTD request as a single ioctl on the descriptor that Open stores, with no step
 * afterwards that could overwrite errno.
 */
#include "flash/mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include "runtime/device.h"

// The messages name the requests by these codes; they must be the kernel's.
static_assert(MEMGETINFO == device::kMemGetInfoRequest);
static_assert(MEMERASE == device::kMemEraseRequest);
static_assert(MEMUNLOCK == device::kMemUnlockRequest);
static_assert(MEMGETBADBLOCK == device::kMemGetBadBlockRequest);

MtdDevice MtdDevice::Open(const char* path, int flags) {
    return MtdDevice(::open(path, flags | O_CLOEXEC));
}

int MtdDevice::GetInfo(mtd_info_user& info) const {
    return ::ioctl(fd_.get(), MEMGETINFO, &info);
}

int MtdDevice::Erase(const FLASH_ERASE_INFO_S& request) const {
    // ioctl takes an untyped pointer, so the driver gets a local copy and the caller's const
    // record stays unchanged.
    FLASH_ERASE_INFO_S copy = request;
    return ::ioctl(fd_.get(), MEMERASE, &copy);
}

int MtdDevice::Unlock(const FLASH_ERASE_INFO_S& request) const {
    FLASH_ERASE_INFO_S copy = request;
    return ::ioctl(fd_.get(), MEMUNLOCK, &copy);
}

int MtdDevice::GetBadBlock(uint64_t offset) const {
    // The request reads a signed 64-bit byte offset through a pointer, hence a local of exactly
    // that type.
    auto where = static_cast<__kernel_loff_t>(offset);
    return ::ioctl(fd_.get(), MEMGETBADBLOCK, &where);
}
