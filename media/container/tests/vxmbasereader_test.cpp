// The base reader over in-memory frames: timed delivery on a timer manager
// and clock of the test, pull delivery, play speed; and create-start-delete
// rounds on the real timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vxmbasereader.h"
#include "vxmfile/vxmtimer.h"
#include "testing/zeprig.h"

namespace {

// Shared test clock for the reader and its timer manager. ReaderTestTick hands it to both, so time
// moves only through Advance or a direct add. SetUp sets it back to 100000 before each test.
std::atomic<u32> g_readerNow{100000};
u32 ReaderTestTick() { return g_readerNow.load(); }

// A reader over frames held in memory: the frame time stamps are all it needs.
class CMemReader : public CVxmBaseFileReader {
public:
    // m_bytes holds one byte per frame and is sized from m_times. This works only because m_times
    // is declared before m_bytes and so is initialized first. m_bytes is never resized, so the
    // frame pointers handed out stay valid for the reader's life.
    CMemReader(std::vector<u32> times, CVxmTimerMgr* pTimer, TVxmTickFn pfnTick)
        : CVxmBaseFileReader(pTimer, pfnTick), m_times(std::move(times)), m_bytes(m_times.size()) {}
    // Close runs in the derived destructor, so it happens while m_times and m_bytes are still
    // alive.
    ~CMemReader() override { Close(); }

    // Goes straight to Open, so both open paths behave the same here.
    u16 CloudOpen(const char* szPath, TVxmFrameCallback pfn, void* pUser, ZepParam dwMode) override {
        return Open(szPath, pfn, pUser, dwMode);
    }
    // The path and mode are ignored. OpenLocked is called under the base's m_mtxLock, and reading
    // rewinds to frame 0, so a reopen starts over.
    u16 Open(const char*, TVxmFrameCallback pfn, void* pUser, ZepParam) override {
        std::lock_guard<std::mutex> lk(m_mtxLock);
        OpenLocked(pfn, pUser);
        m_pos = 0;
        return VXM_OK;
    }
    u16 GetFileInfo(TVxmFileInfo*) override { return VXM_OK; }
    // The comma operator stores a count of 1 and then returns VXM_OK.
    u16 GetStreamCount(u16* pw) override { return *pw = 1, VXM_OK; }
    u16 GetStreamInfo(u8, u16*, u32*, u32*) override { return VXM_OK; }
    u16 GetStreamProperty(u8, TVxmStreamProperty*) override { return VXM_OK; }
    // Refused while idle, which includes after Close as PauseResumeAndClose checks. Otherwise it
    // stops delivery and seeks to the first frame whose time is not below dwMs: with times
    // {0,40,80} and dwMs 50, m_pos becomes 2. dwTimed then picks timed delivery (1) or pull
    // delivery (0), as the tests use it.
    u16 SetStartPosition(u32 dwMs, u32 dwTimed, u32) override {
        std::lock_guard<std::mutex> lk(m_mtxLock);
        if (m_wState == VXM_STATE_IDLE) return VXM_ERR_NOT_POSITIONED;
        StopLocked();
        m_pos = 0;
        while (m_pos < m_times.size() && m_times[m_pos] < dwMs) ++m_pos;
        return StartDeliveryLocked(dwTimed);
    }
    // Gives 0 for an empty frame list rather than reading back() of an empty vector.
    u16 GetLastFrameTime(u64* p) override { return *p = m_times.empty() ? 0 : m_times.back(), VXM_OK; }

    // Reads the next time without advancing. The injected failure is checked before the end check,
    // so it wins at any index it names.
    u16 GetNextFrameTime(u32* pdwMs) override {
        if (m_pos == m_failTimeAt) return VXM_ERR_SAMPLE;
        if (m_pos >= m_times.size()) return VXM_ERR_END;
        *pdwMs = m_times[m_pos];
        return VXM_OK;
    }
    // Fills one 1-byte frame whose byte and id are its index (truncated to u8 for the byte). Only
    // frame 0 is a key frame. m_pos advances only on success, so a failed read leaves the position
    // where it was.
    u16 GetNextFrameData(TVxmFrameData* p) override {
        if (m_pos == m_failDataAt) return VXM_ERR_SAMPLE;
        if (m_pos >= m_times.size()) return VXM_ERR_END;
        m_bytes[m_pos] = static_cast<u8>(m_pos);
        p->m_byStreamNumber = 1;
        p->m_dwFrameId = static_cast<u32>(m_pos);
        p->m_dwKeyFrame = m_pos == 0;
        p->m_dwTimeStamp = m_times[m_pos];
        p->m_dwFrameSize = 1;
        p->m_pbyFrame = &m_bytes[m_pos];
        ++m_pos;
        return VXM_OK;
    }

    // Index at which the matching read fails with VXM_ERR_SAMPLE. SIZE_MAX means never, since
    // m_pos cannot reach it.
    size_t m_failTimeAt = SIZE_MAX;
    size_t m_failDataAt = SIZE_MAX;

private:
    std::vector<u32> m_times;
    std::vector<u8> m_bytes;
    size_t m_pos = 0;
};

// One callback as seen by the test. The frame pointer is kept so tests can check that two
// callbacks hand the same frame.
struct Delivery {
    u16 state;
    u32 time;
    u32 frameId;
    TVxmFrameData* frame;
};
// pUser is the fixture's got vector. p is dereferenced for every state, so each callback the tests
// trigger, including END and STOPPED, must carry a frame.
void Collect(void* pUser, u16 wState, u32 dwTime, TVxmFrameData* p) {
    static_cast<std::vector<Delivery>*>(pUser)->push_back({wState, dwTime, p->m_dwFrameId, p});
}

// What Asked returns when no timer is pending.
constexpr u32 kNoTimer = 0xFFFFFFFF;

class BaseReader : public testing::Test {
protected:
    void SetUp() override {
        rig.Up(false);
        g_readerNow = 100000;
        ASSERT_TRUE(timer.Init());
    }
    // The reader goes first, so its timers are deleted while the manager still exists. Only then
    // is the manager reset.
    void TearDown() override {
        reader.reset();
        timer.Reset();
        rig.Down();
    }
    // Each call replaces the reader on the same timer and clock. got is not cleared here, so
    // looping tests clear it themselves.
    void Make(std::vector<u32> times) {
        reader = std::make_unique<CMemReader>(std::move(times), &timer, &ReaderTestTick);
        ASSERT_EQ(reader->Open("mem.mp4", &Collect, &got, 0), VXM_OK);
    }
    // Carries out what the reader asked of the timer; the interval of the one
    // timer then pending, or kNoTimer.
    u32 Asked() {
        // Applies the add and delete commands the reader queued. The reader is expected to keep at
        // most one timer, and its interval is the wait it asked for.
        timer.ServeWake();
        EXPECT_LE(timer.Used(), 1u);
        return timer.Head() ? timer.Head()->dwInterval : kNoTimer;
    }
    // Moves the clock by ms and fires what is due.
    void Advance(u32 ms) {
        g_readerNow += ms;
        timer.FireDue(g_readerNow);
    }
    std::vector<u32> Ids() const {
        std::vector<u32> v;
        for (auto& d : got) v.push_back(d.frameId);
        return v;
    }

    ZepRig rig;
    CVxmTimerMgr timer{&ReaderTestTick};
    std::unique_ptr<CMemReader> reader;
    std::vector<Delivery> got;
};

// The frames are 40 ms apart. Mode 1 divides that wait and mode 2 multiplies it: 40/4 = 10, 40*2 =
// 80, and 40/3 = 13 after integer truncation. SetPlaySpeed returns the mode now in force.
TEST_F(BaseReader, TimedDeliveryAsksTheIntervalsOfEachSpeed) {
    struct {
        u16 mode;
        u32 factor;
        u32 asked;
    } cases[] = {{0, 1, 40}, {1, 4, 10}, {2, 2, 80}, {1, 3, 13}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " factor " << c.factor);
        got.clear();
        Make({0, 40, 80, 120});
        EXPECT_EQ(reader->SetPlaySpeed(c.mode, c.factor), c.mode);
        ASSERT_EQ(reader->SetStartPosition(0, 1, 0), VXM_OK);
        EXPECT_EQ(reader->State(), VXM_STATE_TIMED);
        // The first frame is due at once, so the first timer has interval 0.
        ASSERT_EQ(Asked(), 0u);
        Advance(0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].state, VXM_STATE_TIMED);
        EXPECT_EQ(Asked(), c.asked);
        Advance(c.asked);
        EXPECT_EQ(Ids(), (std::vector<u32>{0, 1}));
        EXPECT_EQ(Asked(), c.asked);
        reader.reset();
        timer.ServeWake();  // the deleted reader's timers go
        EXPECT_EQ(timer.Used(), 0u);
    }
}

// Mode 3 delivers all four frames in one firing. It then makes a fifth END callback that repeats
// frame 3's pointer, and asks for no timer.
TEST_F(BaseReader, NoWaitModeDeliversEverythingAtOnce) {
    Make({0, 40, 80, 120});
    EXPECT_EQ(reader->SetPlaySpeed(3, 8), 3);
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);
    EXPECT_EQ(Ids(), (std::vector<u32>{0, 1, 2, 3, 3}));
    EXPECT_EQ(got.back().state, VXM_STATE_END);
    EXPECT_EQ(got.back().frame, got[3].frame);
    EXPECT_EQ(Asked(), kNoTimer);
    EXPECT_EQ(reader->State(), VXM_STATE_END);
}

TEST_F(BaseReader, TimeGoingBackIsDeliveredAtOnceAndKeepsTheClock) {
    Make({0, 40, 30, 80});
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);
    EXPECT_EQ(Asked(), 40u);
    Advance(40);
    // 40, then 30 at once; 80 is 40 after the last frame in order, and the
    // clock stands at 40 ms of playing.
    EXPECT_EQ(Ids(), (std::vector<u32>{0, 1, 2}));
    // The next frame in order is 80, and the clock stands at 40, so the wait is 80 - 40 = 40.
    EXPECT_EQ(Asked(), 40u);
}

TEST_F(BaseReader, LateDeliveryCatchesUpWithoutATimer) {
    Make({0, 40, 80, 120, 160});
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);
    EXPECT_EQ(Asked(), 40u);
    // Frames 1 and 2 are past due and frame 3 falls within the catch-up window, so one firing
    // delivers all three. Only frame 4 needs a timer.
    g_readerNow += 118;  // the timer fires 78 ms late: 40 and 80 are overdue, 120 due within 5 ms
    timer.FireDue(g_readerNow);
    EXPECT_EQ(Ids(), (std::vector<u32>{0, 1, 2, 3}));
    EXPECT_EQ(Asked(), 42u);  // 160 is 42 ms ahead of the clock
}

// The last frame arrives as TIMED at 40 ms. A separate END callback then repeats it with frame id
// 1 and time 40, and no timer is left.
TEST_F(BaseReader, EndOfFileInTimedDeliveryCallsBackTwice) {
    Make({0, 40});
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);
    Asked();
    Advance(40);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].state, VXM_STATE_TIMED);
    EXPECT_EQ(got[2].state, VXM_STATE_END);
    EXPECT_EQ(got[2].frameId, 1u);
    EXPECT_EQ(got[2].time, 40u);
    EXPECT_EQ(Asked(), kNoTimer);
}

// A failing time read at index 1 shows as soon as frame 0 has gone out. A failing data read shows
// only when frame 1 falls due at 40. Either way delivery ends in STOPPED with no timer.
TEST_F(BaseReader, FailedReadEndsTimedDeliveryWithStateZero) {
    for (bool bFailData : {false, true}) {
        SCOPED_TRACE(bFailData ? "frame data" : "frame time");
        got.clear();
        Make({0, 40, 80});
        (bFailData ? reader->m_failDataAt : reader->m_failTimeAt) = 1;
        reader->SetStartPosition(0, 1, 0);
        Asked();
        Advance(0);
        if (bFailData) {
            EXPECT_EQ(Asked(), 40u);
            Advance(40);
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().state, VXM_STATE_STOPPED);
        EXPECT_EQ(reader->State(), VXM_STATE_STOPPED);
        EXPECT_EQ(Asked(), kNoTimer);
        reader.reset();
        timer.ServeWake();
    }
}

// Pull mode asks for no timer. The last frame comes with END. Every later call returns OK, writes
// the end-of-file log line, and hands back the same frame pointer.
TEST_F(BaseReader, PullDeliveryHandsTheLastFrameWithEndState) {
    Make({0, 40, 80});
    u16 wState = 99;
    TVxmFrameData* p = nullptr;
    ASSERT_EQ(reader->SetStartPosition(0, 0, 0), VXM_OK);
    EXPECT_EQ(reader->State(), VXM_STATE_PULL);
    for (u32 i = 0; i < 2; ++i) {
        ASSERT_EQ(reader->GetNextFrame(&wState, &p), VXM_OK);
        EXPECT_EQ(wState, VXM_STATE_PULL);
        EXPECT_EQ(u32{p->m_dwFrameId}, i);
    }
    ASSERT_EQ(reader->GetNextFrame(&wState, &p), VXM_OK);
    EXPECT_EQ(wState, VXM_STATE_END);
    EXPECT_EQ(u32{p->m_dwFrameId}, 2u);
    TVxmFrameData* const pLast = p;
    rig.Begin();
    ASSERT_EQ(reader->GetNextFrame(&wState, &p), VXM_OK);
    EXPECT_EQ(rig.Take(), "[vxmfileinterface]read to file end!\n");
    EXPECT_EQ(wState, VXM_STATE_END);
    EXPECT_EQ(p, pLast);
    EXPECT_EQ(u32{p->m_dwFrameId}, 2u);
    EXPECT_EQ(u32{p->m_dwTimeStamp}, 80u);
}

// A pull during timed delivery takes the next frame, id 1, and deletes the timer pending for it. A
// null state pointer is refused with VXM_ERR_PARAM.
TEST_F(BaseReader, PullTakesOverFromTimedDelivery) {
    Make({0, 40, 80});
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);
    EXPECT_EQ(Asked(), 40u);
    u16 wState;
    TVxmFrameData* p;
    ASSERT_EQ(reader->GetNextFrame(&wState, &p), VXM_OK);
    EXPECT_EQ(u32{p->m_dwFrameId}, 1u);
    EXPECT_EQ(Asked(), kNoTimer);  // the pending timer was deleted
    EXPECT_EQ(reader->GetNextFrame(nullptr, &p), VXM_ERR_PARAM);
}

TEST_F(BaseReader, SetPlaySpeedRules) {
    Make({0, 40});
    struct {
        u16 mode;
        u32 factor;
        u16 inForce;
    } cases[] = {{1, 1, 0}, {2, 1, 0}, {0, 8, 0}, {4, 8, 0}, {0xFFFF, 2, 0}, {1, 2, 1}, {2, 16, 2}, {3, 2, 3}};
    for (auto& c : cases) {
        EXPECT_EQ(reader->SetPlaySpeed(c.mode, c.factor), c.inForce) << c.mode << "," << c.factor;
        EXPECT_EQ(reader->SpeedMode(), c.inForce);
    }
    // Mode 0 from (0, 8) paces at factor 1.
    reader->SetPlaySpeed(0, 8);
    // Mode 0 paces at the file's own spacing: 40, not 40/8 or 40*8.
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);
    EXPECT_EQ(Asked(), 40u);
}

// Mode 1 with factor 0 is accepted, yet the wait stays at 40, so no division by zero takes place.
TEST_F(BaseReader, FasterWithFactorZeroDoesNotDivide) {
    Make({0, 40});
    EXPECT_EQ(reader->SetPlaySpeed(1, 0), 1);
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);
    EXPECT_EQ(Asked(), 40u);
}

// Resume on a reader that has just been opened starts timed delivery from frame 0. Pause stops it
// and drops the timer.
TEST_F(BaseReader, PauseResumeAndClose) {
    Make({0, 40, 80});
    EXPECT_EQ(reader->Resume(), VXM_OK);  // opened: plays from the next frame
    Asked();
    Advance(0);
    EXPECT_EQ(Asked(), 40u);
    EXPECT_EQ(reader->Pause(), VXM_OK);
    EXPECT_EQ(reader->State(), VXM_STATE_STOPPED);
    EXPECT_EQ(Asked(), kNoTimer);
    g_readerNow += 5000;
    EXPECT_EQ(reader->Resume(), VXM_OK);
    // The 5000 ms spent paused is not charged: frame 1 is due at once, and frame 2 then follows 40
    // later.
    EXPECT_EQ(Asked(), 0u);  // the clock restarts from the next frame
    Advance(0);
    EXPECT_EQ(Ids(), (std::vector<u32>{0, 1}));
    EXPECT_EQ(Asked(), 40u);
    EXPECT_EQ(reader->Close(), VXM_OK);
    EXPECT_EQ(reader->State(), VXM_STATE_IDLE);
    EXPECT_EQ(Asked(), kNoTimer);
    EXPECT_EQ(reader->Resume(), VXM_ERR_NOT_OPEN);
    // This refusal comes from CMemReader's own idle check, after Close.
    EXPECT_EQ(reader->SetStartPosition(0, 1, 0), VXM_ERR_NOT_POSITIONED);
}

TEST_F(BaseReader, MediaClockHoldsMillisecondsAfterHoursOfMedia) {
    // Five hours in: a 32-bit float clock no longer tells 1 ms steps apart.
    const u32 base = 5u * 3600u * 1000u;
    Make({base, base + 1, base + 2, base + 3, base + 43});
    reader->SetStartPosition(0, 1, 0);
    Asked();
    Advance(0);  // 0..3 at once: each wait is 1 ms or less
    EXPECT_EQ(Ids(), (std::vector<u32>{0, 1, 2, 3}));
    // 43 is frame 4's offset from the start frame (base + 43 - base), while the clock stands at 0
    // ms played.
    EXPECT_EQ(Asked(), 43u);  // a float clock loses the 1 ms steps and asks 40 or 44
}

// ---- on the real timer thread ----

void CountFrames(void* pUser, u16, u32, TVxmFrameData* p) {
    // Runs on the timer thread, hence the atomic add. Each frame adds its size of 1.
    static_cast<std::atomic<u32>*>(pUser)->fetch_add(p->m_dwFrameSize);
}

// 10000 rounds of create, start and delete on the shared file timer with the real tick. Every
// third round sleeps 0 ms to vary where deletion lands relative to firing. A nonzero count shows
// that some timers fired.
TEST(BaseReaderOnTimer, DeleteWhileTheTimerIsDueNeverTouchesFreedMemory) {
    ZepRig rig;
    rig.Up(false);
    ASSERT_TRUE(VxmTimerThreadStart());
    std::atomic<u32> frames{0};
    for (int i = 0; i < 10000; ++i) {
        // Frames 0-2 ms apart: the first timer is due at once, later ones
        // may be pending or firing when the reader goes.
        auto r = std::make_unique<CMemReader>(std::vector<u32>{0, 1, 2, 8, 9}, &VxmFileTimer(), &plat::TickCount32);
        ASSERT_EQ(r->Open("mem.mp4", &CountFrames, &frames, 0), VXM_OK);
        ASSERT_EQ(r->SetStartPosition(0, 1, 0), VXM_OK);
        if (i % 3 == 1) plat::SleepMs(0);
        r.reset();
    }
    EXPECT_GT(frames.load(), 0u);
    // One start was made, so one stop brings the count back down.
    VxmTimerThreadStop();
    rig.Down();
}

}  // namespace
