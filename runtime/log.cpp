#include "runtime/log.h"

#include <array>
#include <cstdarg>
#include <ctime>
#include <string>

namespace {

// The process-wide log handle; opened and closed by the main flow only.
FILE* g_update_log = nullptr;

struct Message {
    std::array<char, 2048> small{};
    std::string large;
    const char* text = small.data();
    size_t length = 0;
};

void FormatMessage(Message& m, const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(m.small.data(), m.small.size(), format, copy);
    va_end(copy);
    if (n < 0) {
        m.small[0] = '\0';
        return;
    }
    m.length = static_cast<size_t>(n);
    if (m.length >= m.small.size()) {
        m.large.resize(m.length);
        std::vsnprintf(m.large.data(), m.length + 1, format, ap);
        m.text = m.large.c_str();
    }
}

void WriteLogLine(const char* module, int line, const Message& m) {
    FILE* log = g_update_log;
    if (log == nullptr) {
        return;
    }
    const time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    std::fprintf(log, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d[%s %d]%s", tmv.tm_year + 1900, tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, module, line, m.text);
    std::fflush(log);
}

void WriteConsole(const Message& m) {
    const bool has_end = m.length > 0 && m.text[m.length - 1] == '\n';
    std::fprintf(stdout, has_end ? "%s" : "%s\n", m.text);
    std::fflush(stdout);
}

}  // namespace

int OpenUpdateLog(const char* path) {
    CloseUpdateLog();
    g_update_log = std::fopen(path, "a+");
    if (g_update_log == nullptr) {
        PrintOnly("Open log file %s failed\n", path);
        return -1;
    }
    return 0;
}

void CloseUpdateLog() {
    if (g_update_log != nullptr) {
        std::fclose(g_update_log);
        g_update_log = nullptr;
    }
}

bool UpdateLogIsOpen() {
    return g_update_log != nullptr;
}

void LogLine(const char* module, int line, const char* format, ...) {
    if (g_update_log == nullptr) {
        return;
    }
    Message m;
    va_list ap;
    va_start(ap, format);
    FormatMessage(m, format, ap);
    va_end(ap);
    WriteLogLine(module, line, m);
}

void LogAndPrint(const char* module, int line, const char* format, ...) {
    Message m;
    va_list ap;
    va_start(ap, format);
    FormatMessage(m, format, ap);
    va_end(ap);
    WriteLogLine(module, line, m);
    WriteConsole(m);
}

void PrintOnly(const char* format, ...) {
    Message m;
    va_list ap;
    va_start(ap, format);
    FormatMessage(m, format, ap);
    va_end(ap);
    WriteConsole(m);
}
