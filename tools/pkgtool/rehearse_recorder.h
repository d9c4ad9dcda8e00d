#pragma once
// Running one rehearsal: a recorder set up in the device sandbox with the
// package where its transport brings it, the update run on it, and what it
// did read back.

#include <string>

#include "tools/pkgtool/rehearse.h"
#include "tools/pkgtool/rehearse_results.h"

struct PackageHeader;

// One recorder: a layout of the table (its generated board and the tool
// built for it), or the build's own.
struct PkgRecorder {
    int Layout = -1;
    std::string Kind;
    std::string Tool;
    std::string Name;  // its folder in the run's and in --keep's
};

// PkgRehearseOne's statuses besides 0 (a report) and 2 (cannot be set up).
constexpr int kPkgRehearseInterrupted = 3;

// The words of the update command for a transport, or empty for one unknown.
std::string PkgTransportArgs(const std::string& transport, const std::string& types);

// The package's head; empty why when it is read.
bool PkgReadPackageHead(const std::string& path, PackageHeader& head, std::string& why);

// Rehearses on one recorder in the folder work: 0 with the report filled, 2
// when it cannot be set up (the reason in r.Message), kPkgRehearseInterrupted
// when pkgtool was interrupted.
int PkgRehearseOne(const PkgRehearseOptions& o, const PkgRecorder& rec, const std::string& work,
                   PkgRehearsal& r, bool& ok);
