/*
 * Tests the operating-system layer one call at a time: priority mapping, tasks, semaphores, pipes,
 * time strings and conversions, ticks, the CPU probe, sockets, local addresses, the module
 * registry, the telnet prompt and the loop buffer. Each test creates what it uses and releases it
 * before returning. The socket test also initialises the global memory pool and brings the output
 * rig up first, tearing both down at its end.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "zep/zepos.h"
#include "platform/clock.h"
#include "testing/zeprig.h"
#include "zepinternal.h"

namespace {

TEST(ZepOs, PriorityScaleMapsOntoThreadClasses) {
    struct Case {
        u8 prio;
        EZepThreadPrio cls;
    } cases[] = {{0, EZepThreadPrio::TimeCritical},  {49, EZepThreadPrio::TimeCritical},
                 {50, EZepThreadPrio::Highest},      {99, EZepThreadPrio::Highest},
                 {100, EZepThreadPrio::AboveNormal}, {120, EZepThreadPrio::Normal},
                 {150, EZepThreadPrio::BelowNormal}, {199, EZepThreadPrio::BelowNormal},
                 {200, EZepThreadPrio::Lowest},      {255, EZepThreadPrio::Lowest}};
    for (const auto& c : cases) EXPECT_EQ(ZepPrioToThreadPrio(c.prio), c.cls) << int(c.prio);
}

// Task body that blocks on the semaphore passed as its parameter, so the test decides when the
// task ends.
void WaitOn(ZepParam p) { ZepSemTake(reinterpret_cast<SEMHANDLE>(p)); }

TEST(ZepOs, TaskRunsAtItsPriorityAndReportsItsEnd) {
    SEMHANDLE go = nullptr;
    ASSERT_TRUE(ZepSemCCreate(&go, 0, 1));
    u32 id = 0;
    // Priority 200 sits in the lowest band; id receives the new task's id, which must match
    // ZepTaskId.
    TASKHANDLE t = ZepTaskCreate(WaitOn, "low", 200, 20480, reinterpret_cast<ZepParam>(go), 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(id, ZepTaskId(t));
    u8 prio = 0;
    ASSERT_TRUE(ZepTaskGetPriority(t, &prio));
    EXPECT_EQ(prio, 200);
    EXPECT_TRUE(ZepTaskIsRunning(t));
    EXPECT_FALSE(ZepTaskSuspend(t));  // no Linux counterpart
    ZepSemGive(go);
    // Giving the semaphore lets WaitOn return, so the task must end within 2000 ms.
    EXPECT_TRUE(ZepTaskWaitExit(t, 2000));
    EXPECT_FALSE(ZepTaskIsRunning(t));
    ZepTaskClose(t);
    ZepSemDelete(go);
}

TEST(ZepOs, SemaphoreTimesOutAndCounts) {
    SEMHANDLE s = nullptr;
    ASSERT_TRUE(ZepSemBCreate(&s));
    // The binary semaphore starts available: the first take succeeds at once and the second times
    // out after 20 ms.
    EXPECT_TRUE(ZepSemTakeByTime(s, 0));
    EXPECT_FALSE(ZepSemTakeByTime(s, 20));
    EXPECT_TRUE(ZepSemGive(s));
    EXPECT_FALSE(ZepSemGive(s));  // binary: already at its maximum
    EXPECT_TRUE(ZepSemDelete(s));
    // A null handle pointer is refused.
    EXPECT_FALSE(ZepSemBCreate(nullptr));
}

TEST(ZepOs, PipeCountsWaitingRecords) {
    PIPEHANDLE r = -1, w = -1;
    ASSERT_TRUE(ZepPipeCreate(&r, &w, 10));
    void* vals[4] = {};
    // Each write sends a pointer's address; four succeed, and a null pointer is refused.
    for (auto& v : vals) ASSERT_TRUE(ZepPipeWritePtr(w, &v));
    EXPECT_FALSE(ZepPipeWritePtr(w, nullptr));
    // 32 bytes waiting, records of 4 + 24 bytes: one.
    EXPECT_EQ(ZepPipeCount(r, 4), 1u);
    // A record size of zero counts zero records.
    EXPECT_EQ(ZepPipeCount(r, 0), 0u);
    ZepPipeClose(r, w);
}

TEST(ZepOs, TimeStringsAreCutToTheBuffer) {
    char buf[32];
    // The plain form is 19 characters with '-' after the four-digit year; the millisecond form is
    // 23, with '-' at index 19 ahead of its last three characters.
    EXPECT_EQ(ZepGetTimeString(sizeof buf, buf), 19u);
    EXPECT_EQ(buf[4], '-');
    EXPECT_EQ(ZepGetTimeStringMs(sizeof buf, buf), 23u);
    EXPECT_EQ(buf[19], '-');
    char small[8];
    // An 8-byte buffer gets 7 characters plus the terminator, and the return is the cut length; a
    // null buffer gives 0.
    EXPECT_EQ(ZepGetTimeString(sizeof small, small), 7u);
    EXPECT_EQ(std::string(small).size(), 7u);
    EXPECT_EQ(ZepGetTimeString(8, nullptr), 0u);
}

TEST(ZepOs, TimeConversionsRoundTripAndFixOutOfRangeFields) {
    TZepTime t{2024, 2, 29, 13, 14, 15, 0};
    TZepTime back;
    // Converting 29 February 2024 to seconds and back must give the same fields.
    ZepTimeFromSeconds(&back, ZepTimeToSeconds(&t));
    EXPECT_TRUE(ZepTimeEqual(&t, &back));
    TZepTime odd{1800, 13, 40, 25, 61, 61, 0};  // year 2006, January, day 1, zero clock
    TZepTime fixed{2006, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(ZepTimeToSeconds(&odd), ZepTimeToSeconds(&fixed));
    char buf[32];
    EXPECT_EQ(ZepTimeFormat(&t, sizeof buf, buf), 19u);
    EXPECT_STREQ(buf, "2024-02-29 13:14:15");
    // Read as seconds and milliseconds of two times, 10 s 5 ms minus 9 s 995 ms is 10 ms.
    EXPECT_EQ(ZepTimeDiffMs(10, 5, 9, 995), 10);
}

TEST(ZepOs, TickNeverGoesBackwards) {
    u64 a = ZepGetTick64();
    ZepDelay(5);
    // After a 5 ms delay the tick must be at least 5 higher; at a rate of 1000, one tick is one
    // millisecond.
    EXPECT_GE(ZepGetTick64(), a + 5);
    EXPECT_EQ(ZepGetTickRate(), 1000u);
}

TEST(ZepOs, SecondCpuProbeWithinThreeSecondsRepeatsTheFirst) {
    u8 a = 0, b = 0;
    ASSERT_TRUE(ZepGetCpuInfo(&a));
    ASSERT_TRUE(ZepGetCpuInfo(&b));
    // Two probes in quick succession give the same value; a null output pointer fails.
    EXPECT_EQ(a, b);
    EXPECT_FALSE(ZepGetCpuInfo(nullptr));
}

TEST(ZepOs, SockRecvOnAClosedPeerFailsAndSockSendDeliversAll) {
    ASSERT_TRUE(ZepMemPoolInit(nullptr, ZepGlobalMemPool()));
    ZepRig rig;
    rig.Up();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string big(200000, 'q');
    // The peer reads everything while we send it.
    std::thread reader([&] {
        std::string got;
        char buf[65536];
        u32 n = 0;
        while (got.size() < big.size() && SockRecv(sv[1], buf, sizeof buf, &n)) got.append(buf, n);
        EXPECT_EQ(got, big);
    });
    EXPECT_TRUE(SockSend(sv[0], big.data(), static_cast<u32>(big.size()), TRUE));
    reader.join();
    SockClose(sv[0]);
    char c;
    u32 n = 0;
    rig.Begin();
    // With sv[0] closed, recv sees end of stream and sets no errno, so the receive fails and
    // prints errno 0.
    EXPECT_FALSE(SockRecv(sv[1], &c, 1, &n));
    EXPECT_EQ(rig.Take(), "Zep: sock receive error, errno 0\n");
    // A zero-length receive succeeds and reports 0 bytes.
    EXPECT_TRUE(SockRecv(sv[1], &c, 0, &n));
    EXPECT_EQ(n, 0u);
    SockClose(sv[1]);
    EXPECT_FALSE(SockSend(-1, "x", 1, TRUE));
    rig.Down();
    ZepMemPoolDestroyStacks(ZepGlobalMemPool());
}

TEST(ZepOs, LocalAddressesIncludeLoopback) {
    EXPECT_TRUE(ZepIsLocalAddr(htonl(INADDR_LOOPBACK)));
    EXPECT_FALSE(ZepIsLocalAddr(htonl(0xC0000201)));  // 192.0.2.1, documentation range
}

TEST(ZepOs, ModuleRegistryHoldsTwentyEntries) {
    // The test program itself is a loaded module under its own name.
    char dir[4096];
    ASSERT_GT(ZepGetModuleDir(dir, sizeof dir), 0u);
    EXPECT_EQ(dir[std::strlen(dir) - 1], '/');
    std::string self = program_invocation_short_name;
    int ok = 0;
    // Each registration of the program takes one of twenty slots; the twenty-first fails and
    // prints that the table is full at index 20.
    for (int i = 0; i < 20; ++i) ok += ZepRegistModule(self.c_str());
    EXPECT_EQ(ok, 20);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ZepRegistModule(self.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ahRegModule attr is full ,i :20\n"), std::string::npos);
    // A function linked into the program can be looked up while the program is registered.
    EXPECT_NE(ZepFindModuleSymbol("ZepMemShow"), nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(ZepUnRegistModule(self.c_str()));
    // A module that is not loaded cannot be registered.
    EXPECT_FALSE(ZepRegistModule("libnot-loaded-anywhere.dll"));
}

TEST(ZepOs, TelnetPromptIsAtMostTwentyOneCharacters) {
    EXPECT_TRUE(ZepSetTelePrompt("nexoplay"));
    EXPECT_STREQ(ZepGetTelePrompt(), "nexoplay");
    // A 22-character prompt is refused while an 8-character one is kept, and a null prompt is
    // refused too.
    EXPECT_FALSE(ZepSetTelePrompt("0123456789012345678901"));
    EXPECT_FALSE(ZepSetTelePrompt(nullptr));
}

TEST(ZepOs, LoopBufferKeepsRecordsAndRefusesWhenFull) {
    TZepLoopBuf* lb = nullptr;
    ASSERT_EQ(ZepLoopBufCreate(&lb, 100, 40), ZEP_LB_OK);
    // A first size of 30, below the 40 given with it, is refused with ZEP_LB_BADARG.
    EXPECT_EQ(ZepLoopBufCreate(&lb, 30, 40), ZEP_LB_BADARG);
    char rec[40];
    for (int i = 0; i < 3; ++i) {
        std::memset(rec, 'a' + i, sizeof rec);
        // Three 40-byte records, each filled with its own letter, fit before a fourth is refused.
        ASSERT_EQ(ZepLoopBufWrite(lb, rec, sizeof rec), ZEP_LB_OK) << i;
    }
    // The write position is past the ring and the reader is at its start.
    EXPECT_EQ(ZepLoopBufWrite(lb, rec, sizeof rec), ZEP_LB_FULL);
    char out[40];
    u32 n = 0;
    ASSERT_EQ(ZepLoopBufRead(lb, out, sizeof out, &n), ZEP_LB_OK);
    EXPECT_EQ(n, 40u);
    EXPECT_EQ(out[0], 'a');
    // The ring wraps; a record that would make the writer catch the reader is refused.
    EXPECT_EQ(ZepLoopBufWrite(lb, rec, 40), ZEP_LB_FULL);
    EXPECT_EQ(ZepLoopBufWrite(lb, rec, 39), ZEP_LB_OK);
    ASSERT_EQ(ZepLoopBufRead(lb, out, sizeof out, &n), ZEP_LB_OK);
    EXPECT_EQ(out[0], 'b');
    ASSERT_EQ(ZepLoopBufRead(lb, out, sizeof out, &n), ZEP_LB_OK);
    EXPECT_EQ(out[0], 'c');
    ASSERT_EQ(ZepLoopBufRead(lb, out, sizeof out, &n), ZEP_LB_OK);
    // The last record read is the 39-byte one and keeps its own length.
    EXPECT_EQ(n, 39u);
    // With every record read, the buffer reports ZEP_LB_EMPTY.
    EXPECT_EQ(ZepLoopBufRead(lb, out, sizeof out, &n), ZEP_LB_EMPTY);
    EXPECT_EQ(ZepLoopBufDestroy(lb), ZEP_LB_OK);
}

}  // namespace
