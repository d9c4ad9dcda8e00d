// A small fleet over a faulty network (scripts/fleet.sh) and the network
// devsim joins (--net): recorders that update at once from one server over
// HTTPS with loss, delay and an outage past the web download's stall limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::MakeHostTempDir;
using testsupport::RunCommand;
using testsupport::WriteFile;

// The tree and the build as shell words: their paths may hold spaces.
std::string Repo() {
    return ShellQuote(UPDATE_SOURCE_DIR);
}

std::string Build() {
    return ShellQuote(UPDATE_BINARY_DIR);
}

std::string Devsim() {
    return Repo() + "/sim/devsim run --simdir " + ShellQuote(UPDATE_DEVSIM_SIMDIR) + " ";
}

// A fleet run's folder: the images the run checks the flash against, with
// the key pair the recorders trust (images/signer), and the package.
struct FleetFolder {
    std::string Tmp;
    std::string Images;
};

// The folder with a random kernel image of kernel_bytes and a program image.
bool MakeFleetFolder(FleetFolder& f, size_t kernel_bytes) {
    f.Tmp = MakeHostTempDir("fleet");
    if (f.Tmp.empty()) {
        return false;
    }
    f.Images = f.Tmp + "/images";
    return RunCommand("mkdir " + ShellQuote(f.Images) + " && " + ShellQuote(PKGTOOL_PATH) +
                      " keygen --bits 2048 --out " + ShellQuote(f.Images + "/signer")) == 0 &&
           WriteFile(f.Images + "/kernel", testsupport::RandomBytes(kernel_bytes, 1)) &&
           WriteFile(f.Images + "/program", testsupport::RandomBytes(100 * (2048 + 64), 3));
}

// Tmp/Program.bin from the kernel file given and the folder's program,
// encrypted and signed with the key at signer.
int BuildFleetPackage(const FleetFolder& f, const std::string& kernel, const std::string& tool,
                      const std::string& signer, const std::string& more, std::string* out) {
    return RunCommand(ShellQuote(PKGTOOL_PATH) + " build -o " + ShellQuote(f.Tmp + "/Program.bin") +
                          " --inner TQKDV300R003B04 --pub A1204 "
                          "--compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel " +
                          ShellQuote(kernel) + " --program " + ShellQuote(f.Images + "/program") +
                          " --tool " + ShellQuote(tool) + " --encrypt --key " + ShellQuote(signer) +
                          more,
                      out);
}

// fleet.sh with N recorders installing the folder's package.
std::string FleetCommand(const FleetFolder& f, int recorders) {
    return Repo() + "/scripts/fleet.sh " + std::to_string(recorders) +
           " --quick-pauses --package " + ShellQuote(f.Tmp + "/Program.bin") + " --images " +
           ShellQuote(f.Images) + " --time-limit 120 --build " + Build() + " --tmp " +
           ShellQuote(f.Tmp);
}

// Addresses outside the benchmark range and a hub that is the host's own
// namespace (or none) are refused before anything is made.
TEST(Net, RefusesOtherAddressesAndTheHostsNamespace) {
    const std::string net = MakeHostTempDir("net");
    ASSERT_FALSE(net.empty());
    struct Case {
        const char* addr;
        std::string hub;  // the pid in net/hub; "" for none
        const char* message;
    } cases[] = {
        {"10.0.0.1", std::to_string(getpid()), "is outside 198.18.0.0/15"},
        {"198.20.0.1", std::to_string(getpid()), "is outside 198.18.0.0/15"},
        {"127.0.0.1", std::to_string(getpid()), "is outside 198.18.0.0/15"},
        {"198.18.1.1", std::to_string(getpid()),
         "the hub's network namespace is gone or the host's own"},
        {"198.18.1.1", "", "no hub pid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " hub " + c.hub);
        ASSERT_TRUE(WriteFile(net + "/hub", c.hub.empty() ? "" : c.hub + "\n"));
        std::string out;
        EXPECT_EQ(
            RunCommand(Devsim() + "--net " + ShellQuote(net) + " --addr " + c.addr + " -- true",
                       &out),
            125);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// Six recorders, 2 % loss and 20 ms each way on every link, recorder 1's
// link down for 35 s (past the 30-s stall limit) once a fifth of the
// package went to it. Every recorder completes with its partitions right,
// and recorder 1 resumes rather than fetching again.
TEST(Fleet, SmallFleetOverALossyLinkResumesAfterTheOutage) {
    const std::string tmp = MakeHostTempDir("fleet");
    ASSERT_FALSE(tmp.empty());
    std::string out;
    const int status =
        RunCommand(Repo() +
                       "/scripts/fleet.sh 6 --quick-pauses --loss 2 --delay 20 --outage 35@0.2 "
                       "--transport https --time-limit 200 --build " +
                       Build() + " --tmp " + ShellQuote(tmp),
                   &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(CountLines(out, "completed 6 / 6, failed 0"), 1) << out;
    EXPECT_EQ(CountLines(out, "outage: struck; recorder 1 resumed (tool and server agree)"), 1)
        << out;
    EXPECT_EQ(CountLines(out, "clean-up: nothing left (processes, namespaces, bridges, files)"), 1)
        << out;
    EXPECT_EQ(testsupport::CountOf(out, "kernel=ok program=ok 1       1 "), 6u) << out;
}

// The run judges the flash, not the tool's word: a package whose kernel is
// not the image the run checks against completes, and fails the run.
TEST(Fleet, APartitionThatDiffersFailsTheRun) {
    FleetFolder f;
    ASSERT_TRUE(MakeFleetFolder(f, 300000));
    const std::string built = f.Tmp + "/built-kernel";
    ASSERT_TRUE(WriteFile(built, testsupport::RandomBytes(300000, 2)));
    std::string out;
    ASSERT_EQ(BuildFleetPackage(f, built, UPDATE_TOOL_PATH, f.Images + "/signer", "", &out), 0)
        << out;
    const int status = RunCommand(FleetCommand(f, 1), &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(CountLines(out, "completed 1 / 1, failed 0"), 1) << out;
    EXPECT_EQ(testsupport::CountOf(out, " kernel=differs program=ok 1 "), 1u) << out;
    EXPECT_EQ(CountLines(out, "result: FAIL"), 1) << out;
}

// A package that passed build --layout 9 but whose kernel is larger than
// the fleet board's partition is refused before any recorder starts, with
// the partition named; the same package runs on layout 9's own board
// (--layout 9). A bad --delay is refused too.
TEST(Fleet, RefusesAPackageItsBoardCannotTakeBeforeAnyRecorderStarts) {
    FleetFolder f;
    ASSERT_TRUE(MakeFleetFolder(f, 2 << 20));
    std::string out;
    ASSERT_EQ(
        BuildFleetPackage(f, f.Images + "/kernel", UPDATE_BINARY_DIR "/layouts/update-layout-9",
                          f.Images + "/signer", " --layout 9", &out),
        0)
        << out;
    const std::string fleet = FleetCommand(f, 2);
    EXPECT_EQ(RunCommand(fleet, &out), 2) << out;
    EXPECT_NE(out.find("the kernel image (2097152 bytes on flash) is larger than the board's "
                       "/dev/mtd4 (1048576 bytes)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("recorders ready"), std::string::npos) << out;
    EXPECT_EQ(CountLines(out, "clean-up: nothing left (processes, namespaces, bridges, files)"), 1)
        << out;

    EXPECT_EQ(RunCommand(fleet + " --layout 9", &out), 0) << out;
    EXPECT_EQ(CountLines(out, "completed 2 / 2, failed 0"), 1) << out;
    EXPECT_EQ(testsupport::CountOf(out, " kernel=ok program=ok 1 "), 2u) << out;

    EXPECT_EQ(
        RunCommand(Repo() + "/scripts/fleet.sh 2 --delay fast --tmp " + ShellQuote(f.Tmp), &out),
        2);
    EXPECT_NE(out.find("--delay takes MS[+JITTER]"), std::string::npos) << out;
}

// Recorders that fail alike (a package signed with another key than theirs)
// are summed up once with their last messages, not the same lines N times.
TEST(Fleet, RecordersFailingAlikeAreSummedUpOnce) {
    FleetFolder f;
    ASSERT_TRUE(MakeFleetFolder(f, 300000));
    const std::string other = f.Tmp + "/signer";
    ASSERT_EQ(
        RunCommand(ShellQuote(PKGTOOL_PATH) + " keygen --bits 2048 --out " + ShellQuote(other)), 0);
    std::string out;
    ASSERT_EQ(BuildFleetPackage(f, f.Images + "/kernel", UPDATE_TOOL_PATH, other, "", &out), 0)
        << out;
    EXPECT_EQ(RunCommand(FleetCommand(f, 3), &out), 1) << out;
    EXPECT_EQ(CountLines(out, "completed 0 / 3, failed 3"), 1) << out;
    EXPECT_NE(out.find("  3 recorders: 1 (198.18.1.1), 2 (198.18.1.2), 3 (198.18.1.3) failed, "
                       "code 255; last messages:\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(testsupport::CountOf(out, "Decrypt sha256 data failed!"), 1u) << out;
}

}  // namespace
