/*
 * Writes reports and formats their values, and can silence standard output while a package table
 * is read. The silencing swaps file descriptor 1 for the whole process, counted by g_quiet_depth
 * so that overlapping PkgQuietStdout objects nest. A report sent to "-" would be lost while such
 * an object lives, so the two must not overlap.
 */
#include "tools/pkgtool/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "package/format.h"
#include "runtime/fd.h"
#include "runtime/io.h"

namespace {

// Standard output is the process's: overlapping readers (the rehearsal's
// recorders) share one redirection, the last one restores it.
std::mutex g_quiet_mutex;
int g_quiet_depth = 0;
int g_saved_stdout = -1;

void QuietStdout() {
    std::lock_guard lock(g_quiet_mutex);
    // Text already buffered is flushed first, or it would end up in /dev/null. The depth grows
    // even when the redirection fails, to pair with RestoreStdout.
    if (g_quiet_depth++ == 0) {
        std::fflush(stdout);
        g_saved_stdout = ::dup(1);
        UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (g_saved_stdout >= 0 && null) {
            ::dup2(null.get(), 1);
        }
    }
}

void RestoreStdout() {
    std::lock_guard lock(g_quiet_mutex);
    if (--g_quiet_depth == 0 && g_saved_stdout >= 0) {
        // Flushed while descriptor 1 is still /dev/null, so the silenced text does not appear
        // afterwards.
        std::fflush(stdout);
        ::dup2(g_saved_stdout, 1);
        ::close(g_saved_stdout);
        g_saved_stdout = -1;
    }
}

}  // namespace

PkgQuietStdout::PkgQuietStdout() {
    QuietStdout();
}

PkgQuietStdout::~PkgQuietStdout() {
    RestoreStdout();
}

SubImageTable PkgReadTable(const char* package_path) {
    const PkgQuietStdout quiet;
    return UPDATE_GetSubImageTable(package_path);
}

std::string PkgJsonText(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string PkgJsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + PkgJsonText(items[i]);
    }
    return out + "]";
}

std::string PkgUnitSize(uint64_t bytes) {
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double v = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Stops at GiB: 1536 bytes give "1.5 KiB", 2 TiB gives "2048.0 GiB".
    for (; v >= 1024 && unit + 1 < std::size(kUnits); ++unit) {
        v /= 1024;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
    return buf;
}

std::string PkgReadableSize(uint64_t bytes) {
    return std::to_string(bytes) + " bytes" + (bytes < 1024 ? "" : " (" + PkgUnitSize(bytes) + ")");
}

bool PkgWriteReport(const std::string& path, const std::string& text) {
    if (path == "-") {
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
               std::fflush(stdout) == 0;
    }
    // The text goes to a file beside the target and is renamed over it, so a failed write leaves
    // an earlier report intact.
    const std::string part = path + ".part";
    int err = 0;
    {
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) {
            err = errno;
        } else if (WriteFull(fd.get(), text.data(), text.size()) !=
                   static_cast<ssize_t>(text.size())) {
            // A short write may leave errno at 0, and an err of 0 would count as success.
            err = errno != 0 ? errno : EIO;
        } else if (fd.Close() != 0) {
            err = errno;
        }
    }
    if (err == 0 && ::rename(part.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    // The message uses the saved err because unlink may change errno.
    if (err != 0) {
        ::unlink(part.c_str());
        std::fprintf(stderr, "pkgtool: cannot write the report %s: %s\n", path.c_str(),
                     std::strerror(err));
        return false;
    }
    return true;
}
