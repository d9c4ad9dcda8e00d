#include "package/integrity.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/version.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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
constexpr char kMsgEqualChunks[] =
    "package chunks %u and %u are equal: the digital signature cannot vouch for them.\n";

// The nothrow form gives null instead of an exception, so callers must test the result and can
// turn it into their own code. The bytes start uninitialised.
std::unique_ptr<unsigned char[]> AllocChunk(size_t n) {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]);
}

// The mbedTLS contexts rsa_decrypt needs, freed on every path.
struct RsaSession {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_rsa_context rsa;
    mbedtls_mpi n;
    mbedtls_mpi e;
    // Every context is initialised before anything can fail, so the destructor may free them all
    // even when seeding or key reading stops early.
    RsaSession() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
#if MBEDTLS_VERSION_MAJOR >= 3
        mbedtls_rsa_init(&rsa);
        // This only configures the context: mbedtls_rsa_public ignores the padding mode, and
        // UnpadSignatureBlock checks the padding afterwards.
        mbedtls_rsa_set_padding(&rsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
#else
        mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
#endif
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
    }
    // The contexts hold pointers to memory they own, so a copied session would free the same
    // memory twice.
    RsaSession(const RsaSession&) = delete;
    RsaSession& operator=(const RsaSession&) = delete;
    // Frees in reverse order of set-up. The generator keeps a pointer to the entropy context once
    // seeded, so entropy goes last.
    ~RsaSession() {
        mbedtls_mpi_free(&e);
        mbedtls_mpi_free(&n);
        mbedtls_rsa_free(&rsa);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Seeks to DigSig and writes the field: 0, -4 or -6 with the failing step's
// message logged.
int WriteDigSigField(int fd, const unsigned char* field, const char* write_failed_message) {
    // An absolute seek is needed each time, because the preceding read, write or digest pass has
    // moved the descriptor.
    if (::lseek(fd, static_cast<off_t>(kDigSigOffset), SEEK_SET) < 0) {
        LOG_LINE(kMsgSigSeekFailed);
        return -4;
    }
    if (WriteFull(fd, field, kDigSigSize) != static_cast<ssize_t>(kDigSigSize)) {
        // The message is passed as an argument, not as the format, so a percent sign in it would
        // be printed as it stands.
        LOG_LINE("%s", write_failed_message);
        return -6;
    }
    return 0;
}

// The public-key operation on the first k bytes of DigSig (k the modulus's
// byte length, which len receives): 0 or the library's code.
int PublicOperation(RsaSession& s, std::span<const unsigned char> dig_sig,
                    std::span<unsigned char, kMaxModulusBytes> block, size_t& len) {
    // P, Q and D are passed as null because only the public half, N and E, is known. Completing
    // the context then checks that these suffice.
    int ret = mbedtls_rsa_import(&s.rsa, &s.n, nullptr, nullptr, nullptr, &s.e);
    if (ret == 0) {
        ret = mbedtls_rsa_complete(&s.rsa);
    }
    if (ret != 0) {
        return ret;
    }
    // Below 16 bytes the library's PKCS#1 decryption refused the key outright;
    // the same code keeps the messages as they were.
    constexpr size_t kMinModulusBytes = 16;
    len = mbedtls_rsa_get_len(&s.rsa);
    // The public operation reads len bytes from dig_sig and writes len bytes to block, so both
    // bounds must hold before the call. With a 2048-bit key len is 256, and the second half of the
    // 512-byte field is not used.
    if (len < kMinModulusBytes || len > kMaxModulusBytes || len > dig_sig.size()) {
        return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    }
    return mbedtls_rsa_public(&s.rsa, dig_sig.data(), block.data());
}

// The payload of a PKCS#1 v1.5 signature block (type 1): 0x00 0x01, at least
// eight 0xFF, 0x00, then exactly the digest. Nothing else passes, an
// encryption block (type 2) included. 0 or the library's code for the fault.
int UnpadSignatureBlock(std::span<const unsigned char> block,
                        std::span<unsigned char, kDigestSize> payload) {
    constexpr size_t kMinPadding = 8;
    // The shortest block let through here has 11 bytes: two leading bytes, eight of padding and
    // the 0x00 separator. Testing the size first keeps the two index reads in range.
    if (block.size() < 3 + kMinPadding || block[0] != 0x00 || block[1] != 0x01) {
        return MBEDTLS_ERR_RSA_INVALID_PADDING;
    }
    size_t i = 2;
    while (i < block.size() && block[i] == 0xFF) {
        ++i;
    }
    // The end test comes first, so block[i] is not read when the padding runs to the end. With a
    // 256-byte block and a 32-byte digest, i stops at 223: 221 bytes of 0xFF, then the separator.
    if (i == block.size() || block[i] != 0x00 || i - 2 < kMinPadding) {
        return MBEDTLS_ERR_RSA_INVALID_PADDING;
    }
    const auto rest = block.subspan(i + 1);
    // Both wrong lengths are refused, but with different codes, so the logged number tells a
    // payload that is too long from one that is too short.
    if (rest.size() > kDigestSize) {
        return MBEDTLS_ERR_RSA_OUTPUT_TOO_LARGE;
    }
    if (rest.size() < kDigestSize) {
        return MBEDTLS_ERR_RSA_INVALID_PADDING;
    }
    std::copy(rest.begin(), rest.end(), payload.begin());
    return 0;
}

// One chunk's SHA-256: libcrypto's, which runs the CPU's SHA instructions
// where it has them.
bool Sha256(std::span<const unsigned char> data, std::span<unsigned char, kDigestSize> out) {
    unsigned int out_len = 0;
    return EVP_Digest(data.data(), data.size(), out.data(), &out_len, EVP_sha256(), nullptr) == 1 &&
           out_len == kDigestSize;
}

int FoldPackageDigest(int fd, std::span<unsigned char, kDigestSize> digest, bool clear_dig_sig,
                      uint32_t* payload_crc = nullptr, EqualChunks* equal = nullptr);

}  // namespace

// Sets crc only on success; otherwise returns -2 for memory, -4 for the seek or -5 for a read. The
// register is stored without a final inversion, so a package with no payload yields 0xFFFFFFFF.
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

int UPDATE_CheckCrc(uint32_t head_crc, const char* package_path, KnownDigest* also_digest) {
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        LOG_LINE(kMsgCrcOpenFailed, package_path);
        return -3;
    }
    uint32_t crc = 0;
    if (also_digest != nullptr) {
        *also_digest = KnownDigest{};
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || FoldPackageDigest(fd.get(), also_digest->Digest, true,
                                                             &crc, &also_digest->Equal) != 0) {
            LOG_LINE(kMsgCrcCountFailed);
            return -1;
        }
        also_digest->Valid = true;
        also_digest->Device = st.st_dev;
        also_digest->Inode = st.st_ino;
        also_digest->Size = st.st_size;
        also_digest->Modified = st.st_mtim;
        also_digest->Changed = st.st_ctim;
    } else if (UPDATE_CountCrc(fd.get(), crc) != 0) {
        LOG_LINE(kMsgCrcCountFailed);
        return -1;
    }
    LOG_LINE(kMsgCrcCompare, head_crc, crc);
    return crc == head_crc ? 0 : -1;
}

// Recovers the digest that the signature in dig_sig carries. The output needs one byte more than
// the digest for a closing zero. Each failure returns -1 and leaves digest untouched, since the
// payload is copied out only at the end.
int rsa_decrypt(std::span<const unsigned char> dig_sig, std::span<unsigned char> digest,
                const char* key_path) {
    if (dig_sig.data() == nullptr || dig_sig.size() < kDigSigSize || digest.data() == nullptr ||
        digest.size() < kDigestSize + 1 || key_path == nullptr) {
        return -1;
    }
    RsaSession s;
    // The public operation itself draws no random numbers; the generator is
    // still set up so that a device without entropy fails here, as it always did.
    int ret = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                    reinterpret_cast<const unsigned char*>(kRsaPersonalisation),
                                    std::strlen(kRsaPersonalisation));
    if (ret != 0) {
        PRINT_ONLY(kMsgDrbgFailed, ret);
        return -1;
    }
    UniqueFile key(std::fopen(key_path, "re"));
    if (!key) {
        PRINT_ONLY(kMsgKeyOpenFailed, kRsaPersonalisation);
        return -1;
    }
    // The key file holds two hexadecimal numbers on separate lines, modulus first and exponent
    // second. Each call consumes one line, so the order of the two reads matters.
    if ((ret = mbedtls_mpi_read_file(&s.n, 16, key.get())) != 0 ||
        (ret = mbedtls_mpi_read_file(&s.e, 16, key.get())) != 0) {
        PRINT_ONLY(kMsgKeyReadFailed, ret);
        return -1;
    }
    key.Close();
    std::array<unsigned char, kMaxModulusBytes> block{};
    size_t len = 0;
    std::array<unsigned char, kDigestSize> payload{};
    // Only the first len bytes of block are unpadded. Passing the whole array would add its
    // trailing zeros to the payload and make its length wrong.
    if ((ret = PublicOperation(s, dig_sig, block, len)) != 0 ||
        (ret = UnpadSignatureBlock({block.data(), len}, payload)) != 0) {
        PRINT_ONLY(kMsgRsaFailed, ret);
        return -1;
    }
    std::copy(payload.begin(), payload.end(), digest.begin());
    digest[kDigestSize] = 0;
    return 0;
}

namespace {

// The package digest of the file from offset 0; with clear_dig_sig the bytes
// of DigSig are read as zeros instead of as they stand. With payload_crc the
// same read also runs the payload's CRC (from offset 4096, DigSig untouched).
// With equal the first pair of chunks with the same digest is looked for.
int FoldPackageDigest(int fd, std::span<unsigned char, kDigestSize> digest, bool clear_dig_sig,
                      uint32_t* payload_crc, EqualChunks* equal) {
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
    static_assert(kDigSigOffset + kDigSigSize <= kPayloadOffset && kPayloadOffset <= kCopyChunkSize,
                  "DigSig lies in the head, the head in the first chunk");
    std::array<unsigned char, kDigestSize> chunk_digest{};
    std::vector<std::pair<std::array<unsigned char, kDigestSize>, uint32_t>> seen;
    uint32_t reg = 0xFFFFFFFFU;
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
        if (payload_crc != nullptr) {
            const size_t from = first ? std::min(len, kPayloadOffset) : 0;
            reg = CrcUpdate(reg, {buffer.get() + from, len - from});
        }
        if (first && clear_dig_sig && len > kDigSigOffset) {
            std::fill(buffer.get() + kDigSigOffset,
                      buffer.get() + std::min(len, kDigSigOffset + kDigSigSize), 0);
        }
        if (!Sha256({buffer.get(), len}, chunk_digest)) {
            return -1;
        }
        for (size_t i = 0; i < kDigestSize; ++i) {
            digest[i] ^= static_cast<unsigned char>(chunk_digest[i] + package::kDigestAddend);
        }
        if (equal != nullptr) {
            seen.emplace_back(chunk_digest, static_cast<uint32_t>(seen.size()));
        }
        if (len < kCopyChunkSize) {
            break;
        }
    }
    if (payload_crc != nullptr) {
        *payload_crc = reg;
    }
    if (equal != nullptr) {
        *equal = EqualChunks{};
        // Sorted by digest, then by chunk; the pair reported is the one whose
        // later chunk comes first in the file.
        std::sort(seen.begin(), seen.end());
        for (size_t i = 1; i < seen.size(); ++i) {
            if (seen[i].first == seen[i - 1].first &&
                (!equal->Found || seen[i].second < equal->Second)) {
                *equal = EqualChunks{true, seen[i - 1].second, seen[i].second};
            }
        }
    }
    return 0;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Device and inode catch another file put at the same path; size and times catch edits in place.
// The change time also moves when someone sets the modification time back. UPDATE_CheckDigSig
// itself writes to the package, so a digest recorded before that call should not be expected to
// match after it.
bool SameFile(const KnownDigest& known, const struct stat& st) {
    return known.Valid && known.Device == st.st_dev && known.Inode == st.st_ino &&
           known.Size == st.st_size && SameTime(known.Modified, st.st_mtim) &&
           SameTime(known.Changed, st.st_ctim);
}

}  // namespace

int UPDATE_CountSha256(int fd, std::span<unsigned char, kDigestSize> digest, EqualChunks* equal) {
    return FoldPackageDigest(fd, digest, false, nullptr, equal);
}

int CountDigestWithoutDigSig(int fd, std::span<unsigned char, kDigestSize> digest,
                             EqualChunks* equal) {
    return FoldPackageDigest(fd, digest, true, nullptr, equal);
}

// Frees the libcrypto state of the calling thread only, so it has to run on the thread that did
// the hashing, after its last libcrypto call.
void ReleaseThreadCryptoState() {
    OPENSSL_thread_stop();
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(ctx_);
}

bool Sha256Stream::Update(std::span<const unsigned char> bytes) {
    ok_ = ok_ && (bytes.empty() || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1);
    return ok_;
}

bool Sha256Stream::Finish(std::span<unsigned char, kDigestSize> digest) {
    unsigned int out_len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_, digest.data(), &out_len) == 1 && out_len == kDigestSize;
    return ok_;
}

int CountFileSha256(int fd, std::span<unsigned char, kDigestSize> digest) {
    auto buffer = AllocChunk(kCopyChunkSize);
    Sha256Stream sha;
    if (fd < 0 || buffer == nullptr) {
        return -1;
    }
    for (off_t offset = 0;;) {
        const ssize_t n = PreadFull(fd, buffer.get(), kCopyChunkSize, offset);
        if (n < 0 || !sha.Update({buffer.get(), static_cast<size_t>(n)})) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        offset += n;
    }
    return sha.Finish(digest) ? 0 : -1;
}

int UPDATE_CheckDigSig(const char* package_path, std::span<const unsigned char> expected,
                       const KnownDigest* known) {
    // The field is zeroed in the file itself, hence read-write.
    UniqueFd fd(::open(package_path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        LOG_LINE(kMsgSigOpenFailed);
        return -3;
    }
    // Taken before the zeroing below touches the file.
    struct stat st {};
    const bool digest_known =
        known != nullptr && ::fstat(fd.get(), &st) == 0 && SameFile(*known, st);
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
    EqualChunks equal;
    if (ret == 0) {
        LOG_LINE(kMsgShaStart);
        if (digest_known) {
            result = known->Digest;
            equal = known->Equal;
        } else if (UPDATE_CountSha256(fd.get(), result, &equal) != 0) {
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
    if (equal.Found) {
        LOG_AND_PRINT(kMsgEqualChunks, equal.First, equal.Second);
        return -1;
    }
    if (expected.size() < kDigestSize ||
        !std::equal(result.begin(), result.end(), expected.begin())) {
        LOG_LINE(kMsgDigestDiffers);
        return -1;
    }
    LOG_LINE(kMsgDigestEqual);
    return 0;
}
