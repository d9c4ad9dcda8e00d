#pragma once
// What the flash tests read and set on the simulated board: the kernel texts,
// the event record, faults on demand and the partitions' contents.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace flashtest {

// Replaces a kernel text of the board ("cmdline", "board_type", ...); an
// absent text is removed.
void SetProcText(const std::string& name, const std::string& text);
void RemoveProcText(const std::string& name);

// The device the board's misc driver names for "mdc.bin" once MapPartition
// has entered it.
inline constexpr char kMdcDevice[] = "/dev/mtd6";
void MapPartition(const std::string& name, const std::string& device);
void UnmapPartitions();

// Adds one fault line (for example "nandwrite fail 2"); ClearFaults drops all.
void AddFault(const std::string& line);
void ClearFaults();

// The event record from a mark on.
size_t EventMark();
std::vector<std::string> EventsSince(size_t mark);
// The events from mark on that start with prefix.
std::vector<std::string> EventsStartingWith(size_t mark, const std::string& prefix);
// The tries (events starting with try_prefix, as 'T') and the tool's pauses
// ("sleep" events, as 'P') from mark on, in their order.
std::string TriesAndPauses(size_t mark, const std::string& try_prefix);

// The log's text from a mark on.
size_t LogMark(const std::string& path);
std::string LogSince(const std::string& path, size_t mark);

// One writer call as the board and the operator saw it.
struct Outcome {
    int Result = 0;
    std::string Log;      // lines logged during the call
    std::string Console;  // standard output during the call
    size_t Events = 0;    // event mark before the call
};
Outcome Observe(const std::string& logPath, const std::function<int()>& call);

// Equal byte strings; otherwise the sizes and the first differing offset.
testing::AssertionResult SameBytes(const std::string& got, const std::string& want);

}  // namespace flashtest
