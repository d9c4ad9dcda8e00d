#include "app/prepare.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/status.h"
#include "runtime/fresh.h"
#include "runtime/log.h"
#include "runtime/runner.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "prepare";

namespace {

constexpr char kCmdStopAgent[] = "mt boardagent set smart stop";
constexpr char kCmdStopServices[] =
    "killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast";
constexpr char kCmdKillDatabase[] = "killall postgres";
constexpr unsigned kServicesPause = 3;
constexpr unsigned kDatabasePause = 1;

// The listing's last column is the file name; links are left out.
constexpr char kCmdFindLoader[] = "ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $NF}'";
constexpr size_t kLoaderLineSize = 32;
constexpr size_t kRamToolsCommandSize = 512;
constexpr const char* kRamToolsCommands[] = {
    "cp -rpf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "cp -rpf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "cp -rpf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/.*.sh >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/mmi_server >> /var/log/update.log 2>&1",
};
constexpr char kCmdCopyLibs[] =
    "cp -p /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;"
    "cp -p /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;"
    "cp -p /lib/%s /var/cmdtmp >> /var/log/update.log 2>&1";
constexpr char kCmdBindLibs[] =
    "mount --bind /var/cmdtmp/libc-* /lib/libc-*;"
    "mount --bind /var/cmdtmp/libcrypt.* /lib/libcrypt.*;"
    "mount --bind /var/cmdtmp/%s /lib/%s";
constexpr char kCmdBindBusybox[] =
    "mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1";
constexpr char kCmdMountSbin[] = "mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1";
constexpr unsigned kRamToolsPause = 1;
constexpr char kRamToolsDir[] = "/var/cmdtmp";
constexpr mode_t kRamToolsDirMode = 0700;
constexpr char kMsgRamToolsDir[] = "%s is not this tool's directory";

constexpr char kCmdMakeModelDir[] = "mkdir /var/fs_disk/model";
constexpr char kCmdCopyModels[] = "cp /usr/bin/RatioB* /var/fs_disk/model/";
constexpr useconds_t kModelPause = 1000;

constexpr char kMsgPowerWarning[] =
    "\r\nplease make sure the device will not be powered off or rebooted while updating!";
constexpr char kMsgConfirm[] = "\r\nplease confirm (y/n):";
constexpr char kMsgSetFirstFailed[] = "Set Attributes First Failed!";
constexpr char kMsgSetSecondFailed[] = "Set Attributes Second Failed!";

constexpr char kKeyReturn = 13;
constexpr char kKeyBackspace = 8;
constexpr char kKeyEscape = 27;
constexpr char kKeyBracket = '[';
constexpr char kEchoBackspace[] = "\b \b";

// The operator's answer to the u-boot question.
std::array<char, kAnswerSize> g_answer{};

// One character of standard input; false at the end of input or on an error.
bool ReadKey(char& c) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// The copies are bound over the device's own programs and libraries: the
// directory must be one only this user can have filled. A directory of this
// user that no one else may write is an earlier preparation's (stage 1's,
// whose copies stage 2 may be running from: not removed under it); anything
// else is replaced by a fresh one. The copies keep their modes (-p): the
// bound files serve every user of the device, whatever this tool's umask.
bool RamToolsDirReady() {
    struct stat st {};
    if (lstat(kRamToolsDir, &st) == 0 && S_ISDIR(st.st_mode) && OwnAlone(st)) {
        return true;
    }
    return MakeFreshDir(kRamToolsDir, kRamToolsDirMode) == 0;
}

}  // namespace

void StopServices() {
    g_status.ServicesStopped = 1;
    // Straight to the shell: their results do not matter and they make no noise.
    [[maybe_unused]] int rc = std::system(kCmdStopAgent);
    rc = std::system(kCmdStopServices);
    sleep(kServicesPause);
    rc = std::system(kCmdKillDatabase);
    sleep(kDatabasePause);
}

void StopServicesOnce() {
    if (g_status.ServicesStopped == 0) {
        StopServices();
    }
}

int PrepareRamTools() {
    std::array<char, kLoaderLineSize> line{};
    if (!ReadFirstOutputLine(kCmdFindLoader, line)) {
        return -1;
    }
    std::string_view name = FieldText(line);
    if (!name.empty() && name.back() == '\n') {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return -1;
    }
    const std::string loader(name);

    if (!RamToolsDirReady()) {
        LOG_LINE(kMsgRamToolsDir, kRamToolsDir);
        return -1;
    }
    for (const char* cmd : kRamToolsCommands) {
        RunShellCommand(cmd);
    }
    std::array<char, kRamToolsCommandSize> cmd{};
    BuildCommand(cmd, kCmdCopyLibs, loader.c_str());
    RunShellCommand(cmd.data());
    BuildCommand(cmd, kCmdBindLibs, loader.c_str(), loader.c_str());
    RunShellCommand(cmd.data());
    RunShellCommand(kCmdBindBusybox);
    RunShellCommand(kCmdMountSbin);
    sleep(kRamToolsPause);
    return 0;
}

int CopyModels() {
    RunShellCommand(kCmdMakeModelDir);
    usleep(kModelPause);
    return RunShellCommand(kCmdCopyModels);
}

int ConfirmUboot() {
    termios kept{};
    const bool have_terminal = tcgetattr(STDIN_FILENO, &kept) == 0;
    termios quiet = kept;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    PRINT_ONLY_NO_END(kMsgPowerWarning);
    PRINT_ONLY_NO_END(kMsgConfirm);
    std::fflush(stdout);

    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        LOG_LINE(kMsgSetFirstFailed);
    }
    cfmakeraw(&quiet);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        LOG_LINE(kMsgSetSecondFailed);
    }
    ReadAnswer(g_answer);
    if (have_terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &kept);
    }
    const std::string_view answer = FieldText(g_answer);
    return answer == "yes" || answer == "y" ? 0 : -1;
}

void ReadAnswer(std::span<char> buffer) {
    if (buffer.empty()) {
        return;
    }
    const size_t limit = buffer.size() - 1;
    size_t pos = 0;
    bool escape = false;
    bool arrow = false;
    char c = 0;
    while (ReadKey(c)) {
        if (c == kKeyReturn) {
            break;
        }
        if (c == kKeyBackspace) {
            if (pos > 0) {
                PRINT_ONLY_NO_END(kEchoBackspace);
                --pos;
            }
            continue;
        }
        if (c == kKeyEscape) {
            escape = true;
            continue;
        }
        if (c == kKeyBracket) {
            arrow = arrow || escape;
            continue;
        }
        if (c >= 'A' && c <= 'D' && arrow) {
            escape = false;  // a cursor key is swallowed whole
            arrow = false;
            continue;
        }
        if (c < ' ' || c > '~') {
            continue;
        }
        if (pos < limit) {
            PRINT_ONLY_NO_END("%c", c);
            buffer[pos++] = c;
        }
    }
    buffer[pos] = '\0';
}
