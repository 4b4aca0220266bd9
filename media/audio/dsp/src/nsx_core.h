// Fixed-point noise suppressor core (the NSx model: quantile noise tracking,
// speech/noise likelihood from three features, Wiener gain, windowed
// overlap-add). Used by the noise suppression wrapper and by the echo
// canceller's suppressor stage. The instance holds everything, its FFT
// descriptor included, so the core never allocates.
#pragma once

#include <cstdint>

#include "nsx_fft.h"

namespace nsx {

constexpr int kAnaLenMax = 256;
constexpr int kHalfAnaLenMax = kAnaLenMax / 2 + 1;  // 129 bins
constexpr int kSimult = 3;
constexpr int kEndStartupLong = 200;
constexpr int kEndStartupShort = 50;
constexpr int kHistParEst = 1000;
constexpr int kStartBand = 5;

struct NsxInst {
    uint32_t fs;
    int blockLen10ms;
    int anaLen;
    int anaLen2;
    int magnLen;
    int stages;
    const int16_t* window;  // Q14
    RealFFT real_fft;

    int16_t analysisBuffer[kAnaLenMax];
    int16_t synthesisBuffer[kAnaLenMax];
    int16_t dataBufHBFB[kAnaLenMax];  // high band, delayed like the low band

    // quantile noise tracking: three estimates, log magnitudes Q8, densities Q9
    int16_t noiseEstLogQuantile[kSimult * kHalfAnaLenMax];
    int16_t noiseEstDensity[kSimult * kHalfAnaLenMax];
    int16_t noiseEstCounter[kSimult];
    uint32_t noiseEstQuantile[kHalfAnaLenMax];  // linear magnitude, Q4

    uint16_t noiseSupFilter[kHalfAnaLenMax];  // Q14

    // aggressiveness policy
    int aggrMode;
    int overdrive;     // Q8
    int denoiseBound;  // Q14
    int gainMap;
    const int16_t* factor2Table;  // Q13, 257 entries

    // features and the speech model
    int32_t thresholdLogLrt;  // Q(stages + 11)
    int32_t maxLrt;
    int32_t minLrt;
    int32_t logLrtTimeAvgW32[kHalfAnaLenMax];  // Q12
    int32_t featureLogLrt;
    int32_t thresholdSpecFlat;  // Q15
    int32_t featureSpecFlat;
    int32_t thresholdSpecDiff;  // Q6
    int32_t featureSpecDiff;
    int16_t weightLogLrt;  // the three weights add to 6
    int16_t weightSpecFlat;
    int16_t weightSpecDiff;
    uint16_t priorNonSpeechProb;  // Q14
    uint16_t speechProb[kHalfAnaLenMax];  // Q14, this block
    int16_t histLrt[kHistParEst];
    int16_t histSpecFlat[kHistParEst];
    int16_t histSpecDiff[kHistParEst];
    int blockIndex;  // counts non-silent blocks, stops at kEndStartupLong + 1
    int modelUpdate;
    int cntThresUpdate;

    // start-up model: white and pink noise
    uint64_t initMagnEst[kHalfAnaLenMax];  // Q4 sums
    uint64_t whiteNoiseLevel;  // Q4 sum, overdrive applied
    int64_t pinkNoiseNumerator;  // Q8 sum of ln-amplitudes
    int64_t pinkNoiseExp;        // Q8 sum of exponents
    int minNorm;

    // previous block, Q4
    uint32_t prevMagn[kHalfAnaLenMax];
    uint32_t prevNoise[kHalfAnaLenMax];
    uint32_t avgMagnPause[kHalfAnaLenMax];
    int64_t sumDiffEnergy;  // spectral-difference normalisation of this window
    int64_t diffNorm;       // and the one in use

    int zeroInputSignal;
    int normData;
    uint64_t energyIn;  // windowed input energy of this block
};

// Q8 aggressiveness per level 0..4; the echo canceller uses rows 0..3.
void WebRtcNsx_set_policy_core(NsxInst* inst, int level);
// 0; -1 for a rate other than 8000, 16000, 32000; 0x08800017 for a null instance.
int WebRtcNsx_InitCore(NsxInst* inst, uint32_t fs);
// One block of blockLen10ms samples; the high band (32 kHz) may be null.
int WebRtcNsx_ProcessCore(NsxInst* inst, const int16_t* speechFrame, const int16_t* speechFrameHB,
                          int16_t* outFrame, int16_t* outFrameHB);

}  // namespace nsx
