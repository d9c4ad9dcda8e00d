#include "runtime/text.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t CopyField(std::span<char> dst, std::string_view src) {
    if (dst.empty()) {
        return 0;
    }
    const size_t n = std::min(src.size(), dst.size() - 1);
    if (n > 0) {
        std::memcpy(dst.data(), src.data(), n);
    }
    dst[n] = '\0';
    return n;
}

std::string_view FieldText(std::span<const char> field) {
    const void* nul = std::memchr(field.data(), '\0', field.size());
    const size_t n =
        nul ? static_cast<size_t>(static_cast<const char*>(nul) - field.data()) : field.size();
    return {field.data(), n};
}

std::string ShellQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

int BuildCommand(std::span<char> dst, const char* format, ...) {
    if (dst.empty()) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(dst.data(), dst.size(), format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, without its NUL: 8 characters do not fit 8
    // bytes.
    if (n < 0 || static_cast<size_t>(n) >= dst.size()) {
        dst[0] = '\0';
        return -1;
    }
    return 0;
}

std::string FormatText(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The measuring pass uses up its argument list, so the writing pass needs one of its own.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, format, ap);
    }
    va_end(ap);
    return out;
}

std::string EscapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

uint32_t Strtoul32(const char* text, int base) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) {
        return 0;  // no number: strtoul reads none
    }
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, base);
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    const auto value = static_cast<uint32_t>(magnitude);
    return negative ? 0U - value : value;
}
