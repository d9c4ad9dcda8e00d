/*
 * Decides whether the environment's CRC words need rewriting, rewrites them in the primary and
 * backup copies, and separately sets one variable through the NVRAM driver. The decision and the
 * rewrite take the package's public version from CurrentVersions, and the same version test picks
 * the environment size for both. A rewrite loads both copies into memory, then erases,
 * re-checksums and writes the primary, and after that the backup. The functions ending in "For"
 * take their texts as arguments, and the UPDATE_ ones supply the current values.
 */
#include "bootenv/update_nvram.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "flash/layout.h"
#include "flash/mtd.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "update_nvram";

namespace {

constexpr char kImageNeedsEnv[] = "Image need to update env";
constexpr char kLocalNeedsEnv[] = "Local need to update env";
constexpr char kMallocEnv[] = "malloc environment failed.";
constexpr char kMallocBakEnv[] = "malloc environment_bak failed.";
constexpr char kOpenEnvFailed[] = "Failed to open /dev/mtd2";
constexpr char kEnvReadFailed[] = "Env Failed to read flash";
constexpr char kBakEnvReadFailed[] = "BakEnv Failed to read flash";
constexpr char kSeekFailed[] = "Failed to opt file postion";
constexpr char kEnvEraseFailed[] = "Env Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d";
constexpr char kBakEnvEraseFailed[] =
    "BakEnv Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d";
constexpr char kWriteFailed[] = "Failed to wirte bakenv";  // for the primary: without a line end
constexpr char kNvramOpenFailed[] = "open %s";
constexpr char kNvramSetFailed[] = "Failed to set nvram value(%s) of %s, errno(%s)";

// Devices whose environment needs the rewrite, and boards exempt from it.
constexpr std::array<std::string_view, 2> kEnvInnerVersions = {"TQKDV300R003B03",
                                                               "MQKDV300R001B11"};
constexpr std::array<std::string_view, 2> kEnvExcludedBoards = {"QKD-K400-T16@32-B",
                                                                "QKD-K400-T16@64-B"};

// Span is Size less the 4-byte CRC word at the front: 0x20000 - 4 = 0x1fffc and 0x80000 - 4 =
// 0x7fffc. Keep the two in step, or the checksum would run past the copy or miss its tail.
constexpr EnvGeometry kSmallEnv{0x20000, 0x1fffc};
constexpr EnvGeometry kLargeEnv{0x80000, 0x7fffc};
constexpr uint32_t kCrcWordSize = 4;

// Packages from release 22 sub-release 15 on go with the 128 KiB environment.
bool IsSmallEnvPackage(std::string_view image_pub_version) {
    // The sub-release counts only when the release is exactly 22: 22 with 14 is large, 22 with 15
    // is small, and 23 is small with any sub-release.
    const int release = ComparePair(ReleasePair(image_pub_version), "22");
    return release > 0 ||
           (release == 0 && ComparePair(SubReleasePair(image_pub_version), "15") >= 0);
}

bool IsEnvInnerVersion(std::string_view inner) {
    for (std::string_view code : kEnvInnerVersions) {
        if (SameInnerCode(inner, code)) {
            return true;
        }
    }
    return false;
}

bool IsExcludedBoard(std::string_view board_type) {
    for (std::string_view board : kEnvExcludedBoards) {
        if (board_type == board) {
            return true;
        }
    }
    return false;
}

// Data() reports the large size whichever geometry is in use, so Buffer must be allocated with
// kLargeEnv.Size even for a 128 KiB environment.
struct EnvCopy {
    MtdDevice Dev;
    std::unique_ptr<char[]> Buffer;
    std::span<char> Data() const { return {Buffer.get(), kLargeEnv.Size}; }
};

// Reads one whole copy from offset 0.
bool ReadCopy(const EnvCopy& copy, uint32_t size) {
    // The device test also covers the backup, which RewriteEnvCrcsFor opens without checking. A
    // short read counts as failure, because the missing tail would otherwise be written back as
    // zeros.
    if (!copy.Dev || ::lseek(copy.Dev.fd(), 0, SEEK_SET) != 0) {
        return false;
    }
    return ::read(copy.Dev.fd(), copy.Buffer.get(), size) == static_cast<ssize_t>(size);
}

// Erases one copy, gives it its CRC word and writes it back whole.
int RewriteCopy(const EnvCopy& copy, const EnvGeometry& geometry, bool is_backup) {
    const FLASH_ERASE_INFO_S request{0, geometry.Size};
    const int erased = copy.Dev.Erase(request);
    if (erased != 0) {
        if (is_backup) {
            LOG_AND_PRINT(kBakEnvEraseFailed, request.start, request.length, erased);
        } else {
            LOG_AND_PRINT(kEnvEraseFailed, request.start, request.length, erased);
        }
        return erased;
    }
    // From the erase until the write completes, Buffer holds this copy's contents. Only its first
    // four bytes change here, so the variables go back as they were read.
    StoreEnvCrc(copy.Data(), geometry);
    const off_t pos = ::lseek(copy.Dev.fd(), 0, SEEK_SET);
    if (pos != 0) {
        LOG_AND_PRINT(kSeekFailed);
        return pos < 0 ? static_cast<int>(pos) : -1;
    }
    const ssize_t written = ::write(copy.Dev.fd(), copy.Buffer.get(), geometry.Size);
    // A short write returns its positive byte count, for example 4096, so callers must test for
    // non-zero and not for a negative result.
    if (written != static_cast<ssize_t>(geometry.Size)) {
        if (is_backup) {
            LOG_AND_PRINT(kWriteFailed);
        } else {
            LOG_AND_PRINT_NO_END(kWriteFailed);
        }
        // A write that stored nothing without an error must not read as success.
        return written == 0 ? -1 : static_cast<int>(written);
    }
    return 0;
}

}  // namespace

void StoreEnvCrc(std::span<char> data, const EnvGeometry& geometry) {
    // The checksum starts after the CRC word, so the old CRC never enters the new one. The word is
    // stored lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
    const auto* bytes = reinterpret_cast<const Bytef*>(data.data() + kCrcWordSize);
    const uLong crc = crc32(0L, bytes, geometry.Span);
    for (uint32_t i = 0; i < kCrcWordSize; ++i) {
        data[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    }
}

EnvGeometry EnvGeometryFor(std::string_view image_pub_version) {
    return IsSmallEnvPackage(image_pub_version) ? kSmallEnv : kLargeEnv;
}

int EnvUpdateNeededFor(std::string_view local_inner_version, std::string_view image_pub_version,
                       std::string_view board_type, std::string_view uboot_rev) {
    if (!IsEnvInnerVersion(local_inner_version) || IsExcludedBoard(board_type)) {
        return 0;
    }
    // A package with the large environment needs the rewrite whatever the boot loader's revision.
    // With a small one the revision decides: 57 gives 1, 58 gives 0.
    if (!IsSmallEnvPackage(image_pub_version)) {
        LOG_AND_PRINT(kImageNeedsEnv);
        return 1;
    }
    if (ComparePair(UbootRevPair(uboot_rev), "58") >= 0) {
        return 0;
    }
    LOG_AND_PRINT(kLocalNeedsEnv);
    return 1;
}

int UPDATE_EnvUpdateNeeded() {
    std::array<char, kProbeTextSize> uboot_rev{};
    std::array<char, kProbeTextSize> board_type{};
    UPDATE_GetUbootRev(uboot_rev);
    UPDATE_GetBoardType(board_type);
    return EnvUpdateNeededFor(FieldText(CurrentVersions.LocalInnerVersion),
                              FieldText(CurrentVersions.ImagePubVersion), FieldText(board_type),
                              FieldText(uboot_rev));
}

int RewriteEnvCrcsFor(std::string_view image_pub_version) {
    const EnvGeometry geometry = EnvGeometryFor(image_pub_version);

    // The nothrow form returns null when memory runs out, which the checks below turn into -1.
    // Both buffers are obtained before a device is opened, so a shortage leaves the flash
    // untouched.
    EnvCopy primary{{}, std::unique_ptr<char[]>(new (std::nothrow) char[kLargeEnv.Size]())};
    if (!primary.Buffer) {
        LOG_AND_PRINT(kMallocEnv);
        return -1;
    }
    EnvCopy backup{{}, std::unique_ptr<char[]>(new (std::nothrow) char[kLargeEnv.Size]())};
    if (!backup.Buffer) {
        LOG_AND_PRINT(kMallocBakEnv);
        return -1;
    }

    primary.Dev = MtdDevice::Open(device::kEnvPrimary, O_RDWR | O_SYNC);
    if (!primary.Dev) {
        LOG_AND_PRINT(kOpenEnvFailed);
        return -1;
    }
    backup.Dev = MtdDevice::Open(device::kEnvBackup, O_RDWR | O_SYNC);

    // Both copies are read whole before either is touched.
    if (!ReadCopy(primary, geometry.Size)) {
        LOG_AND_PRINT(kEnvReadFailed);
        return -1;
    }
    if (!ReadCopy(backup, geometry.Size)) {
        LOG_AND_PRINT(kBakEnvReadFailed);
        return -1;
    }
    // This rehearses the positioning that RewriteCopy repeats after its erase, so a device that
    // cannot seek to 0 is found while both copies are still intact.
    for (const EnvCopy* copy : {&primary, &backup}) {
        const off_t pos = ::lseek(copy->Dev.fd(), 0, SEEK_SET);
        if (pos != 0) {
            LOG_AND_PRINT(kSeekFailed);
            return pos < 0 ? static_cast<int>(pos) : -1;
        }
    }

    // The backup is erased only once the primary is whole again, so that a
    // failure or a power cut never leaves the board without a valid copy.
    const int ret = RewriteCopy(primary, geometry, false);
    if (ret != 0) {
        return ret;
    }
    return RewriteCopy(backup, geometry, true);
}

int UPDATE_RewriteEnvCrcs() {
    return RewriteEnvCrcsFor(FieldText(CurrentVersions.ImagePubVersion));
}

int SetEnvToFlash(NvramRecord& record) {
    const UniqueFd fd(::open(device::kHalNvram, O_RDWR | O_CLOEXEC));
    if (!fd) {
        LOG_AND_PRINT(kNvramOpenFailed, device::kHalNvram);
        return -1;
    }
    if (::ioctl(fd.get(), device::kNvramSetRequest, &record) < 0) {
        // errno is saved first because building the strings may allocate and change it. The
        // strings also supply the terminator that %s needs and a string_view does not promise.
        const int error = errno;
        const std::string value(FieldText(record.Value));
        const std::string name(FieldText(record.Name));
        LOG_AND_PRINT(kNvramSetFailed, value.c_str(), name.c_str(), std::strerror(error));
        return -1;
    }
    return 0;
}
