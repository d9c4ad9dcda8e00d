#pragma once
// Text fields and command texts: the one place that cuts, terminates, quotes
// and formats into fixed buffers.

#include <array>
#include <cstddef>
#include <cstdint>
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

// Text from outside (a package's head, a server) as a log line may show it:
// every control character and backslash written as \xHH, so that it can
// neither end the line nor steer a terminal.
std::string EscapeControls(std::string_view text);

// A number as the recorder's 32-bit strtoul reads it, on any build: leading
// white space and one sign; a magnitude beyond 32 bits saturates (whatever
// the sign); a negative one wraps ("-2" is 4294967294). base as strtoul's
// (0 also takes the 0x and 0 prefixes); no number gives 0.
uint32_t Strtoul32(const char* text, int base);

// printf-style formatting into a fixed command buffer. A text that does not fit
// is refused whole (the buffer is left empty) and -1 returned; 0 on success.
int BuildCommand(std::span<char> dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Formats like printf into a std::string (no size limit); for messages.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
