#pragma once
// Board compatibility of a package and the model-copy decision.

#include <cstddef>
#include <span>
#include <string_view>

#include "package/format.h"  // kCompatListSize

// 0 when board_type is one of the '$'-separated names of compat_list (each
// significant to 19 characters, at most 64 examined), -1 otherwise. The list's
// '$' characters are replaced by NUL bytes as the names are taken.
int UPDATE_BoardCompatible(std::span<char> compat_list, std::string_view board_type);

// 1 when model files must be copied before installing (by CurrentVersions),
// 0 otherwise.
int UPDATE_ModelCopyNeeded();
