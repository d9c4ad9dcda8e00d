#include "tests/support/test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace testsupport {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data, int mode) {
    {
        // The inner scope closes the stream, so the data has left its buffer before the mode is
        // set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) {
            return false;
        }
    }
    // Sets the mode outright, whatever the umask or the mode of a file that was already there.
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

int CountLines(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = Lines(text);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // A last line without a line end still counts: "a\n\nb" gives "a", "" and "b", and empty
        // text gives no lines.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string PagesWithoutSpare(const std::string& with_spare, size_t page, size_t spare) {
    std::string data;
    // With page 2048 and spare 64 the pages start at 0, 2112, 4224; a last page cut short is
    // dropped, one lacking only its spare is kept.
    for (size_t at = 0; at + page <= with_spare.size(); at += page + spare) {
        data.append(with_spare, at, page);
    }
    return data;
}

std::string ReadFileRange(const std::string& path, uint64_t offset, size_t length) {
    std::string out(length, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    size_t got = 0;
    while (got < length) {
        const ssize_t n =
            pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(got);
    return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string BootEnvCopy(size_t size, size_t span) {
    std::string env(size, '\0');
    // The length is given because the text holds NULs: 21 + 1 bytes for the first variable, 11 + 1
    // for the second.
    const std::string vars("bootcmd=nand read 0x0\0bootdelay=1\0", 34);
    env.replace(4, vars.size(), vars);
    // The sum starts after the word itself, so span may be at most size - 4.
    const auto word = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(env.data() + 4), static_cast<uInt>(span)));
    std::memcpy(env.data(), &word, sizeof word);
    return env;
}

int RunCommand(const std::string& cmd, std::string* out) {
    const std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    const int status = pclose(p);
    if (out != nullptr) {
        *out = text;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

namespace {

// A kept sandbox tree alone is over 100 MiB, so repeated runs would fill the
// disk: the directories go when the test program ends, unless a test failed
// and they may explain why.
std::vector<std::string>* g_tempDirs = nullptr;
pid_t g_tempDirsOwner = 0;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    (void)remove(path);  // carry on past what cannot go
    return 0;
}

void RemoveTempDirs() {
    if (g_tempDirs == nullptr || getpid() != g_tempDirsOwner) {
        return;  // a forked child's exit leaves its parent's directories alone
    }
    const bool failed = ::testing::UnitTest::GetInstance()->Failed();
    for (const std::string& dir : *g_tempDirs) {
        if (failed) {
            std::fprintf(stderr, "kept %s\n", dir.c_str());
        } else {
            // Depth first, so that a directory is empty when its turn comes; links are removed,
            // not followed out of the tree.
            nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
}

}  // namespace

std::string MakeHostTempDir(const std::string& name) {
    const std::string base = std::string(UPDATE_BINARY_DIR) + "/testtmp";
    // Usually exists already, so the result is ignored; if it cannot be made, mkdtemp fails below.
    mkdir(base.c_str(), 0755);
    std::string templ = base + "/" + name + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        return {};
    }
    if (g_tempDirs == nullptr) {
        g_tempDirs = new std::vector<std::string>;
        g_tempDirsOwner = getpid();
        std::atexit(RemoveTempDirs);
    }
    g_tempDirs->push_back(templ);
    return templ;
}

bool InDeviceSandbox() {
    return access("/sim/events", F_OK) == 0;
}

bool QuickPauses() {
    return WriteFile("/sim/pauses", kQuickPauses);
}

std::string ToolPath() {
    return InDeviceSandbox() ? "/usr/bin/update" : UPDATE_TOOL_PATH;
}

MissingNode::MissingNode(std::string device) : device_(std::move(device)) {
    // A mount point cannot be unlinked, so the mount goes first. Neither result is checked;
    // Missing tells whether it worked.
    umount2(device_.c_str(), MNT_DETACH);
    unlink(device_.c_str());
}

MissingNode::~MissingNode() {
    // /dev/mtd5 is served from /sim/dev/mtd5.
    const std::string served = "/sim/dev" + device_.substr(device_.rfind('/'));
    // A bind mount needs an existing target, so an empty file takes the node's place first.
    const int fd = open(device_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd >= 0) {
        close(fd);
    }
    mount(served.c_str(), device_.c_str(), nullptr, MS_BIND, nullptr);
}

bool MissingNode::Missing() const {
    return access(device_.c_str(), F_OK) != 0;
}

std::string HostPath(const std::string& path) {
    return InDeviceSandbox() ? "/host" + path : path;
}

int AsOtherUser(const std::function<int()>& act) {
    // Output still buffered would be copied into the child and could appear twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // The user id goes last, since without root the groups could no longer be changed.
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0 ||
            getuid() != kOtherUser) {
            _exit(127);
        }
        // Leaves without running the parent's exit handlers; only the low 8 bits survive, so 256
        // becomes 0.
        _exit(act() & 0xff);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {
constexpr char kOtherStop[] = "/tmp/stop-other-user";
constexpr char kOtherStarted[] = "/tmp/other-user-started";
}  // namespace

OtherUserBeside::OtherUserBeside(std::function<int()> act) {
    unlink(kOtherStop);
    unlink(kOtherStarted);
    thread_ = std::thread([this, act = std::move(act)] {
        status_ = AsOtherUser([&act] { return WriteFile(kOtherStarted, "") ? act() : 1; });
    });
    for (int i = 0; i < 5000 && access(kOtherStarted, F_OK) != 0; ++i) {
        usleep(1000);
    }
}

int OtherUserBeside::Stop() {
    if (thread_.joinable()) {
        WriteFile(kOtherStop, "");
        thread_.join();
    }
    return status_;
}

bool OtherUserStopAsked() {
    return access(kOtherStop, F_OK) == 0;
}

}  // namespace testsupport
