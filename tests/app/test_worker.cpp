// The watch loop's stall rule on its own, and the real watch on the status
// block with the board's pauses made instant, so that 601 polls pass at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/status.h"
#include "app/worker.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::ReadFile;

// Polls a run whose block shows seen(poll) until the watch ends; the poll
// number it ends at and its result (the stall counted after the pause, as the
// loop does).
struct Ended {
    int poll;
    int result;
};
template <typename F>
Ended Watch(F seen, int limit) {
    WatchState state;
    for (int poll = 1; poll <= limit; ++poll) {
        if (const auto r = WatchPoll(seen(poll), state)) {
            return {poll, *r};
        }
        if (state.Stalled >= kWatchStallPolls) {
            return {poll, kWatchStalled};
        }
    }
    return {0, 0};  // still watching
}

TEST(WatchPoll, StallRule) {
    // Progress that never moves stalls after 601 polls, also at 0.
    for (int32_t value : {0, 20, 99}) {
        const Ended e = Watch([&](int) { return WatchSeen{0, value, 0, 0}; }, 5000);
        EXPECT_EQ(e.poll, value == 0 ? 601 : 602) << value;  // the first rise counts as progress
        EXPECT_EQ(e.result, -10);
    }
    // A rise once a minute never times out; one short of 601 polls either.
    EXPECT_EQ(Watch([](int poll) { return WatchSeen{0, poll / 60, 0, 0}; }, 5000).poll, 0);
    EXPECT_EQ(Watch([](int poll) { return WatchSeen{0, 1 + poll / 601, 0, 0}; }, 5000).poll, 0);
    // A rise after 602 polls comes too late.
    EXPECT_EQ(Watch([](int poll) { return WatchSeen{0, 1 + poll / 603, 0, 0}; }, 5000).poll, 602);
    // Falling back does not count as progress.
    const Ended fell = Watch(
        [](int poll) {
            return WatchSeen{0, poll == 1 ? 50 : 20, 0, 0};
        },
        5000);
    EXPECT_EQ(fell.poll, 602);
}

TEST(WatchPoll, EndsOnErrorDoneAndCompletion) {
    struct Case {
        WatchSeen seen;
        int result;
    };
    const Case cases[] = {
        {{-7, 0, 0, 0}, -7}, {{-9, 60, 0, 1}, -9}, {{1, 0, 0, 0}, 1},  // exit status of a command
        {{0, 0, 1, 0}, 0},                                             // check run: Done at 0
        {{0, 100, 0, 0}, 0}, {{0, 101, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        WatchState state;
        const auto r = WatchPoll(c.seen, state);
        ASSERT_TRUE(r.has_value()) << c.result;
        EXPECT_EQ(*r, c.result);
    }
    WatchState state;
    EXPECT_FALSE(WatchPoll({0, 99, 0, 0}, state).has_value());
}

TEST(WatchPoll, RunningStageTwoIsProgress) {
    // Stage 1 sits at 20 while stage 2 runs far beyond the stall limit.
    const auto stage_two = [](int poll) { return WatchSeen{0, 20, 0, poll <= 3000 ? 1 : 0}; };
    const Ended e = Watch(stage_two, 10000);
    EXPECT_EQ(e.poll, 3000 + 601);  // the limit counts from stage 2's end
    EXPECT_EQ(e.result, -10);
    EXPECT_EQ(Watch([](int) { return WatchSeen{0, 20, 0, 1}; }, 10000).poll, 0);
}

class Watched : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearStatusBlock();
        ASSERT_TRUE(testsupport::WriteFile("/sim/events", ""));
    }
    template <typename F>
    static void Change(F change) {
        std::lock_guard lock(StatusMutex);
        change(g_status);
    }
    static int Sleeps() { return CountLines(ReadFile("/sim/events"), "sleep 1"); }
};

TEST_F(Watched, StallEndsTheWatchAfter601PollsWithoutAMessage) {
    Change([](StatusBlock& b) { b.Progress = 20; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(WatchUpdate(), -10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Begin to start watch!\n");
    EXPECT_EQ(Sleeps(), 602);  // the first poll saw the rise to 20, then 601 stalled
}

TEST_F(Watched, WorkerErrorIsReportedAtTheNextPoll) {
    Change([](StatusBlock& b) { b.Error = -12; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(WatchUpdate(), -12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Begin to start watch!\nerr:-12!\n");
    EXPECT_EQ(Sleeps(), 0);
}

TEST_F(Watched, RunningStageTwoOutlastsTheStallLimit) {
    Change([](StatusBlock& b) {
        b.Progress = 20;
        b.StageTwoRunning = 1;
    });
    // Stage 2 ends well after 601 polls, and stage 1 completes. A watch that
    // ends before that ends the wait instead of hanging it.
    std::atomic<bool> watching{true};
    std::thread stage_two([&watching] {
        while (watching && Sleeps() < 2 * kWatchStallPolls) {
            std::this_thread::yield();
        }
        Change([](StatusBlock& b) {
            b.StageTwoRunning = 0;
            b.Progress = 100;
        });
    });
    testing::internal::CaptureStdout();
    const int result = WatchUpdate();
    watching = false;
    testing::internal::GetCapturedStdout();
    stage_two.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(Sleeps(), 2 * kWatchStallPolls);
}

// Without the board's instant pauses each poll waits a real second: the
// third poll starts two seconds after the first, and the run that completes
// meanwhile ends the watch at the next one.
TEST_F(Watched, PollsAreRealSecondsOnARealBoard) {
    ASSERT_EQ(std::remove("/sim/pauses"), 0);
    Change([](StatusBlock& b) { b.Progress = 20; });
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([] {
        while (Sleeps() < 3) {
            usleep(1000);
        }
        Change([](StatusBlock& b) { b.Done = 1; });
    });
    testing::internal::CaptureStdout();
    const int result = WatchUpdate();
    testing::internal::GetCapturedStdout();
    worker.join();
    ASSERT_TRUE(testsupport::WriteFile("/sim/pauses", "instant\n"));
    EXPECT_EQ(result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Sleeps(), 3);
}

}  // namespace

// A worker that never returns (held up outside the tool) does not hold the
// run: the wait ends at its limit, and at once for one that has returned.
TEST(WorkerEnd, WaitEndsAtItsLimit) {
    ClearStatusBlock();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForWorker(std::chrono::seconds(1)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    {
        std::lock_guard lock(StatusMutex);
        g_status.WorkerFinished = 1;
    }
    EXPECT_TRUE(WaitForWorker(std::chrono::seconds(1)));
    ClearStatusBlock();
}
