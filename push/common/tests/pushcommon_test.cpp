/*
 * Tests the semaphore helper and the two log printers. Semaphore tests run in-process, with a
 * second thread acting as a competing taker. Log tests run each print in a forked child through
 * CaptureChild, so level changes stay in the child and the output can be read back from a pipe or
 * a pseudo-terminal.
 */
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pushcommon/midlog.h"
#include "pushcommon/semhelper.h"
#include "testing/child.h"

namespace {

// Runs fn in a child whose standard output is a pipe or a pseudo-terminal and
// returns what it wrote.
std::string CaptureChild(bool pty, const std::function<void()>& fn) {
    // Exactly one of terminal and pipeOut is set, so the child's output has one destination.
    rig::TChildSpec spec;
    spec.terminal = pty;
    spec.pipeOut = !pty;
    rig::Child c;
    EXPECT_TRUE(c.Fork(spec, [&] {
        fn();
        return 0;
    }));
    std::string out = c.ReadAll();  // to EIO on the terminal once the child has gone
    c.Wait();
    return out;
}

// Before CreateSem every take reports success, even two in a row with no give between, and
// DestroySem has no visible effect.
TEST(SemHelper, WithoutSemaphoreEveryTakeSucceedsAndDestroyIsHarmless) {
    CSemHelper s;
    s.DestroySem();
    EXPECT_TRUE(s.TakeSem("a", 10));
    EXPECT_TRUE(s.TakeSem("b", 10));
    EXPECT_TRUE(s.GiveSem());
}

TEST(SemHelper, SecondTakeTimesOutAndOwnerIsRemembered) {
    CSemHelper s;
    ASSERT_TRUE(s.CreateSem());
    {
        CSemLockGuard g(s, "Holder");
        ASSERT_TRUE(g.IsLocked());
        EXPECT_STREQ(s.Owner(), "Holder");
        std::atomic<int> got{-1};
        // The guard still holds the semaphore, so this take from another thread must give up after
        // its timeout of 30 and return 0.
        std::thread t([&] { got = s.TakeSem("Other", 30); });
        t.join();
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(s.IsLocked());
    }
    // Leaving the guard's scope gives the semaphore back and empties the owner, so a fresh guard
    // can take it.
    EXPECT_FALSE(s.IsLocked());
    EXPECT_STREQ(s.Owner(), "");
    CSemLockGuard g2(s, "Again", 30);
    EXPECT_TRUE(g2.IsLocked());
}

TEST(SemHelper, OwnerNameIsCutAt99Characters) {
    CSemHelper s;
    s.CreateSem();
    std::string longName(300, 'x');
    ASSERT_TRUE(s.TakeSem(longName.c_str()));
    EXPECT_EQ(std::string(s.Owner()).size(), 99u);
    s.GiveSem();
}

TEST(SemHelper, GuardWhoseTakeFailedGivesNothingBack) {
    CSemHelper s;
    s.CreateSem();
    ASSERT_TRUE(s.TakeSem("Holder"));
    {
        // This take fails, so the guard's destructor must not give back the semaphore that Holder
        // holds.
        CSemLockGuard g(s, "Late", 10);
        EXPECT_FALSE(g.IsLocked());
    }
    EXPECT_TRUE(s.IsLocked());  // still held by "Holder"
    s.GiveSem();
}

TEST(MIDLog, ThresholdAndTags) {
    // A line prints only when level is at most threshold: 200 prints at 200 but not at 255, and
    // threshold 0 silences even level 1. An empty expectation means no output.
    struct Case { u8 threshold; u8 level; const char* expect; } cases[] = {
        {200, 200, "[DEBUG]["}, {200, 255, ""}, {200, 1, "[ERR]["}, {255, 255, "[INFO]["}, {0, 1, ""},
        {200, 50, "["},
    };
    for (const auto& c : cases) {
        std::string out = CaptureChild(false, [&] {
            MIDLogSetLevel(c.threshold);
            MIDLog(c.level, "hello %d", 7);
        });
        if (*c.expect == 0) {
            EXPECT_EQ(out, "") << int(c.level);
        } else {
            EXPECT_EQ(out.rfind(c.expect, 0), 0u) << out;
            EXPECT_NE(out.find("]hello 7\n"), std::string::npos) << out;
        }
    }
}

TEST(MIDLog, SameLineOnATerminalWithoutEscapeCodes) {
    std::string out = CaptureChild(true, [] { MIDLog(MIDLOG_DEBUG, "on a tty"); });
    EXPECT_EQ(out.rfind("[DEBUG][", 0), 0u) << out;
    EXPECT_EQ(out.find('\033'), std::string::npos);
    EXPECT_NE(out.find("]on a tty\r\n"), std::string::npos) << out;
}

TEST(MIDLog, OverlongTextIsCut) {
    std::string out = CaptureChild(false, [] { MIDLog(1, "%s", std::string(9000, 'a').c_str()); });
    // The 9000 characters are cut so the whole line, tag and newline included, is 5999 bytes, and
    // the newline survives the cut.
    EXPECT_EQ(out.size(), 5999u);
    EXPECT_EQ(out.rfind("[ERR][", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - 4), "aaa\n");
}

TEST(ColorPrint, EscapeCodesOnlyOnATerminal) {
    struct Case { u8 level; const char* colour; } cases[] = {{100, "\033[91m"}, {1, "\033[91m"}, {200, "\033[32m"},
                                                            {255, "\033[37m"}};
    for (const auto& c : cases) {
        std::string onPipe = CaptureChild(false, [&] { ColorPrint(c.level, "msg %s", "x"); });
        EXPECT_EQ(onPipe, "msg x\n");
        std::string onTty = CaptureChild(true, [&] { ColorPrint(c.level, "msg %s", "x"); });
        // The terminal turns "\n" into "\r\n".
        EXPECT_EQ(onTty, std::string(c.colour) + "msg x\033[0m\r\n") << int(c.level);
    }
}

}  // namespace
