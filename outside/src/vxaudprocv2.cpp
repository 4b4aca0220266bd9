// Stand-in of the audio conversion library over libswresample. Each call
// produces exactly the length its caller expects: the converter keeps its own
// output queue, started with the resampler's delay as silence, so the caller's
// arithmetic (input length x output/input ratio) never meets a short or long
// block.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "outside/vxaudprocv2.h"

#define VXAP_API extern "C" __attribute__((visibility("default")))

namespace {

struct SwrFree {
    void operator()(SwrContext* p) const { swr_free(&p); }
};

bool SampleFormatOf(std::uint32_t bits, AVSampleFormat* f) {
    switch (bits) {
    case 8: *f = AV_SAMPLE_FMT_U8; return true;
    case 16: *f = AV_SAMPLE_FMT_S16; return true;
    case 32: *f = AV_SAMPLE_FMT_S32; return true;
    default: return false;
    }
}

// Scales interleaved samples by gain / 16, saturating.
void ApplyGain(std::uint8_t* p, std::uint32_t bytes, std::uint32_t bits, std::uint32_t gain) {
    const std::int64_t g = gain;
    if (bits == 16) {
        for (std::uint32_t i = 0; i + 2 <= bytes; i += 2) {
            std::int16_t s;
            std::memcpy(&s, p + i, 2);
            s = static_cast<std::int16_t>(std::clamp<std::int64_t>(s * g / 16, INT16_MIN, INT16_MAX));
            std::memcpy(p + i, &s, 2);
        }
    } else if (bits == 32) {
        for (std::uint32_t i = 0; i + 4 <= bytes; i += 4) {
            std::int32_t s;
            std::memcpy(&s, p + i, 4);
            s = static_cast<std::int32_t>(std::clamp<std::int64_t>(s * g / 16, INT32_MIN, INT32_MAX));
            std::memcpy(p + i, &s, 4);
        }
    } else {  // 8 bits, unsigned around 128
        for (std::uint32_t i = 0; i < bytes; ++i)
            p[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>((p[i] - 128) * g / 16, -128, 127) + 128);
    }
}

class CConverter {
public:
    int Open(const TAudProcOpenParam& p) {
        m_tParam = p;
        if (p.dwInChannels < 1 || p.dwInChannels > 8 || p.dwOutChannels < 1 || p.dwOutChannels > 8 ||
            p.dwInRate == 0 || p.dwOutRate == 0 || p.dwInRate > 384000 || p.dwOutRate > 384000)
            return VXAP_ERR_PARAM;
        AVSampleFormat fin, fout;
        if (!SampleFormatOf(p.dwInBits, &fin) || !SampleFormatOf(p.dwOutBits, &fout)) return VXAP_ERR_PARAM;
        m_dwInBlock = p.dwInChannels * p.dwInBits / 8;
        m_dwOutBlock = p.dwOutChannels * p.dwOutBits / 8;
        m_bySilence = p.dwOutBits == 8 ? 0x80 : 0;
        m_bSame = p.dwInRate == p.dwOutRate && p.dwInBits == p.dwOutBits && p.dwInChannels == p.dwOutChannels;
        if (m_bSame) return VXAP_OK;

        AVChannelLayout lin, lout;
        av_channel_layout_default(&lin, static_cast<int>(p.dwInChannels));
        av_channel_layout_default(&lout, static_cast<int>(p.dwOutChannels));
        SwrContext* s = nullptr;
        int r = swr_alloc_set_opts2(&s, &lout, fout, static_cast<int>(p.dwOutRate), &lin, fin,
                                    static_cast<int>(p.dwInRate), 0, nullptr);
        m_pSwr.reset(s);
        if (r < 0 || !s) return VXAP_ERR_MEMORY;
        if (swr_init(s) < 0) return VXAP_ERR_PARAM;
        // Room for the usual block, made once; a larger block grows it.
        Reserve(p.dwInLength);
        return VXAP_OK;
    }

    int Process(const TAudProcInput& in, TAudProcOutput* out) {
        const std::uint32_t want = in.dwOutLength;
        if (m_bSame) {
            const std::uint32_t n = std::min(in.dwInLength, want);
            std::memcpy(in.pbyOut, in.pbyIn, n);
            std::memset(in.pbyOut + n, m_bySilence, want - n);
            if (in.dwGain != VXAP_GAIN_UNITY) ApplyGain(in.pbyOut, n, m_tParam.dwOutBits, in.dwGain);
            out->dwOutLength = want;
            return VXAP_OK;
        }
        const int nIn = static_cast<int>(in.dwInLength / m_dwInBlock);
        Reserve(in.dwInLength);
        std::uint8_t* dst = m_aConv.data();
        const std::uint8_t* src = in.pbyIn;
        const int room = static_cast<int>(m_aConv.size() / m_dwOutBlock);
        // No input would flush the resampler: nothing to convert then.
        const int got = nIn ? swr_convert(m_pSwr.get(), &dst, room, &src, nIn) : 0;
        if (got < 0) return VXAP_ERR_CONVERT;
        // Drop what was handed out already before adding more.
        if (m_nHead > 0) {
            m_aQueue.erase(m_aQueue.begin(), m_aQueue.begin() + static_cast<std::ptrdiff_t>(m_nHead));
            m_nHead = 0;
        }
        const size_t gotBytes = static_cast<size_t>(got) * m_dwOutBlock;
        if (!m_bPrimed) {
            // The resampler holds its filter delay back on the first block:
            // that much silence leads the queue, so the caller's blocks line up.
            m_bPrimed = true;
            if (gotBytes < want) {
                const size_t lead = (want - gotBytes) / m_dwOutBlock * m_dwOutBlock;
                m_aQueue.insert(m_aQueue.end(), lead, m_bySilence);
            }
        }
        m_aQueue.insert(m_aQueue.end(), m_aConv.data(), m_aConv.data() + gotBytes);
        const size_t have = m_aQueue.size();
        const size_t n = std::min<size_t>(have, want);
        std::memcpy(in.pbyOut, m_aQueue.data(), n);
        // Rounding of a ratio that does not divide the block: the rest is silence.
        std::memset(in.pbyOut + n, m_bySilence, want - n);
        m_nHead = n;
        out->dwOutLength = want;
        return VXAP_OK;
    }

private:
    void Reserve(std::uint32_t inBytes) {
        const std::uint64_t inSamples = inBytes / std::max<std::uint32_t>(m_dwInBlock, 1);
        const std::uint64_t outSamples = inSamples * m_tParam.dwOutRate / m_tParam.dwInRate + 64;
        const size_t need = static_cast<size_t>(outSamples * m_dwOutBlock);
        if (m_aConv.size() < need) m_aConv.resize(need);
        if (m_aQueue.capacity() < 2 * need) m_aQueue.reserve(2 * need);
    }

    TAudProcOpenParam m_tParam{};
    std::unique_ptr<SwrContext, SwrFree> m_pSwr;
    std::uint32_t m_dwInBlock = 0;
    std::uint32_t m_dwOutBlock = 0;
    std::uint8_t m_bySilence = 0;
    bool m_bSame = false;
    bool m_bPrimed = false;
    std::vector<std::uint8_t> m_aConv;   // one block as converted
    std::vector<std::uint8_t> m_aQueue;  // converted, not yet handed out, from m_nHead
    size_t m_nHead = 0;
};

}  // namespace

VXAP_API int AudProcOpen(HVXAUDPROC* ph, const TAudProcOpenParam* p, int /*nFlag*/) {
    if (!ph || !p) return VXAP_ERR_PARAM;
    *ph = nullptr;
    auto c = std::unique_ptr<CConverter>(new (std::nothrow) CConverter);
    if (!c) return VXAP_ERR_MEMORY;
    if (const int r = c->Open(*p); r != VXAP_OK) return r;
    *ph = c.release();
    return VXAP_OK;
}

VXAP_API int AudProcess(HVXAUDPROC h, const TAudProcInput* in, TAudProcOutput* out) {
    if (!h || !in || !out || (!in->pbyIn && in->dwInLength) || (!in->pbyOut && in->dwOutLength)) return VXAP_ERR_PARAM;
    out->dwOutLength = 0;
    try {
        return static_cast<CConverter*>(h)->Process(*in, out);
    } catch (const std::bad_alloc&) {
        return VXAP_ERR_MEMORY;
    }
}

VXAP_API int AudProcClose(HVXAUDPROC h) {
    if (!h) return VXAP_ERR_PARAM;
    delete static_cast<CConverter*>(h);
    return VXAP_OK;
}
