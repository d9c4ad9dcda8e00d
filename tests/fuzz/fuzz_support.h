#pragma once
// Helpers shared by the fuzz targets: the input cut into words or pieces, an
// in-memory file with a path, and a check that reports like a crash.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"

// A property the code promises; a broken one is a finding.
#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every sep (an empty input gives no pieces).
inline std::vector<std::string> Split(std::string_view input, char sep) {
    std::vector<std::string> out;
    while (!input.empty()) {
        const size_t at = input.find(sep);
        out.emplace_back(input.substr(0, at));
        if (at == std::string_view::npos) {
            break;
        }
        input.remove_prefix(at + 1);
    }
    return out;
}

// Piece i, or an empty text when the input has fewer.
inline std::string Piece(const std::vector<std::string>& pieces, size_t i) {
    return i < pieces.size() ? pieces[i] : std::string();
}

// An argument vector over words, argv[0] first; the words are owned here.
class Argv {
  public:
    Argv(std::string argv0, const std::vector<std::string>& words) {
        words_.reserve(words.size() + 1);
        words_.push_back(std::move(argv0));
        words_.insert(words_.end(), words.begin(), words.end());
        for (std::string& w : words_) {
            ptrs_.push_back(w.data());
        }
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// A file that lives in memory only, reachable by path like a real one.
class MemFile {
  public:
    explicit MemFile(std::string_view contents) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        if (!fd_ || WriteFull(fd_.get(), contents.data(), contents.size()) !=
                        static_cast<ssize_t>(contents.size())) {
            std::perror("memfd");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    }
    const char* path() const { return path_.c_str(); }
    int fd() const { return fd_.get(); }
    size_t Size() const {
        const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        return end < 0 ? 0 : static_cast<size_t>(end);
    }

  private:
    UniqueFd fd_;
    std::string path_;
};

// True when a fixed-size text field holds its terminating NUL.
template <typename Field>
bool Terminated(const Field& field) {
    return FieldText(field).size() < field.size();
}

}  // namespace fuzz
