/*
 * Makes RSA key pairs, signs packages in place, and identifies a public key by the SHA-256 of its
 * modulus. Generation and signing each hold one KeySession, which must be seeded before its
 * generator is used; both print their own errors, while the fingerprint hands its reason back to
 * the caller. Signing bounds the key, takes the package digest and refuses a package with two
 * equal chunks before it writes the signature field. The public file written beside a new private
 * key has the N line that the fingerprint reads.
 */
#include "tools/pkgtool/keys.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "package/format.h"
#include "package/integrity.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "tools/pkgtool/report.h"

namespace {

// The sub-images that bytes [from, to) of the package overlap, or the head
// or the space between images.
std::string PartsOfRange(const SubImageTable& table, uint64_t from, uint64_t to) {
    std::string names;
    auto add = [&names](std::string_view name) {
        names += names.empty() ? "" : ", ";
        names += name;
    };
    // The range can begin in the head and run on into images, so the loop below still runs after
    // this match.
    if (from < kPayloadOffset) {
        add("the head");
    }
    for (uint32_t i = 0; table && i < table.SubImageCount; ++i) {
        const SubImageEntry& e = table.Entry(i);
        const uint64_t start = e.FileOffset;
        // Half-open ranges overlap when each starts before the other ends: an image of 50 bytes at
        // 100 is hit by [149, 200) but not by [150, 200). An empty image inside the range would
        // pass that test too, so length 0 is ruled out first.
        if (e.FileLength != 0 && start < to && from < start + e.FileLength) {
            add(FieldText(e.FileName));
        }
    }
    // Also the answer when the table cannot be used and the range lies past the head.
    return names.empty() ? "no image" : names;
}

// Mixed into the generator's seed beside the entropy; it need not be secret.
constexpr char kPersonalisation[] = "pkgtool";
constexpr unsigned kMinKeyBits = 1024;
// Derived from the byte limit that also sizes the buffer in PkgKeyFingerprint, so a modulus
// generated here fits there.
constexpr unsigned kMaxKeyBits = kMaxModulusBytes * 8;
constexpr int kPublicExponent = 65537;

// Random generator and key context, freed on every path.
struct KeySession {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context pk;
    // All three contexts are initialised before anything can fail, so the destructor may free them
    // even when Seed was not called or failed.
    KeySession() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_pk_init(&pk);
    }
    // A copy would free the same mbedtls allocations a second time.
    KeySession(const KeySession&) = delete;
    KeySession& operator=(const KeySession&) = delete;
    ~KeySession() {
        mbedtls_pk_free(&pk);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    // The generator keeps a pointer to the entropy context for later reseeding, so the two must
    // live equally long; keeping them in one object ensures that.
    bool Seed() {
        return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                     reinterpret_cast<const unsigned char*>(kPersonalisation),
                                     std::strlen(kPersonalisation)) == 0;
    }
};

bool WritePublicKey(const mbedtls_rsa_context& rsa, const std::string& path) {
    UniqueFile f(std::fopen(path.c_str(), "we"));
    if (!f) {
        return false;
    }
    // The device takes the final run of hex digits of each line.
    if (mbedtls_mpi_write_file("N = ", &rsa.N, 16, f.get()) != 0 ||
        mbedtls_mpi_write_file("E = ", &rsa.E, 16, f.get()) != 0) {
        return false;
    }
    // Buffered text may reach the disk only on closing, so a full disk can first show here.
    return f.Close() == 0;
}

}  // namespace

int PkgGenerateKey(unsigned bits, const char* name) {
    // The modulus must fill whole bytes: 1028 bits, for one, is refused because 4 bits are left
    // over.
    if (bits < kMinKeyBits || bits > kMaxKeyBits || bits % 8 != 0) {
        std::fprintf(stderr, "pkgtool: key size must be a multiple of 8 from %u to %u bits\n",
                     kMinKeyBits, kMaxKeyBits);
        return -1;
    }
    KeySession s;
    // The setup gives the blank context an RSA key to fill; mbedtls_pk_rsa below needs it.
    if (!s.Seed() || mbedtls_pk_setup(&s.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0) {
        std::fprintf(stderr, "pkgtool: cannot set up key generation\n");
        return -1;
    }
    // Borrowed from the session: it stays valid until s is destroyed and must not be freed here.
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(s.pk);
    if (mbedtls_rsa_gen_key(rsa, mbedtls_ctr_drbg_random, &s.drbg, bits, kPublicExponent) != 0) {
        std::fprintf(stderr, "pkgtool: key generation failed\n");
        return -1;
    }
    std::array<unsigned char, 16000> pem{};
    if (mbedtls_pk_write_key_pem(&s.pk, pem.data(), pem.size()) != 0) {
        std::fprintf(stderr, "pkgtool: cannot encode the private key\n");
        return -1;
    }
    // O_EXCL protects an existing private key, and it also means that the unlink calls below
    // remove a file this call created. The mode is given at creation, so the key is not readable
    // by others even for a moment.
    UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        std::fprintf(stderr, "pkgtool: cannot create %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    const size_t pem_len = std::strlen(reinterpret_cast<char*>(pem.data()));
    const bool written = WriteFull(fd.get(), pem.data(), pem_len) == static_cast<ssize_t>(pem_len);
    // Wiped before the result is tested, so a failed write is covered as well; unlike a plain
    // memset, this call is not optimised away.
    mbedtls_platform_zeroize(pem.data(), pem.size());
    if (!written || fd.Close() != 0) {
        std::fprintf(stderr, "pkgtool: cannot write %s\n", name);
        ::unlink(name);
        return -1;
    }
    const std::string pub = std::string(name) + ".pub";
    if (!WritePublicKey(*rsa, pub)) {
        std::fprintf(stderr, "pkgtool: cannot write %s\n", pub.c_str());
        ::unlink(pub.c_str());
        ::unlink(name);  // a key pair or nothing
        return -1;
    }
    return 0;
}

// Reads the package's table afresh to turn chunk numbers into image names. The two chunk numbers
// must differ, because the loop tells the first from the second by value when it picks the opening
// bracket or the comma.
std::string PkgEqualChunksText(const char* package_path, const EqualChunks& equal) {
    const SubImageTable table = PkgReadTable(package_path);
    std::string text = "chunks " + std::to_string(equal.First) + " and " +
                       std::to_string(equal.Second) + " are equal";
    for (const uint32_t chunk : {equal.First, equal.Second}) {
        // Widened before multiplying, so an offset past 4 GiB does not wrap. Chunk 3 covers 3 to 4
        // chunk sizes; the end is exclusive here, and the text prints the last byte, hence the -
        // 1.
        const uint64_t from = uint64_t{chunk} * kCopyChunkSize;
        const uint64_t to = from + kCopyChunkSize;
        text += (chunk == equal.First ? " (bytes " : ", bytes ") + std::to_string(from) + " to " +
                std::to_string(to - 1) + " in " + PartsOfRange(table, from, to);
    }
    return text + ")";
}

int PkgSignPackage(const char* package_path, const char* private_key_path) {
    // The private key operation uses the generator for blinding, so signing needs a seeded session
    // too.
    KeySession s;
    if (!s.Seed()) {
        std::fprintf(stderr, "pkgtool: cannot seed the random generator\n");
        return -1;
    }
    // Opened just to report the system's reason, such as a missing file; the parser below gives
    // one message for every failure. The descriptor is closed again when the if statement ends.
    if (UniqueFd key(::open(private_key_path, O_RDONLY | O_CLOEXEC)); !key) {
        std::fprintf(stderr, "pkgtool: cannot open the private key %s: %s\n", private_key_path,
                     std::strerror(errno));
        return -1;
    }
    // No password is passed, so an encrypted key fails here. The type is checked after parsing
    // because a key of another kind, such as an elliptic curve one, can parse well.
    if (mbedtls_pk_parse_keyfile(&s.pk, private_key_path, nullptr) != 0 ||
        mbedtls_pk_get_type(&s.pk) != MBEDTLS_PK_RSA) {
        std::fprintf(stderr,
                     "pkgtool: %s is not an RSA private key (keygen writes one: NAME, beside "
                     "NAME.pub)\n",
                     private_key_path);
        return -1;
    }
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(s.pk);
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V15, 0);
    const size_t key_len = mbedtls_rsa_get_len(rsa);
    // A signature is as long as the modulus, and the signing call is not told the size of field,
    // so a longer key would write past its end.
    if (key_len > kDigSigSize) {
        std::fprintf(stderr, "pkgtool: the key's modulus is longer than %zu bytes\n", kDigSigSize);
        return -1;
    }

    UniqueFd fd(::open(package_path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "pkgtool: cannot open %s: %s\n", package_path, std::strerror(errno));
        return -1;
    }
    // The digest is taken with the field read as zeros, as the device does.
    std::array<unsigned char, kDigestSize> digest{};
    EqualChunks equal;
    // Since the old field does not count, a package that already has a signature can be signed
    // again.
    if (CountDigestWithoutDigSig(fd.get(), digest, &equal) != 0) {
        std::fprintf(stderr, "pkgtool: cannot read %s\n", package_path);
        return -1;
    }
    // Two equal chunks cancel out of the digest: a signature would vouch for
    // any other equal pair in their place, and the device refuses it.
    if (equal.Found) {
        std::fprintf(stderr,
                     "pkgtool: refused to sign: %s; the digest cannot vouch for two equal "
                     "chunks (encrypt the package, or trim or vary the padding)\n",
                     PkgEqualChunksText(package_path, equal).c_str());
        return -1;
    }
    // Starts as zeros because a shorter key fills only the front: a 1024-bit key writes 128 bytes
    // and any after them stay zero.
    std::array<unsigned char, kDigSigSize> field{};
    // With MBEDTLS_MD_NONE the bare digest is padded and signed without a hash identifier, so the
    // length is passed explicitly and the verifier must expect the same form.
    const int ret = mbedtls_rsa_pkcs1_sign(
        rsa, mbedtls_ctr_drbg_random, &s.drbg, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
        static_cast<unsigned>(digest.size()), digest.data(), field.data());
    if (ret != 0) {
        std::fprintf(stderr, "pkgtool: signing failed (%d)\n", ret);
        return -1;
    }
    // This is the first change to the package; every refusal above leaves it as it was. The write
    // covers the whole field, so no bytes of a longer earlier signature remain.
    if (PwriteFull(fd.get(), field.data(), field.size(), static_cast<off_t>(kDigSigOffset)) !=
            static_cast<ssize_t>(field.size()) ||
        fd.Close() != 0) {
        std::fprintf(stderr, "pkgtool: cannot write %s: %s\n", package_path, std::strerror(errno));
        return -1;
    }
    return 0;
}

// The modulus alone is digested; the E line is not read. An empty result goes with a reason in
// why.
std::string PkgKeyFingerprint(const char* public_key_path, std::string& why) {
    UniqueFile f(std::fopen(public_key_path, "re"));
    if (!f) {
        why = std::string("cannot open ") + public_key_path + ": " + std::strerror(errno);
        return {};
    }
    std::array<char, 4096> line{};
    std::string n_hex;
    bool pem = false;
    while (std::fgets(line.data(), static_cast<int>(line.size()), f.get()) != nullptr) {
        const std::string_view l(line.data());
        // Used just to choose the clearer message when no N line turns up.
        pem = pem || l.starts_with("-----BEGIN");
        if (l.starts_with("N = ")) {
            n_hex = std::string(l.substr(4));
            // Line ends, LF or CRLF, must go because the number reader accepts nothing but hex
            // digits.
            while (!n_hex.empty() && (n_hex.back() == '\n' || n_hex.back() == '\r')) {
                n_hex.pop_back();
            }
        }
    }
    mbedtls_mpi n;
    mbedtls_mpi_init(&n);
    std::array<unsigned char, kMaxModulusBytes> bytes{};
    // Zero stands for no usable key, whether the N line is missing, is not hex, is zero or is too
    // long, so one test below handles them all.
    size_t len = 0;
    if (!n_hex.empty() && mbedtls_mpi_read_string(&n, 16, n_hex.c_str()) == 0) {
        // The size leaves out leading zero bytes, so \"00C5\" and \"C5\" give the same
        // fingerprint.
        len = mbedtls_mpi_size(&n);
        if (len == 0 || len > bytes.size() ||
            mbedtls_mpi_write_binary(&n, bytes.data(), len) != 0) {
            len = 0;
        }
    }
    mbedtls_mpi_free(&n);
    if (len == 0) {
        why = std::string(public_key_path) +
              (pem ? " is a PEM key file (a private key?): give the public key file keygen wrote "
                     "beside it, NAME.pub"
                   : " holds no public key of the device's form (the lines \"N = HEX\" and "
                     "\"E = HEX\" keygen writes into NAME.pub)");
        return {};
    }
    std::array<unsigned char, 32> digest{};
    // The final 0 selects SHA-256 rather than SHA-224.
    if (mbedtls_sha256_ret(bytes.data(), len, digest.data(), 0) != 0) {
        why = "cannot take the key's digest";
        return {};
    }
    std::string out = "SHA256:";
    for (const unsigned char b : digest) {
        char hex[3];
        // Two digits per byte keep the leading zero, 10 becoming \"0a\", so the text has a fixed
        // length of 7 + 64 = 71 characters.
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}
