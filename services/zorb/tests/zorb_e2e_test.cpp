// zorb as a real process, with the fixture push worker beside it and the
// independent python client on its control port.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <thread>

#include "testing/threads.h"
#include "zorbproc.h"

using namespace zorbtest;

namespace {

std::string Fake() { return BinDir() + "zorb_fake_qepush"; }

// The argv lines the fixture noted ("start PID N\targ1\targ2...").
std::vector<std::vector<std::string>> Starts(const ZorbProc& z) {
    std::vector<std::vector<std::string>> out;
    std::istringstream ss(ReadText(z.m_dir + "/fake.log"));
    std::string line;
    while (std::getline(ss, line)) {
        if (line.rfind("start ", 0) != 0) continue;
        std::vector<std::string> f;
        size_t at = 0;
        for (;;) {
            const size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        out.push_back(f);
    }
    return out;
}

// Monotonic start times (ms) the fixture noted, in order.
std::vector<long long> StartTimes(const ZorbProc& z) {
    std::vector<long long> out;
    std::istringstream ss(ReadText(z.m_dir + "/fake.log"));
    std::string line;
    while (std::getline(ss, line))
        if (line.rfind("time ", 0) == 0) out.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    return out;
}

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ZorbE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt"); }
    ZorbProc z{Fake()};
};

struct ImmediateCase {
    const char* req;
    const char* resp;
    int error;
    int ssno;
};

// Requests answered without a push worker; every reply must be JSON.
TEST_F(ZorbE2E, ImmediateRepliesAreJsonWithEscapedNames) {
    const ImmediateCase cases[] = {
        {R"({"req":"keeplive","ssno":1})", "keeplive", 0, 1},
        {R"({"REQ":"keeplive","ssno":2})", "keeplive", 0, 2},
        {R"({"req":"StartCapToPush","ssno":3})", "StartCapToPush", 3009, 3},
        {R"({"req":"a\"b\\c\u0001\nd","ssno":-4})", "a\"b\\c\x01\nd", 3009, -4},
        {R"({"req":"x","ssno":"12"})", "x", 3009, 0},
        {R"({"ssno":5})", "", 3008, 5},
        {R"({"req":7,"ssno":6})", "", 3008, 6},
        {R"(not json at all)", "", 3008, 0},
        {R"({"req":"audioctrl","ssno":8,"type":1})", "audioctrl", 3011, 8},
        {R"({"req":"osdctrl","ssno":9,"iscreate":1})", "osdctrl", 3011, 9},
        {R"({"req":"startplay","ssno":10})", "startplay", 3011, 10},
    };
    for (const auto& c : cases) {
        int code = 0;
        auto r = z.Ask({c.req}, &code);
        ASSERT_EQ(code, 0) << c.req;  // 3: not JSON, 2: no reply
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].Str("resp"), c.resp) << c.req;
        EXPECT_EQ(r[0].Num("error"), c.error) << c.req;
        EXPECT_EQ(r[0].Num("ssno"), c.ssno) << c.req;
    }
    // A plain reply: the four members in order, the text of its error.
    Reply r = z.AskOne(R"({"req":"nope"})");
    EXPECT_EQ(r.Keys(), (std::vector<std::string>{"resp", "ssno", "error", "errordec"}));
    EXPECT_EQ(r.Str("errordec"), "Cmd not find !!");
}

// RFC 6455: a client's close frame is answered with a close frame at once,
// then zorb ends the connection; a client no longer waits out its close time-out.
TEST_F(ZorbE2E, CloseFrameIsAnsweredPromptlyThenTheConnectionEnds) {
    int code = 0;
    auto r = z.Ask({"--close", R"({"req":"keeplive","ssno":1})"}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Num("error"), 0);
    EXPECT_EQ(r[1].Num("closecode"), 1000);
    EXPECT_LT(r[1].Num("ms"), 1000);
    EXPECT_EQ(r[1].Num("ended"), 1);
}

// A request head holding a NUL byte ends that connection alone; before, it
// wedged the control port for every client.
TEST_F(ZorbE2E, RequestHeadWithANulClosesOnlyThatConnection) {
    for (const std::string& bytes : {std::string("\0HTTP\r\n\r\n", 9), std::string("GET / HTTP/1.1\0HTTP\r\n\r\n", 23)}) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(z.m_ctlPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        timeval tv{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        EXPECT_LE(recv(s, &c, 1, 0), 0) << "the connection was not closed";
        close(s);
        Reply r = z.AskOne(R"({"req":"keeplive","ssno":7})");
        EXPECT_EQ(r.Num("ssno"), 7);
        EXPECT_EQ(r.Num("error"), 0);
    }
}

TEST_F(ZorbE2E, StartWithoutUrlIsRefusedAndChangesNothing) {
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1})");
    EXPECT_EQ(r.Num("error"), 3008);
    EXPECT_EQ(r.Str("errordec"), "Param failed !!");
    // A text too long to travel with the request counts as no text.
    std::string big = R"({"req":"startcaptopush","ssno":2,"url":"rtmp://h/l/s","pad":")" + std::string(3100, 'p') + "\"}";
    EXPECT_EQ(z.AskOne(big).Num("error"), 3008);
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate","ssno":3})").Num("pushstate"), 0);
    EXPECT_TRUE(Starts(z).empty());
    EXPECT_TRUE(z.Workers().empty());
}

TEST_F(ZorbE2E, UrlsTheStartRecordCannotHoldAreRefused) {
    const std::string base = "rtmp://127.0.0.1/live/";
    // JSON texts of URLs that are refused.
    const std::string refused[] = {
        base + std::string(255 - base.size() + 1, 'a'),  // 256 bytes
        base + R"(a\nb)",                                // newline
        base + R"(a\tb)",                                // tab
        base + R"(a\u001bb)",                            // escape
        base + R"(a\u007fb)",                            // delete
    };
    int ssno = 1;
    for (const auto& url : refused) {
        Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":)" + std::to_string(ssno++) + R"(,"url":")" + url + R"("})");
        EXPECT_EQ(r.Num("error"), 3008) << url;
        EXPECT_EQ(r.Str("errordec"), "Param failed !!");
    }
    EXPECT_TRUE(Starts(z).empty());
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 0);
    // 255 bytes fit, and reach the worker whole.
    const std::string longest = base + std::string(255 - base.size(), 'b');
    EXPECT_EQ(z.AskOne(R"({"req":"startcaptopush","url":")" + longest + R"("})").Num("error"), 0);
    auto starts = Starts(z);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0][1], longest);
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush"})").Num("error"), 0);
}

TEST_F(ZorbE2E, StartRunsTheWorkerWithItsArgvAndStopEndsIt) {
    // The URL holds a space, quotes and a backslash: it stays one argument.
    Reply r = z.AskOne(
        R"({"req":"startcaptopush","ssno":11,"url":"rtmp://127.0.0.1/live/a b\"c\\d","isdesktop":0,)"
        R"("rect":{"x":1,"y":2,"w":3,"h":4},"out":{"w":640,"h":360},"framerate":"25","keyframeinterval":0,)"
        R"("isaudiohighquality":true,"iswriteadfile":"1"})");
    EXPECT_EQ(r.Num("error"), 0) << r.Text();
    EXPECT_EQ(r.Num("ssno"), 11);
    auto starts = Starts(z);
    ASSERT_EQ(starts.size(), 1u);
    const std::vector<std::string> want = {"rtmp://127.0.0.1/live/a b\"c\\d", "1", "1", "512", "1", "640", "360",
                                           "0", "1", "2", "3", "4", "25", "1", "0", "1"};
    ASSERT_EQ(starts[0].size(), want.size() + 1);
    EXPECT_EQ(starts[0][0].substr(starts[0][0].rfind(' ') + 1), "16");
    EXPECT_EQ(std::vector<std::string>(starts[0].begin() + 1, starts[0].end()), want);
    ASSERT_EQ(z.Workers().size(), 1u);

    Reply st = z.AskOne(R"({"req":"pushstate","ssno":12})");
    EXPECT_EQ(st.Num("pushstate"), 1);
    EXPECT_EQ(st.Keys().back(), "pushstate");

    // Audio and OSD controls reach the worker; their answers come back with
    // the client's serial number.
    Reply a = z.AskOne(R"({"req":"audioctrl","ssno":13,"type":4,"value":"7"})");
    EXPECT_EQ(a.Keys(), (std::vector<std::string>{"resp", "ssno", "error", "errordec", "value", "type"}));
    EXPECT_EQ(a.Num("ssno"), 13);
    EXPECT_EQ(a.Num("value"), 8);
    EXPECT_EQ(a.Num("type"), 4);
    Reply o = z.AskOne(R"({"req":"osdctrl","ssno":14,"iscreate":1,"file":"/tmp/x.bmp"})");
    EXPECT_EQ(o.Num("error"), 3015);
    EXPECT_EQ(o.Num("ssno"), 14);

    Reply s = z.AskOne(R"({"req":"stopcaptopush","ssno":15})");
    EXPECT_EQ(s.Num("error"), 0);
    EXPECT_EQ(s.Num("ssno"), 15);
    EXPECT_NE(ReadText(z.m_dir + "/fake.log").find("stop "), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 0);
    EXPECT_EQ(Starts(z).size(), 1u);  // not started again after the stop
    // Controls after the stop find no worker, and are answered so.
    Reply late = z.AskOne(R"({"req":"audioctrl","ssno":16,"type":3})");
    EXPECT_EQ(late.Num("error"), 3011) << late.Text();
    EXPECT_EQ(late.Num("ssno"), 16);
    EXPECT_EQ(z.AskOne(R"({"req":"osdctrl","ssno":17,"iscreate":0})").Num("error"), 3011);
}

// The stop tells the worker first and gives it time to end by itself: one
// that winds down within the stop's pauses is not killed.
TEST_F(ZorbE2E, StoppedWorkerMayWindDownBeforeItIsKilled) {
    ASSERT_EQ(z.AskOne(R"({"req":"startcaptopush","ssno":1,"url":"rtmp://h/live/linger"})").Num("error"), 0);
    ASSERT_EQ(z.Workers().size(), 1u);
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":2})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    const std::string log = ReadText(z.m_dir + "/fake.log");
    EXPECT_NE(log.find("stop "), std::string::npos) << log;
    EXPECT_NE(log.find("wound down "), std::string::npos) << "killed before it could end by itself\n" << log;
}

TEST_F(ZorbE2E, KilledWorkerIsRestartedWhileThePushIsWanted) {
    ASSERT_EQ(z.AskOne(R"({"req":"startcaptopush","ssno":1,"url":"rtmp://h/live/k"})").Num("error"), 0);
    auto first = z.Workers();
    ASSERT_EQ(first.size(), 1u);
    kill(first[0], SIGKILL);
    ASSERT_TRUE(WaitUntil([&] {
        auto w = z.Workers();
        return w.size() == 1 && w[0] != first[0];
    }));
    // The new worker logs its start a moment after it appears.
    EXPECT_TRUE(WaitUntil([&] { return Starts(z).size() >= 2; }));
    auto st = Starts(z);
    ASSERT_EQ(st.size(), 2u);
    // The same command line again.
    EXPECT_EQ(std::vector<std::string>(st[1].begin() + 1, st[1].end()),
              std::vector<std::string>(st[0].begin() + 1, st[0].end()));
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 1);
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush"})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
}

TEST_F(ZorbE2E, FailingRestartsBackOffAndASuccessfulStartResetsThePause) {
    const std::string flag = z.m_dir + "/flaky";
    ASSERT_EQ(z.AskOne(R"({"req":"startcaptopush","ssno":1,"url":"rtmp://h/live/flaky"})").Num("error"), 0);
    // From now on the worker fails at once (as with the display gone).
    { std::ofstream(flag) << "x"; }
    auto first = z.Workers();
    ASSERT_EQ(first.size(), 1u);
    kill(first[0], SIGKILL);
    // The first failed start and three more: pauses of 300, 600 and 1200 ms.
    ASSERT_TRUE(WaitUntil([&] { return StartTimes(z).size() >= 5; }, 15000));
    std::filesystem::remove(flag);
    auto t = StartTimes(z);
    const long long want[] = {300, 600, 1200};
    for (int i = 0; i < 3; ++i) {
        const long long gap = t[static_cast<size_t>(i) + 2] - t[static_cast<size_t>(i) + 1];
        EXPECT_GE(gap, want[i]) << "pause " << i;
        EXPECT_LT(gap, want[i] + 800) << "pause " << i;
    }
    // The next start (after 2400 ms) succeeds; a worker ending after that is
    // started again after 300 ms.
    ASSERT_TRUE(WaitUntil([&] { return StartTimes(z).size() >= 6; }, 6000))
        << ReadText(z.m_dir + "/fake.log") << ReadText(z.m_dir + "/out.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its answer reaches zorb
    auto up = z.Workers();
    ASSERT_EQ(up.size(), 1u);
    const long long killed = NowMs();
    kill(up[0], SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return StartTimes(z).size() >= 7; }, 5000));
    EXPECT_LT(StartTimes(z).back() - killed, 300 + 800);
    EXPECT_EQ(Count(ReadText(z.m_dir + "/out.txt"), "worker started again"), 1u);
    // The same failure is logged once, not once per start.
    EXPECT_EQ(Count(ReadText(z.m_dir + "/out.txt"), "worker failed to start (3005)"), 1u);
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 1);
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush"})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
}

// A burst of start and stop pairs, the starts numbered from 0 and the stops
// after each; every request is answered once, stops always succeed, and no
// worker is left.
void StartStopBurst(ZorbProc& z, int nPairs) {
    std::vector<std::string> reqs;
    for (int i = 0; i < nPairs; ++i) {
        reqs.push_back(R"({"req":"startcaptopush","ssno":)" + std::to_string(2 * i) + R"(,"url":"rtmp://h/live/b"})");
        reqs.push_back(R"({"req":"stopcaptopush","ssno":)" + std::to_string(2 * i + 1) + "}");
    }
    reqs.push_back(R"({"req":"pushstate","ssno":-1})");
    int code = -1;
    auto replies = z.Ask(reqs, &code);
    ASSERT_EQ(code, 0) << "a request was not answered";
    ASSERT_EQ(replies.size(), reqs.size());
    std::vector<int> seen(static_cast<size_t>(2 * nPairs), 0);
    int refused = 0;
    for (const auto& r : replies) {
        const int ssno = static_cast<int>(r.Num("ssno"));
        if (ssno == -1) {
            // Asked after the last stop, unless it found the queue full.
            if (r.Num("error") != 3011) {
                EXPECT_EQ(r.Num("pushstate"), 0) << r.Text();
            }
            continue;
        }
        ASSERT_TRUE(ssno >= 0 && ssno < 2 * nPairs) << r.Text();
        ++seen[static_cast<size_t>(ssno)];
        if (ssno % 2 == 1) EXPECT_EQ(r.Num("error"), 0) << r.Text();  // stops always succeed
        else if (r.Num("error") != 0) ++refused;
    }
    for (int i = 0; i < 2 * nPairs; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "ssno " << i;
    std::printf("starts answered with an error: %d of %d\n", refused, nPairs);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 0);
}

// Each thread of the process with its name and where it waits, for a
// failure's message.
std::string ThreadNames(pid_t pid) {
    std::string out;
    for (const pid_t tid : rig::ThreadIds(pid)) {
        std::string comm = rig::ThreadFile(tid, "comm", pid), wchan = rig::ThreadFile(tid, "wchan", pid);
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out += " " + std::to_string(tid) + ":" + comm + "(" + wchan + ")";
    }
    return out;
}

TEST_F(ZorbE2E, ThousandStartStopPairsAreAllAnsweredAndEndStopped) {
    // A first burst of the same size makes the pools grow as far as such a
    // burst makes them; once the count has held still for longer than an idle
    // pool thread waits before it leaves (5 s), what is left is what the pools
    // keep. (A shorter first burst left a pool below the number it keeps
    // after the long one, on two cores with a slower client: 13 threads
    // after it against 12.)
    ASSERT_NO_FATAL_FAILURE(StartStopBurst(z, 1000));
    const int idle = rig::ThreadCountStill(6000, 40000, z.Pid());

    ASSERT_NO_FATAL_FAILURE(StartStopBurst(z, 1000));
    // Idle pool threads leave again.
    EXPECT_TRUE(WaitUntil([&] { return rig::ThreadCount(z.Pid()) <= idle; }, 20000))
        << rig::ThreadCount(z.Pid()) << " threads, " << idle << " before:" << ThreadNames(z.Pid());
}

TEST_F(ZorbE2E, BusyStartKeepsTheWaitingClientsContext) {
    // The first start waits 1.5 s for its worker's answer; a second start
    // from another client meanwhile is refused at once, and the first answer
    // still goes to the first client with its serial number.
    std::vector<Reply> first;
    std::thread t([&] { first = z.Ask({R"({"req":"startcaptopush","ssno":1,"url":"rtmp://h/live/slow"})"}); });
    ASSERT_TRUE(WaitUntil([&] { return Starts(z).size() == 1; }));
    Reply busy = z.AskOne(R"({"req":"startcaptopush","ssno":2,"url":"rtmp://h/live/other"})");
    t.join();
    EXPECT_EQ(busy.Num("ssno"), 2);
    EXPECT_EQ(busy.Num("error"), 3011);
    EXPECT_EQ(busy.Str("errordec"), "Busy or not Start!!!");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Num("ssno"), 1);
    EXPECT_EQ(first[0].Num("error"), 0);
    EXPECT_EQ(Starts(z).size(), 1u);
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush"})").Num("error"), 0);
}

TEST_F(ZorbE2E, FailedStartIsAnsweredAndTheWorkerEnded) {
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"url":"rtmp://h/live/fail"})");
    EXPECT_EQ(r.Num("error"), 2);
    EXPECT_EQ(r.Str("errordec"), "Connect Rtmp Server failed");
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 0);
    EXPECT_EQ(Starts(z).size(), 1u);
}

TEST_F(ZorbE2E, CaptureResolutionsComeFromAProbeWorker) {
    Reply r = z.AskOne(R"({"req":"getCapResolution","ssno":7})");
    EXPECT_EQ(r.Num("sson"), 7);
    EXPECT_EQ(r.Num("error"), 0);
    EXPECT_EQ(r.Num("count"), 2);
    const cJSON* arr = cJSON_GetObjectItem(r.Get(), "param");
    ASSERT_EQ(cJSON_GetArraySize(arr), 2);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(arr, 1), "width")->valueint, 1280);
    auto starts = Starts(z);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].size(), 1u);  // no arguments
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
}

TEST_F(ZorbE2E, SecondInstanceRefusesToStart) {
    ZorbProc second("", z.m_dir);
    ASSERT_TRUE(second.Start({}, false, "out2.txt"));
    int st = 0;
    ASSERT_TRUE(second.WaitExit(10000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(ReadText(z.m_dir + "/out2.txt"), "already exist!!!\n");
    EXPECT_EQ(z.AskOne(R"({"req":"keeplive"})").Num("error"), 0);  // the first one still serves
}

TEST_F(ZorbE2E, FatalSignalLeavesACrashDump) {
    kill(z.Pid(), SIGSEGV);
    int st = 0;
    ASSERT_TRUE(z.WaitExit(10000, &st));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
    const std::string dump = ReadText(z.m_dir + "/zorb.dmp");
    EXPECT_EQ(dump.rfind("zorb crash dump\nsignal 11\n", 0), 0u) << dump.substr(0, 200);
    EXPECT_NE(dump.find("backtrace:"), std::string::npos);
    EXPECT_NE(dump.find("maps:"), std::string::npos);
}

TEST(ZorbKeepAlive, WithoutKeepAlivesZorbEndsAfterItsTimeout) {
    ZorbProc z(Fake());
    ASSERT_TRUE(z.Start({"1", "2"}));
    EXPECT_EQ(z.AskOne(R"({"req":"keeplive","ssno":1})").Num("error"), 0);
    int st = 0;
    ASSERT_TRUE(z.WaitExit(30000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(ReadText(z.m_dir + "/out.txt").find("keeplive time out will exit"), std::string::npos);
}

}  // namespace

namespace {

// Without a worker program the start is retried until its timer answers.
TEST(ZorbNoWorker, StartWithoutWorkerIsAnsweredByTheStartTimer) {
    ZorbProc z("");
    ASSERT_TRUE(z.Start());
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":3,"url":"rtmp://127.0.0.1/live/none"})");
    EXPECT_EQ(r.Num("error"), 3013) << r.Text();
    EXPECT_EQ(r.Num("ssno"), 3);
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 0);
    // The stop after it still answers.
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":4})").Num("error"), 0);
}

}  // namespace

namespace {

// A plain socket client of the debug shell: logs in with empty entries (it
// runs as zorb's own user) and runs each command, keeping what came back up
// to the next prompt.
class ShellClient {
public:
    ~ShellClient() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Connect(unsigned short port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Line(const std::string& s) {
        const std::string l = s + "\r\n";
        (void)send(m_fd, l.data(), l.size(), MSG_NOSIGNAL);
    }
    // The text up to and including the next s (empty when it did not come).
    std::string Until(const std::string& s, int ms = 10000) {
        const long long end = Now() + ms;
        for (;;) {
            const size_t at = m_text.find(s);
            if (at != std::string::npos) {
                std::string got = m_text.substr(0, at + s.size());
                m_text.erase(0, at + s.size());
                return got;
            }
            const long long left = end - Now();
            if (left <= 0) return "";
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char buf[1024];
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            m_text.append(buf, static_cast<size_t>(n));
        }
    }

private:
    static long long Now() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    }
    int m_fd = -1;
    std::string m_text;
};

// zorb's shell runs the commands its help lists: the platform's, DuvUV's and
// the HTTP server's, each answering with its output and its value.
TEST(ZorbShell, RunsThePlatformsDuvuvsAndTheHttpServersCommands) {
    ZorbProc z(Fake());
    ASSERT_TRUE(z.Start());
    unsigned port = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string out = ReadText(z.m_dir + "/out.txt");
        const size_t at = out.find("[zep]ZepTelInit sucessed,port:");
        return at != std::string::npos && std::sscanf(out.c_str() + at, "[zep]ZepTelInit sucessed,port:%u", &port) == 1;
    }));
    ShellClient c;
    ASSERT_TRUE(c.Connect(static_cast<unsigned short>(port)));
    ASSERT_NE(c.Until("Username:"), "");
    c.Line("");
    ASSERT_NE(c.Until("Password:"), "");
    c.Line("");
    ASSERT_NE(c.Until("zorb->"), "");
    struct Case {
        const char* cmd;
        const char* shows;
    } cases[] = {
        {"ZepNodeShow", "node server listen Port"},
        {"netiover", "Version:"},
        {"netiohelp", "netlogon"},
        {"httplogon", "value="},
        {"httplogoff", "value="},
    };
    for (const Case& k : cases) {
        // The output and the value come through the screen log, in order;
        // the prompt comes on its own path.
        c.Line(k.cmd);
        const std::string got = c.Until("value=");
        EXPECT_NE(got.find(k.shows), std::string::npos) << k.cmd << ": " << got;
        EXPECT_EQ(got.find("doesn't exist"), std::string::npos) << k.cmd << ": " << got;
    }
}

}  // namespace
