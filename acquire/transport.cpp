#include "acquire/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "acquire/web.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/fresh.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "transport";

namespace {

// The client stands last after the semicolon, so the shell's exit status is the client's and not
// that of mkdir. All slots are %s and the two lines order their values differently (TFTP: name,
// local file, server; FTP: user, password, server, local file, name), so a swapped argument would
// still format.
constexpr char kCmdTftp[] = "mkdir -p /tmp;tftp -g -r %s -l %s %s -b 8192 2>>%s";
constexpr char kCmdFtp[] = "mkdir -p /tmp;ftpget -u %s -p %s %s %s %s 2>>%s";

constexpr char kMsgLoading[] = "loading Program.bin....\n";
constexpr char kMsgLoadingCmd[] = "loading cmd: %s\n";
constexpr char kMsgDone[] = "done!\n";
constexpr char kMsgOptionLike[] = "refused %s: the client would read it as an option";
constexpr char kMsgLoadFailed[] = "load bin file failed! please try again!\n";
constexpr char kMsgGetRemoteFailed[] = "Get remote bin file failed.\n";
constexpr char kMsgOpenFile[] = "open file:%s\n";
constexpr char kMsgGetVersionFailed[] = "Get version failed (error %s)\n";
constexpr char kMsgReadVersionFailed[] = "Read version file failed!\n";
constexpr char kMsgReadHead[] = "read head:%s, compatlist:%s\n";
constexpr char kMsgMallocFailed[] = "malloc failed!\n";
constexpr char kMsgReadDigSigFailed[] = "Read digital signature file failed!\n";
constexpr char kMsgDecryptFailed[] = "Decrypt sha256 data failed!\n";

constexpr char kMsgCreateFailed[] = "create %s failed: %s";
constexpr char kMsgNotMade[] = "%s is not the file made for the download";

constexpr int kAttempts = 3;
constexpr mode_t kDownloadMode = 0600;
constexpr unsigned kPauseSeconds = 1;
constexpr size_t kCommandSize = 512;

using CommandText = std::array<char, kCommandSize>;

// The client's line, and the same line with the mask in place of the
// password for the log. -1 when the line does not fit whole: a cut line could
// end inside a quoted value.
int BuildFetchCommand(uint16_t trans_type, const char* remote, const char* user,
                      const char* password, const char* remote_name, CommandText& cmd,
                      CommandText& shown) {
    // The values after -r, -u and -p are taken as they are.
    if (ClientWouldTakeForOption(remote) ||
        (trans_type == kTransFtp && ClientWouldTakeForOption(remote_name))) {
        // For example, a server "-l" is refused for both clients, while a remote name "-x.bin" is
        // refused for FTP, where it stands alone, but passes for TFTP, where it follows -r.
        return -1;
    }
    const std::string server = ShellQuote(remote);
    const std::string name = ShellQuote(remote_name);
    if (trans_type == kTransFtp) {
        const std::string who = ShellQuote(user);
        const std::string secret = ShellQuote(password);
        int rc = BuildCommand(cmd, kCmdFtp, who.c_str(), secret.c_str(), server.c_str(),
                              device::kTmpPackage, name.c_str(), device::kToolOutputLog);
        rc |= BuildCommand(shown, kCmdFtp, who.c_str(), kPasswordMask, server.c_str(),
                           device::kTmpPackage, name.c_str(), device::kToolOutputLog);
        return rc;
    }
    const int rc = BuildCommand(cmd, kCmdTftp, name.c_str(), device::kTmpPackage, server.c_str(),
                                device::kToolOutputLog);
    shown = cmd;
    return rc;
}

int FetchWithClient(uint16_t trans_type, const char* remote, const char* user, const char* password,
                    const char* remote_name) {
    // Zeroed because shown is logged even when building failed; after a refused value it is then
    // an empty string.
    CommandText cmd{};
    CommandText shown{};
    const int built =
        BuildFetchCommand(trans_type, remote, user, password, remote_name, cmd, shown);
    LOG_AND_PRINT(kMsgLoading);
    LOG_LINE(kMsgLoadingCmd, shown.data());
    if (built == 0 && RunClientCommand(cmd.data(), shown.data(), device::kTmpPackage) == 0) {
        LOG_AND_PRINT(kMsgDone);
        return 0;
    }
    LOG_AND_PRINT(kMsgLoadFailed);
    return -1;
}

}  // namespace

bool ClientWouldTakeForOption(const char* value) {
    if (value[0] != '-') {
        return false;
    }
    LOG_LINE(kMsgOptionLike, value);
    return true;
}

bool TransDownloads(uint16_t trans_type) {
    // FetchWithClient and the choice of path in UPDATE_GetImageHead both hang on this test. A
    // transport added here gets the TFTP line from BuildFetchCommand, as everything but FTP does.
    return trans_type == kTransTftp || trans_type == kTransFtp || trans_type == kTransTftpAlt;
}

int RunClientCommand(const char* cmd, const char* shown, const char* into) {
    int rc = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        MadeFile made;
        // The clients truncate and write an existing file in place: only one
        // this run made, which no one else may write, is theirs to fill.
        if (into != nullptr && !CreateFreshFile(into, kDownloadMode, &made)) {
            LOG_LINE(kMsgCreateFailed, into, std::strerror(errno));
            // Replaces the status of an earlier attempt: if the first ended with 1 and the second
            // cannot make its file, the result so far is -1.
            rc = -1;
        } else {
            rc = RunShellCommand(cmd, shown);
            if (rc == 0 && into != nullptr && !OpenOwnFile(into, &made)) {
                LOG_LINE(kMsgNotMade, into);
                rc = -1;
            }
        }
        if (rc == 0) {
            return 0;
        }
        sleep(kPauseSeconds);
    }
    return rc;
}

int UPDATE_GetRemoteBin(uint16_t trans_type, const char* remote, const char* user,
                        const char* password, const char* remote_name, const char* cloud_url) {
    if (TransDownloads(trans_type)) {
        return FetchWithClient(trans_type, remote, user, password, remote_name);
    }
    if (trans_type == kTransWeb) {
        return UPDATE_GetWebBin(cloud_url);
    }
    // Everything else, unknown values included, counts as a fetch that succeeded;
    // UPDATE_GetImageHead then opens remote_name itself.
    return 0;
}

int UPDATE_GetImageHead(uint16_t trans_type, uint16_t force_flag, uint16_t check_flag,
                        uint16_t update_type, const char* remote, const char* user,
                        const char* password, const char* remote_name, const char* cloud_url,
                        std::span<char, kVersionTextSize> version_text,
                        std::span<char, kCompatListSize> compat_list,
                        std::span<unsigned char, kDigestSize + 1> digest) {
    (void)force_flag;
    (void)check_flag;
    (void)update_type;
    // 1. Fetch.
    const int fetched =
        UPDATE_GetRemoteBin(trans_type, remote, user, password, remote_name, cloud_url);
    if (fetched != 0) {
        LOG_AND_PRINT(kMsgGetRemoteFailed);
        return fetched;
    }
    // 2.-3. Open the package where it now lies.
    const char* path = TransDownloads(trans_type) ? device::kTmpPackage : remote_name;
    LOG_LINE(kMsgOpenFile, path);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        LOG_AND_PRINT(kMsgGetVersionFailed, std::strerror(errno));
        return -3;
    }
    // 4. Version text and compatibility list; a short package reads as zeros.
    std::fill(version_text.begin(), version_text.end(), '\0');
    std::fill(compat_list.begin(), compat_list.end(), '\0');
    if (ReadFull(fd.get(), version_text.data(), version_text.size()) < 0 ||
        ReadFull(fd.get(), compat_list.data(), compat_list.size()) < 0) {
        LOG_AND_PRINT(kMsgReadVersionFailed);
        return -5;
    }
    // 5. The fields need not be terminated in the file.
    // Not checked yet: shown escaped, never as lines of its own.
    LOG_LINE(kMsgReadHead, EscapeControls(FieldText(version_text)).c_str(),
             EscapeControls(FieldText(compat_list)).c_str());
    // 6. Without a public key the signature field is never read.
    if (access(device::kPublicKeyFile, F_OK) == 0) {
        std::unique_ptr<unsigned char[]> dig_sig(new (std::nothrow) unsigned char[kDigSigSize]());
        if (!dig_sig) {
            PRINT_ONLY(kMsgMallocFailed);
            return -2;
        }
        if (ReadFull(fd.get(), dig_sig.get(), kDigSigSize) < 0) {
            LOG_AND_PRINT(kMsgReadDigSigFailed);
            return -5;
        }
        if (rsa_decrypt({dig_sig.get(), kDigSigSize}, digest) != 0) {
            LOG_AND_PRINT(kMsgDecryptFailed);
            return -1;
        }
    }
    return 0;
}
