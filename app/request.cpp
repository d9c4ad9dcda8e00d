#include "app/request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "build_config.h"
#include "flash/layout.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "request";

namespace {

constexpr char kToolVersion[] = "v2.01";

constexpr char kMsgInvalidRemote[] = "invalid remote address: %s\n";
constexpr char kMsgIpErrorJ[] = "ip address  error(j)\n";
constexpr char kMsgIpErrorI[] = "ip address  error(i)\n";
constexpr char kMsgStart[] = "Start update process: %s\n";
constexpr char kMsgPathRefused[] = "package path %s/%s refused: too long";
// The last field is always filled with kPasswordMask, not with the password from the request.
constexpr char kMsgStartFields[] =
    "TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n";

// Usage lines; each is followed by a line end when printed.
constexpr const char* kUsageHead[] = {
    "update software of device.\n",
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n",
    "PROTOCOL:",
    "        -tftp           load remote file with tftp protocol",
    "        -ftp            load remote file with  ftp protocol",
    "        -local          load file from local path",
    "        -mycloud        load file from cloud",
    "FILE:",
    "        all             update uImage, program and webctrl of device",
    "        uImage          update uImage  of device",
    "        program         update program of device",
    "        config          update config of device",
    "        u-boot          update u-boot  of device",
    "        activex         update activex and logo of device",
};
// A usage line that UsageText prints only when the board's supported types contain bit.
struct SlaveLine {
    uint32_t bit;
    const char* text;
};
constexpr SlaveLine kUsageSlaves[] = {
    {kTypeSlaveUboot, "        slaveuboot      update slave uboot of device"},
    {kTypeSlaveKernel, "        slavekernel     update slave kernel of device"},
    {kTypeSlaveProgram, "        slaveprogram    update slave program of device"},
};
constexpr const char* kUsageTail[] = {
    "OPTION:",
    "        -username ftp username to be used",
    "        -password ftp password to be used",
    "        -reboot   reboot  device after update",
    "        -wait     not reboot device after update",
    "        -force    force update and ignore version",
    "        -path     path of files in tftp or ftp server",
    "        -help     print help",
};

// Pairs a word with a type value. kTypeWords is searched by word and may hold several spellings of
// one value; kRelaunchWords is searched by value.
struct TypeWord {
    const char* word;
    uint16_t value;
};
// Matched exactly, including case. A value may carry several bits, as "all" does; ParseRequest
// keeps those the board supports.
constexpr TypeWord kTypeWords[] = {
    {"uImage", kTypeUImage},
    {"program", kTypeProgram},
    {"program.img", kTypeProgram},
    {"u-boot", kTypeUboot},
    {"u-boot.bin", kTypeUboot},
    {"uboot", kTypeUboot},
    {"config", kTypeConfig},
    {"config.img", kTypeConfig},
    {"activex", kTypeActivex},
    {"activex.img", kTypeActivex},
    {"slaveuboot", kTypeSlaveUboot},
    {"slavekernel", kTypeSlaveKernel},
    {"slaveprogram", kTypeSlaveProgram},
    {"tvconfig", kTypeTvconfig},
    {"tvconfig.img", kTypeTvconfig},
    {"all", kTypeAll},
};

// The words written back for one type value.
constexpr TypeWord kRelaunchWords[] = {
    {"uImage ", kTypeUImage},
    {"program ", kTypeProgram},
    {"uboot ", kTypeUboot},
    {"config ", kTypeConfig},
    {"activex ", kTypeActivex},
    {"slaveuboot ", kTypeSlaveUboot},
    {"slavekernel ", kTypeSlaveKernel},
    {"slaveprogram ", kTypeSlaveProgram},
    {"all ", kTypeAll},
};

// Count rules on the first argument: allowed argument counts, argument 0 included.
struct CountRule {
    const char* word;
    // Both limits are inclusive and compared with argc, so "update -tftp ADDRESS FILE" counts as 4
    // and just meets the minimum for "-tftp".
    int min;
    int max;
};
// Has to be tested before max is compared: argc is always greater than -1, so an open-ended rule
// would otherwise refuse every command line.
constexpr int kNoMax = -1;
// Looked up for argv[1] only. "-web" and "-fix" have a count rule but no branch in ParseRequest,
// so with a permitted count they go to the unknown list.
constexpr CountRule kCountRules[] = {
    {"-tftp", 4, 10},      {"-ftp", 4, 14},     {"-web", 3, kNoMax},
    {"-local", 3, kNoMax}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
};

// Must list every word whose branch in ParseRequest reads argv[++i]. The check for a missing value
// depends on it, and so does LogStart, which masks a password only after a word found here.
constexpr const char* kValueWords[] = {"-tftp", "-ftp", "-local",    "-mycloud", "-path",
                                       "-P",    "-u",   "-username", "-p",       "-password"};

bool Is(std::string_view word, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (word == n) {
            return true;
        }
    }
    return false;
}

bool TakesValue(std::string_view word) {
    for (const char* v : kValueWords) {
        if (word == v) {
            return true;
        }
    }
    return false;
}

// Shared by the parser and LogStart, so that a spelling accepted for the password is also one
// whose value is masked.
bool IsPasswordWord(std::string_view word) {
    return word == "-p" || word == "-password";
}

// Replaces the whole request, so ParseRequest can also call it to throw away a half-read command
// line.
void SetDefaults(UpdateRequest& req) {
    req = UpdateRequest{};
    req.InfoCmd = kInfoUsage;
    req.TransType = kTransTftp;
    req.RebootFlag = 1;
    CopyField(req.User, build_config::kFtpUser);
    CopyField(req.Password, build_config::kFtpPassword);
}

size_t TextLength(std::span<const char> text) {
    return FieldText(text).size();
}

// Appends s whole to the terminated text, or nothing when it does not fit.
bool AppendWhole(std::span<char> text, std::string_view s) {
    if (text.empty()) {
        return false;
    }
    const size_t len = TextLength(text);
    // An exact fill is refused because the terminator needs a byte: in a buffer of 8 holding 5
    // characters, adding 3 gives 8 and fails, while adding 2 puts the terminator at index 7.
    if (len + s.size() >= text.size()) {
        return false;
    }
    std::memcpy(text.data() + len, s.data(), s.size());
    text[len + s.size()] = '\0';
    return true;
}

// Appends as much of s as fits (for log texts).
void AppendCut(std::span<char> text, std::string_view s) {
    if (text.empty()) {
        return;
    }
    const size_t len = TextLength(text);
    // The copy starts on the old terminator, so the text continues without a gap, and the subspan
    // limits it to the room left.
    CopyField(text.subspan(len), s);
}

}  // namespace

// Without an active layout the result is 0. ParseRequest then still recognises type words, but
// they add no bits.
uint32_t BoardSupportedTypes() {
    const PartitionLayout* layout = ActiveLayout();
    return layout != nullptr ? layout->SupportedTypes : 0;
}

// For these transports CheckRemote asks for no address, and BuildPackagePaths uses one path as
// both remote name and local path.
bool TransReadsInPlace(uint16_t trans_type) {
    return trans_type == kTransNone || trans_type == kTransLocal || trans_type == kTransWeb;
}

bool TransReadsGivenFile(uint16_t trans_type) {
    return trans_type == kTransNone || trans_type == kTransLocal;
}

// Stores the word with its terminator and counts it; an empty word takes one byte and is kept.
// After one refusal every later word is refused too, even a short one, so the list has no gap in
// the middle. With a Text of 8 bytes and "abc" stored, Used is 4: a three-letter word reaches 8
// and is refused, a two-letter word fits. The word must contain no zero byte, or ListWords would
// split it.
int AppendWord(WordList& list, std::string_view word) {
    // Room as the text of words each followed by one space: the terminator
    // takes the space's place, and the text's own terminator stays free.
    if (list.Overflow != 0 || list.Used + word.size() + 1 >= list.Text.size()) {
        list.Overflow = 1;
        return -1;
    }
    std::memcpy(list.Text.data() + list.Used, word.data(), word.size());
    list.Used = static_cast<uint16_t>(list.Used + word.size());
    list.Text[list.Used++] = '\0';
    ++list.Count;
    return 0;
}

// Splits at spaces, and runs of spaces yield no empty words. It suits texts built here; words from
// the user go through AppendWord directly, so that spaces inside them survive.
int AppendWords(WordList& list, std::string_view text) {
    int rc = 0;
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        text.remove_prefix(start);
        // After the last word find returns npos, which min turns into the remaining length.
        const size_t end = std::min(text.find(' '), text.size());
        // The loop goes on after a failure, but AppendWord refuses the rest and the -1 stays in
        // rc.
        rc |= AppendWord(list, text.substr(0, end));
        text.remove_prefix(end);
    }
    return rc;
}

// The returned views point into list.Text, so the list must outlive them and stay unchanged. For
// "all" and "-f" the words start at 0 and 4, and at ends on 7, which equals Used.
std::vector<std::string_view> ListWords(const WordList& list) {
    std::vector<std::string_view> words;
    size_t at = 0;
    for (uint16_t i = 0; i < list.Count && at < list.Used; ++i) {
        const std::string_view word(list.Text.data() + at);
        words.push_back(word);
        at += word.size() + 1;
    }
    return words;
}

// Returns -1 for two different situations. A wrong argument count or a missing value leaves the
// defaults and an empty unknown list; an unrecognised word leaves the request filled in and the
// word in unknown, which is what the hand-over to the packaged tool works from.
int ParseRequest(int argc, char** argv, UpdateRequest& req, WordList& unknown) {
    SetDefaults(req);
    unknown = WordList{};
    if (argc > 1) {
        const std::string_view first = argv[1];
        for (const CountRule& rule : kCountRules) {
            if (first == rule.word &&
                (argc < rule.min || (rule.max != kNoMax && argc > rule.max))) {
                return -1;
            }
        }
    }

    const uint32_t mask = BoardSupportedTypes();
    bool first_stage = true;
    bool unrecognised = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view w = argv[i];
        // Checked once here, so the branches below can read argv[++i] without a bounds check of
        // their own.
        if (TakesValue(w) && i + 1 >= argc) {
            // A value word with nothing after it: the command line is broken.
            SetDefaults(req);
            unknown = WordList{};
            return -1;
        }
        if (Is(w, {"-version", "-ver", "-v"})) {
            // Drops the types collected so far; a type word later on the line sets its bits again.
            req.UpdateType = 0;
            req.InfoCmd = kInfoVersion;
            first_stage = false;
        } else if (Is(w, {"-i", "-innerversion"})) {
            req.UpdateType = 0;
            req.InfoCmd = kInfoInnerVersion;
            first_stage = false;
        } else if (Is(w, {"-d", "-debug"})) {
            req.DebugFlag = 1;
        } else if (Is(w, {"-help", "-h"})) {
            req.UpdateType = 0;
            req.InfoCmd = kInfoUsage;
            first_stage = false;
        } else if (w == "-tftp") {
            req.TransType = kTransTftp;
            CopyField(req.Remote, argv[++i]);
        } else if (w == "-ftp") {
            req.TransType = kTransFtp;
            CopyField(req.Remote, argv[++i]);
        } else if (w == "-local") {
            req.TransType = kTransLocal;
            // Overrides an earlier "-wait", so order matters. LaunchPackagedTool puts "-local"
            // before the passed-on words, and a "-w" among them therefore still takes effect.
            req.RebootFlag = 1;
            req.PathFlag = 1;
            CopyField(req.Path, argv[++i]);
        } else if (w == "-mycloud") {
            req.TransType = kTransWeb;
            // The address goes to CloudUrl and Remote stays as it was; CheckRemote does not look
            // at Remote for this transport.
            CopyField(req.CloudUrl, argv[++i]);
        } else if (Is(w, {"-check", "-c"})) {
            req.CheckFlag = 1;
        } else if (Is(w, {"-reboot", "-r"})) {
            req.RebootFlag = 1;
        } else if (Is(w, {"-wait", "-w"})) {
            req.RebootFlag = 0;
        } else if (Is(w, {"-force", "-f"})) {
            req.ForceFlag = 1;
        } else if (Is(w, {"-path", "-P"})) {
            req.PathFlag = 1;
            CopyField(req.Path, argv[++i]);
        } else if (w == "-loop") {
            // LaunchPackagedTool adds this word to the stage 2 command. Leaving the first-stage
            // bit out makes RelaunchWithPackagedTool stop there.
            first_stage = false;
        } else if (Is(w, {"-u", "-username"})) {
            CopyField(req.User, argv[++i]);
        } else if (IsPasswordWord(w)) {
            CopyField(req.Password, argv[++i]);
        } else if (Is(w, {"0", "1"})) {
            // accepted, no effect
        } else {
            // Kept apart from the bits: a known word the board does not support adds nothing to
            // UpdateType, yet is not treated as unknown.
            bool matched = false;
            for (const TypeWord& t : kTypeWords) {
                if (w == t.word) {
                    req.UpdateType = static_cast<uint16_t>(req.UpdateType | (t.value & mask));
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                // A word that does not fit marks the list, which is then refused.
                unrecognised = true;
                // The result can be ignored because a failure stays recorded in unknown.Overflow,
                // which BuildRelaunchWords checks.
                AppendWord(unknown, w);
            }
        }
    }
    // Added after the loop, since the version and help words reset UpdateType and any word on the
    // line may clear first_stage.
    if (first_stage) {
        req.UpdateType = static_cast<uint16_t>(req.UpdateType | kTypeFirstStage);
    }
    return unrecognised ? -1 : 0;
}

std::string UsageText(uint32_t supported_types) {
    std::string out = FormatText("Update %s\n", kToolVersion);
    for (const char* line : kUsageHead) {
        out += line;
        out += '\n';
    }
    for (const SlaveLine& s : kUsageSlaves) {
        if ((supported_types & s.bit) != 0) {
            out += s.text;
            out += '\n';
        }
    }
    for (const char* line : kUsageTail) {
        out += line;
        out += '\n';
    }
    return out;
}

void PrintUsage() {
    const std::string text = UsageText(BoardSupportedTypes());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// For tftp and ftp the remote must be a dotted numeric address; a host name is refused. An empty
// remote prints the usage instead of an error about the address.
int CheckRemote(const UpdateRequest& req) {
    if (TransReadsInPlace(req.TransType)) {
        return 0;
    }
    const std::string remote(FieldText(req.Remote));
    if (remote.empty()) {
        PrintUsage();
        return -1;
    }
    if (CheckIpAddress(remote.c_str()) == 0) {
        return 0;
    }
    LOG_AND_PRINT(kMsgInvalidRemote, remote.c_str());
    return -1;
}

int CheckIpAddress(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    int digits = 0;
    int dots = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            ++digits;
        } else if (*p == '.') {
            // Refuses an empty group, as in "1..2", and one of four or more digits.
            if (digits < 1 || digits > 3) {
                LOG_AND_PRINT(kMsgIpErrorJ);
                return -1;
            }
            digits = 0;
            ++dots;
        } else {
            return -1;
        }
    }
    // No dot follows the last group, so its length is tested here. Too few dots ("1.2.3"), too
    // many, a trailing dot and an empty text all fail at this point.
    if (dots == 3 && digits >= 1 && digits <= 3) {
        return 0;
    }
    LOG_AND_PRINT(kMsgIpErrorI);
    return -1;
}

// Rebuilds the command line for the log, cut to the buffer if it is long, with the value after a
// password word replaced by the mask.
void LogStart(int argc, char** argv, const UpdateRequest& req) {
    std::array<char, kRequestTextSize> joined{};
    for (int i = 0; i < argc; ++i) {
        const std::string_view w = argv[i];
        AppendCut(joined, w);
        AppendCut(joined, " ");
        // Skip values the way the parser takes them, masking the password.
        if (i >= 1 && TakesValue(w) && i + 1 < argc) {
            // Consumes the value together with its word, so a value that looks like an option is
            // not read as one, just as in ParseRequest.
            ++i;
            AppendCut(joined, IsPasswordWord(w) ? std::string_view(kPasswordMask) : argv[i]);
            AppendCut(joined, " ");
        }
    }
    LOG_AND_PRINT(kMsgStart, joined.data());
    const std::string remote(FieldText(req.Remote));
    const std::string user(FieldText(req.User));
    LOG_LINE(kMsgStartFields, static_cast<unsigned>(req.TransType),
             static_cast<unsigned>(req.UpdateType), static_cast<unsigned>(req.ForceFlag),
             remote.c_str(), user.c_str(), kPasswordMask);
}

// With a path set, the remote name is that directory plus the package name; the local path is the
// same for in-place transports and the temporary package otherwise. Without a path, the web
// transport uses the temporary package for both, while the others fetch the bare package name into
// it. Both spans must hold at least one character, because a failure writes their first element.
int BuildPackagePaths(const UpdateRequest& req, std::span<char> remote_name,
                      std::span<char> local_path) {
    const bool in_place = TransReadsInPlace(req.TransType);
    int rc = 0;
    if (req.PathFlag == 1) {
        const std::string dir(FieldText(req.Path));
        // A cut name would point at another file: refuse it instead.
        rc = BuildCommand(remote_name, "%s/%s", dir.c_str(), device::kPackageName);
        if (in_place) {
            // Copied from remote_name so the two cannot differ; the |= keeps a failure of the
            // first step.
            rc |= BuildCommand(local_path, "%s", remote_name.data());
        } else {
            rc |= BuildCommand(local_path, "%s", device::kTmpPackage);
        }
    } else {
        rc = BuildCommand(remote_name, "%s",
                          req.TransType == kTransWeb ? device::kTmpPackage : device::kPackageName);
        rc |= BuildCommand(local_path, "%s", device::kTmpPackage);
    }
    if (rc != 0) {
        LOG_LINE(kMsgPathRefused, std::string(FieldText(req.Path)).c_str(), device::kPackageName);
        // Both texts are emptied, so a caller that goes on regardless finds no half-built path.
        remote_name[0] = '\0';
        local_path[0] = '\0';
        return -1;
    }
    return 0;
}

// Compares the whole value, so a combination of bits other than kTypeAll finds no word. In that
// case the text stays unchanged, or gets "all " when quiet is 0.
void AppendTypeWord(unsigned value, int quiet, std::span<char> text) {
    for (const TypeWord& t : kRelaunchWords) {
        if (value == t.value) {
            AppendWhole(text, t.word);
            return;
        }
    }
    if (quiet == 0) {
        AppendWhole(text, "all ");
    }
}

// These words carry their space in front, unlike the type words. Any reboot value other than 1
// gives " -w", so force 1 with reboot 0 appends " -f -w".
void AppendForceWait(int force, int reboot, std::span<char> text) {
    if (force == 1) {
        AppendWhole(text, " -f");
    }
    AppendWhole(text, reboot == 1 ? " -r" : " -w");
}

// Adds to words, so the caller passes an empty list. The order is types, then "-f" and "-w", then
// the unknown words as the user typed them.
int BuildRelaunchWords(const UpdateRequest& req, const WordList& unknown, WordList& words) {
    std::array<char, kRequestTextSize> own{};
    // Every requested type reaches the packaged tool: "all" as the board
    // masks it (0x83 where oem is supported but not bootlogo...), then one
    // word for each other type, instead of no word at all for a set.
    unsigned types = static_cast<unsigned>(req.UpdateType & ~kTypeFirstStage);
    const unsigned board_all = BoardSupportedTypes() & kTypeAll;
    // The test for 0 matters: with no supported types both sides would be 0 and "all" would be
    // sent though nobody asked for it. With board_all 0x83, types 0x83 become "all", while 0x03 is
    // left to the loop below.
    if (board_all != 0 && (types & kTypeAll) == board_all) {
        AppendTypeWord(kTypeAll, 1, own);
        // Removes the bits "all" has covered, so the loop does not name them a second time.
        types &= ~static_cast<unsigned>(kTypeAll);
    }
    // Visits one bit at a time because AppendTypeWord matches single values. A type bit above
    // kTypeTvconfig would be passed over, so adding one means raising this limit and adding a row
    // to kRelaunchWords.
    for (unsigned bit = 1; bit <= kTypeTvconfig; bit <<= 1) {
        if ((types & bit) != 0) {
            AppendTypeWord(bit, 1, own);
        }
    }
    if (req.ForceFlag == 1) {
        AppendWhole(own, "-f ");
    }
    // Only the waiting case needs a word: "-local" on the stage 2 command line already sets the
    // reboot flag.
    if (req.RebootFlag == 0) {
        AppendWhole(own, "-w ");
    }
    int rc = AppendWords(words, FieldText(own));
    for (std::string_view word : ListWords(unknown)) {
        rc |= AppendWord(words, word);
    }
    // Unknown words were lost while parsing, so the new list would be short of them even if
    // everything fitted. Passing the mark on makes LaunchPackagedTool refuse the list as well.
    if (unknown.Overflow != 0) {
        words.Overflow = 1;
        rc = -1;
    }
    return rc;
}
