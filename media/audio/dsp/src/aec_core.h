// Subband echo canceller core: 64-band DFT filter bank (hop 32), a 128-tap
// complex NLMS filter per band, convergence detector, residual suppression,
// comfort noise and a delay estimator. Works on 2 ms sub-blocks at 16 kHz.
#pragma once

#include <cstdint>

namespace aec {

constexpr int kSub = 32;     // samples per sub-block
constexpr int kBands = 32;   // bands kept of the 64
constexpr int kTaps = 128;
constexpr int kWin = 320;

struct Cplx16 {
    int16_t re, im;
};

struct TBandFilter {
    int32_t nOldest;      // history index of the oldest entry; the next entry goes there
    int16_t nCurStep;     // step of this sub-block: nStepSize when the far power reaches the threshold
    int16_t nStepSize;    // 15400
    int32_t nFarPower;    // running sum over the history of sat(re^2/2 + im^2/2) >> 8
    int32_t nPowerThr;    // 100 (0..4 kHz, detectors) or 50
    Cplx16 near;
    Cplx16 error;
    Cplx16 output;
    // far-end band samples, circular; each entry is kept twice (at i and
    // i + kTaps) so that the taps from the oldest entry on lie contiguous
    int16_t histRe[2 * kTaps];
    int16_t histIm[2 * kTaps];
    // Q24 complex taps; tap 0 pairs with the oldest history entry
    int32_t coefRe[kTaps];
    int32_t coefIm[kTaps];
    int32_t nTaps;           // 128
    int32_t nSpacing;        // 1, or 2 for bands 16..31
    int32_t nPhase;
    int32_t nLastStep;
};

struct TAecCore {
    // filter bank, newest first
    int16_t farHist[kWin];
    int16_t nearHist[kWin];
    int16_t synthBuf[kWin];

    TBandFilter band[kBands];
    TBandFilter detector[3];  // bands 3, 4, 5

    // convergence detector
    int32_t nNoClearEcho;  // flag
    int32_t detPe[3], detPd[3];
    int16_t nConvCount;    // 0..900 while converging, 2000 once converged
    int16_t nArmed;
    int16_t nRestartLatch;
    int16_t nLatchCount;

    // suppression
    // near-end check: slowly smoothed |near|^2 and |error|^2 per band
    int32_t slowNear[kBands], slowErr[kBands];
    int32_t cross[kBands];
    int32_t echoPow[kBands];
    int32_t gainSmooth[kBands];
    float floorPow[kBands];  // smoothed power of the echo-cancelled band signal
    float noiseFloor[kBands];
    float noiseMag[kBands];
    int32_t nSxs, nSds;
    int16_t nJ;          // overdrive factor: 0 after init, then 4 or 16
    int16_t nFarSilent;  // far-silence counter
    int16_t nModerate;   // moderate-level counter
    int16_t nQuiet, nLoud;
    int32_t nWarmup;

    // delay estimator
    int32_t estNear[12], estErr[12];
};

// Clears the core and sets the filter parameters; noise floors 100663296.
void AecCoreInit(TAecCore* core);
// Redraws the process-wide comfort-noise phase table.
void AecDrawPhaseTable();
// One sub-block; *pEstimate must be -1 on entry and becomes 0..30 when the
// delay estimator runs. *pRestart is the restart flag shared with the caller.
void AecCoreProcess(TAecCore* core, const int16_t* far, const int16_t* near, int16_t* out, int16_t* pEstimate,
                    int16_t* pRestart);
void AecCoreRestartNoise(TAecCore* core);
void AecCoreResetConvergence(TAecCore* core);

// Pieces exposed for their tests.
void AecAnalysis(int16_t* hist, const int16_t* in, Cplx16* bands64);
void AecSynthesis(int16_t* buf, const Cplx16* bands32, int16_t* out);
int32_t AecGainFraction(int32_t nCross, int32_t nDen);
void AecSmoothGains(const int32_t* g, int32_t* h);
int16_t AecDelayEstimate(const TAecCore* core);
void AecFarSilence(TAecCore* core, int32_t nLevel);
void AecFilterStep(TBandFilter& f, const Cplx16& x, const Cplx16& d);
void AecFilterUpdate(TBandFilter& f);
extern const int32_t* const kAecWindowTable;  // the 320-tap prototype window

}  // namespace aec
