// Stand-in of the audio codec library, encoder side: AAC-LC, G.711, G.722,
// G.726 and IMA ADPCM through libavcodec, Opus through libopus, AMR-NB
// through opencore-amrnb (the decoders are in vxauddec.cpp). Every buffer
// is made at open; a frame allocates nothing of ours (libavcodec keeps its
// own packet references).
#include <opencore-amrnb/interf_enc.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "avhandles.h"
#include "outside/vxaudcodec.h"

#define VXAC_API extern "C" __attribute__((visibility("default")))

namespace {

// One open codec instance behind a handle.
class CAudEncoder {
public:
    virtual ~CAudEncoder() = default;
    // pcm: dwFrameSamples 16-bit samples, interleaved, the tail padded with
    // silence when the caller gave less.
    virtual int Encode(const std::int16_t* pcm, const TAudEncInput& in, std::uint32_t* pOutLen) = 0;

    // Bits per sample of the caller's PCM (8, 16 or 32); AudEncProcess uses it to convert each
    // frame to 16 bits before Encode.
    std::uint32_t m_dwChannels = 0;
    std::uint32_t m_dwBits = 0;
    std::uint32_t m_dwFrameSamples = 0;  // all channels counted
    std::vector<std::int16_t> m_aPcm;    // frame converted to 16 bits, made at open
};

// A libavcodec encoder fed one fixed-size frame per call.
class CAvEncoder final : public CAudEncoder {
public:
    // Maps the codec id to a libavcodec encoder, checks the formats that codec allows, and
    // allocates the context, frame and packet once. It reads m_dwFrameSamples, so OpenAs must set
    // the base fields before calling it.
    int Open(const TAudEncParam& p) {
        AVCodecID id = AV_CODEC_ID_NONE;
        bool bPlanarFloat = false;
        switch (p.dwCodecId) {
        case VXAC_CODEC_PCMA: id = AV_CODEC_ID_PCM_ALAW; break;
        case VXAC_CODEC_PCMU: id = AV_CODEC_ID_PCM_MULAW; break;
        case VXAC_CODEC_G722:
            id = AV_CODEC_ID_ADPCM_G722;
            if (p.dwSampleRate != 16000 || p.dwChannels != 1) return VXAC_ERR_FORMAT;
            break;
        case VXAC_CODEC_G726:
            id = AV_CODEC_ID_ADPCM_G726;
            if (p.dwSampleRate != 8000 || p.dwChannels != 1) return VXAC_ERR_FORMAT;
            break;
        // Raw 4-bit IMA codes, no block headers: frames of any even size follow
        // each other with the predictor carried on.
        case VXAC_CODEC_ADPCM: id = AV_CODEC_ID_ADPCM_IMA_SSI; break;
        case VXAC_CODEC_AACLC:
            id = AV_CODEC_ID_AAC;
            bPlanarFloat = true;
            // AAC-LC takes exactly 1024 samples per channel, so stereo needs a dwFrameSamples of
            // 2048.
            if (m_dwFrameSamples != 1024 * p.dwChannels) return VXAC_ERR_FORMAT;
            break;
        default: return VXAC_ERR_CODEC;
        }
        const AVCodec* codec = avcodec_find_encoder(id);
        if (!codec) return VXAC_ERR_CODEC;
        m_pCtx.reset(avcodec_alloc_context3(codec));
        m_pFrame.reset(av_frame_alloc());
        m_pPacket.reset(av_packet_alloc());
        if (!m_pCtx || !m_pFrame || !m_pPacket) return VXAC_ERR_MEMORY;
        AVCodecContext* c = m_pCtx.get();
        // Samples per channel in one frame; for example, 320 stereo samples give 160.
        const int perChannel = static_cast<int>(m_dwFrameSamples / p.dwChannels);
        // Only AAC takes planar float; every other codec here takes packed 16-bit samples, which
        // lets Encode copy the interleaved frame unchanged.
        c->sample_fmt = bPlanarFloat ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        c->sample_rate = static_cast<int>(p.dwSampleRate);
        av_channel_layout_default(&c->ch_layout, static_cast<int>(p.dwChannels));
        if (p.nBitrate > 0) c->bit_rate = p.nBitrate;
        if (id == AV_CODEC_ID_AAC) c->profile = FF_PROFILE_AAC_LOW;
        // G.722 has to be given its frame size before avcodec_open2.
        if (id == AV_CODEC_ID_ADPCM_G722) c->frame_size = perChannel;
        // block_size is in bytes and each sample is a 4-bit code, so it is half the sample count:
        // a 320-sample frame gives 160-byte blocks.
        if (id == AV_CODEC_ID_ADPCM_IMA_SSI &&
            av_opt_set_int(c->priv_data, "block_size", m_dwFrameSamples / 2, 0) < 0)
            return VXAC_ERR_FORMAT;
        if (avcodec_open2(c, codec, nullptr) < 0) return VXAC_ERR_FORMAT;
        // G.726 picks a long frame of its own; any shorter size ending on a
        // byte boundary works the same, and ours must never count as "last".
        if (id == AV_CODEC_ID_ADPCM_G726 || id == AV_CODEC_ID_ADPCM_IMA_SSI || c->frame_size == 0)
            c->frame_size = perChannel;
        // Each Encode call sends exactly one frame of perChannel samples, so a codec whose frame
        // size still differs after the override is refused.
        if (c->frame_size != perChannel) return VXAC_ERR_FORMAT;
        m_bPlanarFloat = bPlanarFloat;
        AVFrame* f = m_pFrame.get();
        f->format = c->sample_fmt;
        f->nb_samples = perChannel;
        f->sample_rate = c->sample_rate;
        // The frame buffer is made once here and refilled by each Encode call.
        if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0)
            return VXAC_ERR_MEMORY;
        return VXAC_OK;
    }

    // Fills m_pFrame from the 16-bit interleaved frame, sends it, and takes at most one packet.
    // When nothing comes out yet, it returns OK with *pOutLen left at the 0 that AudEncProcess
    // set.
    int Encode(const std::int16_t* pcm, const TAudEncInput& in, std::uint32_t* pOutLen) override {
        AVFrame* f = m_pFrame.get();
        // The encoder may still hold a reference to the last frame's buffer; make_writable gives
        // it a fresh buffer in that case, so the old data is not overwritten.
        if (av_frame_make_writable(f) < 0) return VXAC_ERR_MEMORY;
        const int perChannel = f->nb_samples;
        if (m_bPlanarFloat) {
            for (std::uint32_t ch = 0; ch < m_dwChannels; ++ch) {
                auto* dst = reinterpret_cast<float*>(f->data[ch]);
                // Deinterleaves each channel into its own plane and scales to the -1..1 range; for
                // example, 16384 becomes 0.5.
                for (int i = 0; i < perChannel; ++i) dst[i] = pcm[i * m_dwChannels + ch] * (1.0f / 32768.0f);
            }
        } else {
            std::memcpy(f->data[0], pcm, m_dwFrameSamples * sizeof(std::int16_t));
        }
        f->pts = m_llPts;
        // pts counts samples per channel, so it moves forward by one frame's duration on each
        // call.
        m_llPts += perChannel;
        if (avcodec_send_frame(m_pCtx.get(), f) < 0) return VXAC_ERR_ENCODE;
        AVPacket* pkt = m_pPacket.get();
        const int r = avcodec_receive_packet(m_pCtx.get(), pkt);
        if (r == AVERROR(EAGAIN)) return VXAC_OK;  // held back (the encoder's delay)
        if (r < 0) return VXAC_ERR_ENCODE;
        int ret = VXAC_OK;
        // The packet is released whether it fits or not, so a packet refused for room is not
        // offered again on the next call.
        if (static_cast<std::uint32_t>(pkt->size) > in.dwOutSize) {
            ret = VXAC_ERR_ROOM;
        } else {
            std::memcpy(in.pbyOut, pkt->data, static_cast<size_t>(pkt->size));
            *pOutLen = static_cast<std::uint32_t>(pkt->size);
        }
        av_packet_unref(pkt);
        return ret;
    }

private:
    std::unique_ptr<AVCodecContext, AvCodecCtxFree> m_pCtx;
    std::unique_ptr<AVFrame, AvFrameFree> m_pFrame;
    std::unique_ptr<AVPacket, AvPacketFree> m_pPacket;
    bool m_bPlanarFloat = false;
    // Running count of samples per channel already sent, used as the next frame's pts.
    std::int64_t m_llPts = 0;
};

struct OpusFree {
    void operator()(OpusEncoder* p) const { opus_encoder_destroy(p); }
};

class COpusEncoder final : public CAudEncoder {
public:
    // Checks that a frame lasts a whole number of 2.5 ms steps, from one step up to 60 ms. For
    // example, 960 samples per channel at 48000 Hz give 960 * 400 / 48000 = 8 steps, which is 20
    // ms.
    int Open(const TAudEncParam& p) {
        // Opus frames last 2.5 to 60 ms.
        const std::uint32_t perChannel = m_dwFrameSamples / p.dwChannels;
        if (perChannel * 400 % p.dwSampleRate != 0 || perChannel * 400 / p.dwSampleRate < 1 ||
            perChannel * 1000 / p.dwSampleRate > 60)
            return VXAC_ERR_FORMAT;
        // Defaults used when no pCodecParam is given; the order must follow the fields of
        // TAudOpusParam. A given TAudOpusParam replaces all of them, nBitrate included.
        TAudOpusParam o{2049, p.nBitrate, 1105, VXAC_AUTO, 1, 1, 0, 9, 0, 0};
        if (p.pCodecParam) o = *static_cast<const TAudOpusParam*>(p.pCodecParam);
        int err = OPUS_OK;
        m_pEnc.reset(opus_encoder_create(static_cast<opus_int32>(p.dwSampleRate), static_cast<int>(p.dwChannels),
                                         o.nApplication, &err));
        if (!m_pEnc || err != OPUS_OK) return VXAC_ERR_FORMAT;
        OpusEncoder* e = m_pEnc.get();
        // Every setting must be accepted; the first one refused fails the open with
        // VXAC_ERR_PARAM.
        if (opus_encoder_ctl(e, OPUS_SET_BITRATE(o.nBitrate)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(o.nBandwidth)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_SIGNAL(o.nSignal)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_VBR(o.nVbr)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(o.nVbrConstraint)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(o.nInbandFec)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(o.nComplexity)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_DTX(o.nDtx)) != OPUS_OK ||
            opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(o.nLossPercent)) != OPUS_OK)
            return VXAC_ERR_PARAM;
        return VXAC_OK;
    }

    int Encode(const std::int16_t* pcm, const TAudEncInput& in, std::uint32_t* pOutLen) override {
        // The output room is capped at 1275 * 3 bytes, whatever larger buffer the caller offers.
        const opus_int32 room = static_cast<opus_int32>(std::min<std::uint32_t>(in.dwOutSize, 1275 * 3));
        const opus_int32 n =
            opus_encode(m_pEnc.get(), pcm, static_cast<int>(m_dwFrameSamples / m_dwChannels), in.pbyOut, room);
        if (n == OPUS_BUFFER_TOO_SMALL) return VXAC_ERR_ROOM;
        if (n < 0) return VXAC_ERR_ENCODE;
        *pOutLen = static_cast<std::uint32_t>(n);
        return VXAC_OK;
    }

private:
    std::unique_ptr<OpusEncoder, OpusFree> m_pEnc;
};

struct AmrFree {
    void operator()(void* p) const { Encoder_Interface_exit(p); }
};

// AMR-NB, 8000 Hz mono, 160 samples a frame; each frame leaves in the
// storage format (table-of-contents byte, then the speech bits).
class CAmrEncoder final : public CAudEncoder {
public:
    // Accepts only 8000 Hz mono with 160-sample frames. It picks the highest mode whose rate does
    // not exceed nBitrate, and anything below 4750 stays MR475; for example, 8000 selects 7950,
    // index 5.
    int Open(const TAudEncParam& p) {
        if (p.dwSampleRate != 8000 || p.dwChannels != 1 || m_dwFrameSamples != 160) return VXAC_ERR_FORMAT;
        const auto* a = static_cast<const TAudAmrParam*>(p.pCodecParam);
        static constexpr int kRate[] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
        m_eMode = MR475;
        for (int m = 0; m < 8; ++m)
            if (p.nBitrate >= kRate[m]) m_eMode = static_cast<Mode>(m);
        // DTX is taken from TAudAmrParam when one is given and is otherwise off.
        m_pState.reset(Encoder_Interface_init(a ? static_cast<int>(a->dwDtx) : 0));
        return m_pState ? VXAC_OK : VXAC_ERR_MEMORY;
    }

    int Encode(const std::int16_t* pcm, const TAudEncInput& in, std::uint32_t* pOutLen) override {
        unsigned char out[64];  // the largest frame (12.2 kbit/s) is 32 bytes
        const int n = Encoder_Interface_Encode(m_pState.get(), m_eMode, pcm, out, 0);
        if (n < 0) return VXAC_ERR_ENCODE;
        if (static_cast<std::uint32_t>(n) > in.dwOutSize) return VXAC_ERR_ROOM;
        std::memcpy(in.pbyOut, out, static_cast<size_t>(n));
        *pOutLen = static_cast<std::uint32_t>(n);
        return VXAC_OK;
    }

private:
    std::unique_ptr<void, AmrFree> m_pState;
    Mode m_eMode = MR475;
};

// Creates the encoder and sets the base fields and the zeroed PCM buffer before Open, which reads
// them. On failure the encoder is destroyed and *pOut is left unchanged.
template <class T>
int OpenAs(const TAudEncParam& p, std::unique_ptr<CAudEncoder>* pOut) {
    auto enc = std::unique_ptr<T>(new (std::nothrow) T);
    if (!enc) return VXAC_ERR_MEMORY;
    enc->m_dwChannels = p.dwChannels;
    enc->m_dwBits = p.dwBitsPerSample;
    enc->m_dwFrameSamples = p.dwFrameSamples;
    enc->m_aPcm.assign(p.dwFrameSamples, 0);
    const int r = enc->Open(p);
    if (r == VXAC_OK) *pOut = std::move(enc);
    return r;
}

}  // namespace

VXAC_API int AudEncOpen(HVXAUDCODEC* phCodec, const TAudEncParam* pParam, int nFlag) {
    // nFlag must be exactly 1, and dwSize must match this build's TAudEncParam.
    if (!phCodec || !pParam || pParam->dwSize != sizeof(TAudEncParam) || nFlag != 1) return VXAC_ERR_PARAM;
    *phCodec = nullptr;
    const TAudEncParam& p = *pParam;
    // The frame must hold whole sample frames for all channels; for example, 321 samples in stereo
    // is refused.
    if (p.dwChannels < 1 || p.dwChannels > 2 || p.dwSampleRate == 0 ||
        (p.dwBitsPerSample != 8 && p.dwBitsPerSample != 16 && p.dwBitsPerSample != 32) || p.dwFrameSamples == 0 ||
        p.dwFrameSamples % p.dwChannels != 0)
        return VXAC_ERR_FORMAT;
    std::unique_ptr<CAudEncoder> enc;
    int r = VXAC_ERR_CODEC;
    switch (p.dwCodecId) {
    case VXAC_CODEC_PCMA:
    case VXAC_CODEC_PCMU:
    case VXAC_CODEC_G722:
    case VXAC_CODEC_G726:
    case VXAC_CODEC_ADPCM:
    case VXAC_CODEC_AACLC: r = OpenAs<CAvEncoder>(p, &enc); break;
    case VXAC_CODEC_OPUS: r = OpenAs<COpusEncoder>(p, &enc); break;
    case VXAC_CODEC_AMR: r = OpenAs<CAmrEncoder>(p, &enc); break;
    // G.728 and G.722.1 Annex C have no codec here; 255 marks codecs never opened.
    default: break;
    }
    if (r != VXAC_OK) return r;
    *phCodec = enc.release();  // owned by the caller until AudEncClose
    return VXAC_OK;
}

// Converts up to one frame of the caller's PCM into m_aPcm as 16-bit samples, pads the rest with
// silence, and hands the frame to the codec's Encode.
VXAC_API int AudEncProcess(HVXAUDCODEC hCodec, const TAudEncInput* pIn, TAudEncOutput* pOut) {
    if (!hCodec || !pIn || !pOut || pIn->dwSize != sizeof(TAudEncInput) || !pIn->pbyPcm || !pIn->pbyOut)
        return VXAC_ERR_PARAM;
    auto* enc = static_cast<CAudEncoder*>(hCodec);
    pOut->dwOutLen = 0;
    const std::uint32_t bytesPerSample = enc->m_dwBits / 8;
    const std::uint32_t n = pIn->dwPcmLen / bytesPerSample;
    // dwPcmLen must hold whole samples for every channel; for example, 16-bit stereo needs a
    // multiple of 4 bytes. It must also not exceed one frame.
    if (pIn->dwPcmLen % (bytesPerSample * enc->m_dwChannels) != 0 || n > enc->m_dwFrameSamples)
        return VXAC_ERR_FORMAT;
    std::int16_t* dst = enc->m_aPcm.data();
    const std::uint8_t* src = pIn->pbyPcm;
    switch (enc->m_dwBits) {
    case 8:
        // 8-bit input is unsigned and centred on 128: 255 becomes 32512 and 0 becomes -32768.
        for (std::uint32_t i = 0; i < n; ++i) dst[i] = static_cast<std::int16_t>((src[i] - 128) * 256);
        break;
    case 16: std::memcpy(dst, src, n * 2); break;
    default:
        for (std::uint32_t i = 0; i < n; ++i) {
            std::int32_t s;
            std::memcpy(&s, src + 4 * i, 4);
            // Keeps the top 16 bits of each 32-bit sample; for example, 0x12345678 becomes 0x1234.
            dst[i] = static_cast<std::int16_t>(s >> 16);
        }
        break;
    }
    // A short last frame is padded with silence, so every codec sees a full frame.
    std::fill(dst + n, dst + enc->m_dwFrameSamples, std::int16_t{0});
    return enc->Encode(dst, *pIn, &pOut->dwOutLen);
}

VXAC_API int AudEncClose(HVXAUDCODEC hCodec) {
    if (!hCodec) return VXAC_ERR_PARAM;
    // Deletes through the virtual destructor, which frees the codec state held by the derived
    // class.
    std::unique_ptr<CAudEncoder>(static_cast<CAudEncoder*>(hCodec)).reset();
    return VXAC_OK;
}
