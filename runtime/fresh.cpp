#include "runtime/fresh.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/io.h"

namespace {

// Another user can only win by making the name appear or vanish between two
// calls, a few times in a row; after that the step fails instead of waiting.
constexpr int kPlaceAttempts = 16;
// Beside the fixed name, so that a rename stays within its file system.
constexpr char kTempSuffix[] = ".XXXXXX";
constexpr size_t kCopyBlock = 256 * 1024;

int RemoveAt(int dir, const char* name);

// Empties the directory opened as fd (which it closes).
int EmptyDir(int fd) {
    // On success the stream owns fd and closedir closes it; only after a failure must fd be closed
    // by hand.
    std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(fd), closedir);
    if (!d) {
        ::close(fd);
        return -1;
    }
    int rc = 0;
    while (const dirent* e = readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        if (RemoveAt(dirfd(d.get()), e->d_name) != 0) {
            rc = -1;
        }
    }
    return rc;
}

// Removes name inside dir: never through a link, a tree from the inside.
int RemoveAt(int dir, const char* name) {
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    // For a directory unlinkat gives EISDIR on Linux and EPERM under POSIX; other errors are
    // final.
    if (errno != EISDIR && errno != EPERM) {
        return -1;
    }
    const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // The result can be dropped: AT_REMOVEDIR fails on a directory that still has entries.
    EmptyDir(sub);
    return unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

// Clears O_NONBLOCK again, for a file that behaves the same either way.
bool Blocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

bool SameFile(const struct stat& st, const MadeFile* made) {
    return made == nullptr || (made->Made && st.st_dev == made->Dev && st.st_ino == made->Ino);
}

}  // namespace

int RemovePath(const char* path) {
    return RemoveAt(AT_FDCWD, path);
}

int MoveIntoPlace(const char* from, const char* path) {
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        // A file, link or FIFO at path, or an empty directory when from is
        // one, is replaced in one step.
        if (rename(from, path) == 0) {
            return 0;
        }
        if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) {
            return -1;
        }
        // Anything else trades places with what this run made; it is then
        // removed under the name nobody else knows.
        if (renameat2(AT_FDCWD, from, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
            RemovePath(from);
            return 0;
        }
        if (errno != ENOENT && errno != EINVAL) {
            return -1;
        }
        RemovePath(path);
    }
    errno = EEXIST;
    return -1;
}

int LinkIntoPlace(const char* target, const char* path) {
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        // A name nobody could have taken first; one seen in the listing and
        // taken since is only another attempt.
        std::string temp = std::string(path) + kTempSuffix;
        if (UniqueFd name(mkostemp(temp.data(), O_CLOEXEC)); !name || unlink(temp.c_str()) != 0) {
            return -1;
        }
        if (link(target, temp.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        if (MoveIntoPlace(temp.c_str(), path) == 0) {
            return 0;
        }
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

UniqueFd CreateFreshFile(const char* path, mode_t mode, MadeFile* made) {
    if (made != nullptr) {
        *made = MadeFile{};
    }
    // Made under a name of this run's that no one can guess or take first,
    // then put at path in one step: no one else's file there decides.
    std::string temp = std::string(path) + kTempSuffix;
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        return fd;
    }
    // Exactly the mode asked for, whatever the umask.
    struct stat st {};
    if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &st) != 0 ||
        MoveIntoPlace(temp.c_str(), path) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return UniqueFd();
    }
    if (made != nullptr) {
        *made = MadeFile{st.st_dev, st.st_ino, true};
    }
    return fd;
}

int MakeFreshDir(const char* path, mode_t mode) {
    std::string temp = std::string(path) + kTempSuffix;
    if (mkdtemp(temp.data()) == nullptr) {
        return -1;
    }
    struct stat st {};
    if (chmod(temp.c_str(), mode) != 0 || MoveIntoPlace(temp.c_str(), path) != 0) {
        const int err = errno;
        RemovePath(temp.c_str());
        errno = err;
        return -1;
    }
    // Nobody else can rename what this user made in a sticky directory.
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) == mode) {
        return 0;
    }
    errno = EEXIST;
    return -1;
}

bool OwnAlone(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsOwnFile(int fd, const MadeFile* made) {
    struct stat st {};
    // One link means no second name leads to the file; an already unlinked file, with a count of
    // 0, fails too.
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OwnAlone(st) &&
           st.st_nlink == 1 && SameFile(st, made);
}

UniqueFd OpenOwnFile(const char* path, const MadeFile* made, int flags) {
    // Without O_NONBLOCK another user's FIFO at path would hold the open
    // until someone opened its other end; the check below refuses it.
    UniqueFd fd(open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd && (!IsOwnFile(fd.get(), made) || ((flags & O_NONBLOCK) == 0 && !Blocking(fd.get())))) {
        fd.Reset();
        errno = EPERM;
    }
    return fd;
}

UniqueFd OpenOwnOrFreshFile(const char* path, mode_t mode, int flags) {
    if (UniqueFd fd = OpenOwnFile(path, nullptr, flags)) {
        return fd;
    }
    MadeFile made;
    // The new descriptor is closed at once, and the path is reopened with the caller's flags; made
    // ensures that this yields the same file.
    if (!CreateFreshFile(path, mode, &made)) {
        return UniqueFd();
    }
    return OpenOwnFile(path, &made, flags);
}

int CopyFileData(int in, int out) {
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kCopyBlock]);
    if (!block || lseek(in, 0, SEEK_SET) < 0) {
        return -5;
    }
    for (;;) {
        // A file of 600 KiB gives blocks of 262144, 262144 and 90112 bytes, then 0, which ends the
        // copy.
        const ssize_t got = ReadFull(in, block.get(), kCopyBlock);
        if (got < 0) {
            return -5;
        }
        if (got == 0) {
            return 0;
        }
        if (WriteFull(out, block.get(), static_cast<size_t>(got)) != got) {
            return -6;
        }
    }
}

int PrivateDir::Make(const char* parent, const char* prefix) {
    Remove();
    std::string name = std::string(parent) + "/" + prefix + ".XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        return -1;
    }
    // mkdtemp makes it 0700 of this user; checked, not assumed.
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700) {
        RemovePath(name.c_str());
        errno = EPERM;
        return -1;
    }
    path_ = std::move(name);
    return 0;
}

void PrivateDir::Remove() {
    if (!path_.empty()) {
        RemovePath(path_.c_str());
        path_.clear();
    }
}
