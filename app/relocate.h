#pragma once
// Running from RAM, the single-instance count and the hand-over to the tool a
// package carries.

#include <sys/types.h>

#include <array>
#include <cstddef>

#include "app/request.h"

// The running executable's path ("/proc/self/exe"), at most 63 characters,
// terminated. Its length, or -1 with errno set when it cannot be read or does
// not fit.
inline constexpr size_t kExeLinkSize = 64;
ssize_t ReadSelfPath(std::array<char, kExeLinkSize>& exe);

// The running executable copied into a file made fresh at path (mode 0700):
// 0 with made set, or -1 (logged).
struct MadeFile;
int CopySelfTo(const char* path, MadeFile& made);

// Copies the running executable to "/tmp/memupdate" and re-executes it there.
// 0 when already running from "/tmp/memupdate" or "/tmp/busybox"; non-zero on
// failure; does not return on success otherwise.
int RunInMemory(char** argv);
// True when the process runs from "/tmp/memupdate" or "/tmp/busybox", where
// RunInMemory returns at once.
bool RunsFromMemory();

// Number of running processes named name, or -1.
int FUNC_CountPid(const char* name);

// Runs the packaged tool "/tmp/busybox" as stage 2 on the package directory,
// update -local DIR WORDS... -loop, and waits for it; each word arrives as
// that one argument. -1 when the list or the command does not fit; 0, or the
// tool's non-zero result. The tool must be a file of this user that no one
// else may write, and, with tool given, the very file extracted.
int LaunchPackagedTool(const char* package_dir, const WordList& words,
                       const MadeFile* tool = nullptr);

// The hand-over for a command line this tool does not fully understand.
int RelaunchWithPackagedTool(UpdateRequest& req, const WordList& unknown);
