#include "tools/pkgtool/rehearse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "bootenv/update_nvram.h"
#include "flash/layout.h"
#include "package/format.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "sim/pauses.h"
#include "tools/pkgtool/encrypt_images.h"
#include "tools/pkgtool/fit.h"
#include "tools/pkgtool/rehearse_run.h"
#include "tools/pkgtool/report.h"

namespace {

// Seconds between the progress lines of a rehearsal with real pauses.
constexpr int kProgressSeconds = 5;
// Sandboxes at once for --all-layouts: each holds up to 128 MiB of flash.
constexpr unsigned kParallelSandboxes = 6;

// Where the recorder's files land inside the sandbox's kept tree.
constexpr char kUpdateLog[] = "/var/runtime/log/update.log";
constexpr char kUpdateRecord[] = "/var/runtime/log/update_record.log";
constexpr char kEvents[] = "/sim/events";
// devsim's status for a run that ended in the board's reset.
constexpr int kDevsimReset = 129;
constexpr char kSuccessReport[] = "Update success. System reboot now...";
constexpr char kMtdConf[] = "/sim/mtd.conf";
// The boot environment's copies, as devsim boot-check reads them.
constexpr const char* kEnvCopies[] = {"mtd2", "mtd7"};
// A shipped recorder's environment, for a board that gives none of its own.
constexpr const char* kShippedEnv[] = {"bootcmd=nboot kernel; bootm", "bootdelay=1"};

// Lines of the log that name why a package was refused before anything was
// written, and the failures of a write.
const struct {
    const char* line;
    const char* reason;
    bool refusal;
} kRefusals[] = {
    {"Board type is not compatible.", "board compatibility", true},
    {"check update valid failed.", "version rule", true},
    {"update check crc failed.", "CRC", true},
    {"update check digital signature failed.", "signature", true},
    {"Decrypt sha256 data failed!", "signature", true},
    {"NAND flash write final failed.", "flash write", false},
    {"NOR flash write final failed.", "flash write", false},
};

// Words of the tool's log and console lines that tell of a failure (matched
// without regard to case); the tool's closing report is the result line.
constexpr const char* kFailureWords[] = {"fail",        "can't",     "cannot",
                                         "error",       "refuse",    "no space",
                                         "larger than", "too large", "not enough"};
constexpr const char* kNotFailures[] = {"Update failed. System reboot soon...",
                                        "no process killed"};
// The tool's failing lines whose codes say more in words.
constexpr struct {
    const char* Line;
    const char* Meaning;
} kToolCodes[] = {
    {"rsa_pkcs1_decrypt failed, -16640",
     "the package is signed by another key than the recorder's, or not signed"},
    {"rsa_pkcs1_decrypt failed, -16512", "the recorder's /.pub_key is no public key it can use"},
};

// The tool's failing lines a report shows at most.
constexpr size_t kMaxToolFailures = 8;

bool TellsOfFailure(const std::string& line) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* skip : kNotFailures) {
        if (line.find(skip) != std::string::npos) {
            return false;
        }
    }
    return std::any_of(std::begin(kFailureWords), std::end(kFailureWords),
                       [&lower](const char* w) { return lower.find(w) != std::string::npos; });
}

// Log lines that show the values the rules compared.
constexpr const char* kComparedPrefixes[] = {
    "Get compatible board type:", "Local InnerVersion:", "Image InnerVersion:",
    "Local PubVersion:",          "Image PubVersion:",   "Image version ",
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// A log line's text after its "date time[module line]" prefix.
std::string LogText(const std::string& line) {
    const size_t close = line.find(']');
    return close == std::string::npos ? line : line.substr(close + 1);
}

// A command run on the host: its exit status, or -1. (Not system(): it
// would ignore the interrupts that stop the rehearsal.)
int Run(const std::string& cmd) {
    return PkgRunChild({"/bin/sh", "-c", cmd}, {});
}

// Lines of the recorder's console a failure shows.
constexpr size_t kTailLines = 12;

std::vector<std::string> Tail(const std::string& text, size_t n) {
    std::vector<std::string> lines = SplitLines(text);
    std::erase_if(lines, [](const std::string& l) { return l.empty(); });
    if (lines.size() > n) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    }
    return lines;
}

// The version just below: the last run of digits decreased by one, its width
// kept. Empty when the text has no digit above zero to take from.
std::string VersionBelow(const std::string& version) {
    size_t end = version.find_last_of("0123456789");
    if (end == std::string::npos) {
        return {};
    }
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(version[begin - 1]))) {
        --begin;
    }
    const std::string digits = version.substr(begin, end - begin + 1);
    const unsigned long n = std::strtoul(digits.c_str(), nullptr, 10);
    if (n == 0) {
        return {};
    }
    std::string lower = std::to_string(n - 1);
    lower.insert(0, digits.size() > lower.size() ? digits.size() - lower.size() : 0, '0');
    return version.substr(0, begin) + lower + version.substr(end + 1);
}

bool TypeWordsOk(const std::string& types) {
    for (const char c : types) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '-' && c != '_') {
            return false;
        }
    }
    return !Words(types).empty();
}

std::string TransportArgs(const std::string& transport, const std::string& types) {
    if (transport == "usb") {
        return "-local /mnt/usb " + types;
    }
    if (transport == "tmp") {
        return "-local /tmp " + types;
    }
    if (transport == "tftp") {
        return "-tftp 127.0.0.1 " + types;
    }
    if (transport == "ftp") {
        return "-ftp 127.0.0.1 " + types + " -username admin -password zobel";
    }
    if (transport == "http" || transport == "https") {
        return "-mycloud " + transport + "://127.0.0.1/Program.bin " + types;
    }
    return {};
}

// One image as the writer put it: its command and how the partition compares.
struct ImageReport {
    std::string Device;
    std::string Command;
    uint64_t Bytes = 0;
    std::string Check;  // "right", "differs", "not compared"
};

// The boot environment as a boot loader finds it (devsim boot-check).
struct BootEnv {
    std::vector<std::string> Copies;          // "env mtd2 valid 0x1fffc", "env mtd7 invalid"
    std::string Taken;                        // the copy it takes, "none", or empty when unread
    std::map<std::string, std::string> Vars;  // the copy's, then the NVRAM driver's over them
};

struct Report {
    bool Ran = false;
    int Code = 0;
    std::string Message;
    bool Accepted = false;
    std::vector<std::string> Reasons;  // the refusals (the first Refusals of them), then failures
    size_t Refusals = 0;
    std::vector<std::string> Compared;
    std::string Crc, Signature, Decryption;
    std::vector<ImageReport> Images;
    BootEnv EnvBefore, EnvAfter;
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

struct Geometry {
    uint64_t Page = 0;
    uint64_t Spare = 0;
    uint64_t Offset = 0;  // a window's start on its chip
    uint64_t Size = 0;
    bool Window = false;
};

std::map<std::string, Geometry> ReadGeometry(const std::string& conf) {
    std::map<std::string, Geometry> out;
    for (const std::string& line : SplitLines(conf)) {
        const std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        Geometry g;
        for (const std::string& kv : w) {
            if (kv.rfind("writesize=", 0) == 0) {
                g.Page = std::strtoull(kv.c_str() + 10, nullptr, 0);
            } else if (kv.rfind("oobsize=", 0) == 0) {
                g.Spare = std::strtoull(kv.c_str() + 8, nullptr, 0);
            } else if (kv.rfind("offset=", 0) == 0) {
                g.Offset = std::strtoull(kv.c_str() + 7, nullptr, 0);
            } else if (kv.rfind("size=", 0) == 0) {
                g.Size = std::strtoull(kv.c_str() + 5, nullptr, 0);
            } else if (kv.rfind("chip=", 0) == 0) {
                g.Window = true;
            }
        }
        if (g.Spare == 0) {
            g.Spare = g.Page / 32;
        }
        out[w[0]] = g;
    }
    return out;
}

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Value(const std::vector<std::string>& w, const char* option) {
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == option) {
            return w[i + 1];
        }
    }
    return {};
}

// Bytes [off, off + len) of the plain package, or none when they lie beyond it.
std::string PlainRange(const std::string& plain, uint64_t off, uint64_t len) {
    if (off > plain.size() || len > plain.size() - off) {
        return "";
    }
    return plain.substr(static_cast<size_t>(off), static_cast<size_t>(len));
}

// Compares the kept node with what the command wrote from the plain package.
// The installer's line for an image the package does not carry.
constexpr char kNoImagePrefix[] = "the package holds no image for ";
constexpr char kNoImageSuffix[] = " (length 0): left as it is.";
constexpr char kLeftAsItWas[] = "left as it was: the package holds no image for it";
constexpr char kErasedEmpty[] = "erased and left empty: the package holds no image for it";

std::string CheckImage(const std::string& kept_dev, uint64_t at, const std::string& expected) {
    std::ifstream in(kept_dev, std::ios::binary);
    if (!in || expected.empty()) {
        return "not compared";
    }
    std::string actual(expected.size(), '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(actual.data(), static_cast<std::streamsize>(actual.size()));
    return in && actual == expected ? "right" : "differs";
}

void ReadImages(const std::string& keep, const std::string& log, const std::string& plain,
                const SubImageTable& table, Report& r) {
    const auto geometry = ReadGeometry(ReadAll(keep + kMtdConf));
    std::string device;
    for (const std::string& full : SplitLines(log)) {
        const std::string line = LogText(full);
        if (line.rfind("Begin write flash, mtd:", 0) == 0) {
            device = line.substr(std::strlen("Begin write flash, mtd:"));
            continue;
        }
        if (line.rfind(kNoImagePrefix, 0) == 0 && line.ends_with(kNoImageSuffix)) {
            ImageReport img;
            img.Device =
                line.substr(std::strlen(kNoImagePrefix), line.size() - std::strlen(kNoImagePrefix) -
                                                             std::strlen(kNoImageSuffix));
            img.Command = "none";
            img.Check = kLeftAsItWas;
            r.Images.push_back(img);
            continue;
        }
        const std::vector<std::string> w = Words(line);
        if (device.empty() || w.empty()) {
            continue;
        }
        ImageReport img;
        img.Device = device;
        img.Command = line;
        std::string target = device;
        uint64_t at = 0;
        std::string expected;
        if (w[0].find("nandwrite") != std::string::npos) {
            const uint64_t off = std::strtoull(Value(w, "-g").c_str(), nullptr, 10);
            img.Bytes = std::strtoull(Value(w, "-l").c_str(), nullptr, 10);
            expected = PlainRange(plain, off, img.Bytes);
            if (!Value(w, "-o").empty()) {
                target = Value(w, "-o");
                const Geometry g = geometry.count(Basename(target)) != 0
                                       ? geometry.at(Basename(target))
                                       : Geometry{};
                std::string data;
                for (uint64_t p = 0; g.Page != 0 && p + g.Page <= expected.size();
                     p += g.Page + g.Spare) {
                    data.append(expected, static_cast<size_t>(p), static_cast<size_t>(g.Page));
                }
                expected = data;
            } else if (!Value(w, "-p").empty()) {
                target = Value(w, "-p");
            }
        } else if (w[0] == "cmd" && line.find(" flashcp ") != std::string::npos) {
            const uint64_t off = std::strtoull(Value(w, "-g").c_str(), nullptr, 10);
            img.Bytes = std::strtoull(Value(w, "-l").c_str(), nullptr, 10);
            at = std::strtoull(Value(w, "-o").c_str(), nullptr, 10);
            target = "/dev/mtd0";
            expected = PlainRange(plain, off, img.Bytes);
            img.Command = line.substr(4, line.rfind(", part") - 4);
            // The image belongs in its partition's window of the chip.
            const auto window = geometry.find(Basename(device));
            if (window != geometry.end() && window->second.Window) {
                const Geometry& g = window->second;
                if (at < g.Offset || at + img.Bytes > g.Offset + g.Size) {
                    img.Check = "written outside its partition";
                    r.Images.push_back(img);
                    device.clear();
                    continue;
                }
                target = device;
                at -= g.Offset;
            }
        } else if (line.rfind("update CMD :dd ", 0) == 0) {
            img.Command = line.substr(12, line.rfind(", part") - 12);
            uint64_t off = 0;
            for (const std::string& kv : w) {
                if (kv.rfind("skip=", 0) == 0) {
                    off = std::strtoull(kv.c_str() + 5, nullptr, 10);
                } else if (kv.rfind("of=", 0) == 0) {
                    target = kv.substr(3);
                    std::erase(target, '\'');
                }
            }
            for (uint32_t i = 0; table && i < table.StoredCount; ++i) {
                if (table.Entry(i).FileLength != 0 && table.Entry(i).FileOffset == off) {
                    img.Bytes = table.Entry(i).FileLength;
                }
            }
            expected = PlainRange(plain, off, img.Bytes);
        } else if (line.rfind("rm -rf /var/runtime/*.", 0) == 0 || line.rfind("cmd rm", 0) == 0) {
            img.Command = "rm -rf /var/runtime/*";
            img.Check = "not written (the runtime copy is cleared)";
            r.Images.push_back(img);
            device.clear();
            continue;
        } else {
            continue;
        }
        // A writer that erases, then writes nothing.
        img.Check = img.Bytes == 0 && w[0].find("nandwrite") != std::string::npos
                        ? kErasedEmpty
                        : CheckImage(keep + "/dev/" + Basename(target), at, expected);
        r.Images.push_back(img);
        device.clear();
    }
}

void ReadRun(const std::string& work, const std::string& plain, const SubImageTable& table,
             bool encrypted, Report& r) {
    const std::string keep = work + "/keep";
    const std::string status = ReadAll(work + "/serve/status");
    r.Ran = !status.empty();
    const int exit_status = std::atoi(status.c_str());
    r.Code = exit_status > 127 ? exit_status - 256 : exit_status;
    const std::string console = ReadAll(work + "/serve/console.txt");
    for (const std::string& line : SplitLines(console)) {
        if (!line.empty()) {
            r.Message = line;
        }
    }
    r.Console = Tail(console, kTailLines);
    const std::string log = ReadAll(keep + kUpdateLog);
    bool refused = false;
    bool signature_refused = false;
    bool checking = false;  // the tool has read the package's head
    std::string image, partition, decrypt_failure;
    size_t decrypted = 0;
    for (const std::string& full : SplitLines(log)) {
        const std::string line = LogText(full);
        for (const auto& refusal : kRefusals) {
            if (line == refusal.line) {
                r.Reasons.push_back(std::string(refusal.reason) + ": " + refusal.line);
                refused = refused || refusal.refusal;
                signature_refused =
                    signature_refused || std::string_view(refusal.reason) == "signature";
            }
        }
        checking = checking || line.rfind("read head:", 0) == 0;
        if (line.rfind("update ", 0) == 0 && line.ends_with("......")) {
            image = line.substr(7, line.size() - 13);
        } else if (line.rfind("Begin write flash, mtd:", 0) == 0) {
            partition = line.substr(std::strlen("Begin write flash, mtd:"));
        } else if (line.rfind("To decrypt -f ", 0) == 0) {
            ++decrypted;
        } else if (line == "Bin decrypte failed." ||
                   (line.rfind("update decrypt ", 0) == 0 && line.find("failed") != line.npos)) {
            decrypt_failure = line;
        }
        if (TellsOfFailure(line) && r.ToolFailures.size() < kMaxToolFailures) {
            if (r.ToolFailures.empty()) {
                r.Step = "stage " + std::to_string(std::max<size_t>(r.StageStarts.size(), 1)) +
                         (!checking       ? ", starting"
                          : image.empty() ? ", checking the package"
                                          : ", writing " + image +
                                                (partition.empty() ? "" : " to " + partition));
            }
            r.ToolFailures.push_back(line);
        }
        for (const char* prefix : kComparedPrefixes) {
            std::string value = line.rfind(prefix, 0) == 0 ? line : full;
            if (value.rfind(prefix, 0) != 0) {
                continue;
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == ',')) {
                value.pop_back();
            }
            // Both stages compare; the values are the same.
            if (std::find(r.Compared.begin(), r.Compared.end(), value) == r.Compared.end()) {
                r.Compared.push_back(value);
            }
        }
        if (line.rfind("Read head crc:", 0) == 0) {
            r.Crc = line;
        } else if (line == "Count sha256 over!") {
            r.Signature = "checked, matches";
        } else if (line == "update UPDATE_LoadCustom.") {
            r.Customisation = "applied";
        } else if (line == "load custom failed.") {
            r.Customisation = "failed";
        } else if (line.rfind("Start update process:", 0) == 0) {
            r.StageStarts.push_back(full.substr(0, full.find('[')));
        }
    }
    // Accepted: every check of the package passed, as the run's log tells.
    r.Accepted = log.find("Board Compatible") != std::string::npos && !refused;
    r.Refusals = refused ? r.Reasons.size() : 0;
    if (r.Message.empty() && r.Ran) {
        r.Message = "(the tool printed nothing)";
    }
    if (signature_refused) {
        r.Signature = "checked, does not match";
    }
    r.Decryption = !encrypted                 ? "plain package"
                   : !decrypt_failure.empty() ? "failed: " + decrypt_failure
                   : decrypted != 0
                       ? "decrypted by the tool (" + std::to_string(decrypted) + " image parts)"
                       : "not reached (encrypted package)";
    // The console's own words of the failure (a program's error), when the
    // log has none of them.
    std::vector<std::string> causes;
    for (const std::string& line : SplitLines(console)) {
        if (TellsOfFailure(line) && std::find(causes.begin(), causes.end(), line) == causes.end() &&
            log.find(line) == std::string::npos) {
            causes.push_back(line);
        }
    }
    // They come first: a program's error is the cause the log's lines follow.
    r.ToolFailures.insert(r.ToolFailures.begin(), causes.begin(), causes.end());
    r.ToolFailures.resize(std::min(r.ToolFailures.size(), kMaxToolFailures));
    ReadImages(keep, log, plain, table, r);
    for (const std::string& e : SplitLines(ReadAll(keep + kEvents))) {
        if (e.rfind("nvram set ", 0) == 0 || e.rfind("mtd write mtd2 ", 0) == 0 ||
            e.rfind("mtd write mtd7 ", 0) == 0) {
            r.EnvWrites.push_back(e);
        }
    }
    r.Record = ReadAll(keep + kUpdateRecord);
    while (!r.Record.empty() && r.Record.back() == '\n') {
        r.Record.pop_back();
    }
    r.Reboot = console.find("System reboot") != std::string::npos;
}

// A command's standard output, or empty when it cannot be started.
std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    std::array<char, 4096> buf{};
    for (size_t n = 0; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) {
        out.append(buf.data(), n);
    }
    pclose(p);
    return out;
}

// What a boot loader finds in a board or kept tree: devsim boot-check's lines.
BootEnv ReadBootEnv(const PkgRehearseOptions& o, const std::string& tree) {
    BootEnv env;
    std::map<std::string, std::string> nvram;
    const std::string out = Output(ShellQuote(o.Devsim) + " --simdir " + ShellQuote(o.Simdir) +
                                   " boot-check " + ShellQuote(tree) + " --vars 2>/dev/null");
    for (const std::string& line : SplitLines(out)) {
        const size_t eq = line.find('=');
        if (line.rfind("env ", 0) == 0) {
            env.Copies.push_back(line);
        } else if (line.rfind("boot env ", 0) == 0) {
            env.Taken = line.substr(9);
        } else if (line.rfind("var ", 0) == 0 && eq != std::string::npos) {
            env.Vars[line.substr(4, eq - 4)] = line.substr(eq + 1);
        } else if (line.rfind("nvram ", 0) == 0 && eq != std::string::npos) {
            nvram[line.substr(6, eq - 6)] = line.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : nvram) {
        env.Vars[name] = value;
    }
    return env;
}

std::vector<std::string> EnvChanges(const BootEnv& before, const BootEnv& after) {
    std::map<std::string, std::string> names = before.Vars;
    names.insert(after.Vars.begin(), after.Vars.end());
    std::vector<std::string> changes;
    for (const auto& entry : names) {
        const auto old_value = before.Vars.find(entry.first);
        const auto new_value = after.Vars.find(entry.first);
        const std::string o = old_value == before.Vars.end() ? "(unset)" : old_value->second;
        const std::string n = new_value == after.Vars.end() ? "(unset)" : new_value->second;
        if (o != n) {
            changes.push_back(entry.first + ": " + o + " -> " + n);
        }
    }
    return changes;
}

bool EnvValid(const BootEnv& env) {
    return !env.Taken.empty() && env.Taken != "none";
}

// Gives a board without an environment of its own the one a shipped
// recorder holds: both copies valid, sized and summed as the device's
// version has them, its kernel command line as bootargs.
bool GiveShippedEnv(const std::string& board, const std::string& device_pub) {
    for (const char* copy : kEnvCopies) {
        if (access((board + "/dev/" + copy).c_str(), F_OK) == 0) {
            return true;
        }
    }
    const EnvGeometry g = EnvGeometryFor(device_pub);
    std::string env(g.Size, '\0');
    std::string vars;
    for (const char* v : kShippedEnv) {
        vars.append(v).push_back('\0');
    }
    std::string cmdline = ReadAll(board + "/proc/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\n') {
        cmdline.pop_back();
    }
    if (!cmdline.empty()) {
        vars.append("bootargs=" + cmdline).push_back('\0');
    }
    env.replace(4, vars.size(), vars);
    StoreEnvCrc(env, g);
    bool ok = Run("mkdir -p " + ShellQuote(board + "/dev")) == 0;
    for (const char* copy : kEnvCopies) {
        ok = ok && WriteAll(board + "/dev/" + copy, env);
    }
    return ok;
}

std::string EnvLine(const BootEnv& env) {
    if (env.Taken.empty()) {
        return "not read";
    }
    std::string copies;
    for (const std::string& c : env.Copies) {
        copies += (copies.empty() ? "" : "; ") + c.substr(4);
    }
    return (EnvValid(env) ? "the boot loader takes " + env.Taken : "no valid copy") +
           (copies.empty() ? "" : " (" + copies + ")");
}

// Why a run that did not succeed failed, in words, after the refusals the
// log names: the tool's own failing lines, what became of each image, the
// boot environment.
void Explain(Report& r) {
    for (const std::string& line : r.ToolFailures) {
        const bool named = std::any_of(r.Reasons.begin(), r.Reasons.end(),
                                       [&line](const auto& x) { return x.ends_with(": " + line); });
        std::string meaning;
        for (const auto& code : kToolCodes) {
            meaning = line == code.Line ? std::string(" (") + code.Meaning + ")" : meaning;
        }
        if (!named) {
            r.Reasons.push_back("the tool: " + line + meaning);
        }
    }
    for (const ImageReport& img : r.Images) {
        if (img.Check != "right") {
            r.Reasons.push_back(img.Device + " " + img.Check);
        }
    }
    if (r.Ran && !EnvValid(r.EnvAfter)) {
        r.Reasons.push_back("no valid boot environment after the run");
    }
    if (r.Reasons.empty()) {
        r.Reasons.push_back(r.Ran ? "the tool: " + r.Message : r.Message);
    }
}

bool Succeeded(const Report& r) {
    bool written = false;
    for (const ImageReport& img : r.Images) {
        if (img.Check == "differs" || img.Check == "not compared" ||
            img.Check == "written outside its partition" || img.Check == kErasedEmpty) {
            return false;
        }
        written = written || img.Check == "right";
    }
    return r.Ran && r.Code == 0 && written && EnvValid(r.EnvAfter);
}

std::string EnvJson(const BootEnv& env) {
    return "{\"copies\": " + PkgJsonList(env.Copies) + ", \"taken\": " + PkgJsonText(env.Taken) +
           ", \"valid\": " + (EnvValid(env) ? "true" : "false") + "}";
}

// What became of the package, as the run's log tells.
const char* Verdict(const Report& r) {
    return r.Refusals > 0 ? "refused"
           : !r.Ran       ? "not run"
           : r.Accepted   ? "accepted"
                          : "failed before the package's checks";
}

std::string ToJson(const PkgRehearseOptions& o, const Report& r, bool ok) {
    std::string images = "[";
    for (size_t i = 0; i < r.Images.size(); ++i) {
        const ImageReport& img = r.Images[i];
        images += std::string(i ? ", " : "") + "{\"partition\": " + PkgJsonText(img.Device) +
                  ", \"command\": " + PkgJsonText(img.Command) +
                  ", \"bytes\": " + std::to_string(img.Bytes) +
                  ", \"check\": " + PkgJsonText(img.Check) + "}";
    }
    images += "]";
    return "{\"package\": " + PkgJsonText(o.Package) +
           ", \"transport\": " + PkgJsonText(o.Transport) + ", \"types\": " + PkgJsonText(o.Types) +
           ", \"accepted\": " + (r.Accepted ? "true" : "false") +
           ", \"verdict\": " + PkgJsonText(Verdict(r)) +
           ", \"reasons\": " + PkgJsonList(r.Reasons) +
           ", \"compared\": " + PkgJsonList(r.Compared) +
           ", \"checks\": {\"crc\": " + PkgJsonText(r.Crc) +
           ", \"signature\": " + PkgJsonText(r.Signature) +
           ", \"decryption\": " + PkgJsonText(r.Decryption) + "}, \"images\": " + images +
           ", \"boot_environment\": {\"before\": " + EnvJson(r.EnvBefore) +
           ", \"after\": " + EnvJson(r.EnvAfter) + ", \"changed\": " + PkgJsonList(r.EnvChanges) +
           ", \"writes\": " + PkgJsonList(r.EnvWrites) + "}" +
           ", \"customisation\": " + PkgJsonText(r.Customisation) +
           ", \"update_record\": " + PkgJsonText(r.Record) +
           ", \"reboot\": " + (r.Reboot ? "true" : "false") +
           ", \"stage_starts\": " + PkgJsonList(r.StageStarts) +
           ", \"seconds\": " + std::to_string(r.Seconds) + ", \"code\": " + std::to_string(r.Code) +
           ", \"message\": " + PkgJsonText(r.Message) + ", \"failed_at\": " + PkgJsonText(r.Step) +
           ", \"console\": " + PkgJsonList(r.Console) +
           ", \"result\": " + PkgJsonText(ok ? "ok" : "failed") + "}";
}

void Print(const PkgRehearseOptions& o, const Report& r, bool ok) {
    std::printf("rehearsal: %s\n", Verdict(r));
    std::printf("transport: %s (update %s)\n", o.Transport.c_str(),
                TransportArgs(o.Transport, o.Types).c_str());
    for (size_t i = 0; i < r.Reasons.size(); ++i) {
        std::printf("  %s %s\n", i < r.Refusals ? "refused by" : "failed:", r.Reasons[i].c_str());
    }
    if (!r.Step.empty()) {
        std::printf("  failed at: %s\n", r.Step.c_str());
    }
    for (const std::string& c : r.Compared) {
        std::printf("  compared: %s\n", c.c_str());
    }
    std::printf("checks: crc %s; signature %s; decryption %s\n",
                r.Crc.empty() ? "not reached" : r.Crc.c_str(),
                r.Signature.empty() ? "not checked" : r.Signature.c_str(), r.Decryption.c_str());
    for (const ImageReport& img : r.Images) {
        std::printf("image: partition %s, %llu bytes, %s\n  command: %s\n", img.Device.c_str(),
                    static_cast<unsigned long long>(img.Bytes), img.Check.c_str(),
                    img.Command.c_str());
    }
    std::printf("boot environment before: %s\nboot environment after: %s\n",
                EnvLine(r.EnvBefore).c_str(), EnvLine(r.EnvAfter).c_str());
    for (const std::string& c : r.EnvChanges) {
        std::printf("  changed %s\n", c.c_str());
    }
    if (r.EnvChanges.empty()) {
        std::printf("  no variable changed\n");
    }
    for (const std::string& e : r.EnvWrites) {
        std::printf("  written: %s\n", e.c_str());
    }
    std::printf("customisation: %s\n", r.Customisation.empty() ? "none" : r.Customisation.c_str());
    std::printf("update record: %s\n", r.Record.empty() ? "none" : r.Record.c_str());
    std::printf("reboot: %s\n", r.Reboot ? "yes" : "no");
    for (size_t i = 0; i < r.StageStarts.size(); ++i) {
        std::printf("stage %zu started: %s\n", i + 1, r.StageStarts[i].c_str());
    }
    if (!ok && !r.Console.empty()) {
        std::printf("the recorder's console, last %zu lines:\n", r.Console.size());
        for (const std::string& line : r.Console) {
            std::printf("  | %s\n", line.c_str());
        }
    }
    std::printf("time: %.1f s\nresult: code %d: %s\n%s\n", r.Seconds, r.Code, r.Message.c_str(),
                ok ? "rehearsal passed" : "rehearsal failed");
}

}  // namespace

// One recorder: a layout of the table (its generated board and the tool
// built for it), or the build's own.
struct Recorder {
    int Layout = -1;
    std::string Kind;
    std::string Tool;
    std::string Name;  // its folder in the run's and in --keep's
};

namespace {

// RehearseOne's statuses besides 0 (a report) and 2 (cannot be set up).
constexpr int kInterruptedRow = 3;

// The package's head; empty why when it is read.
bool ReadPackageHead(const std::string& path, PackageHeader& head, std::string& why) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t n = ReadFull(fd.get(), &head, sizeof head);
    if (n < 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (n != static_cast<ssize_t>(sizeof head)) {
        why = path + " is no package: " + std::to_string(n) + " bytes, shorter than a package head";
        return false;
    }
    return true;
}

// The images as the device holds them after its decryption, read into
// memory: the decrypted copy exists only between its decryption and this
// read, readable by its owner alone.
std::string PlainImages(const PkgRehearseOptions& o, const std::string& work, bool encrypted,
                        const VersionFields& fields) {
    const std::string in = ReadAll(o.Package);
    if (!encrypted) {
        return in;
    }
    const std::string path = work + "/plain.bin";
    std::string plain;
    {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd || WriteFull(fd.get(), in.data(), in.size()) != static_cast<ssize_t>(in.size()) ||
            fd.Close() != 0) {
            unlink(path.c_str());
            return {};
        }
    }
    if (PkgCryptImages(path.c_str(), FieldText(BuildKeyText(fields)).data(),
                       CipherDirection::kDecrypt) == 0) {
        plain = ReadAll(path);
    }
    unlink(path.c_str());
    return plain;
}

// The recorder's files and console, copied where --keep names.
void KeepRecorder(const std::string& work, const std::string& dest) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dest, ec);
    chmod(dest.c_str(), 0700);
    for (const char* name : {"keep", "serve/console.txt", "devsim.txt"}) {
        const fs::path from = fs::path(work) / name;
        if (fs::exists(from, ec)) {
            fs::copy(from,
                     fs::path(dest) / (std::string(name) == "keep" ? "recorder" : from.filename()),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                         fs::copy_options::overwrite_existing,
                     ec);
        }
    }
}

}  // namespace

// Rehearses on one recorder in the folder work: 0 with the report filled, 2
// when it cannot be set up (the reason in r.Message), kInterruptedRow when
// pkgtool was interrupted.
int RehearseOne(const PkgRehearseOptions& o, const Recorder& rec, const std::string& work,
                Report& r, bool& ok) {
    PackageHeader head{};
    if (!ReadPackageHead(o.Package, head, r.Message)) {
        return 2;
    }
    const VersionFields fields = SplitVersionText(head.VersionText);
    const std::string inner = o.DeviceInner.empty()
                                  ? VersionBelow(std::string(FieldText(fields.InnerVersion)))
                                  : o.DeviceInner;
    const std::string pub =
        o.DevicePub.empty() ? VersionBelow(std::string(FieldText(fields.PubVersion))) : o.DevicePub;
    std::string board_type = o.BoardType;
    if (board_type.empty()) {
        const std::string compat(FieldText(head.CompatList));
        board_type = compat.substr(0, compat.find('$'));
    }
    // Stage 2 is the packaged tool: one built for another layout writes its
    // own layout's partitions on this board (nandwrite on a NOR chip, say).
    const int packaged = PkgPackagedToolLayout(o.Package);
    const int recorder = PkgToolLayout(rec.Tool);
    if (packaged >= 0 && recorder >= 0 && packaged != recorder) {
        r = Report{};
        r.Message = "the packaged tool is built for layout " + std::to_string(packaged) +
                    ", this recorder is layout " + std::to_string(recorder) +
                    ": its stage 2 would write layout " + std::to_string(packaged) +
                    "'s partitions on this board";
        r.Reasons.push_back("layout: " + r.Message);
        r.Refusals = 1;
        r.Code = -1;
        ok = false;
        return 0;
    }
    const std::string args = TransportArgs(o.Transport, o.Types);
    if (inner.empty() || pub.empty()) {
        r.Message = "cannot rehearse: give --device-inner and --device-pub";
        return 2;
    }

    if (mkdir(work.c_str(), 0700) != 0) {
        r.Message = "cannot make " + work + ": " + std::strerror(errno);
        return 2;
    }
    const std::string board = work + "/board";
    const std::string q = ShellQuote(work);
    std::string setup =
        "mkdir -p " + q + "/board/program " + q + "/board/proc " + q + "/board/sim " + q + "/serve";
    std::string why;
    if (rec.Layout >= 0 &&
        (Run(setup) != 0 || !PkgMakeLayoutBoard(static_cast<uint32_t>(rec.Layout), board, why))) {
        r.Message = "not simulated: " + why;
        return 2;
    }
    if (!o.Board.empty()) {
        setup += " && cp -a " + ShellQuote(o.Board + "/.") + " " + ShellQuote(board);
    }
    setup += " && cp " + ShellQuote(o.Package) + " " + q + "/serve/Program.bin";
    if (!o.PubKey.empty()) {
        setup += " && cp " + ShellQuote(o.PubKey) + " " + q + "/board/.pub_key";
    }
    if (Run(setup) != 0 ||
        !WriteAll(board + "/program/.version", "PUB:" + pub + "\nNEW:" + pub + "\nINN:" + inner +
                                                   "\nBUILD:2024-01-01 00:00:00\n") ||
        !WriteAll(board + "/proc/board_type", board_type + "\n") || !GiveShippedEnv(board, pub) ||
        (!o.RealPauses && access((board + "/sim/pauses").c_str(), F_OK) != 0 &&
         !WriteAll(board + "/sim/pauses", devsim::kQuickPauses))) {
        r.Message = "cannot prepare the recorder in " + work + " (is " +
                    (std::getenv("TMPDIR") != nullptr ? "$TMPDIR" : "/tmp") + " full?)";
        return 2;
    }

    // The package reaches the recorder as the transport brings it: from the
    // sandbox's servers, or copied where a user puts it.
    std::string script = "set -u; ";
    if (o.Transport == "usb" || o.Transport == "tmp") {
        script += std::string("cp /sim/serve/Program.bin ") +
                  (o.Transport == "usb" ? "/mnt/usb/" : "/tmp/") + " && ";
    }
    // The operator's answer to the boot loader's confirmation, or none.
    script += std::string(o.ConfirmUboot ? "echo y | " : "") + "/usr/bin/update " + args +
              (o.ConfirmUboot ? "" : " </dev/null") +
              " >/sim/serve/console.txt 2>&1; echo $? >/sim/serve/status";
    const std::vector<std::string> devsim = {
        o.Devsim,    "run", "--simdir", o.Simdir,       "--tool",  rec.Tool,
        "--board",   board, "--keep",   work + "/keep", "--serve", work + "/serve",
        "--timeout", "600", "--",       "/bin/sh",      "-c",      script};
    const BootEnv env_before = ReadBootEnv(o, board);
    const auto start = std::chrono::steady_clock::now();
    const int devsim_status = PkgRunChild(devsim, work + "/devsim.txt");
    if (PkgInterrupted() != 0) {
        return kInterruptedRow;
    }

    r = Report{};
    r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool encrypted = IsEncryptFlag(FieldText(fields.EncryptFlag));
    const std::string plain = PlainImages(o, work, encrypted, fields);
    const SubImageTable table = PkgReadTable(o.Package.c_str());
    ReadRun(work, plain, table, encrypted, r);
    r.EnvBefore = env_before;
    r.EnvAfter = ReadBootEnv(o, work + "/keep");
    r.EnvChanges = EnvChanges(r.EnvBefore, r.EnvAfter);
    // The reset a run ends in (success or failure) ends the sandbox before
    // the shell can write the tool's status: the console's report tells.
    if (!r.Ran && devsim_status == kDevsimReset) {
        r.Ran = true;
        r.Code =
            ReadAll(work + "/serve/console.txt").find(kSuccessReport) != std::string::npos ? 0 : -1;
    }
    if (!r.Ran) {
        r.Message = "the sandbox did not run (devsim status " + std::to_string(devsim_status) + ")";
        for (const std::string& line : Tail(ReadAll(work + "/devsim.txt"), kTailLines)) {
            r.Console.push_back(line);
        }
    }
    ok = Succeeded(r);
    if (!ok) {
        Explain(r);
    }
    if (!o.Keep.empty()) {
        KeepRecorder(work, o.AllLayouts ? o.Keep + "/" + rec.Name : o.Keep);
    }
    return 0;
}

namespace {

const char* KindName(uint32_t kind) {
    return kind == kFlashNor ? "NOR" : kind == kFlashEmmc ? "eMMC" : "NAND";
}

// A run's folder of its own in $TMPDIR, removed on every path (a reaper
// removes it should pkgtool be killed).
bool MakeRunDir(std::string& run_dir) {
    const char* tmp = std::getenv("TMPDIR");
    run_dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pkgtool-rehearse.XXXXXX";
    if (mkdtemp(run_dir.data()) == nullptr) {
        std::fprintf(stderr, "pkgtool: cannot make a work folder %s: %s\n", run_dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!PkgStartReaper(run_dir)) {
        std::fprintf(stderr, "pkgtool: cannot start the reaper of %s: %s\n", run_dir.c_str(),
                     std::strerror(errno));
        PkgEndRun(run_dir);
        return false;
    }
    return true;
}

int Interrupted(const std::string& run_dir) {
    const int sig = PkgInterrupted();
    PkgEndRun(run_dir);
    std::fprintf(stderr,
                 "pkgtool: stopped by %s; the recorders were ended and nothing of the run "
                 "was kept\n",
                 sigabbrev_np(sig) != nullptr ? (std::string("SIG") + sigabbrev_np(sig)).c_str()
                                              : "a signal");
    return 128 + sig;
}

// The first reason a failed row gives, for the table.
std::string RowWhy(const Report& r, bool ok) {
    if (ok) {
        return r.Message;
    }
    const std::string why = r.Reasons.empty() ? r.Message : r.Reasons.front();
    return r.Step.empty() ? why : r.Step + ": " + why;
}

}  // namespace

// Every layout of the table at once, a few sandboxes at a time (each holds
// its board's flash in memory); one table and one JSON list.
int RehearseAllLayouts(const PkgRehearseOptions& o, const std::string& run_dir) {
    struct Row {
        Recorder Rec;
        Report R;
        bool Ok = false;
        int Status = 0;
    };
    std::vector<Row> rows;
    for (const LayoutTableEntry& e : BuiltInLayouts()) {
        Row row;
        row.Rec.Layout = static_cast<int>(e.BoardIndex);
        row.Rec.Kind = KindName(e.Layout.FlashKind);
        row.Rec.Tool = o.LayoutTools + "/update-layout-" + std::to_string(e.BoardIndex);
        row.Rec.Name = "layout-" + std::to_string(e.BoardIndex);
        rows.push_back(row);
    }
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < kParallelSandboxes; ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < rows.size() && PkgInterrupted() == 0; i = next++) {
                Row& row = rows[i];
                row.Status = RehearseOne(o, row.Rec, run_dir + "/" + row.Rec.Name, row.R, row.Ok);
                if (row.Status != kInterruptedRow) {
                    // Progress on standard error: the table comes at the end.
                    std::fprintf(stderr, "pkgtool: layout %d (%s) %s, %zu of %zu done\n",
                                 row.Rec.Layout, row.Rec.Kind.c_str(),
                                 row.Status != 0 ? "skipped"
                                 : row.Ok        ? "passed"
                                                 : "failed",
                                 ++done, rows.size());
                }
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    if (PkgInterrupted() != 0) {
        return Interrupted(run_dir);
    }
    PkgEndRun(run_dir);
    // With "--json -" standard output is the JSON alone.
    const bool text = o.Json != "-";
    if (text) {
        std::printf("%-6s  %-5s  %-8s  %5s  %7s  %s\n", "layout", "kind", "result", "code", "time",
                    "how it ended");
    }
    std::string json = "{\"layouts\": [";
    bool all = true;
    size_t rehearsed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const char* result = row.Status != 0 ? "skipped" : row.Ok ? "passed" : "failed";
        if (text) {
            std::printf("%-6d  %-5s  %-8s  %5d  %6.1fs  %s\n", row.Rec.Layout, row.Rec.Kind.c_str(),
                        result, row.R.Code, row.R.Seconds, RowWhy(row.R, row.Ok).c_str());
        }
        if (row.Status == 0) {
            ++rehearsed;
            all = all && row.Ok;
        }
        json += std::string(i ? ", " : "") + "{\"layout\": " + std::to_string(row.Rec.Layout) +
                ", \"kind\": " + PkgJsonText(row.Rec.Kind) +
                ", \"result\": " + PkgJsonText(result) +
                ", \"code\": " + std::to_string(row.R.Code) +
                ", \"seconds\": " + std::to_string(row.R.Seconds) +
                ", \"report\": " + ToJson(o, row.R, row.Ok) + "}";
    }
    json += "]}\n";
    if (!o.Json.empty() && !PkgWriteReport(o.Json, json)) {
        return 1;
    }
    return all && rehearsed > 0 ? 0 : 1;
}

int PkgRehearse(const PkgRehearseOptions& o) {
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "pkgtool: rehearse needs root: the recorder's sandbox makes "
                     "namespaces and mounts (run it with sudo)\n");
        return 2;
    }
    if (TransportArgs(o.Transport, o.Types).empty()) {
        std::fprintf(stderr,
                     "pkgtool: unknown transport %s: choose usb, tmp, tftp, ftp, http or "
                     "https\n",
                     o.Transport.c_str());
        return 2;
    }
    if (!TypeWordsOk(o.Types)) {
        std::fprintf(stderr,
                     "pkgtool: --types takes image-type words (letters, digits, - and _)\n");
        return 2;
    }
    PackageHeader head{};
    std::string why;
    if (!ReadPackageHead(o.Package, head, why)) {
        std::fprintf(stderr, "pkgtool: %s\n", why.c_str());
        return 2;
    }
    if (!o.PubKey.empty() && access(o.PubKey.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "pkgtool: cannot read the public key %s: %s\n", o.PubKey.c_str(),
                     std::strerror(errno));
        return 2;
    }
    PkgCatchInterrupts();
    std::string run_dir;
    if (!MakeRunDir(run_dir)) {
        return 2;
    }
    if (o.AllLayouts) {
        return RehearseAllLayouts(o, run_dir);
    }
    Recorder rec;
    rec.Layout = o.Layout;
    rec.Tool =
        o.Layout >= 0 ? o.LayoutTools + "/update-layout-" + std::to_string(o.Layout) : o.Tool;
    rec.Name = "recorder";
    Report r;
    bool ok = false;
    int rc = 0;
    if (o.RealPauses) {
        // Progress on standard error while the tool takes its real pauses.
        std::fprintf(stderr,
                     "pkgtool: rehearsing with the tool's real pauses (about half a "
                     "minute)\n");
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread ticker([&] {
            std::unique_lock lock(m);
            for (int s = kProgressSeconds;
                 !cv.wait_for(lock, std::chrono::seconds(kProgressSeconds), [&] { return done; });
                 s += kProgressSeconds) {
                std::fprintf(stderr, "pkgtool: still rehearsing, %d s\n", s);
            }
        });
        rc = RehearseOne(o, rec, run_dir + "/" + rec.Name, r, ok);
        {
            const std::lock_guard lock(m);
            done = true;
        }
        cv.notify_one();
        ticker.join();
    } else {
        rc = RehearseOne(o, rec, run_dir + "/" + rec.Name, r, ok);
    }
    if (rc == kInterruptedRow || PkgInterrupted() != 0) {
        return Interrupted(run_dir);
    }
    PkgEndRun(run_dir);
    if (rc != 0) {
        std::fprintf(stderr, "pkgtool: %s\n", r.Message.c_str());
        return rc;
    }
    if (o.Json != "-") {
        Print(o, r, ok);
    }
    if (!o.Json.empty() && !PkgWriteReport(o.Json, ToJson(o, r, ok) + "\n")) {
        return 1;
    }
    return ok ? 0 : 1;
}
