// Streams libx264 makes, played through the GPU back end that the codec
// factory makes for an AMD primary adapter: every picture handed out in a
// decoder surface, mapped and converted to I420, equals ffmpeg's decode of
// the stream, and no submission fails the accelerator's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gpu/dxva2codec.h"
#include "gpu/h264gpuctx.h"
#include "h264cqm.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vdclips.h"
#include "vdharness.h"
#include "vxencode/vxvideoencode.h"
#include "vxplay/vxvideoplay.h"
#include "vxmedia/mediatype.h"

namespace {

// One libx264 stream to encode and play. Its name serves as both the file name and the test name,
// w, h and frames shape the clip, and args go into the encoder command.
struct TStream {
    const char* name;
    const char* args;  // libx264's options
    int w, h, frames;
    bool displayOrder;  // pictures come out in display order (no B-pyramid)
};

// A surface picture's cropped pixels as I420, mapped through its hand-over
// record for the time of the copy.
std::vector<u8> MapToI420(const __tVXFrameInfo& pic) {
    // pic.m_pData is the hand-over record, not pixels. A null record, a null surface or a failed
    // lock returns an empty vector, which callers treat as failure.
    const auto* d = reinterpret_cast<const TDecDirectSurface*>(pic.m_pData);
    const u32 w = pic.video.m_wWidth, h = pic.video.m_wHeight;
    // The I420 size: for 320 x 240 it is 115200 bytes, with U at 76800 and V at 76800 + 160*120 =
    // 96000.
    std::vector<u8> out(static_cast<size_t>(w) * h * 3 / 2);
    TVxSurfaceMap m{};
    if (!d || !d->m_pSurface || d->m_pSurface->LockNV12(&m) != 0) return {};
    // The origin of the crop rectangle inside the surface. Only the origin is used; the size comes
    // from the picture's width and height.
    const u32 x0 = static_cast<u32>(d->m_pDesc->m_rcSrc[0]), y0 = static_cast<u32>(d->m_pDesc->m_rcSrc[1]);
    for (u32 y = 0; y < h; ++y) std::memcpy(&out[static_cast<size_t>(y) * w], m.pY + (y0 + y) * m.dwPitch + x0, w);
    u8* u = &out[static_cast<size_t>(w) * h];
    u8* v = u + static_cast<size_t>(w / 2) * (h / 2);
    for (u32 y = 0; y < h / 2; ++y) {
        // There are half as many chroma rows, hence y0 / 2. Each interleaved row holds U and V
        // pairs, so the horizontal offset stays x0 bytes.
        const u8* uv = m.pUV + (y0 / 2 + y) * m.dwPitch + x0;
        for (u32 x = 0; x < w / 2; ++x) {
            u[y * (w / 2) + x] = uv[2 * x];
            v[y * (w / 2) + x] = uv[2 * x + 1];
        }
    }
    // The surface is unlocked before returning, so the mapping lasts only for the copy, as the
    // lock counts checked in the port tests require.
    d->m_pSurface->Unlock();
    return out;
}

class GpuStreamPorts : public ::testing::Test {
protected:
    // The temporary directory is shared by every test in the suite and removed in
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        s_dir = rig::MakeTempDir("gpustream");
        // A custom matrix: an intra 4x4 and an inter 8x8 list of its own.
        WriteCustomCqm(s_dir + "/custom.cqm");
    }
    static void TearDownTestSuite() { rig::Shell("rm -rf " + s_dir); }
    void SetUp() override {
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        m_x = std::make_unique<rig::XDisplay>();
        ASSERT_TRUE(m_x->Ok());
        m_win = m_x->Window(0, 0, 320, 240);
    }

    // Plays the access units through the factory's row for an AMD primary
    // (decode type 1), then flushes; onPicture takes each picture handed out.
    void Play(const std::vector<vdclip::Packet>& pkts, int w, int h, const std::function<void(Dxva2Codec&)>& onPicture) {
        // The factory reads a fake DRM tree with a single card0 of vendor id 0x1002 to pick its
        // row, and the codec it returns must be a Dxva2Codec.
        const vdtest::FakeDrm drm({{"card0", "0x1002", "1"}});
        std::unique_ptr<CVxBaseCodec> made;
        ASSERT_EQ(0, CreateVideoCodecFromTable(0, 1, &made, drm.Root()));
        auto* c = dynamic_cast<Dxva2Codec*>(made.get());
        ASSERT_NE(nullptr, c);
        const i32 vpp[8] = {};
        TVxCodecOutParam p{0, reinterpret_cast<void*>(static_cast<uintptr_t>(m_win)), 4, vpp, 0};
        ASSERT_EQ(0, c->SetParam(0, &p));
        size_t shown = 0;
        for (size_t i = 0; i < pkts.size(); ++i) {
            tagRawData f = vdclip::Record(pkts[i], i, MEDIA_TYPE_H264, static_cast<u16>(w), static_cast<u16>(h), 25);
            ASSERT_EQ(0, c->VideoDecodeProcess(&f, 0)) << "frame " << i;
            ASSERT_NE(nullptr, c->Context());
            // Every submission for the frame must pass the accelerator's checks, which leave
            // LastFailure empty.
            ASSERT_STREQ("", c->Context()->pDecoder->LastFailure()) << "frame " << i;
            __tVXFrameInfo peek{};
            // A successful peek means a picture is pending. onPicture must take it with a type 1
            // read, because type 2 leaves it in place for the next peek.
            if (c->GetOutputFrame(2, &peek) == 0) {
                onPicture(*c);
                ++shown;
            }
            if (i == 0) {
                // The decoder holds back the first picture, so nothing is out after one access
                // unit.
                EXPECT_EQ(0u, shown) << "the first picture waits for the second";
            }
        }
        // The end of the stream drains what the decoder holds, one per flush.
        u8 byte = 0;
        tagRawData end{};
        end.m_pbyData = &byte;
        end.m_dwDataLen = 1;
        end.m_dwMediaType = MEDIA_TYPE_H264;
        end.video.m_wWidth = static_cast<u16>(w);
        end.video.m_wHeight = static_cast<u16>(h);
        // This flush record carries one byte of data and kind 0x80. Each call hands out one held
        // picture until VD_ERR_NO_PICTURE.
        VDKind(end) = 0x80;
        // The loop is capped at the packet count, so a decoder that keeps answering 0 still cannot
        // hold the test forever.
        for (size_t n = 0; n < pkts.size(); ++n) {
            const int r = c->VideoDecodeProcess(&end, 0);
            if (r == VD_ERR_NO_PICTURE) break;
            ASSERT_EQ(0, r);
            onPicture(*c);
        }
    }

    // The picture of the last call: peeked, read as type 0, taken.
    void Take(Dxva2Codec& c, std::vector<std::string>* pMd5) {
        __tVXFrameInfo pic{};
        // The peek, the mapping and the type 0 read all refer to the same pending picture; only
        // the type 1 read at the end takes it.
        ASSERT_EQ(0, c.GetOutputFrame(2, &pic));
        ASSERT_EQ(static_cast<u32>(VXFRAME_KIND_SURFACE), pic.m_dwKind);
        const std::vector<u8> mapped = MapToI420(pic);
        ASSERT_FALSE(mapped.empty());
        std::vector<u8> read(mapped.size());
        __tVXFrameInfo zero{};
        zero.m_pData = read.data();
        zero.m_dwLength = static_cast<u32>(read.size());
        ASSERT_EQ(0, c.GetOutputFrame(0, &zero));
        // Read type 0 and the direct mapping must give identical I420 bytes.
        EXPECT_EQ(read, mapped) << "read type 0 gives the mapped pixels";
        __tVXFrameInfo taken{};
        ASSERT_EQ(0, c.GetOutputFrame(1, &taken));
        pMd5->push_back(vdclip::Md5(mapped.data(), mapped.size()));
    }

    static std::string s_dir;
    std::unique_ptr<rig::XDisplay> m_x;
    xcb_window_t m_win = 0;
};
std::string GpuStreamPorts::s_dir;

class GpuStream : public GpuStreamPorts, public ::testing::WithParamInterface<TStream> {};

TEST_P(GpuStream, PicturesEqualFfmpegsDecode) {
    const TStream& st = GetParam();
    const std::string path = s_dir + "/" + st.name + ".h264";
    std::string args = st.args;
    // "@CQM@" is five characters long and is replaced by the path of the custom matrix file.
    if (const auto at = args.find("@CQM@"); at != std::string::npos) args.replace(at, 5, s_dir + "/custom.cqm");
    ASSERT_TRUE(vdclip::Make(path, st.w, st.h, 25, st.frames, "-c:v libx264 " + args + " -pix_fmt yuv420p -f h264"));
    const std::vector<std::string> want = vdclip::FrameMd5(path, "yuv420p");
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(path);
    ASSERT_EQ(static_cast<size_t>(st.frames), want.size());
    // Cut must give one access unit per frame, so packet i belongs to frame i.
    ASSERT_EQ(want.size(), pkts.size());

    std::vector<std::string> got;
    Play(pkts, st.w, st.h, [&](Dxva2Codec& c) { Take(c, &got); });
    // Without a B-pyramid the output order must match the reference exactly. With one, every
    // picture must still appear with ffmpeg's pixels, but the order must differ.
    if (st.displayOrder) {
        EXPECT_EQ(want, got);
    } else {
        std::vector<std::string> a = want, b = got;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << "every picture, with ffmpeg's pixels";
        EXPECT_NE(want, got) << "output one frame late in picture order, not display order";
    }
}

const TStream kStreams[] = {
    {"baseline", "-profile:v baseline", 320, 240, 30, true},
    {"main_cabac_b", "-profile:v main -bf 2 -coder cabac -x264-params b-pyramid=none", 320, 240, 30, true},
    {"high_cqm_8x8", "-profile:v high -x264-params cqmfile=@CQM@:8x8dct=1:b-pyramid=none", 320, 240, 20, true},
    {"weightp", "-profile:v main -bf 0 -x264-params weightp=2", 320, 240, 20, true},
    {"high_jvt", "-profile:v high -x264-params cqm=jvt:b-pyramid=none", 320, 240, 20, true},
    {"three_slices", "-profile:v high -bf 2 -x264-params slices=3:b-pyramid=none", 320, 240, 20, true},
    {"mbaff", "-profile:v high -flags +ildct+ilme -x264-params tff=1:b-pyramid=none", 320, 256, 20, true},
    {"b_pyramid", "-profile:v high -bf 3 -x264-params b-pyramid=normal", 320, 240, 30, false},
};
// Each instance is named after its stream.
INSTANTIATE_TEST_SUITE_P(Libx264, GpuStream, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<TStream>& i) { return std::string(i.param.name); });

// What an encoder port writes.
struct TEncSink {
    std::mutex mx;
    std::condition_variable cv;
    std::vector<u8> bytes;
    size_t frames = 0;
    // The sink is shared with the test thread waiting on cv. Bytes are appended and frames counted
    // under the mutex, and waiters are woken after it is released.
    static void OnFrame(TVEEncFrame* f, TVEMD5Info*, void* ctx) {
        auto* s = static_cast<TEncSink*>(ctx);
        {
            std::lock_guard<std::mutex> g(s->mx);
            s->bytes.insert(s->bytes.end(), f->m_pData, f->m_pData + f->m_dwLength);
            ++s->frames;
        }
        s->cv.notify_all();
    }
};

// Each surface picture given to an encoder port as type 113: the port maps
// it for the copy and encodes what it holds.
TEST_F(GpuStreamPorts, EncoderPortTakesSurfacePictures) {
    const std::string path = s_dir + "/enc.h264";
    ASSERT_TRUE(vdclip::Make(path, 320, 240, 25, 20, "-c:v libx264 -profile:v main -bf 2 -pix_fmt yuv420p -f h264"));
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(path);
    ASSERT_EQ(20u, pkts.size());
    ASSERT_EQ(0, VXVE_Startup());
    u32 port = 0;
    TEncSink sink;
    ASSERT_EQ(0, VXVE_Create(&port));
    ASSERT_EQ(0, VXVE_SetEncodeCallback(port, &TEncSink::OnFrame, &sink));
    TVEEncParam ep{};
    ep.m_nFrameRate = ep.m_nCapFrameRate = 25;
    ep.m_nBitrate = 800;
    ep.m_nWidth = 320;
    ep.m_nHeight = 240;
    ep.m_nKeyInterval = 25;
    ep.m_nProfile = 100;
    ep.m_nLevel = 40;
    ep.m_nMediaType = VE_MEDIA_H264;
    ASSERT_EQ(0, VXVE_StartEncode(port, &ep));
    u32 n = 0;
    Play(pkts, 320, 240, [&](Dxva2Codec& c) {
        __tVXFrameInfo pic{};
        ASSERT_EQ(0, c.GetOutputFrame(1, &pic));
        TVERawFrame f{};
        f.m_pData = pic.m_pData;
        // The port gets the surface record, not pixels: the length is that of TDecDirectSurface
        // and the frame type is VE_FRAME_HWSURFACE.
        f.m_dwLength = sizeof(TDecDirectSurface);
        f.m_nWidth = pic.video.m_wWidth;
        f.m_nHeight = pic.video.m_wHeight;
        f.m_dwTimeStamp = n * 3600;
        f.m_qwCaptureTime = 1000 + n * 40ull;
        f.m_dwFrameNum = n;
        f.m_nFrameType = VE_FRAME_HWSURFACE;
        f.m_dwFrameRate = 25;
        int r = 0;
        // A full queue is retried every 2 ms, at most 5000 times (about 10 seconds), before the
        // result is checked.
        for (int tries = 0; (r = VXVE_InputVideoData(port, &f)) == VE_ERR_QUEUE_FULL && tries < 5000; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(0, r) << n;
        ++n;
        // The port keeps no mapping past the call.
        EXPECT_EQ(0, static_cast<CVdAccelSurface*>(reinterpret_cast<TDecDirectSurface*>(pic.m_pData)->m_pSurface)->Locks());
    });
    ASSERT_EQ(20u, n);
    {
        std::unique_lock<std::mutex> g(sink.mx);
        // Encoded frames arrive through the callback, so the test waits up to 30 s for all 20 of
        // them before cleanup.
        ASSERT_TRUE(sink.cv.wait_for(g, std::chrono::seconds(30), [&] { return sink.frames >= 20; })) << sink.frames;
    }
    VXVE_Cleanup();
    const std::string out = s_dir + "/enc_out.h264";
    {
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(sink.bytes.data()), static_cast<std::streamsize>(sink.bytes.size()));
    }
    // ffprobe must find a 320 x 240 stream of 20 frames in what the port wrote.
    EXPECT_EQ("320,240,20\n", rig::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=width,height,nb_read_frames -of csv=p=0 '" + out + "'"));
}

// Each surface picture given to a video player port (kind 2): in every draw
// mode the window shows the decoded picture.
TEST_F(GpuStreamPorts, PlayerPortShowsSurfacePicturesInEachDrawMode) {
    const std::string path = s_dir + "/play.h264";
    ASSERT_TRUE(vdclip::Make(path, 320, 240, 25, 6, "-c:v libx264 -profile:v main -bf 0 -pix_fmt yuv420p -f h264"));
    const std::vector<vdclip::Packet> pkts = vdclip::Cut(path);
    ASSERT_EQ(6u, pkts.size());
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Each draw mode gets its own startup, window, port and cleanup.
    for (const int mode : {VP_RENDER_D3D, VP_RENDER_DDRAW, VP_RENDER_DRAWDIB}) {
        ASSERT_EQ(0, VXVP_Startup());
        ASSERT_EQ(0, VXVP_SetDrawMode(mode));
        const xcb_window_t win = m_x->Window(400, 20, 320, 240);
        int port = -1;
        ASSERT_EQ(0, VXVP_Create(&port));
        VXVP_HWND hw = win;
        ASSERT_EQ(0, VXVP_Open(port, &hw, 320, 240));
        std::vector<u8> last;
        int shown = 0;
        Play(pkts, 320, 240, [&](Dxva2Codec& c) {
            __tVXFrameInfo pic{};
            ASSERT_EQ(0, c.GetOutputFrame(1, &pic));
            // The mapped copy of the latest picture is what the window is compared with once the
            // stream ends.
            last = MapToI420(pic);
            ASSERT_EQ(0, VXVP_InputVideoData(port, &pic, 0)) << mode;
            ++shown;
            EXPECT_EQ(0, static_cast<CVdAccelSurface*>(reinterpret_cast<TDecDirectSurface*>(pic.m_pData)->m_pSurface)->Locks());
        });
        ASSERT_EQ(6, shown);
        // The window's luma against the last picture's, on a grid.
        const std::vector<std::uint8_t> img = m_x->Read(win, 320, 240);
        // Read returns four bytes per pixel, and the luma formula below takes byte 2 as red, byte
        // 1 as green and byte 0 as blue.
        ASSERT_EQ(320u * 240 * 4, img.size());
        double sum = 0;
        int n = 0;
        // A 20-pixel grid starting at (10, 10): 12 rows by 16 columns, 192 samples.
        for (int y = 10; y < 240; y += 20) {
            for (int x = 10; x < 320; x += 20) {
                const std::uint8_t* px = rig::Px(img, 320, x, y);
                // BT.601 studio-range luma from 8-bit RGB, on the same scale as the decoded Y
                // plane.
                const double luma = 16 + (65.481 * px[2] + 128.553 * px[1] + 24.966 * px[0]) / 255.0;
                sum += std::abs(luma - last[static_cast<size_t>(y) * 320 + x]);
                ++n;
            }
        }
        // Averaged over the 192 samples, the window may differ from the picture by less than 8
        // luma levels.
        EXPECT_LT(sum / n, 8.0) << "draw mode " << mode;
        VXVP_Cleanup();
        m_x->Destroy(win);
    }
}

}  // namespace
