#pragma once

// Prints the device's versions on standard output: kind 20 the full display,
// kind 0 only the inner version. Returns 0.
int ShowVersion(int kind);
