// Noise suppression: frames of any length through an input ring into 10 ms
// blocks for the fixed-point suppressor core, and back through an output ring.
#include <algorithm>
#include <cstring>

#include "audio_dsp.h"
#include "nsx_core.h"
#include "spe_context.h"
#include "webrtc_legacy.h"

namespace {

constexpr int32_t kSpeArena = 104400;

// Copies n samples into a ring at pos, continuing at its start.
void RingWrite(int16_t* ring, int pos, const int16_t* src, int n)
{
    // The first copy runs up to the ring's end and the rest continues at index 0; with pos 2500
    // and n 160, 60 samples land at the end and 100 at the start.
    const int first = std::min(n, kSpeRing - pos);
    std::memcpy(ring + pos, src, sizeof(int16_t) * first);
    std::memcpy(ring, src + first, sizeof(int16_t) * (n - first));
}

void RingRead(const int16_t* ring, int pos, int16_t* dst, int n)
{
    const int first = std::min(n, kSpeRing - pos);
    std::memcpy(dst, ring + pos, sizeof(int16_t) * first);
    std::memcpy(dst + first, ring, sizeof(int16_t) * (n - first));
}

}  // namespace

// Validates the stream parameters, builds a private pool holding one zeroed context and prepares
// the suppressor core for the rate; every failure after the pool exists destroys the pool before
// returning its code.
extern "C" int SpeOpen(void** phSpe, const TSpeOpenParam* pParam, void* pMemConfig)
{
    if (!phSpe || !pParam || !pMemConfig) return 0x08800001;
    TDspPool* pPool = nullptr;
    const TDspPoolParam poolParam{kSpeArena};
    if (DspPoolCreate(&pPool, &poolParam) != 0) return 0x08800006;
    auto* c = static_cast<TSpeContext*>(DspPoolAlloc(pPool, sizeof(TSpeContext), 64, 220, __FILE__, __LINE__));
    auto fail = [&](int rc) {
        DspPoolDestroy(pPool);
        return rc;
    };
    if (!c) return fail(0x08800004);
    std::memset(c, 0, sizeof(*c));
    c->nFrame = pParam->nFrameSamples;
    c->nRate = pParam->nSampleRate;
    c->nBits = pParam->nBits;
    c->nChannels = pParam->nChannels;
    if (c->nBits != 16 || c->nChannels != 1) return fail(0x08800012);
    // Rates below 100 Hz have no 10 ms block; a frame must hold samples.
    if (c->nRate < 100 || c->nFrame <= 0) return fail(0x08800016);
    // A frame may hold at most 64 ms of samples; at 32000 Hz that is 2048, which with one block of
    // delay (320) still fits the 2560-sample rings.
    if (int64_t(c->nRate) * 64 / 1000 < c->nFrame) return fail(0x08800016);
    c->nBlock = c->nRate / 100;
    c->nInRead = c->nInWrite = c->nOutRead = 0;
    // Frames that are no whole 10 ms run one block late; the first 10 ms are zeros.
    c->nOutWrite = (int64_t(c->nFrame) * 1000 / c->nRate) % 10 ? c->nBlock : 0;
    if (nsx::WebRtcNsx_InitCore(&c->nsx, static_cast<uint32_t>(c->nRate)) != 0) return fail(0x08800018);
    c->pPool = pPool;
    *phSpe = c;
    return 0;
}

extern "C" int SpeProcess(void* hSpe, const TSpeFrame* pFrame, TDspFrameResult* pResult)
{
    if (!hSpe || !pFrame || !pResult) return 0x08800009;
    auto* c = static_cast<TSpeContext*>(hSpe);
    // Levels 0..4 match the rows of the core's aggressiveness policy, applied afresh on every
    // call.
    if (pFrame->nLevel < 0 || pFrame->nLevel > 4) return 0x08800019;
    c->nLevel = pFrame->nLevel;
    c->nsx.aggrMode = c->nLevel;
    nsx::WebRtcNsx_set_policy_core(&c->nsx, c->nLevel);

    // A position equal to kSpeRing stands for index 0, so after the wrap the write position stays
    // in 1..kSpeRing.
    RingWrite(c->inRing, c->nInWrite == kSpeRing ? 0 : c->nInWrite, pFrame->pIn, c->nFrame);
    c->nInWrite = (c->nInWrite == kSpeRing ? 0 : c->nInWrite) + c->nFrame;
    if (c->nInWrite > kSpeRing) c->nInWrite -= kSpeRing;

    // When writing has wrapped behind reading, the unread samples are those up to the ring's end
    // plus those from its start.
    int nUnread = c->nInWrite > c->nInRead ? c->nInWrite - c->nInRead : c->nInWrite + (kSpeRing - c->nInRead);
    while (nUnread >= c->nBlock) {
        // The core needs each block in one piece, so a block that would cross the ring's end is
        // read from index 0, and the output block is written from index 0 in the same way.
        if (c->nInRead + c->nBlock > kSpeRing) c->nInRead = 0;
        if (c->nOutWrite + c->nBlock > kSpeRing) c->nOutWrite = 0;
        const int16_t* pIn = c->inRing + c->nInRead;
        int16_t* pOut = c->outRing + c->nOutWrite;
        // The band split gives two 160-sample bands at 16 kHz, which the core processes as one low
        // and one high band.
        if (c->nRate == 32000) {
            WebRtcSpl_AnalysisQMF(pIn, c->nBlock, c->inLow, c->inHigh, c->anaState1, c->anaState2);
            if (nsx::WebRtcNsx_ProcessCore(&c->nsx, c->inLow, c->inHigh, c->outLow, c->outHigh) != 0)
                return 0x08800013;
            WebRtcSpl_SynthesisQMF(c->outLow, c->outHigh, c->nBlock / 2, pOut, c->synState1, c->synState2);
        } else if (nsx::WebRtcNsx_ProcessCore(&c->nsx, pIn, nullptr, pOut, nullptr) != 0) {
            return 0x08800013;
        }
        c->nInRead += c->nBlock;
        c->nOutWrite += c->nBlock;
        nUnread -= c->nBlock;
    }

    const int nOutRead = c->nOutRead == kSpeRing ? 0 : c->nOutRead;
    RingRead(c->outRing, nOutRead, pFrame->pOut, c->nFrame);
    c->nOutRead = nOutRead + c->nFrame;
    if (c->nOutRead > kSpeRing) c->nOutRead -= kSpeRing;
    // Samples are 16-bit mono, so each takes 2 bytes.
    pResult->nBytesWritten = c->nFrame * 2;
    return 0;
}

extern "C" int SpeClose(void* hSpe)
{
    if (!hSpe) return 0x08800014;
    auto* c = static_cast<TSpeContext*>(hSpe);
    // The pool pointer is read before the context that holds it is freed.
    TDspPool* pPool = c->pPool;
    if (DspPoolFree(pPool, c, __FILE__, __LINE__) != 0) return 0x0880000E;
    if (DspPoolDestroy(pPool) != 0) return 0x0880000F;
    return 0;
}
