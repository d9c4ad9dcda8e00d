#pragma once
// The tool's pauses in the sandbox, as /sim/pauses makes them.

namespace devsim {

// The sandbox's quick pauses, for a run whose result must not depend on
// them: every pause instant but the one-second ones (the watch loops'
// polls), which follow the board's work so that no watch mistakes instant
// polls for a stall (see sim/README.md, "Pauses"). The text of /sim/pauses.
inline constexpr char kQuickPauses[] = "instant\nfollow 1\n";

// What /sim/pauses makes of a pause of this many seconds, read at every
// pause: Instant for a line "instant" (every program) or "instant PATH"
// (programs whose executable is PATH, the rest of the line); Follow for a
// line "follow N"; Real when neither applies or a line "real N" keeps pauses
// of N seconds real.
enum class PauseKind { Real, Instant, Follow };
PauseKind PauseFor(unsigned seconds);
// A pause that follows the board's work rather than the clock: it lasts a
// twentieth of its length, then ends if the board recorded anything but a
// pause since this thread's previous pause ended; otherwise at the next such
// record, or after its whole length when none comes. A poll then passes at
// the pace of the work it watches, and one with nothing to watch keeps its
// real pace.
void FollowPause(unsigned seconds);
// Returns once /sim/pauses holds no line "hold", or at once when a line
// "pass [N]" lets this pause by (a count is used up), so that a test acts
// while the tool is in a given pause, however slowly either runs.
void HoldPause();
}  // namespace devsim
