// C entry points of Debian's libwebrtc-audio-processing (0.3) that the library
// installs no header for: the legacy fixed-point gain control and the signal
// processing routines. Prototypes and records as that version has them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : int16_t {
    kAgcModeUnchanged = 0,
    kAgcModeAdaptiveAnalog = 1,
    kAgcModeAdaptiveDigital = 2,
    kAgcModeFixedDigital = 3,
};

struct WebRtcAgcConfig {
    int16_t targetLevelDbfs;    // dB below full scale
    int16_t compressionGaindB;  // dB
    uint8_t limiterEnable;      // 0 / 1
};

void* WebRtcAgc_Create();
void WebRtcAgc_Free(void* agcInst);
int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
int WebRtcAgc_get_config(void* agcInst, WebRtcAgcConfig* config);
int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t num_bands, size_t samples,
                      int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                      uint8_t* saturationWarning);

// QMF band split: 6 all-pass states of 32 bits per filter.
void WebRtcSpl_AnalysisQMF(const int16_t* in_data, size_t in_data_length, int16_t* low_band, int16_t* high_band,
                           int32_t* filter_state1, int32_t* filter_state2);
void WebRtcSpl_SynthesisQMF(const int16_t* low_band, const int16_t* high_band, size_t band_length,
                            int16_t* out_data, int32_t* filter_state1, int32_t* filter_state2);

void WebRtcSpl_Init();

// Digital compressor of the legacy AGC, laid out as version 0.3 builds it.
struct AgcVad {
    int32_t downState[8];
    int16_t HPstate;
    int16_t counter;
    int16_t logRatio;      // Q10
    int16_t meanLongTerm;  // Q10
    int32_t varianceLongTerm;  // Q8
    int16_t stdLongTerm;    // Q10
    int16_t meanShortTerm;  // Q10
    int32_t varianceShortTerm;  // Q8
    int16_t stdShortTerm;   // Q10
};
struct DigitalAgc {
    int32_t capacitorSlow;
    int32_t capacitorFast;
    int32_t gain;            // Q16
    int32_t gainTable[32];   // Q16, by leading zeros of the envelope
    int16_t gatePrevious;
    int16_t agcMode;
    AgcVad vadNearend;
    AgcVad vadFarend;
};
static_assert(sizeof(AgcVad) == 56 && sizeof(DigitalAgc) == 256, "legacy AGC 0.3 layout");
int32_t WebRtcAgc_InitDigital(DigitalAgc* digitalAgcInst, int16_t agcMode);
int32_t WebRtcAgc_ProcessDigital(DigitalAgc* digitalAgcInst, const int16_t* const* inNear, size_t num_bands,
                                 int16_t* const* out, uint32_t FS, int16_t lowLevelSignal);

}  // extern "C"

// The SPL library picks its vector routines (its inverse FFT calls them
// through pointers) once per process.
void SplInitOnce();
