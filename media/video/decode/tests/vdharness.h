#pragma once
// Test support: a scripted codec, a codec factory that hands it out, the
// player front's callbacks recording what they see, and a started stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <array>
#include <unistd.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/wait.h"
#include "vdclock.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

// Reads the fields the tests check.
struct VDStreamProbe {
    static int DecodeType(CVDStream* s) { return s->m_nDecodeType; }
    static u32 TsRate(CVDStream* s) { return s->m_dwTsRate; }
    static int RenderMode(CVDStream* s) { return s->m_nRenderMode; }
    static void* PDecUser(CVDStream* s) { return s->m_pDecUser; }
    static CVDVideoLoopBuf* LoopBuf(CVDStream* s) { return &s->m_LoopBuf; }
    // The receive-state path sets it in the product; tests set it directly.
    static void SetLoopBufMax(CVDStream* s, u32 v) { s->m_dwLoopBufMax = v; }
    static u32 LoopBufSize(CVDStream* s) { return s->m_dwLoopBufSize; }
    static u32 ExpectedDelay(CVDStream* s) { return s->m_dwExpectedDelay; }
    static TVxvDecStatisEx& Statis(CVDStream* s) { return s->m_tStatis; }
    static u32 LoopBufMax(CVDStream* s) { return s->m_dwLoopBufMax; }
    static void SetExpectedDelay(CVDStream* s, u32 v) { s->m_dwExpectedDelay = v; }
    static void SetMrtcMode(CVDStream* s, int v) { s->m_bMrtcMode = v; }
    static void SetDecodeDelay(CVDStream* s, u32 v) { s->m_dwDecodeDelay = v; }
    // The last shown picture, as CalcFrameDelay reads it.
    static void SetLastShown(CVDStream* s, u32 id, u64 mediaTs) {
        s->m_dwLastRenderedId = id;
        s->m_qwLastMediaTs = mediaTs;
    }
    static u32 Hold1(CVDStream* s) { return s->m_dwHold1; }
    static u32 Hold2(CVDStream* s) { return s->m_dwHold2; }
    static void SetHolds(CVDStream* s, u32 h1, u32 h2) {
        s->m_dwHold1 = h1;
        s->m_dwHold2 = h2;
    }
    static u32 Drop4(CVDStream* s) { return s->m_dwDrop4; }
    static u32 Drop2(CVDStream* s) { return s->m_dwDrop2; }
    static i64 PlayTimeAdjust(CVDStream* s) { return s->m_llPlayTimeAdjust; }
    static u64 RenderStart(CVDStream* s) { return s->m_qwRenderStartSys; }
    static void SetRenderStart(CVDStream* s, u64 v) { s->m_qwRenderStartSys = v; }
    static void SetSpeedApplied(CVDStream* s, i32 v) {
        CAutoLock lk(&s->m_cs);
        s->m_nPlaySpeed = s->m_nPlaySpeedApplied = v;
    }
    static i64 CalcFrameDelay(CVDStream* s, const __tVXFrameInfo& f) {
        CAutoLock lk(&s->m_cs);
        return s->CalcFrameDelay(&f);
    }
    static i64 CalcMRtcFrameDelay(CVDStream* s, const __tVXFrameInfo& f) {
        CAutoLock lk(&s->m_cs);
        return s->CalcMRtcFrameDelay(&f);
    }
    static int DecCallBack(CVDStream* s, __tVXFrameInfo* f) { return s->DecCallBack(f); }
    static void SetKeyFrameInterval(CVDStream* s, u32 v) {
        CAutoLock lk(&s->m_cs);
        s->m_dwKeyFrameInterval = v;
    }
};

namespace vdtest {

// A DRM class folder with the cards given: name, PCI vendor, boot_vga.
class FakeDrm {
public:
    using Card = std::array<const char*, 3>;
    explicit FakeDrm(const std::vector<Card>& cards)
        : m_root(std::filesystem::temp_directory_path() / ("vddrm_" + std::to_string(getpid()) + "_" + std::to_string(++s_n))) {
        std::filesystem::create_directories(m_root);
        for (const Card& c : cards) {
            const std::filesystem::path dev = m_root / c[0] / "device";
            std::filesystem::create_directories(dev);
            std::ofstream(dev / "vendor") << c[1] << "\n";
            std::ofstream(dev / "device") << "0x1234\n";
            std::ofstream(dev / "boot_vga") << c[2] << "\n";
            // Connectors sit beside their card and are no adapters.
            std::filesystem::create_directories(m_root / (std::string(c[0]) + "-HDMI-A-1"));
        }
    }
    ~FakeDrm() { std::filesystem::remove_all(m_root); }
    const char* Root() const { return m_root.c_str(); }

private:
    static inline int s_n = 0;
    std::filesystem::path m_root;
};


// A clock that moves only when told or slept on: a sleep of n ms moves it
// by n at once (with a short real pause, so that waiting threads do not
// spin). Installed as the decoder module's clock for one test.
class ManualClock final : public IVDClock {
public:
    explicit ManualClock(u64 start = 1000000) : m_now(start) { VDSetClock(this); }
    ~ManualClock() override { VDSetClock(nullptr); }
    u64 Now() override { return m_now.load(); }
    void Sleep(u32 ms, CVDWake*) override {
        m_now += ms;
        {
            std::lock_guard<std::mutex> g(m_mx);
            m_sleeps.push_back(ms);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void Advance(u64 ms) { m_now += ms; }
    std::vector<u32> Sleeps() {
        std::lock_guard<std::mutex> g(m_mx);
        return m_sleeps;
    }

private:
    std::atomic<u64> m_now;
    std::mutex m_mx;
    std::vector<u32> m_sleeps;
};

using rig::WaitUntil;

// A gate a callback or a codec waits at until the test opens it.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> g(m_mx);
        m_cv.wait(g, [&] { return m_open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> g(m_mx);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_open = false;
};

// What a scripted codec was asked to do.
struct DecodeCall {
    u32 id;
    u8 kind;
    u32 flags;
    int codec;  // serial number of the codec object
};

// Shared by all codecs of one test: the script and the record.
struct Script {
    std::mutex mx;
    std::vector<DecodeCall> calls;
    std::deque<int> results;     // answers of VideoDecodeProcess, 0 once empty
    int hwFactoryResult = 0;     // factory answer for decode types 1 and 3
    int hwCreated = 0, swCreated = 0, serial = 0;
    int latency = 0;             // pictures held back before output
    int surfaceStatis = 0;
    std::function<void()> onFactory;  // runs inside the factory (may block)
    std::function<void()> onDestroy;  // runs inside a codec's destructor (may block)

    std::vector<DecodeCall> Calls() {
        std::lock_guard<std::mutex> g(mx);
        return calls;
    }
    size_t CallCount() {
        std::lock_guard<std::mutex> g(mx);
        return calls.size();
    }
};

// A codec whose answers follow the script. Every decoded frame without the
// 0x10 flag becomes one picture carrying the frame's id; with latency n the
// first n pictures are only given out by a drain.
class ScriptCodec : public CVxBaseCodec {
public:
    // Made by the factory under the script's lock.
    ScriptCodec(Script* s, int kind) : m_s(s), m_serial(++s->serial) { m_nKind = kind; }
    ~ScriptCodec() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(m_s->mx);
            hook = m_s->onDestroy;
        }
        if (hook) hook();
    }
    int VideoDecodeProcess(tagRawData* f, u32 flags) override {
        std::lock_guard<std::mutex> g(m_s->mx);
        m_s->calls.push_back({f->m_dwFrameId, VDKind(*f), flags, m_serial});
        int r = 0;
        if (!m_s->results.empty()) {
            r = m_s->results.front();
            m_s->results.pop_front();
        }
        if (r == 0 && !(flags & 0x10))
            m_pending.push_back({f->m_dwFrameId, f->m_dwTimeStamp, f->m_qwRawTimeStamp, VDFrameRate(*f)});
        return r;
    }
    int GetOutputFrame(int type, __tVXFrameInfo* out) override {
        std::lock_guard<std::mutex> g(m_s->mx);
        const bool ready = m_pending.size() > static_cast<size_t>(m_s->latency);
        switch (type) {
            case 2:
                if (!ready) return VD_ERR_NO_PICTURE;
                Fill(out, m_pending.front());
                return 0;
            case 1:
            case 4:
                if (!m_pending.empty()) m_pending.pop_front();
                return 0;
            case 3:
                if (m_pending.empty()) return VD_ERR_NO_PICTURE;
                Fill(out, m_pending.front());
                m_pending.pop_front();
                return 0;
            default:
                return VD_ERR_NO_PICTURE;
        }
    }
    int ShowSurfaceStatis() override {
        std::lock_guard<std::mutex> g(m_s->mx);
        ++m_s->surfaceStatis;
        return 0;
    }

private:
    struct Pending {
        u32 id, ts;
        u64 rawTs;
        u8 rate;
    };
    void Fill(__tVXFrameInfo* out, const Pending& p) {
        *out = {};
        out->m_pData = m_pic;
        out->m_dwLength = sizeof(m_pic);
        out->m_dwFrameId = p.id;
        out->m_qwNetTimeStamp = p.ts;
        out->m_qwMediaTimeStamp = p.rawTs;
        out->video.m_wFrameRate = p.rate;
        out->m_dwFrameType = 112;
    }
    Script* m_s;
    int m_serial = 0;
    std::deque<Pending> m_pending;
    u8 m_pic[16] = {};
};

inline void InstallScript(Script* s) {
    SetVideoCodecMaker([s](int, int type, std::unique_ptr<CVxBaseCodec>* out) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(s->mx);
            hook = s->onFactory;
        }
        if (hook) hook();
        std::lock_guard<std::mutex> g(s->mx);
        if (type == 0) {
            ++s->swCreated;
        } else {
            if (s->hwFactoryResult) return s->hwFactoryResult;
            ++s->hwCreated;
        }
        out->reset(new ScriptCodec(s, type == 0 ? 0 : 1));
        return 0;
    });
}

// The player front's callbacks, recording into the user value.
struct Recorder {
    std::mutex mx;
    std::vector<int> displayPorts;   // port per display call (-1, -2 notices)
    std::vector<u32> displayIds;     // frame ids of pictures
    std::vector<u64> displayTimes;   // the module clock's time at each picture
    std::vector<int> userPorts;
    std::vector<std::vector<uintptr_t>> userEnds;  // arguments of (-1, ...) calls
    std::vector<TVxRunTimeInfo> events;
    std::function<void()> onPicture;  // runs inside the display callback

    size_t Pictures() {
        std::lock_guard<std::mutex> g(mx);
        return displayIds.size();
    }
    int Count(int port) {
        std::lock_guard<std::mutex> g(mx);
        int n = 0;
        for (int p : displayPorts) n += p == port;
        return n;
    }
    std::vector<u32> Ids() {
        std::lock_guard<std::mutex> g(mx);
        return displayIds;
    }
};

inline int DisplayCb(int port, __tVXFrameInfo* f, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(r->mx);
        r->displayPorts.push_back(port);
        if (f) r->displayIds.push_back(f->m_dwFrameId);
        if (f) r->displayTimes.push_back(VDClock().Now());
        if (f) hook = r->onPicture;
    }
    if (hook) hook();
    return 0;
}

inline int UserCb(int port, __tVXFrameInfo* f, u32 a, void* user, u32 b) {
    if (port == -1) {
        // The end-of-stream form carries the user value in the fourth place.
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> g(r->mx);
        r->userPorts.push_back(port);
        r->userEnds.push_back({reinterpret_cast<uintptr_t>(f), a, reinterpret_cast<uintptr_t>(user), b});
        return 0;
    }
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> g(r->mx);
    r->userPorts.push_back(port);
    return 0;
}

inline int RunTimeCb(int, TVxRunTimeInfo* info, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> g(r->mx);
    r->events.push_back(*info);
    return 0;
}

// One compressed frame with its own payload.
struct Frame {
    tagRawData raw{};
    std::vector<u8> bytes;
    Frame(u32 id, u8 kind, u32 ssrc = 7, u16 w = 352, u16 h = 288, u32 len = 100) : bytes(len, static_cast<u8>(id)) {
        raw.m_pbyData = bytes.data();
        raw.m_dwMediaType = 106;
        raw.m_dwDataLen = len;
        raw.m_dwFrameId = id;
        raw.m_dwTimeStamp = id * 40;
        raw.m_dwSSRC = ssrc;
        VDKind(raw) = kind;
        VDFrameRate(raw) = 25;
        raw.video.m_wWidth = w;
        raw.video.m_wHeight = h;
    }
};

// A started stream in file mode with the recorder's callbacks installed.
class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override {
        VXVD_SetStatusWaitLimit(5000);
        InstallScript(&script);
        VXVD_SetFrontCallbacks(DisplayCb, UserCb, RunTimeCb);
    }
    void TearDown() override {
        VXVD_Cleanup();
        SetVideoCodecMaker({});
        VXVD_SetStatusWaitLimit(60000);
    }
    // Creates, configures, opens and starts a stream.
    void Start(int decodeType, bool formatCheck = true) {
        ASSERT_EQ(VXVD_Create(&port, decodeType), 0);
        ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
        ASSERT_EQ(VXVD_SetRenderMode(port, 0), 0);
        ASSERT_EQ(VXVD_SetPDecCallBack(port, &rec), 0);
        ASSERT_EQ(VXVD_SetDecCallBack(port, &rec), 0);
        ASSERT_EQ(VXVD_SetRunTimeInfoCallBack(port, &rec), 0);
        if (!formatCheck) {
            const u32 off = 0;
            ASSERT_EQ(stream->SetDecodeState(2, &off), 0);
        }
        ASSERT_EQ(stream->Open(4 * 1024 * 1024), 0);
        ASSERT_EQ(VXVD_StartVideoDec(port), 0);
    }
    int Feed(u32 id, u8 kind, u32 ssrc = 7, u16 w = 352, u16 h = 288) {
        Frame f(id, kind, ssrc, w, h);
        return VXVD_InputAFrame(port, &f.raw);
    }

    Script script;
    Recorder rec;
    int port = -1;
    CVDStream* stream = nullptr;
};

}  // namespace vdtest
