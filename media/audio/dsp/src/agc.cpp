// Gain control: cuts frames of any length into 10 ms blocks for the legacy
// fixed-point AGC of libwebrtc-audio-processing, always in fixed-digital mode.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "audio_dsp.h"
#include "webrtc_legacy.h"

namespace {

constexpr int32_t kAgcArena = 71680;
constexpr int kBufSamples = 5120;
constexpr int kBand = 160;

struct TAgcLevel {
    int16_t nTarget;
    int16_t nGain;
};
constexpr TAgcLevel kAgcLevels[5] = {{6, 6}, {9, 6}, {10, 6}, {12, 6}, {12, 9}};

struct TSampleBuf {
    int16_t data[kBufSamples];
    int nRead;
    int nWrite;
};

struct TQmfChannel {
    int32_t anaState1[6], anaState2[6];
    int32_t synState1[6], synState2[6];
    int16_t inLow[kBand], inHigh[kBand];
    int16_t outLow[kBand], outHigh[kBand];
};

struct TAgcContext {
    int nFrame;      // samples per channel
    int nFrameMs;
    int nBlock;      // samples of 10 ms
    int nRate;
    int nBits;
    int nChannels;   // 1 or 2
    int nLevel;
    void* pCore;     // heap, owned: the core allocates itself
    TSampleBuf in[3];   // mono (stereo interleaving area), left, right
    TSampleBuf out[3];
    TQmfChannel qmf[2];
    TDspPool* pPool;
};

enum { kMono = 0, kLeft = 1, kRight = 2 };

// Moves the unread part to the front when fewer than nNeed samples fit behind.
void MakeRoom(TSampleBuf& b, int nNeed)
{
    if (kBufSamples - b.nWrite >= nNeed) return;
    const int nUnread = b.nWrite - b.nRead;
    std::memmove(b.data, b.data + b.nRead, sizeof(int16_t) * nUnread);
    b.nRead = 0;
    b.nWrite = nUnread;
}

// 8000 and 16000 Hz go to the core in blocks of 10 ms. Every other rate goes
// in blocks of 320 samples, split into two bands of 160 as the core takes
// 32000 Hz, the rate it is then told (10 ms blocks of 48000 Hz would not fit
// the band arrays, and 44100 Hz has no whole number of bands).
bool CoreRate(int nRate) { return nRate == 8000 || nRate == 16000; }
constexpr int kSplitBlock = 2 * kBand;
constexpr int kSplitRate = 32000;

int ProcessBlock(TAgcContext* c, int16_t* pIn, int16_t* pOut, TQmfChannel& q)
{
    int32_t nMicOut = 0;
    uint8_t bySat = 0;
    if (CoreRate(c->nRate)) {
        const int16_t* inBands[1] = {pIn};
        int16_t* outBands[1] = {pOut};
        WebRtcAgc_Process(c->pCore, inBands, 1, c->nBlock, outBands, 0, &nMicOut, 0, &bySat);
        return 0;
    }
    WebRtcSpl_AnalysisQMF(pIn, c->nBlock, q.inLow, q.inHigh, q.anaState1, q.anaState2);
    const int16_t* inBands[2] = {q.inLow, q.inHigh};
    int16_t* outBands[2] = {q.outLow, q.outHigh};
    if (WebRtcAgc_Process(c->pCore, inBands, 2, kBand, outBands, 0, &nMicOut, 0, &bySat) != 0) return 0x08A00013;
    WebRtcSpl_SynthesisQMF(q.outLow, q.outHigh, kBand, pOut, q.synState1, q.synState2);
    return 0;
}

}  // namespace

void SplInitOnce()
{
    static std::once_flag s_once;
    std::call_once(s_once, WebRtcSpl_Init);
}

extern "C" int AgcOpen(void** phAgc, const TAgcOpenParam* pParam, void* pMemConfig)
{
    if (!phAgc || !pParam || !pMemConfig) return 0x08A00001;
    TDspPool* pPool = nullptr;
    const TDspPoolParam poolParam{kAgcArena};
    if (DspPoolCreate(&pPool, &poolParam) != 0) return 0x08A00006;
    auto* c = static_cast<TAgcContext*>(DspPoolAlloc(pPool, sizeof(TAgcContext), 64, 220, __FILE__, __LINE__));
    auto fail = [&](int rc) {
        if (c && c->pCore) WebRtcAgc_Free(c->pCore);
        DspPoolDestroy(pPool);
        return rc;
    };
    if (!c) return fail(0x08A00004);
    std::memset(c, 0, sizeof(*c));
    if (pParam->nLevel < 0 || pParam->nLevel > 4) return fail(0x08A0001A);
    c->nFrame = pParam->nFrameSamples;
    c->nRate = pParam->nSampleRate;
    c->nBits = pParam->nBits;
    c->nChannels = pParam->nChannels == 1 ? 1 : 2;
    c->nLevel = pParam->nLevel;
    const WebRtcAgcConfig config{kAgcLevels[c->nLevel].nTarget, kAgcLevels[c->nLevel].nGain, 1};
    if (c->nBits != 16) return fail(0x08A00012);
    // Rates below 100 Hz have no 10 ms block; a frame must hold samples; a
    // frame plus one block of carry-over must fit the buffers, and a stereo
    // frame must fit the interleaving area.
    if (c->nRate < 100 || c->nFrame <= 0) return fail(0x08A00016);
    if (int64_t(c->nRate) * 64 / 1000 < c->nFrame) return fail(0x08A00016);
    c->nBlock = CoreRate(c->nRate) ? c->nRate / 100 : kSplitBlock;
    if (c->nFrame + c->nBlock > kBufSamples || c->nFrame * c->nChannels > kBufSamples) return fail(0x08A00016);
    c->nFrameMs = static_cast<int>(int64_t(c->nFrame) * 1000 / c->nRate);

    if (c->nFrame % c->nBlock != 0) {
        // Output runs one block late; its first block is the cleared zeros.
        // (A frame of whole milliseconds that is not whole blocks, 168
        // samples at 16000 Hz say, needs the block as well: without it the
        // frame would be delivered before it was processed.)
        for (int i : {kMono, kLeft, kRight}) c->out[i].nWrite = c->nBlock;
    }
    SplInitOnce();
    c->pCore = WebRtcAgc_Create();
    if (!c->pCore) return fail(0x08A00004);
    if (int rc = WebRtcAgc_Init(c->pCore, 0, 255, kAgcModeFixedDigital,
                                 static_cast<uint32_t>(CoreRate(c->nRate) ? c->nRate : kSplitRate)); rc != 0)
        return fail(rc);
    if (int rc = WebRtcAgc_set_config(c->pCore, config); rc != 0) return fail(rc);
    c->pPool = pPool;
    *phAgc = c;
    return 0;
}

extern "C" int AgcProcess(void* hAgc, const TAgcFrame* pFrame, TDspFrameResult* pResult)
{
    if (!hAgc || !pFrame || !pResult) return 0x08A00009;
    auto* c = static_cast<TAgcContext*>(hAgc);
    const int n = c->nFrame;
    const bool bStereo = c->nChannels == 2;
    TSampleBuf& in0 = c->in[bStereo ? kLeft : kMono];
    TSampleBuf& out0 = c->out[bStereo ? kLeft : kMono];

    MakeRoom(in0, n);
    if (bStereo) {
        TSampleBuf& inR = c->in[kRight];
        MakeRoom(inR, n);  // left and right always stand at the same positions
        TSampleBuf& st = c->in[kMono];
        std::memcpy(st.data, pFrame->pIn, sizeof(int16_t) * 2 * n);
        for (int k = 0; k < n; ++k) {
            in0.data[in0.nWrite + k] = st.data[2 * k];
            inR.data[inR.nWrite + k] = st.data[2 * k + 1];
        }
        inR.nWrite += n;
    } else {
        std::memcpy(in0.data + in0.nWrite, pFrame->pIn, sizeof(int16_t) * n);
    }
    in0.nWrite += n;

    const int nBlocks = (in0.nWrite - in0.nRead) / c->nBlock;
    if (nBlocks > 0) {
        const int nTodo = nBlocks * c->nBlock;
        MakeRoom(out0, nTodo);
        if (bStereo) MakeRoom(c->out[kRight], nTodo);
        for (int b = 0; b < nBlocks; ++b) {
            for (int ch = 0; ch < c->nChannels; ++ch) {
                TSampleBuf& bi = c->in[bStereo ? kLeft + ch : kMono];
                TSampleBuf& bo = c->out[bStereo ? kLeft + ch : kMono];
                if (int rc = ProcessBlock(c, bi.data + bi.nRead, bo.data + bo.nWrite, c->qmf[ch]); rc != 0)
                    return rc;
            }
            for (int ch = 0; ch < c->nChannels; ++ch) {
                c->in[bStereo ? kLeft + ch : kMono].nRead += c->nBlock;
                c->out[bStereo ? kLeft + ch : kMono].nWrite += c->nBlock;
            }
        }
    }

    if (bStereo) {
        TSampleBuf& outR = c->out[kRight];
        int16_t* st = c->out[kMono].data;
        for (int k = 0; k < n; ++k) {
            st[2 * k] = out0.data[out0.nRead + k];
            st[2 * k + 1] = outR.data[outR.nRead + k];
        }
        std::memcpy(pFrame->pOut, st, sizeof(int16_t) * 2 * n);
        outR.nRead += n;
    } else {
        std::memcpy(pFrame->pOut, out0.data + out0.nRead, sizeof(int16_t) * n);
    }
    out0.nRead += n;
    pResult->nBytesWritten = n * 2 * c->nChannels;
    return 0;
}

extern "C" int AgcClose(void* hAgc)
{
    if (!hAgc) return 0x08A00014;
    auto* c = static_cast<TAgcContext*>(hAgc);
    TDspPool* pPool = c->pPool;
    void* pCore = c->pCore;
    if (DspPoolFree(pPool, c, __FILE__, __LINE__) != 0) return 0x08A0000E;
    WebRtcAgc_Free(pCore);
    if (DspPoolDestroy(pPool) != 0) return 0x08A0000F;
    return 0;
}
