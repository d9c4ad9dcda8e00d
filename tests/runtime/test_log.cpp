/*
 * Writes through the logging macros, then compares what reached the log file with what reached the
 * captured console. Each LogTest case gets its own log in a new temporary directory, opened before
 * the body and closed after it. Since the time and the source position in a line vary, most lines
 * are matched against a Like pattern built from kStampPattern. Two tests use threads: one checks
 * that lines are never mixed, the other that the log can be closed and reopened while someone
 * writes. The last test checks the pattern itself, on which the others rely.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "tests/runtime/like.h"
#include "tests/support/test_support.h"

// No test passes a module name to the macros, yet the patterns expect "test_log" in the bracket,
// so this text and those patterns have to change together.
static constexpr char kLogModule[] = "test_log";

namespace {

// The log is already open when a test body starts. Several tests close it themselves, so the close
// in TearDown has to be harmless when repeated.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("log");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/update.log";
        ASSERT_EQ(OpenUpdateLog(path_.c_str()), 0);
    }
    void TearDown() override { CloseUpdateLog(); }
    // Reads the file anew on every call, so the result is what had been written by that moment.
    std::string Text() { return testsupport::ReadFile(path_); }
    std::string dir_;
    std::string path_;
};

// Uses local time, as the log's stamp is expected to. The result is 19 characters, well within the
// buffer.
std::string Stamp(time_t t) {
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

TEST_F(LogTest, LineFormat) {
    // The second may change while the line is being written, for example from 07:04:09 to
    // 07:04:10, so the stamp may equal the time taken before or the one taken after.
    const time_t before = time(nullptr);
    // Holds the position of the LOG_LINE call, so that call must stay directly below: anything put
    // between the two, even a comment, makes the last check fail.
    const int line = __LINE__ + 1;
    LOG_LINE("hello %d %s", 5, "x");
    const time_t after = time(nullptr);
    CloseUpdateLog();
    const std::string text = Text();
    ASSERT_TRUE(Like(text, std::string(kStampPattern) + "test_log +]hello 5 x\n")) << text;
    // The date takes 10 characters, the space 1 and the time 8, which makes 19.
    const std::string stamp = text.substr(0, 19);
    EXPECT_TRUE(stamp == Stamp(before) || stamp == Stamp(after)) << stamp;
    EXPECT_EQ(text.substr(19), "[test_log " + std::to_string(line) + "]hello 5 x\n");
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
    // A lone line end closes the line that "no end" left open, and no second one is added to it.
    PRINT_ONLY("\n");
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown,
              "first\nsecond\nwarning: it will be a risk to update u-boot!third 3\n"
              "console only\nno end\n");

    // The log is still open here, so the lines must reach the file as they are logged and not only
    // at the close.
    std::istringstream lines(Text());
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) {
        got.push_back(l);
    }
    const std::string p = std::string(kStampPattern) + "test_log +]";
    // Six of the calls write to the log. Two of them leave their line open for the next message,
    // which makes four lines.
    ASSERT_EQ(got.size(), 4u) << Text();
    EXPECT_TRUE(Like(got[0], p + "first"));
    EXPECT_TRUE(Like(got[1], p + "second"));
    // The message without a line end shares its line with the next one.
    EXPECT_TRUE(Like(got[2], p + "warning: it will be a risk to update u-boot!" + p + "third 3"))
        << got[2];
    EXPECT_TRUE(Like(got[3], p + "log only" + p + "log again"));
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
    // Opened again without a close in between. Both messages must be found afterwards, so neither
    // reopening may empty the file.
    ASSERT_EQ(OpenUpdateLog(path_.c_str()), 0);
    LOG_LINE("two");
    CloseUpdateLog();
    const std::string text = Text();
    EXPECT_NE(text.find("]one\n"), std::string::npos);
    EXPECT_NE(text.find("]two\n"), std::string::npos);
}

// SetUp has already opened a good log. After the failed open no log is open at all: the earlier
// one is not kept. The next message goes to the console without a second complaint.
TEST_F(LogTest, FailedOpenIsReportedOnce) {
    const std::string missing = dir_ + "/no/such/dir/update.log";
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenUpdateLog(missing.c_str()), -1);
    LOG_AND_PRINT("still shown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open log file " + missing + " failed\nstill shown\n");
    EXPECT_FALSE(UpdateLogIsOpen());
}

// The bracket before the text and the line end after it show that neither end of the 5000
// characters was cut off.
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
            // The number stays below 2000, so %04d gives exactly four digits, which the "####" in
            // the patterns needs.
            LOG_AND_PRINT("%c%04d-%s", tag, i, "payload-payload-payload-payload");
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const std::string shown = testing::internal::GetCapturedStdout();
    CloseUpdateLog();

    // '?' has no special meaning to Like. Each line's tag is overwritten with it below, so one
    // pattern serves both threads: "]a0007-" is compared as "]?0007-".
    const std::string log_line =
        std::string(kStampPattern) + "test_log +]?####-payload-payload-payload-payload";
    // The length is tested first, so an empty or cut line fails the check instead of being read
    // past its end.
    const auto tagged = [](const std::string& l, size_t at) {
        return l.size() > at && (l[at] == 'a' || l[at] == 'b');
    };
    int log_count = 0;
    std::istringstream log(Text());
    for (std::string l; std::getline(log, l); ++log_count) {
        // Without a ']' the find gives npos, and adding 1 wraps to 0. The checks below then look
        // at the start of the line and reject it.
        const size_t tag = l.find(']') + 1;
        ASSERT_TRUE(tagged(l, tag)) << l;
        std::string plain = l;
        plain[tag] = '?';
        ASSERT_TRUE(Like(plain, log_line)) << l;
    }
    int console_count = 0;
    std::istringstream console(shown);
    for (std::string l; std::getline(console, l); ++console_count) {
        ASSERT_TRUE(tagged(l, 0)) << l;
        ASSERT_TRUE(Like(l.substr(1), "####-payload-payload-payload-payload")) << l;
    }
    // With every line whole, the totals also show that none was lost: 2000 from each thread, 4000
    // in both places.
    EXPECT_EQ(log_count, 2 * kLines);
    EXPECT_EQ(console_count, 2 * kLines);
}

// The worker may still log while the main flow closes the log at the end of a
// run: a line goes to the open file or nowhere, never to a closed stream.
TEST_F(LogTest, CloseWhileAnotherThreadLogs) {
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        while (!stop.load()) {
            LOG_LINE("worker %s", "line");
        }
    });
    for (int i = 0; i < 3000; ++i) {
        CloseUpdateLog();
        ASSERT_EQ(OpenUpdateLog(path_.c_str()), 0);
    }
    stop.store(true);
    // The writer has to be finished before the last close, so that the file no longer changes when
    // it is read.
    writer.join();
    CloseUpdateLog();
    std::istringstream in(Text());
    // The number of lines is not checked, because messages logged between a close and the next
    // open are dropped. What did get written must be whole.
    for (std::string l; std::getline(in, l);) {
        ASSERT_TRUE(Like(l, std::string(kStampPattern) + "test_log +]worker line")) << l;
    }
}

}  // namespace

namespace {

// Three ways to miss: a month of one digit where "##" wants two, no digit where '+' wants at least
// one, and a character left over, since the pattern has to cover the whole text.
TEST(LikePattern, RejectsMalformedStamps) {
    const std::string p = std::string(kStampPattern) + "m +]x";
    EXPECT_TRUE(Like("2024-03-05 07:04:09[m 12]x", p));
    EXPECT_FALSE(Like("2024-3-05 07:04:09[m 12]x", p));
    EXPECT_FALSE(Like("2024-03-05 07:04:09[m ]x", p));
    EXPECT_FALSE(Like("2024-03-05 07:04:09[m 12]xy", p));
}

}  // namespace
