#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "tests/support/test_support.h"

static constexpr char kLogModule[] = "test_log";

namespace {

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("log");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/update.log";
        ASSERT_EQ(OpenUpdateLog(path_.c_str()), 0);
    }
    void TearDown() override { CloseUpdateLog(); }
    std::string Text() { return testsupport::ReadFile(path_); }
    std::string dir_;
    std::string path_;
};

std::string Stamp(time_t t) {
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

TEST_F(LogTest, LineFormat) {
    const time_t before = time(nullptr);
    const int line = __LINE__ + 1;
    LOG_LINE("hello %d %s", 5, "x");
    const time_t after = time(nullptr);
    CloseUpdateLog();
    const std::string text = Text();
    const std::regex re(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\[test_log (\d+)\]hello 5 x\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, re)) << text;
    EXPECT_TRUE(m[1] == Stamp(before) || m[1] == Stamp(after)) << m[1];
    EXPECT_EQ(std::stoi(m[2]), line);
}

TEST_F(LogTest, LineEndsAreAddedOnceAndKeptOutOnRequest) {
    testing::internal::CaptureStdout();
    LOG_AND_PRINT("first");
    LOG_AND_PRINT("second\n");
    LOG_AND_PRINT_NO_END("warning: it will be a risk to update u-boot!");
    LOG_AND_PRINT("third %d", 3);
    LOG_LINE_NO_END("log only");
    LOG_LINE("log again");
    PRINT_ONLY("console only");
    PRINT_ONLY_NO_END("no end");
    PRINT_ONLY("\n");
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown,
              "first\nsecond\nwarning: it will be a risk to update u-boot!third 3\n"
              "console only\nno end\n");

    std::istringstream lines(Text());
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) {
        got.push_back(l);
    }
    const std::string p = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[test_log \d+\])";
    ASSERT_EQ(got.size(), 4u) << Text();
    EXPECT_TRUE(std::regex_match(got[0], std::regex(p + "first")));
    EXPECT_TRUE(std::regex_match(got[1], std::regex(p + "second")));
    // The message without a line end shares its line with the next one.
    EXPECT_TRUE(std::regex_match(
        got[2], std::regex(p + "warning: it will be a risk to update u-boot!" + p + "third 3")))
        << got[2];
    EXPECT_TRUE(std::regex_match(got[3], std::regex(p + "log only" + p + "log again")));
    EXPECT_EQ(Text().find("console only"), std::string::npos);
}

TEST_F(LogTest, ClosedLogSkipsLinesButKeepsTheConsole) {
    CloseUpdateLog();
    EXPECT_FALSE(UpdateLogIsOpen());
    testing::internal::CaptureStdout();
    LOG_LINE("not written");
    LOG_AND_PRINT("shown %s", "anyway");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown anyway\n");
    EXPECT_EQ(Text(), "");

    // Reopening appends.
    ASSERT_EQ(OpenUpdateLog(path_.c_str()), 0);
    LOG_LINE("one");
    ASSERT_EQ(OpenUpdateLog(path_.c_str()), 0);
    LOG_LINE("two");
    CloseUpdateLog();
    const std::string text = Text();
    EXPECT_NE(text.find("]one\n"), std::string::npos);
    EXPECT_NE(text.find("]two\n"), std::string::npos);
}

TEST_F(LogTest, FailedOpenIsReportedOnce) {
    const std::string missing = dir_ + "/no/such/dir/update.log";
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenUpdateLog(missing.c_str()), -1);
    LOG_AND_PRINT("still shown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open log file " + missing + " failed\nstill shown\n");
    EXPECT_FALSE(UpdateLogIsOpen());
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
    const std::string big(5000, 'z');
    LOG_LINE("%s", big.c_str());
    CloseUpdateLog();
    EXPECT_NE(Text().find("]" + big + "\n"), std::string::npos);
}

TEST_F(LogTest, TwoThreadsNeverSplitALine) {
    constexpr int kLines = 2000;
    testing::internal::CaptureStdout();
    auto writer = [](char tag) {
        for (int i = 0; i < kLines; ++i) {
            LOG_AND_PRINT("%c%04d-%s", tag, i, "payload-payload-payload-payload");
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const std::string shown = testing::internal::GetCapturedStdout();
    CloseUpdateLog();

    const std::regex log_line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[test_log \d+\][ab]\d{4}-payload-payload-payload-payload)");
    const std::regex console_line(R"([ab]\d{4}-payload-payload-payload-payload)");
    int log_count = 0;
    std::istringstream log(Text());
    for (std::string l; std::getline(log, l); ++log_count) {
        ASSERT_TRUE(std::regex_match(l, log_line)) << l;
    }
    int console_count = 0;
    std::istringstream console(shown);
    for (std::string l; std::getline(console, l); ++console_count) {
        ASSERT_TRUE(std::regex_match(l, console_line)) << l;
    }
    EXPECT_EQ(log_count, 2 * kLines);
    EXPECT_EQ(console_count, 2 * kLines);
}

}  // namespace
