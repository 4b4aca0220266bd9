#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child.h"

#include "zep/zep.h"
#include "zep/zepnode.h"

// Holds the whole loop-back port range for a moment: runs alone (RUN_SERIAL),
// since any other Zep start-up meanwhile would fail. Also the start-ups in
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

TEST(ZepLifecycle, FailedStartUpUndoesItsStepsAndARetrySucceeds) {
    // Every port of the loop-back range taken: start-up fails at that step.
    std::vector<int> held;
    for (u16 p = 20010; p < 20200; ++p) held.push_back(ListenOn(p));
    EXPECT_FALSE(ZepInit(FALSE));
    EXPECT_FALSE(ZepIsInitialized());
    TZepTaskRec rec;
    EXPECT_FALSE(ZepTaskRegFirst(&rec));  // the log, dispatch and other tasks were stopped again
    EXPECT_FALSE(ZepGlobalMemPool()->initialised);
    // With only the first two taken, the third port serves.
    for (size_t i = 2; i < held.size(); ++i)
        if (held[i] >= 0) close(held[i]);
    ASSERT_TRUE(ZepInit(FALSE));
    EXPECT_NE(ZepGetApp(122), nullptr);
    ZepQuit();
    for (size_t i = 0; i < 2; ++i)
        if (held[i] >= 0) close(held[i]);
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
