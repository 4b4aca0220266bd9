#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child.h"
#include "zep/zep.h"
#include "zep/zepnode.h"

// Start-up as a whole: runs alone (RUN_SERIAL), since it holds ports and
// descriptors that other Zep start-ups would miss. Also the start-ups in
// forked copies that leave without quitting.
namespace {

// A listener on 127.0.0.1:port, or -1 when the port is taken already.
int ListenOn(u16 port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The lowest descriptor number not in use.
int LowestFreeFd() {
    const int d = dup(0);
    if (d >= 0) close(d);
    return d;
}

TEST(ZepLifecycle, FailedStartUpUndoesItsStepsAndARetrySucceeds) {
    // No descriptor left: start-up fails at its first socket.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = LowestFreeFd();
    ASSERT_GT(lowest, 2);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const BOOL32 started = ZepInit(FALSE);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(started);
    EXPECT_FALSE(ZepIsInitialized());
    TZepTaskRec rec;
    EXPECT_FALSE(ZepTaskRegFirst(&rec));  // the log, dispatch and other tasks were stopped again
    EXPECT_FALSE(ZepGlobalMemPool()->initialised);
    // With descriptors again, a retry serves.
    ASSERT_TRUE(ZepInit(FALSE));
    EXPECT_NE(ZepGetApp(122), nullptr);
    ZepQuit();
}

// Another local user listening on any loopback port cannot stop start-up:
// the platform's own wake-up channel takes no port.
TEST(ZepLifecycle, AnotherUsersListenersDoNotStopStartUp) {
    if (geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
    rig::Child holder;
    rig::TChildSpec spec;
    spec.pipeOut = true;
    ASSERT_TRUE(holder.Fork(spec, [] {
        if (!rig::BecomeNobody()) return 2;
        std::vector<int> held;
        int n = 0;
        for (u16 p = 20000; p < 20300; ++p) {
            held.push_back(ListenOn(p));
            n += held.back() >= 0;
        }
        const std::string line = "held " + std::to_string(n) + "\n";
        if (write(1, line.data(), line.size()) < 0) return 3;
        for (;;) pause();  // ended by the test
    }));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line));
    EXPECT_NE(line, "held 0");
    EXPECT_TRUE(ZepInit(FALSE));
    EXPECT_TRUE(ZepIsInitialized());
    ZepQuit();
    holder.Stop(SIGKILL, 0);
}

// A host that starts the platform and leaves main without ZepQuit: its
// tasks must be stopped before the objects they run on are destroyed.
TEST(ZepLifecycle, LeavingWithoutQuitExitsCleanly) {
    int clean = 0;
    for (int run = 0; run < 20; ++run) {
        int code = -1;
        const std::string out = rig::RunForked([] {
            if (!ZepInit(FALSE)) return 3;
            std::exit(0);  // as a return from main
        }, &code);
        EXPECT_EQ(code, 0) << "run " << run << ":\n" << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        clean += code == 0;
    }
    EXPECT_EQ(clean, 20);
}

}  // namespace
