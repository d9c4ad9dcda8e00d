/*
 * Formats each message once into a Message and sends it to the log file, to standard output or to
 * both. The public variadic functions pass their arguments to one of three Emit helpers, which
 * call FormatMessage and then the writers. The log handle is shared by all threads: it is swapped
 * and written under g_log_mutex, while the atomic lets other code test it without the lock.
 */
#include "runtime/log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// The process-wide log handle; opened and closed by the main flow only. The
// worker may still log while the main flow closes it at the end of a run, so a
// line is written and the handle closed under one lock: a line goes to the open
// file or is skipped, never written to a closed stream.
std::atomic<FILE*> g_update_log{nullptr};
std::mutex g_log_mutex;

enum class LineEnd { kAdd, kAsIs };

// text may point into small of the same object, so a Message is passed by reference and must not
// be copied.
struct Message {
    std::array<char, 2048> small{};
    std::string large;
    const char* text = small.data();
    size_t length = 0;
    // The line end a line message still needs ("" when it has one).
    const char* end = "";
};

__attribute__((format(printf, 3, 0))) void FormatMessage(Message& m, LineEnd mode,
                                                         const char* format, va_list ap) {
    va_list copy;
    // The first vsnprintf uses up its argument list; the copy keeps ap intact for a second pass.
    va_copy(copy, ap);
    const int n = std::vsnprintf(m.small.data(), m.small.size(), format, copy);
    va_end(copy);
    if (n < 0) {
        m.small[0] = '\0';
    } else {
        m.length = static_cast<size_t>(n);
        // vsnprintf returns the full length without the terminator: 2047 characters still fit in
        // small, while 2048 need large.
        if (m.length >= m.small.size()) {
            m.large.resize(m.length);
            // The extra byte is the string's own terminator, which vsnprintf overwrites with
            // another NUL.
            std::vsnprintf(m.large.data(), m.length + 1, format, ap);
            m.text = m.large.c_str();
        }
    }
    // An empty message, also one left by a formatting error, still gets its line end; the length
    // test keeps the index from going below zero.
    if (mode == LineEnd::kAdd && (m.length == 0 || m.text[m.length - 1] != '\n')) {
        m.end = "\n";
    }
}

void WriteLogLine(const char* module, int line, const Message& m) {
    const time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    // One write per line, flushed at once, so lines of two threads never mix.
    std::lock_guard lock(g_log_mutex);
    // Read again under the lock, since the log may have been closed after EmitLog's test.
    FILE* log = g_update_log.load();
    if (log == nullptr) {
        return;
    }
    std::fprintf(log, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d[%s %d]%s%s", tmv.tm_year + 1900,
                 tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, module, line,
                 m.text, m.end);
    std::fflush(log);
}

void WriteConsole(const Message& m) {
    // Holds the stream across both calls, so that output of other threads can't come between text
    // and flush.
    flockfile(stdout);
    std::fprintf(stdout, "%s%s", m.text, m.end);
    std::fflush(stdout);
    funlockfile(stdout);
}

__attribute__((format(printf, 4, 0))) void EmitLog(const char* module, int line, LineEnd mode,
                                                   const char* format, va_list ap) {
    // Only saves formatting while the log is closed; WriteLogLine makes the test that counts.
    if (g_update_log.load() == nullptr) {
        return;
    }
    Message m;
    FormatMessage(m, mode, format, ap);
    WriteLogLine(module, line, m);
}

__attribute__((format(printf, 4, 0))) void EmitBoth(const char* module, int line, LineEnd mode,
                                                    const char* format, va_list ap) {
    Message m;
    FormatMessage(m, mode, format, ap);
    WriteLogLine(module, line, m);
    WriteConsole(m);
}

__attribute__((format(printf, 2, 0))) void EmitConsole(LineEnd mode, const char* format,
                                                       va_list ap) {
    Message m;
    FormatMessage(m, mode, format, ap);
    WriteConsole(m);
}

}  // namespace

int OpenUpdateLog(const char* path, bool report) {
    // Must come before the lock below, because CloseUpdateLog takes the same non-recursive mutex.
    CloseUpdateLog();
    // Mode a+ makes each write go to the end of the file, and e keeps the descriptor from programs
    // started later.
    FILE* f = std::fopen(path, "a+e");
    if (f == nullptr) {
        if (report) {
            PrintOnly("Open log file %s failed\n", path);
        }
        return -1;
    }
    std::lock_guard lock(g_log_mutex);
    g_update_log.store(f);
    return 0;
}

void CloseUpdateLog() {
    std::lock_guard lock(g_log_mutex);
    // The handle is cleared before fclose, so a second call finds null and does nothing.
    FILE* f = g_update_log.exchange(nullptr);
    if (f != nullptr) {
        std::fclose(f);
    }
}

bool UpdateLogIsOpen() {
    return g_update_log.load() != nullptr;
}

void LogLine(const char* module, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    EmitLog(module, line, LineEnd::kAdd, format, ap);
    va_end(ap);
}

void LogLineNoEnd(const char* module, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    EmitLog(module, line, LineEnd::kAsIs, format, ap);
    va_end(ap);
}

void LogAndPrint(const char* module, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    EmitBoth(module, line, LineEnd::kAdd, format, ap);
    va_end(ap);
}

void LogAndPrintNoEnd(const char* module, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    EmitBoth(module, line, LineEnd::kAsIs, format, ap);
    va_end(ap);
}

void PrintOnly(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    EmitConsole(LineEnd::kAdd, format, ap);
    va_end(ap);
}

void PrintOnlyNoEnd(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    EmitConsole(LineEnd::kAsIs, format, ap);
    va_end(ap);
}
