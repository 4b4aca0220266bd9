// Context of one noise suppression stream (kept visible to its tests).
#pragma once

#include <cstdint>

#include "audio_dsp.h"
#include "nsx_core.h"

constexpr int kSpeRing = 2560;

struct TSpeContext {
    int nFrame;  // samples
    int nBlock;  // samples of 10 ms
    int nRate;
    int nBits;
    int nChannels;
    int nLevel;  // of the last call
    int16_t inLow[160], inHigh[160], outLow[160], outHigh[160];
    int32_t anaState1[6], anaState2[6], synState1[6], synState2[6];
    int16_t inRing[kSpeRing];
    int nInRead, nInWrite;
    int16_t outRing[kSpeRing];
    int nOutRead, nOutWrite;
    nsx::NsxInst nsx;
    TDspPool* pPool;
};
