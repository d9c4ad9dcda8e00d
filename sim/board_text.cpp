/*
 * Reads and parses the board's small text files and hands out their lines one use at a time. Text
 * is read whole through raw positional reads, cut into lines and then into words, and a trailing
 * word may be parsed as a count. TakeLine joins these steps under an exclusive file lock and
 * writes the text back only when a count was used up.
 */
#include "sim/board_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sim/board.h"

namespace devsim {

// preadv and pwritev take the offset as two words (low, high) on every ABI,
// where pread64 on a 32-bit one wants it in an ABI-specific register pair.
ssize_t RawPread(int fd, void* buf, size_t n, uint64_t off) {
    iovec v{buf, n};
    // The offset goes as low word, then high word: 0x100000010 becomes 0x10 and 1 where a long has
    // 32 bits. With a 64-bit long the first word already holds it all and the kernel shifts the
    // second one out.
    return syscall(SYS_preadv, fd, &v, 1, static_cast<unsigned long>(off),
                   static_cast<unsigned long>(off >> 32));
}
ssize_t RawPwrite(int fd, const void* buf, size_t n, uint64_t off) {
    iovec v{const_cast<void*>(buf), n};
    return syscall(SYS_pwritev, fd, &v, 1, static_cast<unsigned long>(off),
                   static_cast<unsigned long>(off >> 32));
}
ssize_t RawWrite(int fd, const void* buf, size_t n) {
    return syscall(SYS_write, fd, buf, n);
}

// The words are views into the caller's text, so that text must outlive them and stay unchanged.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') {
            ++j;
        }
        // Blanks at the end of a line leave j equal to i, so no empty word is added.
        if (j > i) {
            words.push_back(line.substr(i, j - i));
        }
        i = j;
    }
    return words;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    // strtoull needs a terminating NUL, which a view does not promise.
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // Overflow shows only in errno, hence the reset before the call. A leading minus is refused
    // because strtoull would wrap "-1" to the largest value.
    if (errno != 0 || end == nullptr || *end != '\0' || s[0] == '-') {
        return false;
    }
    value = v;
    return true;
}

bool ReadAll(int fd, std::string& out) {
    out.clear();
    char buf[4096];
    uint64_t off = 0;
    for (;;) {
        const ssize_t n = RawPread(fd, buf, sizeof buf, off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buf, static_cast<size_t>(n));
        // A short read is no end of file: the next one goes on from here, and only a read of 0
        // bytes ends the loop.
        off += static_cast<uint64_t>(n);
    }
}

bool ReadFileText(const char* path, std::string& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ReadAll(fd, out);
    close(fd);
    return ok;
}

bool TakeLine(const char* file, const std::vector<std::string_view>& words) {
    const int fd = open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Held from the read to the rewrite, so that two callers taking the lock cannot use up the
    // same count.
    flock(fd, LOCK_EX);
    std::string text;
    bool hit = false;
    if (ReadAll(fd, text)) {
        std::vector<std::string> lines;
        ForEachLine(text, [&](std::string_view, size_t start, size_t end) {
            // Whole lines are kept, comments included, so that a rewrite preserves the lines not
            // taken.
            lines.emplace_back(std::string_view(text).substr(start, end - start));
        });
        for (size_t i = 0; i < lines.size() && !hit; ++i) {
            std::string_view line = lines[i];
            line = line.substr(0, line.find('#'));
            const auto w = Words(line);
            uint64_t count = 0;
            // The size test comes first because std::equal reads words.size() entries of w. For
            // the words "a b", the lines "a b" and "a b 3" match, while "a b 0" and "a b c" are
            // passed over.
            if (w.size() < words.size() || w.size() > words.size() + 1 ||
                !std::equal(words.begin(), words.end(), w.begin()) ||
                (w.size() > words.size() && (!ParseNumber(w.back(), count) || count == 0))) {
                continue;
            }
            hit = true;
            if (w.size() > words.size()) {
                // A counted line is used up one call at a time.
                if (count > 1) {
                    std::string kept;
                    for (std::string_view word : words) {
                        kept += std::string(word) + " ";
                    }
                    // "a b 3" becomes "a b 2", without any comment it had. This ends the use of w,
                    // whose views point into the old line.
                    lines[i] = kept + std::to_string(count - 1);
                } else {
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                }
                std::string joined;
                for (const std::string& l : lines) {
                    joined += l + "\n";
                }
                if (ftruncate(fd, 0) == 0) {
                    (void)RawPwrite(fd, joined.data(), joined.size(), 0);
                }
            }
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return hit;
}

}  // namespace devsim
