#pragma once
// The recorder's files as a rehearsal reads them: whole, by line and by word.

#include <cstddef>
#include <string>
#include <vector>

// The file's bytes; empty when it cannot be read.
std::string PkgReadAll(const std::string& path);
bool PkgWriteAll(const std::string& path, const std::string& text);

std::vector<std::string> PkgSplitLines(const std::string& text);
std::vector<std::string> PkgWords(const std::string& line);

// A log line's text after its "date time[module line]" prefix.
std::string PkgLogText(const std::string& line);

// The last n lines of text that are not empty.
std::vector<std::string> PkgTail(const std::string& text, size_t n);
