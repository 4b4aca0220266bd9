// The dump players of nexoplayinfo over a back end that records what reaches
// it: the pace a dump's frame rate sets, the two record layouts, the port
// check, and two slots taking turns.
#include "console/console.h"
#include "devproxy.h"
#include "dumpplaytest.h"
#include "gat669/screencap.h"

ZEP_API void nexoplayinfo(ZepParam nPort, ZepParam nSlot, ZepParam nType, ZepParam szPath, ZepParam nControl);
ZEP_API void nexoplayall(ZepParam nSlot, ZepParam nType, ZepParam szPath, ZepParam nControl);

namespace {

using namespace dumpplaytest;
using DumpInfo = CDumpPlayTest;

// A compressed video dump: P.dat with the payloads, P.info with one 56-byte
// record each, in the current or the legacy layout. The legacy file's first
// four bytes hold a large number, as an old writer's pointer did.
void WriteVideoDump(const std::string& base, const std::vector<int>& lens, u8 byRate, bool bLegacy, u8 bySeed = 1) {
    std::vector<u8> info, dat;
    for (size_t i = 0; i < lens.size(); ++i) {
        std::vector<u8> r(56, 0);
        const size_t head = bLegacy ? 4 : 0, tail = bLegacy ? 44 : 40;
        Put32(r, 0, bLegacy ? 0xFFFFFFFFu : 0x12345678u);
        Put32(r, head + 8, MEDIA_TYPE_H264);
        Put32(r, head + 12, static_cast<u32>(lens[i]));
        Put32(r, head + 16, static_cast<u32>(i + 1));
        Put32(r, head + 20, static_cast<u32>(90 * i));
        r[tail] = i == 0 ? 0 : 1;
        r[tail + 1] = byRate;
        Put16(r, tail + 2, 640);
        Put16(r, tail + 4, 480);
        info.insert(info.end(), r.begin(), r.end());
        const std::vector<u8> f = Bytes(static_cast<size_t>(lens[i]), static_cast<u8>(bySeed + i));
        dat.insert(dat.end(), f.begin(), f.end());
    }
    Write(base + ".info", info);
    Write(base + ".dat", dat);
}

std::vector<TInput> OfSlot(const std::vector<TInput>& v, size_t n) {
    return std::vector<TInput>(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

}  // namespace

// A frame-rate byte of 25 plays at 40 ms a frame, 0 keeps 40 ms, 100 plays
// at 10 ms; the frames and their fields arrive as written, in both layouts.
TEST_F(DumpInfo, FrameRateSetsThePace) {
    struct TCase {
        u8 rate;
        bool legacy;
        u64 minSpan, maxSpan;  // from the call to the tenth frame: nine gaps after the run's start
    };
    const TCase cases[] = {{25, false, 360, 1500}, {0, false, 360, 1500}, {100, true, 90, 300}};
    const std::vector<int> lens = {5000, 100, 200, 300, 400, 500, 600, 700, 800, 900};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.legacy ? " legacy" : ""));
        CRecProxy proxy;
        const i32 port = RegisterPort(&proxy);
        ASSERT_GE(port, 0);
        const std::string base = Path("vid");
        WriteVideoDump(base, lens, c.rate, c.legacy);
        const std::string arg = base + ".dat";
        const u64 before = plat::MonotonicMs();
        PlayInfo(static_cast<u32>(port), 0, 1, arg.c_str(), 0);
        ASSERT_TRUE(proxy.WaitInputs(lens.size()));
        PlayInfo(static_cast<u32>(port), 0, 0, nullptr, 0);
        ASSERT_TRUE(PlayInfoWaitIdle(static_cast<u32>(port), 5000));
        const std::vector<TInput> v = OfSlot(proxy.Of(TInput::Video), lens.size());
        ASSERT_EQ(v.size(), lens.size());
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].bytes, Bytes(static_cast<size_t>(lens[i]), static_cast<u8>(1 + i)));
            EXPECT_EQ(v[i].rec.m_dwFrameId, i + 1);
            EXPECT_EQ(v[i].rec.m_dwTimeStamp, 90 * i);
            EXPECT_EQ(v[i].rec.video.m_wWidth, 640);
            EXPECT_EQ(v[i].rec.video.m_wHeight, 480);
            EXPECT_EQ(v[i].rec.video.m_byFrameType, i == 0 ? 0 : 1);
        }
        const u64 span = v.back().ms - before;
        EXPECT_GE(span, c.minSpan);
        EXPECT_LT(span, c.maxSpan);
        UnRegisterPort(&proxy);
    }
}

// Port 72 and slot 2 print the maximum message and play nothing; a missing
// record file prints its line.
TEST_F(DumpInfo, ChecksAndMissingFiles) {
    gat669test::ScreenCapture screen;
    nexoplayinfo(72, 0, 1, reinterpret_cast<ZepParam>("x.dat"), 0);
    nexoplayinfo(static_cast<ZepParam>(m_port), 2, 1, reinterpret_cast<ZepParam>("x.dat"), 0);
    const std::string text = screen.Take();
    EXPECT_NE(text.find("[72]<nexoplayinfo> max decode is :72; set nid:72, filenum:0"), std::string::npos) << text;
    EXPECT_NE(text.find("max decode is :72; set nid:" + std::to_string(m_port) + ", filenum:2"), std::string::npos)
        << text;
    EXPECT_TRUE(PlayInfoWaitIdle(static_cast<u32>(m_port), 100));
    EXPECT_TRUE(m_proxy.Taken().empty());
}

// Two slots with control 1 take turns on the 5 s grid of the first video
// player's start (the first of the process: ctest runs each test alone): slot 0 first, slot 1 from 5 s on, each start of a slot
// pausing, clearing and resuming the port.
TEST_F(DumpInfo, TwoSlotsWithControlOneTakeTurns) {
    // 16 s at 40 ms each; the slots' frames differ in length.
    WriteVideoDump(Path("s0"), std::vector<int>(400, 100), 25, false);
    WriteVideoDump(Path("s1"), std::vector<int>(400, 120), 25, false);
    const std::string a = Path("s0") + ".dat", b = Path("s1") + ".dat";
    const u64 t0 = plat::MonotonicMs();
    // Slot 0 first: a player alone with slot 1 would move the grid on by a
    // turn to let it play.
    PlayInfo(static_cast<u32>(m_port), 0, 1, a.c_str(), 1);
    PlayInfo(static_cast<u32>(m_port), 1, 1, b.c_str(), 1);
    // Until slot 1 has played a while.
    auto slot1Frames = [&] {
        size_t n = 0;
        for (const TInput& i : m_proxy.Of(TInput::Video)) n += i.bytes.size() == 120;
        return n;
    };
    const u64 deadline = t0 + 9000;
    while (slot1Frames() < 10 && plat::MonotonicMs() < deadline) plat::SleepMs(20);
    PlayInfo(static_cast<u32>(m_port), 0, 0, nullptr, 0);
    ASSERT_TRUE(PlayInfoWaitIdle(static_cast<u32>(m_port), 5000));

    // Slot numbers of the frames in order, with the operations between.
    std::vector<TInput> all = m_proxy.Taken();
    int slot = -1;
    std::vector<std::pair<int, u64>> starts;  // slot, time of its first frame
    std::string opsBefore, ops;
    for (const TInput& i : all) {
        if (i.kind == TInput::Op) {
            ops += std::string(i.bytes.begin(), i.bytes.end()) + " ";
            continue;
        }
        const int s = i.bytes.size() == 120 ? 1 : 0;
        if (s != slot) {
            starts.emplace_back(s, i.ms);
            EXPECT_EQ(ops, "pause reset1 reset3 resume ") << "before slot " << s;
            slot = s;
        }
        ops.clear();
    }
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0].first, 0);
    EXPECT_EQ(starts[1].first, 1);
    // The player started within 100 ms after t0 (the command's own wait), so
    // its grid's 5 s mark lies there.
    EXPECT_GE(starts[1].second - t0, 4900u);
    EXPECT_LT(starts[1].second - t0, 5600u);
}

namespace {

// A compressed dump of frames of the given payload types, each 50 bytes
// filled with its index, in the current layout.
void WriteTypedDump(const std::string& base, const std::vector<u32>& types) {
    std::vector<u8> info, dat;
    for (size_t i = 0; i < types.size(); ++i) {
        std::vector<u8> r(56, 0);
        Put32(r, 8, types[i]);
        Put32(r, 12, 50);
        Put32(r, 16, static_cast<u32>(i + 1));
        info.insert(info.end(), r.begin(), r.end());
        dat.insert(dat.end(), 50, static_cast<u8>(i));
    }
    Write(base + ".info", info);
    Write(base + ".dat", dat);
}

}  // namespace

// The audio player hands sound frames to the port and skips a frame of
// another class with a line; the video player hands program-stream frames
// to the stream input and video frames to the video input.
TEST_F(DumpInfo, FramesGoWhereTheirClassBelongs) {
    nexocon::SetPrintLevel(0);
    WriteTypedDump(Path("aud"), {MEDIA_TYPE_AACLC, MEDIA_TYPE_H264, MEDIA_TYPE_PCMA});
    WriteTypedDump(Path("vid"), {MEDIA_TYPE_H264, MEDIA_TYPE_PS, MEDIA_TYPE_AACLC, MEDIA_TYPE_H265});
    const std::string a = Path("aud") + ".dat", v = Path("vid") + ".dat";
    gat669test::ScreenCapture screen;
    PlayInfo(static_cast<u32>(m_port), 1, 3, a.c_str(), 0);
    PlayInfo(static_cast<u32>(m_port), 0, 1, v.c_str(), 0);
    const u64 end = plat::MonotonicMs() + 10000;
    while ((m_proxy.Of(TInput::Video).size() < 2 || m_proxy.Of(TInput::Audio).size() < 2) &&
           plat::MonotonicMs() < end)
        plat::SleepMs(10);
    PlayInfo(static_cast<u32>(m_port), 0, 0, nullptr, 0);
    ASSERT_TRUE(PlayInfoWaitIdle(static_cast<u32>(m_port), 5000));
    const std::vector<TInput> aud = m_proxy.Of(TInput::Audio), vid = m_proxy.Of(TInput::Video),
                              ps = m_proxy.Of(TInput::Stream);
    ASSERT_GE(aud.size(), 2u);
    EXPECT_EQ(aud[0].rec.m_dwMediaType, MEDIA_TYPE_AACLC);
    EXPECT_EQ(aud[1].rec.m_dwMediaType, MEDIA_TYPE_PCMA);
    EXPECT_EQ(aud[1].bytes, std::vector<u8>(50, 2));
    ASSERT_GE(vid.size(), 2u);
    EXPECT_EQ(vid[0].rec.m_dwMediaType, MEDIA_TYPE_H264);
    EXPECT_EQ(vid[1].rec.m_dwMediaType, MEDIA_TYPE_H265);
    ASSERT_GE(ps.size(), 1u);
    EXPECT_EQ(ps[0].bytes, std::vector<u8>(50, 1));
    EXPECT_NE(screen.Take().find("<PlayAudInfoFile> auddat wrong type : 106"), std::string::npos) << screen.Take();
}

// The control code acts on the port before its slot plays: 1 pauses,
// clears and resumes, 2 stops and plays into the window the port had.
TEST_F(DumpInfo, ControlCodesActBeforeTheSlot) {
    WriteTypedDump(Path("vid"), {MEDIA_TYPE_H264});
    const std::string v = Path("vid") + ".dat";
    for (const auto& [control, ops] : {std::pair{1, "pause reset1 reset3 resume "}, std::pair{2, "stop play0 "}}) {
        SCOPED_TRACE(control);
        CRecProxy proxy;
        const i32 port = RegisterPort(&proxy);
        ASSERT_GE(port, 0);
        PlayInfo(static_cast<u32>(port), 0, 1, v.c_str(), control);
        ASSERT_TRUE(proxy.WaitInputs(5));
        PlayInfo(static_cast<u32>(port), 0, 0, nullptr, 0);
        ASSERT_TRUE(PlayInfoWaitIdle(static_cast<u32>(port), 5000));
        std::string seen;
        for (const TInput& i : proxy.Taken()) {
            if (i.kind != TInput::Op) break;
            seen += std::string(i.bytes.begin(), i.bytes.end()) + " ";
        }
        EXPECT_EQ(seen, ops);
        UnRegisterPort(&proxy);
    }
}

// nexoplayall names every port with a back end and plays the dump on it.
TEST_F(DumpInfo, PlayAllPlaysEveryPort) {
    WriteTypedDump(Path("vid"), {MEDIA_TYPE_H264, MEDIA_TYPE_H264});
    const std::string v = Path("vid") + ".dat";
    gat669test::ScreenCapture screen;
    nexoplayall(0, 1, reinterpret_cast<ZepParam>(v.c_str()), 0);
    ASSERT_TRUE(m_proxy.WaitInputs(2));
    PlayInfo(static_cast<u32>(m_port), 0, 0, nullptr, 0);
    char name[32];
    std::snprintf(name, sizeof(name), "\n解码器%.02d\n", m_port);
    EXPECT_NE(screen.Take().find(name), std::string::npos) << screen.Take();
}

// Control 4 makes the port again before its slot plays: the built-in port is
// freed and taken anew under the same number (the lowest free one), opened
// with a 10 MiB buffer, and the dump plays on.
TEST_F(DumpInfo, ControlFourMakesThePortAgain) {
    WriteTypedDump(Path("vid"), {MEDIA_TYPE_H264, MEDIA_TYPE_H264});
    const std::string v = Path("vid") + ".dat";
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
    auto bufSize = [&] {
        CFuncLock lock(port);
        IDevProxy* p = PortEntry(port);
        return p && p->m_hModule == DEVPROXY_BUILTIN ? static_cast<CVXDevProxy*>(p)->BufSize() : 0u;
    };
    ASSERT_EQ(bufSize(), CVXDevProxy::kDefaultBufSize);
    PlayInfo(static_cast<u32>(port), 0, 1, v.c_str(), 4);
    const u64 end = plat::MonotonicMs() + 5000;
    while (bufSize() != 10u * 1024 * 1024 && plat::MonotonicMs() < end) plat::SleepMs(10);
    EXPECT_EQ(bufSize(), 10u * 1024 * 1024);
    PlayInfo(static_cast<u32>(port), 0, 0, nullptr, 0);
    ASSERT_TRUE(PlayInfoWaitIdle(static_cast<u32>(port), 5000));
    DUDOVO_FreePort(port);
}
