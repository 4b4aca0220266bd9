// Capture chain cost per 10 ms frame beside the installed WebRTC library's
// C++ processing module, and the capture delay from a click played into the
// microphone to the encoded frame holding it. Run by hand: acap_bench
// (the delay needs the rig's sound server: PULSE_SERVER, or ZORB_RIG_STATE).
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "acproc.h"
#include "apm_peer.h"
#include "benchclock.h"
#include "audcap/vxaudiocapture.h"
#include "audenc/vxaudioencode.h"
#include "vxmedia/mediatype.h"
#include "signals.h"
#include "testing/rigenv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `block` n times and times each call alone in microseconds on the steady clock. The call's
// index is passed in, so the block picks its own input slice. SampleStats reduces the list to
// mean, median and p99.
SampleFigures Time(size_t n, const std::function<void(size_t)>& block) {
    std::vector<double> us;
    us.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        block(i);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return SampleStats(std::move(us));
}

// 48 kHz mono: speech with its echo (40 ms, -10 dB) over a little noise.
void Prepare(std::vector<int16_t>* pNear, std::vector<int16_t>* pFar) {
    // The far signal is the speech repeated four times and scaled to -25. The near signal holds
    // only that signal's echo plus noise, so the canceller has a known echo to remove.
    const auto far = dsptest::ScaledTo(dsptest::Repeat(dsptest::Speech(48000), 4), -25);
    const auto noise = dsptest::Noise(far.size(), 100, 7);
    pFar->assign(far.begin(), far.end());
    pNear->assign(far.size(), 0);
    for (size_t i = 0; i < far.size(); ++i) {
        // 1920 samples at 48 kHz is 40 ms, so the first 1920 near samples carry no echo. The gain
        // is 10/32 = 0.3125, about -10 dB; for example, a far sample of 3200 gives an echo of
        // 1000. The sum is clamped so echo plus noise cannot wrap past int16.
        const int echo = i >= 1920 ? far[i - 1920] * 10 / 32 : 0;
        (*pNear)[i] = int16_t(std::clamp(echo + noise[i], -32768, 32767));
    }
}

// Fills one 10 ms mono 16-bit frame. The length is rate / 100 * 2 bytes: 960 bytes (480 samples)
// at 48 kHz and 320 bytes (160 samples) at 16 kHz. `p` must hold that many bytes.
void SetFrame(TAudPcmFrame* f, const int16_t* p, u32 rate) {
    f->dwSampleRate = rate;
    f->dwChannels = 1;
    f->dwBits = 16;
    f->dwLength = rate / 100 * 2;
    std::memcpy(f->abyData, p, f->dwLength);
}

// The chain of one capture cycle, as the capture thread runs it, on memory input.
struct Chain {
    // Each conversion path has its own CResample, so no object is shared between near, far, output
    // and the two level paths.
    CResample cap, ren, enc, capLevel, renLevel;
    CAEC aec;
    CSPE spe;
    CAGC agc;
    TAudPcmFrame in{}, far{}, work{}, ref{}, level{}, out{};
    u32 frames = 0;
    std::vector<int16_t>* pCollect = nullptr;  // the output's samples, when given

    // Order of one cycle: both inputs are framed, the optional level paths run, near and far go
    // down to 16 kHz, and the echo canceller takes the far reference with the near frame. Noise
    // suppression, gain control and the conversion back to 48 kHz follow, and then the output is
    // cut into AAC-sized frames.
    void Cycle(const int16_t* pNear, const int16_t* pFar, bool bLevels) {
        SetFrame(&in, pNear, 48000);
        SetFrame(&far, pFar, 48000);
        if (bLevels) {
            // The level path converts to 32 kHz. It then reads 640-byte blocks (320 samples, 10 ms
            // at 32 kHz) for as long as ReadAFrame returns 0.
            capLevel.ProceAFrame(&in, 32000, 16, 1);
            while (capLevel.ReadAFrame(&level, 640) == 0) CalcPcmDbLevel(reinterpret_cast<int16_t*>(level.abyData));
            renLevel.ProceAFrame(&far, 32000, 16, 1);
            while (renLevel.ReadAFrame(&level, 640) == 0) CalcPcmDbLevel(reinterpret_cast<int16_t*>(level.abyData));
        }
        cap.ProceAFrame(&in, 16000, 16, 1);
        // 320 bytes is one 10 ms block at 16 kHz. The return value is not checked, so `work` is
        // used as it stands.
        cap.ReadAFrame(&work, 320);
        ren.ProceAFrame(&far, 16000, 16, 1);
        ren.ReadAFrame(&ref, 320);
        // Each stage sets its pointer to its output frame, and that frame feeds the next stage.
        TAudPcmFrame *a = nullptr, *s = nullptr, *g = nullptr;
        aec.ProceAFrame(&ref, &work, &a);
        spe.ProceAFrame(a, &s, true, 1);
        agc.ProceAFrame(s, &g, true, 3);
        enc.ProceAFrame(g, 48000, 16, 1);
        // Each cycle puts 480 samples in and each read takes 1024 out, so a cycle yields zero or
        // more frames; after three cycles, for example, 1440 samples are in and one frame has come
        // out.
        while (enc.ReadAFrame(&out, 2048) == 0) {  // AAC-LC frames of 1024 samples
            ++frames;
            const auto* p = reinterpret_cast<const int16_t*>(out.abyData);
            // When a collector is set, each 1024-sample frame is appended, so `out` in ChainCost
            // is a continuous 48 kHz signal.
            if (pCollect) pCollect->insert(pCollect->end(), p, p + 1024);
        }
    }
};

void ChainCost() {
    std::vector<int16_t> near, far;
    Prepare(&near, &far);
    // The number of whole 10 ms blocks; a trailing partial block is dropped.
    const size_t nBlocks = near.size() / 480;
    std::printf("Capture chain per 10 ms frame, 48 kHz mono in and out, %zu frames of speech with its echo\n",
                nBlocks);
    auto chain = std::make_unique<Chain>();
    // 100 untimed cycles come first, so first-call costs stay out of the figures. The timed run
    // then restarts at block 0 on the same chain.
    for (size_t i = 0; i < 100; ++i) chain->Cycle(&near[i * 480], &far[i * 480], false);  // warm-up
    const SampleFigures ours = Time(nBlocks, [&](size_t i) { chain->Cycle(&near[i * 480], &far[i * 480], false); });
    // The level variant gets its own chain, so its state does not mix with the plain chain's.
    auto chainL = std::make_unique<Chain>();
    for (size_t i = 0; i < 100; ++i) chainL->Cycle(&near[i * 480], &far[i * 480], true);
    const SampleFigures oursL = Time(nBlocks, [&](size_t i) { chainL->Cycle(&near[i * 480], &far[i * 480], true); });

    // The library's module at 48000 Hz mono: echo cancellation, moderate
    // noise suppression, fixed-digital gain control.
    webrtc::Config config;
    // The library's experimental gain control is switched off, leaving the fixed-digital mode set
    // below.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);
    apm->gain_control()->set_mode(webrtc::GainControl::kFixedDigital);
    apm->gain_control()->Enable(true);
    webrtc::AudioFrame nf, ff;
    // The frame fields are set on every block before the samples are copied in. 960 bytes is 480
    // samples, one 10 ms block.
    auto block = [&](size_t i) {
        for (auto* f : {&nf, &ff}) {
            f->sample_rate_hz_ = 48000;
            f->samples_per_channel_ = 480;
            f->num_channels_ = 1;
        }
        std::memcpy(ff.data_, &far[i * 480], 960);
        apm->AnalyzeReverseStream(&ff);
        // Set on every block, after the far block and before ProcessStream. The value matches the
        // 40 ms echo built by Prepare.
        apm->set_stream_delay_ms(40);
        std::memcpy(nf.data_, &near[i * 480], 960);
        apm->ProcessStream(&nf);
    };
    for (size_t i = 0; i < 100; ++i) block(i);
    const SampleFigures peer = Time(nBlocks, block);

    std::printf("%-58s mean %6.1f us  median %6.1f us  p99 %6.1f us\n",
                "ours: 48k->16k, echo canceller, NS, AGC, 16k->48k, framing", ours.mean, ours.median, ours.p99);
    std::printf("%-58s mean %6.1f us  median %6.1f us  p99 %6.1f us\n", "ours, with the two level measurements",
                oursL.mean, oursL.median, oursL.p99);
    std::printf("%-58s mean %6.1f us  median %6.1f us  p99 %6.1f us\n",
                "WebRTC APM 48 kHz: AEC, NS moderate, AGC fixed digital", peer.mean, peer.median, peer.p99);
    // The count covers both the warm-up cycles and the timed cycles of `chain`.
    std::printf("(%u AAC frames cut)\n", chain->frames);

    // Where the time goes: each stage alone on the same input.
    auto st = std::make_unique<Chain>();
    std::vector<TAudPcmFrame*> mid(nBlocks);
    // Times one resampler alone. The start index i * inN wraps modulo src.size() - inN, so each
    // read of inN samples stays inside src; with inN = 480 and i = 3, for example, the block
    // starts at 1440.
    auto conv = [&](const char* name, CResample& r, u32 inRate, u32 outRate, const std::vector<int16_t>& src) {
        auto f = std::make_unique<TAudPcmFrame>();
        auto o = std::make_unique<TAudPcmFrame>();
        const u32 inN = inRate / 100, outBytes = outRate / 100 * 2;
        const SampleFigures t = Time(nBlocks, [&](size_t i) {
            SetFrame(f.get(), &src[i * inN % (src.size() - inN)], inRate);
            r.ProceAFrame(f.get(), outRate, 16, 1);
            r.ReadAFrame(o.get(), outBytes);
        });
        std::printf("  %-40s mean %6.1f us  median %6.1f us\n", name, t.mean, t.median);
    };
    conv("conversion 48k -> 16k", st->cap, 48000, 16000, near);
    // The 48 kHz samples are read as if they were 16 kHz. Only the cost is measured, so the
    // content does not matter.
    conv("conversion 16k -> 48k", st->enc, 16000, 48000, near);
    conv("conversion 48k -> 32k (level)", st->capLevel, 48000, 32000, near);
    std::vector<int16_t> n16(near.size() / 3), f16(near.size() / 3);
    // Every third sample, without filtering, gives 16 kHz input in 160-sample blocks.
    for (size_t i = 0; i < n16.size(); ++i) n16[i] = near[i * 3], f16[i] = far[i * 3];
    // `a` carries the far reference and `b` the near frame, in the same argument order as in
    // Cycle.
    auto a = std::make_unique<TAudPcmFrame>(), b = std::make_unique<TAudPcmFrame>();
    TAudPcmFrame* o = nullptr;
    SampleFigures t = Time(nBlocks, [&](size_t i) {
        SetFrame(a.get(), &f16[i * 160], 16000);
        SetFrame(b.get(), &n16[i * 160], 16000);
        st->aec.ProceAFrame(a.get(), b.get(), &o);
    });
    std::printf("  %-40s mean %6.1f us  median %6.1f us\n", "echo canceller", t.mean, t.median);
    // Noise suppression and gain control run on the raw near signal, not on the canceller's
    // output.
    t = Time(nBlocks, [&](size_t i) {
        SetFrame(b.get(), &n16[i * 160], 16000);
        st->spe.ProceAFrame(b.get(), &o, true, 1);
    });
    std::printf("  %-40s mean %6.1f us  median %6.1f us\n", "noise suppression", t.mean, t.median);
    t = Time(nBlocks, [&](size_t i) {
        SetFrame(b.get(), &n16[i * 160], 16000);
        st->agc.ProceAFrame(b.get(), &o, true, 3);
    });
    std::printf("  %-40s mean %6.1f us  median %6.1f us\n", "gain control", t.mean, t.median);

    // The chain's own delay: a click on memory input (silent speakers) to the
    // first loud sample at its 48 kHz output.
    std::vector<int16_t> quiet(48000 * 2, 0), clickIn(48000 * 2, 0);
    // A 5 ms square burst starting at one second. The sign flips every 12 samples, so one period
    // is 24 samples: 48000 / 24 = 2 kHz. The amplitude 16384 is half scale, -6 dBFS.
    for (int k = 0; k < 240; ++k) clickIn[48000 + k] = int16_t(k / 12 % 2 ? 16384 : -16384);
    auto dc = std::make_unique<Chain>();
    std::vector<int16_t> out;
    dc->pCollect = &out;
    // The far input is silent throughout, so the canceller has no echo to remove from the click.
    for (size_t i = 0; i + 480 <= clickIn.size(); i += 480) dc->Cycle(&clickIn[i], &quiet[i], false);
    // The output runs at the same 48 kHz, so the search starts at the click's input index. For
    // example, a first loud sample at 48960 gives (48960 - 48000) / 48 = 20.0 ms. If no sample
    // passes 1000, nothing is printed.
    for (size_t i = 48000; i < out.size(); ++i)
        if (std::abs(out[i]) > 1000) {
            std::printf("  %-40s %.1f ms\n", "chain delay of a click (memory input)", double(i - 48000) / 48);
            break;
        }
}

// ---------------------------------------------------------------- capture delay

struct Packet {
    std::vector<u8> data;
    Clock::time_point at;
};

struct Received {
    std::mutex cs;
    std::vector<Packet> packets;
};

// Appends a copy of each data frame with its arrival time. The mutex is shared with ClickDelays,
// which copies the list after the record is closed.
void OnFrame(const __tVXFrameInfo* f, void* u) {
    auto* r = static_cast<Received*>(u);
    if (!f->m_pData) return;  // an error frame
    std::lock_guard lk(r->cs);
    r->packets.push_back({std::vector<u8>(f->m_pData, f->m_pData + f->m_dwLength), Clock::now()});
}

// 1 for each packet whose decoded sound holds a sample above -20 dBFS.
std::vector<int> Decode(const std::vector<Packet>& packets) {
    // The packets are bare AAC frames, so the decoder takes its stream parameters from the
    // two-byte config in extradata. FFmpeg requires that buffer to be zero-padded by
    // AV_INPUT_BUFFER_PADDING_SIZE.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = 48000;
    av_channel_layout_default(&c->ch_layout, 1);
    // AudioSpecificConfig: AAC-LC, 48000 Hz, mono.
    static const u8 asc[2] = {0x11, 0x88};
    c->extradata = static_cast<u8*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, asc, 2);
    c->extradata_size = 2;
    std::vector<int> loud(packets.size(), 0);
    // If the decoder cannot be opened, every packet counts as quiet.
    if (avcodec_open2(c, codec, nullptr) < 0) return loud;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    for (size_t i = 0; i < packets.size(); ++i) {
        av_new_packet(pkt, int(packets[i].data.size()));
        std::memcpy(pkt->data, packets[i].data.data(), packets[i].data.size());
        if (avcodec_send_packet(c, pkt) == 0) {
            while (avcodec_receive_frame(c, fr) == 0) {
                // The AAC decoder outputs planar float, and plane 0 is the mono channel. 0.1 of
                // full scale is -20 dBFS.
                const auto* p = reinterpret_cast<const float*>(fr->data[0]);
                for (int k = 0; k < fr->nb_samples; ++k)
                    if (std::abs(p[k]) > 0.1f) {
                        loud[i] = 1;
                        break;
                    }
            }
        }
        // Frees the packet's buffer before av_new_packet allocates the next one. A packet whose
        // send fails stays quiet.
        av_packet_unref(pkt);
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return loud;
}

// Plays 40 clicks into micbus while a record of the given media type runs;
// returns the delay from each click to the first frame holding it.
std::vector<double> ClickDelays(u32 dwMediaType) {
    Received got;
    __tVXFrameInfo rec{};
    rec.m_dwFrameType = dwMediaType;
    rec.audio.m_wSampleRate = 48000;
    rec.audio.m_wChannels = 1;
    rec.audio.m_wBitsPerSample = 16;
    rec.audio.m_wBitrate = dwMediaType == MEDIA_TYPE_AACLC ? 12800 : 0;
    // 2048 bytes is 1024 mono 16-bit samples, the size of one AAC frame.
    rec.m_dwLength = 2048;  // PCM: the AAC frame's 1024 samples
    rec.m_dwKind = 1;
    int port = -1;
    if (const int r = VXAC_OpenAudioRecord(&OnFrame, &rec, &got, &port); r != 0) {
        std::printf("capture delay: open failed %d\n", r);
        return {};
    }
    // Waits up to 500 × 10 ms = 5 s for the server to list at least two recording streams before
    // any click is played.
    for (int i = 0; i < 500 && std::atoi(rig::Run("pactl list short source-outputs | wc -l").c_str()) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const pa_sample_spec ss{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr{};
    // -1 leaves a field to the server's default. tlength is 1920 bytes = 960 samples = 20 ms at 48
    // kHz mono S16.
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    attr.tlength = 960 * 2;  // 20 ms
    int err = 0;
    pa_simple* play = pa_simple_new(nullptr, "acap_bench", PA_STREAM_PLAYBACK, "micbus", "click", &ss, nullptr,
                                    &attr, &err);
    if (!play) {
        std::printf("capture delay: no playback into micbus (%d)\n", err);
        VXAC_CloseAudioRecord();
        return {};
    }
    // A click every 400 ms: 5 ms of a 2 kHz burst at -6 dBFS, silence between.
    std::vector<int16_t> silence(480, 0), click(480, 0);
    for (int k = 0; k < 240; ++k) click[k] = int16_t(16384 * std::sin(2 * M_PI * 2000 * k / 48000.0));
    std::vector<Clock::time_point> clickAt;
    // 100 silent frames give one second for the stream to settle.
    for (int i = 0; i < 100; ++i) pa_simple_write(play, silence.data(), 960, &err);  // the stream settles
    // Each period is one click frame plus 39 silent frames, 40 × 10 ms = 400 ms, so 40 clicks take
    // 16 s.
    for (int c = 0; c < 40; ++c) {
        pa_simple_write(play, click.data(), 960, &err);
        const pa_usec_t lat = pa_simple_get_latency(play, &err);
        // It plays once what is queued ahead of it has played: the latency less its own 10 ms.
        clickAt.push_back(Clock::now() + std::chrono::microseconds(lat) - std::chrono::milliseconds(10));
        for (int i = 0; i < 39; ++i) pa_simple_write(play, silence.data(), 960, &err);
    }
    pa_simple_drain(play, &err);
    pa_simple_free(play);
    // After the drain, the extra 300 ms lets the last frames reach OnFrame before the record is
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    VXAC_CloseAudioRecord();

    std::vector<Packet> packets;
    {
        std::lock_guard lk(got.cs);
        packets = got.packets;
    }
    std::vector<int> loud(packets.size(), 0);
    if (dwMediaType == MEDIA_TYPE_AACLC) {
        loud = Decode(packets);
    } else {
        for (size_t i = 0; i < packets.size(); ++i) {
            const auto* p = reinterpret_cast<const int16_t*>(packets[i].data.data());
            for (size_t k = 0; k < packets[i].data.size() / 2; ++k)
                if (std::abs(p[k]) > 3277) loud[i] = 1;
        }
    }
    std::vector<double> delays;
    size_t next = 0;
    // A loud packet after a quiet one marks a click onset. `next` moves to the latest click at or
    // before that packet, and only delays in [0, 400 ms) are kept. For example, with clicks at 0,
    // 400 and 800 ms, a packet at 430 ms matches the second click with a delay of 30 ms, and
    // `next` then moves past it.
    for (size_t i = 0; i < packets.size() && next < clickAt.size(); ++i) {
        if (!loud[i] || (i > 0 && loud[i - 1])) continue;  // the first frame of each click
        while (next + 1 < clickAt.size() && clickAt[next + 1] <= packets[i].at) ++next;
        const double ms = std::chrono::duration<double, std::milli>(packets[i].at - clickAt[next]).count();
        if (ms >= 0 && ms < 400) delays.push_back(ms);
        ++next;
    }
    return delays;
}

void CaptureDelay() {
    for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE"}) {
        // The rig's server address and cookie are copied into the environment, so both the
        // playback stream and the capture library connect to the rig's server.
        const std::string s = rig::Var(v);
        if (!s.empty()) ::setenv(v, s.c_str(), 1);
    }
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("capture delay: no sound server (start the rig: scripts/rig_fixture.sh start pulse DIR)\n");
        return;
    }
    VXAE_Startup(0);
    VXAC_Startup();
    struct Row {
        const char* name;
        u32 type;
    } rows[] = {{"click into micbus -> AAC frame holding it", MEDIA_TYPE_AACLC},
                {"click into micbus -> PCM frame of 1024 samples (no codec)", VXACAP_MEDIA_PCM}};
    for (const auto& r : rows) {
        const auto d = ClickDelays(r.type);
        if (d.empty()) {
            std::printf("%-58s no click found\n", r.name);
            continue;
        }
        // `d.size()` is how many of the 40 clicks were matched.
        const SampleFigures f = SampleStats(d);
        std::printf("%-58s median %5.1f ms  p99 %5.1f ms  mean %5.1f ms  (%zu of 40 clicks)\n", r.name, f.median,
                    f.p99, f.mean, d.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // An argument of "chain" or "delay" runs only that part. No argument runs both, and any other
    // argument runs neither.
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "chain") ChainCost();
    if (only.empty() || only == "delay") CaptureDelay();
    return 0;
}
