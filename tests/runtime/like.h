#pragma once
// A small pattern match for log lines: '#' is one digit, '+' one or more
// digits, '*' any run of characters; everything else stands for itself.

#include <cctype>
#include <string_view>

inline bool Like(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) {
        return text.empty();
    }
    const char p = pattern.front();
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (p == '*') {
        for (size_t i = 0; i <= text.size(); ++i) {
            if (Like(text.substr(i), pattern.substr(1))) {
                return true;
            }
        }
        return false;
    }
    if (p == '+') {
        size_t n = 0;
        while (n < text.size() && digit(text[n])) {
            ++n;
            if (Like(text.substr(n), pattern.substr(1))) {
                return true;
            }
        }
        return false;
    }
    if (text.empty()) {
        return false;
    }
    if (p == '#' ? !digit(text.front()) : p != text.front()) {
        return false;
    }
    return Like(text.substr(1), pattern.substr(1));
}

// The prefix of a log line written by module.
inline constexpr char kStampPattern[] = "####-##-## ##:##:##[";
