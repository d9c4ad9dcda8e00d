// File helpers of the sandbox launcher: paths, directories, copies of files
// and trees (the board over the root, the root into --keep).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/launcher.h"

namespace devsim {
namespace {

// Lets each helper either hand its failure back or end the process through Die, so that most
// callers need no error handling. CopyTree walks a tree by directory descriptors and calls itself
// for subdirectories; it passes regular files to CopyFileAt, which drops to CopyFd's read and
// write loop where the kernel refuses a direct copy. CaptureLines stands apart: it runs a program
// and splits its output into lines.
bool CopyFd(int in, int out) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        ssize_t done = 0;
        // A write may take less than asked: of 65536 bytes read it may accept 40000, and the next
        // turn sends the remaining 25536.
        while (done < n) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            done += w;
        }
    }
}

// Copies a file; the kernel copies in place where it can.
bool CopyFileAt(int srcDir, const char* src, int dstDir, const char* dst, mode_t mode) {
    const int in = openat(srcDir, src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    // Removing the old name first gives the copy a fresh inode; otherwise the open would write
    // through an existing symlink or into a file that other hard links share.
    unlinkat(dstDir, dst, 0);
    const int out = openat(dstDir, dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        // Each call moves at most 1 GiB and may move less, so only a return of 0 means the end of
        // the source.
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // These errors mean the kernel cannot copy between this pair of files. Some bytes may
            // already have moved, so both offsets go back to 0 and the output is emptied before
            // CopyFd starts over. Another error, such as a full disk, fails the copy.
            ok = (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
                 lseek(in, 0, SEEK_SET) == 0 && ftruncate(out, 0) == 0 &&
                 lseek(out, 0, SEEK_SET) == 0 && CopyFd(in, out);
            break;
        }
    }
    // The umask may have cleared bits when the file was created; this sets the exact mode.
    fchmod(out, mode & 07777);
    close(in);
    close(out);
    return ok;
}

}  // namespace

void Die(const std::string& what) {
    std::fprintf(stderr, "devsim: %s\n", what.c_str());
    std::fflush(stderr);
    // _exit runs no exit handlers, which matters in a forked child that shares the launcher's
    // state.
    _exit(kExitSetup);
}

void DieErrno(const std::string& what) {
    Die(what + ": " + std::strerror(errno));
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string Dirname(const std::string& p) {
    const size_t s = p.rfind('/');
    if (s == std::string::npos) {
        return ".";
    }
    return s == 0 ? "/" : p.substr(0, s);
}

std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf) == nullptr) {
        DieErrno("cannot resolve " + p);
    }
    return buf;
}

// Compares text, so dir must have no trailing slash. The slash check keeps "/srv/ab" out of
// "/srv/a": the character at index 6 is "b".
bool IsUnder(const std::string& path, const std::string& dir) {
    if (dir == "/") {
        return true;
    }
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

bool IsDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MkdirP(const std::string& path, mode_t mode) {
    std::string cur;
    // Starting at 1 skips a leading slash; "/a/b" then makes "/a" and "/a/b" in turn.
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        cur = path.substr(0, next);
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            DieErrno("mkdir " + cur);
        }
        pos = next + 1;
    }
    // Applies to the last directory only, even if it existed before; parents keep what mkdir gave
    // them.
    chmod(path.c_str(), mode);
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        DieErrno("create " + path);
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        DieErrno("write " + path);
    }
    fchmod(fd, mode);
    close(fd);
}

void CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
    if (!CopyFileAt(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), mode)) {
        DieErrno("copy " + src + " to " + dst);
    }
}

void Symlink(const std::string& target, const std::string& link) {
    // symlink does not replace an existing name, so the old one goes first.
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) {
        DieErrno("symlink " + link);
    }
}

// Merges into an existing destination. A rootDev other than 0 limits the copy to that device, and
// a mount point on another one is left out altogether. Devices, sockets and FIFOs are skipped.
void CopyTree(int srcDir, int dstDir, dev_t rootDev, bool procToSim) {
    // closedir closes the duplicate, leaving srcDir open for its owner. The two share one read
    // position, so srcDir must stand at its start.
    const int dupFd = dup(srcDir);
    DIR* d = dupFd >= 0 ? fdopendir(dupFd) : nullptr;
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (rootDev != 0 && st.st_dev != rootDev) {
            continue;
        }
        const char* dstName = name;
        int target = dstDir;
        int simDir = -1;
        // A top-level "proc" lands in "sim/proc". The recursive call passes false, so a deeper
        // "proc" keeps its place.
        if (procToSim && std::strcmp(name, "proc") == 0) {
            mkdirat(dstDir, "sim", 0755);
            simDir = openat(dstDir, "sim", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            if (simDir < 0) {
                continue;
            }
            target = simDir;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(target, dstName, st.st_mode & 07777) != 0 && errno != EEXIST) {
                DieErrno(std::string("mkdir ") + dstName);
            }
            const int s = openat(srcDir, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            const int t = openat(target, dstName, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            if (s >= 0 && t >= 0) {
                fchmod(t, st.st_mode & 07777);
                CopyTree(s, t, rootDev, false);
            }
            if (s >= 0) {
                close(s);
            }
            if (t >= 0) {
                close(t);
            }
        } else if (S_ISREG(st.st_mode)) {
            if (!CopyFileAt(srcDir, name, target, dstName, st.st_mode)) {
                DieErrno(std::string("copy ") + name);
            }
        } else if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            // readlinkat adds no terminator; the byte held back leaves room for it.
            const ssize_t n = readlinkat(srcDir, name, link, sizeof link - 1);
            if (n >= 0) {
                link[n] = '\0';
                unlinkat(target, dstName, 0);
                if (symlinkat(link, target, dstName) != 0) {
                    DieErrno(std::string("symlink ") + dstName);
                }
            }
        }
        if (simDir >= 0) {
            close(simDir);
        }
    }
    closedir(d);
}

std::vector<std::string> CaptureLines(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        DieErrno("pipe");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent holds a write end, read would never report the end of the output.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid, since a child blocked on a full pipe would never exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Empty lines are dropped: "ls\n\ncat" gives "ls" and "cat", with or without a final
        // newline.
        if (end > pos) {
            lines.push_back(text.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return lines;
}

}  // namespace devsim
