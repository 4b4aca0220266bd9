/*
 * Tests the mixer's C API: argument and range error codes, the largest sample count in each mode,
 * weighted sums with arithmetic shift and saturation, per-input outputs, mask handling, and
 * silence on stdout. MixRig owns 32 input buffers, 32 output buffers and a mix buffer, fills the
 * outputs with the sentinel -7 so untouched samples show up, and Param builds a TAudMixParam that
 * points into them. Mixer opens one handle per test and closes it at scope end, checking both
 * calls return 0.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "audio_dsp.h"

namespace {

// Up to 32 inputs with their own buffers and per-input outputs.
template <typename T>
struct MixRig {
    // Every input starts silent with weight 256, and the pointer arrays give the C API its arrays
    // of record pointers. All 32 slots are set up whatever mask a test later uses, so any mask bit
    // refers to a valid record.
    explicit MixRig(uint32_t n) : n(n)
    {
        for (int i = 0; i < 32; ++i) {
            in[i].assign(n, 0);
            out[i].assign(n, -7);
            inRec[i] = TAudMixInput{in[i].data(), 256};
            outRec[i] = TAudMixOutput{out[i].data()};
            inPtr[i] = &inRec[i];
            outPtr[i] = &outRec[i];
        }
        // One extra element past n keeps -7, so a write beyond the sample count shows up as a
        // changed mix[n].
        mix.assign(n + 1, -7);
        mixRec.pData = mix.data();
    }
    // The returned struct holds pointers into this rig, so the rig must outlive every
    // AudMixProcess call that uses it. Bit i of the mask selects input i.
    TAudMixParam Param(int mode, uint32_t mask)
    {
        return TAudMixParam{mode, inPtr.data(), mask, outPtr.data(), &mixRec, n};
    }
    uint32_t n;
    std::array<std::vector<T>, 32> in, out;
    std::array<TAudMixInput, 32> inRec;
    std::array<TAudMixOutput, 32> outRec;
    std::array<TAudMixInput*, 32> inPtr;
    std::array<TAudMixOutput*, 32> outPtr;
    std::vector<T> mix;
    TAudMixOutput mixRec;
};

struct Mixer {
    Mixer()
    {
        // The second argument only has to be non-null; OpenCloseCodes shows a null one is refused.
        int dummy = 0;
        EXPECT_EQ(AudMixOpen(&h, &dummy, nullptr), 0);
    }
    ~Mixer() { EXPECT_EQ(AudMixClose(h), 0); }
    void* h = nullptr;
};

TEST(AudMix, OpenCloseCodes)
{
    int dummy = 0;
    void* h = nullptr;
    // A null handle slot or a null second argument is refused with 0x08400003, h is left
    // unwritten, and closing a null handle still returns 0.
    EXPECT_EQ(AudMixOpen(nullptr, &dummy, nullptr), 0x08400003);
    EXPECT_EQ(AudMixOpen(&h, nullptr, nullptr), 0x08400003);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(AudMixClose(nullptr), 0);
}

TEST(AudMix, ProcessCodes)
{
    Mixer m;
    MixRig<int16_t> rig(4);
    TAudMixParam p = rig.Param(3, 0);
    // A null handle or param gives 0x08400007. Modes 3 and -1 are both refused with 0x08400001
    // even with mask 0.
    EXPECT_EQ(AudMixProcess(nullptr, &p, nullptr), 0x08400007);
    EXPECT_EQ(AudMixProcess(m.h, nullptr, nullptr), 0x08400007);
    EXPECT_EQ(AudMixProcess(m.h, &p, nullptr), 0x08400001);
    p.nMode = -1;
    EXPECT_EQ(AudMixProcess(m.h, &p, nullptr), 0x08400001);
}

TEST(AudMix, CountLimitPerMode)
{
    Mixer m;
    // The 32-bit rig of 2305 samples is large enough for every case whatever width a mode writes.
    MixRig<int32_t> rig(2305);
    struct Case {
        int mode;
        uint32_t count;
        int rc;
    } cases[] = {{0, 2304, 0}, {2, 2304, 0}, {1, 2304, 0}, {0, 2305, 0x08400008}, {2, 2305, 0x08400008},
                 {1, 2305, 0x08400009}};
    for (const auto& c : cases) {
        TAudMixParam p = rig.Param(c.mode, 1);
        p.dwCount = c.count;
        EXPECT_EQ(AudMixProcess(m.h, &p, nullptr), c.rc) << c.mode << " " << c.count;
    }
}

TEST(AudMix, WeightedCases)
{
    struct Case {
        int mode;
        int16_t x0, x1;
        int32_t w0, w1;
        int16_t mix, out0, out1;
    } cases[] = {
        {2, 300, 600, 85, 85, 298, -7, -7},               // (85*300 + 85*600) >> 8, no per-input outputs
        {0, 32767, 32767, 256, 256, 32767, 32767, 32767},  // clamps; each output is the other input alone
        {0, -100, 0, 256, 256, -100, 0, -100},
        {0, -1, 0, 100, 256, -1, 0, -1},                    // -100 >> 8 = -1: arithmetic shift
        {0, -32768, -32768, 256, 256, -32768, -32768, -32768},
        {2, 1000, 1000, 0x10000 | 128, 0xFFFF, 496, -7, -7},  // low 16 bits: 128 and -1
    };
    // Each case gets a fresh handle and rig, and mask 3 lets only inputs 0 and 1 contribute. Mode
    // 2 fills only the mix. Mode 0 also writes output i as the mix without input i, e.g. the
    // -100/0 case gives out0 = 0 (input 1 alone) and out1 = -100. In the last case 128*1000 +
    // (-1)*1000 = 127000, and 127000 >> 8 = 496.
    for (const auto& c : cases) {
        Mixer m;
        MixRig<int16_t> rig(3);
        for (int k = 0; k < 3; ++k) {
            rig.in[0][k] = c.x0;
            rig.in[1][k] = c.x1;
        }
        rig.inRec[0].nWeight = c.w0;
        rig.inRec[1].nWeight = c.w1;
        TAudMixParam p = rig.Param(c.mode, 3);
        ASSERT_EQ(AudMixProcess(m.h, &p, nullptr), 0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(rig.mix[k], c.mix) << c.x0 << "," << c.x1;
            EXPECT_EQ(rig.out[0][k], c.out0) << c.x0 << "," << c.x1;
            EXPECT_EQ(rig.out[1][k], c.out1) << c.x0 << "," << c.x1;
        }
        EXPECT_EQ(rig.mix[3], -7);  // nothing past the count
    }
}

// 32 inputs at weight 32767 overflow a 32-bit sum; the mix must still clamp
// to the right sign and the per-input outputs stay exact.
TEST(AudMix, WideWeightsDoNotWrap)
{
    Mixer m;
    MixRig<int16_t> rig(1);
    // Sum: 31*32767*32767 - 32768*32767 is about 3.2e10, far above 2^31. The mix and the outputs
    // that leave out input 0 or input 1 are still positive, so all three clamp to 32767.
    for (int i = 0; i < 32; ++i) {
        rig.in[i][0] = 32767;
        rig.inRec[i].nWeight = 32767;
    }
    rig.in[0][0] = -32768;
    TAudMixParam p = rig.Param(0, 0xFFFFFFFFu);
    ASSERT_EQ(AudMixProcess(m.h, &p, nullptr), 0);
    EXPECT_EQ(rig.mix[0], 32767);
    EXPECT_EQ(rig.out[0][0], 32767);
    EXPECT_EQ(rig.out[1][0], 32767);
}

TEST(AudMix, Sum32Clamps)
{
    Mixer m;
    MixRig<int32_t> rig(1);
    rig.in[0][0] = 2147483647;
    rig.in[1][0] = 1;
    rig.in[2][0] = -5;  // not in the mask
    // In mode 1 INT32_MAX + 1 saturates at INT32_MAX. Each output is the other input alone, and
    // out[2] keeps its sentinel because input 2 is outside the mask.
    TAudMixParam p = rig.Param(1, 3);
    ASSERT_EQ(AudMixProcess(m.h, &p, nullptr), 0);
    EXPECT_EQ(rig.mix[0], 2147483647);
    EXPECT_EQ(rig.out[0][0], 1);
    EXPECT_EQ(rig.out[1][0], 2147483647);
    EXPECT_EQ(rig.out[2][0], -7);
}

TEST(AudMix, MaskZeroGivesSilenceAndTouchesNoInput)
{
    Mixer m;
    for (int mode : {0, 1, 2}) {
        MixRig<int32_t> rig(4);
        // With mask 0 no input record is read and no per-input output array is needed, so null
        // pointers must be accepted.
        for (int i = 0; i < 32; ++i) rig.inPtr[i] = nullptr;  // untouched inputs may be null
        TAudMixParam p = rig.Param(mode, 0);
        p.ppOutputs = nullptr;
        ASSERT_EQ(AudMixProcess(m.h, &p, nullptr), 0);
        // Mode 1 zeroes all four int32 entries, but modes 0 and 2 only the first two: four 16-bit
        // samples fill 8 bytes, which are two int32 elements, and the rest stay -7.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(rig.mix[k], mode == 1 ? 0 : (k < 2 ? 0 : -7));
    }
}

TEST(AudMix, OpenAndCloseInTrackingModePrintNothing)
{
    // Value 3 has bit 0 set, the bit pool_test.cpp ties to tracking; opening and closing a mixer
    // must then print nothing.
    setenv("VXC_VideoManage_MODE", "3", 1);
    testing::internal::CaptureStdout();
    {
        Mixer m;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("VXC_VideoManage_MODE");
}

}  // namespace
