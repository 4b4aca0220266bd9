// The GPU back end and the GPU decoder over the memory-backed accelerator,
// with windows of the rig's X server: opening, refusals, limits, the
// configuration choice, the surface read-back and read type 0.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gpu/dxva2codec.h"
#include "gpu/h264gpuctx.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vxmedia/mediatype.h"

// Puts a decoded picture of a surface into a slot, as the decoder will.
struct VDDxva2CodecProbe {
    // Stands in for a decode. Slot 0 gets a w x h surface picture naming surface dwSurface, slot 1
    // gets a blank record, and m_bPending is set. GetOutputFrame can then be tested without the
    // accelerator producing any output.
    static void Put(Dxva2Codec& c, u32 dwSurface, u32 dwFrameId, u16 w, u16 h) {
        c.m_apSlot[0].reset(new __tVXFrameInfo{});
        c.m_apSlot[1].reset(new __tVXFrameInfo{});
        c.m_apSlot[1]->m_dwFrameId = 0xFFFFFFFF;
        __tVXFrameInfo& f = *c.m_apSlot[0];
        // The picture's data points at the codec's m_lpOut buffer, and the read tests take the
        // hand-over record from whatever m_pData a peek returns.
        f.m_pData = c.m_lpOut.get();
        // The NV12 size of the picture: for 64 x 48 it is 64*48*3/2 = 4608 bytes, the same figure
        // the read type 0 test expects the caller's buffer to hold.
        f.m_dwLength = w * h * 3u / 2;
        f.m_dwKind = VXFRAME_KIND_SURFACE;
        f.m_dwFrameId = dwFrameId;
        f.m_dwFrameType = 111;
        f.video.m_wWidth = w;
        f.video.m_wHeight = h;
        c.m_adwSurface[0] = dwSurface;
        c.m_bPending = 1;
    }
};

namespace {

// The parameter sets of a 64 x 64 Baseline stream, as libx264 writes them.
const std::vector<u8> kParamSets = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x04, 0x26, 0xc0,
                                    0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c,
                                    0x48, 0x99, 0x20, 0x00, 0x00, 0x00, 0x01, 0x68, 0xcb, 0x83, 0xcb, 0x20};

class GpuBackEnd : public ::testing::Test {
protected:
    // Every test needs the rig's X server. The display name comes from the rig and is exported so
    // the X client finds it, then a 320 x 240 window is made for the decoders.
    void SetUp() override {
        const std::string disp = rig::Var("DISPLAY");
        ASSERT_FALSE(disp.empty()) << "no rig display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        m_x = std::make_unique<rig::XDisplay>();
        ASSERT_TRUE(m_x->Ok());
        m_win = m_x->Window(0, 0, 320, 240);
    }
    // Tests that replace the accelerator's offer restore the default here, so a later test never
    // inherits a device without H.264 modes or with a reduced configuration list.
    void TearDown() override { SetVdAccelOffer(std::nullopt); }

    // A codec whose window is w.
    std::unique_ptr<Dxva2Codec> Codec(u32 w) {
        auto c = std::make_unique<Dxva2Codec>();
        const i32 vpp[8] = {};
        // The window id travels as a pointer-sized value in the output parameter. SetParam only
        // records it; the GPU decoder is opened later, on the first H.264 frame.
        TVxCodecOutParam p{0, reinterpret_cast<void*>(static_cast<uintptr_t>(w)), 4, vpp, 0};
        EXPECT_EQ(0, c->SetParam(0, &p));
        return c;
    }
    static tagRawData Frame(const std::vector<u8>& data, u32 media, u16 w, u16 h, u32 id = 1) {
        tagRawData f{};
        f.m_pbyData = const_cast<u8*>(data.data());
        f.m_dwDataLen = static_cast<u32>(data.size());
        f.m_dwMediaType = media;
        f.m_dwFrameId = id;
        f.video.m_wWidth = w;
        f.video.m_wHeight = h;
        return f;
    }
    int Open(u32 w, int width, int height, TH264GPUContext** pp) {
        // Opens the GPU decoder directly, without Dxva2Codec. The window id rides in the open
        // extension, and the extension list holds two entries, the first of them null.
        TH264GPUOpenExt ext{H264GPU_EXT_OPEN, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(w)), 0, 1, 0, 0};
        void* list[] = {nullptr, &ext};
        TH264GPUExtList l{H264GPU_EXT_LIST, 2, list};
        TH264GPUDecParam p{3, 0, width, height, &l};
        return H264GPUDecoderOpen(pp, &p);
    }

    std::unique_ptr<rig::XDisplay> m_x;
    xcb_window_t m_win = 0;
};

TEST_F(GpuBackEnd, OpensOnTheFirstH264FrameWithTwentyFiveSurfaces) {
    auto c = Codec(m_win);
    tagRawData f = Frame(kParamSets, MEDIA_TYPE_H264, 64, 64);
    // A frame that carries only the parameter sets is enough to open the decoder, and the SPS it
    // holds is parsed, so entry 0 of pSps is valid.
    EXPECT_EQ(0, c->VideoDecodeProcess(&f, 0));
    ASSERT_NE(nullptr, c->Context());
    EXPECT_EQ(kH264Surfaces, c->Context()->surfaces.size());
    EXPECT_TRUE(c->Context()->guid == kVdModeH264_F) << "the device's first H.264 mode";
    EXPECT_EQ(1u, c->Context()->pSps[0].valid);
    // Nothing is output until the accelerator decodes.
    __tVXFrameInfo out{};
    EXPECT_EQ(VD_ERR_NO_PICTURE, c->GetOutputFrame(1, &out));
    // Another size opens again.
    TH264GPUContext* first = c->Context();
    // Changing only the width of the same frame makes VideoDecodeProcess open a new context
    // instead of reusing the 64 x 64 one.
    f.video.m_wWidth = 128;
    EXPECT_EQ(0, c->VideoDecodeProcess(&f, 0));
    EXPECT_NE(first, c->Context());
}

TEST_F(GpuBackEnd, H265FrameIsAHardwareFailureAtOnce) {
    auto c = Codec(m_win);
    tagRawData f = Frame(kParamSets, MEDIA_TYPE_H265, 64, 64);
    // H.265 gets no GPU decoder: the call fails with VD_ERR_HW and no context is created.
    EXPECT_EQ(VD_ERR_HW, c->VideoDecodeProcess(&f, 0));
    EXPECT_EQ(nullptr, c->Context());
}

TEST_F(GpuBackEnd, EndOfStreamWithoutDataNeverReachesTheDecoder) {
    auto c = Codec(m_win);
    tagRawData end{};
    end.m_dwMediaType = MEDIA_TYPE_H264;
    end.video.m_wWidth = 64;
    end.video.m_wHeight = 64;
    // Kind 0x80 with no data is the flush form. With no decoder open it returns VD_ERR_NO_PICTURE
    // and opens nothing.
    VDKind(end) = 0x80;
    EXPECT_EQ(VD_ERR_NO_PICTURE, c->VideoDecodeProcess(&end, 0));
    EXPECT_EQ(nullptr, c->Context());
    // With a decoder open, the flush still leaves it untouched.
    tagRawData f = Frame(kParamSets, MEDIA_TYPE_H264, 64, 64);
    ASSERT_EQ(0, c->VideoDecodeProcess(&f, 0));
    // Clearing the valid flag marks the context, so reading 0 after the flush shows the flush
    // changed nothing in it.
    c->Context()->pSps[0].valid = 0;
    EXPECT_EQ(VD_ERR_NO_PICTURE, c->VideoDecodeProcess(&end, 0));
    EXPECT_EQ(0u, c->Context()->pSps[0].valid);
}

TEST_F(GpuBackEnd, AccessUnitLimitsFollowTheWidth) {
    for (const u16 w : {u16{2048}, u16{2064}}) {
        auto c = Codec(m_win);
        // The accepted access-unit size depends on the width: 786432 bytes up to 2048 wide, and
        // 2097152 bytes for wider frames such as 2064. A unit of exactly the limit is accepted and
        // one byte more is refused.
        const u32 limit = w <= 2048 ? 786432u : 2097152u;
        std::vector<u8> au(limit, 0xFF);
        // The unit starts with the start code 00 00 01 and the byte 0x09, and the rest is 0xFF
        // filler, so only its length varies.
        au[2] = 1;
        au[0] = au[1] = 0;
        au[3] = 0x09;
        tagRawData f = Frame(au, MEDIA_TYPE_H264, w, 64);
        EXPECT_EQ(0, c->VideoDecodeProcess(&f, 0)) << w;
        au.push_back(0xFF);
        TH264GPUInput in{au.data(), static_cast<u32>(au.size())};
        TH264GPUOutput out{};
        // The decoder reports the one-byte-over unit as H264GPU_TOO_LONG. Passed through the
        // codec, the same unit comes back as VD_ERR_HW.
        EXPECT_EQ(static_cast<int>(H264GPU_TOO_LONG), H264GPUDecoderProcess(c->Context(), &in, &out)) << w;
        f = Frame(au, MEDIA_TYPE_H264, w, 64, 2);
        EXPECT_EQ(VD_ERR_HW, c->VideoDecodeProcess(&f, 0)) << w;
    }
}

TEST_F(GpuBackEnd, WindowIdsThatAreNoWindows) {
    const xcb_window_t gone = m_x->Window(10, 10, 32, 32);
    m_x->Destroy(gone);
    // Three ids name no window: a pixmap, a window already destroyed, and 0. The direct open
    // refuses each with VDACCEL_NO_WINDOW and leaves the context null, and through the codec the
    // first frame fails with VD_ERR_HW.
    for (const u32 id : {static_cast<u32>(m_x->Pixmap()), static_cast<u32>(gone), 0u}) {
        TH264GPUContext* ctx = nullptr;
        EXPECT_EQ(VDACCEL_NO_WINDOW, Open(id, 64, 64, &ctx)) << id;
        EXPECT_EQ(nullptr, ctx);
        auto c = Codec(id);
        tagRawData f = Frame(kParamSets, MEDIA_TYPE_H264, 64, 64);
        EXPECT_EQ(VD_ERR_HW, c->VideoDecodeProcess(&f, 0)) << id;
    }
}

TEST_F(GpuBackEnd, DeviceWithoutH264ModesFailsTheOpen) {
    TVdAccelOffer offer = VdAccelDefaultOffer();
    // With only an MPEG-2 mode on offer there is no H.264 mode, so the direct open returns
    // H264GPU_SETUP_FAIL and the codec reports VD_ERR_HW.
    offer.guids = {kVdModeMpeg2_Vld};
    SetVdAccelOffer(offer);
    TH264GPUContext* ctx = nullptr;
    EXPECT_EQ(H264GPU_SETUP_FAIL, Open(m_win, 64, 64, &ctx));
    auto c = Codec(m_win);
    tagRawData f = Frame(kParamSets, MEDIA_TYPE_H264, 64, 64);
    EXPECT_EQ(VD_ERR_HW, c->VideoDecodeProcess(&f, 0));
    // The H.264 mode after another one is still found.
    offer.guids = {kVdModeMpeg2_Vld, kVdModeH264_Vld_Stereo, kVdModeH264_E};
    SetVdAccelOffer(offer);
    ASSERT_EQ(0, Open(m_win, 64, 64, &ctx));
    // The offered modes are searched in order and the first H.264 one is taken, so the stereo mode
    // wins over kVdModeH264_E, which comes later.
    EXPECT_TRUE(ctx->guid == kVdModeH264_Vld_Stereo);
    H264GPUDecoderClose(ctx);
}

TEST_F(GpuBackEnd, ConfigurationFollowsTheScore) {
    // Builds an offered configuration from its ConfigBitstreamRaw value. An encrypted one gets
    // Data1 0x1234 in its encryption GUID.
    auto cfg = [](u32 raw, bool encrypted) {
        TVdDecoderConfig k{};
        k.ConfigBitstreamRaw = raw;
        if (encrypted) k.guidConfigBitstreamEncryption.Data1 = 0x1234;
        return k;
    };
    struct {
        const char* what;
        std::vector<TVdDecoderConfig> offered;
        int chosen;      // index, -1 none
        u32 entryBytes;  // slice control entry of the open decoder
    } cases[] = {
        {"short over long", {cfg(1, false), cfg(2, false)}, 1, 10},
        {"unencrypted long over encrypted short", {cfg(2, true), cfg(1, false)}, 1, 864},
        {"first of equals", {cfg(1, false), cfg(1, false)}, 0, 864},
        {"other raw values do not count", {cfg(0, false), cfg(3, false), cfg(2, true)}, 2, 10},
        {"none usable", {cfg(0, false), cfg(4, false)}, -1, 0},
    };
    // The cases show the ranking. Raw 2 beats raw 1. An unencrypted configuration beats an
    // encrypted one, even when that means raw 1. The first of equal configurations wins. Raw
    // values other than 1 and 2 are never chosen. A raw 2 choice opens with 10-byte slice control
    // entries and a raw 1 choice with 864-byte entries.
    for (const auto& k : cases) {
        // The chooser is checked on its own first. The same list is then offered to the
        // accelerator, so the open must reach the same choice.
        EXPECT_EQ(k.chosen, H264GPUChooseConfig(k.offered, nullptr)) << k.what;
        TVdAccelOffer offer = VdAccelDefaultOffer();
        offer.configs = k.offered;
        SetVdAccelOffer(offer);
        TH264GPUContext* ctx = nullptr;
        const int r = Open(m_win, 64, 64, &ctx);
        if (k.chosen < 0) {
            EXPECT_EQ(H264GPU_SETUP_FAIL, r) << k.what;
            continue;
        }
        ASSERT_EQ(0, r) << k.what;
        EXPECT_EQ(k.entryBytes, ctx->dwSliceCtrlEntry) << k.what;
        // The context holds a byte-for-byte copy of the chosen configuration.
        EXPECT_EQ(0, std::memcmp(&ctx->config, &k.offered[static_cast<size_t>(k.chosen)], sizeof ctx->config)) << k.what;
        H264GPUDecoderClose(ctx);
    }
}

// A picture in surface s: luma rows of y + x, chroma pairs (u, v).
void Paint(CVdAccelSurface& s, u32 w, u32 h) {
    // The luma byte at (x, y) is x + 3y, truncated to 8 bits; at (5, 7) that is 26.
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) s.Luma()[y * s.Pitch() + x] = static_cast<u8>(x + 3 * y);
    for (u32 y = 0; y < h / 2; ++y)
        for (u32 x = 0; x < w / 2; ++x) {
            // Chroma rows are interleaved: byte 2x holds U = 100 + x and byte 2x+1 holds V = 200 -
            // y, so pair 4 of row 3 is U 104, V 197.
            s.Chroma()[y * s.Pitch() + 2 * x] = static_cast<u8>(100 + x);
            s.Chroma()[y * s.Pitch() + 2 * x + 1] = static_cast<u8>(200 - y);
        }
}

TEST_F(GpuBackEnd, SurfaceReadBackStaysInTheDecodersSurfaces) {
    TH264GPUContext* ctx = nullptr;
    ASSERT_EQ(0, Open(m_win, 64, 48, &ctx));
    std::unique_ptr<TH264GPUContext, TH264GPUCloser> hold(ctx);
    ctx->dwOutWidth = 64;
    ctx->dwOutHeight = 48;
    std::vector<u8> nv12(64 * 48 * 3 / 2, 0xEE);
    // Index 25 and above name no surface of the decoder.
    for (const u32 bad : {25u, 255u, 256u}) EXPECT_EQ(-1, H264GetImage(*ctx, bad, nv12.data())) << bad;
    EXPECT_EQ(std::vector<u8>(nv12.size(), 0xEE), nv12);
    Paint(*ctx->surfaces[24], 64, 48);
    ASSERT_EQ(0, H264GetImage(*ctx, 24, nv12.data()));
    // H264GetImage writes NV12 with a 64-byte pitch. Luma (5, 7) sits at 7*64+5. Chroma row 3,
    // pair 4 follows the 3072 luma bytes, at 3072 + 192 + 8 = 3272.
    EXPECT_EQ(static_cast<u8>(5 + 3 * 7), nv12[7 * 64 + 5]);
    EXPECT_EQ(static_cast<u8>(100 + 4), nv12[64 * 48 + 3 * 64 + 8]);
    EXPECT_EQ(static_cast<u8>(200 - 3), nv12[64 * 48 + 3 * 64 + 9]);
    // The surface must be unlocked again once the copy is done.
    EXPECT_EQ(0, ctx->surfaces[24]->Locks());
}

TEST_F(GpuBackEnd, ReadTypeZeroConvertsTheKeptSurfaceWithinTheCapacity) {
    auto c = Codec(m_win);
    tagRawData f = Frame(kParamSets, MEDIA_TYPE_H264, 64, 64);
    ASSERT_EQ(0, c->VideoDecodeProcess(&f, 0));
    // Surface 7 of the decoder opened by the first frame. The painted picture is 64 x 48 inside
    // the 64 x 64 surface.
    auto* s = static_cast<CVdAccelSurface*>(c->Surface(7));
    ASSERT_NE(nullptr, s);
    Paint(*s, 64, 48);
    VDDxva2CodecProbe::Put(*c, 7, 42, 64, 48);
    __tVXFrameInfo peek{};
    // Type 2 peeks: it returns the pending picture's id and kind without taking it, so the reads
    // below still find the picture.
    ASSERT_EQ(0, c->GetOutputFrame(2, &peek));
    EXPECT_EQ(42u, peek.m_dwFrameId);
    EXPECT_EQ(static_cast<u32>(VXFRAME_KIND_SURFACE), peek.m_dwKind);

    const u32 need = 64 * 48 * 3 / 2;
    std::vector<u8> buf(need, 0xEE);
    __tVXFrameInfo out{};
    out.m_pData = buf.data();
    out.m_dwLength = need - 1;  // one byte short: nothing is copied
    // With the caller's length one below 4608, the read fails with VD_ERR_PARAM before anything is
    // copied.
    EXPECT_EQ(VD_ERR_PARAM, c->GetOutputFrame(0, &out));
    EXPECT_EQ(std::vector<u8>(need, 0xEE), buf);

    // A surface that cannot be locked is reported, not read.
    s->FailLocks(true);
    out.m_dwLength = need;
    EXPECT_EQ(VD_ERR_NOT_YET, c->GetOutputFrame(0, &out));
    EXPECT_EQ(std::vector<u8>(need, 0xEE), buf);
    s->FailLocks(false);

    // Type 0 converts the picture to I420 in the caller's buffer, sets the length to 4608 and
    // changes the pending frame type from 111 to 112.
    ASSERT_EQ(0, c->GetOutputFrame(0, &out));
    EXPECT_EQ(need, out.m_dwLength);
    EXPECT_EQ(112u, out.m_dwFrameType);
    EXPECT_EQ(42u, out.m_dwFrameId);
    EXPECT_EQ(static_cast<u8>(5 + 3 * 7), buf[7 * 64 + 5]);
    // In I420 the U plane follows the 3072 luma bytes with a 32-byte pitch, so U (4, 3) is at 3072
    // + 96 + 4 = 3172. The V plane starts 32*24 = 768 bytes later, which puts V (4, 3) at 3940.
    EXPECT_EQ(static_cast<u8>(100 + 4), buf[64 * 48 + 3 * 32 + 4]);                // U
    EXPECT_EQ(static_cast<u8>(200 - 3), buf[64 * 48 + 32 * 24 + 3 * 32 + 4]);      // V
    EXPECT_EQ(0, s->Locks());
    // The surface record a window frame carries names the kept surface.
    TDecDirectSurface d{};
    // The peeked data holds a TDecDirectSurface record. Its surface pointer and its descriptor's
    // surface both name surface 7, and the descriptor's source rectangle ends at 64, 48.
    std::memcpy(&d, peek.m_pData, sizeof d);
    EXPECT_EQ(static_cast<IVxSurface*>(s), d.m_pSurface);
    EXPECT_EQ(s, d.m_pDesc->m_pSurface);
    EXPECT_EQ(64, d.m_pDesc->m_rcSrc[2]);
    EXPECT_EQ(48, d.m_pDesc->m_rcSrc[3]);
    EXPECT_EQ(0x10000u, d.m_pDesc->m_dwAlpha);
}

// Read types 1 to 4 on one pending picture: which take it, which leave it.
TEST_F(GpuBackEnd, ReadTypesTakeOrLeaveThePendingPicture) {
    struct {
        int type;
        int result;
        bool taken;  // the picture is no longer there for a second type 1
    } cases[] = {{1, 0, true}, {2, 0, false}, {3, 0, true}, {4, 0, true}};
    for (const auto& k : cases) {
        // A fresh codec per case, with no decoder open; Put alone makes a picture pending.
        Dxva2Codec c;
        VDDxva2CodecProbe::Put(c, 3, 9, 64, 48);
        __tVXFrameInfo out{};
        EXPECT_EQ(k.result, c.GetOutputFrame(k.type, &out)) << k.type;
        EXPECT_EQ(9u, out.m_dwFrameId) << k.type;
        // A second type 1 read shows whether the first read consumed the picture. Types 1, 3 and 4
        // consume it; type 2 only peeks.
        EXPECT_EQ(k.taken ? VD_ERR_NO_PICTURE : 0, c.GetOutputFrame(1, &out)) << k.type;
    }
    // Nothing decoded: types 1, 2 and 4 zero the record.
    Dxva2Codec c;
    // With nothing pending, types 1, 2 and 4 return VD_ERR_NO_PICTURE and zero the caller's
    // record, which clears the 77 placed in the frame id.
    for (const int type : {1, 2, 4}) {
        __tVXFrameInfo out{};
        out.m_dwFrameId = 77;
        EXPECT_EQ(VD_ERR_NO_PICTURE, c.GetOutputFrame(type, &out)) << type;
        EXPECT_EQ(0u, out.m_dwFrameId) << type;
    }
}

TEST_F(GpuBackEnd, AcceleratorRecordsWhatEachFrameWasGiven) {
    std::unique_ptr<CVdAccelDevice> dev;
    // The device is made on the fixture's window, so WindowRect reports 320 x 240.
    ASSERT_EQ(0, CVdAccelDevice::Create(reinterpret_cast<void*>(static_cast<uintptr_t>(m_win)), &dev));
    u32 w = 0, h = 0;
    EXPECT_EQ(0, dev->WindowRect(&w, &h));
    EXPECT_EQ(320u, w);
    EXPECT_EQ(240u, h);
    std::vector<std::unique_ptr<CVdAccelSurface>> surfaces;
    ASSERT_EQ(0, dev->CreateSurfaces(64, 64, kH264Surfaces, &surfaces));
    std::unique_ptr<CVdAccelDecoder> dec;
    ASSERT_EQ(0, dev->CreateDecoder(kVdModeH264_E, 64, 64, dev->Configurations(kVdModeH264_E)[0], surfaces, &dec));
    void* p = nullptr;
    u32 size = 0;
    // Buffers are handed out only between BeginFrame and EndFrame.
    EXPECT_EQ(-1, dec->GetBuffer(VDACCEL_BUF_BITSTREAM, &p, &size)) << "outside a frame";
    // kH264Surfaces is one past the last surface index, so BeginFrame refuses it, while index 3 is
    // in range.
    EXPECT_EQ(-1, dec->BeginFrame(kH264Surfaces));
    ASSERT_EQ(0, dec->BeginFrame(3));
    ASSERT_EQ(0, dec->GetBuffer(VDACCEL_BUF_BITSTREAM, &p, &size));
    // The bitstream buffer holds at least 2097152 bytes, the larger of the two access-unit limits.
    EXPECT_GE(size, 2097152u);
    std::memcpy(p, "\x00\x00\x01\x65\x88", 5);
    TVdExecBuffer b{VDACCEL_BUF_BITSTREAM, 5, 0};
    // Execute refuses a buffer the caller still holds. After ReleaseBuffer the same submission is
    // taken in.
    EXPECT_EQ(-1, dec->Execute(&b, 1)) << "a buffer not yet released";
    ASSERT_EQ(0, dec->ReleaseBuffer(VDACCEL_BUF_BITSTREAM));
    // Recorded, and refused: an H.264 picture comes with four buffers.
    EXPECT_EQ(-1, dec->Execute(&b, 1));
    EXPECT_STREQ("a buffer is missing", dec->LastFailure());
    ASSERT_EQ(0, dec->EndFrame());
    ASSERT_EQ(1u, dec->Records().size());
    EXPECT_EQ(3u, dec->Records()[0].dwSurface);
    ASSERT_EQ(1u, dec->Records()[0].data.size());
    EXPECT_EQ((std::vector<u8>{0, 0, 1, 0x65, 0x88}), dec->Records()[0].data[0]);
    // The window gone, the device says so.
    m_x->Destroy(m_win);
    // Once the window is destroyed after the device was made, WindowRect answers
    // VDACCEL_NO_WINDOW.
    EXPECT_EQ(VDACCEL_NO_WINDOW, dev->WindowRect(&w, &h));
}

}  // namespace
