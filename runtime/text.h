#pragma once
// Text fields and command texts: the one place that cuts, terminates, quotes
// and formats into fixed buffers.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// What a logged command line or request shows in place of a password.
inline constexpr char kPasswordMask[] = "******";

// A version or board text that cannot be read.
inline constexpr char kUnknownText[] = "Unknown";

// Copies src into dst, cut to dst.size() - 1 characters and always terminated.
// Returns the number of characters kept.
size_t CopyField(std::span<char> dst, std::string_view src);

// The text of a fixed-size field: up to its first NUL, or the whole field when
// it holds none (fields read from files or packages need not be terminated).
std::string_view FieldText(std::span<const char> field);

// Quotes a value for /bin/sh so that it stays exactly one word whatever it holds.
std::string ShellQuote(std::string_view value);

// printf-style formatting into a fixed command buffer. A text that does not fit
// is refused whole (the buffer is left empty) and -1 returned; 0 on success.
int BuildCommand(std::span<char> dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Formats like printf into a std::string (no size limit); for messages.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
