// The aes_decrypt applet on plain files: command line, messages, exit status,
// and that it restores what the region walk encrypted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>

#include "package/region_cipher.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

// Whether a shared mapping of a file at 4 GiB shows the file's bytes there.
// A kernel's does; Debian 12's qemu-arm user mode cuts a 32-bit program's
// mapping offset to 32 bits and maps the file's start instead.
bool MapsPastFourGibibytes(const std::string& path) {
    constexpr off_t kAt = off_t{1} << 32;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid() || pwrite(fd.get(), "a", 1, 0) != 1 || pwrite(fd.get(), "b", 1, kAt) != 1) {
        return false;
    }
    void* at = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd.get(), kAt);
    if (at == MAP_FAILED) {
        return false;
    }
    const bool right = *static_cast<const char*>(at) == 'b';
    munmap(at, 4096);
    return right;
}

using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

// Every test gets its own directory with a key file. A typical test writes the data file, encrypts
// a region of it in-process with Encrypt, runs the real tool through Run, and compares the file
// with the plain bytes it began with.
class AesDecryptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("aes_decrypt");
        key_path_ = dir_ + "/keyfac";
        data_path_ = dir_ + "/Program.bin";
        // Two records' worth of key bytes; the record used starts at offset 128.
        key_file_ = testsupport::RandomBytes(384, 99);
        ASSERT_TRUE(WriteFile(key_path_, key_file_, 0600));
    }

    // Copies one key record from the bytes kept in memory and folds it, which gives the key the
    // tool should derive from the same -p offset. The copy is not bounds-checked, so the offset
    // may be at most 384 minus the record size.
    WorkingKey KeyAt(size_t offset) const {
        KeyRecord r;
        std::copy_n(key_file_.begin() + static_cast<long>(offset), r.size(), r.begin());
        return FoldKeyRecord(r);
    }

    // Encrypts [start, end) of the data file as the builder would.
    void Encrypt(int64_t start, int64_t end, uint32_t stride, size_t key_offset) {
        // ASSERT macros need a void function, and a failure here ends Encrypt but not the test
        // that called it. Callers therefore check for themselves that the file changed.
        UniqueFd fd(open(data_path_.c_str(), O_RDWR));
        ASSERT_TRUE(fd.valid());
        WorkingKey key = KeyAt(key_offset);
        ASSERT_EQ(CryptRegion(fd.get(), start, end, stride, key, CipherDirection::kEncrypt).Status,
                  0);
    }

    // The words are pasted into a shell command as they are, so callers quote the paths in them.
    // The result is the exit status, and what the tool printed goes to out.
    int Run(const std::string& words, std::string* out) {
        return RunCommand(ShellQuote(testsupport::ToolPath()) + " aes_decrypt " + words, out);
    }

    std::string dir_, key_path_, data_path_, key_file_;
};

TEST_F(AesDecryptTest, RefusesCommandLinesThatAreNotTwelveWords) {
    ASSERT_TRUE(WriteFile(data_path_, testsupport::RandomBytes(600, 1)));
    const std::string f = ShellQuote(data_path_), k = ShellQuote(key_path_);
    struct Case {
        std::string words;
        std::string output;
    };
    // The first three cases have 11, 13 and 0 words instead of twelve. The later ones have twelve
    // but a bad option or number: a negative start or key offset, a start plus length beyond 2^63
    // - 1, or a length too large for 64 bits. The missing -K is the one case that fails without
    // any message.
    const Case cases[] = {
        {"-f " + f + " -s 0 -L 0 -S 17 -K " + k + " -p", "DecodePara failed.\n"},
        {"-f " + f + " -s 0 -L 0 -S 17 -K " + k + " -p 128 x", "DecodePara failed.\n"},
        {"", "DecodePara failed.\n"},
        {"-f " + f + " -s 0 -L 0 -S 17 -x " + k + " -p 128", ""},  // no -K
        {"-f " + f + " -s -5 -L 0 -S 17 -K " + k + " -p 128", "DecodePara failed.\n"},
        {"-f " + f + " -s 0 -L 0 -S 17 -K " + k + " -p -1", "DecodePara failed.\n"},
        // A region whose end lies beyond the largest file offset.
        {"-f " + f + " -s 9223372036854775807 -L 1 -S 0 -K " + k + " -p 0", "DecodePara failed.\n"},
        {"-f " + f + " -s 8 -L 99999999999999999999 -S 17 -K " + k + " -p 0",
         "DecodePara failed.\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        // An exit status keeps 8 bits, so -1 shows up as 255.
        EXPECT_EQ(Run(c.words, &out), 255) << c.words;
        EXPECT_EQ(out, c.output) << c.words;
    }
    // RandomBytes gives the same bytes for the same size and seed, so the expected content can be
    // made again. One check after the loop covers all the cases, since they share the file.
    EXPECT_EQ(ReadFile(data_path_), testsupport::RandomBytes(600, 1));
}

TEST_F(AesDecryptTest, MissingFilesAndShortKeyRecordsFailWithoutTouchingTheFile) {
    const std::string data = testsupport::RandomBytes(600, 2);
    ASSERT_TRUE(WriteFile(data_path_, data));
    const std::string missing = dir_ + "/none";
    struct Case {
        std::string file, key, offset, output;
    };
    // In the first two cases just one of the two files is missing, and the message must name that
    // one. In the last two both files open, but the key file is too short: with 64-byte records,
    // 320 is the last offset that can be read whole.
    const Case cases[] = {
        {data_path_, missing, "128", "open file " + missing + " failed! \n"},
        {missing, key_path_, "128", "open file " + missing + " failed! \n"},
        // 384-byte key file: a record at 321 or past the end cannot be read whole.
        {data_path_, key_path_, "321", "read key file " + key_path_ + " failed! \n"},
        {data_path_, key_path_, "5000", "read key file " + key_path_ + " failed! \n"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Run("-f " + ShellQuote(c.file) + " -s 0 -L 0 -S 17 -K " + ShellQuote(c.key) +
                          " -p " + c.offset,
                      &out),
                  255);
        EXPECT_EQ(out, c.output);
    }
    EXPECT_EQ(ReadFile(data_path_), data);
}

TEST_F(AesDecryptTest, StrideModeRestoresTheRegionAndReportsItsLength) {
    const std::string plain = testsupport::RandomBytes(20000, 3);
    ASSERT_TRUE(WriteFile(data_path_, plain));
    // The region is 40 groups of 272 bytes (17 blocks of 16) and 100 bytes more, together 10980,
    // which is the -L value below. Start, stride and key offset must match the command line too.
    Encrypt(1000, 1000 + 272 * 40 + 100, 17, 128);
    // If the walk did nothing in either direction, the final comparison would still pass; this
    // rules that out.
    ASSERT_NE(ReadFile(data_path_), plain);
    std::string out;
    // Options in another order than the installer's.
    EXPECT_EQ(Run("-K " + ShellQuote(key_path_) + " -p 128 -S 17 -L 10980 -s 1000 -f " +
                      ShellQuote(data_path_),
                  &out),
              0);
    // The total is the length of the region, including the part of it that stays plain.
    EXPECT_EQ(out,
              "File " + data_path_ + " dec completed. Total of 10980 bytes were processed! \n");
    EXPECT_EQ(ReadFile(data_path_), plain);
}

TEST_F(AesDecryptTest, LengthZeroRunsToTheEndOfTheFile) {
    // Contiguous mode (no -S; two skipped words): every whole block from the
    // start on; the last 7 bytes stay as they are.
    const std::string plain = testsupport::RandomBytes(16 * 50 + 7 + 3, 4);
    ASSERT_TRUE(WriteFile(data_path_, plain));
    // The file has 810 bytes, so the region from 3 to the end has 807: 50 whole blocks and 7 bytes
    // over. Offset 200 is not the start of a record in the key file, and it need not be.
    Encrypt(3, static_cast<int64_t>(plain.size()), 0, 200);
    std::string encrypted = ReadFile(data_path_);
    EXPECT_EQ(encrypted.substr(encrypted.size() - 7), plain.substr(plain.size() - 7));
    std::string out;
    // Leaving out -S and its value would make ten words, so two filler words bring the count back
    // to twelve.
    EXPECT_EQ(Run("-f " + ShellQuote(data_path_) + " -s 3 -L 0 -K " + ShellQuote(key_path_) +
                      " -p 200 skip me",
                  &out),
              0);
    // With -L 0 the message gives the length worked out from the file size, 810 - 3 = 807, and it
    // counts the 7 bytes that were not changed.
    EXPECT_EQ(out, "File " + data_path_ + " dec completed. Total of 807 bytes were processed! \n");
    EXPECT_EQ(ReadFile(data_path_), plain);
}

TEST_F(AesDecryptTest, ContiguousRegionOfTwentyBytesDecryptsOneBlock) {
    const std::string data = testsupport::RandomBytes(64, 5);
    ASSERT_TRUE(WriteFile(data_path_, data));
    std::string out;
    EXPECT_EQ(Run("-f " + ShellQuote(data_path_) + " -s 8 -L 20 -S 0 -K " + ShellQuote(key_path_) +
                      " -p 0",
                  &out),
              0);
    const std::string after = ReadFile(data_path_);
    // Nothing was encrypted beforehand, so the test looks at which bytes change. Of the 20 bytes
    // from offset 8 one block of 16 is whole, so bytes 8 to 23 change, while the 4 left over and
    // the rest of the file stay.
    EXPECT_EQ(after.substr(0, 8), data.substr(0, 8));
    EXPECT_NE(after.substr(8, 16), data.substr(8, 16));
    EXPECT_EQ(after.substr(24), data.substr(24));
}

TEST_F(AesDecryptTest, RegionsBeyondFourGibibytesAndTheirLengthsStayWhole) {
    // A sparse file whose last kilobyte lies past 4 GiB: an offset cut to 32
    // bits (the recorder's off_t and long) would work on the file's start.
    constexpr int64_t kBase = int64_t{1} << 32;
    if (!MapsPastFourGibibytes(data_path_)) {
        GTEST_SKIP() << "this system's mappings past 4 GiB miss (an emulator's user mode); "
                        "the region walk maps its windows, so only a kernel can judge this";
    }
    const std::string head = testsupport::RandomBytes(1024, 6);
    const std::string tail = testsupport::RandomBytes(1024, 7);
    const auto tail_at = [&] {
        std::string got(tail.size(), '\0');
        UniqueFd fd(open(data_path_.c_str(), O_RDONLY));
        EXPECT_EQ(pread(fd.get(), got.data(), got.size(), kBase), static_cast<ssize_t>(got.size()));
        return got;
    };
    struct Case {
        uint32_t stride;
        int64_t length;
    };
    for (const Case c : {Case{0, 32}, Case{17, 544}}) {
        ASSERT_TRUE(WriteFile(data_path_, head));
        {
            UniqueFd fd(open(data_path_.c_str(), O_WRONLY));
            ASSERT_EQ(pwrite(fd.get(), tail.data(), tail.size(), kBase),
                      static_cast<ssize_t>(tail.size()));
        }
        Encrypt(kBase + 16, kBase + 16 + c.length, c.stride, 128);
        ASSERT_NE(tail_at(), tail) << c.stride;
        std::string out;
        EXPECT_EQ(Run("-f " + ShellQuote(data_path_) + " -s " + std::to_string(kBase + 16) +
                          " -L " + std::to_string(c.length) + " -S " + std::to_string(c.stride) +
                          " -K " + ShellQuote(key_path_) + " -p 128",
                      &out),
                  0);
        EXPECT_EQ(out, "File " + data_path_ + " dec completed. Total of " +
                           std::to_string(c.length) + " bytes were processed! \n");
        EXPECT_EQ(tail_at(), tail) << c.stride;
        std::string start(head.size(), '\0');
        UniqueFd fd(open(data_path_.c_str(), O_RDONLY));
        ASSERT_EQ(pread(fd.get(), start.data(), start.size(), 0),
                  static_cast<ssize_t>(start.size()));
        EXPECT_EQ(start, head) << c.stride;
    }
    // A length past 32 bits is reported as given (the region ends with the file).
    std::string out;
    const int64_t end = kBase + static_cast<int64_t>(tail.size());
    EXPECT_EQ(Run("-f " + ShellQuote(data_path_) + " -s " + std::to_string(end) +
                      " -L 4294967312 -S 0 -K " + ShellQuote(key_path_) + " -p 128",
                  &out),
              0);
    EXPECT_EQ(
        out, "File " + data_path_ + " dec completed. Total of 4294967312 bytes were processed! \n");
}

}  // namespace
