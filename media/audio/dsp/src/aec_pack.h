// Context of one echo canceller (visible to its tests).
#pragma once

#include <cstdint>

#include "aec_core.h"
#include "audio_dsp.h"
#include "nsx_core.h"
#include "webrtc_legacy.h"

constexpr int kAecQueue = 10000;
constexpr int kAecBlock = 160;

struct TAecQueue {
    int16_t* pData;  // kAecQueue samples, from the pool
    int nRead;
    int nWrite;      // unread = nWrite - nRead
};

// Nine peaking sections; coefficients Q24, gains Q12.
struct TOutSection {
    int32_t nCentre;     // -cos(2 pi f / 16000)
    int32_t nBandwidth;
    int32_t nGainIndex;  // dB, -18..18
    int32_t nLastIndex;  // the index the coefficients were computed for
    int64_t k[5];
    int32_t x1, x2, y1, y2;
};

struct TAecmContext {
    TDspPool* pPool;
    TAecQueue far, near, out;
    int nNearSamples, nFarSamples;
    int16_t nNearMs, nFarMs;
    int32_t nRate;
    int nBlock;
    int bFirstCall;
    int bSilence;
    // delay alignment
    int16_t nEstimate;  // units of 128 samples
    int16_t nApplied;   // 0: none
    int16_t nArming;
    int16_t nRestart;   // shared with the core
    int16_t history[10];  // newest first
    TAecmSwitches sw;
    nsx::NsxInst nsx;
    DigitalAgc agc;
    TOutSection filt[9];
    aec::TAecCore* pCore;
};

// Post stages, in place on one block of 160 samples.
void AecGainInit(DigitalAgc* agc);
int AecGainProcess(DigitalAgc* agc, int16_t* block);
void AecFilterInit(TOutSection* s);
void AecFilterProcess(TOutSection* s, int16_t* block);
