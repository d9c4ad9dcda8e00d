#pragma once
// Device preparation before an update (services stopped, system tools copied
// into RAM and bound over their originals, model files copied) and the
// operator's confirmation of a u-boot update.

#include <cstddef>
#include <span>

// Stops the recorder's services and database; sets ServicesStopped first.
// Callers run it only while ServicesStopped is 0.
void StopServices();
// StopServices unless this process has stopped them already.
void StopServicesOnce();

// Copies the C library, the loader, the toolbox and the system tools to
// "/var/cmdtmp" and binds them over the originals. 0, or -1 when the loader's
// name cannot be found in "/lib".
int PrepareRamTools();

// Copies the model files to the disk; the result of its last command.
int CopyModels();

// Asks the operator on the console. 0 for "y" or "yes", -1 otherwise.
int ConfirmUboot();

// Reads one answer from standard input in raw mode up to a carriage return,
// with echo, backspace and cursor keys swallowed; stops at the end of input.
// The text is always terminated; characters beyond the buffer are dropped.
inline constexpr size_t kAnswerSize = 512;
void ReadAnswer(std::span<char> buffer);
