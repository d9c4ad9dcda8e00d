#pragma once
// One run's parameters from the command line, and the texts built from them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acquire/transport.h"

// Image-type bits of UpdateType.
inline constexpr uint16_t kTypeUImage = 0x0001;
inline constexpr uint16_t kTypeProgram = 0x0002;
inline constexpr uint16_t kTypeUboot = 0x0004;
inline constexpr uint16_t kTypeConfig = 0x0008;
inline constexpr uint16_t kTypeBootlogo = 0x0010;
inline constexpr uint16_t kTypeActivex = 0x0020;
inline constexpr uint16_t kTypeFirstStage = 0x0040;  // stage 1 of the two-stage update
inline constexpr uint16_t kTypeOem = 0x0080;
inline constexpr uint16_t kTypeSlaveUboot = 0x0100;
inline constexpr uint16_t kTypeSlaveKernel = 0x0200;
inline constexpr uint16_t kTypeSlaveProgram = 0x0400;
inline constexpr uint16_t kTypeTvconfig = 0x0800;
inline constexpr uint16_t kTypeAll = 0x00A3;  // uImage, program, activex, oem

// InfoCmd values.
inline constexpr uint16_t kInfoInnerVersion = 0;
inline constexpr uint16_t kInfoVersionAlt = 1;  // treated like kInfoVersion
inline constexpr uint16_t kInfoVersion = 20;
inline constexpr uint16_t kInfoUsage = 30;

// The unrecognised-words text, the joined start text and the package names.
inline constexpr size_t kRequestTextSize = 512;

// Command-line words kept one by one, each terminated in Text, so that a word
// holding blanks is passed on as that one word. It holds what a 512-byte text
// of the words, each followed by one space, holds; a word that does not fit
// is not kept and sets Overflow, so that the list is refused rather than
// passed on short of a word.
struct WordList {
    std::array<char, kRequestTextSize> Text;
    uint16_t Used;   // characters of Text taken, terminators included
    uint16_t Count;  // words kept
    uint16_t Overflow;
};

// Appends one word. 0, or -1 (Overflow set) when it does not fit.
int AppendWord(WordList& list, std::string_view word);
// Appends the words of a text separated by spaces. 0, or -1 as AppendWord.
int AppendWords(WordList& list, std::string_view text);
// The words in order (views into list).
std::vector<std::string_view> ListWords(const WordList& list);

struct UpdateRequest {
    uint16_t UpdateType;
    uint16_t InfoCmd;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    std::array<char, 32> Remote;
    std::array<char, 32> User;
    std::array<char, 32> Password;
    std::array<char, 512> Path;
    std::array<char, 256> CloudUrl;
};

// True for the transports that read the package in place and need no server
// address (2, 3, 5).
bool TransReadsInPlace(uint16_t trans_type);

// Of those, the transports whose package is a file the tool did not make:
// the web download's is a fresh file of the tool's, whatever lay at its
// name before.
bool TransReadsGivenFile(uint16_t trans_type);

// The active layout's supported-type mask (0 before a layout is selected);
// image words, the usage text and the final report depend on it.
uint32_t BoardSupportedTypes();

// Fills req from the command line; every word it does not know goes into
// unknown. 0, or -1 when a count rule is broken, a value-taking word has no
// value, or a word was not recognised.
int ParseRequest(int argc, char** argv, UpdateRequest& req, WordList& unknown);

// The usage text on standard output (never the log); UsageText is that text
// for a board's supported-type mask (the slave lines depend on it).
void PrintUsage();
std::string UsageText(uint32_t supported_types);

// 0 when the transport needs no address or Remote is a dotted quad, else -1.
int CheckRemote(const UpdateRequest& req);
int CheckIpAddress(const char* text);

// The start lines, with the password masked.
void LogStart(int argc, char** argv, const UpdateRequest& req);

// The package's remote name and local path (both kRequestTextSize texts).
// -1, with both left empty, when a name does not fit whole.
int BuildPackagePaths(const UpdateRequest& req, std::span<char> remote_name,
                      std::span<char> local_path);

// Request back to command-line words, appended to a terminated text; a word
// that does not fit whole is left out.
void AppendTypeWord(unsigned value, int quiet, std::span<char> text);
void AppendForceWait(int force, int reboot, std::span<char> text);
// The words for the packaged tool: "all" when the request holds the board's
// "all" types, a word for each other type, "-f" when forced, "-w" when not
// rebooting, then the unrecognised words. 0, or -1 (Overflow set) when they
// do not all fit.
int BuildRelaunchWords(const UpdateRequest& req, const WordList& unknown, WordList& words);
