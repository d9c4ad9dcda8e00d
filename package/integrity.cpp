#include "package/integrity.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "package/constants.h"
#include "package/format.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/log.h"

static constexpr char kLogModule[] = "integrity";

namespace {

constexpr char kMsgBufferAllocFailed[] = "malloc head memery failed!";
constexpr char kMsgSeekFailed[] = "lseek packet file failed!";
constexpr char kMsgReadFailed[] = "read head file failed!";

constexpr char kMsgCrcOpenFailed[] = "open file %s failed!\n";
constexpr char kMsgCrcCountFailed[] = "Count crc failed!\n";
constexpr char kMsgCrcCompare[] = "Read head crc: %u, count file crc: %u.\n";

constexpr char kRsaPersonalisation[] = "rsa_decrypt";
constexpr char kMsgDrbgFailed[] = "ctr_drbg_init failed, %d\n";
constexpr char kMsgKeyOpenFailed[] = "open %s failed!\n";
constexpr char kMsgKeyReadFailed[] = "mpi_read_file failed, %d\n!";
constexpr char kMsgRsaFailed[] = "rsa_pkcs1_decrypt failed, %d\n";

constexpr char kMsgSigOpenFailed[] = "open packet file failed!\n";
constexpr char kMsgSaveAllocFailed[] = "Failed to malloc TmpBuff memory\n";
constexpr char kMsgSigSeekFailed[] = "Failed to lseek\n";
constexpr char kMsgSaveReadFailed[] = "Failed to read TmpBuff data\n";
constexpr char kMsgClearAllocFailed[] = "Failed to malloc ClearPad memory\n";
constexpr char kMsgClearWriteFailed[] = "Failed to write ClearPad data\n";
constexpr char kMsgShaStart[] = "start check sha256!\n";
constexpr char kMsgShaFailed[] = "Count 256 failed!\n";
constexpr char kMsgRestoreWriteFailed[] = "Failed to write TmpBuff data\n";
constexpr char kMsgDigestDiffers[] = "Head DigSig is not equal to DigSigResult!\n";
constexpr char kMsgDigestEqual[] = "Head DigSig is equal to DigSigResult!\n";

constexpr uint32_t kCrcPolynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000U) != 0 ? (c << 1) ^ kCrcPolynomial : c << 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

std::unique_ptr<unsigned char[]> AllocChunk(size_t n) {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]);
}

// The mbedTLS contexts rsa_decrypt needs, freed on every path.
struct RsaSession {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_rsa_context rsa;
    RsaSession() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    }
    RsaSession(const RsaSession&) = delete;
    RsaSession& operator=(const RsaSession&) = delete;
    ~RsaSession() {
        mbedtls_rsa_free(&rsa);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Seeks to DigSig and writes the field: 0, -4 or -6 with the failing step's
// message logged.
int WriteDigSigField(int fd, const unsigned char* field, const char* write_failed_message) {
    if (::lseek(fd, static_cast<off_t>(kDigSigOffset), SEEK_SET) < 0) {
        LOG_LINE(kMsgSigSeekFailed);
        return -4;
    }
    if (WriteFull(fd, field, kDigSigSize) != static_cast<ssize_t>(kDigSigSize)) {
        LOG_LINE("%s", write_failed_message);
        return -6;
    }
    return 0;
}

}  // namespace

uint32_t CrcUpdate(uint32_t crc, std::span<const unsigned char> data) {
    for (const unsigned char b : data) {
        crc = kCrcTable[((crc >> 24) ^ b) & 0xFFU] ^ (crc << 8);
    }
    return crc;
}

int UPDATE_CountCrc(int fd, uint32_t& crc) {
    auto buffer = AllocChunk(kCopyChunkSize);
    if (buffer == nullptr) {
        PRINT_ONLY(kMsgBufferAllocFailed);
        return -2;
    }
    if (::lseek(fd, static_cast<off_t>(kPayloadOffset), SEEK_SET) < 0) {
        PRINT_ONLY(kMsgSeekFailed);
        return -4;
    }
    uint32_t reg = 0xFFFFFFFFU;
    for (;;) {
        const ssize_t n = ReadFull(fd, buffer.get(), kCopyChunkSize);
        if (n < 0) {
            PRINT_ONLY(kMsgReadFailed);
            return -5;
        }
        if (n == 0) {
            break;
        }
        reg = CrcUpdate(reg, {buffer.get(), static_cast<size_t>(n)});
    }
    crc = reg;
    return 0;
}

int UPDATE_CheckCrc(uint32_t head_crc, const char* package_path) {
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        LOG_LINE(kMsgCrcOpenFailed, package_path);
        return -3;
    }
    uint32_t crc = 0;
    if (UPDATE_CountCrc(fd.get(), crc) != 0) {
        LOG_LINE(kMsgCrcCountFailed);
        return -1;
    }
    LOG_LINE(kMsgCrcCompare, head_crc, crc);
    return crc == head_crc ? 0 : -1;
}

int rsa_decrypt(std::span<const unsigned char> dig_sig, std::span<unsigned char> digest,
                const char* key_path) {
    if (dig_sig.data() == nullptr || dig_sig.size() < kDigSigSize || digest.data() == nullptr ||
        digest.size() < kDigestSize + 1 || key_path == nullptr) {
        return -1;
    }
    RsaSession s;
    int ret = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                    reinterpret_cast<const unsigned char*>(kRsaPersonalisation),
                                    std::strlen(kRsaPersonalisation));
    if (ret != 0) {
        PRINT_ONLY(kMsgDrbgFailed, ret);
        return -1;
    }
    UniqueFile key(std::fopen(key_path, "r"));
    if (!key) {
        PRINT_ONLY(kMsgKeyOpenFailed, kRsaPersonalisation);
        return -1;
    }
    if ((ret = mbedtls_mpi_read_file(&s.rsa.N, 16, key.get())) != 0 ||
        (ret = mbedtls_mpi_read_file(&s.rsa.E, 16, key.get())) != 0) {
        PRINT_ONLY(kMsgKeyReadFailed, ret);
        return -1;
    }
    key.Close();
    s.rsa.len = mbedtls_mpi_size(&s.rsa.N);
    if (s.rsa.len > kMaxModulusBytes) {
        PRINT_ONLY(kMsgRsaFailed, MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
        return -1;
    }
    std::array<unsigned char, kDigestSize> payload{};
    size_t payload_len = 0;
    ret = mbedtls_rsa_pkcs1_decrypt(&s.rsa, mbedtls_ctr_drbg_random, &s.drbg, MBEDTLS_RSA_PUBLIC,
                                    &payload_len, dig_sig.data(), payload.data(), payload.size());
    if (ret != 0 || payload_len != kDigestSize) {
        PRINT_ONLY(kMsgRsaFailed, ret != 0 ? ret : MBEDTLS_ERR_RSA_INVALID_PADDING);
        return -1;
    }
    std::copy(payload.begin(), payload.end(), digest.begin());
    digest[kDigestSize] = 0;
    return 0;
}

namespace {

// The package digest of the file from offset 0; with clear_dig_sig the bytes
// of DigSig are read as zeros instead of as they stand.
int FoldPackageDigest(int fd, std::span<unsigned char, kDigestSize> digest, bool clear_dig_sig) {
    std::fill(digest.begin(), digest.end(), package::kDigestInitialByte);
    auto buffer = AllocChunk(kCopyChunkSize);
    if (buffer == nullptr) {
        PRINT_ONLY(kMsgBufferAllocFailed);
        return -1;
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        PRINT_ONLY(kMsgSeekFailed);
        return -1;
    }
    // Chunks are cut at fixed 256 KiB boundaries (the signer cuts them the
    // same way), so a short read must not end a chunk early.
    static_assert(kDigSigOffset + kDigSigSize <= kCopyChunkSize, "DigSig lies in the first chunk");
    std::array<unsigned char, kDigestSize> chunk_digest{};
    for (bool first = true;; first = false) {
        const ssize_t n = ReadFull(fd, buffer.get(), kCopyChunkSize);
        if (n < 0) {
            PRINT_ONLY(kMsgReadFailed);
            return -1;
        }
        if (n == 0) {
            break;
        }
        const auto len = static_cast<size_t>(n);
        if (first && clear_dig_sig && len > kDigSigOffset) {
            std::fill(buffer.get() + kDigSigOffset,
                      buffer.get() + std::min(len, kDigSigOffset + kDigSigSize), 0);
        }
        if (mbedtls_sha256_ret(buffer.get(), len, chunk_digest.data(), 0) != 0) {
            return -1;
        }
        for (size_t i = 0; i < kDigestSize; ++i) {
            digest[i] ^= static_cast<unsigned char>(chunk_digest[i] + package::kDigestAddend);
        }
        if (len < kCopyChunkSize) {
            break;
        }
    }
    return 0;
}

}  // namespace

int UPDATE_CountSha256(int fd, std::span<unsigned char, kDigestSize> digest) {
    return FoldPackageDigest(fd, digest, false);
}

int CountDigestWithoutDigSig(int fd, std::span<unsigned char, kDigestSize> digest) {
    return FoldPackageDigest(fd, digest, true);
}

int UPDATE_CheckDigSig(const char* package_path, std::span<const unsigned char> expected) {
    // The field is zeroed in the file itself, hence read-write.
    UniqueFd fd(::open(package_path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        LOG_LINE(kMsgSigOpenFailed);
        return -3;
    }
    auto saved = AllocChunk(kDigSigSize);
    if (saved == nullptr) {
        LOG_LINE(kMsgSaveAllocFailed);
        return -2;
    }
    if (::lseek(fd.get(), static_cast<off_t>(kDigSigOffset), SEEK_SET) < 0) {
        LOG_LINE(kMsgSigSeekFailed);
        return -4;
    }
    // A package too short to hold the whole field would grow by the zeroing
    // below; it cannot carry a signature either.
    if (ReadFull(fd.get(), saved.get(), kDigSigSize) != static_cast<ssize_t>(kDigSigSize)) {
        LOG_LINE(kMsgSaveReadFailed);
        return -5;
    }
    auto clear = AllocChunk(kDigSigSize);
    if (clear == nullptr) {
        LOG_LINE(kMsgClearAllocFailed);
        return -2;
    }
    std::fill_n(clear.get(), kDigSigSize, 0);

    int ret = WriteDigSigField(fd.get(), clear.get(), kMsgClearWriteFailed);
    std::array<unsigned char, kDigestSize> result{};
    if (ret == 0) {
        LOG_LINE(kMsgShaStart);
        if (UPDATE_CountSha256(fd.get(), result) != 0) {
            LOG_LINE(kMsgShaFailed);
            ret = -1;
        }
    }
    // The field goes back on every path, also after a zeroing write that
    // failed part-way, so the package leaves as it came.
    const int restored = WriteDigSigField(fd.get(), saved.get(), kMsgRestoreWriteFailed);
    if (restored != 0) {
        return restored;
    }
    if (ret != 0) {
        return ret;
    }
    if (expected.size() < kDigestSize ||
        !std::equal(result.begin(), result.end(), expected.begin())) {
        LOG_LINE(kMsgDigestDiffers);
        return -1;
    }
    LOG_LINE(kMsgDigestEqual);
    return 0;
}
