#pragma once
// The images a rehearsed recorder's writers put on flash, each compared with
// the bytes its command took from the package.

#include <string>

#include "tools/pkgtool/rehearse_results.h"

// The images of the writers' commands in log, each compared in the kept tree
// keep with its range of the plain package, appended to r.Images.
void PkgReadImages(const std::string& keep, const std::string& log, const std::string& plain,
                   const SubImageTable& table, PkgRehearsal& r);

// The check of an image its writer erased and left empty.
constexpr char kPkgErasedEmpty[] = "erased and left empty: the package holds no image for it";
