// The ASF file reader over the writer's recordings: the record-file header,
// pull delivery to the end, seeks through the simple index, and timed
// delivery on a timer manager of the test's own with a manual clock.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asfreadertest.h"
#include "asftestfile.h"

using namespace asftest;

namespace {

Bytes Payload(size_t n, u32 seed) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(seed * 13 + i * 7);
    return d;
}

// Video frames on stream 1 at the given times (a key frame every nGop).
std::vector<TSample> VideoAt(const std::vector<u32>& times, u32 nGop, size_t nSize = 600) {
    std::vector<TSample> v;
    for (size_t i = 0; i < times.size(); ++i)
        v.push_back({1, Payload(nSize + i % 7, static_cast<u32>(i)), nGop && i % nGop == 0, times[i]});
    return v;
}

std::vector<u32> Every(u32 dwStep, u32 n, u32 dwFrom = 0) {
    std::vector<u32> t;
    for (u32 i = 0; i < n; ++i) t.push_back(dwFrom + i * dwStep);
    return t;
}

// The manual clock of the timed-delivery tests.
std::atomic<u32> g_now{1000};
u32 ManualTick() { return g_now.load(); }

// What the frame callback saw.
struct TSeen {
    u16 state;
    u32 ms;
    u32 size;
    u32 at;  // the manual clock at the call
};

void OnFrame(void* pUser, u16 wState, u32 dwMs, TVxmFrameData* p) {
    static_cast<std::vector<TSeen>*>(pUser)->push_back({wState, dwMs, p->m_dwFrameSize, g_now.load()});
}

class AsfReader : public AsfFileTest {
protected:
    std::string Rec(const std::vector<TSample>& s, const char* name = "r.asf", TQejFileHeader* pHeader = nullptr,
                    bool bEnd = true) {
        const std::string path = dir / name;
        Record(path, {VideoStream(1, "VXH4", 320, 240)}, s, pHeader, bEnd);
        return path;
    }
};

// A timer manager that the test fires by hand on the manual clock.
class AsfReaderTimed : public AsfReader {
protected:
    void SetUp() override {
        AsfReader::SetUp();
        g_now = 1000;
        mgr = std::make_unique<CAsfTimerMgr>(&ManualTick);
        ASSERT_TRUE(mgr->Init());
        reader = std::make_unique<CVxvASFFileReader>(mgr.get(), &ManualTick);
    }
    void TearDown() override {
        reader.reset();
        mgr.reset();
        AsfReader::TearDown();
    }
    // Advances the clock to each timer and fires it, until nFrames
    // callbacks came or no timer is left; the waits asked, in order.
    std::vector<u32> Run(size_t nFrames) {
        std::vector<u32> waits;
        while (seen.size() < nFrames) {
            const u32 w = mgr->WaitTime(g_now);
            if (w == VXM_TIMER_WAIT_FOREVER) break;
            g_now += w;
            waits.push_back(w);
            mgr->FireDue(g_now);
        }
        return waits;
    }
    std::unique_ptr<CAsfTimerMgr> mgr;
    std::unique_ptr<CVxvASFFileReader> reader;
    std::vector<TSeen> seen;
};

TEST_F(AsfReader, CreateNewMakesTheReaderThatAnswers24BeforeTheLibraryAnd15WithoutAFile) {
    for (const char* path : {"/rec/a.asf", "/rec/b.ASF"}) {
        IVxmFileReader* p = nullptr;
        ASSERT_EQ(IVxmFileReader::CreateNew(path, &p), VXM_OK) << path;
        ASSERT_NE(dynamic_cast<CVxvASFFileReader*>(p), nullptr) << path;
        std::unique_ptr<IVxmFileReader> r(p);
        u16 n = 0;
        TVxmFrameData* f = nullptr;
        EXPECT_EQ(r->GetStreamCount(&n), ASF_ERR_NULL);
        EXPECT_EQ(r->GetNextFrame(&n, &f), ASF_ERR_NULL);
        EXPECT_EQ(r->Close(), ASF_OK);
        EXPECT_EQ(r->CloudOpen("cloud://x/a.asf", nullptr, nullptr, 0), ASF_ERR_INVALID_FILE);
        EXPECT_EQ(r->Open(nullptr, nullptr, nullptr, 0), ASF_ERR_NULL);
    }
    CVxvASFFileReader r;
    while (AsfLib().RefCount() > 0) asfcleanup();
    u16 n = 0;
    EXPECT_EQ(r.Open("/rec/a.asf", nullptr, nullptr, 0), ASF_ERR_NOT_STARTED);
    EXPECT_EQ(r.GetStreamCount(&n), ASF_ERR_NOT_STARTED);
    EXPECT_EQ(r.Close(), ASF_ERR_NOT_STARTED);
    EXPECT_STREQ(r.GetErrorText(ASF_ERR_NOT_STARTED), AsfErrorText(ASF_ERR_NOT_STARTED));
}

TEST_F(AsfReader, RecordFileHeaderOpensOnlyWithAPointerAndIsChecked) {
    TQejFileHeader h = RecordHeader(20);
    const std::string withHeader = Rec(VideoAt(Every(40, 10), 5), "h.asf", &h);
    const std::string plain = Rec(VideoAt(Every(40, 10), 5), "p.asf");
    const Bytes b = ReadBytes(withHeader);
    // Variants of the header file with one field changed.
    auto patched = [&](size_t at, std::vector<u8> v, const char* name) {
        Bytes c = b;
        std::copy(v.begin(), v.end(), c.begin() + static_cast<long>(at));
        WriteBytes(dir / name, c);
        return dir / name;
    };
    // The Header Extension Object renamed to a padding: a mandatory object is missing.
    const TLayout l = Layout(b, 32);
    const TObject* ext = l.Find(ASF_GUID_HEADER_EXTENSION);
    ASSERT_NE(ext, nullptr);
    const TVxvGUID& pad = AsfGuid(ASF_GUID_PADDING);
    std::vector<u8> padGuid(16);
    std::memcpy(padGuid.data(), &pad, 16);  // little-endian host: the file's byte order
    struct {
        std::string path;
        bool pointer;
        u16 code;
    } cases[] = {
        {withHeader, true, ASF_OK},
        {withHeader, false, ASF_ERR_INVALID_FILE},
        {plain, true, ASF_ERR_QEJ_FILE},
        {patched(0, {'Q', 'E', 'J', 'G'}, "magic.asf"), true, ASF_ERR_QEJ_FILE},
        {patched(4, {2, 0}, "version.asf"), true, ASF_ERR_QEJ_FILE},
        {patched(10, {4, 0}, "decoder.asf"), true, ASF_ERR_QEJ_FILE},
        {patched(ext->at, padGuid, "noext.asf"), true, ASF_ERR_INVALID_FILE},
        // An object, or the whole header, that claims more than there is.
        {patched(ext->at + 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, "objsize.asf"), true, ASF_ERR_INVALID_FILE},
        {patched(32 + 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, "headsize.asf"), true, ASF_ERR_INVALID_FILE},
    };
    for (const auto& c : cases) {
        CVxvASFFileReader r;
        TQejFileHeader got{};
        EXPECT_EQ(r.Open(c.path.c_str(), nullptr, nullptr, c.pointer ? reinterpret_cast<ZepParam>(&got) : 0), c.code)
            << c.path << " " << c.pointer;
        if (c.code != ASF_OK) continue;
        EXPECT_EQ(std::memcmp(got.m_achMagic, "QEJF", 4), 0);
        EXPECT_EQ(got.m_wHeaderLength, 32);
        EXPECT_EQ(got.m_wExtensionLength, 20);
        EXPECT_EQ(std::memcmp(got.m_abyExtension, h.m_abyExtension, 20), 0);
        u16 wState = 0;
        EXPECT_EQ(PullAll(r, &wState).size(), 10u);
        EXPECT_EQ(wState, VXM_STATE_END);
    }
}

TEST_F(AsfReader, LastFrameComesWithState2AndAgainWithTheSameRecord) {
    const std::vector<TSample> s = VideoAt(Every(40, 5), 5);
    CVxvASFFileReader r;
    ASSERT_EQ(r.Open(Rec(s).c_str(), nullptr, nullptr, 0), 0);
    ASSERT_EQ(r.SetStartPosition(0, 0, 0), 0);
    u16 wState = 0;
    TVxmFrameData* f = nullptr;
    for (size_t i = 0; i < s.size(); ++i) {
        ASSERT_EQ(r.GetNextFrame(&wState, &f), 0) << i;
        EXPECT_EQ(u32{f->m_dwTimeStamp}, s[i].ms);
        EXPECT_TRUE(Bytes(f->m_pbyFrame, f->m_pbyFrame + f->m_dwFrameSize) == s[i].data) << i;
        EXPECT_EQ(wState, i + 1 < s.size() ? VXM_STATE_PULL : VXM_STATE_END) << i;
    }
    TVxmFrameData* again = nullptr;
    ASSERT_EQ(r.GetNextFrame(&wState, &again), 0);
    EXPECT_EQ(wState, VXM_STATE_END);
    EXPECT_EQ(again, f);
    EXPECT_EQ(u32{again->m_dwTimeStamp}, s.back().ms);
    // The last frame time is that of the frame at the send duration, which
    // the writer keeps 40 ms short of the play duration.
    u64 qwLast = 0;
    EXPECT_EQ(r.GetLastFrameTime(&qwLast), 0);
    EXPECT_EQ(qwLast, s[s.size() - 2].ms);
}

TEST_F(AsfReader, SeeksStartWhereTheIndexAndTheModeSay) {
    // 10 s at 25 frames per second, a key frame every 50 frames (2 s).
    const std::vector<TSample> s = VideoAt(Every(40, 250), 50, 3000);
    const std::string indexed = Rec(s, "i.asf");
    // The same file without its index, and a recording never ended.
    const TLayout l = Layout(ReadBytes(indexed));
    Bytes cut = ReadBytes(indexed);
    cut.resize(l.qwDataAt + l.qwDataSize);
    WriteBytes(dir / "noindex.asf", cut);
    const std::string broadcast = Rec(s, "b.asf", nullptr, false);
    struct {
        std::string path;
        u32 ms, key;
        u32 first;  // time of the first frame
    } cases[] = {
        {indexed, 60000, 0, 0},     // beyond the play duration: the beginning
        {indexed, 5010, 0, 5040},   // exact: the first frame at or after the time
        {indexed, 5000, 0, 5000},
        {indexed, 5000, 1, 4000},   // key frame: the one before the time
        {dir / "noindex.asf", 5010, 0, 5040},
        {dir / "noindex.asf", 5000, 1, 0},  // no index: the first packet
        {broadcast, 5000, 1, 0},
    };
    for (const auto& c : cases) {
        CVxvASFFileReader r;
        ASSERT_EQ(r.Open(c.path.c_str(), nullptr, nullptr, 0), 0) << c.path;
        ASSERT_EQ(r.SetStartPosition(c.ms, 0, c.key), 0) << c.path << " " << c.ms;
        u16 wState = 0;
        TVxmFrameData* f = nullptr;
        ASSERT_EQ(r.GetNextFrame(&wState, &f), 0);
        EXPECT_EQ(u32{f->m_dwTimeStamp}, c.first) << c.path << " " << c.ms << " " << c.key;
        if (c.key && c.first) {
            EXPECT_EQ(u32{f->m_dwKeyFrame}, 1u);
        }
        EXPECT_EQ(wState, VXM_STATE_PULL);
    }
}

TEST_F(AsfReader, KeyFrameSeekStaysBoundedWithoutKeyFramesOrStream2) {
    // 40 s with one key frame at the start, on stream 1 alone; every index
    // entry is made to point at packet 1, behind the key frame.
    const std::string path = Rec(VideoAt(Every(40, 1000), 100000, 200));
    Bytes b = ReadBytes(path);
    const TLayout l = Layout(b);
    const size_t index = l.qwDataAt + l.qwDataSize;
    ASSERT_EQ(GuidAt(b, index), AsfGuid(ASF_GUID_SIMPLE_INDEX));
    const u32 n = static_cast<u32>(Le(b, index + 52, 4));
    ASSERT_GE(n, 30u);
    for (u32 i = 0; i < n; ++i) {
        const size_t at = index + 56 + 6 * i;
        b[at] = 1;
        b[at + 1] = b[at + 2] = b[at + 3] = 0;
    }
    WriteBytes(path, b);
    CVxvASFFileReader r;
    ASSERT_EQ(r.Open(path.c_str(), nullptr, nullptr, 0), 0);
    ASSERT_EQ(r.SetStartPosition(30000, 0, 1), 0);
    u16 wState = 0;
    TVxmFrameData* f = nullptr;
    ASSERT_EQ(r.GetNextFrame(&wState, &f), 0);
    // It gave up at the frame it had reached instead of searching for ever.
    EXPECT_EQ(u32{f->m_dwTimeStamp}, 30040u);
    EXPECT_EQ(u32{f->m_dwKeyFrame}, 0u);
}

TEST_F(AsfReaderTimed, WaitsFollowTheFramesAndTheSpeedMode) {
    const std::string path = Rec(VideoAt(Every(40, 12), 6));
    struct {
        u16 mode;
        u32 factor;
        u32 wait;
    } cases[] = {{VXM_SPEED_NORMAL, 1, 40}, {VXM_SPEED_FASTER, 2, 20}, {VXM_SPEED_SLOWER, 2, 80},
                 {VXM_SPEED_NO_WAIT, 2, 0}};
    for (const auto& c : cases) {
        seen.clear();
        ASSERT_EQ(reader->Open(path.c_str(), &OnFrame, &seen, 0), 0);
        reader->SetPlaySpeed(c.mode, c.factor);
        ASSERT_EQ(reader->SetStartPosition(0, 1, 0), 0);
        const std::vector<u32> waits = Run(13);
        // The first timer is at once; then one wait per frame, or none.
        ASSERT_EQ(seen.size(), 13u) << c.mode;  // 12 frames and the end
        EXPECT_EQ(seen.back().state, VXM_STATE_END);
        ASSERT_FALSE(waits.empty());
        EXPECT_EQ(waits.size(), c.wait ? 12u : 1u) << c.mode;
        for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], c.wait) << c.mode << " " << i;
        for (size_t i = 0; i < 12; ++i) EXPECT_EQ(seen[i].ms, 40 * i);
        EXPECT_EQ(reader->State(), VXM_STATE_END);
    }
}

TEST_F(AsfReaderTimed, GapOf3sIsFilledWithEmptyFramesAndOf6sIsNotWaitedFor) {
    std::vector<u32> t = {0, 40, 3040, 3080, 9080, 9120};
    ASSERT_EQ(reader->Open(Rec(VideoAt(t, 1)).c_str(), &OnFrame, &seen, 0), 0);
    ASSERT_EQ(reader->SetStartPosition(0, 1, 0), 0);
    Run(200);
    std::vector<TSeen> frames, empty;
    for (const TSeen& s : seen) (s.size ? frames : empty).push_back(s);
    ASSERT_EQ(frames.size(), 7u);  // six frames and the end again
    // The 3 s gap: 40 ms first, then empty frames every 40 ms, 40 ms apart
    // in time stamp, until less than 41 ms is owed; those last 40 ms are
    // not waited for.
    ASSERT_EQ(empty.size(), 73u);
    for (size_t i = 0; i < empty.size(); ++i) {
        EXPECT_EQ(empty[i].ms, 80 + 40 * i) << i;
        EXPECT_EQ(empty[i].at - frames[1].at, 40 + 40 * i) << i;
    }
    EXPECT_EQ(frames[2].ms, 3040u);
    EXPECT_EQ(frames[2].at - frames[1].at, 2960u);
    // The 6 s gap: the next frame at once.
    EXPECT_EQ(frames[4].ms, 9080u);
    EXPECT_EQ(frames[4].at, frames[3].at);
}

TEST_F(AsfReaderTimed, PauseThenResumeContinuesFromThePausedFrame) {
    ASSERT_EQ(reader->Open(Rec(VideoAt(Every(40, 10), 5)).c_str(), &OnFrame, &seen, 0), 0);
    ASSERT_EQ(reader->SetStartPosition(0, 1, 0), 0);
    Run(4);
    ASSERT_EQ(seen.size(), 4u);
    ASSERT_EQ(reader->Pause(), 0);
    EXPECT_EQ(mgr->Used(), 0u);
    g_now += 10000;
    ASSERT_EQ(reader->Resume(), 0);
    Run(11);
    ASSERT_EQ(seen.size(), 11u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(seen[i].ms, 40 * i) << i;
    EXPECT_EQ(seen[5].at - seen[4].at, 40u);
}

TEST_F(AsfReaderTimed, StartWhileDeliveringKeepsOneTimerChain) {
    ASSERT_EQ(reader->Open(Rec(VideoAt(Every(40, 50), 5)).c_str(), &OnFrame, &seen, 0), 0);
    ASSERT_EQ(reader->SetStartPosition(0, 1, 0), 0);
    Run(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(reader->SetStartPosition(400, 1, 0), 0);
        EXPECT_EQ(mgr->Used(), 1u);
        ASSERT_EQ(reader->Stop(), 0);  // the start set the stop flag: the stop still drops the chain
        EXPECT_EQ(mgr->Used(), 0u);
    }
    EXPECT_EQ(mgr->Used(), 0u);
    ASSERT_EQ(reader->SetStartPosition(400, 1, 0), 0);
    ASSERT_EQ(reader->SetStartPosition(400, 1, 0), 0);
    EXPECT_EQ(mgr->Used(), 1u);
    seen.clear();
    Run(5);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i].ms, 400 + 40 * i) << i;
}

// On the library's own timer thread: a reader deleted while its timer is
// armed gets no callback afterwards (the sanitizer build sees a late one).
std::atomic<int> g_calls{0};
void Count(void*, u16, u32, TVxmFrameData*) { ++g_calls; }

TEST_F(AsfReader, DeletedWhileItsTimerIsArmedRunsNoCallback) {
    const std::string path = Rec(VideoAt(Every(5, 400), 10));
    for (int round = 0; round < 5; ++round) {
        auto r = std::make_unique<CVxvASFFileReader>();
        ASSERT_EQ(r->Open(path.c_str(), &Count, nullptr, 0), 0);
        g_calls = 0;
        ASSERT_EQ(r->SetStartPosition(0, 1, 0), 0);
        for (int i = 0; i < 200 && g_calls < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(g_calls.load(), 1);
        r.reset();
        const int n = g_calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(g_calls.load(), n);
        EXPECT_EQ(AsfTimer().Used(), 0u);
    }
}

}  // namespace
