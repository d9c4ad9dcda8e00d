// The working key, the stride layout and the in-place region walk, checked
// against a byte-by-byte model of the walk on an in-memory copy of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "package/aes256.h"
#include "package/constants.h"
#include "package/region_cipher.h"
#include "runtime/fd.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

WorkingKey SampleKey() {
    return FoldKeyRecord(BuildKeyTextRecord("PQKDV500R002B01V5.0.2.1extra-field"));
}

void CipherBlock(WorkingKey& key, uint8_t* block, CipherDirection dir) {
    EvolveKey(key);
    Aes256Guard aes;
    std::span<uint8_t, 16> b(block, 16);
    dir == CipherDirection::kDecrypt ? Aes256DecryptBlock(aes.get(), key, b)
                                     : Aes256EncryptBlock(aes.get(), key, b);
}

// The walk as described step by step: one byte per position, an incomplete
// group (or block) left as it is.
void ModelWalk(Bytes& data, int64_t start, int64_t end, int64_t stride, WorkingKey& key,
               CipherDirection dir) {
    const auto size = static_cast<int64_t>(data.size());
    if (stride == 0) {
        for (int64_t pos = start;;) {
            const int64_t n = pos < size ? std::min<int64_t>(16, size - pos) : 0;
            if (pos + n > end || n == 0)
                return;
            if (n == 16)
                CipherBlock(key, &data[static_cast<size_t>(pos)], dir);
            pos += n;
        }
    }
    const auto p = StridePositions(static_cast<uint32_t>(stride));
    for (int64_t s = start;;) {
        const int64_t r = end - s;
        std::array<uint8_t, 16> block{};
        std::array<int64_t, 16> at{};
        int n = 0;
        for (int k = 0; k < 16; ++k) {
            const int64_t pos = s + k * stride + p[static_cast<size_t>(k)];
            if (pos < size) {
                at[static_cast<size_t>(n)] = pos;
                block[static_cast<size_t>(n++)] = data[static_cast<size_t>(pos)];
            }
            if ((k + 1) * stride >= r)
                break;
        }
        if (n == 0)
            return;
        if (n == 16) {
            CipherBlock(key, block.data(), dir);
            for (size_t k = 0; k < 16; ++k) data[static_cast<size_t>(at[k])] = block[k];
        }
        s += n * stride;
        if (s > end)
            return;
    }
}

// The blocks the model's stride walk ciphers, in its order, as they stand.
Bytes ModelGather(const Bytes& data, int64_t start, int64_t end, int64_t stride) {
    Bytes out;
    const auto size = static_cast<int64_t>(data.size());
    const auto p = StridePositions(static_cast<uint32_t>(stride));
    for (int64_t s = start;;) {
        Bytes block;
        for (int k = 0; k < 16; ++k) {
            const int64_t pos = s + k * stride + p[static_cast<size_t>(k)];
            if (pos < size)
                block.push_back(data[static_cast<size_t>(pos)]);
            if ((k + 1) * stride >= end - s)
                break;
        }
        if (block.empty())
            return out;
        if (block.size() == 16)
            out.insert(out.end(), block.begin(), block.end());
        s += static_cast<int64_t>(block.size()) * stride;
        if (s > end)
            return out;
    }
}

class RegionCipherTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testsupport::MakeHostTempDir("region_cipher"); }

    // Runs the walk on a file holding data and returns the file's bytes.
    Bytes WalkFile(const Bytes& data, int64_t start, int64_t end, uint32_t stride, WorkingKey& key,
                   CipherDirection dir, RegionResult* result = nullptr) {
        const std::string path = dir_ + "/region.bin";
        EXPECT_TRUE(testsupport::WriteFile(path, std::string(data.begin(), data.end())));
        {
            UniqueFd fd(open(path.c_str(), O_RDWR));
            EXPECT_TRUE(fd.valid());
            const RegionResult r = CryptRegion(fd.get(), start, end, stride, key, dir);
            if (result)
                *result = r;
            EXPECT_EQ(r.Status, 0);
        }
        const std::string back = testsupport::ReadFile(path);
        return Bytes(back.begin(), back.end());
    }

    std::string dir_;
};

TEST(WorkingKey, FoldOfARecordWithZeroSecondHalfIsItsFirstHalf) {
    KeyRecord r{};
    for (size_t i = 0; i < 32; ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
    const WorkingKey k = FoldKeyRecord(r);
    EXPECT_TRUE(std::equal(k.begin(), k.end(), r.begin()));

    KeyRecord full{};
    full[0] = 0x0F;
    full[63] = 0xF1;
    EXPECT_EQ(FoldKeyRecord(full)[0], 0xFE);
}

TEST(WorkingKey, KeyTextRecordIsFillerWithTheTextOverItsStart) {
    const KeyRecord r = BuildKeyTextRecord("ABC");
    EXPECT_EQ(r[0], 'A');
    EXPECT_EQ(r[2], 'C');
    for (size_t i = 3; i < r.size(); ++i) ASSERT_EQ(r[i], package::kKeyRecordFiller) << i;
    const std::string long_text(80, 'x');
    const KeyRecord cut = BuildKeyTextRecord(long_text);
    for (uint8_t v : cut) ASSERT_EQ(v, 'x');
}

TEST(WorkingKey, EvolveChainsEachByteOnTheOneUpdatedBeforeIt) {
    // Only K[31] set: K[0] takes rotl1 of the old K[31], every later byte the
    // rotated byte just written, and K[31] finally cancels itself.
    WorkingKey k{};
    k[31] = 0x01;
    EvolveKey(k);
    for (size_t j = 0; j < 31; ++j) {
        ASSERT_EQ(k[j], static_cast<uint8_t>(1u << ((j + 1) % 8))) << j;
    }
    EXPECT_EQ(k[31], 0x00);
}

TEST(StrideLayout, PositionsStayBelowTheStride) {
    const auto p17 = StridePositions(17);
    const std::array<uint32_t, 16> expect = {7, 9, 4, 15, 1, 8, 13, 2, 16, 9, 4, 15, 1, 8, 13, 2};
    EXPECT_EQ(p17, expect);
    for (uint32_t s : {1u, 2u, 5u, 16u, 255u, 256u, 100000u}) {
        for (uint32_t v : StridePositions(s)) ASSERT_LT(v, s) << "stride " << s;
    }
}

TEST_F(RegionCipherTest, WalkMatchesTheByteModel) {
    struct Case {
        size_t file_size;
        int64_t start;
        int64_t length;
        uint32_t stride;
    };
    const Case cases[] = {
        {1000, 0, 272, 17},   // one exact group, then the single-byte group
        {1000, 10, 250, 17},  // 15 bytes gathered: nothing
        {1000, 10, 256, 17},  // the last group reaches past the region
        {1000, 3, 272 * 2 + 255, 17},
        {600, 0, 272 * 2 + 40, 17},       // the file ends inside the last group
        {300000, 5, 272 * 1000 + 3, 17},  // more groups than one window holds
        {263000, 0, 262000, 17},          // the file ends in the second window's last group
        {500, 0, 500, 1},
        {5000, 7, 4000, 3},
        {700000, 11, 650000, 20000},  // a group wider than the window
        {1000, 0, 20, 0},             // contiguous: one block, 4 bytes untouched
        {1000, 5, 995, 0},
        {600000, 1, 599990, 0},  // contiguous over several windows
        {100, 0, 200, 0},        // region past the end of the file
        {100, 200, 50, 17},      // region wholly past the end
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.file_size << " start " << c.start
                                          << " length " << c.length << " stride " << c.stride);
        const Bytes data = RandomBytes(c.file_size, seed++);
        Bytes model = data;
        WorkingKey model_key = SampleKey();
        ModelWalk(model, c.start, c.start + c.length, c.stride, model_key,
                  CipherDirection::kDecrypt);
        WorkingKey key = SampleKey();
        const Bytes walked =
            WalkFile(data, c.start, c.start + c.length, c.stride, key, CipherDirection::kDecrypt);
        ASSERT_EQ(walked, model);
        EXPECT_EQ(key, model_key);
    }
}

// The bytes gathered for the decryption's check are exactly those the walk
// ciphers: none past the file's end, no incomplete group.
TEST_F(RegionCipherTest, GatherTakesTheBytesTheWalkCiphers) {
    struct Case {
        size_t file_size;
        int64_t start;
        int64_t length;
        uint32_t stride;
    };
    // The file ends just before the sixteenth byte of the only group.
    const size_t short_by_one = 15 * 17 + StridePositions(17)[15];
    const Case cases[] = {
        {1000, 0, 272, 17},
        {short_by_one, 0, 272, 17},
        {short_by_one + 1, 0, 272, 17},
        {1000, 10, 250, 17},              // 15 bytes: nothing
        {1000, 10, 256, 17},              // the last group reaches past the region
        {600, 0, 272 * 2 + 40, 17},       // the file ends inside the last group
        {2200000, 5, 2100000, 17},        // more groups than one mapping holds
        {2097152 + 300, 0, 2097152, 17},  // the file ends in the second mapping's last group
        {5000, 7, 4000, 3},
        {700000, 11, 650000, 20000},  // a group wider than a page
        {100, 200, 50, 17},           // wholly past the end
    };
    unsigned seed = 40;
    const std::string path = dir_ + "/gather.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.file_size << " start " << c.start
                                          << " length " << c.length << " stride " << c.stride);
        const Bytes data = RandomBytes(c.file_size, seed++);
        ASSERT_TRUE(testsupport::WriteFile(path, std::string(data.begin(), data.end())));
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(fd.valid());
        Bytes got{1, 2, 3};
        ASSERT_EQ(GatherRegion(fd.get(), c.start, c.start + c.length, c.stride, got), 0);
        EXPECT_EQ(got, ModelGather(data, c.start, c.start + c.length, c.stride));
    }
}

TEST_F(RegionCipherTest, OneExactGroupChangesSixteenBytesAndStepsTheKeyOnce) {
    const Bytes data = RandomBytes(1000, 42);
    WorkingKey key = SampleKey();
    WorkingKey once = SampleKey();
    EvolveKey(once);
    const Bytes out = WalkFile(data, 100, 372, 17, key, CipherDirection::kDecrypt);
    size_t changed = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (out[i] != data[i]) {
            ++changed;
            EXPECT_GE(i, 100u);
            EXPECT_LT(i, 372u);
        }
    }
    EXPECT_LE(changed, 16u);
    EXPECT_GE(changed, 14u);  // a decrypted byte may by chance equal the old one
    EXPECT_EQ(key, once);
}

TEST_F(RegionCipherTest, ShortRegionLeavesFileAndKeyAsTheyWere) {
    const Bytes data = RandomBytes(1000, 43);
    WorkingKey key = SampleKey();
    EXPECT_EQ(WalkFile(data, 0, 250, 17, key, CipherDirection::kDecrypt), data);
    EXPECT_EQ(key, SampleKey());
}

TEST_F(RegionCipherTest, EncryptThenDecryptRestoresTheRegion) {
    for (uint32_t stride : {0u, 17u, 20000u}) {
        const Bytes data = RandomBytes(400000, stride + 7);
        WorkingKey enc_key = SampleKey();
        const Bytes enc = WalkFile(data, 9, 399000, stride, enc_key, CipherDirection::kEncrypt);
        ASSERT_NE(enc, data);
        WorkingKey dec_key = SampleKey();
        EXPECT_EQ(WalkFile(enc, 9, 399000, stride, dec_key, CipherDirection::kDecrypt), data)
            << "stride " << stride;
    }
}

TEST_F(RegionCipherTest, FailedReadIsReported) {
    const std::string path = dir_ + "/wo.bin";
    ASSERT_TRUE(testsupport::WriteFile(path, std::string(4096, 'a')));
    UniqueFd fd(open(path.c_str(), O_WRONLY));
    WorkingKey key = SampleKey();
    EXPECT_EQ(CryptRegion(fd.get(), 0, 4096, 17, key, CipherDirection::kDecrypt).Status, -5);
    EXPECT_EQ(CryptRegion(fd.get(), 0, 4096, 0, key, CipherDirection::kDecrypt).Status, -5);
}

TEST_F(RegionCipherTest, FailedWriteIsReported) {
    const std::string path = dir_ + "/ro.bin";
    ASSERT_TRUE(testsupport::WriteFile(path, std::string(4096, 'a')));
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    WorkingKey key = SampleKey();
    const RegionResult r = CryptRegion(fd.get(), 0, 4096, 17, key, CipherDirection::kDecrypt);
    EXPECT_EQ(r.Status, -6);
    EXPECT_EQ(r.Written, 0);
}

// Two jobs at once on overlapping regions whose strided bytes are distinct
// (as the decryption's child processes run): each stores only the bytes it
// gathered, so the file ends as after one job and then the other.
TEST_F(RegionCipherTest, OverlappingJobsAtOnceKeepEachOthersBytes) {
    constexpr int64_t kLength = 2 * 1024 * 1024;
    const auto p = StridePositions(17);
    const int64_t group = 17 * 16;
    // A shift by which no gathered position of one region meets one of the other.
    int64_t shift = 0;
    for (int64_t d = 1; d < group && shift == 0; ++d) {
        bool clash = false;
        for (size_t a = 0; a < 16 && !clash; ++a) {
            for (size_t b = 0; b < 16 && !clash; ++b) {
                clash = (static_cast<int64_t>(a * 17 + p[a]) + d) % group ==
                        static_cast<int64_t>(b * 17 + p[b]);
            }
        }
        shift = clash ? 0 : d;
    }
    ASSERT_NE(shift, 0);
    const int64_t second = group * (kLength / 2 / group) + shift;
    const Bytes data = RandomBytes(static_cast<size_t>(second + kLength + 100), 77);
    Bytes sequential = data;
    WorkingKey k1 = SampleKey();
    ModelWalk(sequential, 0, kLength, 17, k1, CipherDirection::kDecrypt);
    WorkingKey k2 = SampleKey();
    ModelWalk(sequential, second, second + kLength, 17, k2, CipherDirection::kDecrypt);
    const std::string path = dir_ + "/shared.bin";
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(testsupport::WriteFile(path, std::string(data.begin(), data.end())));
        pid_t jobs[2];
        const int64_t starts[2] = {0, second};
        for (int j = 0; j < 2; ++j) {
            jobs[j] = fork();
            if (jobs[j] == 0) {
                UniqueFd fd(open(path.c_str(), O_RDWR));
                WorkingKey key = SampleKey();
                _exit(CryptRegion(fd.get(), starts[j], starts[j] + kLength, 17, key,
                                  CipherDirection::kDecrypt)
                                  .Status == 0
                          ? 0
                          : 1);
            }
        }
        for (const pid_t job : jobs) {
            int status = 0;
            ASSERT_EQ(waitpid(job, &status, 0), job);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const std::string back = testsupport::ReadFile(path);
        ASSERT_TRUE(Bytes(back.begin(), back.end()) == sequential);
    }
}

// A neighbouring job may change these bytes meanwhile: an incomplete group or
// block is never written back, so a read-only file does not even fail.
TEST_F(RegionCipherTest, IncompleteGroupsAreNotWrittenBack) {
    const std::string path = dir_ + "/ro2.bin";
    ASSERT_TRUE(testsupport::WriteFile(path, std::string(4096, 'a')));
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    WorkingKey key = SampleKey();
    EXPECT_EQ(CryptRegion(fd.get(), 100, 350, 17, key, CipherDirection::kDecrypt).Status, 0);
    EXPECT_EQ(CryptRegion(fd.get(), 100, 100, 17, key, CipherDirection::kDecrypt).Status, 0);
    EXPECT_EQ(CryptRegion(fd.get(), 4000, 4200, 17, key, CipherDirection::kDecrypt).Status, 0);
    EXPECT_EQ(CryptRegion(fd.get(), 4090, 4200, 0, key, CipherDirection::kDecrypt).Status, 0);
    EXPECT_EQ(CryptRegion(fd.get(), 0, 15, 0, key, CipherDirection::kDecrypt).Status, 0);
    EXPECT_EQ(key, SampleKey());
}

}  // namespace
