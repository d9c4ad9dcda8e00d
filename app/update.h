#pragma once
// The update main flow and its end-of-run steps.

#include "app/request.h"

// The process entry's work: selects the layout, dispatches applets by the
// first word, else runs one update. The result modulo 256 is the exit status.
int UpdateMain(int argc, char** argv);

// The final report of stage 2 ("update all success!" or one line per type).
void ReportResult(const UpdateRequest& req);

// Three sync-and-terminate passes, then the board's reset request.
void RebootDevice();
