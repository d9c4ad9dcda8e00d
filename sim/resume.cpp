// Power back on (--resume-from KEPT): a kept sandbox laid over the default
// board as the next boot of the same recorder. What a recorder keeps comes
// back (flash and eMMC contents, the directories on them, NVRAM, the spare
// bytes, the USB stick); what lives in RAM does not (/tmp, /var/tmp,
// /var/cmdtmp, processes, the chip's lock bits, the last run's events and
// cut). The toolbox, the libraries and the tool are this run's own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "sim/board.h"
#include "sim/launcher.h"
#include "sim/powercut.h"

namespace devsim {
namespace {

constexpr const char* kNotKept[] = {
    "tmp",      "var/tmp",       "var/cmdtmp",  "proc",           "host",       "bin",
    "sbin",     "lib",           "etc",         "usr/bin/update", "sim/events", "sim/events.times",
    "sim/cut",  "sim/cut.count", "sim/fds",     "sim/locks",      "sim/bin",    "sim/lib",
    "sim/host", "sim/serve",     "sim/servers", "sim/harness",    "sim/flash",  "sim/dev",
};

bool Lost(const std::string& rel) {
    for (const char* p : kNotKept) {
        if (rel == p) {
            return true;
        }
    }
    return false;
}

void LayDir(const std::string& src, const std::string& dst, const std::string& rel) {
    DIR* d = opendir(src.c_str());
    if (d == nullptr) {
        DieErrno("resume from " + src);
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string r = rel.empty() ? name : rel + "/" + name;
        const std::string from = src + "/" + name;
        const std::string to = dst + "/" + name;
        struct stat st {};
        if (Lost(r) || lstat(from.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            MkdirP(to, st.st_mode & 07777);
            chmod(to.c_str(), st.st_mode & 07777);
            LayDir(from, to, r);
        } else if (S_ISREG(st.st_mode)) {
            unlink(to.c_str());
            CopyFile(from, to, st.st_mode & 07777);
        } else if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            const ssize_t n = readlink(from.c_str(), link, sizeof link - 1);
            if (n >= 0) {
                link[n] = '\0';
                unlink(to.c_str());
                Symlink(link, to);
            }
        }
    }
    closedir(d);
}

}  // namespace

void LayKeptTree(const std::string& kept, const std::string& root) {
    LayDir(kept, root, "");
}

void ArmPowerCut(const Options& o, const std::string& root) {
    if (o.cut.empty()) {
        return;
    }
    WriteText(root + kCutFile,
              std::to_string(o.cutNth) + " " + (o.cutWithin ? "1" : "0") + "\n" + o.cut + "\n",
              0644);
}

}  // namespace devsim
