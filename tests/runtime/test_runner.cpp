/*
 * Runs real child processes and checks the return value, the console text and the side effects of
 * three runners. RunShellCommand hands its text to a shell, RunArgvCommand splits the text into
 * words itself within fixed limits, and ExecArgv takes a finished argument array. They report a
 * child killed by a signal differently: RunShellCommand returns the signal's number, ExecArgv
 * returns -1. Signal actions and the working directory belong to the whole process, so tests that
 * change them put them back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runner.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

// Returns what appeared on standard output during run and stores its result in rc. gtest redirects
// the descriptor itself, so output of child processes is caught as well. Captures cannot be
// nested, so run must not start one.
std::string Captured(const std::function<int()>& run, int* rc) {
    testing::internal::CaptureStdout();
    *rc = run();
    return testing::internal::GetCapturedStdout();
}

TEST(RunShellCommand, DecodesTheStatus) {
    int rc = 0;
    EXPECT_EQ(Captured([] { return RunShellCommand("exit 3"); }, &rc), "");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(Captured([] { return RunShellCommand("true"); }, &rc), "");
    EXPECT_EQ(rc, 0);

    // $$ is the shell's own process number, so the shell kills itself. The result 9 is the same as
    // for "exit 9"; only the message tells the two apart.
    EXPECT_EQ(Captured([] { return RunShellCommand("kill -9 $$"); }, &rc),
              "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$\n");
    EXPECT_EQ(rc, 9);

    // The shell's own code for a missing program; the runner says nothing.
    EXPECT_EQ(Captured([] { return RunShellCommand("/no/such/program-xyz 2>/dev/null"); }, &rc),
              "");
    EXPECT_EQ(rc, 127);

    EXPECT_EQ(RunShellCommand(nullptr), -1);
}

// The first text is run and the second is only shown. The shell ends itself before it gets to the
// echo, so the captured output is the runner's message alone.
TEST(RunShellCommand, MessagesNameTheMaskedCopy) {
    int rc = 0;
    const std::string shown = Captured(
        [] { return RunShellCommand("kill -15 $$; echo pw=s3cr3t", "kill -15 $$; echo pw=***"); },
        &rc);
    EXPECT_EQ(rc, 15);
    EXPECT_EQ(shown,
              "system: Abnormal signal termination, exit status: 15 cmd: kill -15 $$; "
              "echo pw=***\n");
}

TEST(RunShellCommand, ShellRunsWithThePreviousSignalActions) {
    // SIGINT is ignored only in the tool while it waits: the shell gets the
    // default action back and dies of it.
    struct sigaction dfl {};
    // Set explicitly because the test program may itself have been started with SIGINT ignored,
    // and then the previous action would not be the default one.
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    sigaction(SIGINT, &dfl, &old);
    int rc = 0;
    // If the signal were still ignored in the shell, the kill would do nothing and "exit 0" would
    // make the result 0.
    Captured([] { return RunShellCommand("kill -INT $$; exit 0"); }, &rc);
    EXPECT_EQ(rc, SIGINT);
    sigaction(SIGINT, &old, nullptr);
}

// Never meant to do anything: only its address counts, as a value that differs from both SIG_DFL
// and SIG_IGN.
void Handler(int) {}

bool IsIgnored(int sig) {
    struct sigaction now {};
    // With no new action given, sigaction only reports the current one.
    sigaction(sig, nullptr, &now);
    return now.sa_handler == SIG_IGN;
}

TEST(RunShellCommand, OverlappingCommandsKeepSigintAndSigquitRight) {
    struct sigaction mine {};
    // With a handler of its own, the test can tell a true restore from a mere reset to the default
    // action.
    mine.sa_handler = Handler;
    sigemptyset(&mine.sa_mask);
    struct sigaction old_int {};
    struct sigaction old_quit {};
    sigaction(SIGINT, &mine, &old_int);
    sigaction(SIGQUIT, &mine, &old_quit);

    // The short command starts after the long one and ends before it: the
    // actions must stay ignored until the long one has ended too. Files, not
    // clocks, order the two.
    const std::string dir = testsupport::MakeHostTempDir("overlap");
    ASSERT_FALSE(dir.empty());
    const std::string started = dir + "/started";
    const std::string release = dir + "/release";
    // The command first creates "started", then polls until "release" exists, so the test decides
    // when it ends.
    const std::string long_text = "touch " + ShellQuote(started) + "; while [ ! -e " +
                                  ShellQuote(release) + " ]; do sleep 0.01; done";
    std::thread long_cmd([&] { RunShellCommand(long_text.c_str()); });
    // Once the file is there the long command's shell is running, so the short one is sure to
    // start second.
    while (!testsupport::FileExists(started)) {
        usleep(1000);
    }
    std::thread short_cmd([] { RunShellCommand("true"); });
    short_cmd.join();
    // The long command is still polling here, because "release" has not been written yet.
    EXPECT_TRUE(IsIgnored(SIGINT));
    EXPECT_TRUE(IsIgnored(SIGQUIT));
    ASSERT_TRUE(testsupport::WriteFile(release, ""));
    long_cmd.join();

    // Many overlapping commands from six threads.
    std::vector<std::thread> threads;
    // 90 commands in all. Every third one sleeps a little, so their lengths differ and the order
    // in which they end keeps changing.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 15; ++i) {
                RunShellCommand(i % 3 == 0 ? "sleep 0.01" : "true");
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }

    // All commands have ended, so both signals must be back at Handler. SIG_IGN here would mean
    // that an overlapping command had saved the ignored state as the one to restore, or that the
    // last one restored nothing.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, Handler);
    sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, Handler);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
}

// Runs a small script that records how many arguments it was given, not counting its own name. The
// tests run inside the temporary directory, since script_ is a relative path.
class ArgvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeHostTempDir("runner");
        ASSERT_FALSE(dir_.empty());
        // Writes its argument count to a file: shows what the runner passed.
        ASSERT_TRUE(testsupport::WriteFile(
            dir_ + "/count.sh", "#!/bin/sh\necho $# > " + ShellQuote(dir_ + "/count") + "\n",
            0755));
        // Started by a relative path, so that the word stays short whatever
        // the build tree's path is (a word holds 63 characters).
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }
    std::string Count() { return testsupport::ReadFile(dir_ + "/count"); }
    std::string dir_;
    std::string script_ = "./count.sh";
    char cwd_[4096] = {};
};

TEST_F(ArgvTest, LengthLimit) {
    int rc = 0;
    std::string text = script_;
    // Trailing blanks bring the text to the longest accepted length without adding a word, so the
    // script still sees no arguments.
    text.resize(511, ' ');
    EXPECT_EQ(Captured([&] { return RunArgvCommand(text.c_str()); }, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Count(), "0\n");

    // One more blank is refused, so the limit applies to the raw text and not to the words in it.
    text.resize(512, ' ');
    EXPECT_EQ(Captured([&] { return RunArgvCommand(text.c_str()); }, &rc),
              "Invalid argument: cmd len 512\n");
    EXPECT_EQ(rc, -1);
}

TEST_F(ArgvTest, WordLimits) {
    int rc = 0;
    std::string thirty = script_;
    // The script's name plus 29 words makes 30, the most that is accepted; the script itself
    // counts 29.
    for (int i = 1; i < 30; ++i) {
        thirty += " w";
    }
    EXPECT_EQ(Captured([&] { return RunArgvCommand(thirty.c_str()); }, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Count(), "29\n");

    // The count of the run before is removed, so that its absence below proves that the script was
    // not started.
    std::remove((dir_ + "/count").c_str());
    // Words are numbered from 0 in the message, so the 31st is "arg num 30", and its length is 1.
    const std::string thirty_one = thirty + " w";
    EXPECT_EQ(Captured([&] { return RunArgvCommand(thirty_one.c_str()); }, &rc),
              "Invalid argument: arg num 30 arg len 1\n");
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(testsupport::FileExists(dir_ + "/count"));  // nothing started

    // 63 characters is the longest word accepted. One more is refused below as word 1, the script
    // being word 0.
    const std::string w63 = script_ + " " + std::string(63, 'a');
    EXPECT_EQ(Captured([&] { return RunArgvCommand(w63.c_str()); }, &rc), "");
    EXPECT_EQ(rc, 0);
    const std::string w64 = script_ + " " + std::string(64, 'a');
    EXPECT_EQ(Captured([&] { return RunArgvCommand(w64.c_str()); }, &rc),
              "Invalid argument: arg num 1 arg len 64\n");
    EXPECT_EQ(rc, -1);
}

TEST_F(ArgvTest, SeparatorsAndNoQuoting) {
    int rc = 0;
    // Runs of blanks and tabs count as one separator, and those at either end add no empty words,
    // so only a and b are passed.
    const std::string text = " \t" + script_ + "  \t a \t\t b\t ";
    Captured([&] { return RunArgvCommand(text.c_str()); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Count(), "2\n");
    // Quotes and shell characters are ordinary: two words, nothing run.
    const std::string quoted = script_ + " 'a;touch pwned' b";
    Captured([&] { return RunArgvCommand(quoted.c_str()); }, &rc);
    EXPECT_EQ(Count(), "3\n");
    EXPECT_FALSE(testsupport::FileExists(dir_ + "/pwned"));
}

TEST(ExecArgv, ExitCodesAndFailures) {
    int rc = 0;
    // The argument array holds pointers to non-const char, so the words are kept in arrays and not
    // passed as literals. A null pointer has to end each list.
    char sh[] = "/bin/sh";
    char c[] = "-c";
    char exit5[] = "exit 5";
    char* argv5[] = {sh, c, exit5, nullptr};
    EXPECT_EQ(Captured([&] { return ExecArgv(argv5); }, &rc), "");
    EXPECT_EQ(rc, 5);

    char missing[] = "/no/such/program-xyz";
    char* argv_missing[] = {missing, nullptr};
    // A program that cannot be started gives 1, the same value as a child that exits with 1. The
    // message with the system's reason makes the difference.
    EXPECT_EQ(Captured([&] { return ExecArgv(argv_missing); }, &rc),
              "Failed to exe cmd No such file or directory\n");
    EXPECT_EQ(rc, 1);

    // No search of the command path.
    char bare[] = "true";
    // A name without a slash is taken as a file in the current directory, so "true" is not found
    // although the shell would find it.
    char* argv_bare[] = {bare, nullptr};
    Captured([&] { return ExecArgv(argv_bare); }, &rc);
    EXPECT_EQ(rc, 1);

    char kill_self[] = "kill -9 $$";
    char* argv_kill[] = {sh, c, kill_self, nullptr};
    // The result is -1 whatever the signal was; its number appears only in the message, of which
    // just the end is compared.
    const std::string shown = Captured([&] { return ExecArgv(argv_kill); }, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(shown.find(" killed by signal 9\n"), std::string::npos) << shown;
}

}  // namespace
