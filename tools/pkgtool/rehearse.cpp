/*
 * Carries a rehearsal from its option checks to the exit status. Options that cannot be used
 * return 2 before a run directory is made. After that, either all layouts are handed on together
 * or one recorder is rehearsed in its own subdirectory. The run is ended, normally or as
 * interrupted, before the report is made from the results held in memory.
 */
#include "tools/pkgtool/rehearse.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "package/format.h"
#include "tools/pkgtool/rehearse_all_layouts.h"
#include "tools/pkgtool/rehearse_recorder.h"
#include "tools/pkgtool/rehearse_report.h"
#include "tools/pkgtool/rehearse_run.h"
#include "tools/pkgtool/rehearse_text.h"
#include "tools/pkgtool/report.h"

namespace {

// Seconds between the progress lines of a rehearsal with real pauses.
constexpr int kProgressSeconds = 5;

bool TypeWordsOk(const std::string& types) {
    for (const char c : types) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '-' && c != '_') {
            return false;
        }
    }
    // Blanks are allowed characters, so a text of nothing but blanks has to be caught here.
    return !PkgWords(types).empty();
}

}  // namespace

int PkgRehearse(const PkgRehearseOptions& o) {
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "pkgtool: rehearse needs root: the recorder's sandbox makes "
                     "namespaces and mounts (run it with sudo)\n");
        return 2;
    }
    // An empty argument list is the sign of an unknown transport.
    if (PkgTransportArgs(o.Transport, o.Types).empty()) {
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
    if (!PkgReadPackageHead(o.Package, head, why)) {
        std::fprintf(stderr, "pkgtool: %s\n", why.c_str());
        return 2;
    }
    if (!o.PubKey.empty() && access(o.PubKey.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "pkgtool: cannot read the public key %s: %s\n", o.PubKey.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // Comes before the run directory is made, so that an interrupt during the run can be noticed
    // and the directory dealt with below.
    PkgCatchInterrupts();
    std::string run_dir;
    if (!PkgMakeRunDir(run_dir)) {
        return 2;
    }
    if (o.AllLayouts) {
        // Passes run_dir on for good: neither of the ending calls below is reached on this path.
        return PkgRehearseAllLayouts(o, run_dir);
    }
    PkgRecorder rec;
    rec.Layout = o.Layout;
    // Layout 3 with tools in \"out\" gives out/update-layout-3; a negative layout keeps the tool
    // named in the options.
    rec.Tool =
        o.Layout >= 0 ? o.LayoutTools + "/update-layout-" + std::to_string(o.Layout) : o.Tool;
    rec.Name = "recorder";
    PkgRehearsal r;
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
            // The wait returns false on a timeout, which prints a line (5, 10, 15 s), and true
            // once done is set, which ends the loop. The condition is tested before the first wait
            // too, so a run that ends early is not missed.
            for (int s = kProgressSeconds;
                 !cv.wait_for(lock, std::chrono::seconds(kProgressSeconds), [&] { return done; });
                 s += kProgressSeconds) {
                std::fprintf(stderr, "pkgtool: still rehearsing, %d s\n", s);
            }
        });
        rc = PkgRehearseOne(o, rec, run_dir + "/" + rec.Name, r, ok);
        {
            // Set under the lock so that the change cannot fall between the ticker's test and its
            // sleep, which would lose the wake-up and cost a full interval.
            const std::lock_guard lock(m);
            done = true;
        }
        cv.notify_one();
        // The ticker uses this block's locals by reference, and destroying a thread that was not
        // joined ends the program.
        ticker.join();
    } else {
        rc = PkgRehearseOne(o, rec, run_dir + "/" + rec.Name, r, ok);
    }
    // The second test catches an interrupt that the run's own result did not report.
    if (rc == kPkgRehearseInterrupted || PkgInterrupted() != 0) {
        return PkgEndInterruptedRun(run_dir);
    }
    PkgEndRun(run_dir);
    if (rc != 0) {
        std::fprintf(stderr, "pkgtool: %s\n", r.Message.c_str());
        return rc;
    }
    // With \"-\" the JSON goes to standard output, and readable text there would spoil it.
    if (o.Json != "-") {
        PkgPrintRehearsal(o, r, ok);
    }
    if (!o.Json.empty() && !PkgWriteReport(o.Json, PkgRehearsalJson(o, r, ok) + "\n")) {
        return 1;
    }
    // The run itself was carried out by now; ok tells whether the recorder passed.
    return ok ? 0 : 1;
}
