#include "custom/language.h"

#include <mxml.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "custom/custom.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "language";

namespace {

// Stands for "no current language". It lies above kLanguageCount, so Supported refuses it whatever
// the mask holds.
constexpr unsigned kNoLanguage = 255;
// Four mask words of 32 bits each give 128 language numbers, 0 to 127.
constexpr unsigned kLanguageCount = 128;
constexpr size_t kLineSize = 64;

constexpr char kElementCustomCfg[] = "ACustomCfg";
constexpr char kAttrSupportLanguage[] = "SupportLanguage";
constexpr char kElementCurLanguage[] = "CurLanguage";

constexpr char kCmdRemoveConfig[] = "rm -f /tmp/cfginfo.txt";
constexpr mode_t kConfigMode = 0600;

// LanguageConfig lines.
constexpr char kLineEnd[] = "\r\n";
constexpr char kLineBegin[] = "@@";
constexpr char kLineVersion[] = "E_CONFIG_VER:1.00";
constexpr char kLineDefault[] = "DEFAULT_LANGUAGE:%s";
constexpr char kLineSupport[] = "SUPPORT_LANGUAGE:%x,%x,%x,%x";
constexpr char kLineFinish[] = "$$";

// Messages.
constexpr char kMsgNoFile[] = "%s inexistence";
constexpr char kMsgOpenXmlFailed[] = "Failed to open file(%s)";
constexpr char kMsgNoTree[] = "XmlNode is NULL.";
constexpr char kMsgNoCustomNode[] = "A custom node is NULL.";
constexpr char kMsgNoCurrentNode[] = "Current language node is NULL.";
constexpr char kMsgNoLanguages[] = "Default and support language are inexistence.";
constexpr char kMsgNotSupported[] = "Default language(%u) is not in support language(%u/%u/%u/%u).";
constexpr char kMsgGotLanguages[] = "Get xml language default:%u, support:%u,%u,%u,%u.";
constexpr char kMsgCreateFailed[] = "Failed to open %s.";
constexpr char kMsgWriteFailed[] = "Failed to write %s.";
constexpr char kMsgLoadFailed[] = "Failed to load %s, %ld.";

struct LanguageRow {
    unsigned Number;
    const char* Code;
};
// LanguageTable: a lookup takes the first row with the number.
constexpr std::array<LanguageRow, 41> kLanguageTable{{
    {0, "ZH"},     {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},   {6, "ES"},
    {7, "RU"},     {8, "DE"},  {9, "FA"},    {10, "PL"}, {11, "ID"}, {12, "TH"},  {13, "PT"},
    {14, "AR"},    {15, "IW"}, {16, "IT"},   {17, "EL"}, {18, "CS"}, {19, "TR"},  {20, "DA"},
    {21, "NO"},    {22, "RO"}, {23, "DU"},   {24, "SK"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"},
    {28, "LV"},    {29, "UK"}, {30, "SER"},  {31, "VN"}, {32, "UZ"}, {33, "KK"},  {34, "ES_MX"},
    {35, "PT_BR"}, {36, "FI"}, {37, "SV"},   {38, "SW"}, {40, "ET"}, {41, "LT"},
}};
static_assert(kLanguageTable.size() <= kLanguageCount);

// The code name of a language number; a supported number without a row is
// written as its decimal number, so that the device sees which one it was.
std::string LanguageCode(unsigned number) {
    // Number 39 has no row, so it is written as "39".
    for (const LanguageRow& row : kLanguageTable) {
        if (row.Number == number) {
            return row.Code;
        }
    }
    return std::to_string(number);
}

struct TreeDelete {
    void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using XmlTree = std::unique_ptr<mxml_node_t, TreeDelete>;

// Up to four ','-separated numbers into the mask words; empty pieces do not
// count.
void ParseSupportMask(std::string_view value, SupportMask& mask) {
    size_t word = 0;
    while (!value.empty() && word < mask.Words.size()) {
        const size_t comma = value.find(',');
        const std::string_view piece = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        if (!piece.empty()) {
            mask.Words[word++] = Strtoul32(std::string(piece).c_str(), 10);
        }
    }
}

bool Supported(const SupportMask& mask, unsigned language) {
    // The range test must come first, as it keeps the index within the four words. Language 33 is
    // bit 1 of word 1.
    return language < kLanguageCount && ((mask.Words[language / 32] >> (language % 32)) & 1U) != 0;
}

bool WriteLine(FILE* out, const char* text) {
    return std::fputs(text, out) >= 0 && std::fputs(kLineEnd, out) >= 0;
}

bool WriteLanguageConfig(FILE* out, const SupportMask& mask, uint8_t language) {
    std::array<char, kLineSize> defaultLine{};
    std::array<char, kLineSize> supportLine{};
    // Both lines are built before anything is written. The longest support line has 17 + 4 * 8 + 3
    // = 52 characters, which fits kLineSize with its terminator. The mask is read as decimal but
    // written as hexadecimal: 10 becomes "a".
    if (BuildCommand(defaultLine, kLineDefault, LanguageCode(language).c_str()) != 0 ||
        BuildCommand(supportLine, kLineSupport, mask.Words[0], mask.Words[1], mask.Words[2],
                     mask.Words[3]) != 0) {
        return false;
    }
    return WriteLine(out, kLineBegin) && WriteLine(out, kLineVersion) &&
           WriteLine(out, defaultLine.data()) && WriteLine(out, supportLine.data()) &&
           WriteLine(out, kLineFinish);
}

}  // namespace

int UPDATE_ReadLanguageSettings(SupportMask& mask, uint8_t& language) {
    return ReadLanguageSettingsFrom(device::kDevCapFile, mask, language);
}

int ReadLanguageSettingsFrom(const char* path, SupportMask& mask, uint8_t& language) {
    if (access(path, F_OK) != 0) {
        LOG_AND_PRINT(kMsgNoFile, path);
        return -1;
    }
    XmlTree tree;
    {
        UniqueFile in(std::fopen(path, "re"));
        if (!in) {
            LOG_AND_PRINT(kMsgOpenXmlFailed, path);
            return -1;
        }
        tree.reset(mxmlLoadFile(nullptr, in.get(), MXML_NO_CALLBACK));
    }
    if (!tree) {
        LOG_AND_PRINT(kMsgNoTree);
        return -1;
    }

    SupportMask found{};
    mxml_node_t* custom =
        mxmlFindElement(tree.get(), tree.get(), kElementCustomCfg, nullptr, nullptr, MXML_DESCEND);
    if (custom == nullptr) {
        LOG_AND_PRINT(kMsgNoCustomNode);
    } else if (const char* value = mxmlElementGetAttr(custom, kAttrSupportLanguage)) {
        ParseSupportMask(value, found);
    }

    unsigned current = kNoLanguage;
    bool haveCurrent = false;
    mxml_node_t* cur = mxmlFindElement(tree.get(), tree.get(), kElementCurLanguage, nullptr,
                                       nullptr, MXML_DESCEND);
    if (cur == nullptr) {
        LOG_AND_PRINT(kMsgNoCurrentNode);
    } else if (const char* word = mxmlGetText(cur, nullptr)) {
        current = Strtoul32(word, 10) & 0xFFU;
        haveCurrent = true;
    }

    if (!haveCurrent || current == kNoLanguage) {
        if (found.Words == SupportMask{}.Words) {
            LOG_AND_PRINT(kMsgNoLanguages);
            return -1;
        }
        current = kNoLanguage;
    }
    if (!Supported(found, current)) {
        LOG_AND_PRINT(kMsgNotSupported, current, found.Words[0], found.Words[1], found.Words[2],
                      found.Words[3]);
        return -1;
    }
    mask = found;
    language = static_cast<uint8_t>(current);
    return 0;
}

int UPDATE_ConfigureDefaultLanguage() {
    SupportMask mask{};
    uint8_t language = 0;
    const int read = UPDATE_ReadLanguageSettings(mask, language);
    if (read != 0) {
        return read;
    }
    LOG_AND_PRINT(kMsgGotLanguages, static_cast<unsigned>(language), mask.Words[0], mask.Words[1],
                  mask.Words[2], mask.Words[3]);

    const char* path = device::kLanguageConfigFile;
    // Never through a file or link someone else put at the shared path.
    UniqueFd made = CreateFreshFile(path, kConfigMode);
    UniqueFile out(made ? fdopen(made.get(), "w") : nullptr);
    if (out) {
        // The stream now owns the descriptor, so made must let go of it or it would be closed
        // twice. If fdopen failed, made keeps it and closes it.
        made.release();
    }
    if (!out) {
        LOG_AND_PRINT(kMsgCreateFailed, path);
        return 0;
    }
    // A file cut by a failed write must not reach the device; it is removed
    // like any other.
    const bool written = WriteLanguageConfig(out.get(), mask, language);
    // Close runs first so that it happens even after a failed write. It flushes the buffered
    // lines, so a late write error shows up here and the loader finds the complete file.
    if (out.Close() != 0 || !written) {
        LOG_AND_PRINT(kMsgWriteFailed, path);
    } else if (const int loaded = UPDATE_LoadCfgInfo(path); loaded != 0) {
        LOG_AND_PRINT(kMsgLoadFailed, path, static_cast<long>(loaded));
    }
    // The result is the removal's status. A failed write or load is only logged.
    return RunShellCommand(kCmdRemoveConfig);
}
