/*
 * Turns the files a finished run left behind into a PkgRehearsal, then judges it. PkgReadRun
 * matches the tool's log and console against fixed texts, so a changed wording in the tool loses a
 * field without any error. PkgReadBootEnv and PkgEnvChanges describe the boot environment from the
 * output of a devsim command. PkgExplain and PkgSucceeded read only the filled struct, EnvAfter
 * included, so they come last.
 */
#include "tools/pkgtool/rehearse_results.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "package/format.h"
#include "runtime/text.h"
#include "tools/pkgtool/rehearse_images.h"
#include "tools/pkgtool/rehearse_text.h"

namespace {

// Where the recorder's files land inside the sandbox's kept tree.
constexpr char kUpdateLog[] = "/var/runtime/log/update.log";
constexpr char kUpdateRecord[] = "/var/runtime/log/update_record.log";
constexpr char kEvents[] = "/sim/events";
// Lines of the log that name why a package was refused before anything was
// written, and the failures of a write.
const struct {
    // Compared with the whole log text after its prefix, so one extra character in the tool's
    // wording stops the match.
    const char* line;
    // PkgReadRun looks for the exact word "signature" here to set its signature verdict.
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
// Found anywhere in a line, in this exact case, these drop the whole line; "Update failed. System
// reboot soon..." would otherwise match "fail".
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

// Only the copy is lowercased: kFailureWords must be written in lower case, while kNotFailures is
// compared with the line as it stands.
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

}  // namespace

// Goes through the log once, keeping the last image and partition seen as context for the failure
// lines that follow. It appends to the lists in r without clearing them, so r has to be a fresh
// one.
void PkgReadRun(const std::string& work, const std::string& plain, const SubImageTable& table,
                bool encrypted, PkgRehearsal& r) {
    const std::string keep = work + "/keep";
    const std::string status = PkgReadAll(work + "/serve/status");
    // A run without a status leaves Code at 0, as atoi of empty text gives 0, so Ran has to be
    // tested along with Code.
    r.Ran = !status.empty();
    const int exit_status = std::atoi(status.c_str());
    // Exit statuses are one byte, so a negative result comes back as 256 more: 255 becomes -1,
    // while 127 stays 127.
    r.Code = exit_status > 127 ? exit_status - 256 : exit_status;
    const std::string console = PkgReadAll(work + "/serve/console.txt");
    for (const std::string& line : PkgSplitLines(console)) {
        if (!line.empty()) {
            r.Message = line;
        }
    }
    r.Console = PkgTail(console, kPkgTailLines);
    const std::string log = PkgReadAll(keep + kUpdateLog);
    bool refused = false;
    bool signature_refused = false;
    bool checking = false;  // the tool has read the package's head
    std::string image, partition, decrypt_failure;
    size_t decrypted = 0;
    for (const std::string& full : PkgSplitLines(log)) {
        const std::string line = PkgLogText(full);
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
            // Cuts the 7 characters of "update " and the 6 dots: "update kernel......" has 19
            // characters, so 6 remain from position 7, "kernel".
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
            // Only the first failure sets Step, while image and partition still tell where the run
            // was. A failure before any stage start counts as stage 1; after "read head:" but
            // before an image it gives "stage 1, checking the package".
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
            // PkgLogText cuts at the first closing bracket, which in a line without a log prefix
            // may belong to a value: "Image version [1]" would shrink to nothing. Such a line is
            // therefore tried whole.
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
            // What precedes the first bracket is the log's time; a line without one is kept whole.
            r.StageStarts.push_back(full.substr(0, full.find('[')));
        }
    }
    // Accepted: every check of the package passed, as the run's log tells.
    r.Accepted = log.find("Board Compatible") != std::string::npos && !refused;
    r.Refusals = refused ? r.Reasons.size() : 0;
    if (r.Message.empty() && r.Ran) {
        r.Message = "(the tool printed nothing)";
    }
    // Set after the loop so that a digest line, wherever it stood in the log, cannot cover up a
    // refused signature.
    if (signature_refused) {
        r.Signature = "checked, does not match";
    }
    // The order decides: a decryption failure outranks any count of decrypted parts, and a plain
    // package ignores both.
    r.Decryption = !encrypted                 ? "plain package"
                   : !decrypt_failure.empty() ? "failed: " + decrypt_failure
                   : decrypted != 0
                       ? "decrypted by the tool (" + std::to_string(decrypted) + " image parts)"
                       : "not reached (encrypted package)";
    // The console's own words of the failure (a program's error), when the
    // log has none of them.
    std::vector<std::string> causes;
    for (const std::string& line : PkgSplitLines(console)) {
        if (TellsOfFailure(line) && std::find(causes.begin(), causes.end(), line) == causes.end() &&
            log.find(line) == std::string::npos) {
            causes.push_back(line);
        }
    }
    // They come first: a program's error is the cause the log's lines follow.
    r.ToolFailures.insert(r.ToolFailures.begin(), causes.begin(), causes.end());
    // Cut again after the insertion, which drops lines from the end: 3 console causes and 8 log
    // lines leave the causes and the first 5 log lines.
    r.ToolFailures.resize(std::min(r.ToolFailures.size(), kMaxToolFailures));
    PkgReadImages(keep, log, plain, table, r);
    for (const std::string& e : PkgSplitLines(PkgReadAll(keep + kEvents))) {
        // The space after the partition's name keeps mtd2 from matching mtd20.
        if (e.rfind("nvram set ", 0) == 0 || e.rfind("mtd write mtd2 ", 0) == 0 ||
            e.rfind("mtd write mtd7 ", 0) == 0) {
            r.EnvWrites.push_back(e);
        }
    }
    r.Record = PkgReadAll(keep + kUpdateRecord);
    while (!r.Record.empty() && r.Record.back() == '\n') {
        r.Record.pop_back();
    }
    r.Reboot = console.find("System reboot") != std::string::npos;
}

// Taken stays empty when the command yields nothing, and PkgEnvValid treats this as not valid. The
// paths are quoted because the command goes through a shell.
PkgBootEnv PkgReadBootEnv(const PkgRehearseOptions& o, const std::string& tree) {
    PkgBootEnv env;
    std::map<std::string, std::string> nvram;
    const std::string out = Output(ShellQuote(o.Devsim) + " --simdir " + ShellQuote(o.Simdir) +
                                   " boot-check " + ShellQuote(tree) + " --vars 2>/dev/null");
    for (const std::string& line : PkgSplitLines(out)) {
        const size_t eq = line.find('=');
        if (line.rfind("env ", 0) == 0) {
            env.Copies.push_back(line);
        } else if (line.rfind("boot env ", 0) == 0) {
            env.Taken = line.substr(9);
        } else if (line.rfind("var ", 0) == 0 && eq != std::string::npos) {
            // Splits at the first equals sign, so a value may hold more of them: "var a=b=c" gives
            // a the value "b=c".
            env.Vars[line.substr(4, eq - 4)] = line.substr(eq + 1);
        } else if (line.rfind("nvram ", 0) == 0 && eq != std::string::npos) {
            nvram[line.substr(6, eq - 6)] = line.substr(eq + 1);
        }
    }
    // Applied after all lines are read, so the NVRAM value wins wherever its line stood in the
    // output.
    for (const auto& [name, value] : nvram) {
        env.Vars[name] = value;
    }
    return env;
}

std::vector<std::string> PkgEnvChanges(const PkgBootEnv& before, const PkgBootEnv& after) {
    std::map<std::string, std::string> names = before.Vars;
    // insert adds only names not there yet; the values are looked up again on each side below.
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

bool PkgEnvValid(const PkgBootEnv& env) {
    return !env.Taken.empty() && env.Taken != "none";
}

void PkgExplain(PkgRehearsal& r) {
    for (const std::string& line : r.ToolFailures) {
        // A refusal already stands in Reasons as "CRC: update check crc failed.", so its ending
        // shows that the line is covered. Reasons added in this loop count too, so a repeated line
        // without a meaning appears once.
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
    for (const PkgImageReport& img : r.Images) {
        if (img.Check != "right") {
            r.Reasons.push_back(img.Device + " " + img.Check);
        }
    }
    if (r.Ran && !PkgEnvValid(r.EnvAfter)) {
        r.Reasons.push_back("no valid boot environment after the run");
    }
    // Keeps Reasons from ending empty: the last console line stands in, or the bare Message when
    // the tool did not run.
    if (r.Reasons.empty()) {
        r.Reasons.push_back(r.Ran ? "the tool: " + r.Message : r.Message);
    }
}

// At least one image must compare as right. Check values other than the ones named here neither
// fail the run nor count as written, so an empty image list is no success.
bool PkgSucceeded(const PkgRehearsal& r) {
    bool written = false;
    for (const PkgImageReport& img : r.Images) {
        if (img.Check == "differs" || img.Check == "not compared" ||
            img.Check == "written outside its partition" || img.Check == kPkgErasedEmpty) {
            return false;
        }
        written = written || img.Check == "right";
    }
    return r.Ran && r.Code == 0 && written && PkgEnvValid(r.EnvAfter);
}
