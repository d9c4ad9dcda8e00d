#pragma once
// Pieces of the sandbox launcher shared between its source files.

namespace devsim {

// Serves the sandbox's /proc through FUSE: board texts from /sim/proc, the
// two recorded control files, everything else passed through to the real
// procfs open at procFd. Runs in the sandbox (already chrooted); never returns.
[[noreturn]] void RunProcFs(int fuseFd, int procFd);

}  // namespace devsim
