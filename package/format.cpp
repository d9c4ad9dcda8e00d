#include "package/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "format";

namespace {

constexpr mode_t kToolMode = 0700;  // the extracted tool runs as stage 2

constexpr char kMsgTableOpenFailed[] = "Get patifition failed. BinFile:%s\n";
constexpr char kMsgTableSeekFailed[] = "lseek image file failed. BinFile:%s\n";
constexpr char kMsgTableCountFailed[] = "Read image file failed. BinFile:%s\n";
constexpr char kMsgSubImageCount[] = "sub image count %lu\n";
constexpr char kMsgTableAllocFailed[] = "malloc pstFileStruct failed.";
constexpr char kMsgTableReadFailed[] = "Read image file failed.";

constexpr char kMsgBufferAllocFailed[] = "malloc head memery failed!";
constexpr char kMsgUnpackOpenFailed[] = "Get Binfile: %s failed\n";
constexpr char kMsgUnpackSeekFailed[] = "lseek image file failed. BinFile:%s\n";
constexpr char kMsgUnpackCreateFailed[] = "open pszUnpackFileName file:%s. fail\n";
constexpr char kMsgUnpackReadFailed[] = "read bin file fail";
constexpr char kMsgUnpackWriteFailed[] = "write new file fail";

constexpr char kMsgRelocate[] = "replace update ......\n";
constexpr char kMsgRelocateEntry[] =
    "read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n";
constexpr char kMsgRelocateFailed[] = "unpack update to %s failed.\n";

constexpr char kMsgBinDirNoName[] = "update invalid bin file %s (no %s).\n";
constexpr char kMsgBinDirTooLong[] = "update invalid bin file %s (unexpected size %u, max %u).\n";

const SubImageEntry kAbsentEntry{};

template <size_t N>
void CopyCut(std::array<char, N>& dst, std::string_view field, size_t keep) {
    CopyField(dst, field.substr(0, keep));
}

}  // namespace

const SubImageEntry& SubImageTable::Entry(uint32_t index) const {
    if (Entries == nullptr || index >= StoredCount) {
        return kAbsentEntry;
    }
    return Entries[index];
}

uint32_t ParseHeadCrc(std::string_view text) {
    const std::string digits(text.substr(0, kHeadCrcChars));
    return static_cast<uint32_t>(std::strtoll(digits.c_str(), nullptr, 10));
}

VersionFields SplitVersionText(std::span<const char> version_text) {
    VersionFields f;
    std::string_view rest = FieldText(version_text);
    // A text that fills its whole area reads as if its last byte were NUL.
    if (!version_text.empty() && rest.size() == version_text.size()) {
        rest.remove_suffix(1);
    }
    // Missing fields read as empty texts (never as null views).
    std::array<std::string_view, 6> fields;
    fields.fill(std::string_view(""));
    int count = 0;
    while (count < 6) {
        const size_t sep = rest.find(kVersionFieldSeparator);
        fields[static_cast<size_t>(count)] = rest.substr(0, sep);
        ++count;
        if (sep == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sep + 1);
    }
    f.FieldCount = count;
    CopyCut(f.InnerVersion, fields[0], kInnerVersionChars);
    CopyCut(f.Field1, fields[1], kField1Chars);
    CopyCut(f.PubVersion, fields[2], kPubVersionChars);
    CopyCut(f.HeadCrcText, fields[3], kHeadCrcChars);
    CopyCut(f.Field4, fields[4], kField4Chars);
    CopyCut(f.EncryptFlag, fields[5], kEncryptFlagChars);
    f.HeadCrc = ParseHeadCrc(FieldText(f.HeadCrcText));
    return f;
}

std::array<char, kKeyTextChars + 1> BuildKeyText(const VersionFields& fields) {
    std::string joined(FieldText(fields.InnerVersion));
    joined += FieldText(fields.PubVersion);
    joined += FieldText(fields.Field4);
    std::array<char, kKeyTextChars + 1> key{};
    CopyField(key, joined);
    return key;
}

bool IsEncryptFlag(std::string_view flag) {
    return flag == kEncryptMark;
}

SubImageTable UPDATE_GetSubImageTable(const char* package_path) {
    UniqueFd fd(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        LOG_AND_PRINT(kMsgTableOpenFailed, package_path);
        return {};
    }
    if (::lseek(fd.get(), static_cast<off_t>(kSubImageCountOffset), SEEK_SET) < 0) {
        LOG_AND_PRINT(kMsgTableSeekFailed, package_path);
        return {};
    }
    uint32_t count = 0;
    // A head that ends inside the count reads as a count of 0.
    if (ReadFull(fd.get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count) ||
        count == 0) {
        LOG_AND_PRINT(kMsgTableCountFailed, package_path);
        return {};
    }
    LOG_AND_PRINT(kMsgSubImageCount, static_cast<unsigned long>(count));

    // Entries past the end of the file read as zero, so only those the file
    // holds are stored: a damaged count must not make the tool claim (and
    // zero) memory for a table the package cannot contain.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        LOG_AND_PRINT(kMsgTableReadFailed);
        return {};
    }
    const uint64_t file_table_bytes = st.st_size > static_cast<off_t>(kSubImageTableOffset)
                                          ? static_cast<uint64_t>(st.st_size) - kSubImageTableOffset
                                          : 0;
    const uint64_t in_file = (file_table_bytes + kSubImageEntrySize - 1) / kSubImageEntrySize;
    const auto stored = static_cast<uint32_t>(std::min<uint64_t>(count, in_file));
    // stored * 144 overflows a 32-bit size_t for large tables: refuse those
    // like an allocation failure instead of reading past a short table.
    size_t table_bytes = 0;
    if (__builtin_mul_overflow(size_t{stored}, kSubImageEntrySize, &table_bytes)) {
        LOG_AND_PRINT(kMsgTableAllocFailed);
        return {};
    }
    SubImageTable table;
    table.Entries.reset(new (std::nothrow) SubImageEntry[std::max<uint32_t>(stored, 1)]());
    if (table.Entries == nullptr) {
        LOG_AND_PRINT(kMsgTableAllocFailed);
        return {};
    }
    table.SubImageCount = count;
    table.StoredCount = stored;
    // The count was read right before the table, so the file stands at 2052.
    // A short read leaves the remaining entries zero: images not carried.
    if (ReadFull(fd.get(), table.Entries.get(), table_bytes) < 0) {
        LOG_AND_PRINT(kMsgTableReadFailed);
        return {};
    }
    return table;
}

int UPDATE_UnpackSubImage(const char* package_path, uint32_t file_offset, uint32_t file_length,
                          const char* output_path, mode_t mode, MadeFile* made) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyChunkSize]);
    if (buffer == nullptr) {
        PRINT_ONLY(kMsgBufferAllocFailed);
        return -2;
    }
    UniqueFd in(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!in) {
        LOG_AND_PRINT(kMsgUnpackOpenFailed, package_path);
        return -3;
    }
    if (::lseek(in.get(), static_cast<off_t>(file_offset), SEEK_SET) < 0) {
        LOG_AND_PRINT(kMsgUnpackSeekFailed, package_path);
        return -4;
    }
    UniqueFd out = CreateFreshFile(output_path, mode, made);
    if (!out) {
        LOG_AND_PRINT(kMsgUnpackCreateFailed, output_path);
        return -3;
    }
    size_t wanted = file_length;
    while (wanted > 0) {
        const ssize_t got = ReadFull(in.get(), buffer.get(), std::min(wanted, kCopyChunkSize));
        if (got < 0) {
            LOG_AND_PRINT(kMsgUnpackReadFailed);
            return -5;
        }
        if (got == 0) {
            break;  // the range runs past the end of the package: a shorter copy
        }
        if (WriteFull(out.get(), buffer.get(), static_cast<size_t>(got)) != got) {
            LOG_AND_PRINT(kMsgUnpackWriteFailed);
            return -6;
        }
        wanted -= static_cast<size_t>(got);
    }
    if (out.Close() != 0) {
        LOG_AND_PRINT(kMsgUnpackWriteFailed);
        return -6;
    }
    return 0;
}

int RelocateUpdate(const SubImageEntry& tool_entry, const char* package_path,
                   const char* output_path, MadeFile* made) {
    LOG_LINE(kMsgRelocate);
    const std::string name(FieldText(tool_entry.FileName));
    LOG_LINE(kMsgRelocateEntry, name.c_str(), static_cast<int>(tool_entry.FileLength),
             static_cast<int>(tool_entry.FileOffset), package_path);
    // A new file rather than one written through: the old copy may be
    // running, be a link to a program of the device, or be someone else's.
    const int ret = UPDATE_UnpackSubImage(package_path, tool_entry.FileOffset,
                                          tool_entry.FileLength, output_path, kToolMode, made);
    if (ret != 0) {
        LOG_LINE(kMsgRelocateFailed, output_path);
    }
    return ret;
}

int UPDATE_GetBinDir(const char* package_path, std::span<char, kBinDirSize> bin_dir) {
    // The file's own name, not a directory of that name on the way to it.
    const std::string_view path(package_path);
    const size_t at = path.rfind(device::kPackageName);
    if (at == std::string_view::npos) {
        LOG_AND_PRINT(kMsgBinDirNoName, package_path, device::kPackageName);
        return -1;
    }
    if (at >= kBinDirSize) {
        LOG_AND_PRINT(kMsgBinDirTooLong, package_path, static_cast<unsigned>(at),
                      static_cast<unsigned>(kBinDirSize - 1));
        return -1;
    }
    CopyField(bin_dir, at == 0 ? std::string_view(".") : path.substr(0, at));
    return 0;
}
