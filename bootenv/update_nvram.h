#pragma once
// The boot loader's environment and its backup copy on flash, and single
// variables set through the NVRAM driver.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// One variable for the NVRAM driver: zero-filled except the two texts.
struct NvramRecord {
    std::array<char, 64> Name{};
    std::array<char, 5120> Value{};
};
static_assert(sizeof(NvramRecord) == 5184);

// Sets record's variable through "/dev/hal_nvram". 0, or -1 on failure.
int SetEnvToFlash(NvramRecord& record);

// Size of each environment copy and the span its CRC word covers, chosen by
// the package's public version (older packages use 512 KiB).
struct EnvGeometry {
    uint32_t Size = 0;
    uint32_t Span = 0;
};
EnvGeometry EnvGeometryFor(std::string_view image_pub_version);
// Gives a copy (at least geometry.Size bytes) the CRC word of its span.
void StoreEnvCrc(std::span<char> data, const EnvGeometry& geometry);

// Env update needed: 1 when a boot loader update must rewrite the environment
// CRCs on this device, 0 otherwise. Reads CurrentVersions and the board's
// type and boot loader revision.
int UPDATE_EnvUpdateNeeded();
// The same decision on given texts.
int EnvUpdateNeededFor(std::string_view local_inner_version, std::string_view image_pub_version,
                       std::string_view board_type, std::string_view uboot_rev);

// Rewrite environment CRCs of "/dev/mtd2" and its backup "/dev/mtd7" for the
// package's public version (CurrentVersions.ImagePubVersion). A copy whose
// CRC holds (for either span) keeps its data and gets the new CRC word; one
// whose CRC holds for neither (erased, torn by a power cut) is rebuilt from
// the valid copy; with neither valid nothing is written. 0 on success (and
// then), -1 when memory, the primary or a copy's contents cannot be had,
// otherwise the failing positioning's, erase's or write's result.
// One copy stays valid throughout: the invalid copy is written first, and
// the second copy is erased only after the first has been written.
// outcome, when given, tells a 0 that rewrote the copies from one that found
// neither valid.
enum class EnvRewriteOutcome { Rewritten, NoValidCopy };
int UPDATE_RewriteEnvCrcs(EnvRewriteOutcome* outcome = nullptr);
// The same for a given public version.
int RewriteEnvCrcsFor(std::string_view image_pub_version, EnvRewriteOutcome* outcome = nullptr);
