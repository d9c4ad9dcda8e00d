#pragma once
// The package's two checks: the payload CRC against the head's CRC text, and
// the package digest against the digest signed into DigSig.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "package/crc32.h"
#include "runtime/device.h"

struct evp_md_ctx_st;  // the crypto library's digest context

inline constexpr size_t kDigestSize = 32;
// The expected digest as the run carries it: 32 bytes and a terminating NUL.
using DigestBuffer = std::array<unsigned char, kDigestSize + 1>;
// The largest modulus the DigSig field can hold.
inline constexpr size_t kMaxModulusBytes = 512;

// Two chunks of the package digest with the same bytes (numbered from 0, in
// 256 KiB steps from the file's start). Their two terms cancel out of the
// digest, so it cannot vouch for what stands there: any other equal pair
// gives the same digest. (The digest does not bind the chunks' order either;
// the payload CRC does.)
struct EqualChunks {
    bool Found = false;
    uint32_t First = 0;
    uint32_t Second = 0;
};

// CRC of the payload (offset 4096 to the end) of an open package.
// 0, -2 no memory, -4 seek, -5 read.
int UPDATE_CountCrc(int fd, uint32_t& crc);

// The package digest as one read of a package file found it, for the
// signature check that follows that read: valid only for the same file,
// unchanged since (device, inode, size, modification and change times; the
// change time cannot be set back).
struct KnownDigest {
    bool Valid = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};
    std::array<unsigned char, kDigestSize> Digest{};
    EqualChunks Equal;
};

// 0 when the payload's CRC equals head_crc; -1 when it differs or cannot be
// computed; -3 when the package cannot be opened. With also_digest the same
// read of the package also folds its digest (DigSig read as zeros), so that
// a signature check after it need not read the package again.
int UPDATE_CheckCrc(uint32_t head_crc, const char* package_path,
                    KnownDigest* also_digest = nullptr);

// The expected digest from the 512-byte DigSig field, through the public key
// in key_path. dig_sig needs 512 bytes, digest 33 (32 and a NUL). 0 or -1.
int rsa_decrypt(std::span<const unsigned char> dig_sig, std::span<unsigned char> digest,
                const char* key_path = device::kPublicKeyFile);

// The package digest of an open package file, read from offset 0 as it
// stands (the caller has zeroed DigSig). 0 or -1. equal, when given, receives
// the first pair of equal chunks.
int UPDATE_CountSha256(int fd, std::span<unsigned char, kDigestSize> digest,
                       EqualChunks* equal = nullptr);

// The same digest with the bytes of DigSig read as zeros, the file itself
// left alone (it may be read-only): for the signing and checking host side.
// 0 or -1.
int CountDigestWithoutDigSig(int fd, std::span<unsigned char, kDigestSize> digest,
                             EqualChunks* equal = nullptr);

// Frees what the crypto library keeps per thread (its error queue), which the
// digests and the downloads' TLS share. A thread that used either calls it
// before it signals its end: the process may end right after, while the
// thread's own release at its exit would still be under way.
void ReleaseThreadCryptoState();

// The plain SHA-256 of a whole open file, read from offset 0 as it stands
// (the descriptor's own offset is left alone). 0 or -1.
int CountFileSha256(int fd, std::span<unsigned char, kDigestSize> digest);

// A plain SHA-256 over bytes handed in pieces. Any failure of the crypto
// library (a context not had, an update refused) makes Finish false.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    bool Update(std::span<const unsigned char> bytes);
    bool Finish(std::span<unsigned char, kDigestSize> digest);

  private:
    struct evp_md_ctx_st* ctx_ = nullptr;
    bool ok_ = false;
};

// 0 when the digest of the package with DigSig zeroed equals the first 32
// bytes of expected and no two of its chunks are equal; -1 when it differs,
// cannot be computed or two chunks are equal; -2 no memory,
// -3 cannot open, -4 seek, -5 read, -6 write. The package is left as it was.
// A known digest of this very file, unchanged, stands for the digest pass.
int UPDATE_CheckDigSig(const char* package_path, std::span<const unsigned char> expected,
                       const KnownDigest* known = nullptr);
