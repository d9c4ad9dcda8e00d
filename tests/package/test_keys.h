#pragma once
// RSA key pairs made with mbedTLS directly, so that the signature tests do not
// depend on the package builder's signing code.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "package/format.h"

namespace testpkg {

class TestKey {
  public:
    explicit TestKey(unsigned bits = 1024) {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0);
        ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
              mbedtls_rsa_gen_key(&rsa_, mbedtls_ctr_drbg_random, &drbg_, bits, 65537) == 0;
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    ~TestKey() {
        mbedtls_rsa_free(&rsa_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    bool ok() const { return ok_; }

    // Two lines, "N = <hex>" and "E = <hex>".
    bool WritePublicKey(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            return false;
        }
        mbedtls_mpi n, e;
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        const bool written = mbedtls_rsa_export(&rsa_, &n, nullptr, nullptr, nullptr, &e) == 0 &&
                             mbedtls_mpi_write_file("N = ", &n, 16, f) == 0 &&
                             mbedtls_mpi_write_file("E = ", &e, 16, f) == 0;
        mbedtls_mpi_free(&n);
        mbedtls_mpi_free(&e);
        return std::fclose(f) == 0 && written;
    }

    size_t Bytes() const { return mbedtls_rsa_get_len(&rsa_); }

    // A DigSig field: the private-key operation on a block of Bytes() bytes
    // laid out by the caller; all zero when it fails.
    std::array<unsigned char, kDigSigSize> SignRaw(std::span<const unsigned char> block) {
        std::array<unsigned char, kDigSigSize> sig{};
        if (block.size() != Bytes() || mbedtls_rsa_private(&rsa_, mbedtls_ctr_drbg_random, &drbg_,
                                                           block.data(), sig.data()) != 0) {
            sig.fill(0);
        }
        return sig;
    }

    // A DigSig field: the private-key operation on a type-1 block whose
    // payload is data itself; all zero when signing fails.
    std::array<unsigned char, kDigSigSize> Sign(const unsigned char* data, unsigned int len) {
        std::array<unsigned char, kDigSigSize> sig{};
        if (mbedtls_rsa_pkcs1_sign(&rsa_, mbedtls_ctr_drbg_random, &drbg_, MBEDTLS_RSA_PRIVATE,
                                   MBEDTLS_MD_NONE, len, data, sig.data()) != 0) {
            sig.fill(0);
        }
        return sig;
    }

  private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_rsa_context rsa_;
    bool ok_ = false;
};

}  // namespace testpkg
