#pragma once
// The writer's rules applied on the build host: which board layouts can take
// a package's images.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flash/image_fit.h"
#include "flash/layout.h"

// What the layout table does not say about a board: its NAND page and spare
// size and its root file system (the recorders' usual ones by default).
struct PkgBoardGeometry {
    uint32_t PageSize = 2048;
    uint32_t SpareSize = 64;
    RootKind Root = RootKind::Yaffs2;
};

// One image a layout's writer would refuse.
struct PkgFitRefusal {
    uint32_t Layout = 0;
    uint32_t Index = 0;  // the image's table index
    std::string Image;   // its entry name
    uint64_t Length = 0;
    std::string Partition;  // the partition entry's name
    std::string Device;
    FitRule Rule = FitRule::Fits;
};

// The layout of the table with its partition table bound; false when unknown.
bool PkgBoardLayout(uint32_t index, PartitionLayout& out);

// The images (table index -> length, names by index) that layout `layout`
// would write and its writer refuse; flash_offsets (by index, 0 when not
// listed) place NOR images on the chip, each within its partition's window.
std::vector<PkgFitRefusal> PkgCheckLayout(uint32_t layout,
                                          const std::map<uint32_t, uint64_t>& lengths,
                                          const std::map<uint32_t, std::string>& names,
                                          const PkgBoardGeometry& geometry,
                                          const std::map<uint32_t, uint64_t>& flash_offsets = {});

// "layout 9: image 4 (program.img, 100 bytes) for partition program (/dev/mtd5): RULE"
std::string PkgFitRefusalText(const PkgFitRefusal& refusal);

// The board layout a tool's binary is built for, from its layout mark in
// the byte range [offset, offset + length) of path (length 0: to the end);
// -1 when the range holds no mark or cannot be read.
int PkgToolLayout(const std::string& path, uint64_t offset = 0, uint64_t length = 0);

// The layout of the tool a package carries (its update tool entry); -1 when
// it carries none or the tool has no mark.
int PkgPackagedToolLayout(const std::string& package);
