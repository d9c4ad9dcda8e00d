#pragma once
// Power cuts and resets of the simulated recorder: --cut names an erase or a
// write by its line (an event of /sim/events, or a board program's exec
// line), and when its Nth match comes every process of the sandbox ends at
// once, the flash as it is at that instant (or half-way through the
// operation with --cut-within). A reset request ends the run likewise.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace devsim {

struct Partition;
struct Storage;

// The run's cut: "NTH WITHIN" on its first line, the pattern on the second.
inline constexpr char kCutFile[] = "/sim/cut";
inline constexpr char kCutCountFile[] = "/sim/cut.count";
// Device tests write their process id here: the bench outside the
// recorder, which a reset spares (it is only recorded then).
inline constexpr char kHarnessFile[] = "/sim/harness";
inline constexpr int kPowerCutSignalOffset = 2;  // SIGRTMIN+2: a cut struck
inline constexpr int kResetSignalOffset = 3;     // SIGRTMIN+3: a reset ended them all
inline constexpr int kExitRestart = 129;
inline constexpr int kExitPowerCut = 131;

enum class CutAt { None, Start, Within };
// Counts operation when it matches the run's pattern (a glob over the whole
// line) and tells whether the power goes now.
CutAt PowerCutAt(const std::string& operation);
// The bytes of an operation of length bytes in units of unit (erase blocks,
// pages) that a cut half-way leaves done: half the units, the next one torn
// at its middle.
uint64_t CutWithinBytes(uint64_t length, uint64_t unit);
// Records the cut, ends every other process of the sandbox and tells init;
// never returns.
[[noreturn]] void PowerOff(const std::string& operation);
// Cuts an operation that is all done or none: at its start, or half-way.
// For the callers that split their work themselves: the bytes to do before
// PowerOff (all of length when no cut strikes).
uint64_t CutPoint(const std::string& operation, uint64_t length, uint64_t unit, bool& cut);
// Programs the first done bytes of data at offset of part by the flash
// rules: whole pages, and a torn page as its first bytes with the rest left
// as it was.
void ProgramTorn(const Storage& storage, const Partition& part, uint64_t offset,
                 const unsigned char* data, uint64_t done);

}  // namespace devsim
