// Audio DSP library: memory pool, mixer, gain control, noise suppression and
// echo canceller, as flat open/process/close triples over opaque contexts.
// Every call answers 0 or a code 0x08MM00NN (MM: 0x10 echo canceller,
// 0x40 mixer, 0x80 noise suppression, 0xA0 gain control); the pool answers 0/-1.
#pragma once

#include <cstdint>

extern "C" {

// ---- memory pool --------------------------------------------------------
struct TDspPool;
struct TDspPoolParam {
    int32_t nArenaSize;  // bytes
};
int DspPoolCreate(TDspPool** ppPool, const TDspPoolParam* pParam);
void* DspPoolAlloc(TDspPool* pPool, int32_t nSize, int32_t nAlign, uint32_t dwGuard, const char* pFile,
                   int32_t nLine);
int DspPoolFree(TDspPool* pPool, void* pBlock, const char* pFile, int32_t nLine);
int DspPoolDestroy(TDspPool* pPool);
void DspPoolReport(TDspPool* pPool);

// ---- mixer ----------------------------------------------------------------
struct TAudMixInput {
    void* pData;      // int16_t samples (modes 0, 2) or int32_t samples (mode 1)
    int32_t nWeight;  // modes 0, 2: low 16 bits, signed, 256 = unity
};
struct TAudMixOutput {
    void* pData;  // int16_t (modes 0, 2) or int32_t (mode 1)
};
struct TAudMixParam {
    int32_t nMode;                  // 0 weighted + per-input, 1 32-bit sum + per-input, 2 weighted only
    TAudMixInput* const* ppInputs;  // 32 entries
    uint32_t dwMask;                // bit i: input i takes part
    TAudMixOutput* const* ppOutputs;  // 32 entries, modes 0 and 1
    TAudMixOutput* pOutput;
    uint32_t dwCount;  // samples per stream, at most 2304
};
int AudMixOpen(void** phMix, const void* pParam, const void* pReserved);
int AudMixProcess(void* hMix, const TAudMixParam* pParam, void* pReserved);
int AudMixClose(void* hMix);

// ---- result of the process calls ----------------------------------------
struct TDspFrameResult {
    int32_t nSize;
    int32_t nBytesWritten;
    int32_t nReserved1;
    int32_t nReserved2;
};

// ---- gain control ------------------------------------------------------
struct TAgcOpenParam {
    int32_t nSize;            // 28
    int32_t nFrameSamples;    // per channel
    int32_t nSampleRate;      // Hz
    int32_t nBits;            // 16
    int32_t nChannels;        // 1, else two
    int32_t nLevel;           // 0..4
    int32_t nReserved;
};
struct TAgcFrame {
    int32_t nSize;  // 24
    const int16_t* pIn;
    int32_t nInBytes;
    int16_t* pOut;
    int32_t nOutBytes;
    int32_t nReserved;
};
int AgcOpen(void** phAgc, const TAgcOpenParam* pParam, void* pMemConfig);
int AgcProcess(void* hAgc, const TAgcFrame* pFrame, TDspFrameResult* pResult);
int AgcClose(void* hAgc);

// ---- noise suppression -------------------------------------------------
struct TSpeOpenParam {
    int32_t nSize;          // 24
    int32_t nFrameSamples;
    int32_t nSampleRate;    // 8000, 16000, 32000
    int32_t nBits;          // 16
    int32_t nChannels;      // 1
    int32_t nReserved;
};
struct TSpeFrame {
    int32_t nSize;  // 28
    const int16_t* pIn;
    int32_t nInBytes;
    int16_t* pOut;
    int32_t nOutBytes;
    int32_t nLevel;  // 0..4
    int32_t nReserved;
};
int SpeOpen(void** phSpe, const TSpeOpenParam* pParam, void* pMemConfig);
int SpeProcess(void* hSpe, const TSpeFrame* pFrame, TDspFrameResult* pResult);
int SpeClose(void* hSpe);

// ---- echo canceller (16 kHz, 16-bit mono) --------------------------------
struct TAecmSwitches {
    // 0 echo cancellation, 1 noise suppression, 2 digital gain, 3 output
    // filter, 4 far-end delay alignment, 5 reserved, 6 suppression level 0..3,
    // 7 reserved level 0..3
    int16_t sw[8];
};
struct TAecmConfig {
    int16_t nNearMs;  // 1..64
    int16_t nFarMs;   // 1..64
    int32_t nRate;    // kHz, 16
    TAecmSwitches* pSwitches;
};
struct TAecmPlaySig {
    const int16_t* pData;  // far frame length x 16 samples
    int32_t nLength;       // not read
    int32_t nStartDelayA;  // first call only: zeros ahead of the far end
    int32_t nStartDelayB;
    uint32_t dwStatus;     // out: 100 when the far queue dropped samples
};
struct TAecmFrame {
    const int16_t* pIn;
    int32_t nInLength;  // not read
    int16_t* pOut;
    int32_t nOutLength;  // not read
};
int AecmOpen(void** phAec, const TAecmConfig* pConfig, void* pReserved);
int AecmClose(void* hAec);
int AecmGetVersion(char* pBuffer, int32_t nSize, uint32_t* pLength, int32_t nRate);
int AecmGetStatus(void* hAec, TAecmConfig* pOut);
int AecmSetConfig(void* hAec, const TAecmConfig* pConfig);
int AecmPlaySigSet(void* hAec, TAecmPlaySig* pFrame);
int AecmProcess(void* hAec, TAecmFrame* pFrame);

}  // extern "C"
