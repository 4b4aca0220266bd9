// Status moves of a decoder stream: what each operation does in each status.
#include "vdharness.h"

using namespace vdtest;

namespace {

// Adds nothing to StreamFixture; the status tests only get a suite name of their own.
class StatusTest : public StreamFixture {};

// Brings a fresh stream into the named status.
void Reach(CVDStream* s, int status) {
    // Each status is reached through the ones before it, so PAUSED runs Open, StartVideoDec and
    // PauseVideoDec in that order, and a value past STARTED also ends in PAUSED. A fatal failure
    // here returns from Reach only, so the caller's GetStatus check is what stops the row.
    if (status == VD_ST_CREATED) return;
    ASSERT_EQ(s->Open(1 << 20), 0);
    if (status == VD_ST_OPENED) return;
    ASSERT_EQ(s->StartVideoDec(), 0);
    if (status == VD_ST_STARTED) return;
    ASSERT_EQ(s->PauseVideoDec(), 0);
}

// One row of the table: the status before, the operation's name, the code it must return and the
// status it must leave.
struct Move {
    int from;
    const char* op;
    int result;
    int to;
};

TEST_F(StatusTest, EveryOperationInEveryStableStatus) {
    // Seven operations in each of four statuses, 28 rows. Stop answers 0 without a move from
    // CREATED and OPENED, Close answers 0 from CREATED, Delete succeeds only from CREATED, and
    // every refused operation leaves the status as it was.
    const std::vector<Move> moves = {
        {VD_ST_CREATED, "Open", 0, VD_ST_OPENED},
        {VD_ST_CREATED, "Start", VD_ERR_STATUS, VD_ST_CREATED},
        {VD_ST_CREATED, "Stop", 0, VD_ST_CREATED},
        {VD_ST_CREATED, "Pause", VD_ERR_STATUS, VD_ST_CREATED},
        {VD_ST_CREATED, "Resume", VD_ERR_STATUS, VD_ST_CREATED},
        {VD_ST_CREATED, "Close", 0, VD_ST_CREATED},
        {VD_ST_CREATED, "Delete", 0, VD_ST_NONE},
        {VD_ST_OPENED, "Open", VD_ERR_STATUS, VD_ST_OPENED},
        {VD_ST_OPENED, "Start", 0, VD_ST_STARTED},
        {VD_ST_OPENED, "Stop", 0, VD_ST_OPENED},
        {VD_ST_OPENED, "Pause", VD_ERR_STATUS, VD_ST_OPENED},
        {VD_ST_OPENED, "Resume", VD_ERR_STATUS, VD_ST_OPENED},
        {VD_ST_OPENED, "Close", 0, VD_ST_CREATED},
        {VD_ST_OPENED, "Delete", VD_ERR_STATUS, VD_ST_OPENED},
        {VD_ST_STARTED, "Open", VD_ERR_STATUS, VD_ST_STARTED},
        {VD_ST_STARTED, "Start", VD_ERR_STATUS, VD_ST_STARTED},
        {VD_ST_STARTED, "Stop", 0, VD_ST_OPENED},
        {VD_ST_STARTED, "Pause", 0, VD_ST_PAUSED},
        {VD_ST_STARTED, "Resume", VD_ERR_STATUS, VD_ST_STARTED},
        {VD_ST_STARTED, "Close", VD_ERR_STATUS, VD_ST_STARTED},
        {VD_ST_STARTED, "Delete", VD_ERR_STATUS, VD_ST_STARTED},
        {VD_ST_PAUSED, "Open", VD_ERR_STATUS, VD_ST_PAUSED},
        {VD_ST_PAUSED, "Start", VD_ERR_STATUS, VD_ST_PAUSED},
        {VD_ST_PAUSED, "Stop", 0, VD_ST_OPENED},
        {VD_ST_PAUSED, "Pause", VD_ERR_STATUS, VD_ST_PAUSED},
        {VD_ST_PAUSED, "Resume", 0, VD_ST_STARTED},
        {VD_ST_PAUSED, "Close", VD_ERR_STATUS, VD_ST_PAUSED},
        {VD_ST_PAUSED, "Delete", VD_ERR_STATUS, VD_ST_PAUSED},
    };
    // Every row gets a fresh stream, so no row depends on what an earlier one left behind.
    for (const Move& m : moves) {
        SCOPED_TRACE(std::string(m.op) + " from " + std::to_string(m.from));
        int p = -1;
        ASSERT_EQ(VXVD_Create(&p, 0), 0);
        CVDStream* s = nullptr;
        ASSERT_EQ(VXVD_GetStream(p, &s), 0);
        Reach(s, m.from);
        ASSERT_EQ(s->GetStatus(), m.from);
        // r stays -1 if the name matches none of the seven operations below.
        const std::string op = m.op;
        int r = -1;
        if (op == "Open") r = s->Open(1 << 20);
        if (op == "Start") r = s->StartVideoDec();
        if (op == "Stop") r = s->StopVideoDec();
        if (op == "Pause") r = s->PauseVideoDec();
        if (op == "Resume") r = s->ResumeVideoDec();
        if (op == "Close") r = s->Close();
        if (op == "Delete") r = s->Delete();
        EXPECT_EQ(r, m.result);
        EXPECT_EQ(s->GetStatus(), m.to);
        // Back to nothing for the next row.
        s->StopVideoDec();
        s->Close();
        s->Delete();
        ASSERT_EQ(s->GetStatus(), VD_ST_NONE);
    }
}

// A notice comes once per stop from a running status, whether or not a picture was shown, and
// never from a stop that finds the stream already stopped.
TEST_F(StatusTest, EachStopSendsOneEndOfStreamNotice) {
    Start(0);
    ASSERT_EQ(Feed(1, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 1; }));
    ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);  // from PAUSED through stopping
    EXPECT_EQ(stream->GetStatus(), VD_ST_OPENED);
    // rec.Count(-1) is the number of notices recorded so far.
    EXPECT_EQ(rec.Count(-1), 1);
    EXPECT_EQ(VXVD_StopVideoDec(port), 0);  // already stopped: no notice
    EXPECT_EQ(rec.Count(-1), 1);
    // A start followed at once by a stop, with no frame fed, still gives a notice.
    ASSERT_EQ(VXVD_StartVideoDec(port), 0);
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    EXPECT_EQ(rec.Count(-1), 2);
    std::lock_guard<std::mutex> g(rec.mx);
    ASSERT_EQ(rec.userEnds.size(), 2u);
    // Each notice carries the user pointer registered for the stream, &rec, in the third place and
    // zeros elsewhere.
    for (const auto& args : rec.userEnds)
        EXPECT_EQ(args, (std::vector<uintptr_t>{0, 0, reinterpret_cast<uintptr_t>(&rec), 0}));
    // No picture came with the notices.
    EXPECT_EQ(rec.displayIds, std::vector<u32>{1});
}

// Stop waits no longer than the 300 ms status limit for the thread, which sits in the picture
// callback; the bounds leave room for timer slack.
TEST_F(StatusTest, AThreadStuckInACallbackMakesStopAnswer1031) {
    VXVD_SetStatusWaitLimit(300);
    Start(0);
    Gate gate;
    // The hook runs inside the picture callback, so the decode thread stays there until the gate
    // opens.
    rec.onPicture = [&] { gate.Wait(); };
    ASSERT_EQ(Feed(1, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VXVD_StopVideoDec(port), VD_ERR_TIMEOUT);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(stream->GetStatus(), VD_ST_STOPPING);  // the transitional value stays
    // Once released, the thread finishes the stop by itself: no further call is made before OPENED
    // is reached.
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return stream->GetStatus() == VD_ST_OPENED; }));
}

// A timed-out Create leaves p untouched and keeps its entry, 0 in a fresh table, in CREATING, so
// the next Create gets entry 1; the late creation still ends in CREATED.
TEST_F(StatusTest, ABlockingFactoryMakesCreateAnswer1031) {
    VXVD_SetStatusWaitLimit(300);
    Gate gate;
    script.onFactory = [&] { gate.Wait(); };
    int p = -1;
    EXPECT_EQ(VXVD_Create(&p, 0), VD_ERR_TIMEOUT);
    EXPECT_EQ(p, -1);
    CVDStream* s = nullptr;
    ASSERT_EQ(VXVD_GetStream(0, &s), 0);
    EXPECT_EQ(s->GetStatus(), VD_ST_CREATING);
    // The busy entry is not handed out again.
    {
        std::lock_guard<std::mutex> g(script.mx);
        // The hook captures the local gate by reference, so it is cleared before the gate goes out
        // of scope, and before the second Create so that its factory call does not block.
        script.onFactory = nullptr;
    }
    int p2 = -1;
    ASSERT_EQ(VXVD_Create(&p2, 0), 0);
    EXPECT_EQ(p2, 1);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return s->GetStatus() == VD_ST_CREATED; }));
}

}  // namespace

namespace {

// A Delete whose thread does not end within the limit answers a timeout, leaves the entry in
// EXITING and keeps it out of reuse, even after the thread has ended.
TEST_F(StatusTest, DeleteReportsAThreadThatDoesNotEndAndKeepsTheEntryOut) {
    VXVD_SetStatusWaitLimit(300);
    int p = -1;
    ASSERT_EQ(VXVD_Create(&p, 0), 0);
    CVDStream* s = nullptr;
    ASSERT_EQ(VXVD_GetStream(p, &s), 0);
    ASSERT_EQ(s->Open(1 << 20), 0);
    ASSERT_EQ(s->StartVideoDec(), 0);
    ASSERT_EQ(VXVD_SetRenderMode(p, 0), 0);
    Frame f(1, 0);
    ASSERT_EQ(s->InputAFrame(&f.raw), 0);  // the first frame makes the codec
    // The stream needs a decoder of the scripted library, so that Delete has one to destroy and
    // can block on it.
    ASSERT_TRUE(WaitUntil([&] { return script.CallCount() == 1; }));
    ASSERT_EQ(s->StopVideoDec(), 0);
    ASSERT_EQ(s->Close(), 0);
    Gate gate;
    {
        std::lock_guard<std::mutex> g(script.mx);
        // Delete's wait for its thread runs into this hook, so the thread does not end within 300
        // ms.
        script.onDestroy = [&] { gate.Wait(); };
    }
    EXPECT_EQ(s->Delete(), VD_ERR_TIMEOUT);
    EXPECT_EQ(s->GetStatus(), VD_ST_EXITING);
    int p2 = -1;
    ASSERT_EQ(VXVD_Create(&p2, 0), 0);
    EXPECT_NE(p2, p);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !s->ThreadRunning(); }));
    // Nothing brings the entry back: EXITING stays after the thread has gone.
    EXPECT_EQ(s->GetStatus(), VD_ST_EXITING);
    std::lock_guard<std::mutex> g(script.mx);
    // Cleared under the lock before the local gate it refers to goes out of scope.
    script.onDestroy = nullptr;
}

}  // namespace
