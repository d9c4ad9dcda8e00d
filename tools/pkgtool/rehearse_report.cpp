#include "tools/pkgtool/rehearse_report.h"

#include <cstdio>
#include <vector>

#include "tools/pkgtool/rehearse_recorder.h"
#include "tools/pkgtool/report.h"

namespace {

std::string EnvLine(const PkgBootEnv& env) {
    if (env.Taken.empty()) {
        return "not read";
    }
    std::string copies;
    for (const std::string& c : env.Copies) {
        copies += (copies.empty() ? "" : "; ") + c.substr(4);
    }
    return (PkgEnvValid(env) ? "the boot loader takes " + env.Taken : "no valid copy") +
           (copies.empty() ? "" : " (" + copies + ")");
}

std::string EnvJson(const PkgBootEnv& env) {
    return "{\"copies\": " + PkgJsonList(env.Copies) + ", \"taken\": " + PkgJsonText(env.Taken) +
           ", \"valid\": " + (PkgEnvValid(env) ? "true" : "false") + "}";
}

// What became of the package, as the run's log tells.
const char* Verdict(const PkgRehearsal& r) {
    return r.Refusals > 0 ? "refused"
           : !r.Ran       ? "not run"
           : r.Accepted   ? "accepted"
                          : "failed before the package's checks";
}

}  // namespace

std::string PkgRehearsalJson(const PkgRehearseOptions& o, const PkgRehearsal& r, bool ok) {
    std::string images = "[";
    for (size_t i = 0; i < r.Images.size(); ++i) {
        const PkgImageReport& img = r.Images[i];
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

void PkgPrintRehearsal(const PkgRehearseOptions& o, const PkgRehearsal& r, bool ok) {
    std::printf("rehearsal: %s\n", Verdict(r));
    std::printf("transport: %s (update %s)\n", o.Transport.c_str(),
                PkgTransportArgs(o.Transport, o.Types).c_str());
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
    for (const PkgImageReport& img : r.Images) {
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
