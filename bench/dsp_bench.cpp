// Cost per 10 ms block at 16 kHz mono of the DSP library's gain control, noise
// suppression and echo canceller, beside the library's own C++ processing
// module doing the same work on the same input. Run by hand:
//   dsp_bench [agc|spe|aec]    (no argument: all three)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "apm_peer.h"
#include "audio_dsp.h"
#include "signals.h"

namespace {

// Median and 99th percentile of the per-block times, in microseconds.
struct Figures {
    double median, p99;
};

// Calls block once per index from 0 to nBlocks - 1 and times each call alone on the steady clock.
// It then sorts the samples and takes the median at size/2 and p99 at size*99/100 (600 blocks:
// indices 300 and 594). nBlocks must be above zero, as the indexing needs at least one sample.
Figures Time(size_t nBlocks, const std::function<void(size_t)>& block)
{
    std::vector<double> us;
    us.reserve(nBlocks);
    for (size_t i = 0; i < nBlocks; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        block(i);
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// One line per setting: the library's figures on the left, the peer's on the right.
void Row(const char* name, Figures ours, Figures peer, const char* peerName)
{
    std::printf("%-34s median %7.2f us  p99 %7.2f us   | %-34s median %7.2f us  p99 %7.2f us\n", name, ours.median,
                ours.p99, peerName, peer.median, peer.p99);
}

}  // namespace

int main(int argc, char** argv)
{
    // With no argument every section runs; otherwise only the section whose name matches exactly.
    auto wanted = [&](const char* name) { return argc < 2 || std::strcmp(argv[1], name) == 0; };
    const auto speech = dsptest::ScaledTo(dsptest::Repeat(dsptest::Speech(), 6), -30);
    const auto noise = dsptest::Noise(speech.size(), 200, 3);
    std::vector<int16_t> in(speech.size());
    // The sum is clamped to the int16 range, so loud peaks saturate instead of wrapping.
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(std::clamp(speech[i] + noise[i], -32768, 32767));
    // 160 samples are 10 ms at 16 kHz; a trailing partial block is dropped.
    const size_t nBlocks = in.size() / 160;
    std::vector<int16_t> out(160), buf(160);
    int mem = 0;

    std::printf("DSP library vs the library's C++ processing module, 10 ms blocks at 16 kHz mono, %zu blocks\n",
                nBlocks);

    if (wanted("agc")) {  // gain control, level 1 (target 9 dB, gain 6 dB)
        void* h = nullptr;
        TAgcOpenParam p{28, 160, 16000, 16, 1, 1, 0};
        AgcOpen(&h, &p, &mem);
        const Figures ours = Time(nBlocks, [&](size_t i) {
            // 320 is the block's length in bytes (160 samples of 2 bytes); out is reused for every
            // block.
            TAgcFrame f{24, &in[i * 160], 320, out.data(), 320, 0};
            TDspFrameResult r{};
            AgcProcess(h, &f, &r);
        });
        AgcClose(h);
        dsptest::ApmPeer apm;
        apm.FixedDigitalAgc(9, 6);
        const Figures peer = Time(nBlocks, [&](size_t i) {
            // Block takes a non-const pointer, so each block is copied into buf and in keeps its
            // samples for later sections; the copy is timed with the peer.
            std::copy_n(&in[i * 160], 160, buf.begin());
            apm.Block(buf.data());
        });
        Row("AgcProcess (level 1)", ours, peer, "APM gain control, fixed digital");
    }
    // Maps the library's level, as the index, to the peer's policy: level 0 to 0, 1 to 1, 3 to 2,
    // 4 to 3. Index 2 goes unused because level 2 is not in the loop.
    const int policy[5] = {0, 1, -1, 2, 3};
    for (int level : {0, 1, 3, 4}) {
        // A break rather than a skip: with another argument, no level runs.
        if (!wanted("spe")) break;
        void* h = nullptr;
        TSpeOpenParam p{24, 160, 16000, 16, 1, 0};
        SpeOpen(&h, &p, &mem);
        const Figures ours = Time(nBlocks, [&](size_t i) {
            TSpeFrame f{28, &in[i * 160], 320, out.data(), 320, level, 0};
            TDspFrameResult r{};
            SpeProcess(h, &f, &r);
        });
        SpeClose(h);
        dsptest::ApmPeer apm;
        apm.Ns(policy[level]);
        const Figures peer = Time(nBlocks, [&](size_t i) {
            std::copy_n(&in[i * 160], 160, buf.begin());
            apm.Block(buf.data());
        });
        char a[64], b[64];
        std::snprintf(a, sizeof a, "SpeProcess (level %d)", level);
        std::snprintf(b, sizeof b, "APM noise suppression (policy %d)", policy[level]);
        Row(a, ours, peer, b);
    }
    if (wanted("aec")) {  // echo canceller: far = the input, near = its echo 40 ms late at -6 dB
        std::vector<int16_t> near(in.size(), 0);
        // near is the input 640 samples late (40 ms at 16 kHz) and halved (about -6 dB); its first
        // 640 samples stay silent.
        for (size_t i = 640; i < in.size(); ++i) near[i] = int16_t(in[i - 640] / 2);
        for (int stages : {0, 1}) {
            void* h = nullptr;
            TAecmConfig cfg{10, 10, 16, nullptr};
            AecmOpen(&h, &cfg, &mem);
            // stages turns three switches on or off together: 0 times the core alone, 1 times it
            // with those stages.
            TAecmSwitches sw{{1, int16_t(stages), int16_t(stages), int16_t(stages), 0, 0, 1, 1}};
            TAecmConfig set{0, 0, 0, &sw};
            AecmSetConfig(h, &set);
            const Figures ours = Time(nBlocks, [&](size_t i) {
                // The far-end block is set before its near-end block is processed, so both line up
                // block for block, as in the peer's single call at 811.
                TAecmPlaySig s{&in[i * 160], 0, 0, 0, 0};
                AecmPlaySigSet(h, &s);
                TAecmFrame f{&near[i * 160], 0, out.data(), 0};
                AecmProcess(h, &f);
            });
            AecmClose(h);
            dsptest::ApmPeer apm;
            apm.Aecm();
            const Figures peer = Time(nBlocks, [&](size_t i) {
                std::copy_n(&near[i * 160], 160, buf.begin());
                apm.Block(buf.data(), &in[i * 160], 0);
            });
            Row(stages ? "AecmProcess (all stages)" : "AecmProcess (core only)", ours, peer,
                "APM mobile echo control");
        }
    }
    return 0;
}
