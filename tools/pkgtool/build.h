#pragma once
// Laying out, encrypting, checksumming and signing a package.

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct PkgBuildOptions {
    std::string Output;
    std::string InnerVersion;
    std::string Field1;
    std::string PubVersion;
    std::string Field4;
    std::string CompatList;  // names separated by '$'
    // Table index -> image file; the role options are resolved to the
    // active layout's indexes before this is filled.
    std::map<uint32_t, std::string> Images;
    std::map<uint32_t, std::string> Names;  // entry names, by index
    // Where an image goes on flash, by index (a NOR chip's offsets); 0 when
    // not given.
    std::map<uint32_t, uint32_t> FlashOffsets;
    // Roles ("kernel", "program") the package is built without on purpose;
    // otherwise a package for a layout must carry an image for each.
    std::set<std::string> Without;
    bool Encrypt = false;
    std::string PrivateKey;  // empty: the package is not signed
    int Layout = -1;         // the board layout the roles are taken from; -1: the build's
};

// Table indexes of the image roles in board layout `layout` (-1: the build's
// active layout).
struct PkgRoleIndexes {
    uint32_t Uboot;
    uint32_t Config;
    uint32_t Kernel;
    uint32_t Program;
    uint32_t Tool;
    uint32_t Custom;
};
int PkgGetRoleIndexes(PkgRoleIndexes& out, int layout = -1);

// The flash offset the package gives image `index`: the one given, else
// on a NOR layout the partition's offset on the chip, else 0.
uint32_t PkgFlashOffset(const PkgBuildOptions& options, uint32_t index);

// Writes the package. 0, or -1 with a message on standard error (no output
// file is left behind then).
int PkgBuild(const PkgBuildOptions& options);
