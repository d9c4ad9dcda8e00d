#pragma once
// Complete updates as a user starts them: packages built by pkgtool inside
// the sandbox, the real update binary run on them, and what the board saw.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// The device before the update, and the package that is newer than it.
inline constexpr char kDeviceInner[] = "TQKDV300R003B03";
inline constexpr char kDevicePub[] = "A1203";
inline constexpr char kNewInner[] = "TQKDV300R003B04";
inline constexpr char kNewPub[] = "A1204";
inline constexpr char kBoards[] = "QKD-K400-T8-B$QKD-K400-T16-B";  // the default board first

// The default board's partitions (layout 9, NAND with 2 KiB pages).
inline constexpr char kUbootMtd[] = "/dev/mtd1";
inline constexpr char kKernelMtd[] = "/dev/mtd4";
inline constexpr char kProgramMtd[] = "/dev/mtd5";
inline constexpr size_t kPage = 2048;
inline constexpr size_t kOob = 64;

struct Images {
    std::string Kernel;
    std::string Program;  // pages with their spare bytes, as nandwrite -o takes them
    std::string Uboot;
    std::string Config;
    std::string Custom;
};
Images MakeImages(size_t kernel_size, size_t program_pages, uint32_t seed);

struct PackageRecipe {
    std::string Inner = kNewInner;
    std::string Pub = kNewPub;
    std::string Compat = kBoards;
    bool Encrypt = true;
    std::string Key = "signer";  // "" for an unsigned package
    bool Tool = true;            // the package carries this project's update
    bool Kernel = true;          // false: the package has no kernel image
    bool Program = true;         // false: no program image
    bool Uboot = false;
    bool Config = false;
    bool Custom = false;
    std::string Options;  // more pkgtool options, each with its leading blank
};

// Key pairs "signer" and "other" under /root/keys (once per test binary).
void MakeKeys();
// Writes the images to files and builds the package at out; pkgtool's status.
int BuildPackage(const Images& images, const PackageRecipe& recipe, const std::string& out);

// Signs the package at path as it stands with the key pair (its digest through
// the private key into DigSig), whatever its content: the signature a
// publisher's builder gave before it refused to sign some packages.
bool SignPackage(const std::string& path, const std::string& key = "signer");

// The device's version file and, when key is given, "/.pub_key" from that key
// pair; old update records, logs and /tmp's files of a previous run removed;
// the board's quick pauses (testsupport::QuickPauses).
void PrepareDevice(const std::string& inner = kDeviceInner, const std::string& pub = kDevicePub,
                   const std::string& key = "signer");

struct Run {
    int Status = -1;     // exit status of the update process
    std::string Out;     // its console
    std::string Events;  // board events of the run
};
// The console's last bytes: where a run says how it ended, for a failure's
// message.
std::string OutTail(const Run& r, size_t bytes = 3000);
// Runs "update ARGS" with standard input from /dev/null; the events file is
// emptied first.
Run RunUpdate(const std::string& args);

// The same on a terminal: when the tool asks its u-boot question, answer is
// typed (with a carriage return).
Run RunUpdateOnTerminal(const std::string& args, const std::string& answer);

// Erases kernel, program and u-boot partitions (with the tool's applet), so
// that a later run's writes are its own.
void EraseFlash();
// True when the image lies on its partition byte for byte (the program as
// the data of its pages).
bool KernelWritten(const Images& images);
bool ProgramWritten(const Images& images);
bool UbootWritten(const Images& images);
// Every flash and eMMC node of the board, by path, with its bytes.
std::map<std::string, std::string> FlashNodes();
// True when the run changed no flash: no erase, no write, no flash program.
bool NoFlashWrite(const std::string& events);
// The reboot sequence: three passes and the reset request.
int RebootSequences(const std::string& events);

// Records every value written to "/tmp/update_rate.log" from now on (the
// board records writes to it; for runs that never remove the file).
void RecordRates();
// The values written, in order, from a run's events.
std::vector<std::string> RatesOf(const std::string& events);

}  // namespace e2e
