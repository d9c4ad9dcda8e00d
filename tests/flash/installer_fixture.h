#pragma once
// Packages built with the package builder for the installer's device tests,
// the job the worker would hand over for them, and what the board shows
// afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/request.h"
#include "flash/update_comm.h"
#include "package/format.h"
#include "package/integrity.h"

namespace installtest {

inline constexpr char kLog[] = "/tmp/installer_test.log";
inline constexpr char kCompat[] = "QKD-K400-T8-B";
inline constexpr size_t kProgramPages = 16;
// The default board's NAND pages; the yaffs2 program image carries each
// page's spare bytes after it.
inline constexpr size_t kPageSize = 2048;
inline constexpr size_t kSpareSize = 64;

struct PackageRecipe {
    std::string Path = "/tmp/Program.bin";
    bool Encrypt = false;
    std::string PrivateKey;  // empty: unsigned
    std::string ToolFile;    // empty: the package carries no tool
    std::string CustomFile;  // empty: no customisation archive
    std::string Program;     // empty: the standard program image
    std::string Uboot;       // empty: the standard u-boot image
};

// The images of every package (deterministic bytes).
struct Images {
    std::string Kernel, Program, Uboot, Config;
};
const Images& PackageImages();

// Builds the package with pkgtool's builder; false on failure.
bool BuildPackage(const PackageRecipe& recipe);

// What the worker hands over for a package: its table, head CRC and expected
// digest (through "/.pub_key" when that exists), and the run's version texts.
struct Job {
    UpdateRequest Request{};
    SubImageTable Table;
    DigestBuffer Digest{};
    uint32_t HeadCrc = 0;
    std::string Path;
};
// Reads the package's head as the worker does. false when it cannot.
bool PrepareJob(const std::string& path, uint16_t update_type, Job& job);
int Install(Job& job);

// The program image as it lands on flash: the data of every page.
std::string ProgramOnFlash(const std::string& program);
// The package's kernel and program, byte for byte, where the board keeps
// them; what names the case in a failure.
void ExpectKernelAndProgramOnFlash(const std::string& what = "");

// Erases the partitions the tests look at (fresh 0xFF), clears the board's
// faults and sets its quick pauses.
void ResetBoard();
// Removes the package copy, links and status files a run leaves in /tmp.
void RemoveTempFiles();

// Writes data at offset into an existing file (as whoever calls it); false
// when it cannot.
bool WriteAt(const std::string& path, uint64_t offset, const std::string& data);
// Inverts the first byte of the job's program image in the package file at
// path (a byte of plain data once the package is decrypted). 0, or 1 when
// it cannot: a status for testsupport::AsOtherUser.
int FlipProgramByte(const Job& job, const std::string& path);

// Events from mark on that write to flash (erase, write, board writers).
std::vector<std::string> FlashEvents(size_t mark);

}  // namespace installtest
