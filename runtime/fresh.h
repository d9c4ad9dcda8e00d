#pragma once
// Files and directories at fixed paths in shared directories (/tmp, /var/tmp,
// /var/cmdtmp), made by this run. Another user may have put anything at such
// a path beforehand, or put it there between two steps; what the tool writes,
// runs or restores there must be what it made itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "runtime/fd.h"

// The identity of a file the tool made: the one it checks later.
struct MadeFile {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool Made = false;
};

// Removes whatever is at path, a link or a whole directory tree too, without
// following any link. 0 when nothing is left there, -1 otherwise.
int RemovePath(const char* path);

// Puts what is at from (a name only this run knows) at path in one step,
// whatever another user put at path: it ends up removed. 0, or -1.
int MoveIntoPlace(const char* from, const char* path);

// A second name path for the file target, in place of whatever was at path
// (as MoveIntoPlace). 0, or -1.
int LinkIntoPlace(const char* target, const char* path);

// A new empty regular file at path, of this process's user and exactly the
// given mode, opened for reading and writing (close-on-exec). It is made
// under a name of its own beside path and then replaces what is there;
// an invalid descriptor when that fails. made, when given, records the file.
UniqueFd CreateFreshFile(const char* path, mode_t mode, MadeFile* made = nullptr);

// A new empty directory at path, checked with lstat to be a directory of this
// process's user with exactly the given mode. 0, or -1 after a few attempts.
int MakeFreshDir(const char* path, mode_t mode);

// Of this process's user and writable by no one else: a file or directory
// that only this user can have filled.
bool OwnAlone(const struct stat& st);

// True when fd is a regular file of this process's user that no one else
// may write, with one link, and, when made is given, that very file.
bool IsOwnFile(int fd, const MadeFile* made = nullptr);

// path opened without following a link (flags besides O_NOFOLLOW and
// O_CLOEXEC), kept only when IsOwnFile holds for it.
UniqueFd OpenOwnFile(const char* path, const MadeFile* made = nullptr, int flags = O_RDONLY);

// For a file the tool keeps at path across its runs and stages: path when
// it is a file OpenOwnFile keeps (opened with flags), else a fresh one (mode)
// opened so. Never truncated here: a caller empties it once it is its own.
UniqueFd OpenOwnOrFreshFile(const char* path, mode_t mode, int flags);

// Copies the whole of in (from its start) into out; 0, -5 on a read error,
// -6 on a write error.
int CopyFileData(int in, int out);

// A directory of the tool's own inside a shared one, for files that must
// never be trusted by a fixed name there: made with a name no one can guess
// or take first (mkdtemp), of this user, mode 0700, so no one else can open,
// add, rename or replace anything in it. Removed with all it holds when the
// object goes.
class PrivateDir {
  public:
    PrivateDir() = default;
    ~PrivateDir() { Remove(); }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    // A new directory "parent/prefix.XXXXXX" in place of any this object
    // held. 0, or -1 (errno set).
    int Make(const char* parent, const char* prefix);
    void Remove();
    explicit operator bool() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // "Path()/name"
    std::string File(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};
