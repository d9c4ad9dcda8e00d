#pragma once
// What a rehearsed recorder did, read from its kept files after the run: the
// tool's log and console, the images on flash and the boot environment.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/pkgtool/rehearse.h"

struct SubImageTable;

// Lines of the recorder's console a failure shows.
constexpr size_t kPkgTailLines = 12;

// One image as the writer put it: its command and how the partition compares.
struct PkgImageReport {
    std::string Device;
    std::string Command;
    uint64_t Bytes = 0;
    std::string Check;  // "right", "differs", "not compared"
};

// The boot environment as a boot loader finds it (devsim boot-check).
struct PkgBootEnv {
    std::vector<std::string> Copies;          // "env mtd2 valid 0x1fffc", "env mtd7 invalid"
    std::string Taken;                        // the copy it takes, "none", or empty when unread
    std::map<std::string, std::string> Vars;  // the copy's, then the NVRAM driver's over them
};

struct PkgRehearsal {
    bool Ran = false;
    int Code = 0;
    std::string Message;
    bool Accepted = false;
    std::vector<std::string> Reasons;  // the refusals (the first Refusals of them), then failures
    size_t Refusals = 0;
    std::vector<std::string> Compared;
    std::string Crc, Signature, Decryption;
    std::vector<PkgImageReport> Images;
    PkgBootEnv EnvBefore, EnvAfter;
    std::vector<std::string> EnvChanges;  // "name: old -> new"
    std::vector<std::string> EnvWrites;   // "nvram set" events and env partition writes
    std::string Customisation;
    std::string Record;
    bool Reboot = false;
    std::vector<std::string> StageStarts;  // log time of each stage's start
    double Seconds = 0;
    std::vector<std::string> Console;       // the last lines of the recorder's console
    std::vector<std::string> ToolFailures;  // the tool's log lines that tell of a failure
    std::string Step;                       // where the first of them came
};

// Reads the run in the folder work (the sandbox's kept tree and served
// files) into r; plain is the package as the device holds it decrypted.
void PkgReadRun(const std::string& work, const std::string& plain, const SubImageTable& table,
                bool encrypted, PkgRehearsal& r);

// What a boot loader finds in a board or kept tree: devsim boot-check's lines.
PkgBootEnv PkgReadBootEnv(const PkgRehearseOptions& o, const std::string& tree);
std::vector<std::string> PkgEnvChanges(const PkgBootEnv& before, const PkgBootEnv& after);
bool PkgEnvValid(const PkgBootEnv& env);

// Why a run that did not succeed failed, in words, after the refusals the
// log names: the tool's own failing lines, what became of each image, the
// boot environment.
void PkgExplain(PkgRehearsal& r);
// The new images on flash, the run's result 0 and a valid boot environment.
bool PkgSucceeded(const PkgRehearsal& r);
