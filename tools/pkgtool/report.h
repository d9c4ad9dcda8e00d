#pragma once
// What pkgtool's commands share to report: JSON text, sizes a reader takes
// in at a glance, and reports written whole or not at all.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// s as a JSON string, quotes included.
std::string PkgJsonText(std::string_view s);
std::string PkgJsonList(const std::vector<std::string>& items);

// "293.0 KiB"; "100 B" below 1 KiB.
std::string PkgUnitSize(uint64_t bytes);
// "300001 bytes (293.0 KiB)"; below 1 KiB only the bytes.
std::string PkgReadableSize(uint64_t bytes);

// The sub-image table through the device's reader, without the console
// lines the device prints as it reads (pkgtool's standard output stays its
// own report; nothing else is printed there meanwhile).
struct SubImageTable;
SubImageTable PkgReadTable(const char* package_path);

// While it lives, the device code's console lines go nowhere.
class PkgQuietStdout {
  public:
    PkgQuietStdout();
    ~PkgQuietStdout();
    PkgQuietStdout(const PkgQuietStdout&) = delete;
    PkgQuietStdout& operator=(const PkgQuietStdout&) = delete;
};

// Writes text to path through a temporary beside it, so that a full disk
// leaves no partial report ("-": standard output). false with why on
// standard error.
bool PkgWriteReport(const std::string& path, const std::string& text);
