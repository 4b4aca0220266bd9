// Who may drive zorb's control port, and what clients that hold connections
// without speaking can take from the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testnet.h"
#include "wsclient.h"
#include "zorbproc.h"

using namespace zorbtest;

namespace {

std::string FakeWorker() { return BinDir() + "zorb_fake_qepush"; }

size_t StartsNoted(const ZorbProc& z) {
    const std::string log = ReadText(z.m_dir + "/fake.log");
    size_t n = 0;
    for (size_t at = log.find("start "); at != std::string::npos; at = log.find("start ", at + 1))
        n += at == 0 || log[at - 1] == '\n';
    return n;
}

// One request over a fresh WebSocket connection, without a helper process
// (whose start-up would be timed too): the reply's text, "" without one
// within 5 s.
std::string AskDirect(unsigned short port, const std::string& req) {
    const int s = testnet::Connect(port);
    if (s < 0) return "";
    std::string got, buf;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto before = [&] { return !closed && std::chrono::steady_clock::now() < end; };
    if (testnet::SendAll(s, wstest::kUpgrade)) {
        while (buf.find("\r\n\r\n") == std::string::npos && before()) buf += testnet::RecvFor(s, 20, &closed);
        const size_t head = buf.find("\r\n\r\n");
        if (head != std::string::npos && testnet::SendAll(s, wstest::MaskedFrame(req))) {
            buf.erase(0, head + 4);
            size_t hdr = 0;
            uint64_t len = 0;
            while (!wstest::ServerFrame(buf, &hdr, &len) && before()) buf += testnet::RecvFor(s, 20, &closed);
            if (wstest::ServerFrame(buf, &hdr, &len)) got = buf.substr(hdr, len);
        }
    }
    close(s);
    return got;
}

constexpr const char* kStart = R"({"req":"startcaptopush","ssno":5,"url":"rtmp://127.0.0.1/live/x","isdesktop":1})";

// Another local user cannot drive the control port: its connection is closed
// before a request is read, and nothing starts. The owner's same request is
// served.
TEST(ZorbAccess, AnotherUsersRequestIsRefusedAndStartsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    ZorbProc z(FakeWorker());
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");
    int code = 0;
    EXPECT_TRUE(z.Ask({kStart}, &code, true).empty());
    EXPECT_NE(code, 0);
    EXPECT_TRUE(z.Ask({R"({"req":"pushstate","ssno":1})"}, &code, true).empty());
    EXPECT_EQ(StartsNoted(z), 0u);
    EXPECT_TRUE(z.Workers().empty());
    Reply r = z.AskOne(kStart);
    EXPECT_EQ(r.Num("error"), 0) << r.Text();
    EXPECT_EQ(StartsNoted(z), 1u);
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":6})").Num("error"), 0);
}

// Connections that are opened and never speak, more of them than zorb has
// descriptors: a new client of the owner is still answered within a second,
// whether another user or the owner holds them.
TEST(ZorbAccess, HeldIdleConnectionsDoNotKeepANewClientWaiting) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    constexpr int kHeld = 1200;
    ZorbProc z(FakeWorker());
    // zorb runs with the usual limit of 1024 descriptors.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool started = z.Start();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(started) << ReadText(z.m_dir + "/out.txt");
    const unsigned short port = z.m_ctlPort;
    // The floor: a new client with nothing held.
    ASSERT_EQ(Reply(AskDirect(port, R"({"req":"keeplive","ssno":8})")).Num("error"), 0);
    for (const bool other : {true, false}) {
        SCOPED_TRACE(other ? "held by another user" : "held by the owner");
        rig::Child holder;
        rig::TChildSpec spec;
        spec.pipeOut = true;
        ASSERT_TRUE(holder.Fork(spec, [&] {
            rlimit r{8192, 8192};
            if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 2;
            if (other && !rig::BecomeNobody()) return 3;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            std::vector<int> held;
            for (int i = 0; i < kHeld; ++i) {
                // Not waiting for each: the server's backlog may be full.
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
                held.push_back(s);
            }
            if (write(1, "held\n", 5) != 5) return 4;
            for (;;) pause();
        }));
        std::string line;
        ASSERT_TRUE(holder.ReadLine(&line));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // held for a while
        const auto t0 = std::chrono::steady_clock::now();
        Reply r(AskDirect(port, R"({"req":"keeplive","ssno":9})"));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.Num("error"), 0) << r.Text();
        EXPECT_LT(ms, 1000) << "the new client waited";
        holder.Stop(SIGKILL, 0);
    }
    EXPECT_TRUE(z.m_proc.Running());
}

}  // namespace

namespace {

// Children of zorb named qepush, zombies included: a probe that ended but
// was not reaped still counts.
size_t WorkerEntries(pid_t parent) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = ReadText(e.path().string() + "/stat");
        const auto r = stat.rfind(')');
        if (r == std::string::npos || stat.find("(qepush)") == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + r + 2, "%c %d", &state, &ppid) == 2 && ppid == parent) ++n;
    }
    return n;
}

void Touch(const std::string& path) { std::ofstream(path) << ""; }

// Many capture resolution requests while a probe runs share its answer: one
// probe worker runs, and it is ended and reaped.
TEST(ZorbProbe, RequestsDuringAProbeShareItsAnswerAndEveryProbeIsReaped) {
    ZorbProc z(FakeWorker());
    Touch(z.m_dir + "/probe-slow");
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");
    std::vector<std::string> reqs;
    for (int i = 0; i < 20; ++i) reqs.push_back(R"({"req":"getCapResolution","ssno":)" + std::to_string(100 + i) + "}");
    const std::vector<Reply> replies = z.Ask(reqs);
    ASSERT_EQ(replies.size(), reqs.size());
    std::set<double> ssnos;
    for (const Reply& r : replies) {
        EXPECT_EQ(r.Num("error"), 0) << r.Text();
        EXPECT_EQ(r.Num("count"), 2) << r.Text();
        ssnos.insert(r.Num("sson"));
    }
    EXPECT_EQ(ssnos.size(), reqs.size());
    EXPECT_EQ(StartsNoted(z), 1u);
    EXPECT_TRUE(WaitUntil([&] { return WorkerEntries(z.Pid()) == 0; }));
    // A later request gets a probe of its own.
    EXPECT_EQ(z.AskOne(R"({"req":"getCapResolution","ssno":7})").Num("count"), 2);
    EXPECT_EQ(StartsNoted(z), 2u);
    EXPECT_TRUE(WaitUntil([&] { return WorkerEntries(z.Pid()) == 0; }));
}

// A probe that never answers is ended after its time limit; the requests
// waiting for it get an error; no probe outlives zorb.
TEST(ZorbProbe, MuteProbeIsEndedAndNoProbeOutlivesZorb) {
    ZorbProc z(FakeWorker());
    Touch(z.m_dir + "/probe-mute");
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<Reply> replies = z.Ask({R"({"req":"getCapResolution","ssno":1})",
                                              R"({"req":"getCapResolution","ssno":2})"});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(replies.size(), 2u);
    for (const Reply& r : replies) EXPECT_EQ(r.Num("error"), 3016) << r.Text();
    EXPECT_LT(ms, 15000);
    EXPECT_EQ(StartsNoted(z), 1u);
    EXPECT_TRUE(WaitUntil([&] { return WorkerEntries(z.Pid()) == 0; }));
    // Another probe, then zorb is killed: the probe ends with it.
    std::thread asker([&] { z.Ask({R"({"req":"getCapResolution","ssno":3})"}); });
    ASSERT_TRUE(WaitUntil([&] { return StartsNoted(z) == 2; }));
    const std::vector<pid_t> probes = z.Workers();
    ASSERT_EQ(probes.size(), 1u);
    z.Stop();
    asker.join();
    EXPECT_TRUE(WaitUntil([&] { return kill(probes[0], 0) != 0; }));
}

}  // namespace
