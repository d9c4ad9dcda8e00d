// The public key file reader and the signature block it opens. Input: the
// key file's text followed by the 512 bytes of a DigSig field.
#include <array>
#include <cstring>

#include "package/format.h"
#include "package/integrity.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096 + kDigSigSize) {
        return 0;
    }
    const size_t key_size = size > kDigSigSize ? size - kDigSigSize : 0;
    std::array<unsigned char, kDigSigSize> dig_sig{};
    std::memcpy(dig_sig.data(), data + key_size, size - key_size);
    const fuzz::MemFile key(fuzz::Bytes(data, key_size));

    DigestBuffer digest{};
    const int rc = rsa_decrypt(dig_sig, digest, key.path());
    FUZZ_CHECK(rc == 0 || rc == -1);
    return 0;
}
