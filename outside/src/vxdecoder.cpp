// Stand-in of the video codec library, decoder side: MPEG-2, H.261,
// H.263/H.263+, H.264, MPEG-4 part 2, MJPEG and H.265 through libavcodec.
// One access unit goes in per call and at most one picture comes out; a
// picture that is ready beyond that waits for the next call. The caller's
// sequence number rides through the decoder as the packet's time stamp and
// comes back with the picture it made, after any reordering.
#include <stdint.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "avhandles.h"
#include "outside/vxcodec.h"

#define VXCODEC_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxSide = 8192;
// Pictures of inputs marked "no show" that are still remembered.
constexpr std::size_t kNoShowKept = 64;
// Access units kept since the last key picture, to rebuild the references
// after a drain in the middle of a stream; beyond this the drain ends the
// references, as a new stream would.
constexpr std::size_t kHistoryBytes = 64u << 20;

struct SwsFree {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};

AVCodecID CodecOf(std::uint32_t dwType) {
    switch (dwType) {
    case VXDEC_TYPE_MPEG2:
    case VXDEC_TYPE_MPEG2_PS: return AV_CODEC_ID_MPEG2VIDEO;
    case VXDEC_TYPE_H261: return AV_CODEC_ID_H261;
    case VXDEC_TYPE_H263: return AV_CODEC_ID_H263;
    case VXDEC_TYPE_H264: return AV_CODEC_ID_H264;
    case VXDEC_TYPE_MPEG4: return AV_CODEC_ID_MPEG4;
    case VXDEC_TYPE_MJPEG: return AV_CODEC_ID_MJPEG;
    case VXDEC_TYPE_H265: return AV_CODEC_ID_HEVC;
    default: return AV_CODEC_ID_NONE;
    }
}

int CodeOf(int nAvErr) { return static_cast<int>(nAvErr == AVERROR(ENOMEM) ? VXDEC_ERR_NOMEM : VXDEC_ERR_STREAM); }

// libavcodec's answer behind the last failed open of this thread (the open
// has no handle to keep it in).
thread_local int t_nOpenAvErr = 0;

class CVideoDecoder {
public:
    int Open(const TVxDecParam& p) {
        m_tParam = p;
        m_tParam.pExt = nullptr;
        const AVCodec* codec = avcodec_find_decoder(CodecOf(p.u32DecType));
        if (!codec) return static_cast<int>(VXDEC_ERR_TYPE);
        m_pCtx.reset(avcodec_alloc_context3(codec));
        m_pPacket.reset(av_packet_alloc());
        if (!m_pCtx || !m_pPacket) return static_cast<int>(VXDEC_ERR_NOMEM);
        if (p.pExt && p.pExt->dwTag == VXDEC_EXT_THREAD) {
            m_pCtx->thread_count = p.pExt->dwMultiThread ? static_cast<int>(std::clamp(p.pExt->dwThreadCount, 1u, 16u)) : 1;
        } else {
            m_pCtx->thread_count = 1;
        }
        const int r = avcodec_open2(m_pCtx.get(), codec, nullptr);
        if (r < 0) {
            t_nOpenAvErr = m_nAvErr = r;
            return r == AVERROR(ENOMEM) ? static_cast<int>(VXDEC_ERR_NOMEM) : static_cast<int>(VXDEC_ERR_OPEN);
        }
        return 0;
    }

    int Process(const TVxDecInput& in, TVxDecOutput& out) {
        if (in.byFlush) {
            if (!m_bDraining) {
                m_bDraining = true;
                Send(nullptr, 0, 0);  // enters draining; an error here only ends it early
            }
        } else {
            if (m_bDraining) {
                // A drained decoder takes input again after a flush, which
                // drops its references: the access units since the last key
                // picture go through again, their pictures already given.
                avcodec_flush_buffers(m_pCtx.get());
                m_bDraining = false;
                if (const int r = Replay(); r != 0) return r;
            }
            if (in.dwFlags & VXDEC_IN_NO_SHOW) {
                m_aNoShow.push_back(in.vInResParam);
                if (m_aNoShow.size() > kNoShowKept) m_aNoShow.pop_front();
            }
            if (const int r = Send(in.pStream, in.dwStreamLen, in.vInResParam); r != 0) return r;
        }
        for (;;) {
            AVFrame* f = Next();
            if (!f) {
                if (m_nAvErr != 0) {
                    const int e = m_nAvErr;
                    m_nAvErr = 0;
                    m_nLastAvErr = e;
                    return CodeOf(e);
                }
                out.byEndOfOutput = in.byFlush ? 1 : 0;
                return VXDEC_NO_OUT;
            }
            const std::uint32_t seq = SequenceOf(*f);
            if (f->key_frame) KeyPictureSeen(seq);
            auto hidden = std::find(m_aNoShow.begin(), m_aNoShow.end(), seq);
            if (seq != 0 && hidden != m_aNoShow.end()) {
                m_aNoShow.erase(hidden);
                m_aReady.pop_front();
                continue;
            }
            if (seq != 0 && m_dwReplayedUpTo != 0 && seq <= m_dwReplayedUpTo) {
                m_aReady.pop_front();  // given before the drain
                continue;
            }
            const int r = Write(*f, in.pOut);
            const auto w = static_cast<std::uint32_t>(f->width), h = static_cast<std::uint32_t>(f->height);
            m_aReady.pop_front();  // frees f
            if (r != 0) return r;
            out.dwWidth = w;
            out.dwHeight = h;
            out.vOutResParam = seq;
            return 0;
        }
    }

    int LastAvError() const { return m_nLastAvErr; }

private:
    struct Unit {
        std::uint32_t dwSeq;
        std::vector<std::uint8_t> bytes;
    };

    // Keeps an access unit for a replay after a drain; past the bound the
    // oldest go, and no replay is possible until the next key picture.
    void Remember(const std::uint8_t* pData, std::uint32_t dwLen, std::uint32_t dwSeq) {
        if (dwSeq == 0) return;
        try {
            m_aHistory.push_back({dwSeq, std::vector<std::uint8_t>(pData, pData + dwLen)});
            m_nHistoryBytes += dwLen;
        } catch (const std::bad_alloc&) {
            m_aHistory.clear();
            m_nHistoryBytes = 0;
            m_bHistoryLost = true;
            return;
        }
        while (m_nHistoryBytes > kHistoryBytes && !m_aHistory.empty()) {
            m_nHistoryBytes -= m_aHistory.front().bytes.size();
            m_aHistory.pop_front();
            m_bHistoryLost = true;
        }
    }

    // A key picture came out: what was sent before it is no longer needed.
    void KeyPictureSeen(std::uint32_t dwSeq) {
        auto it = std::find_if(m_aHistory.begin(), m_aHistory.end(), [dwSeq](const Unit& u) { return u.dwSeq == dwSeq; });
        if (dwSeq == 0 || it == m_aHistory.end()) return;
        for (auto d = m_aHistory.begin(); d != it; ++d) m_nHistoryBytes -= d->bytes.size();
        m_aHistory.erase(m_aHistory.begin(), it);
        m_bHistoryLost = false;
    }

    // Sends the kept access units again after a drain; their pictures are
    // dropped. 0 or a code.
    int Replay() {
        if (m_bHistoryLost || m_aHistory.empty()) {
            m_aHistory.clear();
            m_nHistoryBytes = 0;
            return 0;
        }
        std::deque<Unit> units;
        units.swap(m_aHistory);
        m_nHistoryBytes = 0;
        m_dwReplayedUpTo = units.back().dwSeq;
        for (const Unit& u : units)
            if (const int r = Send(u.bytes.data(), static_cast<std::uint32_t>(u.bytes.size()), u.dwSeq); r != 0)
                return r;
        // Pictures of the replay that are ready are given already.
        while (!m_aReady.empty() && SequenceOf(*m_aReady.front()) <= m_dwReplayedUpTo) m_aReady.pop_front();
        return 0;
    }

    // Sends one access unit (NULL: the drain); pictures that block the send
    // are queued first. 0 or a code.
    int Send(const std::uint8_t* pData, std::uint32_t dwLen, std::uint32_t dwSeq) {
        if (pData) Remember(pData, dwLen, dwSeq);
        AVPacket* pkt = nullptr;
        if (pData) {
            // libavcodec reads a little past a packet's end: it goes into a
            // padded copy.
            const std::size_t need = std::size_t{dwLen} + AV_INPUT_BUFFER_PADDING_SIZE;
            if (m_aIn.size() < need) {
                try {
                    m_aIn.resize(need);
                } catch (const std::bad_alloc&) {
                    return static_cast<int>(VXDEC_ERR_NOMEM);
                }
            }
            std::memcpy(m_aIn.data(), pData, dwLen);
            std::memset(m_aIn.data() + dwLen, 0, AV_INPUT_BUFFER_PADDING_SIZE);
            pkt = m_pPacket.get();
            pkt->data = m_aIn.data();
            pkt->size = static_cast<int>(dwLen);
            pkt->pts = dwSeq;
            pkt->dts = AV_NOPTS_VALUE;
        }
        for (;;) {
            const int r = avcodec_send_packet(m_pCtx.get(), pkt);
            if (r != AVERROR(EAGAIN)) {
                if (pkt) av_packet_unref(pkt);
                if (r < 0 && r != AVERROR_EOF) {
                    m_nLastAvErr = r;
                    return CodeOf(r);
                }
                return 0;
            }
            // The decoder holds pictures that must leave first.
            if (!Receive()) {
                if (pkt) av_packet_unref(pkt);
                const int e = m_nAvErr ? m_nAvErr : AVERROR(EAGAIN);
                m_nAvErr = 0;
                m_nLastAvErr = e;
                return CodeOf(e);
            }
        }
    }

    // Moves one picture from the decoder to the ready queue: false when it
    // has none (m_nAvErr set on a failure).
    bool Receive() {
        AVFrame* f = av_frame_alloc();
        if (!f) {
            m_nAvErr = AVERROR(ENOMEM);
            return false;
        }
        const int r = avcodec_receive_frame(m_pCtx.get(), f);
        if (r < 0) {
            av_frame_free(&f);
            if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) m_nAvErr = r;
            return false;
        }
        m_aReady.emplace_back(f);
        return true;
    }

    AVFrame* Next() {
        if (m_aReady.empty() && !Receive()) return nullptr;
        return m_aReady.front().get();
    }

    static std::uint32_t SequenceOf(const AVFrame& f) {
        std::int64_t pts = f.pts != AV_NOPTS_VALUE ? f.pts : f.best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE || pts < 0 || pts > 0xFFFFFFFFll) return 0;
        return static_cast<std::uint32_t>(pts);
    }

    // Writes f as I420 with the open's strides. The picture must lie within
    // the open's size: the caller's buffer is sized from it.
    int Write(const AVFrame& f, std::uint8_t* pOut) {
        const int w = f.width, h = f.height;
        if (w <= 0 || h <= 0 || w > m_tParam.l32OutWidth || h > m_tParam.l32OutHeight) {
            m_nLastAvErr = 0;
            return static_cast<int>(VXDEC_ERR_SIZE);
        }
        const AVFrame* src = &f;
        const auto fmt = static_cast<AVPixelFormat>(f.format);
        if (fmt != AV_PIX_FMT_YUV420P && fmt != AV_PIX_FMT_YUVJ420P) {
            if (const int r = Convert(f); r != 0) return r;
            src = m_pConv.get();
        }
        const int ys = m_tParam.l32OutYStride, uvs = m_tParam.l32OutUVStride;
        const int cw = std::min((w + 1) / 2, uvs), ch = (h + 1) / 2;
        std::uint8_t* y = pOut;
        std::uint8_t* u = y + std::size_t(ys) * h;
        std::uint8_t* v = u + std::size_t(uvs) * ch;
        for (int i = 0; i < h; ++i) std::memcpy(y + std::size_t(ys) * i, src->data[0] + std::ptrdiff_t(src->linesize[0]) * i, w);
        for (int i = 0; i < ch; ++i) {
            std::memcpy(u + std::size_t(uvs) * i, src->data[1] + std::ptrdiff_t(src->linesize[1]) * i, cw);
            std::memcpy(v + std::size_t(uvs) * i, src->data[2] + std::ptrdiff_t(src->linesize[2]) * i, cw);
        }
        return 0;
    }

    // Another picture format (4:2:2 JPEG, 10-bit, ...) made 4:2:0 8-bit,
    // chroma filtered down (bicubic, as ffmpeg converts by default).
    int Convert(const AVFrame& f) {
        const int w = f.width, h = f.height;
        m_pSws.reset(sws_getCachedContext(m_pSws.release(), w, h, static_cast<AVPixelFormat>(f.format), w, h,
                                          AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!m_pSws) return static_cast<int>(VXDEC_ERR_FORMAT);
        if (!m_pConv || m_pConv->width != w || m_pConv->height != h) {
            m_pConv.reset(av_frame_alloc());
            if (!m_pConv) return static_cast<int>(VXDEC_ERR_NOMEM);
            m_pConv->format = AV_PIX_FMT_YUV420P;
            m_pConv->width = w;
            m_pConv->height = h;
            if (av_frame_get_buffer(m_pConv.get(), 0) < 0) {
                m_pConv.reset();
                return static_cast<int>(VXDEC_ERR_NOMEM);
            }
        }
        if (sws_scale(m_pSws.get(), f.data, f.linesize, 0, h, m_pConv->data, m_pConv->linesize) != h)
            return static_cast<int>(VXDEC_ERR_FORMAT);
        return 0;
    }

    TVxDecParam m_tParam{};
    std::unique_ptr<AVCodecContext, AvCodecCtxFree> m_pCtx;
    std::unique_ptr<AVPacket, AvPacketFree> m_pPacket;
    std::unique_ptr<SwsContext, SwsFree> m_pSws;
    std::unique_ptr<AVFrame, AvFrameFree> m_pConv;
    std::deque<std::unique_ptr<AVFrame, AvFrameFree>> m_aReady;  // received, not yet handed out
    std::deque<std::uint32_t> m_aNoShow;                        // inputs whose pictures are not written
    std::vector<std::uint8_t> m_aIn;
    std::deque<Unit> m_aHistory;         // access units since the last key picture, in decode order
    std::size_t m_nHistoryBytes = 0;
    bool m_bHistoryLost = false;         // the oldest kept unit is not a key picture's: no replay
    std::uint32_t m_dwReplayedUpTo = 0;  // pictures up to this sequence number were given before a drain
    bool m_bDraining = false;
    int m_nAvErr = 0;      // failure of the last receive, taken by the caller
    int m_nLastAvErr = 0;  // libavcodec's answer behind the last code, for the analyser
};

bool ValidParam(const TVxDecParam* p) {
    if (!p) return false;
    const auto in = [](std::int32_t v) { return v > 0 && v <= kMaxSide; };
    return in(p->l32OutWidth) && in(p->l32OutHeight) && p->l32OutYStride >= p->l32OutWidth &&
           p->l32OutYStride <= 2 * kMaxSide && p->l32OutUVStride >= p->l32OutWidth / 2 &&
           p->l32OutUVStride <= kMaxSide && p->l32OutUVStride > 0;
}

const char* OwnText(std::uint32_t dwErr) {
    switch (dwErr) {
    case VXDEC_ERR_PARAM: return "bad parameter record";
    case VXDEC_ERR_TYPE: return "no decoder for this type";
    case VXDEC_ERR_OPEN: return "decoder open failed";
    case VXDEC_ERR_STREAM: return "stream decode failed";
    case VXDEC_ERR_SIZE: return "picture larger than the open size";
    case VXDEC_ERR_FORMAT: return "picture format conversion failed";
    case VXDEC_ERR_NOMEM: return "out of memory";
    default: return "unknown error";
    }
}

}  // namespace

VXCODEC_API int VideoUnitDecoderOpen(HVXCODEC* phCodec, const TVxDecParam* pParam, void* /*pReserved*/) {
    if (!phCodec) return static_cast<int>(VXDEC_ERR_PARAM);
    *phCodec = nullptr;
    t_nOpenAvErr = 0;
    if (!ValidParam(pParam)) return static_cast<int>(VXDEC_ERR_PARAM);
    auto dec = std::unique_ptr<CVideoDecoder>(new (std::nothrow) CVideoDecoder);
    if (!dec) return static_cast<int>(VXDEC_ERR_NOMEM);
    if (const int r = dec->Open(*pParam); r != 0) return r;
    *phCodec = dec.release();  // owned by the caller until VideoUnitDecoderClose
    return 0;
}

VXCODEC_API int VideoUnitDecoderProcess(HVXCODEC hCodec, const TVxDecInput* pIn, TVxDecOutput* pOut) {
    if (!hCodec || !pIn || !pOut || !pIn->pOut) return static_cast<int>(VXDEC_ERR_PARAM);
    if (!pIn->byFlush && (!pIn->pStream || pIn->dwStreamLen == 0 || pIn->dwStreamLen > 0x7FFFFFFFu - 64))
        return static_cast<int>(VXDEC_ERR_PARAM);
    std::memset(pOut, 0, sizeof *pOut);
    return static_cast<CVideoDecoder*>(hCodec)->Process(*pIn, *pOut);
}

VXCODEC_API int VideoUnitDecoderClose(HVXCODEC hCodec) {
    delete static_cast<CVideoDecoder*>(hCodec);
    return 0;
}

VXCODEC_API int VideoUnitDecoderAnalyzeErrorCode(HVXCODEC hCodec, int nErr, int nTextSize, char* szText) {
    if (!szText || nTextSize <= 0) return static_cast<int>(VXDEC_ERR_PARAM);
    const int av = hCodec ? static_cast<CVideoDecoder*>(hCodec)->LastAvError() : t_nOpenAvErr;
    const char* own = OwnText(static_cast<std::uint32_t>(nErr));
    char avText[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av != 0 && av_strerror(av, avText, sizeof avText) < 0) std::snprintf(avText, sizeof avText, "error %d", av);
    if (av != 0)
        std::snprintf(szText, static_cast<std::size_t>(nTextSize), "%s: %s", own, avText);
    else
        std::snprintf(szText, static_cast<std::size_t>(nTextSize), "%s", own);
    return 0;
}
