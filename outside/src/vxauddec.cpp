// Stand-in of the audio codec library, decoder side: AAC-LC, G.711, G.722,
// G.723.1, G.726, G.729, MP3 and IMA ADPCM through libavcodec, Opus through
// libopus, AMR-NB through opencore-amrnb. Every decoder gives 16-bit
// interleaved PCM. The encoder side's codec ids and frame formats hold here:
// what AudEncProcess wrote, AudDecProcess reads.
#include <opencore-amrnb/interf_dec.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "avhandles.h"
#include "outside/vxaudcodec.h"

#define VXAC_API extern "C" __attribute__((visibility("default")))

namespace {

// One open decoder behind a handle.
class CAudDecoder {
public:
    virtual ~CAudDecoder() = default;
    // Decodes in.dwFrameLen bytes into in.pbyOut; *pSamples gets the samples
    // written, all channels counted.
    virtual int Decode(const TAudDecInput& in, std::uint32_t* pSamples) = 0;
};

// Appends one decoded frame to out as interleaved 16-bit samples; false when
// the room is too small or the sample format is not one a decoder here gives.
bool AppendS16(const AVFrame* f, std::uint8_t* out, std::uint32_t room, std::uint32_t* pUsed) {
    // Converts one decoded frame from S16, S32 or float, packed or planar, to interleaved 16-bit
    // samples written at out + *pUsed. *pUsed only grows after a full frame is written.
    const int ch = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    // Bytes the frame takes as 16-bit samples; for example, 1024 stereo samples take 4096.
    const std::uint32_t bytes = static_cast<std::uint32_t>(n * ch) * 2;
    // room - *pUsed cannot wrap, because *pUsed only grows by amounts already checked against the
    // room.
    if (ch < 1 || bytes > room - *pUsed) return false;
    auto* dst = reinterpret_cast<std::int16_t*>(out + *pUsed);
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    for (int c = 0; c < ch; ++c) {
        for (int i = 0; i < n; ++i) {
            const int plane = planar ? c : 0;
            // A planar frame keeps each channel in its own plane at index i; a packed frame
            // interleaves the channels at i * ch + c.
            const int at = planar ? i : i * ch + c;
            std::int16_t s;
            switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_S16: s = reinterpret_cast<const std::int16_t*>(f->extended_data[plane])[at]; break;
            case AV_SAMPLE_FMT_S32:
                s = static_cast<std::int16_t>(reinterpret_cast<const std::int32_t*>(f->extended_data[plane])[at] >> 16);
                break;
            case AV_SAMPLE_FMT_FLT: {
                const float v = reinterpret_cast<const float*>(f->extended_data[plane])[at] * 32768.0f;
                // Scales by 32768, clamps and rounds to the nearest value, so 1.0 becomes 32767
                // rather than wrapping.
                s = static_cast<std::int16_t>(std::lrintf(std::clamp(v, -32768.0f, 32767.0f)));
                break;
            }
            // Any other format returns without advancing *pUsed, so the part already written is
            // not counted.
            default: return false;
            }
            dst[i * ch + c] = s;
        }
    }
    *pUsed += bytes;
    return true;
}

// A libavcodec decoder. Channels (and for AAC the sampling-frequency index)
// come with each frame, so the codec context is made at the first frame and
// made again when they change.
class CAvDecoder final : public CAudDecoder {
public:
    // Only maps the id, finds the decoder and allocates the frame and packet. The codec context
    // waits for the first Decode call, which brings the channels.
    int Open(const TAudDecParam& p) {
        switch (p.dwCodecId) {
        case VXAC_CODEC_PCMA: m_eId = AV_CODEC_ID_PCM_ALAW; break;
        case VXAC_CODEC_PCMU: m_eId = AV_CODEC_ID_PCM_MULAW; break;
        case VXAC_CODEC_G722: m_eId = AV_CODEC_ID_ADPCM_G722; break;
        case VXAC_CODEC_G7231: m_eId = AV_CODEC_ID_G723_1; break;
        case VXAC_CODEC_G729: m_eId = AV_CODEC_ID_G729; break;
        case VXAC_CODEC_ADPCM: m_eId = AV_CODEC_ID_ADPCM_IMA_SSI; break;
        case VXAC_CODEC_MP3: m_eId = AV_CODEC_ID_MP3; break;
        case VXAC_CODEC_AACLC: m_eId = AV_CODEC_ID_AAC; break;
        case VXAC_CODEC_G726:
            m_eId = AV_CODEC_ID_ADPCM_G726;
            // 2..5 bits a sample at 8000 Hz; no bitrate means 32 kbit/s.
            m_nCodeSize = p.nBitrate > 0 ? (p.nBitrate + 4000) / 8000 : 4;
            if (m_nCodeSize < 2 || m_nCodeSize > 5) return VXAC_ERR_FORMAT;
            break;
        default: return VXAC_ERR_CODEC;
        }
        m_pCodec = avcodec_find_decoder(m_eId);
        if (!m_pCodec) return VXAC_ERR_CODEC;
        m_pFrame.reset(av_frame_alloc());
        m_pPacket.reset(av_packet_alloc());
        if (!m_pFrame || !m_pPacket) return VXAC_ERR_MEMORY;
        return VXAC_OK;
    }

    int Decode(const TAudDecInput& in, std::uint32_t* pSamples) override {
        // The first call has no context yet. Later calls rebuild it only when the channels or the
        // AAC frequency index differ from those of the last Start.
        if (!m_pCtx || in.dwChannels != m_dwChannels || in.dwAacFreqIndex != m_dwFreqIndex) {
            if (const int r = Start(in.dwChannels, in.dwAacFreqIndex); r != VXAC_OK) return r;
        }
        // libavcodec reads a little past a packet's end: the frame goes into
        // a padded copy.
        const size_t need = in.dwFrameLen + AV_INPUT_BUFFER_PADDING_SIZE;
        // The copy buffer only grows, so after the largest frame no further allocation happens; a
        // failed resize throws bad_alloc, which AudDecProcess catches.
        if (m_aIn.size() < need) m_aIn.resize(need);
        std::memcpy(m_aIn.data(), in.pbyIn, in.dwFrameLen);
        std::memset(m_aIn.data() + in.dwFrameLen, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        AVPacket* pkt = m_pPacket.get();
        pkt->data = m_aIn.data();
        pkt->size = static_cast<int>(in.dwFrameLen);
        const int sent = avcodec_send_packet(m_pCtx.get(), pkt);
        // The packet holds no buffer reference to m_aIn, so unref only clears its fields and
        // leaves the copy in place.
        av_packet_unref(pkt);
        if (sent < 0) return VXAC_ERR_DECODE;
        std::uint32_t used = 0;
        int ret = VXAC_OK;
        // Drains every frame the packet gives. Once the room runs out, later frames are still
        // received and dropped, so the decoder holds none of them for the next packet.
        for (;;) {
            const int r = avcodec_receive_frame(m_pCtx.get(), m_pFrame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            if (r < 0) {
                ret = VXAC_ERR_DECODE;
                break;
            }
            if (ret == VXAC_OK && !AppendS16(m_pFrame.get(), in.pbyOut, in.dwOutSize, &used)) ret = VXAC_ERR_ROOM;
            av_frame_unref(m_pFrame.get());
        }
        *pSamples = used / 2;
        return ret;
    }

private:
    // Builds a new codec context for the given channels. The new values are stored before any
    // check, so a failed start leaves m_pCtx empty, and the next Decode tries again.
    int Start(std::uint32_t dwChannels, std::uint32_t dwFreqIndex) {
        m_pCtx.reset();
        m_dwChannels = dwChannels;
        m_dwFreqIndex = dwFreqIndex;
        if (dwChannels < 1 || dwChannels > 2) return VXAC_ERR_FORMAT;
        m_pCtx.reset(avcodec_alloc_context3(m_pCodec));
        if (!m_pCtx) return VXAC_ERR_MEMORY;
        AVCodecContext* c = m_pCtx.get();
        int channels = static_cast<int>(dwChannels);
        // 8000 Hz is the default; G.722 needs 16000 Hz and AAC takes its rate from the config.
        c->sample_rate = 8000;
        switch (m_eId) {
        case AV_CODEC_ID_ADPCM_G722:
            c->sample_rate = 16000;
            channels = 1;
            break;
        case AV_CODEC_ID_ADPCM_G726:
            c->bits_per_coded_sample = m_nCodeSize;
            channels = 1;
            break;
        case AV_CODEC_ID_G723_1:
        case AV_CODEC_ID_G729: channels = 1; break;
        case AV_CODEC_ID_AAC: {
            if (dwFreqIndex > 12) return VXAC_ERR_FORMAT;
            // AudioSpecificConfig: object type 2 (LC), frequency index, channels.
            const unsigned asc = (2u << 11) | (dwFreqIndex << 7) | (dwChannels << 3);
            c->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!c->extradata) return VXAC_ERR_MEMORY;
            c->extradata[0] = static_cast<std::uint8_t>(asc >> 8);
            c->extradata[1] = static_cast<std::uint8_t>(asc);
            c->extradata_size = 2;
            c->sample_rate = 0;
            break;
        }
        default: break;
        }
        av_channel_layout_default(&c->ch_layout, channels);
        // On failure the context is dropped, so the next Decode calls Start again even when the
        // parameters are unchanged.
        if (avcodec_open2(c, m_pCodec, nullptr) < 0) {
            m_pCtx.reset();
            return VXAC_ERR_FORMAT;
        }
        return VXAC_OK;
    }

    AVCodecID m_eId = AV_CODEC_ID_NONE;
    const AVCodec* m_pCodec = nullptr;
    int m_nCodeSize = 0;  // G.726 bits a sample
    std::unique_ptr<AVCodecContext, AvCodecCtxFree> m_pCtx;
    std::unique_ptr<AVFrame, AvFrameFree> m_pFrame;
    std::unique_ptr<AVPacket, AvPacketFree> m_pPacket;
    std::uint32_t m_dwChannels = 0;
    std::uint32_t m_dwFreqIndex = 0;
    std::vector<std::uint8_t> m_aIn;  // the padded packet, grown to the largest frame seen
};

struct OpusDecFree {
    void operator()(OpusDecoder* p) const { opus_decoder_destroy(p); }
};

class COpusDecoder final : public CAudDecoder {
public:
    // Needs a TAudDecOpusParam with 1 or 2 channels; without one the open fails with
    // VXAC_ERR_FORMAT.
    int Open(const TAudDecParam& p) {
        const auto* o = static_cast<const TAudDecOpusParam*>(p.pCodecParam);
        if (!o || o->dwChannels < 1 || o->dwChannels > 2) return VXAC_ERR_FORMAT;
        int err = OPUS_OK;
        m_pDec.reset(opus_decoder_create(static_cast<opus_int32>(o->dwSampleRate), static_cast<int>(o->dwChannels),
                                         &err));
        if (!m_pDec || err != OPUS_OK) return VXAC_ERR_FORMAT;
        m_dwChannels = o->dwChannels;
        return VXAC_OK;
    }

    int Decode(const TAudDecInput& in, std::uint32_t* pSamples) override {
        // opus_decode takes its room in samples per channel; for example, 3840 bytes in stereo
        // give 960.
        const int room = static_cast<int>(in.dwOutSize / 2 / m_dwChannels);
        const int n = opus_decode(m_pDec.get(), in.pbyIn, static_cast<opus_int32>(in.dwFrameLen),
                                  reinterpret_cast<opus_int16*>(in.pbyOut), room, 0);
        if (n == OPUS_BUFFER_TOO_SMALL) return VXAC_ERR_ROOM;
        if (n < 0) return VXAC_ERR_DECODE;
        *pSamples = static_cast<std::uint32_t>(n) * m_dwChannels;
        return VXAC_OK;
    }

private:
    std::unique_ptr<OpusDecoder, OpusDecFree> m_pDec;
    std::uint32_t m_dwChannels = 1;
};

struct AmrDecFree {
    void operator()(void* p) const { Decoder_Interface_exit(p); }
};

// AMR-NB in the storage format: each frame is its table-of-contents byte and
// the speech bits; one input may hold several frames.
class CAmrDecoder final : public CAudDecoder {
public:
    int Open(const TAudDecParam&) {
        m_pState.reset(Decoder_Interface_init());
        return m_pState ? VXAC_OK : VXAC_ERR_MEMORY;
    }

    // Walks the input frame by frame, sizing each one from bits 3 to 6 of its table-of-contents
    // byte. Each frame yields 160 samples.
    int Decode(const TAudDecInput& in, std::uint32_t* pSamples) override {
        // Bytes of a frame by its mode, table-of-contents byte included.
        static constexpr std::uint32_t kSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 1, 1, 1, 1, 1, 1, 1};
        std::uint32_t at = 0, used = 0;
        while (at < in.dwFrameLen) {
            const std::uint32_t size = kSize[(in.pbyIn[at] >> 3) & 0x0F];
            // A frame cut short fails the call. Frames before it are already written to pbyOut,
            // but *pSamples stays at the 0 set by AudDecProcess.
            if (size > in.dwFrameLen - at) return VXAC_ERR_DECODE;
            if (used + 160 * 2 > in.dwOutSize) return VXAC_ERR_ROOM;
            Decoder_Interface_Decode(m_pState.get(), in.pbyIn + at, reinterpret_cast<short*>(in.pbyOut + used), 0);
            at += size;
            used += 160 * 2;
        }
        *pSamples = used / 2;
        return VXAC_OK;
    }

private:
    std::unique_ptr<void, AmrDecFree> m_pState;
};

// Creates the decoder and opens it; on failure the decoder is destroyed and *pOut is left
// unchanged.
template <class T>
int OpenAs(const TAudDecParam& p, std::unique_ptr<CAudDecoder>* pOut) {
    auto dec = std::unique_ptr<T>(new (std::nothrow) T);
    if (!dec) return VXAC_ERR_MEMORY;
    const int r = dec->Open(p);
    if (r == VXAC_OK) *pOut = std::move(dec);
    return r;
}

}  // namespace

VXAC_API int AudDecOpen(HVXAUDCODEC* phCodec, const TAudDecParam* pParam, TAudDecOpenOutput* pOut) {
    // pOut is optional; when given, only its dwSize is checked, and this function writes nothing
    // to it.
    if (!phCodec || !pParam || pParam->dwSize != sizeof(TAudDecParam) || (pOut && pOut->dwSize != sizeof *pOut))
        return VXAC_ERR_PARAM;
    *phCodec = nullptr;
    std::unique_ptr<CAudDecoder> dec;
    int r = VXAC_ERR_CODEC;
    switch (pParam->dwCodecId) {
    case VXAC_CODEC_PCMA:
    case VXAC_CODEC_PCMU:
    case VXAC_CODEC_G722:
    case VXAC_CODEC_G7231:
    case VXAC_CODEC_G729:
    case VXAC_CODEC_ADPCM:
    case VXAC_CODEC_MP3:
    case VXAC_CODEC_AACLC:
    case VXAC_CODEC_G726: r = OpenAs<CAvDecoder>(*pParam, &dec); break;
    case VXAC_CODEC_OPUS: r = OpenAs<COpusDecoder>(*pParam, &dec); break;
    case VXAC_CODEC_AMR: r = OpenAs<CAmrDecoder>(*pParam, &dec); break;
    // G.728 and G.722.1 Annex C have no codec here.
    default: break;
    }
    if (r != VXAC_OK) return r;
    *phCodec = dec.release();  // owned by the caller until AudDecClose
    return VXAC_OK;
}

VXAC_API int AudDecProcess(HVXAUDCODEC hCodec, const TAudDecInput* pIn, TAudDecOutput* pOut) {
    // dwFrameLen must be at least 1 and no more than dwInLen.
    if (!hCodec || !pIn || !pOut || pIn->dwSize != sizeof(TAudDecInput) || !pIn->pbyIn || !pIn->pbyOut ||
        pIn->dwFrameLen == 0 || pIn->dwFrameLen > pIn->dwInLen)
        return VXAC_ERR_PARAM;
    pOut->dwSamples = 0;
    // Only bad_alloc is caught, which comes from the growth of the copy buffer in CAvDecoder; it
    // becomes VXAC_ERR_MEMORY instead of crossing the C interface.
    try {
        return static_cast<CAudDecoder*>(hCodec)->Decode(*pIn, &pOut->dwSamples);
    } catch (const std::bad_alloc&) {
        return VXAC_ERR_MEMORY;
    }
}

VXAC_API int AudDecClose(HVXAUDCODEC hCodec) {
    if (!hCodec) return VXAC_ERR_PARAM;
    // Deletes through the virtual destructor, which frees the codec state of the derived decoder.
    std::unique_ptr<CAudDecoder>(static_cast<CAudDecoder*>(hCodec)).reset();
    return VXAC_OK;
}
