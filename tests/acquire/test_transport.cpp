// TFTP and FTP through the busybox clients: command lines, attempts and
// pauses, against servers of the sandbox's own network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acquire/transport.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Where nothing listens: every attempt fails at once.
constexpr char kSilentServer[] = "127.0.0.2";

// Every test starts without a package or tool output, with an empty event list and a new update
// log, so counts and absences concern that test alone.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::remove(device::kTmpPackage);
        std::remove(device::kUpdateLog);
        std::remove(device::kToolOutputLog);
        ASSERT_TRUE(WriteFile("/sim/events", ""));
        ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
    }
    void TearDown() override { CloseUpdateLog(); }

    // The user is fixed and the URL empty; only the console output of the fetch itself is
    // captured.
    static int Fetch(uint16_t trans, const char* server, const char* password,
                     const char* remote_name, std::string& out) {
        ::testing::internal::CaptureStdout();
        const int rc = UPDATE_GetRemoteBin(trans, server, "tester", password, remote_name, "");
        out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(TransportTest, RefusedFtpThreeAttemptsThreePausesPasswordMasked) {
    std::string out;
    // The quote in the password would close a quoted shell argument and let the touch command run.
    // The absence of /tmp/owned at the end shows that it stayed plain text.
    ASSERT_EQ(Fetch(kTransFtp, kSilentServer, "se cret'; touch /tmp/owned", "Program.bin", out),
              -1);
    EXPECT_EQ(out, "loading Program.bin....\nload bin file failed! please try again!\n");
    // A pause follows each failed attempt, the last one included, hence three and not two.
    EXPECT_EQ(CountLines(ReadFile("/sim/events"), "sleep 1"), 3);
    // Each attempt's client left its complaint in the tool output log.
    EXPECT_EQ(Lines(ReadFile(device::kToolOutputLog)).size(), 3u);
    const std::string log = ReadFile(device::kUpdateLog);
    EXPECT_NE(log.find("loading cmd: mkdir -p /tmp;ftpget -u 'tester' -p ****** '127.0.0.2' "
                       "/tmp/Program.bin 'Program.bin' 2>>/var/log/update.log\n"),
              std::string::npos);
    EXPECT_EQ(log.find("se cret"), std::string::npos);
    EXPECT_FALSE(FileExists("/tmp/owned"));
}

// A server, or ftpget's remote file, that begins with "-" would be one of
// the client's options: refused before any client runs.
TEST_F(TransportTest, ValuesTheClientWouldTakeForOptionsAreRefused) {
    struct Case {
        uint16_t Trans;
        const char* Server;
        const char* RemoteName;
        const char* Refused;
    };
    // TFTP has no case for the remote name, since its client takes that name as the value of -r.
    for (const Case c : {Case{kTransTftp, "-l/etc/passwd", "Program.bin", "-l/etc/passwd"},
                         Case{kTransFtp, "-P2121", "Program.bin", "-P2121"},
                         Case{kTransFtp, "127.0.0.1", "-c", "-c"}}) {
        // Started anew for each case, so the refusal found below cannot come from an earlier one.
        std::remove(device::kUpdateLog);
        CloseUpdateLog();
        ASSERT_EQ(OpenUpdateLog(device::kUpdateLog), 0);
        std::string out;
        EXPECT_EQ(Fetch(c.Trans, c.Server, "pw", c.RemoteName, out), -1) << c.Refused;
        // The console shows the same text as after a failed transfer; only the update log gives
        // the reason.
        EXPECT_EQ(out, "loading Program.bin....\nload bin file failed! please try again!\n");
        EXPECT_NE(ReadFile(device::kUpdateLog)
                      .find(std::string("refused ") + c.Refused +
                            ": the client would read it as an option\n"),
                  std::string::npos)
            << c.Refused;
    }
    // The event list is emptied in SetUp alone, so this covers all three cases together.
    EXPECT_EQ(ReadFile("/sim/events"), "") << "no client started, no pause";
    EXPECT_FALSE(FileExists(device::kToolOutputLog));
}

TEST_F(TransportTest, InPlaceTransportsFetchNothing) {
    // The bare 7 must behave like the two named values. With a server where nothing listens, an
    // attempted transfer would return -1, so 0 shows that none was tried.
    for (const uint16_t trans : {kTransNone, kTransLocal, uint16_t{7}}) {
        std::string out;
        EXPECT_EQ(Fetch(trans, kSilentServer, "pw", "Program.bin", out), 0);
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(ReadFile("/sim/events"), "");
}

}  // namespace
