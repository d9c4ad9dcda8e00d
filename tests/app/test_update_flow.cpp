// The main flow as the real binary, inside the device sandbox.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/request.h"
#include "app/update.h"
#include "flash/layout.h"
#include "runtime/device.h"
#include "tests/runtime/like.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::ReadFile;

std::string RunTool(const std::string& args, int* rc) {
    std::string out;
    *rc = testsupport::RunCommand(testsupport::ToolPath() + args, &out);
    return out;
}

void ExpectLogFormat(const std::string& log) {
    const std::string line = std::string(kStampPattern) + "* +]*";
    std::istringstream in(log);
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) {
        EXPECT_TRUE(Like(l, line)) << l;
    }
    EXPECT_GT(n, 0);
}

TEST(UpdateFlow, MalformedFtpAddress) {
    std::remove(device::kRamTool);
    int rc = 0;
    const std::string out = RunTool(" -ftp 1.2.3 all -p secret", &rc);
    EXPECT_EQ(rc, 255);
    EXPECT_NE(out.find("ip address  error(i)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("invalid remote address: 1.2.3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Start update process: /usr/bin/update -ftp 1.2.3 all -p ****** \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secret"), std::string::npos);

    const std::string log = ReadFile(device::kUpdateLog);
    ExpectLogFormat(log);
    EXPECT_NE(log.find("]invalid remote address: 1.2.3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("password:******"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    // It ran from its RAM copy.
    EXPECT_EQ(ReadFile(device::kRamTool), ReadFile(testsupport::ToolPath()));
    EXPECT_NE(log.find("]Runing update count is: 1\n"), std::string::npos) << log;
}

TEST(UpdateFlow, StageOneStartsANewLogAndStageTwoAppends) {
    ASSERT_TRUE(testsupport::WriteFile(device::kUpdateLog, "OLD LINE\n"));
    int rc = 0;
    RunTool(" -tftp 1.2.3.4444 all", &rc);
    EXPECT_EQ(rc, 255);
    std::string log = ReadFile(device::kUpdateLog);
    EXPECT_EQ(log.find("OLD LINE"), std::string::npos);
    EXPECT_NE(log.find("]ip address  error(i)\n"), std::string::npos);

    ASSERT_TRUE(testsupport::WriteFile(device::kUpdateLog, "OLD LINE\n"));
    RunTool(" -loop -tftp 1..2.3 all", &rc);
    EXPECT_EQ(rc, 255);
    log = ReadFile(device::kUpdateLog);
    EXPECT_EQ(log.substr(0, 9), "OLD LINE\n");
    EXPECT_NE(log.find("]ip address  error(j)\n"), std::string::npos);
    EXPECT_NE(log.find("UpdateType:131,"), std::string::npos) << log;  // 0x83, stage bit clear
}

TEST(UpdateFlow, InformationAndUsageOpenNoLog) {
    std::remove(device::kUpdateLog);
    int rc = 0;
    RunTool(" -v", &rc);
    EXPECT_EQ(rc, 0);
    RunTool(" update -i", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(RunTool(" -loop", &rc), UsageText(0xDF));
    EXPECT_EQ(rc, 0);
    // A first word that is not an applet is parsed; an unknown word ends in
    // the hand-over, which needs an address.
    EXPECT_EQ(RunTool(" foo all", &rc), UsageText(0xDF));
    EXPECT_EQ(rc, 255);
    EXPECT_FALSE(FileExists(device::kUpdateLog));
}

TEST(UpdateFlow, AppletsAreChosenByTheFirstWord) {
    int rc = 0;
    // The applet sees its own word as argument 0; update update drops itself.
    const std::string flashcp = RunTool(" flashcp", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(flashcp.find("flashcp"), std::string::npos) << flashcp;
    EXPECT_EQ(flashcp.find("Usage: update"), std::string::npos);
    EXPECT_EQ(RunTool(" update update -h", &rc), UsageText(0xDF));
    EXPECT_EQ(rc, 0);
}

TEST(UpdateFlow, SecondInstanceIsRefused) {
    // pidof counts by argument 0: run the tool as "sleep" beside a running sleep.
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sh", "sh", "-c", "exec sleep 30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Counted only once it runs as sleep; the test's time limit ends a wait
    // that never sees it.
    const std::string comm = "/proc/" + std::to_string(sleeper) + "/comm";
    while (ReadFile(comm) != "sleep\n") {
        usleep(2000);
    }
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const std::string tool = testsupport::ToolPath();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        execl(tool.c_str(), "sleep", "-tftp", "1.2.3.4", "all", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    std::string shown;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) {
        shown.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(shown.find("Update is running, please wait.\n"), std::string::npos) << shown;
    const std::string log = ReadFile(device::kUpdateLog);
    EXPECT_NE(log.find("]Runing sleep count is: 2\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Update is running"), std::string::npos);  // console only
    EXPECT_EQ(log.find("Start update process"), std::string::npos);
}

// The board events a run adds to /sim/events.
class Events {
  public:
    Events() : start_(ReadFile("/sim/events").size()) {}
    std::string Added() const { return ReadFile("/sim/events").substr(start_); }

  private:
    size_t start_;
};

TEST(UpdateFlow, FailureExitsAndReboots) {
    struct Case {
        const char* args;
        std::vector<const char*> shown;  // in this order
        bool reboots;                    // the three sync-and-terminate passes
        bool reset_line;                 // the debug run's reboot command line
        int rc;
    };
    const Case cases[] = {
        // No server address: the usage text after the start lines.
        {" all", {"Start update process: ", "Usage: update PROTOCOL"}, false, false, 255},
        // The worker fails (no package): reboot even under -wait, no report.
        {" -local /tmp config -w",
         {"Start update process: ", "Failed to get Image head.\n", "err:-3!\n",
          "Update failed. System reboot soon...\n"},
         true,
         false,
         253},
        {" -local /tmp all -d", {"load or update failed!\n"}, false, true, 255},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(testsupport::WriteFile(device::kRateFile, "37"));
        // RebootSequence keeps the pauses real; a debug run has no watch
        // loop, so its writer's retries may pass at once too.
        ASSERT_TRUE(testsupport::WriteFile("/sim/pauses",
                                           c.reset_line ? "instant\n" : testsupport::kQuickPauses));
        const Events events;
        int rc = 0;
        const std::string out = RunTool(c.args, &rc);
        EXPECT_EQ(rc, c.rc) << c.args;
        size_t at = 0;
        for (const char* text : c.shown) {
            at = out.find(text, at);
            ASSERT_NE(at, std::string::npos) << c.args << ": " << text << "\n" << out;
        }
        EXPECT_EQ(out.find("success"), std::string::npos) << c.args << "\n" << out;
        const std::string added = events.Added();
        EXPECT_EQ(CountLines(added, "sigterm pid1"), c.reboots ? 3 : (c.reset_line ? 1 : 0))
            << c.args << "\n"
            << added;
        EXPECT_EQ(CountLines(added, "write /proc/rmc/test r"), c.reboots || c.reset_line ? 1 : 0)
            << c.args << "\n"
            << added;
        // A failed debug run removes the progress file.
        EXPECT_EQ(FileExists(device::kRateFile), !c.reset_line) << c.args;
    }
    std::remove("/sim/pauses");
}

TEST(UpdateFlow, WithoutTheLogDirectoryMessagesStillReachTheConsole) {
    ASSERT_EQ(testsupport::RunCommand(std::string("rm -rf ") + device::kLogDir), 0);
    int rc = 0;
    const std::string out = RunTool(" -ftp 1.2.3 all", &rc);
    ASSERT_EQ(testsupport::RunCommand(std::string("mkdir -p ") + device::kLogDir), 0);
    EXPECT_EQ(rc, 255);
    const std::string failed = "Open log file /var/runtime/log/update.log failed\n";
    const size_t at = out.find(failed);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(failed, at + 1), std::string::npos) << out;  // once
    EXPECT_NE(out.find("ip address  error(i)\ninvalid remote address: 1.2.3\n"), std::string::npos)
        << out;
}

// With the board's real pauses: the passes wait 6, 2 and 1 seconds.
TEST(UpdateFlow, RebootSequence) {
    const Events added;
    const auto start = std::chrono::steady_clock::now();
    RebootDevice();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    const std::string events = added.Added();
    EXPECT_EQ(CountLines(events, "sigterm pid1"), 3) << events;
    EXPECT_EQ(CountLines(events, "write /proc/rmc/test r"), 1) << events;
}

TEST(UpdateFlow, FinalReport) {
    ASSERT_EQ(UPDATE_SelectLayout(), 0);
    struct Case {
        uint16_t type;
        const char* shown;
    };
    const Case cases[] = {
        {0xC3, ""},                       // stage 1 reports nothing
        {0x83, "update all success!\n"},  // agrees with 0xDF on every "all" bit
        {0x03, "update uImage success!\nupdate program success!\n"},
        {0x04, "update uboot success!\n"},
        {0x8F | 0x10, "update all success!\n"},
        {0x0C, "update uboot success!\nupdate config success!\n"},
    };
    for (const Case& c : cases) {
        UpdateRequest r{};
        r.UpdateType = c.type;
        testing::internal::CaptureStdout();
        ReportResult(r);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.type;
    }
}

}  // namespace
