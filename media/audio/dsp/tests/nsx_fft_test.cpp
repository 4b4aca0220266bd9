// Our real FFT and floor square root must give exactly what the SPL library's
// routines give: the suppressor's results were established with those.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "../src/nsx_fft.h"
#include "../src/webrtc_legacy.h"

extern "C" {
struct SplRealFFT {
    int order;
};
int WebRtcSpl_RealForwardFFT(SplRealFFT* self, const int16_t* real_data_in, int16_t* complex_data_out);
int WebRtcSpl_RealInverseFFT(SplRealFFT* self, const int16_t* complex_data_in, int16_t* real_data_out);
int32_t WebRtcSpl_SqrtFloor(int32_t value);
}

namespace {

// Random data at every magnitude from 1 bit to full scale, and full-scale
// patterns that drive the butterflies to their limits.
void Fill(std::mt19937& g, int16_t* p, int n, int nCase)
{
    const int amp = nCase % 5 == 0 ? 32768 : 1 << (nCase % 16);
    std::uniform_int_distribution<int> d(-amp, amp - 1);
    for (int i = 0; i < n; ++i) p[i] = int16_t(d(g));
    if (nCase % 17 == 0)
        for (int i = 0; i < n; ++i) p[i] = i & 1 ? -32768 : 32767;
    if (nCase % 19 == 0)
        for (int i = 0; i < n; ++i) p[i] = i % 3 ? -32768 : 32767;
}

TEST(NsxFft, BitExactWithTheLibrarysTransforms)
{
    SplInitOnce();  // the library's inverse reaches its vector routines through pointers
    std::mt19937 g(5);
    for (int order : {7, 8}) {
        const int n = 1 << order;
        nsx::RealFFT ours{};
        ASSERT_EQ(nsx::NsxFftInit(&ours, order), 0);
        SplRealFFT lib{order};
        for (int c = 0; c < 4000; ++c) {
            int16_t in[256], a[258], b[258];
            Fill(g, in, n, c);
            nsx::NsxRealForwardFFT(&ours, in, a);
            WebRtcSpl_RealForwardFFT(&lib, in, b);
            ASSERT_EQ(std::memcmp(a, b, sizeof(int16_t) * (n + 2)), 0) << "forward, order " << order << " case " << c;

            int16_t freq[258], x[256], y[256];
            Fill(g, freq, n + 2, c);
            const int sa = nsx::NsxRealInverseFFT(&ours, freq, x);
            const int sb = WebRtcSpl_RealInverseFFT(&lib, freq, y);
            ASSERT_EQ(sa, sb) << "inverse scale, order " << order << " case " << c;
            ASSERT_EQ(std::memcmp(x, y, sizeof(int16_t) * n), 0) << "inverse, order " << order << " case " << c;
        }
    }
    nsx::RealFFT bad{};
    EXPECT_EQ(nsx::NsxFftInit(&bad, 9), -1);
}

TEST(NsxFft, SquareRootEqualsTheLibrarys)
{
    std::mt19937 g(9);
    auto check = [](int32_t v) { ASSERT_EQ(nsx::NsxSqrtFloor(v), WebRtcSpl_SqrtFloor(v)) << v; };
    for (int32_t v = 0; v < 1 << 17; ++v) check(v);
    // squares, their neighbours and the top of the range
    for (int64_t r = 1; r * r <= INT32_MAX; r += 7)
        for (int64_t v : {r * r - 1, r * r, r * r + 1})
            if (v <= INT32_MAX) check(int32_t(v));
    for (int i = 0; i < 200000; ++i) check(int32_t(g() >> 1));
    check(INT32_MAX);
}

}  // namespace
