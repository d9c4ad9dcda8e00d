#include "runtime/fresh.h"

#include <dirent.h>
#include <fcntl.h>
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

// Another user can only win a few times in a row by putting something in
// the way; after that the step fails instead of waiting for them.
constexpr int kAttempts = 4;
constexpr size_t kCopyBlock = 256 * 1024;

int RemoveAt(int dir, const char* name);

// Empties the directory opened as fd (which it closes).
int EmptyDir(int fd) {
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
    if (errno != EISDIR && errno != EPERM) {
        return -1;
    }
    const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    EmptyDir(sub);
    return unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

bool SameFile(const struct stat& st, const MadeFile* made) {
    return made == nullptr || (made->Made && st.st_dev == made->Dev && st.st_ino == made->Ino);
}

}  // namespace

int RemovePath(const char* path) {
    return RemoveAt(AT_FDCWD, path);
}

UniqueFd CreateFreshFile(const char* path, mode_t mode, MadeFile* made) {
    if (made != nullptr) {
        *made = MadeFile{};
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (RemovePath(path) != 0) {
            continue;
        }
        UniqueFd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            return fd;
        }
        // Exactly the mode asked for, whatever the umask.
        struct stat st {};
        if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &st) != 0) {
            return UniqueFd();
        }
        if (made != nullptr) {
            *made = MadeFile{st.st_dev, st.st_ino, true};
        }
        return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

int MakeFreshDir(const char* path, mode_t mode) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (RemovePath(path) != 0) {
            continue;
        }
        if (mkdir(path, mode) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        struct stat st {};
        if (chmod(path, mode) == 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == geteuid() && (st.st_mode & 07777) == mode) {
            return 0;
        }
    }
    errno = EEXIST;
    return -1;
}

bool OwnAlone(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsOwnFile(int fd, const MadeFile* made) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OwnAlone(st) &&
           st.st_nlink == 1 && SameFile(st, made);
}

UniqueFd OpenOwnFile(const char* path, const MadeFile* made, int flags) {
    UniqueFd fd(open(path, flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd && !IsOwnFile(fd.get(), made)) {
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
