#pragma once
// The update log ("/var/runtime/log/update.log") and console messages.
//
// Every source file that emits messages names its module once:
//     static constexpr char kLogModule[] = "update";
// and then uses LOG_LINE / LOG_AND_PRINT / PRINT_ONLY, which add the line number.
// The chief files use the names update, update_comm, update_nvram and ver_cmp;
// every other file uses its own base name.

#include <cstdio>

// Opens the log at path for reading and appending, closing an open one first.
// On failure prints "Open log file %s failed\n" (console only, unless report
// is false) and returns -1.
int OpenUpdateLog(const char* path, bool report = true);
void CloseUpdateLog();
bool UpdateLogIsOpen();

// A message is a line: it gets one line end, in the log and on the console,
// unless its text already ends in one. The _NO_END forms write the text as it
// stands, so that the next message starts directly after it.

// One formatted write of the prefixed line, then a flush. Skipped while closed.
void LogLine(const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogLineNoEnd(const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// LogLine, then the text on standard output, flushed.
void LogAndPrint(const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogAndPrintNoEnd(const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Standard output only, flushed.
void PrintOnly(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintOnlyNoEnd(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define LOG_LINE(...) LogLine(kLogModule, __LINE__, __VA_ARGS__)
#define LOG_AND_PRINT(...) LogAndPrint(kLogModule, __LINE__, __VA_ARGS__)
#define PRINT_ONLY(...) PrintOnly(__VA_ARGS__)
#define LOG_LINE_NO_END(...) LogLineNoEnd(kLogModule, __LINE__, __VA_ARGS__)
#define LOG_AND_PRINT_NO_END(...) LogAndPrintNoEnd(kLogModule, __LINE__, __VA_ARGS__)
#define PRINT_ONLY_NO_END(...) PrintOnlyNoEnd(__VA_ARGS__)
