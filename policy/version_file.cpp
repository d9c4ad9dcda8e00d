#include "policy/version_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "version_file";

CurrentVersionsRecord CurrentVersions{};

namespace {

constexpr char kOpenVersionFileError[] = "open version file error";
constexpr char kUnknown[] = "Unknown";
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

}  // namespace

void PresetDeviceVersions(DeviceVersions& versions, std::string_view preset) {
    CopyField(versions.PubVersion, preset);
    CopyField(versions.NewVersion, preset);
    CopyField(versions.InnerVersion, preset);
}

int UPDATE_ReadVersionFileAt(const char* path, DeviceVersions& versions) {
    UniqueFile f(std::fopen(path, "r"));
    if (!f) {
        LOG_AND_PRINT("%s", kOpenVersionFileError);
        PresetDeviceVersions(versions, kUnknown);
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
    // The year's width is bounded so that a long digit run cannot overflow it.
    std::sscanf(date.data(), "%4d-%hhu-%hhu", &year, &month, &day);
    std::array<char, 10> suffix{};
    std::snprintf(suffix.data(), suffix.size(), ".%02d%02hhu%02hhu", year % 100, month, day);
    const size_t used = FieldText(version).size();
    if (used < version.size()) {
        CopyField(version.subspan(used), FieldText(suffix));
    }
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
    UniqueFile f(std::fopen(path, "r"));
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
    UniqueFile in(std::fopen(path, "r"));
    if (!in) {
        return -1;
    }
    long skip = static_cast<long>(count - kRecordsKept) * kLinesPerRecord;
    int last = '\n';
    for (int c; skip > 0 && (c = std::fgetc(in.get())) != EOF; last = c) {
        if (c == '\n') {
            --skip;
        }
    }
    // A last line without a line end counts as a line; nothing remains after it.
    if (skip == 1 && last != '\n') {
        skip = 0;
    }
    if (skip > 0) {
        return -1;  // the file ends before the lines to drop
    }
    // The remaining lines go to a new file that replaces the old one whole, so
    // a failed rewrite never leaves a cut record file behind.
    const std::string tmp = std::string(path) + ".tmp";
    UniqueFile out(std::fopen(tmp.c_str(), "w"));
    if (!out) {
        return -1;
    }
    std::array<char, 4096> buf{};
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0;) {
        if (std::fwrite(buf.data(), 1, n, out.get()) != n) {
            out.Close();
            std::remove(tmp.c_str());
            return -1;
        }
    }
    if (std::ferror(in.get()) != 0 || out.Close() != 0 || std::rename(tmp.c_str(), path) != 0) {
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

int UPDATE_AppendUpdateRecord(std::string_view previous_inner, std::string_view upgraded_inner) {
    int count = 0;
    UPDATE_CountUpdateRecords(device::kUpdateRecord, count);
    if (count > kRecordsKept) {
        UPDATE_TrimUpdateRecords(device::kUpdateRecord, count);
    }
    UniqueFile f(std::fopen(device::kUpdateRecord, "a"));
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
