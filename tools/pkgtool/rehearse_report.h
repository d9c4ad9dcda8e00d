#pragma once
// A rehearsal's report: the text a reader follows on standard output, and
// the same as JSON.

#include <string>

#include "tools/pkgtool/rehearse.h"
#include "tools/pkgtool/rehearse_results.h"

std::string PkgRehearsalJson(const PkgRehearseOptions& o, const PkgRehearsal& r, bool ok);
void PkgPrintRehearsal(const PkgRehearseOptions& o, const PkgRehearsal& r, bool ok);
