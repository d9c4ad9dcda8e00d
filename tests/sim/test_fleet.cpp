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
    const std::string tmp = MakeHostTempDir("fleet");
    ASSERT_FALSE(tmp.empty());
    const std::string images = tmp + "/images";
    const std::string qtmp = ShellQuote(tmp);
    const std::string qimages = ShellQuote(images);
    const std::string pkgtool = ShellQuote(PKGTOOL_PATH);
    ASSERT_EQ(RunCommand("mkdir " + qimages + " && " + pkgtool + " keygen --bits 2048 --out " +
                         qimages + "/signer"),
              0);
    ASSERT_TRUE(WriteFile(images + "/kernel", testsupport::RandomBytes(300000, 1)));
    ASSERT_TRUE(WriteFile(images + "/built-kernel", testsupport::RandomBytes(300000, 2)));
    ASSERT_TRUE(WriteFile(images + "/program", testsupport::RandomBytes(100 * (2048 + 64), 3)));
    std::string out;
    ASSERT_EQ(
        RunCommand(pkgtool + " build -o " + qtmp + "/Program.bin --inner TQKDV300R003B04 " +
                       "--pub A1204 --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel " + qimages +
                       "/built-kernel --program " + qimages + "/program --tool " +
                       ShellQuote(UPDATE_TOOL_PATH) + " --encrypt --key " + qimages + "/signer",
                   &out),
        0)
        << out;
    const int status = RunCommand(Repo() + "/scripts/fleet.sh 1 --quick-pauses --package " + qtmp +
                                      "/Program.bin --images " + qimages +
                                      " --time-limit 120 --build " + Build() + " --tmp " + qtmp,
                                  &out);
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
    const std::string tmp = MakeHostTempDir("fleet");
    ASSERT_FALSE(tmp.empty());
    const std::string images = tmp + "/images";
    const std::string qtmp = ShellQuote(tmp);
    const std::string qimages = ShellQuote(images);
    const std::string pkgtool = ShellQuote(PKGTOOL_PATH);
    ASSERT_EQ(RunCommand("mkdir " + qimages + " && " + pkgtool + " keygen --bits 2048 --out " +
                         qimages + "/signer"),
              0);
    ASSERT_TRUE(WriteFile(images + "/kernel", testsupport::RandomBytes(2 << 20, 1)));
    ASSERT_TRUE(WriteFile(images + "/program", testsupport::RandomBytes(100 * (2048 + 64), 3)));
    std::string out;
    ASSERT_EQ(RunCommand(pkgtool + " build -o " + qtmp + "/Program.bin --inner TQKDV300R003B04 " +
                             "--pub A1204 --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel " +
                             qimages + "/kernel --program " + qimages + "/program --tool " +
                             ShellQuote(UPDATE_BINARY_DIR "/layouts/update-layout-9") +
                             " --encrypt --key " + qimages + "/signer --layout 9",
                         &out),
              0)
        << out;
    const std::string fleet = Repo() + "/scripts/fleet.sh 2 --quick-pauses --package " + qtmp +
                              "/Program.bin --images " + qimages + " --time-limit 120 --build " +
                              Build() + " --tmp " + qtmp;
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

    EXPECT_EQ(RunCommand(Repo() + "/scripts/fleet.sh 2 --delay fast --tmp " + qtmp, &out), 2);
    EXPECT_NE(out.find("--delay takes MS[+JITTER]"), std::string::npos) << out;
}

// Recorders that fail alike (a package signed with another key than theirs)
// are summed up once with their last messages, not the same lines N times.
TEST(Fleet, RecordersFailingAlikeAreSummedUpOnce) {
    const std::string tmp = MakeHostTempDir("fleet");
    ASSERT_FALSE(tmp.empty());
    const std::string images = tmp + "/images";
    const std::string qtmp = ShellQuote(tmp);
    const std::string qimages = ShellQuote(images);
    const std::string pkgtool = ShellQuote(PKGTOOL_PATH);
    ASSERT_EQ(
        RunCommand("mkdir " + qimages + " && " + pkgtool + " keygen --bits 2048 --out " + qtmp +
                   "/signer && " + pkgtool + " keygen --bits 2048 --out " + qimages + "/signer"),
        0);
    ASSERT_TRUE(WriteFile(images + "/kernel", testsupport::RandomBytes(300000, 1)));
    ASSERT_TRUE(WriteFile(images + "/program", testsupport::RandomBytes(100 * (2048 + 64), 3)));
    std::string out;
    ASSERT_EQ(RunCommand(pkgtool + " build -o " + qtmp + "/Program.bin --inner TQKDV300R003B04 " +
                             "--pub A1204 --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel " +
                             qimages + "/kernel --program " + qimages + "/program --tool " +
                             ShellQuote(UPDATE_TOOL_PATH) + " --encrypt --key " + qtmp + "/signer",
                         &out),
              0)
        << out;
    EXPECT_EQ(RunCommand(Repo() + "/scripts/fleet.sh 3 --quick-pauses --package " + qtmp +
                             "/Program.bin --images " + qimages + " --time-limit 120 --build " +
                             Build() + " --tmp " + qtmp,
                         &out),
              1)
        << out;
    EXPECT_EQ(CountLines(out, "completed 0 / 3, failed 3"), 1) << out;
    EXPECT_NE(out.find("  3 recorders: 1 (198.18.1.1), 2 (198.18.1.2), 3 (198.18.1.3) failed, "
                       "code 255; last messages:\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(testsupport::CountOf(out, "Decrypt sha256 data failed!"), 1u) << out;
}

}  // namespace
