#pragma once
// What the board's files share: raw reads and writes, and the line and word
// parsing of the board's text files (/sim/mtd.conf, /sim/faults,
// /sim/pauses, ...), for the sandbox's board library only.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// Raw system calls: this code also runs inside the preloaded interposer,
// whose own read/write wrappers must not be re-entered.
ssize_t RawPread(int fd, void* buf, size_t n, uint64_t off);
ssize_t RawPwrite(int fd, const void* buf, size_t n, uint64_t off);
ssize_t RawWrite(int fd, const void* buf, size_t n);

// The words of a line, split at blanks, tabs and carriage returns.
std::vector<std::string_view> Words(std::string_view line);
// A whole unsigned number in strtoull's base 0 (decimal, 0x hex, 0 octal).
bool ParseNumber(std::string_view text, uint64_t& value);

// Calls f(line, start, end) for each line of text, the line cut at a '#';
// [start, end) is the whole line within text.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        f(line, pos, end);
        pos = end + 1;
    }
}

// The whole content of an open file, from offset 0.
bool ReadAll(int fd, std::string& out);

// The first line of file that reads "WORDS..." or "WORDS... N" (N > 0): true
// when there is one; a count is used up, the line going with its last one.
bool TakeLine(const char* file, const std::vector<std::string_view>& words);

}  // namespace devsim
