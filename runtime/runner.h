#pragma once
// Running external commands and decoding their exit status.

#include <span>

// Runs cmd through "/bin/sh -c" and waits. Returns the exit code, the signal
// number after death by a signal, or -1 when cmd is null or no child could be
// created or waited for. shown, when given, is what messages name instead of
// cmd (a copy with its password masked).
int RunShellCommand(const char* cmd, const char* shown = nullptr);

// Splits cmd at spaces and tabs (no quoting) and runs the program without a
// shell: at most 511 characters, 30 words of at most 63 characters.
int RunArgvCommand(const char* cmd);

// Runs argv[0] (a path, no search) with argv, which ends in a null entry.
// Returns the exit code, or -1 after a signal or a failed creation or wait.
int ExecArgv(char* const argv[]);

// Runs cmd through a pipe from the shell and reads the first line it prints
// (at most line.size() - 1 characters, its line end kept). False when the
// pipe cannot start or the command prints nothing.
bool ReadFirstOutputLine(const char* cmd, std::span<char> line);
