#pragma once
// A build's images held against the layout table before the package is
// written.

#include "tools/pkgtool/build.h"
#include "tools/pkgtool/fit.h"

// With a layout: refuses images its writers would refuse, and a package
// without an image "all" writes. Without one: names the layouts the package
// would not fit. false when refused.
bool PkgCheckBuildLayouts(const PkgBuildOptions& o, const PkgBoardGeometry& geometry);
