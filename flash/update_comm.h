#pragma once
// The package installer: splits a request into installer calls, verifies the
// package, hands stage 1 over to the package's own tool and, in stage 2 (or
// for a package without a tool), writes kernel, u-boot, program and config.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/request.h"
#include "flash/layout.h"
#include "package/format.h"
#include "package/integrity.h"
#include "runtime/fresh.h"

struct stat;

// What the worker hands to the installer for one run. The referenced objects
// stay the worker's and must outlive UPDATE_InstallPackage; the driver sets
// Types and PartName before each call.
inline constexpr size_t kPartNameSize = 32;
inline constexpr size_t kInstallPathSize = 513;  // up to 512 characters
struct InstallJob {
    const UpdateRequest& Request;  // read for UpdateType and ForceFlag
    uint32_t Types = 0;            // image types of the current call
    std::array<char, kPartNameSize> PartName{};
    std::array<char, kInstallPathSize> PackagePath{};
    const SubImageTable& SubImages;
    uint32_t HeadCrc = 0;
    const DigestBuffer& ExpectedDigest;  // all zero when "/.pub_key" does not exist
    bool LastCall = false;               // no later call of this process's driver follows
};

// Per call: the hard link that keeps the package reachable while stage 2's
// clean-up removes "/tmp/Program.bin".
struct PackageLink {
    std::array<char, kInstallPathSize> LinkPath;     // "%s/ln%s": directory and PartName
    std::array<char, kInstallPathSize> PackagePath;  // "%s/%s": directory and "Program.bin"
    uint32_t Linked;  // 1 when LinkPath is this call's link to the package (renamed back)
};

// One "All.bin" call when the request's "all" bits agree with the board's,
// then one call per remaining type in bit order. 0, or the first failing
// call's result. Stage 1 removes the decrypted-package record
// ("/var/tmp/update_plain") before and after.
int UPDATE_InstallPackage(InstallJob& job);

// Prepares one call, runs UPDATE_InstallImages and renames a link it made back
// to the package's own name. The result of UPDATE_InstallImages.
int UPDATE_InstallPart(InstallJob& job);

// The installer proper for job.Types. 0 or a failure result (-9 CRC, -12
// signature, -1, a command's status, a step's or the writer's result).
int UPDATE_InstallImages(InstallJob& job, PackageLink& link);

// Every image the run will write (in this stage or the stage 2 it hands
// over to) checked against its writer, before anything is erased: 0, or -1
// after the writer's failure messages for the first image it would refuse.
int UPDATE_CheckRunImages(const InstallJob& job);
// The package's own checks (CRC, signature, or the record of a package
// this device checked and decrypted), as the installer makes them.
int UPDATE_CheckRunPackage(const InstallJob& job);

// The board layout a tool's binary is built for, from its layout mark in the
// byte range [offset, offset + length) of path (length 0: to the end); -1
// when the range holds no mark or cannot be read.
int ToolLayoutMark(const char* path, uint64_t offset, uint64_t length);
// Stage 1 hands over only to a packaged tool of its own layout: one built for
// another would write that layout's partitions on this board. 0 when the
// package's tool entry is empty, bears no mark (a tool from before the mark)
// or names this build's layout; otherwise -1 after the refusal's message.
int UPDATE_CheckPackagedToolLayout(const char* package, const SubImageEntry& tool);

// Hard link link.LinkPath to link.PackagePath. 0, or -1.
int UPDATE_LinkPackage(const PackageLink& link);

// The rule for a package file that stays what was checked while later steps
// and child processes open it by path: a regular file of this user that no
// one else may write, at path itself (not through a link), every directory
// from "/" to it this user's and writable by no one else unless sticky, and
// no name but path and the installer's link beside it (for part_name, or for
// any call when null).
bool PackageKeepsItsName(int fd, const char* path, const char* part_name, struct stat& st);

// The run's package at path: kept when it meets the rule above, otherwise
// copied (when /tmp has room for it) into a new private directory under /tmp
// as "Program.bin", and path then names that copy, which dir holds. 0, or -3
// with the reason printed.
int UsePrivatePackage(std::span<char> path, PrivateDir& dir);

// The installer call's name for one image-type bit (0 to 10); null otherwise.
const char* InstallPartName(unsigned bit);

// The forced u-boot rule: the row (1 to 4) that makes the installer write
// u-boot although the call did not ask for it, or 0. read_rev is called only
// when a row reaches its revision condition; rev then holds the text it read.
using UbootRevReader = int (*)(std::span<char, kProbeTextSize>);
int ForcedUbootRow(std::string_view local_inner, std::string_view image_pub,
                   std::span<char, kProbeTextSize> rev,
                   UbootRevReader read_rev = UPDATE_GetUbootRev);

// A run that lost power in the config write left the log directory (update
// records and log) aside; it goes back whatever the board has made since:
// into an empty or missing directory whole, else file by file, each text
// before the newer one of its name (the records then trimmed to the newest
// 10). Nothing that waits aside is removed before it went back.
void RecoverKeptLogDir();
