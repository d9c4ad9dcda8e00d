// The aes_decrypt applet: decrypts one region of a file in place with the key
// taken from a record of a key file. Console only (PRINT_ONLY); it never logs.
#include "package/aes_decrypt.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "package/region_cipher.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

// Parses the command line, reads one 64-byte key record, folds it into a working key and passes an
// open descriptor, a byte range and a stride to CryptRegion. AesDecryptMain runs these steps in
// order and stops at the first failure. The target is opened only after the key is in hand, so a
// bad command line or key file leaves it untouched. Number, ScanWords and ReadKeyRecord serve that
// path, and KeyMaterial keeps the key bytes in one place that is wiped on return.
constexpr char kMsgDecodeFailed[] = "DecodePara failed.";
constexpr char kMsgOpenFailed[] = "open file %s failed! \n";
constexpr char kMsgKeyReadFailed[] = "read key file %s failed! \n";
constexpr char kMsgReadFailed[] = "read file %s failed! \n";
constexpr char kMsgWriteFailed[] = "write file %s failed! ulWriteLen = %ld \n";
constexpr char kMsgSampleWriteFailed[] = "write file %s failed! ulSampleWriteLen = %ld \n";
constexpr char kMsgCompleted[] = "File %s dec completed. Total of %lld bytes were processed! \n";

constexpr int kWordCount = 12;
constexpr int kFailed = -1;  // exit status 255

// Stores the option values; false when the path does not fit its field (a cut
// path would name another file).
bool ScanWords(char** words, DecodePara& para) {
    // Stopping one short of the last word means words[i + 1] exists for every option. A known
    // option uses up two words through the extra increment below, so its value is not itself read
    // as an option; an unknown word moves the scan on by one.
    for (int i = 0; i + 1 < kWordCount; ++i) {
        const std::string_view word = words[i];
        const char* value = words[i + 1];
        if (word == "-f") {
            // Equality is refused too, because the field needs a byte for the terminator: 255
            // characters fit in 256, 256 do not.
            if (std::string_view(value).size() >= para.File.size()) {
                return false;
            }
            CopyField(para.File, value);
        } else if (word == "-s") {
            CopyField(para.Start, value);
        } else if (word == "-L") {
            CopyField(para.Length, value);
        } else if (word == "-S") {
            CopyField(para.Stride, value);
        } else if (word == "-K") {
            // Only the pointer is kept, so the argv strings must outlive para.
            para.KeyFile = value;
        } else if (word == "-p") {
            CopyField(para.KeyOffset, value);
        } else {
            continue;
        }
        ++i;
    }
    return true;
}

// Decimal text converted like atoi: no number gives 0.
int64_t Number(const std::array<char, 128>& text) {
    // Parsing stops at the first non-digit, so "12abc" gives 12. Values out of range saturate at
    // the int64_t limits and then meet the caller's range check.
    return std::strtoll(text.data(), nullptr, 10);
}

// The 64-byte record at offset, read whole or not at all.
bool ReadKeyRecord(const char* path, int64_t offset, KeyRecord& record) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        PRINT_ONLY(kMsgOpenFailed, path);
        return false;
    }
    if (PreadFull(fd.get(), record.data(), record.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(record.size())) {
        PRINT_ONLY(kMsgKeyReadFailed, path);
        return false;
    }
    return true;
}

// Zeroes the key material however the applet ends.
struct KeyMaterial {
    KeyRecord Record{};
    WorkingKey Key{};
    KeyMaterial() = default;
    KeyMaterial(const KeyMaterial&) = delete;
    KeyMaterial& operator=(const KeyMaterial&) = delete;
    // explicit_bzero is used because a plain memset of a dying object may be optimized away.
    // Copying is deleted so that no second, unwiped instance can exist.
    ~KeyMaterial() { explicit_bzero(this, sizeof *this); }
};

}  // namespace

int ParseAesDecryptArgs(int argc, char** argv, DecodePara& para, DecodeRegion& region) {
    // The count is tested first because ScanWords reads twelve words without looking at argc.
    if (argc - 1 != kWordCount || !ScanWords(argv + 1, para)) {
        PRINT_ONLY(kMsgDecodeFailed);
        return kFailed;
    }
    if (para.KeyFile == nullptr) {
        return kFailed;
    }
    // An option that was not given leaves its field empty, which converts to 0: start at the
    // beginning, run to the end of the file, contiguous blocks.
    region.KeyOffset = Number(para.KeyOffset);
    region.Start = Number(para.Start);
    region.Length = Number(para.Length);
    // Limited to UINT32_MAX below because AesDecryptMain narrows it to uint32_t for CryptRegion.
    region.Stride = Number(para.Stride);
    // The region's end, start + length, must itself be a file offset.
    if (region.KeyOffset < 0 || region.Start < 0 || region.Length < 0 || region.Stride < 0 ||
        region.Stride > UINT32_MAX || region.Length > INT64_MAX - region.Start) {
        PRINT_ONLY(kMsgDecodeFailed);
        return kFailed;
    }
    return 0;
}

int AesDecryptMain(int argc, char** argv) {
    DecodePara para;
    DecodeRegion region;
    if (ParseAesDecryptArgs(argc, argv, para, region) != 0) {
        return kFailed;
    }
    const int64_t key_offset = region.KeyOffset;
    const int64_t start = region.Start;
    int64_t length = region.Length;
    const int64_t stride = region.Stride;

    // Declared before the record is read, so a failed read is wiped as well.
    KeyMaterial keys;
    if (!ReadKeyRecord(para.KeyFile, key_offset, keys.Record)) {
        return kFailed;
    }
    keys.Key = FoldKeyRecord(keys.Record);

    const char* path = para.File.data();
    UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        PRINT_ONLY(kMsgOpenFailed, path);
        return kFailed;
    }
    // With a 1000-byte file and a start of 200, length becomes 800 and the region ends at 1000.
    if (length == 0) {
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) {
            PRINT_ONLY(kMsgReadFailed, path);
            return kFailed;
        }
        length = static_cast<int64_t>(st.st_size) - start;
    }

    const RegionResult r =
        CryptRegion(fd.get(), start, start + length, static_cast<uint32_t>(stride), keys.Key,
                    CipherDirection::kDecrypt);
    // Status -5 is reported as a read failure; every other nonzero status is reported as a write
    // failure, with the count in r.Written.
    if (r.Status == -5) {
        PRINT_ONLY(kMsgReadFailed, path);
        return kFailed;
    }
    if (r.Status != 0) {
        if (stride == 0) {
            PRINT_ONLY(kMsgWriteFailed, path, r.Written);
        } else {
            PRINT_ONLY(kMsgSampleWriteFailed, path, r.Written);
        }
        return kFailed;
    }
    // The length printed is the span of the region. In stride mode only some of its bytes belong
    // to cipher blocks.
    PRINT_ONLY(kMsgCompleted, path, static_cast<long long>(length));
    return 0;
}
