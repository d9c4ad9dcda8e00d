#pragma once
// The flash applets' failure report: the message on standard error, and the
// applets' failure status.

#include <cstdarg>
#include <cstdio>

inline constexpr int kAppletFailure = 1;

__attribute__((format(printf, 1, 2))) inline int AppletFail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    return kAppletFailure;
}
