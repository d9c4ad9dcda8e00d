// Stage 1's hand-over: the package moved into RAM where it must be, its hard
// link beside it, and the package's own tool started with the call's words.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "app/relocate.h"
#include "app/request.h"
#include "app/status.h"
#include "flash/install_steps.h"
#include "flash/layout.h"
#include "flash/update_comm.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "handover";

namespace {

constexpr char kMsgLinkFailed[] = "failed to create hard link %s for %s, error %s";
constexpr char kMsgLinked[] = "create hard link %s success";
constexpr char kMsgForeignLink[] = "remove %s: not a link to %s";
constexpr int kLinkAttempts = 3;

constexpr char kMsgWords[] = "after encode, szUpdatePara: %s";
constexpr char kMsgUpdateDir[] = "update dir: %s ";
constexpr char kMsgFsError[] = "update check fs of file %s error %s.";
constexpr char kMsgFsNotRam[] = "update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).";
constexpr char kMsgFsNotTmp[] = "update file %s in RAM outside %s: the tool decrypts its own copy.";
constexpr char kMsgPathCheck[] = "update path check bin: %s, need: %s, Relocale: %u ";
constexpr char kMsgRelocate[] = "update relocate %s -> %s";
// The path is quoted as one shell word (it comes from the command line).
constexpr char kCmdRelocate[] = "cp -f %s %s";
constexpr char kMsgRelocateFailed[] = "relocate cmd %s failed.";

constexpr unsigned kProgressHandOver = 20;

constexpr char kMsgOtherLayout[] =
    "the package's update tool is built for board layout %d, this board is layout %d: its "
    "stage 2 would write another board's partitions, update refused.";
constexpr size_t kMarkScanChunk = 1 << 16;
constexpr size_t kMarkDigitsMax = 6;

// The index after the mark's prefix at text[at], or -1 when digits and a
// NUL do not follow it.
int MarkIndex(std::string_view text, size_t at) {
    size_t i = at + sizeof kLayoutMarkPrefix - 1;
    int index = 0;
    const size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < kMarkDigitsMax) {
        index = index * 10 + (text[i] - '0');
        ++i;
    }
    return i > first && i < text.size() && text[i] == '\0' ? index : -1;
}

// Under /tmp, in /tmp's own file system: the stages' hand-off area.
bool InTmp(const char* package) {
    const std::string_view path(package);
    struct stat file {};
    struct stat tmp {};
    return path.starts_with(kTmpDir) && path.substr(std::strlen(kTmpDir)).starts_with('/') &&
           stat(package, &file) == 0 && stat(kTmpDir, &tmp) == 0 && file.st_dev == tmp.st_dev;
}

// Step 3.3: a package outside RAM is copied there before stage 2 starts,
// since stage 2 stops what may be serving the package's file system. Stage 2
// decrypts the package in place: one in RAM stays only in /tmp. Elsewhere (a
// stick that is a RAM file system) it is the user's file, and every later
// call of the run checks it again as published.
bool MustMoveIntoRam(const char* package) {
    if (std::strcmp(package, device::kTmpPackage) == 0) {
        return false;
    }
    struct statfs fs {};
    if (statfs(package, &fs) != 0) {
        LOG_AND_PRINT(kMsgFsError, package, std::strerror(errno));
        return true;
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) {
        LOG_AND_PRINT(kMsgFsNotRam, package, type, static_cast<unsigned long>(TMPFS_MAGIC),
                      static_cast<unsigned long>(RAMFS_MAGIC));
        return true;
    }
    if (!InTmp(package)) {
        LOG_AND_PRINT(kMsgFsNotTmp, package, kTmpDir);
        return true;
    }
    return false;
}

// Step 3.6: whatever else holds the link name is removed first: a name
// left alone would let stage 2's clean-up remove the package with nothing
// to give its name back. A link to the package itself serves as this call's.
int MakePackageLink(PackageLink& link) {
    struct stat package {};
    for (int attempt = 0; stat(link.PackagePath.data(), &package) == 0 && attempt < kLinkAttempts;
         ++attempt) {
        struct stat there {};
        if (lstat(link.LinkPath.data(), &there) == 0) {
            if (S_ISREG(there.st_mode) && SameFile(there, package)) {
                link.Linked = 1;
                return 0;
            }
            LOG_LINE(kMsgForeignLink, link.LinkPath.data(), link.PackagePath.data());
        }
        // Replaces a file, a link or a whole directory tree of someone else's
        // in one step, without following anything in it.
        if (LinkIntoPlace(link.PackagePath.data(), link.LinkPath.data()) == 0) {
            LOG_LINE(kMsgLinked, link.LinkPath.data());
            link.Linked = 1;
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    if (UPDATE_LinkPackage(link) != 0) {  // the failure with its message
        return -1;
    }
    link.Linked = 1;
    return 0;
}

}  // namespace

// Step 3: stage 1 hands the call over to the package's own tool.
int HandOver(InstallJob& job, PackageLink& link, const SubImageEntry& tool) {
    const char* package = job.PackagePath.data();
    MadeFile extracted;
    int rc = RelocateUpdate(tool, package, device::kRamBusybox, &extracted);
    if (rc != 0) {
        return rc;
    }
    std::array<char, kRequestTextSize> words{};
    AppendTypeWord(job.Types & ~static_cast<uint32_t>(kTypeFirstStage), 0, words);
    AppendForceWait(job.Request.ForceFlag, 0, words);  // stage 2 never reboots
    LOG_AND_PRINT(kMsgWords, words.data());
    LOG_AND_PRINT(kMsgUpdateDir, kTmpDir);

    const bool move = MustMoveIntoRam(package);
    LOG_AND_PRINT(kMsgPathCheck, package, device::kTmpPackage, move ? 1u : 0u);
    std::array<char, kBinDirSize> dir{};
    if (move) {
        LOG_AND_PRINT(kMsgRelocate, package, device::kTmpPackage);
        std::array<char, kCommandSize> cmd{};
        if (BuildCommand(cmd, kCmdRelocate, ShellQuote(package).c_str(), device::kTmpPackage) !=
            0) {
            LOG_LINE(kMsgRelocateFailed, package);
            return -1;
        }
        // cp writes into the file it finds: one made here, which must still
        // be there afterwards.
        MadeFile copy;
        if (!CreateFreshFile(device::kTmpPackage, kPackageCopyMode, &copy)) {
            LOG_LINE(kMsgRelocateFailed, cmd.data());
            return -1;
        }
        rc = RunShellCommand(cmd.data());
        if (rc == 0 && !OpenOwnFile(device::kTmpPackage, &copy)) {
            rc = -1;
        }
        if (rc != 0) {
            LOG_LINE(kMsgRelocateFailed, cmd.data());
            return rc;
        }
        CopyField(dir, kTmpDir);
    } else if (UPDATE_GetBinDir(package, dir) != 0) {
        return -1;
    }

    // A path that does not fit whole would name another file: refused.
    if (BuildCommand(link.LinkPath, kLinkPathFormat, dir.data(), job.PartName.data()) != 0 ||
        BuildCommand(link.PackagePath, kPackagePathFormat, dir.data(), device::kPackageName) != 0) {
        return -1;
    }
    if (MakePackageLink(link) != 0) {
        return -1;
    }
    SetProgress(kProgressHandOver);
    WordList list{};
    if (AppendWords(list, FieldText(words)) != 0) {
        return -1;
    }
    return LaunchPackagedTool(dir.data(), list, &extracted);
}

int ToolLayoutMark(const char* path, uint64_t offset, uint64_t length) {
    const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < offset) {
        return -1;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t end = length == 0 ? size : std::min(size, offset + length);
    // Chunks overlap by a mark's length, so that none is cut in two.
    const size_t overlap = sizeof kLayoutMarkPrefix + kMarkDigitsMax + 2;
    std::string chunk(kMarkScanChunk + overlap, '\0');
    for (uint64_t at = offset; at < end; at += kMarkScanChunk) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
        const ssize_t got = pread(fd.get(), chunk.data(), want, static_cast<off_t>(at));
        if (got <= 0) {
            return -1;
        }
        const std::string_view text(chunk.data(), static_cast<size_t>(got));
        for (size_t i = text.find(kLayoutMarkPrefix); i != std::string_view::npos;
             i = text.find(kLayoutMarkPrefix, i + 1)) {
            if (const int index = MarkIndex(text, i); index >= 0) {
                return index;
            }
        }
    }
    return -1;
}

int UPDATE_CheckPackagedToolLayout(const char* package, const SubImageEntry& tool) {
    if (tool.FileLength == 0) {
        return 0;
    }
    const int layout = ToolLayoutMark(package, tool.FileOffset, tool.FileLength);
    if (layout < 0 || layout == BuildBoardIndex()) {
        return 0;
    }
    LOG_AND_PRINT(kMsgOtherLayout, layout, BuildBoardIndex());
    return -1;
}

int UPDATE_LinkPackage(const PackageLink& link) {
    if (::link(link.PackagePath.data(), link.LinkPath.data()) != 0) {
        LOG_AND_PRINT(kMsgLinkFailed, link.LinkPath.data(), link.PackagePath.data(),
                      std::strerror(errno));
        return -1;
    }
    LOG_LINE(kMsgLinked, link.LinkPath.data());
    return 0;
}
