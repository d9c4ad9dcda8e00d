#pragma once
// pkgtool layouts: the layout table as a release engineer reads it, and a
// layout's board for the device sandbox.

#include <cstdint>
#include <string>

// Prints every layout (kind, the partitions the tool writes: role, device,
// table index of the package's image, size and offset), or writes it as JSON
// to json_path ("-": standard output). 0, or 1 when the JSON cannot be written.
int PkgLayouts(const std::string& json_path);

// Writes the sandbox board of layout `index` into dir (made when missing). 0,
// or 1 with why on standard error.
int PkgLayoutBoard(uint32_t index, const std::string& dir);
