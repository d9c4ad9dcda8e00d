#pragma once
// Small helpers shared by the tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/pauses.h"

namespace testsupport {

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data, int mode = 0644);
bool FileExists(const std::string& path);

// Up to length bytes of a file (or device) from offset; fewer at its end, none
// when it cannot be opened.
std::string ReadFileRange(const std::string& path, uint64_t offset, size_t length);

// Number of lines of text that equal line exactly.
int CountLines(const std::string& text, const std::string& line);
// The lines of text, without their line ends.
std::vector<std::string> Lines(std::string_view text);
// Number of places where what starts in text (overlaps counted).
size_t CountOf(const std::string& text, const std::string& what);
// The data of NAND pages stored with their spare bytes (page, then spare).
std::string PagesWithoutSpare(const std::string& with_spare, size_t page, size_t spare);

// Reproducible arbitrary bytes for images and payloads.
std::string RandomBytes(size_t n, uint32_t seed);

// A boot environment copy of size bytes holding two variables, its first
// word the CRC-32 of the span bytes after it.
std::string BootEnvCopy(size_t size, size_t span);

// Runs cmd through /bin/sh, standard error joined to the output; returns the
// exit status (or 128 + signal), the output through out when given.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// A fresh directory under the build tree for host tests (never the host's /tmp),
// removed when the test program ends unless a test failed.
std::string MakeHostTempDir(const std::string& name);

// True inside the device sandbox.
bool InDeviceSandbox();

// The sandbox's pauses for a test that does not time them, written to
// /sim/pauses by QuickPauses.
inline constexpr const char* kQuickPauses = devsim::kQuickPauses;
bool QuickPauses();

// Path of the update executable under test (inside the sandbox: /usr/bin/update).
std::string ToolPath();

// In the sandbox, a board node (/dev/mtdN, /dev/mmcblk0...) is missing for
// the guard's life, as on a board without it; afterwards it is back with its
// content. (A node is a mount, so it cannot simply be renamed away.)
class MissingNode {
  public:
    explicit MissingNode(std::string device);
    ~MissingNode();
    MissingNode(const MissingNode&) = delete;
    MissingNode& operator=(const MissingNode&) = delete;
    bool Missing() const;

  private:
    std::string device_;
};

// Runs act in a child process that first drops to uid and gid 65534 with no
// supplementary groups: another user of the device, who can only create and
// change files it owns. act's result (0 to 255) as the exit status; 127 when
// the drop failed, 128 + N when signal N ended the child, -1 without a child.
int AsOtherUser(const std::function<int()>& act);
inline constexpr unsigned kOtherUser = 65534;

// Something of the other user's (act, through AsOtherUser) running beside
// the test until Stop, which asks act to end (OtherUserStopAsked) and gives
// its status. The constructor returns once the other user's process runs:
// one forked later would hold the pipes of whatever the test starts meanwhile.
class OtherUserBeside {
  public:
    explicit OtherUserBeside(std::function<int()> act);
    ~OtherUserBeside() { Stop(); }
    OtherUserBeside(const OtherUserBeside&) = delete;
    OtherUserBeside& operator=(const OtherUserBeside&) = delete;
    int Stop();

  private:
    std::thread thread_;
    int status_ = -1;
};
// True once Stop asked the other user's act to end.
bool OtherUserStopAsked();

// Where a file of the project's trees (a build output such as pkgtool) is
// seen from here: inside the sandbox under /host, read-only.
std::string HostPath(const std::string& path);

}  // namespace testsupport
