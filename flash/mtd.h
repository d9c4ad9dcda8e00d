#pragma once
// Owners of MTD character devices and the Linux MTD requests made on them
// (records of <mtd/mtd-user.h>). The calls keep errno from the failing request
// so that callers can name the error.

#include <mtd/mtd-user.h>

#include <cstdint>

#include "runtime/fd.h"

// The erase and unlock request record: start, then length.
using FLASH_ERASE_INFO_S = erase_info_user;

// MEMGETINFO's flash type of NAND chips.
inline constexpr unsigned char kMtdTypeNand = MTD_NANDFLASH;

class MtdDevice {
  public:
    MtdDevice() = default;
    // Opens path with open(2)'s flags, always close-on-exec; invalid (errno set) when that fails.
    static MtdDevice Open(const char* path, int flags);

    bool valid() const { return fd_.valid(); }
    explicit operator bool() const { return valid(); }
    int fd() const { return fd_.get(); }
    void Close() { fd_.Reset(); }

    // Each returns the request's result: 0 on success, -1 with errno set.
    int GetInfo(mtd_info_user& info) const;
    int Erase(const FLASH_ERASE_INFO_S& request) const;
    int Unlock(const FLASH_ERASE_INFO_S& request) const;
    // MEMGETBADBLOCK: above 0 for a bad block, 0 for a good one, below 0 with
    // errno set when the driver cannot tell (EOPNOTSUPP: no bad-block support).
    int GetBadBlock(uint64_t offset) const;

  private:
    explicit MtdDevice(int fd) : fd_(fd) {}
    UniqueFd fd_;
};
