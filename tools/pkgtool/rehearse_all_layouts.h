#pragma once
// --all-layouts: the layout matrix, every layout of the table rehearsed.

#include <string>

#include "tools/pkgtool/rehearse.h"

// Every layout of the table at once, a few sandboxes at a time (each holds
// its board's flash in memory), in folders of run_dir; one table and one
// JSON list. Ends the run (PkgEndRun) before it reports.
int PkgRehearseAllLayouts(const PkgRehearseOptions& o, const std::string& run_dir);
