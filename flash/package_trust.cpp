// The rules by which the installer trusts a package file: the name it keeps
// while later steps and children open it by path, the private copy of one
// that does not, and the record of a package this device decrypted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "flash/install_steps.h"
#include "flash/update_comm.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "package_trust";

namespace {

// A package another user could change is checked, run and written only as
// the tool's own copy.
constexpr char kPrivatePackagePrefix[] = "update";
constexpr char kMsgPrivateCopy[] = "package %s can be changed by another user: working on %s";
constexpr char kMsgPackageNotFile[] = "package %s is not a regular file";
constexpr char kMsgPackageOpenFailed[] = "cannot open package %s: %s";
constexpr char kMsgNoRoomForCopy[] =
    "no room in /tmp for the private copy of package %s (%llu bytes, %llu free)";
constexpr char kMsgCopyFailed[] = "cannot make the private copy of package %s in %s: %s";
constexpr char kMsgCopyReadFailed[] = "cannot read package %s for its private copy";

// The decrypted-package record. An encrypted package is decrypted in place,
// after which its CRC and digest no longer match; later calls (the next
// stage 2 of a per-type hand-over, stage 1 between them, the same process)
// would refuse it. Only the process that verified the encrypted file and
// decrypted it vouches for it: for that very file (identity, held open from
// its checks on) and its plain content. Whoever relies on the record opens
// the package once and compares through that descriptor; anything else meets
// the full checks, which refuse a decrypted package.
struct PlainPackageRecord {
    uint32_t Checks = 0;  // kCheckedCrc, kCheckedSignature
    uint32_t Reserved = 0;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    uint64_t Size = 0;
    std::array<unsigned char, kDigestSize> Digest{};
};
constexpr uint32_t kCheckedCrc = 1;
constexpr uint32_t kCheckedSignature = 2;

uint32_t ChecksDue(const InstallJob& job) {
    uint32_t checks = job.Request.ForceFlag != 1 ? kCheckedCrc : 0;
    if (access(device::kPublicKeyFile, F_OK) == 0) {
        checks |= kCheckedCrc | kCheckedSignature;
    }
    return checks;
}

// Every directory from "/" to the package's: this user's, and writable by no
// one else unless sticky (where no one else may rename or remove an entry of
// this user). A symbolic link or a relative path is not followed: refused.
bool DirectoriesKeepTheName(const char* path) {
    const std::string_view text(path);
    if (!text.starts_with('/')) {
        return false;
    }
    for (size_t end = text.find('/'); end != std::string_view::npos;
         end = text.find('/', end + 1)) {
        // Without a trailing slash, which would have lstat follow a link.
        const std::string dir(text.substr(0, end == 0 ? 1 : end));
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (!OwnAlone(st) && (st.st_mode & S_ISVTX) == 0)) {
            return false;
        }
    }
    return true;
}

// The open package keeps naming what its checks saw, for the later steps and
// child processes that open it by path. The worker's check before the boot
// environment's rewrite comes before any call has a name: then any call's
// link is the second name.
bool PackageStaysTheChecked(int fd, const InstallJob& job, struct stat& st) {
    const char* part = job.PartName[0] != '\0' ? job.PartName.data() : nullptr;
    return PackageKeepsItsName(fd, job.PackagePath.data(), part, st);
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// After a successful decryption, before anything is written: the record for
// the package held open since its checks. No record for a file that others
// could change or rename: nothing could rely on it.
void RecordDecryptedPackage(const InstallJob& job, int fd) {
    struct stat st {};
    PlainPackageRecord record{};
    record.Checks = ChecksDue(job);
    unlink(device::kPlainPackageRecord);
    if (!PackageStaysTheChecked(fd, job, st) || CountFileSha256(fd, record.Digest) != 0) {
        return;
    }
    record.Device = st.st_dev;
    record.Inode = st.st_ino;
    record.Size = static_cast<uint64_t>(st.st_size);
    // Never through a file or link someone else put in its place, and made
    // whatever they keep there: else a later call would meet full checks,
    // which refuse the decrypted package.
    UniqueFd out = CreateFreshFile(device::kPlainPackageRecord, 0600);
    if (!out ||
        WriteFull(out.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record) ||
        out.Close() != 0) {
        unlink(device::kPlainPackageRecord);
    }
}

// A later call: the open package is the recorded file, unchanged, and the
// record's writer made every check this call would make. Only a record of
// this user, with one name, that no one else may write, vouches.
bool RecordedPlainPackage(const InstallJob& job, int fd) {
    UniqueFd in = OpenOwnFile(device::kPlainPackageRecord);
    struct stat rst {};
    PlainPackageRecord record{};
    if (!in || fd < 0 || fstat(in.get(), &rst) != 0 ||
        rst.st_size != static_cast<off_t>(sizeof record) ||
        ReadFull(in.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        return false;
    }
    const uint32_t due = ChecksDue(job);
    struct stat st {};
    std::array<unsigned char, kDigestSize> now{};
    return (record.Checks & due) == due && PackageStaysTheChecked(fd, job, st) &&
           static_cast<uint64_t>(st.st_dev) == record.Device &&
           static_cast<uint64_t>(st.st_ino) == record.Inode &&
           static_cast<uint64_t>(st.st_size) == record.Size && CountFileSha256(fd, now) == 0 &&
           now == record.Digest;
}

// The mark is the record's path holding an empty file of this user: no
// record is that short. A stage 2 started by an older stage 1 finds none and
// writes the record as always; a mark where a record was wanted only makes
// the later call meet the full checks, which refuse a decrypted package:
// nothing is trusted on the strength of a mark.
void MarkNoLaterCall() {
    CreateFreshFile(device::kPlainPackageRecord, 0600);
}

// A record costs a digest of the whole decrypted package; only a later call
// of this run reads it. Stage 1 removes it when its driver ends.
bool RecordWanted(const InstallJob& job) {
    if (!job.LastCall) {
        return true;
    }
    if ((job.Request.UpdateType & kTypeFirstStage) != 0) {
        return false;
    }
    const UniqueFd mark = OpenOwnFile(device::kPlainPackageRecord);
    struct stat st {};
    return !mark || fstat(mark.get(), &st) != 0 || st.st_size != 0;
}

bool PackageKeepsItsName(int fd, const char* path, const char* part_name, struct stat& st) {
    struct stat named {};
    // The name itself, not a link's target: whoever owns a link can point it
    // elsewhere, or a file it reaches can lie in a directory of theirs.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnAlone(st) || lstat(path, &named) != 0 ||
        !SameFile(st, named) || !DirectoriesKeepTheName(path)) {
        return false;
    }
    if (st.st_nlink == 1) {
        return true;
    }
    std::array<char, kBinDirSize> dir{};
    if (st.st_nlink != 2 || UPDATE_GetBinDir(path, dir) != 0) {
        return false;
    }
    auto is_link = [&](const char* name) {
        std::array<char, kInstallPathSize> link_path{};
        struct stat linked {};
        return BuildCommand(link_path, kLinkPathFormat, dir.data(), name) == 0 &&
               lstat(link_path.data(), &linked) == 0 && SameFile(st, linked);
    };
    if (part_name != nullptr) {
        return is_link(part_name);
    }
    if (is_link(kAllPartName)) {
        return true;
    }
    for (const char* name : kPartNames) {
        if (is_link(name)) {
            return true;
        }
    }
    return false;
}

int UsePrivatePackage(std::span<char> path, PrivateDir& dir) {
    UniqueFd in(open(path.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in) {
        // Refused here: a file another user makes at the name after this
        // check would be read in place from the head on.
        LOG_AND_PRINT(kMsgPackageOpenFailed, path.data(), std::strerror(errno));
        return -3;
    }
    if (PackageKeepsItsName(in.get(), path.data(), nullptr, st)) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_AND_PRINT(kMsgPackageNotFile, path.data());
        return -3;
    }
    // The copy takes its room in /tmp beside what lies there already.
    struct statvfs fs {};
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (statvfs(kTmpDir, &fs) != 0 ||
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < size) {
        LOG_AND_PRINT(kMsgNoRoomForCopy, path.data(), size,
                      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
        return -3;
    }
    std::array<char, kInstallPathSize> copy{};
    MadeFile made;
    UniqueFd out;
    if (dir.Make(kTmpDir, kPrivatePackagePrefix) == 0 &&
        BuildCommand(copy, kPackagePathFormat, dir.Path().c_str(), device::kPackageName) == 0) {
        out = CreateFreshFile(copy.data(), kPackageCopyMode, &made);
    }
    if (!out) {
        LOG_AND_PRINT(kMsgCopyFailed, path.data(), dir.Path().c_str(), std::strerror(errno));
        return -3;
    }
    LOG_AND_PRINT(kMsgPrivateCopy, path.data(), copy.data());
    const int rc = CopyFileData(in.get(), out.get());
    if (rc != 0 || out.Close() != 0) {
        if (rc == -5) {
            LOG_AND_PRINT(kMsgCopyReadFailed, path.data());
        } else {
            statvfs(kTmpDir, &fs);
            LOG_AND_PRINT(kMsgNoRoomForCopy, path.data(), size,
                          static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
        }
        dir.Remove();
        return -3;
    }
    CopyField(path, copy.data());
    return 0;
}
