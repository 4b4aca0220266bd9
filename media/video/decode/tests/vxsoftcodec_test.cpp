// The software back end with the codec library's libavcodec decoder:
// ffmpeg-made clips decode through a started stream to the same pictures as
// ffmpeg's own decode; the decoder library's refusals and error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "vdclips.h"
#include "vdharness.h"
#include "vdstream.h"
#include "accel/vdaccel.h"
#include "gpu/dxva2codec.h"
#include "vxsoftcodec.h"
#include "zep/zepnode.h"
#include "zep/zeplog.h"

namespace {

using vdtest::WaitUntil;

constexpr int kW = 320, kH = 240, kFrames = 30;

// The library's parameters for H.264 pictures of the clips' size, out as I420.
TVxDecParam H264I420Params() {
    TVxDecParam p{};
    p.u32DecType = VXDEC_TYPE_H264;
    p.l32DecMaxWidth = p.l32OutWidth = p.l32OutYStride = kW;
    p.l32DecMaxHeight = p.l32OutHeight = kH;
    p.l32OutUVStride = kW / 2;
    p.l32OutYUVType = 420;
    return p;
}

struct Clip {
    const char* name;  // clip.<name> in VD_CLIP_DIR, made by the build
    u32 mediaType;
    const char* pixFmt;  // of the reference decode
};

const Clip kClips[] = {
    {"h264", 106, "yuv420p"},  // with B-frames
    {"hevc", 111, "yuv420p"},  // with B-frames
    {"m2v", 95, "yuv420p"},    // with B-frames
    {"m4v", 97, "yuv420p"},
    {"mjpeg", 26, "yuvj420p"},
};

std::string ClipPath(const char* name) { return std::string(VD_CLIP_DIR) + "/clip." + name; }

class CodecLibraryEnv : public ::testing::Environment {
public:
    void SetUp() override {
        Dll_StartUp(nullptr);  // the codec library beside this program
        if (std::getenv("VD_TEST_LOG")) NexoConfigLog(NEXO_LOG_STDOUT, 15, nullptr, 0, 0);
    }
    void TearDown() override { Dll_CleanUp(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new CodecLibraryEnv);

// What the player front's callbacks saw.
struct Seen {
    std::mutex mx;
    std::vector<std::string> md5;           // pictures at the display callback
    std::vector<u32> ids;
    std::vector<u64> media, at;             // media stamp and module clock time of each
    std::vector<std::pair<char, u32>> order;  // 'u' user, 'd' display
    std::vector<TVxRunTimeInfo> events;
    int ends = 0;
    int switches = 0;  // codec-switch notices (-2)
    size_t Pictures() {
        std::lock_guard<std::mutex> g(mx);
        return md5.size();
    }
    int Ends() {
        std::lock_guard<std::mutex> g(mx);
        return ends;
    }
    size_t Events() {
        std::lock_guard<std::mutex> g(mx);
        return events.size();
    }
};

int Display(int port, __tVXFrameInfo* f, void* user) {
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> g(s->mx);
    if (port < 0 || !f) {
        s->ends += port == -1;
        s->switches += port == -2;
        return 0;
    }
    const u32 need = u32{f->video.m_wWidth} * f->video.m_wHeight * 3 / 2;
    s->md5.push_back(f->m_dwLength == need && f->m_dwFrameType == 112 ? vdclip::Md5(f->m_pData, need) : "bad");
    s->ids.push_back(f->m_dwFrameId);
    s->media.push_back(f->m_qwMediaTimeStamp);
    s->at.push_back(VDClock().Now());
    s->order.emplace_back('d', f->m_dwFrameId);
    return 0;
}

int User(int port, __tVXFrameInfo* f, u32, void* user, u32) {
    if (port < 0 || !f) return 0;
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> g(s->mx);
    s->order.emplace_back('u', f->m_dwFrameId);
    return 0;
}

int RunTime(int, TVxRunTimeInfo* info, void* user) {
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> g(s->mx);
    s->events.push_back(*info);
    return 0;
}

// A started stream of decode type 0 in render mode 0 with the real factory.
class SoftStream : public ::testing::Test {
protected:
    void SetUp() override {
        VXVD_SetStatusWaitLimit(10000);
        VXVD_SetFrontCallbacks(Display, User, RunTime);
        ASSERT_EQ(VXVD_Create(&port, DecodeType()), 0);
        ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
        ASSERT_EQ(VXVD_SetRenderMode(port, RenderMode()), 0);
        ASSERT_EQ(VXVD_SetPDecCallBack(port, &seen), 0);
        ASSERT_EQ(VXVD_SetDecCallBack(port, &seen), 0);
        ASSERT_EQ(VXVD_SetRunTimeInfoCallBack(port, &seen), 0);
        ASSERT_EQ(stream->Open(8 * 1024 * 1024), 0);
        ASSERT_EQ(VXVD_StartVideoDec(port), 0);
    }
    void TearDown() override {
        VXVD_Cleanup();
        VXVD_SetStatusWaitLimit(60000);
    }
    virtual int DecodeType() const { return 0; }
    virtual int RenderMode() const { return 0; }
    // Gives the frames to the stream as a host would, retrying while its
    // buffer is full.
    void Feed(const std::vector<vdclip::Packet>& pkts, u32 media, u16 w = kW, u16 h = kH) {
        for (size_t i = 0; i < pkts.size(); ++i) {
            tagRawData f = vdclip::Record(pkts[i], i, media, w, h, 25);
            int r = 0;
            for (int tries = 0; (r = VXVD_InputAFrame(port, &f)) == VD_ERR_FULL && tries < 5000; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(r, 0) << "frame " << i;
        }
        next = static_cast<u32>(pkts.size() + 1);
        lastMedia = media;
    }
    // The end-of-stream marker after the last frame.
    void End(u16 w = kW, u16 h = kH) {
        u8 byte = 0;
        tagRawData f{};
        f.m_pbyData = &byte;
        f.m_dwDataLen = 1;
        f.m_dwMediaType = lastMedia;
        f.m_dwFrameId = next;
        f.m_dwSSRC = 7;
        VDKind(f) = 0x80;
        f.video.m_wWidth = w;
        f.video.m_wHeight = h;
        ASSERT_EQ(VXVD_InputAFrame(port, &f), 0);
    }

    // Waits until the decode thread has shown all it can (the decoder holds
    // its delayed pictures): the count of pictures then.
    size_t Settle() {
        size_t shown = 0;
        for (int quiet = 0; quiet < 20;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const size_t n = seen.Pictures();
            quiet = n == shown && n > 0 && stream->GetBufFrameNum() == 0 ? quiet + 1 : 0;
            shown = n;
        }
        return shown;
    }

    Seen seen;
    int port = -1;
    CVDStream* stream = nullptr;
    u32 next = 1, lastMedia = 0;
};

class SoftStreamClip : public SoftStream, public ::testing::WithParamInterface<Clip> {};

TEST_P(SoftStreamClip, PlaysFromFirstToLastPictureAsFfmpegDecodesIt) {
    const Clip& c = GetParam();
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath(c.name), c.pixFmt);
    ASSERT_EQ(want.size(), static_cast<size_t>(kFrames));
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(ClipPath(c.name));
    ASSERT_EQ(pkts.size(), static_cast<size_t>(kFrames));
    Feed(pkts, c.mediaType);
    End();
    ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= want.size(); }, 30000)) << seen.Pictures();
    // The stop finds nothing more to drain and ends the stream once.
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    EXPECT_TRUE(WaitUntil([&] { return seen.Ends() == 1; }, 10000));
    std::lock_guard<std::mutex> g(seen.mx);
    EXPECT_EQ(seen.md5, want);
    // Each picture carries the id of the frame that made it.
    std::vector<u32> ids = seen.ids;
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1) << i;
    // The user callback sees every picture just before the display callback.
    ASSERT_EQ(seen.order.size(), 2 * want.size());
    for (size_t i = 0; i < seen.order.size(); i += 2) {
        EXPECT_EQ(seen.order[i].first, 'u');
        EXPECT_EQ(seen.order[i + 1].first, 'd');
        EXPECT_EQ(seen.order[i].second, seen.order[i + 1].second);
    }
    for (const TVxRunTimeInfo& e : seen.events)
        ADD_FAILURE() << "event " << e.dwMode << "/" << e.dwSubKind << " frame " << e.dwFrameId << " code "
                      << e.dwErrCode;
}

INSTANTIATE_TEST_SUITE_P(Clips, SoftStreamClip, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& i) { return std::string(i.param.name); });

TEST_F(SoftStream, StopDrainsTheDelayedPictures) {
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    Feed(vdclip::Cut(ClipPath("h264")), 106);
    // Without a marker the decoder keeps its delayed pictures until the stop.
    const size_t before = Settle();
    EXPECT_LT(before, want.size());
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    ASSERT_TRUE(WaitUntil([&] { return seen.Ends() == 1; }, 10000));
    std::lock_guard<std::mutex> g(seen.mx);
    EXPECT_EQ(seen.md5, want);
}

// The player front sends the end-of-stream marker for a single step and
// then goes on feeding: the pictures after it decode as ffmpeg decodes the
// stream, not only from the next key frame.
TEST_F(SoftStream, FramesAfterAnEndOfStreamMarkerMidGopDecodeAsFfmpeg) {
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(ClipPath("h264"));
    ASSERT_EQ(pkts.size(), want.size());
    ASSERT_TRUE(pkts[12].key && !pkts[15].key && !pkts[16].key && pkts[24].key);
    const std::vector<vdclip::Packet> head(pkts.begin(), pkts.begin() + 16);
    Feed(head, 106);
    // The marker is no frame of the stream: it carries the last frame's id,
    // and frame 17 follows frame 16.
    next = static_cast<u32>(head.size());
    End();
    ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() == head.size(); }, 10000)) << seen.Pictures();
    for (size_t i = head.size(); i < pkts.size(); ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, kW, kH, 25);
        ASSERT_EQ(VXVD_InputAFrame(port, &f), 0) << i;
    }
    next = static_cast<u32>(pkts.size());
    End();
    ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= want.size(); }, 10000)) << seen.Pictures();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(seen.mx);
    EXPECT_EQ(seen.md5, want);
}

// Render mode 1 makes the stamps up from the frame rate. With B-frames the
// pictures come out in display order and take the stamps in that order:
// each is shown one frame interval after the one before.
class PacedSoftStream : public SoftStream {
protected:
    int RenderMode() const override { return 1; }
    vdtest::ManualClock clock;
};

TEST_F(PacedSoftStream, MadeUpStampsOfBFramesFollowDisplayOrder) {
    std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    std::vector<vdclip::Packet> pkts = vdclip::Cut(ClipPath("h264"));
    // Two closed GOPs, 920 ms: below the buffered time that drops pictures
    // to catch up.
    ASSERT_TRUE(pkts.size() > 24 && pkts[24].key);
    pkts.resize(24);
    want.resize(24);
    Feed(pkts, 106);
    End();
    ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= want.size(); }, 20000)) << seen.Pictures();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(seen.mx);
    EXPECT_EQ(seen.md5, want);
    // The pictures the end of the stream drains go out at once; most others
    // one interval apart.
    size_t paced = 0;
    for (size_t i = 1; i < seen.media.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.media[i] - seen.media[i - 1], 40u);
        paced += seen.at[i] - seen.at[i - 1] == 40;
    }
    EXPECT_GE(paced, want.size() * 2 / 3);
}

TEST_F(SoftStream, CurrentFrameCopiesTheLastShownPicture) {
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    Feed(vdclip::Cut(ClipPath("h264")), 106);
    const size_t shown = Settle();
    ASSERT_GT(shown, 0u);
    u32 lastId = 0;
    {
        std::lock_guard<std::mutex> g(seen.mx);
        lastId = seen.ids.back();
    }
    std::vector<u8> buf(kW * kH * 3 / 2 + 16, 0xEE);
    __tVXFrameInfo f{};
    f.m_pData = buf.data();
    f.m_dwLength = kW * kH * 3 / 2 - 1;
    EXPECT_EQ(VXVD_GetCurrentFrame(port, &f), 1);
    EXPECT_EQ(buf[0], 0xEE);
    f.m_dwLength = static_cast<u32>(buf.size());
    ASSERT_EQ(VXVD_GetCurrentFrame(port, &f), 0);
    EXPECT_EQ(f.m_dwLength, static_cast<u32>(kW * kH * 3 / 2));
    EXPECT_EQ(f.m_dwFrameId, lastId);
    EXPECT_EQ(f.m_dwFrameType, 112u);
    EXPECT_EQ(f.video.m_wWidth, kW);
    EXPECT_EQ(vdclip::Md5(buf.data(), f.m_dwLength), want[shown - 1]);
    EXPECT_EQ(buf[f.m_dwLength], 0xEE);
}

TEST_F(SoftStream, SvacOpensWithTheLibraryErrorAndReportsIt) {
    ASSERT_TRUE(ZepInit(FALSE));
    static std::mutex mx;
    static std::string screen;
    {
        std::lock_guard<std::mutex> g(mx);
        screen.clear();
    }
    ZepSetScreenSink(
        [](const char* p, u32 n, void*) {
            std::lock_guard<std::mutex> g(mx);
            screen.append(p, n);
        },
        nullptr);
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_CONSOLE, NEXO_LOG_ERROR, nullptr, 0, 0), 0u);
    std::vector<vdclip::Packet> one(1);
    one[0].bytes.assign(200, 0x5A);
    one[0].key = true;
    Feed(one, 107);
    EXPECT_TRUE(WaitUntil([&] { return seen.Events() >= 1; }, 10000));
    auto logged = [](const char* text) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> g(mx);
                return screen.find(text) != std::string::npos;
            },
            5000);
    };
    EXPECT_TRUE(logged("VideoUnitDecoderOpen failed, retno=0xa0400002 err info is no decoder for this type"));
    EXPECT_TRUE(logged("u32DecType =12, l32DecPacketMode=0, l32DecMaxWidth=320, l32DecMaxHeight=240"));
    EXPECT_TRUE(logged("l32OutYUVType=420, l32OutIsInterlace=1, l32OutWidth=320 ,l32OutHeight=240, "
                       "l32OutYStride=320,l32OutUVStride=160,l32ImageQuality=1"));
    NexoUnConfigLog();
    ZepSetScreenSink(nullptr, nullptr);
    ZepQuit();
    std::lock_guard<std::mutex> g(seen.mx);
    ASSERT_FALSE(seen.events.empty());
    EXPECT_EQ(seen.events[0].dwMode, 2u);
    EXPECT_EQ(seen.events[0].dwSubKind, 0u);
    EXPECT_EQ(seen.events[0].dwFrameId, 1u);
    EXPECT_EQ(seen.events[0].dwErrCode, VXDEC_ERR_TYPE);
    EXPECT_TRUE(seen.md5.empty());
}

TEST(SoftCodecLibrary, PictureLargerThanTheFrameHeaderIsRefused) {
    // The frame header says 640x360 around a 1280x720 picture: the output
    // buffer is sized for the header, and the library must not write past it.
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(ClipPath("big"));
    ASSERT_EQ(pkts.size(), 1u);
    CVxSoftCodec codec;
    tagRawData f{};
    f.m_pbyData = const_cast<u8*>(pkts[0].bytes.data());
    f.m_dwDataLen = static_cast<u32>(pkts[0].bytes.size());
    f.m_dwMediaType = 106;
    f.m_dwFrameId = 1;
    f.video.m_wWidth = 640;
    f.video.m_wHeight = 360;
    // One thread: the picture comes out of the first call.
    const u32 threads[2] = {0, 1};
    ASSERT_EQ(codec.SetParam(5, threads), 0);
    EXPECT_EQ(codec.VideoDecodeProcess(&f, 0), static_cast<int>(VXDEC_ERR_SIZE));
    __tVXFrameInfo out{};
    EXPECT_EQ(codec.GetOutputFrame(2, &out), VD_ERR_NO_PICTURE);
    char text[256] = {};
    EXPECT_EQ(VideoUnitDecoderAnalyzeErrorCode(nullptr, static_cast<int>(VXDEC_ERR_SIZE), sizeof text, text), 0);
    EXPECT_STREQ(text, "picture larger than the open size");
}

// 4:2:2 and 4:4:4 H.264 made I420 by the library: luma as decoded, chroma
// filtered down as ffmpeg's own conversion does it (above 45 dB).
TEST(SoftCodecLibrary, SubsampledChromaFollowsFfmpegsConversion) {
    constexpr int kPics = 5;
    for (const char* fmt : {"yuv422p", "yuv444p"}) {
        SCOPED_TRACE(fmt);
        const std::string path = ::testing::TempDir() + "vxsoft_" + fmt + ".h264";
        ASSERT_TRUE(vdclip::Make(path, kW, kH, 25, kPics,
                                 std::string("-c:v libx264 -bf 0 -pix_fmt ") + fmt + " -f h264"));
        const std::vector<vdclip::Packet> pkts = vdclip::Cut(path);
        ASSERT_EQ(pkts.size(), static_cast<size_t>(kPics));
        const std::string ref =
            rig::Run("ffmpeg -v error -nostdin -i '" + path + "' -pix_fmt yuv420p -f rawvideo -");
        const size_t ySize = size_t{kW} * kH, picSize = ySize * 3 / 2;
        ASSERT_EQ(ref.size(), picSize * kPics);
        TVxDecParam p = H264I420Params();
        HVXCODEC h = nullptr;
        ASSERT_EQ(VideoUnitDecoderOpen(&h, &p, nullptr), 0);
        std::vector<u8> out(picSize);
        int got = 0;
        for (size_t i = 0; i <= pkts.size(); ++i) {
            TVxDecInput in{};
            in.pOut = out.data();
            in.vInResParam = static_cast<u32>(i + 1);
            if (i < pkts.size()) {
                in.pStream = pkts[i].bytes.data();
                in.dwStreamLen = static_cast<u32>(pkts[i].bytes.size());
            } else {
                in.byFlush = 1;
            }
            for (int more = 0; more < kPics; ++more) {
                TVxDecOutput o{};
                if (VideoUnitDecoderProcess(h, &in, &o) != 0) break;
                ASSERT_LT(got, kPics);
                const auto* want = reinterpret_cast<const u8*>(ref.data()) + picSize * static_cast<size_t>(got++);
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(ySize), want));
                double se = 0;
                for (size_t k = ySize; k < picSize; ++k) se += (out[k] - want[k]) * (out[k] - want[k]);
                const double mse = se / static_cast<double>(picSize - ySize);
                const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
                EXPECT_GT(psnr, 45.0) << "picture " << got;
                if (!in.byFlush) break;
            }
        }
        EXPECT_EQ(got, kPics);
        VideoUnitDecoderClose(h);
    }
}

TEST(SoftCodecLibrary, SequenceNumbersComeBackInPresentationOrder) {
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(ClipPath("h264"));
    ASSERT_EQ(pkts.size(), static_cast<size_t>(kFrames));
    TVxDecParam p = H264I420Params();
    HVXCODEC h = nullptr;
    ASSERT_EQ(VideoUnitDecoderOpen(&h, &p, nullptr), 0);
    std::vector<u8> out(kW * kH * 3 / 2);
    std::vector<u32> seqs;
    std::vector<std::string> md5;
    auto take = [&](const TVxDecInput& in) {
        TVxDecOutput o{};
        const int r = VideoUnitDecoderProcess(h, &in, &o);
        if (r == 0) {
            EXPECT_EQ(o.dwWidth, static_cast<u32>(kW));
            seqs.push_back(o.vOutResParam);
            md5.push_back(vdclip::Md5(out.data(), out.size()));
        }
        return std::make_pair(r, o.byEndOfOutput);
    };
    for (size_t i = 0; i < pkts.size(); ++i) {
        TVxDecInput in{};
        in.pStream = pkts[i].bytes.data();
        in.dwStreamLen = static_cast<u32>(pkts[i].bytes.size());
        in.vInResParam = static_cast<u32>(100 + i);
        in.pOut = out.data();
        const auto r = take(in);
        ASSERT_TRUE(r.first == 0 || r.first == VXDEC_NO_OUT) << std::hex << r.first;
    }
    TVxDecInput flush{};
    flush.byFlush = 1;
    flush.pOut = out.data();
    for (int i = 0; i < 40; ++i) {
        const auto r = take(flush);
        if (r.first == VXDEC_NO_OUT) {
            EXPECT_EQ(r.second, 1);
            break;
        }
        EXPECT_EQ(r.second, 0);
    }
    VideoUnitDecoderClose(h);
    // Pictures leave in presentation order, one a call, each with the
    // number of the access unit (in decode order) that made it.
    EXPECT_EQ(md5, vdclip::FrameMd5(ClipPath("h264"), "yuv420p"));
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kFrames));
    EXPECT_FALSE(std::is_sorted(seqs.begin(), seqs.end()));  // B-frames came out reordered
    std::sort(seqs.begin(), seqs.end());
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], 100 + i);
}

TEST(SoftCodecLibrary, RefusalsAndErrorTexts) {
    TVxDecParam p{};
    p.u32DecType = VXDEC_TYPE_SVAC;
    p.l32DecMaxWidth = p.l32OutWidth = p.l32OutYStride = kW;
    p.l32DecMaxHeight = p.l32OutHeight = kH;
    p.l32OutUVStride = kW / 2;
    HVXCODEC h = reinterpret_cast<HVXCODEC>(1);
    EXPECT_EQ(VideoUnitDecoderOpen(&h, &p, nullptr), static_cast<int>(VXDEC_ERR_TYPE));
    EXPECT_EQ(h, nullptr);
    p.u32DecType = VXDEC_TYPE_H264;
    p.l32OutYStride = kW - 2;  // narrower than the picture
    EXPECT_EQ(VideoUnitDecoderOpen(&h, &p, nullptr), static_cast<int>(VXDEC_ERR_PARAM));
    p.l32OutYStride = kW;
    ASSERT_EQ(VideoUnitDecoderOpen(&h, &p, nullptr), 0);
    std::vector<u8> out(kW * kH * 3 / 2);
    std::vector<u8> junk(64, 0xFF);
    TVxDecInput in{};
    in.pStream = junk.data();
    in.dwStreamLen = static_cast<u32>(junk.size());
    in.pOut = out.data();
    TVxDecOutput o{};
    const int r = VideoUnitDecoderProcess(h, &in, &o);
    in.pStream = nullptr;
    EXPECT_EQ(VideoUnitDecoderProcess(h, &in, &o), static_cast<int>(VXDEC_ERR_PARAM));
    if (r != 0 && r != VXDEC_NO_OUT) {
        char text[256] = {};
        ASSERT_EQ(VideoUnitDecoderAnalyzeErrorCode(h, r, sizeof text, text), 0);
        // The library's own words, then libavcodec's.
        EXPECT_NE(std::string(text).find(": "), std::string::npos) << text;
    }
    char small[8] = {};
    EXPECT_EQ(VideoUnitDecoderAnalyzeErrorCode(h, static_cast<int>(VXDEC_ERR_NOMEM), sizeof small, small), 0);
    EXPECT_STREQ(small, "out of ");
    EXPECT_EQ(CVxSoftCodec::ClassifyError(static_cast<int>(VXDEC_ERR_NOMEM), 95), VD_ERR_NOMEM);
    VideoUnitDecoderClose(h);
}

}  // namespace

// The Media SDK back end over the real SDK library stand-in on a machine
// without a GPU (libvpl finds no implementation), chosen by the factory
// from the display adapters of a DRM folder.
class StandInStream : public SoftStream, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        // An Intel primary adapter for decode type 1; none for decode type 3.
        drm = std::make_unique<vdtest::FakeDrm>(GetParam() == 1 ? std::vector<vdtest::FakeDrm::Card>{{"card0", "0x8086", "1"}}
                                                                 : std::vector<vdtest::FakeDrm::Card>{});
        const std::string root = drm->Root();
        SetVideoCodecMaker([root](int p, int type, std::unique_ptr<CVxBaseCodec>* out) {
            return CreateVideoCodecFromTable(p, type, out, root.c_str());
        });
        ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
        testing::internal::CaptureStdout();
        SoftStream::SetUp();
    }
    void TearDown() override {
        SoftStream::TearDown();
        if (!captured) testing::internal::GetCapturedStdout();
        NexoConfigLog(NEXO_LOG_OFF, 0, nullptr, 0, 0);
        SetVideoCodecMaker({});
    }
    int DecodeType() const override { return GetParam(); }
    std::string Log() {
        captured = true;
        return testing::internal::GetCapturedStdout();
    }
    std::unique_ptr<vdtest::FakeDrm> drm;
    bool captured = false;
};

// Where libvpl's dispatcher stops depends on the runtimes installed: no
// session at all, or a session whose decoder set-up is refused.
bool SetUpFailureLogged(const std::string& log) {
    return log.find("MFXInit Error") != std::string::npos ||
           (log.find("<CVxX86Codec::MfxDecInit>") != std::string::npos && log.find(" Error : ") != std::string::npos);
}

TEST_P(StandInStream, SessionFailureIsAHardwareFailure) {
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    Feed(vdclip::Cut(ClipPath("h264")), 106);
    End();
    if (GetParam() == 1) {
        // Decode type 1 falls back to software and plays the clip.
        ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= want.size(); }, 30000)) << seen.Pictures();
        const std::string log = Log();
        EXPECT_TRUE(SetUpFailureLogged(log)) << log;
        EXPECT_NE(log.find("hw codec proc failed,iRet:1106, change dec mode,dectype:1"), std::string::npos) << log;
        std::lock_guard<std::mutex> g(seen.mx);
        EXPECT_EQ(seen.md5, want);
        EXPECT_GE(seen.switches, 1);
        return;
    }
    // Decode type 3 has no software to go to: each key frame meets 1106.
    ASSERT_TRUE(WaitUntil([&] { return seen.Events() > 0; }, 30000));
    const std::string log = Log();
    EXPECT_TRUE(SetUpFailureLogged(log)) << log;
    std::lock_guard<std::mutex> g(seen.mx);
    EXPECT_EQ(seen.events.front().dwErrCode, static_cast<u32>(VD_ERR_HW));
    EXPECT_TRUE(seen.md5.empty());
}

INSTANTIATE_TEST_SUITE_P(DecodeTypes, StandInStream, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& i) { return "type" + std::to_string(i.param); });

// A stream whose hardware codec is the GPU back end: on a device without the
// H.264 modes its open fails, the stream goes on in software and plays the
// clip as ffmpeg decodes it.
class GpuFallBackStream : public SoftStream {
protected:
    void SetUp() override {
        TVdAccelOffer offer = VdAccelDefaultOffer();
        offer.guids = {kVdModeMpeg2_Vld};
        SetVdAccelOffer(offer);
        SetVideoCodecMaker([](int, int type, std::unique_ptr<CVxBaseCodec>* out) {
            if (type == 0)
                out->reset(new CVxSoftCodec);
            else
                out->reset(new Dxva2Codec);
            return 0;
        });
        ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
        testing::internal::CaptureStdout();
        SoftStream::SetUp();
    }
    void TearDown() override {
        SoftStream::TearDown();
        testing::internal::GetCapturedStdout();
        NexoConfigLog(NEXO_LOG_OFF, 0, nullptr, 0, 0);
        SetVideoCodecMaker({});
        SetVdAccelOffer(std::nullopt);
    }
    int DecodeType() const override { return 1; }
};

TEST_F(GpuFallBackStream, FailedOpenFallsBackToSoftware) {
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    Feed(vdclip::Cut(ClipPath("h264")), 106);
    End();
    ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= want.size(); }, 30000)) << seen.Pictures();
    std::lock_guard<std::mutex> g(seen.mx);
    EXPECT_EQ(seen.md5, want);
    EXPECT_GE(seen.switches, 1);
}
