// The u-boot confirmation and its raw-mode reader, on a pipe and on a
// pseudo-terminal (nothing of the device is touched).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "app/prepare.h"
#include "runtime/fd.h"

namespace {

struct Read {
    std::string Answer;
    std::string Echo;
};

// ReadAnswer with typed as standard input; the echo is what it printed.
Read ReadTyped(const std::string& typed, size_t buffer_size = kAnswerSize) {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    EXPECT_EQ(pipe(in.data()), 0);
    EXPECT_EQ(pipe(out.data()), 0);
    UniqueFd in_read(in[0]);
    UniqueFd in_write(in[1]);
    const UniqueFd out_read(out[0]);
    UniqueFd out_write(out[1]);
    EXPECT_EQ(write(in_write.get(), typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    in_write.Reset();
    std::fflush(stdout);
    const UniqueFd saved_in(dup(STDIN_FILENO));
    const UniqueFd saved_out(dup(STDOUT_FILENO));
    dup2(in_read.get(), STDIN_FILENO);
    dup2(out_write.get(), STDOUT_FILENO);
    in_read.Reset();
    out_write.Reset();
    std::string buffer(buffer_size, 'X');
    ReadAnswer(buffer);
    std::fflush(stdout);
    dup2(saved_in.get(), STDIN_FILENO);
    dup2(saved_out.get(), STDOUT_FILENO);
    Read r;
    r.Answer = buffer.substr(0, buffer.find('\0'));
    char chunk[1024];
    for (ssize_t n; (n = read(out_read.get(), chunk, sizeof chunk)) > 0;) {
        r.Echo.append(chunk, static_cast<size_t>(n));
    }
    return r;
}

TEST(ReadAnswer, EditsAndSwallowsLikeATerminalLine) {
    struct Case {
        std::string typed, answer, echo;
    } cases[] = {
        {"y\r", "y", "y"},
        {"yes\r", "yes", "yes"},
        {"ye\bes\r", "yes", "ye\b \bes"},
        {"\b\by\r", "y", "y"},                // nothing to take back
        {"y\x1b[Aes\r", "yes", "yes"},        // a cursor key leaves no trace
        {"\x1b[D\x1b[By\r", "y", "y"},        // two of them
        {"\x1bx[Ay\r", "xy", "xy"},           // the escape flag outlives the x
        {"[A\r", "A", "A"},                   // no escape: the letter stays
        {"y\n\tes\x7f\x01\r", "yes", "yes"},  // line feed and controls ignored
        {"yes \r", "yes ", "yes "},
        {"\r", "", ""},
        {"ye", "ye", "ye"},  // end of input ends the answer
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const Read r = ReadTyped(c.typed);
        EXPECT_EQ(r.Answer, c.answer) << c.typed;
        EXPECT_EQ(r.Echo, c.echo) << c.typed;
    }
}

TEST(ReadAnswer, StopsAtItsBufferAndAtTheReturn) {
    const Read r = ReadTyped(std::string(600, 'a') + "\r");
    EXPECT_EQ(r.Answer, std::string(kAnswerSize - 1, 'a'));
    EXPECT_EQ(ReadTyped("abcdef\r", 4).Answer, "abc");
    EXPECT_EQ(ReadTyped("abc\bd\r", 3).Answer, "ad");
}

// ConfirmUboot in a child on a pseudo-terminal: the operator types once the
// question stands and the terminal is raw. 0 confirmed, 1 refused, 2 the
// terminal was not given back as it was.
struct Confirmation {
    int Status = -1;
    std::string Screen;
};

Confirmation Confirm(const std::string& typed, bool hang_up) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        termios before{};
        tcgetattr(STDIN_FILENO, &before);
        const int rc = ConfirmUboot();
        termios after{};
        const bool line_there = tcgetattr(STDIN_FILENO, &after) == 0;  // not after a hang-up
        _exit(line_there && after.c_lflag != before.c_lflag ? 2 : rc == 0 ? 0 : 1);
    }
    Confirmation c;
    EXPECT_GT(pid, 0);
    UniqueFd m(master);
    auto drain = [&](int timeout_ms) {
        pollfd p{m.get(), POLLIN, 0};
        char chunk[512];
        while (poll(&p, 1, timeout_ms) > 0) {
            const ssize_t n = read(m.get(), chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            c.Screen.append(chunk, static_cast<size_t>(n));
        }
    };
    termios t{};
    for (int i = 0; i < 500; ++i) {
        drain(10);
        tcgetattr(m.get(), &t);
        if (c.Screen.find("please confirm (y/n):") != std::string::npos &&
            (t.c_lflag & ICANON) == 0) {
            break;
        }
    }
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "raw and quiet while asking";
    EXPECT_EQ(write(m.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    if (hang_up) {
        tcdrain(m.get());
        usleep(50000);  // let the child take what was typed before the line goes
    } else {
        drain(200);
    }
    int status = 0;
    if (hang_up) {
        m.Close();
    }
    waitpid(pid, &status, 0);
    c.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

TEST(ConfirmUboot, OnlyYOrYesConfirms) {
    struct Case {
        const char* typed;
        int status;
    } cases[] = {
        {"y\r", 0},   {"yes\r", 0},  {"ye\bes\r", 0}, {"n\r", 1},  {"Y\r", 1},
        {"YES\r", 1}, {"yes \r", 1}, {"\r", 1},       {"no\r", 1},
    };
    for (const Case& k : cases) {
        const Confirmation c = Confirm(k.typed, false);
        EXPECT_EQ(c.Status, k.status) << k.typed;
        EXPECT_NE(c.Screen.find("please make sure the device will not be powered off or rebooted "
                                "while updating!"),
                  std::string::npos)
            << c.Screen;
    }
}

TEST(ConfirmUboot, EndOfInputEndsTheQuestion) {
    EXPECT_EQ(Confirm("", true).Status, 1) << "nothing typed, line gone";
    EXPECT_EQ(Confirm("n", true).Status, 1);
    EXPECT_EQ(Confirm("y", true).Status, 0) << "what was typed before the end counts";

    // Not a terminal at all: the question is still asked and refused.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        const int out = open("/dev/null", O_WRONLY);
        dup2(out, STDOUT_FILENO);
        _exit(ConfirmUboot() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
