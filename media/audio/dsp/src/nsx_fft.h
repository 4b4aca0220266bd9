// Fixed-point real FFT of 128 or 256 points and the floor square root of the
// noise suppressor. Both give exactly the results of the SPL library's
// WebRtcSpl_RealForwardFFT, WebRtcSpl_RealInverseFFT and WebRtcSpl_SqrtFloor
// (radix-2 with rounding, 1/2 per forward stage, data-driven scaling on the
// way back), at a fraction of their cost: the library runs a generic complex
// transform with a table lookup per butterfly and a full scan of the data
// before every inverse stage, and a bit-by-bit square root.
#pragma once

#include <cstdint>

namespace nsx {

constexpr int kFftMax = 256;

// Transform descriptor, kept inside the suppressor's instance.
struct RealFFT {
    int order;                 // 7 or 8
    uint8_t bitrev[kFftMax];   // bit-reversed index of each point
};

// Prepares the descriptor; 0, or -1 for an order other than 7 or 8.
int NsxFftInit(RealFFT* self, int order);
// in: 2^order real samples; out: bins 0 .. 2^(order-1), re/im interleaved,
// scaled by 2^-order.
void NsxRealForwardFFT(const RealFFT* self, const int16_t* in, int16_t* out);
// in: bins 0 .. 2^(order-1) of a real signal; out: 2^order samples. Returns
// the number of halvings the data needed on the way (the output is the
// unscaled inverse divided by 2^returned value).
int NsxRealInverseFFT(const RealFFT* self, const int16_t* in, int16_t* out);
// floor(sqrt(value)) for value >= 0.
int32_t NsxSqrtFloor(int32_t value);

}  // namespace nsx
