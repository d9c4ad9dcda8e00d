// Signed packages changed after signing in ways the package digest does not
// see: a pair of equal chunks replaced by another equal pair (with the CRC
// kept by four chosen bytes), and two chunks swapped. The device refuses
// each, forced or not, and writes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "package/crc32.h"
#include "package/format.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kUsbPackage[] = "/mnt/usb/Program.bin";
constexpr size_t kChunk = kCopyChunkSize;

uint32_t PayloadCrc(const std::string& pkg) {
    return CrcUpdate(0xFFFFFFFFU,
                     {reinterpret_cast<const unsigned char*>(pkg.data()) + kPayloadOffset,
                      pkg.size() - kPayloadOffset});
}

uint32_t HeadCrcOf(const std::string& pkg) {
    PackageHeader head{};
    std::memcpy(&head, pkg.data(), sizeof head);
    return SplitVersionText(head.VersionText).HeadCrc;
}

std::array<unsigned char, kDigestSize> DigestOf(const std::string& path) {
    std::array<unsigned char, kDigestSize> d{};
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(CountDigestWithoutDigSig(fd.get(), d), 0);
    return d;
}

// The first two whole chunks of the file with the same bytes; false if none.
bool FindEqualChunks(const std::string& pkg, size_t& a, size_t& b) {
    const size_t whole = pkg.size() / kChunk;
    for (a = 1; a < whole; ++a) {
        for (b = a + 1; b < whole; ++b) {
            if (pkg.compare(a * kChunk, kChunk, pkg, b * kChunk, kChunk) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Chunks a and b replaced by one other chunk in both places, four of its
// bytes chosen so that the payload keeps the head's CRC. The CRC is linear:
// the four bytes' effect is solved over GF(2).
bool ForgePair(std::string& pkg, size_t a, size_t b) {
    const std::string theirs = testsupport::RandomBytes(kChunk, 91);
    for (size_t at = 0; at + 4 <= kChunk; at += 4) {
        std::string forged = pkg;
        forged.replace(a * kChunk, kChunk, theirs);
        forged.replace(b * kChunk, kChunk, theirs);
        for (size_t k = 0; k < 4; ++k) {
            forged[a * kChunk + at + k] = forged[b * kChunk + at + k] = 0;
        }
        uint32_t want = HeadCrcOf(pkg) ^ PayloadCrc(forged);
        // Columns: the CRC (from a zero register) of one bit set in both copies.
        std::array<uint32_t, 32> column{};
        std::array<uint32_t, 32> combo{};
        std::string zero(pkg.size(), '\0');
        for (unsigned bit = 0; bit < 32; ++bit) {
            const auto mask = static_cast<char>(1u << (bit % 8));
            zero[a * kChunk + at + bit / 8] = zero[b * kChunk + at + bit / 8] = mask;
            column[bit] =
                CrcUpdate(0, {reinterpret_cast<const unsigned char*>(zero.data()) + kPayloadOffset,
                              zero.size() - kPayloadOffset});
            combo[bit] = 1u << bit;
            zero[a * kChunk + at + bit / 8] = zero[b * kChunk + at + bit / 8] = 0;
        }
        // Gaussian elimination, then the combination that gives want.
        uint32_t chosen = 0;
        bool solvable = true;
        for (unsigned row = 0; row < 32 && solvable; ++row) {
            const uint32_t pivot_bit = 1u << (31 - row);
            unsigned p = row;
            while (p < 32 && (column[p] & pivot_bit) == 0) {
                ++p;
            }
            if (p == 32) {
                solvable = false;
                break;
            }
            std::swap(column[row], column[p]);
            std::swap(combo[row], combo[p]);
            for (unsigned r = 0; r < 32; ++r) {
                if (r != row && (column[r] & pivot_bit) != 0) {
                    column[r] ^= column[row];
                    combo[r] ^= combo[row];
                }
            }
            if ((want & pivot_bit) != 0) {
                want ^= column[row];
                chosen ^= combo[row];
            }
        }
        if (!solvable || want != 0) {
            continue;
        }
        for (size_t k = 0; k < 4; ++k) {
            forged[a * kChunk + at + k] = forged[b * kChunk + at + k] =
                static_cast<char>(chosen >> (8 * k));
        }
        pkg = forged;
        return true;
    }
    return false;
}

class ForgedChunks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(300000, 60, 51));
        // A kernel with long padding, as images have: several whole chunks
        // of 0xFF.
        images_->Kernel += std::string(5 * kChunk, '\xFF') + testsupport::RandomBytes(9000, 52);
    }
    static void TearDownTestSuite() { delete images_; }
    static e2e::Images* images_;
};
e2e::Images* ForgedChunks::images_ = nullptr;

TEST_F(ForgedChunks, AreRefusedForcedOrNotWithNothingWritten) {
    e2e::PackageRecipe recipe;
    recipe.Encrypt = false;
    recipe.Key = "";
    struct Case {
        const char* name;
        bool swap;  // else the forged pair
        const char* args;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"forged pair", false, "all -wait", -12, "are equal: the digital signature cannot vouch"},
        {"forged pair, forced", false, "all -force -wait", -12, "are equal"},
        {"forged pair, checked only", false, "all -check", -12, "are equal"},
        {"swapped pair", true, "all -wait", -9, "update check crc failed.\n"},
        {"swapped pair, forced", true, "all -force -wait", -9, "update check crc failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::PrepareDevice();
        e2e::EraseFlash();
        ASSERT_EQ(e2e::BuildPackage(*images_, recipe, kUsbPackage), 0);
        ASSERT_TRUE(e2e::SignPackage(kUsbPackage));
        std::string pkg = ReadFile(kUsbPackage);
        const auto signed_digest = DigestOf(kUsbPackage);
        size_t a = 0;
        size_t b = 0;
        ASSERT_TRUE(FindEqualChunks(pkg, a, b)) << pkg.size() << " " << images_->Kernel.size();
        if (c.swap) {
            // Two different chunks of the kernel trade places.
            b = a;
            a = a - 1;
            ASSERT_NE(pkg.compare(a * kChunk, kChunk, pkg, b * kChunk, kChunk), 0);
            const std::string first = pkg.substr(a * kChunk, kChunk);
            pkg.replace(a * kChunk, kChunk, pkg, b * kChunk, kChunk);
            pkg.replace(b * kChunk, kChunk, first);
        } else {
            ASSERT_TRUE(ForgePair(pkg, a, b));
            ASSERT_EQ(PayloadCrc(pkg), HeadCrcOf(pkg));
        }
        ASSERT_TRUE(WriteFile(kUsbPackage, pkg));
        // The attack is real: the signed digest still holds.
        ASSERT_EQ(DigestOf(kUsbPackage), signed_digest);

        const e2e::Run r = e2e::RunUpdate("-local /mnt/usb " + std::string(c.args));
        EXPECT_EQ(r.Status, c.code & 0xFF) << e2e::OutTail(r);
        EXPECT_NE(r.Out.find(c.message), std::string::npos) << e2e::OutTail(r);
        EXPECT_TRUE(e2e::NoFlashWrite(r.Events)) << r.Events;
        EXPECT_EQ(r.Out.find("update all success!"), std::string::npos) << e2e::OutTail(r);
        EXPECT_FALSE(testsupport::FileExists(device::kRamBusybox)) << "its tool was extracted";
    }
}

}  // namespace
