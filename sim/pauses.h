#pragma once

// The sandbox's quick pauses, for a run whose result must not depend on
// them: every pause instant but the one-second ones (the watch loops'
// polls), which follow the board's work so that no watch mistakes instant
// polls for a stall (see sim/README.md, "Pauses"). The text of /sim/pauses.
namespace devsim {
inline constexpr char kQuickPauses[] = "instant\nfollow 1\n";
}  // namespace devsim
