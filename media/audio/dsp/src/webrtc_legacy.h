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

}  // extern "C"

// The SPL library picks its vector routines (its inverse FFT calls them
// through pointers) once per process.
void SplInitOnce();
