// 1,000 concurrent WebSocket clients, 100 echoes each, against the server;
// afterwards no connection, descriptor or memory is left behind.
#include <dirent.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include "rzserver.h"
#include "testing/threads.h"

namespace {

int OpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// Bytes the program holds from the allocator. (Not the resident size: that
// also holds what each thread's arena keeps for reuse, and grows by a whole
// arena whenever the worker pool meets a thread it had not seen, a matter of
// the machine's load rather than of what the server keeps.)
std::size_t HeapInUseKb() { return mallinfo2().uordblks / 1024; }

TEST(RzHttpLoad, ThousandClientsHundredMessagesEach) {
    rztest::EchoServer srv;
    ASSERT_TRUE(srv.Start());
    srv.m_record = false;
    const int kClients = 1000, kMessages = 100;
    auto settled = [&] {
        return testnet::WaitUntil([&] { return srv.Idle() && DuvUVGetStats().dwCarriers == 0; }, 60000);
    };
    // The first passes grow the worker pool (and the allocator's per-thread
    // arenas) to the size this load needs; the last must leave nothing behind
    // that the one before it did not.
    int fds = 0;
    [[maybe_unused]] std::size_t heap = 0;
    for (int pass = 0; pass < 3; ++pass) {
        auto r = wstest::RunEchoLoad(srv.m_port, kClients, kMessages, 64, 600, false);
        EXPECT_EQ(r.failures, 0);
        EXPECT_EQ(r.mismatches, 0);
        EXPECT_EQ(r.clientsDone, kClients);
        EXPECT_EQ(r.messagesEchoed, long(kClients) * kMessages);
        ASSERT_TRUE(settled());
        EXPECT_EQ(DuvUVGetStats().dwNetIds, 1u);  // only the listener's
#if !defined(__SANITIZE_ADDRESS__)
        // The pool threads beyond those it keeps leave after 5 s idle, with
        // their parameter blocks; how many a pass made depends on the load.
        if (pass > 0) rig::ThreadCountStill(6000, 40000);
#endif
        if (pass < 2) {
            fds = OpenFds();
            heap = HeapInUseKb();
            continue;
        }
        EXPECT_EQ(OpenFds(), fds);
#if !defined(__SANITIZE_ADDRESS__)
        // Under the sanitizer, freed memory is held back on purpose; its leak
        // check covers that build instead.
        EXPECT_LT(HeapInUseKb(), heap + 2 * 1024) << heap << " kB in use after the pass before";
#endif
    }
    srv.Stop();
    RZ_HttpUnInit();
}

}  // namespace
