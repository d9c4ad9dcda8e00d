#include "tools/pkgtool/rehearse_all_layouts.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "flash/layout.h"
#include "tools/pkgtool/rehearse_recorder.h"
#include "tools/pkgtool/rehearse_report.h"
#include "tools/pkgtool/rehearse_run.h"
#include "tools/pkgtool/report.h"

namespace {

// Sandboxes at once for --all-layouts: each holds up to 128 MiB of flash.
constexpr unsigned kParallelSandboxes = 6;

const char* KindName(uint32_t kind) {
    return kind == kFlashNor ? "NOR" : kind == kFlashEmmc ? "eMMC" : "NAND";
}

// The first reason a failed row gives, for the table.
std::string RowWhy(const PkgRehearsal& r, bool ok) {
    if (ok) {
        return r.Message;
    }
    const std::string why = r.Reasons.empty() ? r.Message : r.Reasons.front();
    return r.Step.empty() ? why : r.Step + ": " + why;
}

}  // namespace

int PkgRehearseAllLayouts(const PkgRehearseOptions& o, const std::string& run_dir) {
    struct Row {
        PkgRecorder Rec;
        PkgRehearsal R;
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
                row.Status =
                    PkgRehearseOne(o, row.Rec, run_dir + "/" + row.Rec.Name, row.R, row.Ok);
                if (row.Status != kPkgRehearseInterrupted) {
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
        return PkgEndInterruptedRun(run_dir);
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
                ", \"report\": " + PkgRehearsalJson(o, row.R, row.Ok) + "}";
    }
    json += "]}\n";
    if (!o.Json.empty() && !PkgWriteReport(o.Json, json)) {
        return 1;
    }
    return all && rehearsed > 0 ? 0 : 1;
}
