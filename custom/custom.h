#pragma once
// The package's customisation archive: unpacked under "/tmp/oem", then its
// manufacturing information (with the device's own identity values), its
// configuration information, boot logo and resources handed to the device.

#include <cstdio>

// Why a manufacturing file could not be adapted; each names its own message.
enum class AdaptFailure { None, Read, Write };

// Copies the manufacturing information from in to out, line by line, the
// identity lines replaced by the device's own (when its command prints one).
AdaptFailure UPDATE_AdaptManuInfo(FILE* in, int out);

// Unpacks the archive at path into "/tmp" and applies what lies in
// "/tmp/oem". 0 when the archive was unpacked (later steps are best effort),
// otherwise the unpack's non-zero status.
int UPDATE_LoadCustom(const char* path);

// Loads the configuration information file at path with loadtools. 0 without
// running anything when the file does not exist, otherwise loadtools' status.
int UPDATE_LoadCfgInfo(const char* path);
