#pragma once
// The rehearsal's child processes on the host: each in a process group of its
// own, ended when pkgtool is interrupted or killed, and the run's folder with
// a reaper that removes it when pkgtool dies without removing it itself.

#include <string>
#include <vector>

// SIGINT, SIGTERM and SIGHUP stop every child started by PkgRunChild at once
// (SIGTERM to its group) and are remembered for PkgInterrupted.
void PkgCatchInterrupts();

// The signal that interrupted the run, or 0.
int PkgInterrupted();

// Runs argv (argv[0] searched on PATH) with standard input from /dev/null and
// standard output and error into out_path (created 0600), or pkgtool's own
// standard error when out_path is empty. The exit status, 128 + the signal
// after death by one, or -1 when it cannot start. The child dies with pkgtool.
int PkgRunChild(const std::vector<std::string>& argv, const std::string& out_path);

// Starts the reaper of run_dir: once pkgtool is gone, it ends the groups of
// children still running and removes run_dir. Called before any thread starts.
// false with errno when it cannot start.
bool PkgStartReaper(const std::string& run_dir);

// Removes run_dir and lets the reaper go (pkgtool cleaned up itself).
void PkgEndRun(const std::string& run_dir);

// A command run on the host through /bin/sh: its exit status, or -1. (Not
// system(): it would ignore the interrupts that stop the rehearsal.)
int PkgRunShell(const std::string& cmd);

// A run's folder of its own in $TMPDIR, removed on every path (a reaper
// removes it should pkgtool be killed). false, said on standard error, when
// it cannot be made or its reaper cannot start.
bool PkgMakeRunDir(std::string& run_dir);

// Ends a run stopped by a signal: removes run_dir, says so on standard
// error and gives the exit status, 128 + the signal.
int PkgEndInterruptedRun(const std::string& run_dir);
