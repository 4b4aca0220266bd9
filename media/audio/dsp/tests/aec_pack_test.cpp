/*
 * Drives the packaged echo canceller through its handle API: open, far-end blocks through
 * AecmPlaySigSet, near-end frames through AecmProcess, switches through AecmSetConfig and
 * AecmGetStatus, then close. The tests check return codes and internal state read through
 * TAecmContext. Each test feeds a far block before the matching near frame, and the Aec helper
 * owns one handle and closes it on destruction. The later tests build an echo scene with a 40 ms
 * echo at half amplitude and measure echo reduction, the delay estimate, comfort-noise level,
 * near-end pass-through and double talk. One test also compares against a peer run of the audio
 * processing library's mobile echo control.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "apm_peer.h"
#include "audio_dsp.h"
#include "signals.h"
#include "../src/aec_pack.h"

namespace {

using dsptest::RmsDb;

// Holds one canceller handle for a test; each method fills the API's structs from plain arguments
// and returns the API's code unchanged.
struct Aec {
    int Open(int16_t nearMs = 10, int16_t farMs = 10, int32_t rate = 16)
    {
        TAecmConfig cfg{nearMs, farMs, rate, nullptr};
        int reserved = 0;
        // The third argument is an int out-parameter that the tests never read.
        return AecmOpen(&h, &cfg, &reserved);
    }
    ~Aec()
    {
        // Close runs only when an open stored a handle, and it must succeed.
        if (h) {
            EXPECT_EQ(AecmClose(h), 0);
        }
    }
    // Exposes the canceller's internals for state checks; this relies on the handle being a
    // TAecmContext.
    TAecmContext* Ctx() { return static_cast<TAecmContext*>(h); }
    int Switches(std::initializer_list<int16_t> v)
    {
        // Value-initialisation zeros any of the eight entries the list leaves out.
        TAecmSwitches sw{};
        std::copy(v.begin(), v.end(), sw.sw);
        // The durations and rate are zero because only the switch entries are being set; the tests
        // that call this expect code 0 with them.
        TAecmConfig cfg{0, 0, 0, &sw};
        return AecmSetConfig(h, &cfg);
    }
    int Far(const int16_t* p, int a = 0, int b = 0, uint32_t* pStatus = nullptr)
    {
        // a and b fill the third and fourth fields, which the start-delay tests use; the status
        // field starts at 0 and is read back after the call.
        TAecmPlaySig s{p, 0, a, b, 0};
        int rc = AecmPlaySigSet(h, &s);
        if (pStatus) *pStatus = s.dwStatus;
        return rc;
    }
    int Near(const int16_t* in, int16_t* out)
    {
        // Both sample counts are left at 0; the tests rely on the frame length given at open.
        TAecmFrame f{in, 0, out, 0};
        return AecmProcess(h, &f);
    }
    void* h = nullptr;
};

TEST(Aecm, OpenCodes)
{
    struct Case {
        int16_t nearMs, farMs;
        int32_t rate;
        int rc;
    } cases[] = {{10, 10, 16, 0},          {10, 10, 8, 0x08100002},  {0, 10, 16, 0x08100003},
                 {65, 10, 16, 0x08100003}, {10, 0, 16, 0x08100003},  {64, 1, 16, 0}};
    for (const auto& c : cases) {
        Aec a;
        EXPECT_EQ(a.Open(c.nearMs, c.farMs, c.rate), c.rc) << c.nearMs << " " << c.farMs << " " << c.rate;
    }
    TAecmConfig cfg{10, 10, 16, nullptr};
    void* h = nullptr;
    int reserved = 0;
    // Any null among the three pointers fails with the same code, and h is left null.
    EXPECT_EQ(AecmOpen(nullptr, &cfg, &reserved), 0x08100001);
    EXPECT_EQ(AecmOpen(&h, nullptr, &reserved), 0x08100001);
    EXPECT_EQ(AecmOpen(&h, &cfg, nullptr), 0x08100001);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(AecmClose(nullptr), 0x0810001b);
}

TEST(Aecm, NullArgumentCodes)
{
    Aec a;
    ASSERT_EQ(a.Open(), 0);
    int16_t buf[160] = {};
    TAecmPlaySig s{nullptr, 0, 0, 0, 0};
    EXPECT_EQ(AecmPlaySigSet(nullptr, &s), 0x08100014);
    EXPECT_EQ(AecmPlaySigSet(a.h, nullptr), 0x08100014);
    // A non-null struct whose signal pointer is null fails the same way as a null handle.
    EXPECT_EQ(AecmPlaySigSet(a.h, &s), 0x08100014);
    TAecmFrame f{buf, 0, nullptr, 0};
    EXPECT_EQ(AecmProcess(nullptr, &f), 0x08100016);
    EXPECT_EQ(AecmProcess(a.h, nullptr), 0x08100016);
    // A frame with no output buffer is rejected with the same code as a null frame.
    EXPECT_EQ(AecmProcess(a.h, &f), 0x08100016);
    TAecmConfig cfg{};
    EXPECT_EQ(AecmGetStatus(nullptr, &cfg), 0x08100018);
    EXPECT_EQ(AecmGetStatus(a.h, nullptr), 0x08100018);
    EXPECT_EQ(AecmSetConfig(nullptr, &cfg), 0x08100021);
    EXPECT_EQ(AecmSetConfig(a.h, nullptr), 0x08100021);
}

TEST(Aecm, StatusAndConfig)
{
    Aec a;
    ASSERT_EQ(a.Open(20, 30), 0);
    // The switches are pre-filled with 9s and a 77 so that every entry GetStatus writes is visibly
    // overwritten.
    TAecmSwitches sw{{9, 9, 9, 9, 9, 77, 9, 9}};
    TAecmConfig cfg{0, 0, 0, &sw};
    ASSERT_EQ(AecmGetStatus(a.h, &cfg), 0);
    // The durations come back exactly as opened (20 and 30), and the rate comes back as 16.
    EXPECT_EQ(cfg.nNearMs, 20);
    EXPECT_EQ(cfg.nFarMs, 30);
    EXPECT_EQ(cfg.nRate, 16);
    const int16_t want[8] = {1, 1, 0, 0, 0, 77, 0, 1};  // entry 5 untouched
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sw.sw[i], want[i]) << i;

    // entries are stored one by one until the first bad one
    EXPECT_EQ(a.Switches({1, 1, 2, 0, 0, 0, 0, 0}), 0x08100024);
    // Entries 0 and 1 were stored before entry 2's value of 2 was rejected; entry 2 keeps its
    // earlier 0.
    EXPECT_EQ(a.Ctx()->sw.sw[0], 1);
    EXPECT_EQ(a.Ctx()->sw.sw[1], 1);
    EXPECT_EQ(a.Ctx()->sw.sw[2], 0);
    struct Case {
        int index;
        int16_t value;
        int rc;
    } cases[] = {{0, 2, 0x08100022}, {1, -1, 0x08100023}, {3, 5, 0x08100025}, {4, 2, 0x08100026},
                 {6, 4, 0x08100027}, {7, -1, 0x08100028}, {6, 3, 0},          {5, 99, 0}};
    // Each case zeros every other entry, so the code returned identifies the one entry under test.
    // Entry 6 accepts 3 but rejects 4, and entry 5 accepts 99.
    for (const auto& c : cases) {
        int16_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        v[c.index] = c.value;
        EXPECT_EQ(a.Switches({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}), c.rc) << c.index;
    }
}

TEST(Aecm, Version)
{
    char buf[256];
    uint32_t len = 0;
    // A 127-byte buffer fails with one code and a rate value of 8 with another; 128 bytes at rate
    // 16 succeeds.
    EXPECT_EQ(AecmGetVersion(buf, 127, &len, 16), 0x0810001a);
    EXPECT_EQ(AecmGetVersion(buf, 256, &len, 8), 0x08100019);
    ASSERT_EQ(AecmGetVersion(buf, 128, &len, 16), 0);
    // The reported length excludes the terminator, and the string ends in a newline.
    EXPECT_EQ(len, std::strlen(buf));
    EXPECT_EQ(std::string(buf).rfind("AEC Version: audio.aec16k_v200.001, Compile time: ", 0), 0u);
    EXPECT_EQ(buf[len - 1], '\n');
}

// No far end: nothing is processed; each call hands out the near frame of the
// call before (10 ms), or its own (20 ms).
TEST(Aecm, NearPassesThroughWithoutFarEnd)
{
    auto in = dsptest::Noise(320 * 6, 1000);
    {
        Aec a;
        ASSERT_EQ(a.Open(10, 10), 0);
        std::vector<int16_t> out(160);
        for (int call = 0; call < 6; ++call) {
            ASSERT_EQ(a.Near(&in[call * 160], out.data()), 0);
            // The first 10 ms call has nothing buffered yet and hands out 160 zeros.
            const std::vector<int16_t> want =
                call == 0 ? std::vector<int16_t>(160, 0)
                          : std::vector<int16_t>(in.begin() + (call - 1) * 160, in.begin() + call * 160);
            EXPECT_EQ(out, want) << call;
        }
    }
    {
        Aec a;
        ASSERT_EQ(a.Open(20, 20), 0);
        std::vector<int16_t> out(320);
        for (int call = 0; call < 6; ++call) {
            ASSERT_EQ(a.Near(&in[call * 320], out.data()), 0);
            // With 20 ms frames the output is the same frame's input, with no extra latency.
            EXPECT_EQ(out, std::vector<int16_t>(in.begin() + call * 320, in.begin() + (call + 1) * 320));
        }
    }
}

TEST(Aecm, StartDelaysPutZerosAhead)
{
    Aec a;
    ASSERT_EQ(a.Open(), 0);
    auto far = dsptest::Noise(160, 1000);
    // The two start delays of 100 and 60 are given only with this first block.
    ASSERT_EQ(a.Far(far.data(), 100, 60), 0);
    const TAecQueue& q = a.Ctx()->far;
    // The queue holds 160 zeros (as many as 100 + 60) followed by the 160 far samples.
    ASSERT_EQ(q.nWrite - q.nRead, 320);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(q.pData[q.nRead + i], 0);
    // 320 bytes are the 160 int16 samples of the block, stored right after the zeros.
    EXPECT_EQ(std::memcmp(q.pData + q.nRead + 160, far.data(), 320), 0);
    ASSERT_EQ(a.Far(far.data(), 100, 60), 0);  // only the first call
    EXPECT_EQ(q.nWrite - q.nRead, 480);
}

TEST(Aecm, OversizedStartDelayFailsOnce)
{
    Aec a;
    ASSERT_EQ(a.Open(), 0);
    auto far = dsptest::Noise(160, 1000);
    // 9841 is one more than 10000 - 160, so the start delay is refused with its own code.
    EXPECT_EQ(a.Far(far.data(), 9841, 0), 0x08100015);
    // The second call no longer applies a start delay, so it succeeds and queues only the block
    // itself.
    EXPECT_EQ(a.Far(far.data(), 9841, 0), 0);
    EXPECT_EQ(a.Ctx()->far.nWrite - a.Ctx()->far.nRead, 160);
}

TEST(Aecm, FarQueueOverflowSetsStatus)
{
    Aec a;
    ASSERT_EQ(a.Open(), 0);
    auto far = dsptest::Noise(160, 1000);
    uint32_t status = 0;
    // Sixty-two blocks leave 9920 samples unread, and none of them sets a status.
    for (int i = 0; i < 62; ++i) {
        ASSERT_EQ(a.Far(far.data(), 0, 0, &status), 0);
        EXPECT_EQ(status, 0u) << i;
    }
    // 9920 unread: more than 10000 - 160
    ASSERT_EQ(a.Far(far.data(), 0, 0, &status), 0);
    EXPECT_EQ(status, 100u);
    // The count is unchanged, so the 63rd block was reported with status 100 and not queued.
    EXPECT_EQ(a.Ctx()->far.nWrite - a.Ctx()->far.nRead, 9920);
}

TEST(Aecm, DelayAlignmentInsertsZeros)
{
    Aec a;
    ASSERT_EQ(a.Open(), 0);
    // These switches turn on the delay alignment that this test exercises.
    ASSERT_EQ(a.Switches({1, 1, 0, 0, 1, 0, 0, 1}), 0);
    auto far = dsptest::Noise(160, 1000);
    const TAecQueue& q = a.Ctx()->far;
    struct Step {
        int16_t estimate;
        int inserted;
    } steps[] = {{8, 0}, {12, 0}, {12, 896}, {14, 0}, {16, 1408}, {3, 0}};
    for (const auto& s : steps) {
        a.Ctx()->nEstimate = s.estimate;
        // The convergence count is set before every block, and an insertion is expected to zero
        // it.
        a.Ctx()->pCore->nConvCount = 2000;
        const int before = q.nWrite - q.nRead;
        ASSERT_EQ(a.Far(far.data()), 0);
        EXPECT_EQ(q.nWrite - q.nRead - before, 160 + s.inserted) << s.estimate;
        if (s.inserted) {
            EXPECT_EQ(a.Ctx()->pCore->nConvCount, 0);
            // After an insertion, the applied delay takes the estimate that caused it.
            EXPECT_EQ(a.Ctx()->nApplied, s.estimate);
        }
        if (s.estimate > 8) {
            // Any estimate above 8 leaves the restart flag at 1.
            EXPECT_EQ(a.Ctx()->nRestart, 1);
        }
    }
}

TEST(Aecm, SilentBlockThenLoudRestartsNoiseTracking)
{
    Aec a;
    ASSERT_EQ(a.Open(20, 20), 0);
    auto far = dsptest::Noise(320, 1000);
    // The near frame is a near-silent first block followed by a loud second 10 ms block.
    std::vector<int16_t> near(320, 0), out(320);
    near[0] = 500;  // the first sample is not counted
    auto loud = dsptest::Noise(160, 800, 9);
    std::copy(loud.begin(), loud.end(), near.begin() + 160);
    // warm the noise tracking first
    auto warm = dsptest::Noise(320, 800, 4);
    // One hundred fifty 20 ms frames bring the noise tracking past 200 warm-up sub-blocks before
    // the test frame.
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(a.Far(far.data()), 0);
        ASSERT_EQ(a.Near(warm.data(), out.data()), 0);
    }
    ASSERT_GT(a.Ctx()->pCore->nWarmup, 200);
    ASSERT_EQ(a.Far(far.data()), 0);
    const int readBefore = a.Ctx()->near.nRead;
    ASSERT_EQ(a.Near(near.data(), out.data()), 0);
    // The loud second block clears the silence flag for the frame.
    EXPECT_EQ(a.Ctx()->bSilence, 0);
    EXPECT_EQ(a.Ctx()->pCore->nWarmup, 5);  // restarted by the second block, then five sub-blocks
    // The read index must not fall behind, showing that both blocks were consumed rather than
    // skipped.
    EXPECT_GE(a.Ctx()->near.nRead, readBefore);  // both blocks processed
}

TEST(Aecm, PostStages)
{
    Aec a;
    ASSERT_EQ(a.Open(), 0);
    // suppressor at level 3 takes row 3
    ASSERT_EQ(a.Switches({0, 1, 0, 0, 0, 0, 3, 1}), 0);
    auto sig = dsptest::Noise(160 * 20, 800);
    std::vector<int16_t> out(160);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(a.Far(&sig[i * 160]), 0);
        ASSERT_EQ(a.Near(&sig[i * 160], out.data()), 0);
    }
    // After twenty frames the suppressor's overdrive and bound hold these exact values for level
    // 3.
    EXPECT_EQ(a.Ctx()->nsx.overdrive, 282);
    EXPECT_EQ(a.Ctx()->nsx.denoiseBound, 2048);
    // switched off and on again, the suppressor goes on from its estimate
    const int nBlocks = a.Ctx()->nsx.blockIndex;
    ASSERT_EQ(a.Switches({0, 0, 0, 0, 0, 0, 3, 1}), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(a.Far(&sig[i * 160]), 0);
        ASSERT_EQ(a.Near(&sig[i * 160], out.data()), 0);
    }
    EXPECT_EQ(a.Ctx()->nsx.blockIndex, nBlocks);
    ASSERT_EQ(a.Switches({0, 1, 0, 0, 0, 0, 3, 1}), 0);
    ASSERT_EQ(a.Far(&sig[0]), 0);
    ASSERT_EQ(a.Near(&sig[0], out.data()), 0);
    // Switched back on, it runs exactly one block on the next frame.
    EXPECT_EQ(a.Ctx()->nsx.blockIndex, nBlocks + 1);
}

TEST(Aecm, OutputFilterWithBuiltInGainsIsTransparent)
{
    Aec a;
    ASSERT_EQ(a.Open(), 0);
    ASSERT_EQ(a.Switches({0, 0, 0, 1, 0, 0, 0, 1}), 0);
    auto sig = dsptest::Noise(160 * 10, 8000);
    std::vector<int16_t> out(sig.size());
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(a.Far(&sig[i * 160]), 0);
        ASSERT_EQ(a.Near(&sig[i * 160], &out[i * 160]), 0);
    }
    // With these switches, the output equals the input sample for sample from the first frame on,
    // so this path adds no latency.
    EXPECT_EQ(out, sig);
}

TEST(Aecm, GainStageLayoutAndLevels)
{
    DigitalAgc agc;
    // Filling with 0x55 first proves that AecGainInit writes every field checked below, rather
    // than inheriting zeros.
    std::memset(&agc, 0x55, sizeof agc);
    AecGainInit(&agc);
    EXPECT_EQ(agc.capacitorSlow, 0);
    EXPECT_EQ(agc.capacitorFast, 0);
    EXPECT_EQ(agc.gain, 65536);
    EXPECT_EQ(agc.gatePrevious, 0);
    EXPECT_EQ(agc.agcMode, kAgcModeFixedDigital);
    EXPECT_EQ(agc.gainTable[0], 11480);
    EXPECT_EQ(agc.gainTable[31], 130796);

    const auto speech = dsptest::Repeat(dsptest::Speech(), 2);
    for (double level : {-40.0, 0.0}) {
        auto in = dsptest::ScaledTo(speech, level);
        // Rescales so the peak lands at 32000, just under full scale.
        if (level == 0) in = dsptest::ScaledTo(speech, 20 * std::log10(32000.0 / dsptest::PeakAbs(in)));
        Aec a;
        ASSERT_EQ(a.Open(), 0);
        ASSERT_EQ(a.Switches({0, 0, 1, 0, 0, 0, 0, 1}), 0);
        std::vector<int16_t> out(in.size() / 160 * 160);
        for (size_t i = 0; i < out.size(); i += 160) {
            ASSERT_EQ(a.Far(&in[i]), 0);
            ASSERT_EQ(a.Near(&in[i], &out[i]), 0);
        }
        const size_t from = out.size() / 2;
        // The input span is cut at the output's length, since the output covers whole 160-sample
        // frames only.
        const double gain = RmsDb(out, from) - RmsDb(in, from, out.size());
        std::printf("gain stage at %.0f dBFS: %+.1f dB\n", level, gain);
        // Speech at -40 dBFS should gain about 6 dB, while speech peaking near full scale must
        // lose more than 1 dB.
        if (level < -20) {
            EXPECT_NEAR(gain, 6.0, 1.0);
        } else {
            EXPECT_LT(gain, -1.0);
        }
    }
}

// ---- echo removal ------------------------------------------------------------

struct EchoScene {
    explicit EchoScene(const std::vector<int16_t>& far0) : far(far0)
    {
        const size_t n = far.size();
        // The near talker sits at -55 dBFS, far below the echo, so most of the near signal is
        // echo.
        auto talker = dsptest::ScaledTo(dsptest::Repeat(dsptest::Speech(), 8), -55);
        near.assign(n, 0);
        echo.assign(n, 0);
        for (size_t i = 640; i < n; ++i) echo[i] = int16_t(far[i - 640] / 2);  // 40 ms, -6 dB
        for (size_t i = 0; i < n; ++i)
            near[i] = int16_t(std::clamp(echo[i] + (i < talker.size() ? talker[i] : 0), -32768, 32767));
    }
    std::vector<int16_t> far, near, echo;
};

double Erle(const EchoScene& s, const std::vector<int16_t>& out, size_t from)
{
    // A positive result means the output is quieter than the near input over the same span.
    return RmsDb(s.near, from, out.size()) - RmsDb(out, from);
}

// The cancellation is measured in the bands (error against near) and at the
// output, which also carries the comfort noise.
TEST(Aecm, RemovesEchoAndFindsTheDelay)
{
    const size_t n = 16000 * 20;
    struct Input {
        const char* name;
        std::vector<int16_t> far;
        double minErle;
    } inputs[] = {
        {"white noise", dsptest::Noise(n, 3000, 11), 20.0},
        {"speech", dsptest::ScaledTo(dsptest::Repeat(dsptest::Speech(), 8), -20), 15.0},
    };
    for (auto& in : inputs) {
        // Pads or truncates the far signal to exactly 20 s, so the scene and the loop share one
        // length.
        in.far.resize(n);
        EchoScene s(in.far);
        Aec a;
        ASSERT_EQ(a.Open(), 0);
        // Only the entries for the canceller path are on, so the output is the canceller's own.
        ASSERT_EQ(a.Switches({1, 0, 0, 0, 0, 0, 0, 1}), 0);
        std::vector<int16_t> out(n);
        std::vector<int> estimates;
        double nearPow = 0, errPow = 0;
        for (size_t i = 0; i + 160 <= n; i += 160) {
            ASSERT_EQ(a.Far(&s.far[i]), 0);
            ASSERT_EQ(a.Near(&s.near[i], &out[i]), 0);
            estimates.push_back(a.Ctx()->nEstimate);
            // Band powers are summed only over the second half, after adaptation.
            if (i >= n / 2)
                for (const auto& b : a.Ctx()->pCore->band) {
                    nearPow += double(b.near.re) * b.near.re + double(b.near.im) * b.near.im;
                    errPow += double(b.error.re) * b.error.re + double(b.error.im) * b.error.im;
                }
        }
        // An error floor of 1 keeps the ratio finite if the error is zero.
        const double erleBands = 10 * std::log10(nearPow / std::max(errPow, 1.0));
        const double erle = Erle(s, out, n / 2);
        dsptest::ApmPeer apm;
        apm.Aecm();
        std::vector<int16_t> ref = s.near;
        // The peer processes a copy of the near signal in place, block by block, with the same far
        // blocks.
        for (size_t i = 0; i + 160 <= n; i += 160) apm.Block(&ref[i], &s.far[i], 0);
        const double erleApm = Erle(s, ref, n / 2);
        std::printf("%s: ERLE in the bands %.1f dB, at the output %.1f dB (library's mobile echo control %.1f dB), "
                    "delay estimate %d\n",
                    in.name, erleBands, erle, erleApm, estimates.back());
        EXPECT_GE(erleBands, in.minErle) << in.name;
        EXPECT_GE(erle, 20.0) << in.name;
        // The final estimate must be 5 ± 1 for both inputs.
        EXPECT_NEAR(estimates.back(), 5, 1) << in.name;
    }
}

// Comfort noise refills a real background noise, never the echo: with the
// far end on, the output holds the background's level instead of the echo's;
// with the far end silent the background passes as it is.
TEST(Aecm, ComfortNoiseFollowsTheBackgroundNotTheEcho)
{
    const size_t n = 16000 * 20;
    const auto background = dsptest::ScaledTo(dsptest::Noise(n, 1000, 23), -45);
    for (bool bFar : {true, false}) {
        std::vector<int16_t> far = dsptest::Noise(n, 3000, 11);
        // With the far end zeroed, the scene's echo is all zeros too.
        if (!bFar) std::fill(far.begin(), far.end(), 0);
        EchoScene s(far);
        // The talker is replaced by the background, so the near signal is only echo plus
        // background.
        for (size_t i = 0; i < n; ++i) s.near[i] = int16_t(std::clamp(s.echo[i] + background[i], -32768, 32767));
        Aec a;
        ASSERT_EQ(a.Open(), 0);
        ASSERT_EQ(a.Switches({1, 0, 0, 0, 0, 0, 0, 1}), 0);
        std::vector<int16_t> out(n);
        for (size_t i = 0; i + 160 <= n; i += 160) {
            ASSERT_EQ(a.Far(&s.far[i]), 0);
            ASSERT_EQ(a.Near(&s.near[i], &out[i]), 0);
        }
        const double outDb = RmsDb(out, n / 2);
        std::printf("far end %s: echo %.1f dBFS, background -45.0 dBFS, output %.1f dBFS\n", bFar ? "on" : "off",
                    RmsDb(s.echo, n / 2), outDb);
        // In both cases the output must stay within 3 dB of the background's -45 dBFS, not fall to
        // silence or keep the echo's level.
        EXPECT_NEAR(outDb, -45.0, 3.0) << (bFar ? "far end on" : "far end off");
    }
}

// Least-squares fit a cos(w i) + b sin(w i) of a tone of the given
// frequency to the signal from sample `from` on.
struct ToneFit {
    ToneFit(const std::vector<int16_t>& v, size_t from, double hz) : w(2 * M_PI * hz / 16000)
    {
        for (size_t i = from; i < v.size(); ++i) {
            a += v[i] * std::cos(w * double(i));
            b += v[i] * std::sin(w * double(i));
        }
        // Scaling by 2/N turns the correlations into the cosine and sine amplitudes when the span
        // holds many cycles.
        a *= 2.0 / double(v.size() - from);
        b *= 2.0 / double(v.size() - from);
    }
    // Uses absolute sample indices, as the fit did, so the phase lines up with the original
    // signal.
    double At(size_t i) const { return a * std::cos(w * double(i)) + b * std::sin(w * double(i)); }
    // The 1e-12 keeps the logarithm finite when the fit is zero.
    double Db() const { return 20 * std::log10(std::hypot(a, b) / std::sqrt(2.0) / 32768 + 1e-12); }  // RMS
    double w, a = 0, b = 0;
};

double ToneDb(const std::vector<int16_t>& v, size_t from, double hz) { return ToneFit(v, from, hz).Db(); }

// The echo canceller's core alone on 10 ms frames; returns its output.
std::vector<int16_t> RunCore(const std::vector<int16_t>& far, const std::vector<int16_t>& near)
{
    Aec a;
    std::vector<int16_t> out(near.size());
    // EXPECT rather than ASSERT is used because this helper returns a value, and gtest's ASSERT
    // macros need a void function.
    EXPECT_EQ(a.Open(), 0);
    EXPECT_EQ(a.Switches({1, 0, 0, 0, 0, 0, 0, 1}), 0);
    for (size_t i = 0; i + 160 <= near.size(); i += 160) {
        EXPECT_EQ(a.Far(&far[i]), 0);
        EXPECT_EQ(a.Near(&near[i], &out[i]), 0);
    }
    return out;
}

// The near end's own sound passes when nothing of the far end reaches the
// microphone, also while the far end plays: a tone aliased onto the far tone
// at the sub-block rate (500 Hz apart), and tones under far-end speech.
TEST(Aecm, NearEndWithoutEchoPasses)
{
    const size_t n = 16000 * 20;
    auto speech = dsptest::ScaledTo(dsptest::Repeat(dsptest::Speech(), 8), -20);
    speech.resize(n);
    std::vector<int16_t> square(n);
    // A period of 16 samples at 16000 Hz gives 1000 Hz.
    for (size_t i = 0; i < n; ++i) square[i] = (i % 16) < 8 ? 32767 : -32767;  // 1000 Hz, full scale
    const auto tone = [&](double hz, double dbfs) {
        // Converts RMS dBFS to a peak amplitude; for example, -40 dBFS gives 32768 · √2 · 0.01 ≈
        // 463.
        return dsptest::Sine(hz, 16000, n, 32768 * std::sqrt(2.0) * std::pow(10, dbfs / 20));
    };
    struct Case {
        const char* name;
        std::vector<int16_t> near, far;
        double hz;
    } cases[] = {
        {"full-scale square, far 500 Hz at -6 dBFS", square, dsptest::Sine(500, 16000, n, 16384), 1000},
        {"-40 dBFS 1000 Hz under far speech", tone(1000, -40), speech, 1000},
        {"-26 dBFS 1000 Hz under far speech", tone(1000, -26), speech, 1000},
        {"-40 dBFS 1130 Hz under far speech", tone(1130, -40), speech, 1130},
    };
    for (const auto& c : cases) {
        const auto out = RunCore(c.far, c.near);
        // The tone is fitted at its own frequency over the second half of both input and output,
        // and the two levels must agree within 3 dB.
        const double in = ToneDb(c.near, n / 2, c.hz), got = ToneDb(out, n / 2, c.hz);
        std::printf("%s: tone %.1f dBFS in, %.1f dBFS out\n", c.name, in, got);
        EXPECT_NEAR(got, in, 3.0) << c.name;
    }
}

// The signal from sample `from` on, less its fitted tone.
std::vector<int16_t> WithoutTone(const std::vector<int16_t>& v, size_t from, double hz)
{
    const ToneFit fit(v, from, hz);
    std::vector<int16_t> o;
    for (size_t i = from; i < v.size(); ++i)
        o.push_back(int16_t(std::clamp(std::lround(v[i] - fit.At(i)), -32768L, 32767L)));
    return o;
}

// Double talk: a near-end tone over the echo of far-end speech (40 ms,
// -10 dB). The tone stays; the echo is still taken down, though less than
// alone, since the bands the tone holds pass as they are.
TEST(Aecm, DoubleTalkKeepsTheNearTone)
{
    const size_t n = 16000 * 20;
    auto far = dsptest::ScaledTo(dsptest::Repeat(dsptest::Speech(), 8), -20);
    far.resize(n);
    const auto tone = dsptest::Sine(1000, 16000, n, 32768 * std::sqrt(2.0) * std::pow(10, -40.0 / 20));
    std::vector<int16_t> near(n), echo(n);
    // A factor of 0.316 is about -10 dB, and 640 samples is 40 ms at 16 kHz.
    for (size_t i = 640; i < n; ++i) echo[i] = int16_t(std::lround(far[i - 640] * 0.316));
    for (size_t i = 0; i < n; ++i) near[i] = int16_t(std::clamp(echo[i] + tone[i], -32768, 32767));
    const auto out = RunCore(far, near);
    // restDb covers the whole returned vector, which starts at n/2 and has the 1000 Hz tone
    // removed.
    const double echoDb = RmsDb(echo, n / 2), restDb = RmsDb(WithoutTone(out, n / 2, 1000));
    const double toneIn = ToneDb(tone, n / 2, 1000), toneOut = ToneDb(out, n / 2, 1000);
    std::printf("echo %.1f dBFS, output without the tone %.1f dBFS; tone %.1f dBFS in, %.1f dBFS out\n", echoDb,
                restDb, toneIn, toneOut);
    // The tone may move by up to 6 dB, and what remains must sit at least 8 dB below the echo.
    EXPECT_NEAR(toneOut, toneIn, 6.0);
    EXPECT_LE(restDb, echoDb - 8.0);
}

TEST(Aecm, ContextFitsItsPoolInTrackingMode)
{
    // The variable is set to "1" and stdout is captured, so that any output from open, processing
    // or close becomes visible.
    setenv("VXC_VideoManage_MODE", "1", 1);
    testing::internal::CaptureStdout();
    {
        Aec a;
        // 64 ms frames are 1024 samples each, and four far/near pairs are run.
        ASSERT_EQ(a.Open(64, 64), 0);
        auto sig = dsptest::Noise(1024 * 4, 1000);
        std::vector<int16_t> out(1024);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(a.Far(&sig[i * 1024]), 0);
            ASSERT_EQ(a.Near(&sig[i * 1024], out.data()), 0);
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The variable is removed so later tests run without it.
    unsetenv("VXC_VideoManage_MODE");
}

}  // namespace
