// The child-process helper every spawning test relies on: what the child
// gets (argv, environment, folder, streams) and that its owner never leaves
// it running or unreaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/child.h"
#include "testing/rigenv.h"
#include "testing/threads.h"
#include "testing/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the whole file as text; a file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A pid that has been reaped is gone (or a zombie of nobody's).
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 || ::waitpid(pid, nullptr, WNOHANG) < 0; }

// Each test gets its own temporary folder, removed with everything in it afterwards.
class ChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = rig::MakeTempDir("child");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir;
};

TEST_F(ChildTest, GetsItsArgvEnvironmentFolderAndOutputFile) {
    ::setenv("CHILDTEST_KEEP", "kept", 1);
    ::setenv("CHILDTEST_DROP", "x", 1);
    ::setenv("CHILDTEST_PRE_A", "x", 1);
    ::setenv("CHILDTEST_PRE_B", "x", 1);
    rig::TChildSpec spec;
    // The script prints its first argument, three variables and its working folder joined by |,
    // writes to standard error, then exits 3. The second "sh" becomes $0, so "two words" arrives
    // whole as $1.
    spec.argv = {"sh", "-c", "echo \"$1|$CHILDTEST_KEEP|$CHILDTEST_SET|${CHILDTEST_DROP-none}|"
                             "${CHILDTEST_PRE_A-none}${CHILDTEST_PRE_B-none}|$(pwd)\"; echo err >&2; exit 3",
                 "sh", "two words"};
    // By the expected line: NAME=value sets a variable, a bare name removes it, and a trailing *
    // removes every variable with that prefix.
    spec.env = {"CHILDTEST_SET=new", "CHILDTEST_DROP", "CHILDTEST_PRE_*"};
    spec.cwd = m_dir;
    spec.outFile = m_dir + "/out.txt";
    rig::Child c;
    ASSERT_TRUE(c.Start(spec));
    EXPECT_EQ(c.Wait(10000), 3);
    // Standard error lands in the same file after standard output, and pwd reports m_dir.
    EXPECT_EQ(ReadText(m_dir + "/out.txt"), "two words|kept|new|none|nonenone|" + m_dir + "\nerr\n");
    // The test's own environment is untouched.
    EXPECT_STREQ(::getenv("CHILDTEST_DROP"), "x");
}

TEST_F(ChildTest, PipesCarryLinesBothWays) {
    rig::TChildSpec spec;
    spec.argv = {"sh", "-c", "echo ready; while read l; do echo \"got $l\"; done; echo bye"};
    spec.pipeIn = spec.pipeOut = true;
    rig::Child c;
    ASSERT_TRUE(c.Start(spec));
    std::string line;
    ASSERT_TRUE(c.ReadLine(&line));
    EXPECT_EQ(line, "ready");
    ASSERT_TRUE(c.Write("one\ntwo\n"));
    ASSERT_TRUE(c.ReadLine(&line));
    EXPECT_EQ(line, "got one");
    ASSERT_TRUE(c.ReadLine(&line));
    EXPECT_EQ(line, "got two");
    c.CloseIn();  // end of its input ends its loop
    EXPECT_EQ(c.ReadAll(), "bye\n");
    EXPECT_EQ(c.Wait(10000), 0);
    // Once the child is reaped and its output drained, ReadLine with a 100 ms limit gives false.
    EXPECT_FALSE(c.ReadLine(&line, 100));
}

// Standard error on a pipe of its own, beside output to a pipe, to a file
// or to a terminal, from a program or a forked body: the streams never mix.
TEST_F(ChildTest, ErrorPipeCarriesOnlyStandardError) {
    const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 5";
    struct TCase {
        const char* what;
        bool toFile, terminal, forked;
    };
    for (const TCase& t : {TCase{"output pipe", false, false, false}, TCase{"output file", true, false, false},
                           TCase{"terminal", false, true, false}, TCase{"forked body", false, false, true},
                           TCase{"forked body on a terminal", false, true, true}}) {
        SCOPED_TRACE(t.what);
        rig::TChildSpec spec;
        spec.pipeErr = true;
        // Output uses a pipe only when it goes neither to a file nor to a terminal, so each case
        // reads standard error on its own pipe.
        spec.pipeOut = !t.toFile && !t.terminal;
        spec.terminal = t.terminal;
        if (t.toFile) spec.outFile = m_dir + "/out.txt";
        rig::Child c;
        if (t.forked) {
            ASSERT_TRUE(c.Fork(spec, [] {
                std::fputs("out1\nout2\n", stdout);
                std::fflush(stdout);
                std::fputs("err1\nerr2\n", stderr);
                return 5;
            }));
        } else {
            spec.argv = {"sh", "-c", script};
            ASSERT_TRUE(c.Start(spec));
        }
        std::string line;
        ASSERT_TRUE(c.ReadErrLine(&line));
        EXPECT_EQ(line, "err1");
        EXPECT_EQ(c.ReadAllErr(), "err2\n");
        EXPECT_FALSE(c.ReadErrLine(&line, 100));  // at its end
        if (!t.toFile) {
            // A terminal turns each newline into CR LF; a pipe keeps the bytes as written.
            EXPECT_EQ(c.ReadAll(), t.terminal ? "out1\r\nout2\r\n" : "out1\nout2\n");
        }
        EXPECT_EQ(c.Wait(10000), 5);
        if (t.toFile) {
            EXPECT_EQ(ReadText(m_dir + "/out.txt"), "out1\nout2\n");
        }
    }
}

TEST_F(ChildTest, WritingToAnEndedChildFailsWithoutEndingTheTest) {
    rig::TChildSpec spec;
    spec.argv = {"true"};
    spec.pipeIn = true;
    rig::Child c;
    ASSERT_TRUE(c.Start(spec));
    EXPECT_EQ(c.Wait(10000), 0);
    // The child has exited and nothing reads its input pipe, so Write must report false rather
    // than let the broken pipe end this process.
    EXPECT_FALSE(c.Write("nobody reads this\n"));
}

TEST_F(ChildTest, TerminalIsTheChildsControllingTerminal) {
    rig::TChildSpec spec;
    spec.argv = {"sh", "-c", "test -t 0 && test -t 1 && tty >/dev/null && echo onaterminal"};
    spec.terminal = true;
    rig::Child c;
    ASSERT_TRUE(c.Start(spec));
    std::string line;
    ASSERT_TRUE(c.ReadLine(&line));
    // ReadLine splits on the newline only, so the CR the terminal puts before it stays in the
    // line.
    EXPECT_EQ(line, "onaterminal\r");
    EXPECT_EQ(c.Wait(10000), 0);
}

TEST_F(ChildTest, ForkedBodyWritesToThePipeOrTerminalAndGivesTheExitCode) {
    for (const bool terminal : {false, true}) {
        rig::TChildSpec spec;
        spec.terminal = terminal;
        spec.pipeOut = !terminal;
        rig::Child c;
        ASSERT_TRUE(c.Fork(spec, [] {
            const char text[] = "from the copy\n";
            const bool tty = ::isatty(1);
            // The exit code tells what the body saw: 7 if it wrote to a terminal, 6 if it wrote to
            // a pipe, 1 if the write failed.
            return ::write(1, text, sizeof text - 1) > 0 ? (tty ? 7 : 6) : 1;
        }));
        EXPECT_EQ(c.ReadAll(), terminal ? "from the copy\r\n" : "from the copy\n");
        EXPECT_EQ(c.Wait(10000), terminal ? 7 : 6);
    }
}

TEST_F(ChildTest, WaitReportsStillRunningAtTheDeadlineAndTheSignalThatEndedIt) {
    rig::Child c;
    ASSERT_TRUE(c.Start({"sleep", "30"}));
    const auto t0 = Clock::now();
    // Wait gives kRunning only after the full 100 ms and leaves the child unreaped.
    EXPECT_EQ(c.Wait(100), rig::Child::kRunning);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_TRUE(c.Running());
    ::kill(c.Pid(), SIGUSR1);
    // A death by signal is reported as 1000 plus the signal number; the child is then reaped, so
    // Pid returns to -1.
    EXPECT_EQ(c.Wait(10000), 1000 + SIGUSR1);
    EXPECT_EQ(c.Pid(), -1);
    EXPECT_TRUE(WIFSIGNALED(c.Status()));
}

TEST_F(ChildTest, StopEscalatesToKillWhenTheSignalIsIgnored) {
    rig::TChildSpec spec;
    // Signals ignored before exec stay ignored after it, so sleep also ignores TERM and only
    // SIGKILL can end it.
    spec.argv = {"sh", "-c", "trap '' TERM; echo armed; exec sleep 30"};
    spec.pipeOut = true;
    rig::Child c;
    ASSERT_TRUE(c.Start(spec));
    std::string line;
    ASSERT_TRUE(c.ReadLine(&line));  // the trap is set
    const pid_t pid = c.Pid();
    // Stop sends SIGTERM, gives it 200 ms, then must send SIGKILL and reap the child.
    c.Stop(SIGTERM, 200);
    EXPECT_EQ(c.Pid(), -1);
    EXPECT_TRUE(WIFSIGNALED(c.Status()) && WTERMSIG(c.Status()) == SIGKILL);
    EXPECT_TRUE(Gone(pid));
}

TEST_F(ChildTest, OwnerEndsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        rig::Child c;
        ASSERT_TRUE(c.Start({"sleep", "30"}));
        pid = c.Pid();
        ASSERT_GT(pid, 0);
    }
    // Leaving the scope destroyed the Child, which must have ended and reaped the sleeping
    // process.
    EXPECT_TRUE(Gone(pid));
}

TEST_F(ChildTest, MissingProgramDoesNotStart) {
    rig::Child c;
    // A path that does not exist, a name not on the search path and an empty argv all fail without
    // leaving a pid.
    EXPECT_FALSE(c.Start({m_dir + "/no-such-program"}));
    EXPECT_FALSE(c.Start({"no-such-program-anywhere"}));
    EXPECT_FALSE(c.Start(std::vector<std::string>{}));
    EXPECT_EQ(c.Pid(), -1);
    int code = 0;
    EXPECT_EQ(rig::RunArgv({"no-such-program-anywhere"}, &code), "");
    // A program that cannot be run gives no output and code 127, the shell's command-not-found
    // code.
    EXPECT_EQ(code, 127);
}

TEST_F(ChildTest, RunCollectsOutputAndStatus) {
    int st = -5;
    // Run gives the string to a shell and returns its output as written, here with no trailing
    // newline, and the exit code.
    EXPECT_EQ(rig::Run("printf 'a\\nb'; exit 4", &st), "a\nb");
    EXPECT_EQ(st, 4);
    EXPECT_EQ(rig::Run("kill -9 $$", &st), "");
    // A shell ended by a signal reports status -1 instead of an exit code.
    EXPECT_EQ(st, -1);
}

TEST(Threads, CountFollowsThreadsOfThisProcessAndAnother) {
    // The baseline is taken only once the count has held steady, so threads still starting or
    // ending are not counted.
    const int before = rig::ThreadCountStill();
    {
        std::thread t([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
        // The new thread sleeps 300 ms, so it still exists when counted.
        EXPECT_EQ(rig::ThreadCount(), before + 1);
        t.join();
    }
    // The ended thread may not leave /proc at once, so the count is polled until it is back to the
    // baseline.
    EXPECT_EQ(rig::ThreadCountSettled(before), before);
    rig::Child c;
    ASSERT_TRUE(c.Start({"sleep", "30"}));
    // Polling covers the moment before the child has become sleep, which runs a single thread.
    EXPECT_TRUE(rig::WaitUntil([&] { return rig::ThreadCount(c.Pid()) == 1; }, 10000));
    // A pid with no /proc entry counts 0 threads rather than failing.
    EXPECT_EQ(rig::ThreadCount(999999999), 0);
}

}  // namespace
