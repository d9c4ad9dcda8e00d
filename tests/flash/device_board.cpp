/*
 * Drives the simulated board through plain files under /sim: kernel texts, partition mappings and
 * faults are written there, and the event record is read back. Mappings and faults are appended
 * line by line, so they pile up until the matching clear function empties the file. Reading works
 * by marks: a mark is a file's size in bytes at one moment, and the text behind that offset is
 * what was added since.
 */
#include "tests/flash/device_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace flashtest {
namespace {

constexpr char kBoardProcDir[] = "/sim/proc/";
constexpr char kFaults[] = "/sim/faults";
constexpr char kEvents[] = "/sim/events";
constexpr char kPartTable[] = "/sim/parttable";

size_t FileSize(const std::string& path) {
    return testsupport::ReadFile(path).size();
}

}  // namespace

void SetProcText(const std::string& name, const std::string& text) {
    testsupport::WriteFile(kBoardProcDir + name, text);
}

void RemoveProcText(const std::string& name) {
    unlink((kBoardProcDir + name).c_str());
}

void MapPartition(const std::string& name, const std::string& device) {
    std::ofstream(kPartTable, std::ios::app) << name << " " << device << "\n";
}

void UnmapPartitions() {
    testsupport::WriteFile(kPartTable, "");
}

void AddFault(const std::string& line) {
    std::ofstream(kFaults, std::ios::app) << line << "\n";
}

void ClearFaults() {
    testsupport::WriteFile(kFaults, "");
}

size_t EventMark() {
    return FileSize(kEvents);
}

std::vector<std::string> EventsSince(size_t mark) {
    const std::string text = testsupport::ReadFile(kEvents);
    // A mark past the end, as after the record was cut short, gives no events; substr alone would
    // throw.
    return testsupport::Lines(mark <= text.size() ? std::string_view(text).substr(mark)
                                                  : std::string_view());
}

std::vector<std::string> EventsStartingWith(size_t mark, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : EventsSince(mark)) {
        if (e.rfind(prefix, 0) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

// With the prefix "exec ", the events "exec a", "sleep 1", "exec a" give "TPT"; events of other
// kinds leave no letter.
std::string TriesAndPauses(size_t mark, const std::string& try_prefix) {
    std::string out;
    for (const std::string& e : EventsSince(mark)) {
        if (e.rfind(try_prefix, 0) == 0) {
            out += 'T';
        } else if (e.rfind("sleep ", 0) == 0) {
            out += 'P';
        }
    }
    return out;
}

size_t LogMark(const std::string& path) {
    return FileSize(path);
}

std::string LogSince(const std::string& path, size_t mark) {
    const std::string text = testsupport::ReadFile(path);
    return mark <= text.size() ? text.substr(mark) : std::string();
}

Outcome Observe(const std::string& logPath, const std::function<int()>& call) {
    Outcome o;
    // Both marks are taken before the call, which keeps the text of earlier calls out of the
    // outcome.
    const size_t logMark = LogMark(logPath);
    o.Events = EventMark();
    testing::internal::CaptureStdout();
    o.Result = call();
    o.Console = testing::internal::GetCapturedStdout();
    o.Log = LogSince(logPath, logMark);
    return o;
}

testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want) {
        return testing::AssertionSuccess();
    }
    // When one string is a prefix of the other, the offset is the shorter length: "abc" against
    // "abcd" gives 3.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        ++i;
    }
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at offset " << i;
}

}  // namespace flashtest
