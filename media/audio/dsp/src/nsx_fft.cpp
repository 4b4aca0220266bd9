// Radix-2 decimation in time on split real and imaginary arrays. Each stage is
// its own instance of a template, so every loop has a fixed trip count and the
// wide butterflies vectorise; the arithmetic of each butterfly is the SPL
// library's, so results stay bit-exact with it.
#include "nsx_fft.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nsx {
namespace {

// The transforms are built for processors with AVX2, with SSE4.2 and for the
// x86-64 baseline, picked at load time; everything below the entry points is
// inlined into them.
#define NSX_INLINE inline __attribute__((always_inline))
#define NSX_HOT __attribute__((target_clones("avx2", "arch=x86-64-v2", "default")))

#include "nsx_tables.inc"

// Forward butterfly: t = (w x b + 1) >> 1 in Q14 (w = cos - j sin, Q15),
// a, b = (a 2^14 +- t + 2^14) >> 15.
template <int N, int L>
NSX_INLINE void ForwardStage(int16_t* re, int16_t* im)
{
    for (int g = 0; g < N; g += 2 * L)
        for (int m = 0; m < L; ++m) {
            const int32_t wr = kFftCos[L + m], wi = -kFftSin[L + m];
            const int i = g + m, j = i + L;
            const int32_t tr = (wr * re[j] - wi * im[j] + 1) >> 1;
            const int32_t ti = (wr * im[j] + wi * re[j] + 1) >> 1;
            const int32_t qr = int32_t(re[i]) * 16384, qi = int32_t(im[i]) * 16384;
            re[j] = int16_t((qr - tr + 16384) >> 15);
            im[j] = int16_t((qi - ti + 16384) >> 15);
            re[i] = int16_t((qr + tr + 16384) >> 15);
            im[i] = int16_t((qi + ti + 16384) >> 15);
        }
}

template <int N, int L>
NSX_INLINE void ForwardStages(int16_t* re, int16_t* im)
{
    ForwardStage<N, L>(re, im);
    if constexpr (2 * L < N) ForwardStages<N, 2 * L>(re, im);
}

template <int N>
NSX_INLINE int MaxAbs(const int16_t* re, const int16_t* im)
{
    int m = 0;
    for (int i = 0; i < N; ++i) m = std::max(m, std::max(std::abs(int(re[i])), std::abs(int(im[i]))));
    return m;
}

// Inverse butterfly (w = cos + j sin), halving by 0, 1 or 2 bits when the
// largest value of the data before the stage calls for it.
template <int N, int L>
NSX_INLINE int InverseStage(int16_t* re, int16_t* im)
{
    const int peak = MaxAbs<N>(re, im);
    const int shift = (peak > 13573) + (peak > 27146);
    const int sh = 14 + shift;
    const int32_t round = 8192 << shift;
    for (int g = 0; g < N; g += 2 * L)
        for (int m = 0; m < L; ++m) {
            const int32_t wr = kFftCos[L + m], wi = kFftSin[L + m];
            const int i = g + m, j = i + L;
            const int32_t tr = (wr * re[j] - wi * im[j] + 1) >> 1;
            const int32_t ti = (wr * im[j] + wi * re[j] + 1) >> 1;
            const int32_t qr = int32_t(re[i]) * 16384, qi = int32_t(im[i]) * 16384;
            re[j] = int16_t((qr - tr + round) >> sh);
            im[j] = int16_t((qi - ti + round) >> sh);
            re[i] = int16_t((qr + tr + round) >> sh);
            im[i] = int16_t((qi + ti + round) >> sh);
        }
    return shift;
}

template <int N, int L>
NSX_INLINE int InverseStages(int16_t* re, int16_t* im)
{
    const int s = InverseStage<N, L>(re, im);
    if constexpr (2 * L < N)
        return s + InverseStages<N, 2 * L>(re, im);
    else
        return s;
}

template <int N>
NSX_INLINE void Forward(const uint8_t* rev, const int16_t* in, int16_t* out)
{
    alignas(32) int16_t re[N], im[N];
    for (int i = 0; i < N; ++i) {
        re[i] = in[rev[i]];
        im[i] = 0;
    }
    ForwardStages<N, 1>(re, im);
    for (int k = 0; k <= N / 2; ++k) {
        out[2 * k] = re[k];
        out[2 * k + 1] = im[k];
    }
}

template <int N>
NSX_INLINE int Inverse(const uint8_t* rev, const int16_t* in, int16_t* out)
{
    // the whole conjugate-symmetric spectrum, in bit-reversed order
    alignas(32) int16_t re[N], im[N];
    for (int i = 0; i < N; ++i) {
        const int k = rev[i];
        if (k <= N / 2) {
            re[i] = in[2 * k];
            im[i] = in[2 * k + 1];
        } else {
            re[i] = in[2 * (N - k)];
            im[i] = int16_t(-in[2 * (N - k) + 1]);
        }
    }
    const int scale = InverseStages<N, 1>(re, im);
    for (int i = 0; i < N; ++i) out[i] = re[i];
    return scale;
}

}  // namespace

int NsxFftInit(RealFFT* self, int order)
{
    if (order != 7 && order != 8) return -1;
    self->order = order;
    const int n = 1 << order;
    for (int i = 0; i < n; ++i) {
        int r = 0;
        for (int b = 0; b < order; ++b) r |= ((i >> b) & 1) << (order - 1 - b);
        self->bitrev[i] = uint8_t(r);
    }
    return 0;
}

NSX_HOT void NsxRealForwardFFT(const RealFFT* self, const int16_t* in, int16_t* out)
{
    if (self->order == 8)
        Forward<256>(self->bitrev, in, out);
    else
        Forward<128>(self->bitrev, in, out);
}

NSX_HOT int NsxRealInverseFFT(const RealFFT* self, const int16_t* in, int16_t* out)
{
    return self->order == 8 ? Inverse<256>(self->bitrev, in, out) : Inverse<128>(self->bitrev, in, out);
}

int32_t NsxSqrtFloor(int32_t value)
{
    // A double holds every 31-bit value and its correctly rounded root never
    // reaches the next integer, so the truncation is the exact floor.
    return int32_t(std::sqrt(double(value)));
}

}  // namespace nsx
