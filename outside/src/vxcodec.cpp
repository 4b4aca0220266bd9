// Stand-in of the video codec library: H.264 through x264, H.265 through
// x265 and JPEG through libjpeg-turbo; the video codecs are tuned for low latency (no B frames, no look-ahead, one picture
// in, one coded frame out), fixed key-frame interval without scene-cut key
// frames, ABR with a one-second VBV at the asked bitrate.
#include <stdint.h>

#include <turbojpeg.h>
#include <x264.h>
#include <x265.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "outside/vxcodec.h"

// Gives each exported entry point a C name and default visibility, so the functions below are
// exported from the library even when the build hides symbols by default.
#define VXCODEC_API extern "C" __attribute__((visibility("default")))

namespace {

// Speed/quality trade of both codecs: the live-streaming preset.
constexpr const char* kPreset = "veryfast";
// Shared by both video codecs; this tune is what gives one coded frame per picture with no frames
// held back.
constexpr const char* kTune = "zerolatency";
// Used as the key-frame interval whenever the caller leaves dwKeyInterval at zero.
constexpr std::uint32_t kDefaultKeyInterval = 250;

// Common base behind the opaque handle: the exported functions cast the handle to this type and
// reach the codec through the two virtual calls, while the helpers below turn the caller's
// parameter record into codec settings.
class CVideoEncoder {
public:
    // Virtual so that VideoUnitEncoderClose, which deletes through a base pointer, runs the
    // codec's own destructor, including the x265 open-count bookkeeping.
    virtual ~CVideoEncoder() = default;
    // A change the open codec takes as it runs (bitrate, frame rate);
    // VXCODEC_ERR_RECONFIG when it needs a new open.
    virtual int Reconfig(const TVxCodecEncParam& p) = 0;
    virtual int Encode(const TVxCodecEncInput& in, TVxCodecEncOutput& out) = 0;

    TVxCodecEncParam m_tParam{};  // as opened; its slice pointer is not kept
    // The slice setting copied out of the caller's record at open; four slices by count when the
    // record gives none.
    TVxCodecSlice m_tSlice{VXCODEC_SLICE_COUNT, 4};
    // Presentation stamp handed to the codec, raised by one on every Encode call and never reset.
    std::int64_t m_llPts = 0;

    // A null slice pointer means the default of four slices by count, the same value m_tSlice
    // starts with.
    static TVxCodecSlice SliceOf(const TVxCodecEncParam& p) {
        return p.pSlice ? *p.pSlice : TVxCodecSlice{VXCODEC_SLICE_COUNT, 4};
    }

protected:
    // What only a new open can change.
    bool SameShape(const TVxCodecEncParam& p) const {
        // Compared against m_tSlice rather than m_tParam.pSlice, because the kept pointer is
        // cleared after every open and set-param call.
        return p.dwCodec == m_tParam.dwCodec && p.dwWidth == m_tParam.dwWidth && p.dwHeight == m_tParam.dwHeight &&
               p.dwKeyInterval == m_tParam.dwKeyInterval && p.dwProfile == m_tParam.dwProfile &&
               SliceOf(p).dwMode == m_tSlice.dwMode && SliceOf(p).dwValue == m_tSlice.dwValue;
    }
    // Strides of the input pictures, as opened.
    int StrideY() const {
        // A zero stride means tightly packed rows, so the luma stride falls back to the width.
        return static_cast<int>(m_tParam.tIn.dwStrideY ? m_tParam.tIn.dwStrideY : m_tParam.dwWidth);
    }
    int StrideUV() const {
        // Chroma planes are half width, rounded up: a width of 641 gives 321 with no stride set.
        return static_cast<int>(m_tParam.tIn.dwStrideUV ? m_tParam.tIn.dwStrideUV : (m_tParam.dwWidth + 1) / 2);
    }
    // With no maximum given, the VBV ceiling equals the target bitrate.
    static int MaxKbps(const TVxCodecEncParam& p) { return Kbps(p.dwMaxBitrate ? p.dwMaxBitrate : p.dwBitrate); }
    static std::uint32_t KeyInterval(const TVxCodecEncParam& p) {
        return p.dwKeyInterval ? p.dwKeyInterval : kDefaultKeyInterval;
    }
    // Turns bits per second into whole kilobits, never below one: 2500000 gives 2500, and 500
    // gives 1 rather than 0.
    static int Kbps(std::uint32_t bps) { return static_cast<int>(bps / 1000 ? bps / 1000 : 1); }
    static std::uint32_t Room(const TVxCodecEncOutput& out) {
        // A zero output size means the room is taken to be VXCODEC_DEFAULT_OUT_SIZE bytes.
        return out.dwOutSize ? out.dwOutSize : VXCODEC_DEFAULT_OUT_SIZE;
    }
    // Fills the output record for n bytes already in the room.
    static int Done(std::size_t n, bool key, TVxCodecEncOutput& out) {
        out.dwOutLen = static_cast<std::uint32_t>(n);
        // No bytes means the picture produced nothing this call; otherwise the key flag decides
        // between key and other.
        out.dwFrameType = n == 0 ? VXCODEC_FRAME_SKIP : key ? VXCODEC_FRAME_KEY : VXCODEC_FRAME_OTHER;
        return VXCODEC_OK;
    }
};

// ------------------------------------------------------------------ x264

struct X264Close {
    void operator()(x264_t* h) const { x264_encoder_close(h); }
};

// H.264 through x264; the encoder handle is closed by X264Close when the object is destroyed.
class CX264Encoder final : public CVideoEncoder {
public:
    int Open(const TVxCodecEncParam& p) {
        x264_param_t prm;
        if (x264_param_default_preset(&prm, kPreset, kTune) < 0) return VXCODEC_ERR_OPEN;
        prm.i_log_level = X264_LOG_ERROR;
        prm.i_width = static_cast<int>(p.dwWidth);
        prm.i_height = static_cast<int>(p.dwHeight);
        prm.i_csp = X264_CSP_I420;
        prm.i_fps_num = p.dwFrameRate;
        prm.i_fps_den = 1;
        prm.i_timebase_num = 1;
        prm.i_timebase_den = p.dwFrameRate;
        prm.b_vfr_input = 0;
        // Minimum and maximum interval are equal and scene-cut detection is off, so key frames
        // come only at the fixed interval or when a picture asks for one.
        prm.i_keyint_max = static_cast<int>(KeyInterval(p));
        prm.i_keyint_min = prm.i_keyint_max;
        prm.i_scenecut_threshold = 0;
        // Stream headers go before every key frame in Annex B start-code form, so a receiver can
        // join at any key frame.
        prm.b_repeat_headers = 1;
        prm.b_annexb = 1;
        prm.rc.i_rc_method = X264_RC_ABR;
        prm.rc.i_bitrate = Kbps(p.dwBitrate);
        prm.rc.i_vbv_max_bitrate = MaxKbps(p);
        // The buffer holds as many kilobits as the ceiling delivers per second, which is the
        // one-second VBV.
        prm.rc.i_vbv_buffer_size = prm.rc.i_vbv_max_bitrate;
        const TVxCodecSlice slice = SliceOf(p);
        // Byte-limited slices need a single encoding thread; in count mode dwValue is the number
        // of slices per picture.
        if (slice.dwMode == VXCODEC_SLICE_MAXBYTES) {
            // One slice per picture: slice threads would cut more.
            prm.b_sliced_threads = 0;
            prm.i_threads = 1;
            prm.i_slice_max_size = static_cast<int>(slice.dwValue);
        } else {
            prm.i_slice_count = static_cast<int>(slice.dwValue);
        }
        const char* profile = p.dwProfile == VXCODEC_PROFILE_HIGH   ? "high"
                              : p.dwProfile == VXCODEC_PROFILE_MAIN ? "main"
                                                                    : "baseline";
        // Anything but high or main falls back to baseline; if x264 rejects the settings for that
        // profile, the open fails.
        if (x264_param_apply_profile(&prm, profile) < 0) return VXCODEC_ERR_OPEN;
        m_pEnc.reset(x264_encoder_open(&prm));
        if (!m_pEnc) return VXCODEC_ERR_OPEN;
        // Kept only after the encoder opened, so a failed Open leaves m_tParam untouched.
        m_tParam = p;
        return VXCODEC_OK;
    }

    // Only frame rate and rate control change here; the remaining settings are read back from the
    // running encoder first.
    int Reconfig(const TVxCodecEncParam& p) override {
        if (!SameShape(p)) return VXCODEC_ERR_RECONFIG;
        x264_param_t prm;
        x264_encoder_parameters(m_pEnc.get(), &prm);
        prm.i_fps_num = p.dwFrameRate;
        prm.rc.i_bitrate = Kbps(p.dwBitrate);
        prm.rc.i_vbv_max_bitrate = MaxKbps(p);
        prm.rc.i_vbv_buffer_size = prm.rc.i_vbv_max_bitrate;
        if (x264_encoder_reconfig(m_pEnc.get(), &prm) < 0) return VXCODEC_ERR_RECONFIG;
        m_tParam = p;
        return VXCODEC_OK;
    }

    // The I420 planes are taken to lie back to back in one buffer: Y, then U, then V, each offset
    // computed from the opened strides and height.
    int Encode(const TVxCodecEncInput& in, TVxCodecEncOutput& out) override {
        const int h = static_cast<int>(m_tParam.dwHeight);
        const int sy = StrideY(), suv = StrideUV();
        x264_picture_t pic;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_I420;
        pic.img.i_plane = 3;
        // x264 reads the planes; it never writes them.
        auto* y = const_cast<std::uint8_t*>(in.pbyPicture);
        pic.img.plane[0] = y;
        pic.img.plane[1] = y + static_cast<std::size_t>(sy) * h;
        pic.img.plane[2] = pic.img.plane[1] + static_cast<std::size_t>(suv) * (h / 2);
        pic.img.i_stride[0] = sy;
        pic.img.i_stride[1] = suv;
        pic.img.i_stride[2] = suv;
        // A caller request forces an IDR picture; otherwise x264 chooses, which with the settings
        // above means the fixed interval.
        pic.i_type = in.dwKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        pic.i_pts = m_llPts++;
        x264_nal_t* nals = nullptr;
        int nNal = 0;
        x264_picture_t picOut;
        const int bytes = x264_encoder_encode(m_pEnc.get(), &nals, &nNal, &pic, &picOut);
        if (bytes < 0) return VXCODEC_ERR_ENCODE;
        // Checked before copying, so an oversized frame leaves the output length at zero and the
        // frame type at drop.
        if (static_cast<std::uint32_t>(bytes) > Room(out)) return VXCODEC_ERR_ROOM;
        // The payloads of one call lie back to back.
        if (bytes) std::memcpy(out.pbyOut, nals[0].p_payload, static_cast<std::size_t>(bytes));
        // The key flag comes from what x264 reports for the coded picture, not from the request.
        return Done(static_cast<std::size_t>(bytes), picOut.b_keyframe != 0, out);
    }

private:
    std::unique_ptr<x264_t, X264Close> m_pEnc;
};

// ------------------------------------------------------------------ x265

struct X265ParamFree {
    void operator()(x265_param* p) const { x265_param_free(p); }
};
struct X265Close {
    void operator()(x265_encoder* h) const { x265_encoder_close(h); }
};
struct X265PicFree {
    void operator()(x265_picture* p) const { x265_picture_free(p); }
};

// x265 keeps static allocations while any encoder is open; the last one
// closed gives them back.
std::mutex g_csX265;
// Counts open x265 encoders; x265_cleanup runs when this drops to zero.
int g_nX265Open = 0;  // guarded by g_csX265

class CX265Encoder final : public CVideoEncoder {
public:
    // Encoder, picture and parameters are released before the count drops, so x265_cleanup runs
    // only after this instance's x265 objects are gone.
    ~CX265Encoder() override {
        m_pEnc.reset();
        m_pPic.reset();
        m_pParam.reset();
        std::lock_guard lk(g_csX265);
        if (m_bCounted && --g_nX265Open == 0) x265_cleanup();
    }
    // Counted first and flagged, so the destructor balances the count even when a later step of
    // Open fails.
    int Open(const TVxCodecEncParam& p) {
        {
            std::lock_guard lk(g_csX265);
            ++g_nX265Open;
            m_bCounted = true;
        }
        m_pParam.reset(x265_param_alloc());
        m_pPic.reset(x265_picture_alloc());
        if (!m_pParam || !m_pPic) return VXCODEC_ERR_MEMORY;
        x265_param* prm = m_pParam.get();
        // Same preset and tune as x264; the settings that follow override the preset's choices.
        if (x265_param_default_preset(prm, kPreset, kTune) < 0) return VXCODEC_ERR_OPEN;
        prm->logLevel = X265_LOG_ERROR;
        prm->sourceWidth = static_cast<int>(p.dwWidth);
        prm->sourceHeight = static_cast<int>(p.dwHeight);
        prm->internalCsp = X265_CSP_I420;
        prm->fpsNum = p.dwFrameRate;
        prm->fpsDenom = 1;
        prm->keyframeMax = static_cast<int>(KeyInterval(p));
        prm->keyframeMin = prm->keyframeMax;
        prm->scenecutThreshold = 0;
        // Closed GOPs keep each key frame self-contained, like x264's IDR-only key frames.
        prm->bOpenGOP = 0;
        prm->bRepeatHeaders = 1;
        prm->bAnnexB = 1;
        prm->rc.rateControlMode = X265_RC_ABR;
        prm->rc.bitrate = Kbps(p.dwBitrate);
        prm->rc.vbvMaxBitrate = MaxKbps(p);
        prm->rc.vbvBufferSize = prm->rc.vbvMaxBitrate;
        // x265's slices hold a picture back a frame: H.265 keeps one slice.
        m_pEnc.reset(x265_encoder_open(prm));
        if (!m_pEnc) return VXCODEC_ERR_OPEN;
        // The input picture is set up once here, and every Encode call refills its planes and
        // reuses it.
        x265_picture_init(prm, m_pPic.get());
        m_tParam = p;
        return VXCODEC_OK;
    }

    // Edits the parameter record kept since open and hands it back, so settings not changed here
    // stay as they were opened.
    int Reconfig(const TVxCodecEncParam& p) override {
        if (!SameShape(p)) return VXCODEC_ERR_RECONFIG;
        x265_param* prm = m_pParam.get();
        prm->fpsNum = p.dwFrameRate;
        prm->rc.bitrate = Kbps(p.dwBitrate);
        prm->rc.vbvMaxBitrate = MaxKbps(p);
        prm->rc.vbvBufferSize = prm->rc.vbvMaxBitrate;
        if (x265_encoder_reconfig(m_pEnc.get(), prm) < 0) return VXCODEC_ERR_RECONFIG;
        m_tParam = p;
        return VXCODEC_OK;
    }

    int Encode(const TVxCodecEncInput& in, TVxCodecEncOutput& out) override {
        const int h = static_cast<int>(m_tParam.dwHeight);
        const int sy = StrideY(), suv = StrideUV();
        x265_picture* pic = m_pPic.get();
        auto* y = const_cast<std::uint8_t*>(in.pbyPicture);
        pic->planes[0] = y;
        pic->planes[1] = y + static_cast<std::size_t>(sy) * h;
        // Same back-to-back I420 layout as the x264 path.
        pic->planes[2] = static_cast<std::uint8_t*>(pic->planes[1]) + static_cast<std::size_t>(suv) * (h / 2);
        pic->stride[0] = sy;
        pic->stride[1] = suv;
        pic->stride[2] = suv;
        pic->sliceType = in.dwKeyFrame ? X265_TYPE_IDR : X265_TYPE_AUTO;
        pic->pts = m_llPts++;
        x265_nal* nals = nullptr;
        std::uint32_t nNal = 0;
        x265_picture picOut;
        x265_picture_init(m_pParam.get(), &picOut);
        const int r = x265_encoder_encode(m_pEnc.get(), &nals, &nNal, pic, &picOut);
        if (r < 0) return VXCODEC_ERR_ENCODE;
        std::size_t total = 0;
        // The NAL payloads are summed before copying so the room check covers the whole frame.
        for (std::uint32_t i = 0; i < nNal; ++i) total += nals[i].sizeBytes;
        if (total > Room(out)) return VXCODEC_ERR_ROOM;
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < nNal; ++i) {
            std::memcpy(out.pbyOut + at, nals[i].payload, nals[i].sizeBytes);
            at += nals[i].sizeBytes;
        }
        const bool key = picOut.sliceType == X265_TYPE_IDR || picOut.sliceType == X265_TYPE_I;
        return Done(total, key, out);
    }

private:
    bool m_bCounted = false;
    std::unique_ptr<x265_param, X265ParamFree> m_pParam;
    std::unique_ptr<x265_picture, X265PicFree> m_pPic;
    std::unique_ptr<x265_encoder, X265Close> m_pEnc;
};

// ------------------------------------------------------------------ JPEG

struct TjFree {
    // Frees the turbojpeg handle, which is stored as an untyped pointer.
    void operator()(void* h) const { tjDestroy(static_cast<tjhandle>(h)); }
};

class CJpegEncoder final : public CVideoEncoder {
public:
    int Open(const TVxCodecEncParam& p) {
        // For JPEG, dwProfile carries the quality from 1 to 100 and is handed to turbojpeg
        // unchanged.
        if (p.dwProfile < 1 || p.dwProfile > 100) return VXCODEC_ERR_PARAM;
        if (p.pJpegOpt && p.pJpegOpt->dwMode != VXCODEC_JPEG_BASELINE) return VXCODEC_ERR_PARAM;
        m_pTj.reset(tjInitCompress());
        if (!m_pTj) return VXCODEC_ERR_OPEN;
        // Tables stretch video range to full range: luma 16 maps to 0 and 235 to 255; chroma 128
        // stays 128, 16 maps to 0, and 240 gives 256, which is clamped to 255.
        for (int i = 0; i < 256; ++i) {
            const int yv = ((i - 16) * 255 + 109) / 219;
            const int cv = ((i - 128) * 255 + (i >= 128 ? 112 : -112)) / 224 + 128;
            m_abyLuma[i] = static_cast<std::uint8_t>(yv < 0 ? 0 : yv > 255 ? 255 : yv);
            m_abyChroma[i] = static_cast<std::uint8_t>(cv < 0 ? 0 : cv > 255 ? 255 : cv);
        }
        m_tParam = p;
        return VXCODEC_OK;
    }
    // Only the picture size must match; the quality can change from one picture to the next.
    int Reconfig(const TVxCodecEncParam& p) override {
        if (p.dwWidth != m_tParam.dwWidth || p.dwHeight != m_tParam.dwHeight || p.dwProfile < 1 || p.dwProfile > 100)
            return VXCODEC_ERR_RECONFIG;
        m_tParam = p;
        return VXCODEC_OK;
    }
    int Encode(const TVxCodecEncInput& in, TVxCodecEncOutput& out) override {
        const int w = static_cast<int>(m_tParam.dwWidth), h = static_cast<int>(m_tParam.dwHeight);
        const int sy = StrideY(), suv = StrideUV();
        const std::uint8_t* y = in.pbyPicture;
        const std::uint8_t* u = y + static_cast<std::size_t>(sy) * h;
        const std::uint8_t* v = u + static_cast<std::size_t>(suv) * ((h + 1) / 2);
        // The pictures are video-range BT.601; JFIF is full range: the
        // samples are stretched through two tables into the work planes.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // One work buffer holds all three full-range planes; it only grows, e.g. 641x481 needs
        // 641*481 + 2*321*241 bytes.
        const std::size_t need = static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch;
        if (m_aFull.size() < need) m_aFull.resize(need);
        std::uint8_t* fy = m_aFull.data();
        std::uint8_t* fu = fy + static_cast<std::size_t>(w) * h;
        std::uint8_t* fv = fu + static_cast<std::size_t>(cw) * ch;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) fy[r * w + c] = m_abyLuma[y[static_cast<std::size_t>(r) * sy + c]];
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw; ++c) {
                fu[r * cw + c] = m_abyChroma[u[static_cast<std::size_t>(r) * suv + c]];
                fv[r * cw + c] = m_abyChroma[v[static_cast<std::size_t>(r) * suv + c]];
            }
        const unsigned char* planes[3] = {fy, fu, fv};
        const int strides[3] = {w, cw, cw};
        // Straight into the caller's room when it holds the largest picture
        // turbojpeg may write (without reallocation it trusts the room to be
        // that large); else into turbojpeg's own buffer, copied when it fits.
        const tjhandle tj = static_cast<tjhandle>(m_pTj.get());
        const int quality = static_cast<int>(m_tParam.dwProfile);
        // tjBufSize gives the largest JPEG these dimensions can produce, so the no-reallocation
        // path cannot overrun the caller's buffer.
        if (Room(out) >= tjBufSize(w, h, TJSAMP_420)) {
            unsigned char* dst = out.pbyOut;
            // Goes in as the room size and comes back as the coded size.
            unsigned long size = Room(out);
            if (tjCompressFromYUVPlanes(tj, planes, w, strides, h, TJSAMP_420, &dst, &size, quality,
                                        TJFLAG_NOREALLOC) != 0)
                return VXCODEC_ERR_ENCODE;
            return Done(size, true, out);
        }
        unsigned char* own = nullptr;
        unsigned long size = 0;
        const int r = tjCompressFromYUVPlanes(tj, planes, w, strides, h, TJSAMP_420, &own, &size, quality, 0);
        // Frees turbojpeg's buffer on every return, including when compression failed.
        const std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(own, [](unsigned char* b) { tjFree(b); });
        if (r != 0) return VXCODEC_ERR_ENCODE;
        if (size > Room(out)) return VXCODEC_ERR_ROOM;
        std::memcpy(out.pbyOut, own, size);
        // Every JPEG picture is reported as a key frame.
        return Done(size, true, out);
    }

private:
    std::unique_ptr<void, TjFree> m_pTj;
    std::vector<std::uint8_t> m_aFull;  // full-range planes handed to turbojpeg
    std::uint8_t m_abyLuma[256] = {};
    std::uint8_t m_abyChroma[256] = {};
};

// JPEG only bounds the size; the video codecs need even sizes for I420 chroma, plus a nonzero
// frame rate and bitrate.
bool ValidParam(const TVxCodecEncParam* p) {
    if (p && p->dwCodec == VXCODEC_JPEG)
        return p->dwWidth >= 1 && p->dwHeight >= 1 && p->dwWidth <= 65500 && p->dwHeight <= 65500;
    return p && p->dwWidth >= 16 && p->dwHeight >= 16 && p->dwWidth <= 8192 && p->dwHeight <= 8192 &&
           p->dwWidth % 2 == 0 && p->dwHeight % 2 == 0 && p->dwFrameRate >= 1 && p->dwBitrate >= 1;
}

// Maps each error code to a fixed English text; unknown codes get a generic one.
const char* ErrorText(int err) {
    switch (err) {
    case VXCODEC_OK: return "success";
    case VXCODEC_ERR_PARAM: return "bad parameter record";
    case VXCODEC_ERR_CODEC: return "codec not available";
    case VXCODEC_ERR_OPEN: return "codec refused the settings";
    case VXCODEC_ERR_ENCODE: return "codec failed on the picture";
    case VXCODEC_ERR_ROOM: return "coded frame larger than the output room";
    case VXCODEC_ERR_MEMORY: return "out of memory";
    case VXCODEC_ERR_RECONFIG: return "change needs a new open";
    default: return "unknown error";
    }
}

}  // namespace

// Creates the encoder for dwCodec; an unknown codec leaves r at VXCODEC_ERR_CODEC and no handle.
VXCODEC_API int VideoUnitEncoderOpen(HVXCODEC* phCodec, const TVxCodecEncParam* pParam, void* /*pReserved*/) {
    if (!phCodec) return VXCODEC_ERR_PARAM;
    *phCodec = nullptr;
    if (!ValidParam(pParam)) return VXCODEC_ERR_PARAM;
    int r = VXCODEC_ERR_CODEC;
    std::unique_ptr<CVideoEncoder> enc;
    if (pParam->dwCodec == VXCODEC_H264) {
        auto e = std::unique_ptr<CX264Encoder>(new (std::nothrow) CX264Encoder);
        r = e ? e->Open(*pParam) : VXCODEC_ERR_MEMORY;
        enc = std::move(e);
    } else if (pParam->dwCodec == VXCODEC_H265) {
        auto e = std::unique_ptr<CX265Encoder>(new (std::nothrow) CX265Encoder);
        r = e ? e->Open(*pParam) : VXCODEC_ERR_MEMORY;
        enc = std::move(e);
    } else if (pParam->dwCodec == VXCODEC_JPEG) {
        auto e = std::unique_ptr<CJpegEncoder>(new (std::nothrow) CJpegEncoder);
        r = e ? e->Open(*pParam) : VXCODEC_ERR_MEMORY;
        enc = std::move(e);
    }
    // On failure the partly opened encoder is destroyed here, and *phCodec stays null.
    if (r != VXCODEC_OK) return r;
    // The slice setting is valid during the call only.
    enc->m_tSlice = CVideoEncoder::SliceOf(*pParam);
    enc->m_tParam.pSlice = nullptr;
    enc->m_tParam.pJpegOpt = nullptr;
    *phCodec = enc.release();
    return VXCODEC_OK;
}

// A shape change returns VXCODEC_ERR_RECONFIG and leaves the encoder running as before; the caller
// must close and reopen.
VXCODEC_API int VideoUnitEncoderSetParam(HVXCODEC hCodec, const TVxCodecEncParam* pParam) {
    if (!hCodec || !ValidParam(pParam)) return VXCODEC_ERR_PARAM;
    auto* enc = static_cast<CVideoEncoder*>(hCodec);
    const int r = enc->Reconfig(*pParam);
    // Reconfig copies the caller's record on success, so its pointers are cleared in every case.
    enc->m_tParam.pSlice = nullptr;
    enc->m_tParam.pJpegOpt = nullptr;
    return r;
}

VXCODEC_API int VideoUnitEncoderProcess(HVXCODEC hCodec, const TVxCodecEncInput* pIn, TVxCodecEncOutput* pOut) {
    if (!hCodec || !pIn || !pOut || !pIn->pbyPicture || !pOut->pbyOut) return VXCODEC_ERR_PARAM;
    // Preset to an empty, dropped frame, so any failure inside Encode leaves these values.
    pOut->dwOutLen = 0;
    pOut->dwFrameType = VXCODEC_FRAME_DROP;
    return static_cast<CVideoEncoder*>(hCodec)->Encode(*pIn, *pOut);
}

VXCODEC_API int VideoUnitEncoderClose(HVXCODEC hCodec) {
    // A null handle is a no-op delete and still reports success.
    delete static_cast<CVideoEncoder*>(hCodec);
    return VXCODEC_OK;
}

VXCODEC_API int VideoUnitEncoderAnalyzeErrorCode(HVXCODEC /*hCodec*/, int nErr, int nTextSize, char* szText) {
    if (!szText || nTextSize <= 0) return VXCODEC_ERR_PARAM;
    // snprintf cuts the text to nTextSize - 1 characters and always terminates it.
    std::snprintf(szText, static_cast<std::size_t>(nTextSize), "%s", ErrorText(nErr));
    return VXCODEC_OK;
}
