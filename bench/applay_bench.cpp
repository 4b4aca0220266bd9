// Audio player ports on the rig's sound server, beside paplay:
// - the delay from a frame entering a port to its sound on the sink's monitor,
//   less the port's 200 ms start amount, and the same delay through
//   `paplay --latency-msec=60` fed from a pipe, both measured on the monitor;
// - the CPU time of 16 ports playing 48 kHz stereo at once, beside 16 paplay.
// Needs PULSE_SERVER (the rig's sinks "spk" and "micbus").
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audplay/vxaudioplay.h"
#include "benchclock.h"
#include "platform/soundcap.h"
#include "testing/rigenv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 kFrameBytes = 1920;  // 10 ms at 48000 Hz stereo 16-bit
constexpr int kClicks = 12;
constexpr int kFramesBetween = 40;  // a click every 400 ms

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Click onsets on a sink's monitor: the time each block arrived, less the
// samples after the onset in it.
class Monitor {
public:
    bool Start(const char* source) {
        int err = 0;
        m_pRec = plat::SoundRecorder::Connect("applay_bench", &err);
        if (!m_pRec) return false;
        const int before = Count();
        if (m_pRec->StartRecord(source, plat::SoundFormat{48000, 2}, kFrameBytes,
                                [this](const void* p, std::size_t n, std::uint64_t) { Add(p, n); }, nullptr) != 0)
            return false;
        for (int i = 0; i < 300 && Count() <= before; ++i) SleepMs(10);
        return Count() > before;
    }
    void Stop() { m_pRec.reset(); }
    std::vector<Clock::time_point> Onsets() {
        std::lock_guard lk(m_cs);
        return m_onsets;
    }
    void Clear() {
        std::lock_guard lk(m_cs);
        m_onsets.clear();
    }

private:
    static int Count() { return std::atoi(rig::Run("pactl list short source-outputs | wc -l").c_str()); }
    void Add(const void* p, std::size_t n) {
        const auto now = Clock::now();
        const auto* s = static_cast<const int16_t*>(p);
        const size_t frames = n / 4;
        std::lock_guard lk(m_cs);
        for (size_t i = 0; i < frames; ++i) {
            const bool loud = std::abs(s[2 * i]) > 3000;
            if (loud && m_quiet >= 4800) {  // 100 ms of quiet before it
                m_onsets.push_back(now - std::chrono::microseconds(int64_t(frames - i) * 1000000 / 48000));
            }
            m_quiet = loud ? 0 : m_quiet + 1;
        }
    }
    std::unique_ptr<plat::SoundRecorder> m_pRec;
    std::mutex m_cs;
    std::vector<Clock::time_point> m_onsets;
    size_t m_quiet = 0;
};

// 10 ms frames: silence, or a click (5 ms of 2 kHz at -6 dBFS) at its start.
struct Frames {
    std::vector<int16_t> silence = std::vector<int16_t>(960, 0);
    std::vector<int16_t> click = std::vector<int16_t>(960, 0);
    Frames() {
        for (int k = 0; k < 240; ++k)
            click[2 * k] = click[2 * k + 1] = int16_t(16384 * std::sin(2 * M_PI * 2000 * k / 48000.0));
    }
};

// Feeds kClicks clicks in real time through `put`; returns when each click
// frame was handed over.
std::vector<Clock::time_point> FeedClicks(const std::function<void(const int16_t*, u32 id)>& put) {
    Frames f;
    std::vector<Clock::time_point> at;
    auto next = Clock::now();
    u32 id = 1;
    for (; id <= 100; ++id) {  // a second of silence first: the stream settles
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(10);
        put(f.silence.data(), id);
    }
    for (int c = 0; c < kClicks; ++c) {
        for (int i = 0; i < kFramesBetween; ++i, ++id) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(10);
            if (i == kFramesBetween / 2) at.push_back(Clock::now());
            put(i == kFramesBetween / 2 ? f.click.data() : f.silence.data(), id);
        }
    }
    return at;
}

// The n-th click fed against the n-th onset heard (a delay may pass the
// clicks' spacing); empty when the counts differ.
std::vector<double> Delays(const std::vector<Clock::time_point>& fed, const std::vector<Clock::time_point>& heard,
                           double lessMs) {
    std::vector<double> d;
    if (heard.size() != fed.size()) {
        std::printf("  %zu clicks fed, %zu heard\n", fed.size(), heard.size());
        return d;
    }
    for (size_t i = 0; i < fed.size(); ++i)
        d.push_back(std::chrono::duration<double, std::milli>(heard[i] - fed[i]).count() - lessMs);
    return d;
}

__tVXFrameInfo Frame(const int16_t* pcm, u32 id) {
    __tVXFrameInfo f{};
    f.m_pData = reinterpret_cast<u8*>(const_cast<int16_t*>(pcm));
    f.m_dwLength = kFrameBytes;
    f.m_dwKind = 1;
    f.m_dwFrameId = id;
    f.m_qwMediaTimeStamp = u64{id} * 10;
    f.audio.m_wChannels = 2;
    f.audio.m_wBitsPerSample = 16;
    f.audio.m_wSampleRate = 48000;
    return f;
}

// paplay reading raw PCM from a pipe.
class Paplay {
public:
    bool Start(const char* sink) {
        rig::TChildSpec spec;
        spec.argv = {"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=60",
                     std::string("--device=") + sink};
        spec.pipeIn = true;
        return m_proc.Start(spec);
    }
    void Write(const void* p, size_t n) {
        if (!m_proc.Write(std::string(static_cast<const char*>(p), n))) std::perror("paplay pipe");
    }
    // Closes its input; paplay plays what it has and ends.
    void Finish() {
        m_proc.CloseIn();
        m_proc.Wait();
    }
    ~Paplay() { Finish(); }

private:
    rig::Child m_proc;
};

void Row(const char* name, const std::vector<double>& d) {
    if (d.empty()) {
        std::printf("%-62s no click found\n", name);
        return;
    }
    if (std::getenv("APBENCH_ALL")) {
        for (double x : d) std::printf(" %.0f", x);
        std::printf("\n");
    }
    const SampleFigures f = SampleStats(d);
    std::printf("%-62s median %5.1f ms  p99 %5.1f ms  (%zu of %d clicks)\n", name, f.median, f.p99, d.size(),
                kClicks);
}

// Waits until the sinks run short blocks (see the rig tests).
void SettleSinks() {
    for (int i = 0; i < 300; ++i) {
        std::istringstream in(rig::Run("pactl list sinks | grep -E '^\\s*Latency:'"));
        std::string w;
        int most = 0;
        while (in >> w)
            if (w == "Latency:" && in >> w) most = std::max(most, std::atoi(w.c_str()) / 1000);
        if (most < 100) return;
        SleepMs(10);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Optional argument: "delay" or "cpu" runs only that part.
    const std::string only = argc > 1 ? argv[1] : "";
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("applay_bench: PULSE_SERVER is not set (start the rig's sound server)\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    VXAP_Startup();
    Monitor mon;
    if (only != "cpu") {
    if (!mon.Start("spk.monitor")) {
        std::printf("applay_bench: no monitor of spk\n");
        return 1;
    }
    SettleSinks();
    // A stream of silence at a short delay keeps the sink at short blocks, so
    // a stream that joins does not wait for the sink to change its blocks.
    rig::Child keeper;
    keeper.Start({"pacat", "--playback", "--device=spk", "--raw", "--latency-msec=10", "/dev/zero"});
    SleepMs(500);
    Monitor micMon;
    if (!micMon.Start("micbus.monitor")) {
        std::printf("applay_bench: no monitor of micbus\n");
        return 1;
    }
    rig::Child keeper2;
    keeper2.Start({"pacat", "--playback", "--device=micbus", "--raw", "--latency-msec=10", "/dev/zero"});
    SleepMs(500);
    // Both fed the same clicks at the same instants: our port on spk, paplay
    // on micbus. A loaded server that falls behind real time delays both
    // alike, so the per-click difference holds even when the delays drift.
    std::printf("delay from a frame entering to its sound on the sink's monitor (a click every 400 ms, 48 kHz "
                "stereo)\n");
    {
        int port = -1;
        VXAP_Create(&port);
        VXAP_PlaySound(port, 1);
        Paplay p;
        const int inputs = std::atoi(rig::Run("pactl list short sink-inputs | wc -l").c_str());
        if (!p.Start("micbus")) {
            std::printf("paplay did not start\n");
            return 1;
        }
        // Nothing is written before its stream is up, or it would wait in the pipe.
        for (int i = 0; i < 300 && std::atoi(rig::Run("pactl list short sink-inputs | wc -l").c_str()) <= inputs; ++i)
            SleepMs(10);
        mon.Clear();
        micMon.Clear();
        const auto fed = FeedClicks([&](const int16_t* pcm, u32 id) {
            auto f = Frame(pcm, id);
            VXAP_InputAudioData(port, &f);
            p.Write(pcm, kFrameBytes);
        });
        SleepMs(800);
        p.Finish();
        VXAP_Delete(port);
        const auto ours = Delays(fed, mon.Onsets(), 200), peer = Delays(fed, micMon.Onsets(), 0);
        Row("player port on spk, less the 200 ms start amount", ours);
        Row("paplay --latency-msec=60 on micbus, fed through a pipe", peer);
        if (ours.size() == peer.size()) {
            std::vector<double> diff;
            for (size_t i = 0; i < ours.size(); ++i) diff.push_back(ours[i] - peer[i]);
            Row("player port less paplay, click by click", diff);
        }
    }
    micMon.Stop();
    mon.Stop();
    }
    if (only == "delay") {
        VXAP_Cleanup();
        return 0;
    }

    // CPU of 16 ports, 48 kHz stereo, one feeder thread, 5 s after a warm-up.
    constexpr int kPorts = 16;
    Frames fr;
    {
        std::vector<int> ports(kPorts, -1);
        for (int& p : ports) {
            VXAP_Create(&p);
            VXAP_PlaySound(p, 1);
        }
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            auto next = Clock::now();
            for (u32 id = 1; !stop; ++id) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(10);
                for (int p : ports) {
                    auto f = Frame(fr.silence.data(), id);
                    f.m_pData = reinterpret_cast<u8*>(fr.click.data());  // sound, so the streams carry data
                    VXAP_InputAudioData(p, &f);
                }
            }
        });
        SleepMs(3000);
        const double c0 = CpuSelf(), w0 = WallSeconds();
        SleepMs(5000);
        const double cpu = CpuSelf() - c0, wall = WallSeconds() - w0;
        stop = true;
        feeder.join();
        for (int p : ports) VXAP_Delete(p);
        std::printf("%-62s %5.2f%% of one core\n", "16 player ports + feeder, 48 kHz stereo (this process)",
                    100 * cpu / wall);
    }
    {
        std::vector<std::unique_ptr<Paplay>> players;
        const double k0 = CpuChildren();
        for (int i = 0; i < kPorts; ++i) {
            players.push_back(std::make_unique<Paplay>());
            players.back()->Start("spk");
        }
        const double w0 = WallSeconds();
        auto next = Clock::now();
        for (int i = 0; i < 800; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(10);
            for (auto& p : players) p->Write(fr.click.data(), kFrameBytes);
        }
        for (auto& p : players) p->Finish();
        const double cpu = CpuChildren() - k0, wall = WallSeconds() - w0;
        std::printf("%-62s %5.2f%% of one core\n", "16 paplay fed through pipes, 48 kHz stereo (their processes)",
                    100 * cpu / wall);
    }
    VXAP_Cleanup();
    return 0;
}
