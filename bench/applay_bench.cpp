// Audio player ports on the rig's sound server, beside paplay:
// - the delay from a frame entering a port to its sound on the sink's monitor,
//   less the port's 200 ms start amount, and the same delay through
//   `paplay --latency-msec=60` fed from a pipe, both measured on the monitor;
// - the CPU time (the process's and the sound server's) of 16 ports of each
//   output kind playing 48 kHz stereo at once, beside 16
//   `pacat --latency-msec=60` and the floor (nothing playing);
// - the wake-ups a second of a started port with nothing to play.
// Needs PULSE_SERVER (the rig's sinks "spk" and "micbus").
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audplay/vxaudioplay.h"
#include "nexort/nexolog.h"
#include "benchclock.h"
#include "platform/soundcap.h"
#include "platform/soundplay.h"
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

// pacat playing raw PCM from a pipe.
class Pacat {
public:
    bool Start(const char* sink) {
        rig::TChildSpec spec;
        spec.argv = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                     "--latency-msec=60", std::string("--device=") + sink};
        spec.pipeIn = true;
        return m_proc.Start(spec);
    }
    void Write(const void* p, size_t n) {
        if (!m_proc.Write(std::string(static_cast<const char*>(p), n))) std::perror("pacat pipe");
    }
    void Finish() {
        m_proc.CloseIn();
        m_proc.Wait();
    }
    ~Pacat() { Finish(); }

private:
    rig::Child m_proc;
};

// The sound server's process: the pulseaudio whose command line names the
// socket PULSE_SERVER points at; 0 when none does.
int ServerPid() {
    std::string sock = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    if (sock.rfind("unix:", 0) == 0) sock = sock.substr(5);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream in(e.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.rfind("pulseaudio", 0) == 0 && !sock.empty() && cmd.find(sock) != std::string::npos) return pid;
    }
    return 0;
}

// A process's CPU seconds (user and system) from /proc.
double ProcCpu(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    double ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) ut = std::atof(f.c_str());
        if (i == 15) st = std::atof(f.c_str());
    }
    return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

struct Usage {
    double proc = 0, server = 0;  // % of one core
    double wakeups = 0;           // voluntary context switches a second, process(es)
    double Total() const { return proc + server; }
};

// Runs `body` and measures this process and its waited-for children (after
// `end`, which waits for them), and the server.
Usage Measure(int server, const std::function<void()>& body, const std::function<void()>& end = [] {}) {
    rusage s0{}, c0{};
    getrusage(RUSAGE_SELF, &s0);
    getrusage(RUSAGE_CHILDREN, &c0);
    const double p0 = CpuSelf() + CpuChildren(), v0 = server > 0 ? ProcCpu(server) : 0, w0 = WallSeconds();
    body();
    const double wall = WallSeconds() - w0;
    const double v1 = server > 0 ? ProcCpu(server) : 0;
    end();
    rusage s1{}, c1{};
    getrusage(RUSAGE_SELF, &s1);
    getrusage(RUSAGE_CHILDREN, &c1);
    Usage u;
    u.proc = 100 * (CpuSelf() + CpuChildren() - p0) / wall;
    u.server = 100 * (v1 - v0) / wall;
    u.wakeups = double(s1.ru_nvcsw - s0.ru_nvcsw + c1.ru_nvcsw - c0.ru_nvcsw) / wall;
    return u;
}

void PrintUsage(const char* name, const Usage& u, const Usage& floor) {
    std::printf("%-66s %5.2f%% + %5.2f%% = %5.2f%% (%5.2f%% above the floor), %6.0f switches/s\n", name, u.proc,
                u.server, u.Total(), u.Total() - floor.Total(), u.wakeups);
}

struct ThreadUse {
    std::string name;
    long switches = 0;
};

// This process's threads: name and voluntary context switches, by id.
std::map<int, ThreadUse> ThreadSwitches() {
    std::map<int, ThreadUse> m;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ThreadUse t;
        std::getline(std::ifstream(e.path() / "comm"), t.name);
        std::ifstream in(e.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches = std::atol(line.substr(24).c_str());
        m[std::atoi(e.path().filename().c_str())] = t;
    }
    return m;
}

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

// One started port of each kind whose sound has run out: wake-ups a second
// of its play thread and of the sound library's event thread.
void IdlePorts(const Frames& fr) {
    const int kinds[2] = {VXAP_RENDER_DSOUND, VXAP_RENDER_WAVEOUT};
    for (const int kind : kinds) {
        const auto before = ThreadSwitches();
        int port = -1;
        VXAP_Create(&port);
        VXAP_PlaySound(port, 1);
        VXAP_SetAudioRenderType(port, kind);
        std::atomic<int> played{0};
        VXAP_SetAudioClockCB(
            port, [](u64, void* u) { ++*static_cast<std::atomic<int>*>(u); }, &played);
        for (u32 id = 1; id <= 30; ++id) {
            auto f = Frame(fr.click.data(), id);
            VXAP_InputAudioData(port, &f);
        }
        for (int i = 0; i < 300 && played < 30; ++i) SleepMs(10);
        SleepMs(300);
        const auto a = ThreadSwitches();
        const double w0 = WallSeconds();
        SleepMs(3000);
        const auto b = ThreadSwitches();
        const double wall = WallSeconds() - w0;
        long play = 0, lib = 0;
        for (const auto& [tid, t] : b) {
            if (before.count(tid) || !a.count(tid)) continue;
            (t.name.rfind("threaded-ml", 0) == 0 ? lib : play) += t.switches - a.at(tid).switches;
            if (std::getenv("APBENCH_ALL"))
                std::printf("  thread %d %s: %ld\n", tid, t.name.c_str(), t.switches - a.at(tid).switches);
        }
        VXAP_Delete(port);
        std::printf("%-66s play thread %.1f/s, sound library's thread %.1f/s (goal under 20/s)\n",
                    kind == VXAP_RENDER_WAVEOUT ? "a started port with nothing to play, ALSA kind"
                                                : "a started port with nothing to play, sound-server kind",
                    double(play) / wall, double(lib) / wall);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Optional argument: "delay", "cpu" or "idle" runs only that part.
    const std::string only = argc > 1 ? argv[1] : "";
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("applay_bench: PULSE_SERVER is not set (start the rig's sound server)\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    VXAP_Startup();
    // A listener on spk keeps the sink at short blocks (it runs two-second
    // blocks while nobody listens), as a sound card's sink would.
    Monitor mon;
    if (!mon.Start("spk.monitor")) {
        std::printf("applay_bench: no monitor of spk\n");
        return 1;
    }
    SettleSinks();
    if (only != "cpu" && only != "idle") {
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
    }
    if (std::getenv("APBENCH_LOG")) NexoConfigLog(NEXO_LOG_STDOUT, 0xF, nullptr, 0, 0);
    if (only == "idle") {
        IdlePorts(Frames{});
        VXAP_Cleanup();
        return 0;
    }
    if (only == "delay") {
        VXAP_Cleanup();
        return 0;
    }

    // CPU of 16 ports of each kind, 48 kHz stereo, one feeder thread, 5 s
    // after a warm-up; 16 pacat beside them; the floor: nothing playing.
    constexpr int kPorts = 16;
    Frames fr;
    const int server = ServerPid();
    if (server <= 0) std::printf("(the sound server's process was not found: its CPU is not counted)\n");
    std::printf("CPU over 5 s, %% of one core: process(es) + sound server; voluntary context switches a second\n");
    const Usage floor = Measure(server, [] { SleepMs(5000); });
    PrintUsage("floor: nothing playing (this process idle, the sound server)", floor, floor);
    Usage ours[2];
    const int kinds[2] = {VXAP_RENDER_DSOUND, VXAP_RENDER_WAVEOUT};
    for (int k = 0; k < 2; ++k) {
        std::vector<int> ports(kPorts, -1);
        for (int& p : ports) {
            VXAP_Create(&p);
            VXAP_PlaySound(p, 1);
            VXAP_SetAudioRenderType(p, kinds[k]);
        }
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            auto next = Clock::now();
            for (u32 id = 1; !stop; ++id) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(10);
                for (int p : ports) {
                    auto f = Frame(fr.click.data(), id);  // sound, so the streams carry data
                    VXAP_InputAudioData(p, &f);
                }
            }
        });
        SleepMs(3000);
        ours[k] = Measure(server, [] { SleepMs(5000); });
        stop = true;
        feeder.join();
        for (int p : ports) VXAP_Delete(p);
        PrintUsage(k == 0 ? "16 player ports, sound-server kind, + feeder (this process)"
                          : "16 player ports, ALSA kind, + feeder (this process)",
                   ours[k], floor);
    }
    // The bare floor of the ALSA kind: 16 threads writing the same frames
    // straight to ALSA's default device, each waiting for room.
    Usage alsaFloor;
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int i = 0; i < kPorts; ++i)
            writers.emplace_back([&] {
                int err = 0;
                auto pcm = plat::AlsaPlayback::Open("default", 48000, 2, 16, 480, 6, &err);
                while (pcm && !stop) pcm->Write(fr.click.data(), 480, 100);
            });
        SleepMs(3000);
        alsaFloor = Measure(server, [] { SleepMs(5000); });
        stop = true;
        for (auto& t : writers) t.join();
        PrintUsage("16 threads writing to ALSA's default device (the ALSA kind's floor)", alsaFloor, floor);
    }
    Usage peer;
    {
        std::vector<std::unique_ptr<Pacat>> players;
        for (int i = 0; i < kPorts; ++i) {
            players.push_back(std::make_unique<Pacat>());
            players.back()->Start("spk");
        }
        auto next = Clock::now();
        const auto feed = [&](int frames) {
            for (int i = 0; i < frames; ++i) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(10);
                for (auto& p : players) p->Write(fr.click.data(), kFrameBytes);
            }
        };
        feed(300);
        peer = Measure(server, [&] { feed(500); }, [&] {
            for (auto& p : players) p->Finish();
        });
        PrintUsage("16 pacat --latency-msec=60 fed through pipes (their processes)", peer, floor);
    }
    for (int k = 0; k < 2; ++k) {
        const double a = ours[k].Total() - floor.Total(), b = peer.Total() - floor.Total();
        std::printf("%-66s %.2fx (goal at most 0.4x)\n",
                    k == 0 ? "sound-server kind against pacat, above the floor"
                           : "ALSA kind against pacat, above the floor",
                    b > 0 ? a / b : 0.0);
    }

    IdlePorts(fr);
    VXAP_Cleanup();
    return 0;
}
