#include "policy/version_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "version_file";

CurrentVersionsRecord CurrentVersions{};

namespace {

constexpr char kOpenVersionFileError[] = "open version file error";
constexpr char kOpenRecordFailed[] = "Open recent update log file %s failed\n";
constexpr char kPreviousLine[] = "Previous Verion: %s\n";
constexpr char kUpgradedLine[] = "Upgraded Verion: %s\n";
constexpr char kDateCommand[] = "date>>/var/runtime/log/update_record.log";
constexpr std::string_view kRecordWord = "Previous";
constexpr int kRecordsKept = 9;
constexpr int kLinesPerRecord = 3;

constexpr size_t kVersionPiece = 127;  // the version file is read in pieces of this size
constexpr size_t kRecordPiece = 1023;  // and the record file in pieces of this size

bool PathExists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// One piece of a line: up to max characters, ending after a line feed when one
// comes first. Returns its length (0 at the end of the file).
size_t ReadPiece(FILE* f, std::span<char> piece) {
    size_t n = 0;
    while (n < piece.size()) {
        const int c = std::fgetc(f);
        if (c == EOF) {
            break;
        }
        piece[n++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    return n;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next word of text from pos on, white space before it skipped; empty
// when there is none. A NUL byte ends the text like the end of the piece.
std::string_view NextWord(std::string_view text, size_t& pos) {
    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    const size_t start = pos;
    while (pos < text.size() && text[pos] != '\0' && !IsBlank(text[pos])) {
        ++pos;
    }
    return text.substr(start, pos - start);
}

// Stores the word after prefix into dst when the piece starts with prefix and
// a word follows; a missing word keeps what dst held.
bool TakeWord(std::string_view piece, std::string_view prefix, std::span<char> dst) {
    if (!piece.starts_with(prefix)) {
        return false;
    }
    size_t pos = prefix.size();
    const std::string_view word = NextWord(piece, pos);
    if (!word.empty()) {
        CopyField(dst, word);
    }
    return true;
}

void TakeBuild(std::string_view piece, DeviceVersions& v) {
    size_t pos = 6;
    const std::string_view date = NextWord(piece, pos);
    if (date.empty()) {
        return;
    }
    CopyField(v.BuildDate, date);
    const std::string_view time = NextWord(piece, pos);
    if (!time.empty()) {
        CopyField(v.BuildTime, time);
    }
}

void ParseVersionPiece(std::string_view piece, DeviceVersions& v) {
    if (TakeWord(piece, "PUB:", v.PubVersion) || TakeWord(piece, "NEW:", v.NewVersion) ||
        TakeWord(piece, "INN:", v.InnerVersion)) {
        return;
    }
    if (piece.starts_with("BUILD:")) {
        TakeBuild(piece, v);
    }
}

// The offset just past the first lines lines of fd, read from its start; -1
// when the file ends before them. A last line without a line end is a line.
off_t OffsetAfterLines(int fd, long long lines, std::span<char> buf) {
    off_t offset = 0;
    char last = '\n';
    while (lines > 0) {
        const ssize_t n = ReadFull(fd, buf.data(), buf.size());
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return lines == 1 && last != '\n' ? offset : -1;
        }
        for (ssize_t i = 0; i < n && lines > 0; ++i) {
            ++offset;
            if (buf[static_cast<size_t>(i)] == '\n') {
                --lines;
            }
        }
        last = buf[static_cast<size_t>(n) - 1];
    }
    return offset;
}

}  // namespace

void PresetDeviceVersions(DeviceVersions& versions, std::string_view preset) {
    CopyField(versions.PubVersion, preset);
    CopyField(versions.NewVersion, preset);
    CopyField(versions.InnerVersion, preset);
}

int UPDATE_ReadVersionFileAt(const char* path, DeviceVersions& versions) {
    UniqueFile f(std::fopen(path, "re"));
    if (!f) {
        LOG_AND_PRINT("%s", kOpenVersionFileError);
        PresetDeviceVersions(versions, kUnknownText);
        return -1;
    }
    std::array<char, kVersionPiece> piece{};
    // Only a piece that begins a line can carry a prefix: the rest of a long
    // line is not a line of its own.
    bool line_start = true;
    for (size_t n; (n = ReadPiece(f.get(), piece)) > 0;) {
        if (line_start) {
            ParseVersionPiece({piece.data(), n}, versions);
        }
        line_start = piece[n - 1] == '\n';
    }
    return 0;
}

int UPDATE_ReadVersionFile(DeviceVersions& versions) {
    const char* path =
        PathExists(device::kVersionFile) ? device::kVersionFile : device::kVersionFileFallback;
    return UPDATE_ReadVersionFileAt(path, versions);
}

void UPDATE_AppendBuildDateSuffix(std::string_view build_date, std::span<char> version) {
    std::array<char, kBuildDateSize> date{};
    CopyField(date, build_date);
    int year = 0;
    unsigned char month = 0;
    unsigned char day = 0;
    // The year's width is bounded so that a long digit run cannot overflow
    // it; nine digits take every year the date's ten characters can hold.
    std::sscanf(date.data(), "%9d-%hhu-%hhu", &year, &month, &day);
    std::array<char, 10> suffix{};
    std::snprintf(suffix.data(), suffix.size(), ".%02d%02hhu%02hhu", year % 100, month, day);
    const size_t used = FieldText(version).size();
    if (used < version.size()) {
        CopyField(version.subspan(used), FieldText(suffix));
    }
}

bool SameInnerCode(std::string_view inner_version, std::string_view code) {
    return inner_version.substr(0, kInnerCodeLength) == code.substr(0, kInnerCodeLength);
}

VersionPair TextPair(std::string_view text, size_t pos) {
    VersionPair pair{};
    for (size_t i = 0; i < pair.size(); ++i) {
        if (pos + i >= text.size() || text[pos + i] == '\0') {
            break;  // past the end: NUL, and so is everything after it
        }
        pair[i] = text[pos + i];
    }
    return pair;
}

VersionPair ReleasePair(std::string_view pub_version) {
    return TextPair(pub_version, 3);
}

VersionPair SubReleasePair(std::string_view pub_version) {
    return TextPair(pub_version, 6);
}

VersionPair UbootRevPair(std::string_view uboot_rev) {
    return TextPair(uboot_rev, 2);
}

int ComparePair(VersionPair pair, std::string_view constant) {
    for (size_t i = 0; i < pair.size(); ++i) {
        const auto a = static_cast<unsigned char>(pair[i]);
        const auto b = static_cast<unsigned char>(i < constant.size() ? constant[i] : '\0');
        if (a != b) {
            return a < b ? -1 : 1;
        }
        if (a == 0) {
            break;
        }
    }
    return 0;
}

int UPDATE_CountUpdateRecords(const char* path, int& count) {
    UniqueFile f(std::fopen(path, "re"));
    if (!f) {
        return -1;
    }
    // Pieces overlap by the word's length less one, so that a word cut by a
    // piece boundary still counts once.
    constexpr size_t kKeep = kRecordWord.size() - 1;
    std::array<char, kRecordPiece + kKeep> buf{};
    size_t carried = 0;
    int found = 0;
    for (;;) {
        const size_t n = std::fread(buf.data() + carried, 1, kRecordPiece, f.get());
        if (n == 0) {
            break;
        }
        const std::string_view text(buf.data(), carried + n);
        for (size_t at = text.find(kRecordWord); at != std::string_view::npos;
             at = text.find(kRecordWord, at + kRecordWord.size())) {
            ++found;
        }
        carried = std::min(kKeep, text.size());
        std::memmove(buf.data(), text.data() + text.size() - carried, carried);
    }
    count = found;
    return 0;
}

int UPDATE_TrimUpdateRecords(const char* path, int count) {
    if (count <= kRecordsKept) {
        return -1;
    }
    // Rewritten in place: the device's readers keep finding the same file, with
    // its mode, owner and any link to it, and no second file appears beside it.
    UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    std::array<char, 4096> buf{};
    const off_t keep = OffsetAfterLines(
        fd.get(), static_cast<long long>(count - kRecordsKept) * kLinesPerRecord, buf);
    if (keep < 0) {
        return -1;  // the file ends before the lines to drop
    }
    // The kept lines move forward to the first byte. The write position never
    // passes the read position, so a failure part-way can repeat kept lines
    // but never lose one.
    off_t from = keep;
    off_t to = 0;
    for (;;) {
        const ssize_t n = PreadFull(fd.get(), buf.data(), buf.size(), from);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (PwriteFull(fd.get(), buf.data(), static_cast<size_t>(n), to) != n) {
            return -1;
        }
        from += n;
        to += n;
    }
    return ftruncate(fd.get(), to) == 0 ? 0 : -1;
}

int UPDATE_AppendUpdateRecord(std::string_view previous_inner, std::string_view upgraded_inner) {
    int count = 0;
    UPDATE_CountUpdateRecords(device::kUpdateRecord, count);
    if (count > kRecordsKept) {
        UPDATE_TrimUpdateRecords(device::kUpdateRecord, count);
    }
    UniqueFile f(std::fopen(device::kUpdateRecord, "ae"));
    if (!f) {
        PRINT_ONLY(kOpenRecordFailed, device::kUpdateRecord);
        return -1;
    }
    const std::string previous(previous_inner);
    const std::string upgraded(upgraded_inner);
    std::fprintf(f.get(), kPreviousLine, previous.c_str());
    std::fprintf(f.get(), kUpgradedLine, upgraded.c_str());
    std::fflush(f.get());
    RunShellCommand(kDateCommand);
    return 0;
}
