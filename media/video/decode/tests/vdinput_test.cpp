// Frame input on a paused stream: the checks in their order, made-up time
// stamps over a real H.264 stream, the ring's growth, buffer resets and the
// post-processing selection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/rigenv.h"
#include "vdharness.h"

using namespace vdtest;

namespace {

constexpr u32 kMiB = 1024 * 1024;

// A stream that takes frames while its decode thread leaves them alone.
class InputTest : public StreamFixture {
protected:
    // Created, opened with a ring of dwRing bytes in the render mode given,
    // started and paused.
    void StartPaused(u32 dwRing = 4 * kMiB, int renderMode = 1) {
        ASSERT_EQ(VXVD_Create(&port, 0), 0);
        ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
        if (renderMode != 1) {
            ASSERT_EQ(VXVD_SetRenderMode(port, renderMode), 0);
        }
        ASSERT_EQ(VXVD_SetPDecCallBack(port, &rec), 0);
        ASSERT_EQ(stream->Open(dwRing), 0);
        ASSERT_EQ(VXVD_StartVideoDec(port), 0);
        ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    }
    CVDVideoLoopBuf* Ring() { return VDStreamProbe::LoopBuf(stream); }
    TVxvDecStatisEx Statis() {
        TVxvDecStatisEx st{};
        EXPECT_EQ(VXVD_GetDecoderStatis(port, &st), 0);
        return st;
    }
    // Takes the oldest frame out of the ring; its bytes as a vector.
    std::vector<u8> Take(tagRawData* pOut) {
        if (Ring()->ReadAFrame(pOut, 1, 0) != 0) return {};
        return std::vector<u8>(pOut->m_pbyData, pOut->m_pbyData + pOut->m_dwDataLen);
    }
};

// One row per check, applied in order to one paused stream (format check on).
TEST_F(InputTest, ChecksRunInTheirOrder) {
    StartPaused();
    struct Row {
        const char* name;
        u32 id;
        u8 kind;
        u32 media = 106, len = 100, ssrc = 7;
        u16 w = 352, h = 288;
        int want = 0;
        bool resetFirst = false;
    };
    const Row rows[] = {
        {"largest frame taken", 1, 0, 106, 2097076},
        {"one byte more is a size loss", 2, 0, 106, 2097077, 7, 352, 288, VD_ERR_PARAM, true},
        {"empty frame", 2, 0, 106, 0, 7, 352, 288, VD_ERR_PARAM},
        {"audio media type", 2, 0, 102, 100, 7, 352, 288, VD_ERR_MEDIA_TYPE},
        {"width 6001", 2, 0, 106, 100, 7, 6001, 288, VD_ERR_PARAM},
        {"height 0", 2, 0, 106, 100, 7, 352, 0, VD_ERR_PARAM},
        {"key frame after the refusals", 2, 0},
        {"next P-frame", 3, 1},
        {"P-frame after a gap", 5, 1, 106, 100, 7, 352, 288, VD_ERR_NEED_KEY},
        {"MJPEG kind 5 after a gap is a key frame", 9, 5, 26},
        {"back to H.264 with a key frame", 10, 0},
        {"P-frame of a new SSRC", 11, 1, 106, 100, 8, 352, 288, VD_ERR_NEED_KEY},
        {"the P-frames after it too", 12, 1, 106, 100, 8, 352, 288, VD_ERR_NEED_KEY},
        {"and the next", 13, 1, 106, 100, 8, 352, 288, VD_ERR_NEED_KEY},
        {"until a key frame", 14, 0, 106, 100, 8},
        {"then P-frames pass", 15, 1, 106, 100, 8},
    };
    u32 sizeLosses = 0, received = 0;
    for (const Row& r : rows) {
        if (r.resetFirst) {
            ASSERT_EQ(VXVD_ResetBuffer(port, 1), 0);
        }
        Frame f(r.id, r.kind, r.ssrc, r.w, r.h, r.len);
        f.raw.m_dwMediaType = r.media;
        if (r.len == 0) f.bytes.assign(1, 0);
        f.raw.m_pbyData = f.bytes.data();
        EXPECT_EQ(VXVD_InputAFrame(port, &f.raw), r.want) << r.name;
        ++received;
        if (r.want == VD_ERR_PARAM && (r.len == 0 || r.len > 2097076)) ++sizeLosses;
    }
    EXPECT_EQ(VXVD_InputAFrame(port, nullptr), VD_ERR_NULL);
    const TVxvDecStatisEx st = Statis();
    EXPECT_EQ(st.dwSizeLose, sizeLosses);
    EXPECT_EQ(st.dwVideoRecvFrame, received);  // the NULL frame is not counted
    EXPECT_EQ(st.dwDecdWidth, 352u);

    // What was stored: ids 2, 3, 9 (as a key frame), 10, 14, 15.
    std::vector<u32> ids;
    std::vector<u8> kinds;
    tagRawData out{};
    while (!Take(&out).empty()) {
        ids.push_back(out.m_dwFrameId);
        kinds.push_back(VDKind(out));
    }
    EXPECT_EQ(ids, (std::vector<u32>{2, 3, 9, 10, 14, 15}));
    EXPECT_EQ(kinds[2], 0);
}

TEST_F(InputTest, AStreamNotStartedRefusesFrames) {
    ASSERT_EQ(VXVD_Create(&port, 0), 0);
    ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
    ASSERT_EQ(stream->Open(kMiB), 0);
    Frame f(1, 0);
    EXPECT_EQ(VXVD_InputAFrame(port, &f.raw), VD_ERR_STATUS);
    EXPECT_EQ(VXVD_GetBufFrameNum(port), 0);
}

// Frame-rate conversion selected: the rate byte doubles, 0 reads as 25.
TEST_F(InputTest, FrameRateConversionDoublesTheRate) {
    StartPaused();
    TModuConfig cfg{};
    cfg.nFrcMode = 1;
    ASSERT_EQ(stream->SetModuConfig(&cfg, VD_MODU_FRC, 1), 0);
    const struct {
        u8 in, stored;
    } rows[] = {{0, 50}, {25, 50}, {30, 60}, {200, 255}};
    u32 id = 1;
    for (const auto& r : rows) {
        Frame f(id++, 0);
        VDFrameRate(f.raw) = r.in;
        ASSERT_EQ(VXVD_InputAFrame(port, &f.raw), 0);
    }
    ASSERT_EQ(stream->SetModuConfig(nullptr, VD_MODU_FRC, 0), 0);
    Frame plain(id, 0);
    ASSERT_EQ(VXVD_InputAFrame(port, &plain.raw), 0);
    tagRawData out{};
    for (const auto& r : rows) {
        ASSERT_FALSE(Take(&out).empty());
        EXPECT_EQ(VDFrameRate(out), r.stored) << int(r.in);
    }
    ASSERT_FALSE(Take(&out).empty());
    EXPECT_EQ(VDFrameRate(out), 25);
}

// An H.264 elementary stream made by ffmpeg, cut into access units as
// ffprobe reports them, in render mode 1: the stamps follow the frame rate,
// restart at an id gap, and every frame comes back as it went in.
TEST_F(InputTest, H264AccessUnitsGetMadeUpStampsAndComeBackIntact) {
    const std::string dir = rig::MakeTempDir("vdinput");
    ASSERT_FALSE(dir.empty());
    const std::string es = dir + "/clip.h264";
    ASSERT_EQ(rig::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 -c:v libx264 "
                           "-g 10 -keyint_min 10 -sc_threshold 0 -bf 0 -f h264 " + es),
              0);
    std::ifstream in(es, std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream packets(
        rig::Run("ffprobe -v error -show_packets -show_entries packet=size,flags -of csv=p=0 " + es));
    struct Au {
        size_t off, len;
        bool key;
    };
    std::vector<Au> aus;
    size_t off = 0;
    for (std::string line; std::getline(packets, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const size_t len = std::stoul(line.substr(0, comma));
        aus.push_back({off, len, line.find('K', comma) != std::string::npos});
        off += len;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_EQ(aus.size(), 50u);
    ASSERT_EQ(off, bytes.size());
    ASSERT_TRUE(aus[0].key && aus[20].key);

    StartPaused();
    // Ids 1..20, then a gap: 101..130.
    for (size_t i = 0; i < aus.size(); ++i) {
        tagRawData f{};
        f.m_pbyData = const_cast<u8*>(bytes.data() + aus[i].off);
        f.m_dwMediaType = 106;
        f.m_dwDataLen = static_cast<u32>(aus[i].len);
        f.m_dwFrameId = static_cast<u32>(i < 20 ? i + 1 : i + 81);
        f.m_dwSSRC = 1;
        VDKind(f) = aus[i].key ? 0 : 1;
        VDFrameRate(f) = 25;
        f.video.m_wWidth = 320;
        f.video.m_wHeight = 240;
        ASSERT_EQ(VXVD_InputAFrame(port, &f), 0) << i;
    }
    EXPECT_EQ(VXVD_GetBufFrameNum(port), 50);
    EXPECT_EQ(Ring()->GetTimeLen(), 29u * 40);  // oldest 0 .. newest 1160 of the second run
    EXPECT_EQ(static_cast<size_t>(stream->GetSourceBufferRemain()),
              bytes.size() + 50 * CVDVideoLoopBuf::kFrameOverhead);
    for (size_t i = 0; i < aus.size(); ++i) {
        tagRawData out{};
        const std::vector<u8> got = Take(&out);
        ASSERT_EQ(got.size(), aus[i].len) << i;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<long>(aus[i].off))) << i;
        EXPECT_EQ(out.m_qwRawTimeStamp, (i < 20 ? i : i - 20) * 40) << i;
    }
    tagRawData none{};
    EXPECT_EQ(Ring()->ReadAFrame(&none, 1, 0), VD_ERR_EMPTY);
    EXPECT_EQ(stream->GetSourceBufferRemain(), 0);
}

// With a maximum above 10 MiB the ring grows by what it holds, the frame
// and 1 MiB, and keeps every frame; past the maximum a frame is refused.
TEST_F(InputTest, TheRingGrowsByNeedAndRefusesPastTheMaximum) {
    StartPaused(kMiB);
    constexpr u32 kLen = 100000, kNeed = kLen + CVDVideoLoopBuf::kFrameOverhead;
    Frame none(1, 0);
    // Without a maximum the ring stays: the eleventh frame does not fit.
    for (u32 id = 1; id <= 10; ++id) {
        Frame f(id, id == 1 ? 0 : 1, 7, 352, 288, kLen);
        ASSERT_EQ(VXVD_InputAFrame(port, &f.raw), 0);
    }
    Frame eleventh(11, 1, 7, 352, 288, kLen);
    EXPECT_EQ(VXVD_InputAFrame(port, &eleventh.raw), VD_ERR_FULL);
    EXPECT_EQ(Statis().dwFullLose, 1u);

    VDStreamProbe::SetLoopBufMax(stream, 16 * kMiB);
    ASSERT_EQ(VXVD_InputAFrame(port, &eleventh.raw), 0);
    EXPECT_EQ(Ring()->RingBytes(), 11 * kNeed + kMiB);
    EXPECT_EQ(VDStreamProbe::LoopBufSize(stream), 11 * kNeed + kMiB);
    for (u32 id = 12; id <= 60; ++id) {
        Frame f(id, 1, 7, 352, 288, kLen);
        ASSERT_EQ(VXVD_InputAFrame(port, &f.raw), 0) << id;
    }
    EXPECT_LE(Ring()->RingBytes(), 60 * kNeed + kMiB);
    for (u32 id = 1; id <= 60; ++id) {
        tagRawData out{};
        const std::vector<u8> got = Take(&out);
        ASSERT_EQ(got.size(), kLen) << id;
        EXPECT_EQ(out.m_dwFrameId, id);
        EXPECT_EQ(got, std::vector<u8>(kLen, static_cast<u8>(id))) << id;
    }

    // 12 MiB: six frames of 2,000,000 bytes fit, the seventh would pass it.
    ASSERT_EQ(VXVD_ResetBuffer(port, 1), 0);
    VDStreamProbe::SetLoopBufMax(stream, 12 * kMiB);
    int accepted = 0, refused = 0;
    for (u32 id = 61; id <= 67; ++id) {
        Frame f(id, 0, 7, 352, 288, 2000000);
        const int r = VXVD_InputAFrame(port, &f.raw);
        if (r == 0) {
            ++accepted;
        } else {
            EXPECT_EQ(r, VD_ERR_FULL);
            ++refused;
        }
    }
    EXPECT_EQ(accepted, 6);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(Statis().dwFullLose, 2u);
}

// A small maximum on a paused live stream: the ring stops at 10 MiB and
// further frames count as full losses.
TEST_F(InputTest, ASmallMaximumBoundsThePausedRing) {
    StartPaused(kMiB);
    VDStreamProbe::SetLoopBufMax(stream, kMiB);
    int accepted = 0, refused = 0;
    for (u32 id = 1; id <= 100; ++id) {
        // Key frames: a refused frame leaves a gap in the ids.
        Frame f(id, 0, 7, 352, 288, 200000);
        const int r = VXVD_InputAFrame(port, &f.raw);
        ASSERT_TRUE(r == 0 || r == VD_ERR_FULL) << r;
        r == 0 ? ++accepted : ++refused;
        ASSERT_LE(Ring()->RingBytes(), 0xA00000u);
    }
    EXPECT_EQ(accepted, VXVD_GetBufFrameNum(port));
    EXPECT_EQ(accepted, 0xA00000 / (200000 + static_cast<int>(CVDVideoLoopBuf::kFrameOverhead)));
    EXPECT_EQ(Statis().dwFullLose, static_cast<u32>(refused));
}

TEST_F(InputTest, ResetBufferByTypeAndStatus) {
    script.latency = 100;  // the codec keeps every picture until drained
    Start(0);
    for (u32 id = 1; id <= 40; ++id) ASSERT_EQ(Feed(id, id == 1 ? 0 : 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return script.CallCount() == 40; }));
    for (int type : {1, 2, 3}) EXPECT_EQ(VXVD_ResetBuffer(port, type), VD_ERR_STATUS) << type;
    ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    EXPECT_EQ(VXVD_ResetBuffer(port, 2), VD_ERR_NOT_SUPPORT);
    EXPECT_EQ(VXVD_ResetBuffer(port, 3), 0);  // drains 32 of the 40
    EXPECT_EQ(rec.Pictures(), 0u);
    // Stopping shows what the codec still holds: the other 8.
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    EXPECT_EQ(rec.Pictures(), 8u);
    EXPECT_EQ(rec.Ids().front(), 33u);
}

TEST_F(InputTest, ModuConfigSelection) {
    StartPaused(kMiB, 2);
    const TModuConfig good{10, 20, 1, 2, -256, 255, 0, 5};
    TModuConfig cfg = good;
    // The scripted software codec exists since creation.
    EXPECT_EQ(stream->SetModuConfig(&cfg, VD_MODU_DENOISE, 1), VD_ERR_NOT_SUPPORT);
    EXPECT_EQ(stream->SetModuConfig(&cfg, VD_MODU_FRC, 1), VD_ERR_STATUS);  // render mode 2
    struct Row {
        const char* name;
        u32 flags;
        TModuConfig cfg;
        int want;
        u32 flagsAfter;
    };
    const Row rows[] = {
        {"denoise kept before a bad stabilisation", VD_MODU_FRC | VD_MODU_DENOISE | VD_MODU_STAB,
         {10, 0, 1, 3, 0, 0, 0, 0}, VD_ERR_PARAM, VD_MODU_FRC | VD_MODU_DENOISE},
        {"adjustment below -256", VD_MODU_FRC | VD_MODU_ADJUST, {0, 0, 1, 0, -257, 0, 0, 0}, VD_ERR_PARAM,
         VD_MODU_FRC | VD_MODU_DENOISE},
        {"sharpen 256", VD_MODU_FRC | VD_MODU_SHARPEN, {0, 256, 1, 0, 0, 0, 0, 0}, VD_ERR_PARAM,
         VD_MODU_FRC | VD_MODU_DENOISE},
        {"frame-rate mode 3", VD_MODU_FRC, {0, 0, 3, 0, 0, 0, 0, 0}, VD_ERR_PARAM, VD_MODU_FRC | VD_MODU_DENOISE},
        {"everything valid", 0x1F, good, 0, 0x1F},
    };
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    ASSERT_EQ(VXVD_SetRenderMode(port, 1), 0);
    for (const Row& r : rows) {
        cfg = r.cfg;
        EXPECT_EQ(stream->SetModuConfig(&cfg, r.flags, 1), r.want) << r.name;
        TModuConfig got{};
        u32 flags = 0;
        ASSERT_EQ(stream->GetModuConfig(&got, &flags), 0);
        EXPECT_EQ(flags, r.flagsAfter) << r.name;
        if (r.flagsAfter & VD_MODU_DENOISE) {
            EXPECT_EQ(got.nDenoise, 10) << r.name;
        }
    }
    TModuConfig got{};
    u32 flags = 0;
    ASSERT_EQ(stream->GetModuConfig(&got, &flags), 0);
    EXPECT_EQ(std::memcmp(&got, &good, sizeof(good)), 0);
    // Deselecting clears bits 1, 2, 4 and 8 only.
    EXPECT_EQ(stream->SetModuConfig(nullptr, 0x1F, 0), 0);
    ASSERT_EQ(stream->GetModuConfig(&got, &flags), 0);
    EXPECT_EQ(flags, VD_MODU_ADJUST);
}

// Conversion channels exist for ports 0..63 only: above them frame-rate
// conversion is refused, and the input keeps the announced rate.
TEST_F(InputTest, FrameRateConversionIsRefusedAbovePort63) {
    TModuConfig cfg{};
    cfg.nFrcMode = 1;
    for (const auto& [port, want] : {std::pair{63, 0}, std::pair{64, int{VD_ERR_NOT_SUPPORT}}}) {
        CVDStream s(port);
        ASSERT_EQ(s.Create(0), 0);
        EXPECT_EQ(s.SetModuConfig(&cfg, VD_MODU_FRC, 1), want) << port;
        TModuConfig got{};
        u32 flags = 0;
        ASSERT_EQ(s.GetModuConfig(&got, &flags), 0);
        EXPECT_EQ(flags, want == 0 ? u32{VD_MODU_FRC} : 0u) << port;
    }
}

}  // namespace
