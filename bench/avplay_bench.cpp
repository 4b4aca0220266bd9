// Picture and sound in step on a built-in port: an ffmpeg-made 320x240 H.264
// + mono AAC stream whose video carries a white flash at each whole second
// and whose audio a 1000 Hz beep at the same stamps, fed in real time to a
// port playing in decoder mode 3 with SyncToAudio(1, 1) into a window and
// onto the default sink. The window is grabbed every millisecond or so and
// the sink's monitor recorded, both on the monotonic clock: per flash, the
// beep's onset less the flash's. From it are taken off the offset the stream
// itself carries (ffmpeg's decode of the AAC against the flash stamps) and
// the capture's own: flashes the bench draws into a window of its own at the
// moment beeps it plays onto the same sink come out of it, captured the same
// way. Beside it ffplay, synced to the sound, plays the same streams and is
// measured the same way. Run by hand on the rig (DISPLAY, PULSE_SERVER, PULSE_COOKIE, or
// ZORB_RIG_STATE): avplay_bench [DIR] [SECONDS].

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/clock.h"
#include "platform/soundcap.h"
#include "rawrecords.h"
#include "seqplayer.h"
#include "testing/child.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"

namespace {

constexpr int kW = 320, kH = 240, kFps = 30;
constexpr std::uint32_t kRate = 48000;
constexpr int kLoud = 4000;  // a beep's sample; the quiet between beeps is 0

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
double NowMs() { return double(plat::MonotonicUs()) / 1000; }

// Times (ms) at which a level first goes high after at least `quietMs` low.
class Onsets {
public:
    explicit Onsets(double quietMs) : m_quietMs(quietMs) {}
    void Add(double tMs, bool high) {
        if (high) {
            if (tMs - m_lastHigh > m_quietMs) m_at.push_back(tMs);
            m_lastHigh = tMs;
        }
    }
    std::vector<double> m_at;

private:
    double m_quietMs;
    double m_lastHigh = -1e12;
};

// The sink's monitor, 48000 Hz mono: beep onsets at the capture time of
// their first loud sample.
class BeepRecorder {
public:
    bool Start(const std::string& sink) {
        int err = 0;
        m_pRec = plat::SoundRecorder::Connect("avplay-bench", &err);
        if (!m_pRec) return false;
        return m_pRec->StartRecord((sink + ".monitor").c_str(), plat::SoundFormat{kRate, 1}, 960,
                                   [this](const void* p, std::size_t n, std::uint64_t captureUs) {
                                       const auto* s = static_cast<const std::int16_t*>(p);
                                       std::lock_guard lk(m_cs);
                                       for (std::size_t i = 0; i < n / 2; ++i)
                                           m_on.Add(double(captureUs) / 1000 + double(i) * 1000 / kRate,
                                                    std::abs(int(s[i])) > kLoud);
                                   },
                                   [this] { m_bGap = true; }) == 0;
    }
    ~BeepRecorder() { m_pRec.reset(); }  // its thread calls back until then
    // Onsets from `from` on, and clears them.
    std::vector<double> Take(double from) {
        std::lock_guard lk(m_cs);
        std::vector<double> v;
        for (double t : m_on.m_at)
            if (t >= from) v.push_back(t);
        m_on.m_at.clear();
        return v;
    }
    bool Gap() const { return m_bGap; }

private:
    std::unique_ptr<plat::SoundRecorder> m_pRec;
    std::mutex m_cs;  // guards m_on
    Onsets m_on{300};
    std::atomic<bool> m_bGap{false};
};

// Grabs the 32x32 square around (cx, cy) of a drawable in a loop on its own
// connection (the centre of a window by default); a flash's onset is the
// mid-point of the first grab that saw it white.
class FlashGrabber {
public:
    void Start(xcb_drawable_t win, int cx = kW / 2, int cy = kH / 2) {
        m_thread = std::thread([this, win, cx, cy] {
            rig::XDisplay x;
            while (!m_stop) {
                const double t0 = NowMs();
                std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> r(
                    xcb_get_image_reply(x.Conn(),
                                        xcb_get_image(x.Conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, win, std::int16_t(cx - 16),
                                                      std::int16_t(cy - 16), 32, 32, ~0u),
                                        nullptr),
                    &std::free);
                const double t = (t0 + NowMs()) / 2;
                if (r) {
                    const std::uint8_t* p = xcb_get_image_data(r.get());
                    const int n = xcb_get_image_data_length(r.get());
                    long sum = 0;
                    for (int i = 1; i < n; i += 4) sum += p[i];
                    m_on.Add(t, n >= 4 && sum / (n / 4) > 128);
                    ++m_grabs;
                }
                SleepMs(1);
            }
        });
    }
    std::vector<double> Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_on.m_at;
    }
    ~FlashGrabber() { Stop(); }
    long Grabs() const { return m_grabs; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_grabs{0};
    std::thread m_thread;
    Onsets m_on{300};  // written by the thread only, read after it joined
};

// Per flash, the onset of the beep nearest to it (within 400 ms) less the flash's.
std::vector<double> Pair(const std::vector<double>& flashes, const std::vector<double>& beeps) {
    std::vector<double> v;
    for (double f : flashes) {
        double best = 1e9;
        for (double b : beeps)
            if (std::fabs(b - f) < std::fabs(best)) best = b - f;
        if (std::fabs(best) < 400) v.push_back(best);
    }
    return v;
}

double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Print(const char* what, const std::vector<double>& v, size_t expected) {
    if (v.empty()) {
        std::printf("%-46s none paired of %zu\n", what, expected);
        return;
    }
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%-46s %2zu of %2zu paired: median %+7.1f ms, min %+7.1f, max %+7.1f\n", what, v.size(), expected,
                Median(v), *lo, *hi);
}

// The capture's own offset: beeps played by the bench onto the sink, each
// with a flash drawn into its own window when the server says the beep
// plays. Per flash: captured offset less the offset it was made with.
std::vector<double> Reference(rig::XDisplay& x, BeepRecorder& rec, const std::string& sink, int n) {
    const xcb_window_t win = x.Window(kW + 40, 0, kW, kH);
    const xcb_gcontext_t gc = xcb_generate_id(x.Conn());
    xcb_create_gc(x.Conn(), gc, win, 0, nullptr);
    auto fill = [&](std::uint32_t colour) {
        xcb_change_gc(x.Conn(), gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, kW, kH};
        xcb_poly_fill_rectangle(x.Conn(), win, gc, 1, &all);
        x.Sync();
    };
    fill(0);
    FlashGrabber grab;
    grab.Start(win);
    SleepMs(200);
    const size_t lead = kRate / 2, apart = kRate;
    std::vector<std::int16_t> seq(lead + size_t(n) * apart, 0);
    for (int k = 0; k < n; ++k)
        for (size_t i = 0; i < kRate * 6 / 100; ++i)
            seq[lead + size_t(k) * apart + i] =
                std::int16_t(std::lround(26000 * std::sin(2 * M_PI * 1000 * double(i) / kRate)));
    seqplay::Player player;
    const double from = NowMs();
    if (!player.Start(sink.c_str(), seq, lead + size_t(n - 1) * apart + kRate / 10)) {
        std::printf("the sound server refused the reference beeps\n");
        return {};
    }
    std::vector<double> drawn;
    bool white = false;
    double startMs = 0;
    while (int(drawn.size()) < n || white) {
        player.Poll();
        startMs = player.StartUs() / 1000;
        const double now = NowMs();
        const size_t k = drawn.size();
        if (startMs > 0 && !white && int(k) < n && now >= startMs + double(lead + k * apart) * 1000 / kRate) {
            const double before = NowMs();
            fill(0xffffff);
            drawn.push_back((before + NowMs()) / 2);
            white = true;
        } else if (white && now >= drawn.back() + 100) {
            fill(0);
            white = false;
        }
        SleepMs(1);
    }
    SleepMs(500);
    const auto flashes = grab.Stop();
    const auto beeps = rec.Take(from);
    if (player.Underflowed()) std::printf("the reference beeps' player ran dry\n");
    std::printf("reference: %zu drawn, %zu flashes grabbed, %zu beeps recorded, %ld grabs, start reports spread %.1f ms\n",
                drawn.size(), flashes.size(), beeps.size(), grab.Grabs(), player.SpreadMs());
    // What the flashes were drawn with: beep due less drawn.
    std::vector<double> made;
    for (size_t k = 0; k < drawn.size(); ++k)
        made.push_back(startMs + double(lead + k * apart) * 1000 / kRate - drawn[k]);
    const auto got = Pair(flashes, beeps);
    std::vector<double> v;
    if (got.size() == made.size())
        for (size_t k = 0; k < got.size(); ++k) v.push_back(got[k] - made[k]);
    xcb_free_gc(x.Conn(), gc);
    x.Destroy(win);
    return v;
}

// The offset the stream itself carries: ffmpeg's decode of the AAC (beep
// onsets by sample count) against the flash pictures' stamps.
double StreamOffset(const std::string& dir, const std::vector<rig::TMediaFrame>& video) {
    if (rig::Shell("ffmpeg -nostdin -v error -y -i " + dir + "/in.aac -f s16le -ac 1 -ar 48000 " + dir + "/a.pcm") != 0)
        return NAN;
    const auto raw = rig::ReadFile(dir + "/a.pcm");
    Onsets beeps(300);
    const auto* s = reinterpret_cast<const std::int16_t*>(raw.data());
    for (size_t i = 0; i < raw.size() / 2; ++i) beeps.Add(double(i) * 1000 / kRate, std::abs(int(s[i])) > kLoud);
    std::vector<double> flashes;
    for (size_t i = 0; i < video.size(); ++i)
        if (i % kFps == 0 && i > 0) flashes.push_back(video[i].ptsMs);
    return Median(Pair(flashes, beeps.m_at));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/avplay_bench";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE", "DISPLAY"}) {
        const std::string s = rig::Var(v);
        if (!s.empty()) ::setenv(v, s.c_str(), 1);
    }
    if (rig::Var("PULSE_SERVER").empty() || rig::Var("DISPLAY").empty()) {
        std::printf("needs the rig: DISPLAY and PULSE_SERVER (or ZORB_RIG_STATE)\n");
        return 2;
    }
    // Flash frames and beeps from 1 s on, at each whole second. The AAC
    // encoder puts 1024 samples of its own before the sound (no edit list in
    // ADTS): the beeps are made that much early so that decoded they sit at
    // the flashes' stamps.
    rig::Shell("mkdir -p " + dir);
    const std::string secs = std::to_string(seconds);
    if (rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=" + std::to_string(kW) + "x" +
                   std::to_string(kH) + ":r=" + std::to_string(kFps) + ":d=" + secs +
                   ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='gte(t\\,0.9)*lt(mod(t\\,1)\\,0.1)'\""
                   " -f lavfi -i \"aevalsrc='0.8*sin(2*PI*1000*t)*gte(t\\,0.9)*lt(mod(t+1024/48000\\,1)\\,0.06)':s=48000:d=" +
                   secs +
                   "\" -map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g 30"
                   " -x264-params repeat-headers=1:aud=1 -bsf:v filter_units=remove_types=6 -f h264 " +
                   dir + "/in.h264 -map 1:a -c:a aac -ac 1 -b:a 128k -f adts " + dir + "/in.aac") != 0) {
        std::printf("ffmpeg could not make the stream\n");
        return 1;
    }
    const auto video = rig::LoadH264(dir + "/in.h264", kFps);
    const auto audio = rig::LoadAac(dir + "/in.aac", kRate);
    const double inStream = StreamOffset(dir, video);
    const size_t nFlashes = size_t(seconds - 1);

    const std::string sink = rig::Run("pactl get-default-sink 2>/dev/null | tr -d '\\n'");
    rig::XDisplay x;
    BeepRecorder rec;
    if (!x.Ok() || sink.empty() || !rec.Start(sink)) {
        std::printf("no display, default sink or monitor\n");
        return 1;
    }
    SleepMs(500);
    const auto ref = Reference(x, rec, sink, 10);

    if (!DUDOVO_Startup()) return 1;
    i32 port = -1;
    if (DUDOVO_GetPort(nullptr, 0, &port) != 1) return 1;
    const xcb_window_t win = x.Window(0, 0, kW, kH);
    bool ok = DUDOVO_OpenStream(port, nullptr, 0, 0) == 1 && DUDOVO_SetDecoderMode(port, 3) == 1 &&
              DUDOVO_SyncToAudio(port, 1, 1) == 1 && DUDOVO_Play(port, win) == 1 && DUDOVO_PlaySound(port) == 1;
    if (!ok) {
        std::printf("the port did not play: error %u\n", DUDOVO_GetLastError(port));
        return 1;
    }
    FlashGrabber grab;
    grab.Start(win);
    // Real time by the stamps, 200 ms ahead, sound before the picture of the same stamp.
    const double from = NowMs(), t0 = from + 300;
    size_t a = 0;
    for (size_t i = 0; i < video.size() && ok; ++i) {
        while (a < audio.size() && audio[a].ptsMs <= video[i].ptsMs) {
            while (NowMs() < t0 + audio[a].ptsMs - 200) SleepMs(2);
            tagRawData r = AudioRecord(audio[a], u32(a + 1), kRate);
            ok = DUDOVO_InputAudioData(port, &r) == 1;
            ++a;
        }
        while (NowMs() < t0 + video[i].ptsMs - 200) SleepMs(2);
        tagRawData v = VideoRecord(video[i], u32(i + 1), kW, kH);
        ok = ok && DUDOVO_InputVideoData(port, &v) == 1;
    }
    SleepMs(1000);
    const auto flashes = grab.Stop();
    const auto beeps = rec.Take(from);
    DUDOVO_StopSound(port);
    DUDOVO_FreePort(port);
    DUDOVO_Cleanup();
    if (!ok) std::printf("the port refused a frame\n");
    if (rec.Gap()) std::printf("the monitor lost sound: offsets not valid\n");
    std::printf("port: %zu flashes in the stream, %zu grabbed, %zu beeps recorded, %ld grabs\n", nFlashes,
                flashes.size(), beeps.size(), grab.Grabs());

    const auto raw = Pair(flashes, beeps);

    // The peer: ffplay on the same streams (muxed, not re-encoded), synced to
    // the sound, its window grabbed from the root at its place.
    std::vector<double> peer;
    if (rig::Shell("ffmpeg -nostdin -v error -y -framerate " + std::to_string(kFps) + " -f h264 -i " + dir +
                   "/in.h264 -i " + dir + "/in.aac -c copy " + dir + "/in.mkv") == 0) {
        constexpr int kLeft = 0, kTop = 400;
        FlashGrabber peerGrab;
        peerGrab.Start(x.Root(), kLeft + kW / 2, kTop + kH / 2);
        const double peerFrom = NowMs();
        rig::Child ffplay;
        ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        if (ffplay.Start({"ffplay", "-v", "error", "-nostats", "-autoexit", "-noborder", "-sync", "audio", "-left",
                          std::to_string(kLeft), "-top", std::to_string(kTop), "-x", std::to_string(kW), "-y",
                          std::to_string(kH), dir + "/in.mkv"})) {
            ffplay.Wait((seconds + 20) * 1000);
        }
        const auto pf = peerGrab.Stop();
        const auto pb = rec.Take(peerFrom);
        std::printf("ffplay: %zu flashes grabbed, %zu beeps recorded, %ld grabs\n", pf.size(), pb.size(),
                    peerGrab.Grabs());
        peer = Pair(pf, pb);
    }

    const double refMs = Median(ref);
    auto less = [&](const std::vector<double>& v) {
        std::vector<double> n;
        for (double r : v) n.push_back(r - refMs - inStream);
        return n;
    };
    auto summary = [](const char* what, const std::vector<double>& v) {
        std::vector<double> a;
        for (double e : v) a.push_back(std::fabs(e));
        if (!a.empty())
            std::printf("%-12s median |offset| %5.1f ms, largest %5.1f ms\n", what, Median(a),
                        *std::max_element(a.begin(), a.end()));
    };
    std::printf("offsets: beep onset less flash onset, + = sound late\n");
    std::printf("%-46s %+7.1f ms\n", "in the stream (ffmpeg's decode)", inStream);
    Print("reference: bench's own flash + beep, captured", ref, 10);
    Print("port as captured", raw, nFlashes);
    Print("ffplay -sync audio as captured", peer, nFlashes);
    const auto net = less(raw), peerNet = less(peer);
    Print("port less reference and stream", net, nFlashes);
    Print("ffplay less reference and stream", peerNet, nFlashes);
    std::printf("A/V offset (goal for the port: under 45 ms median, none over 80):\n");
    summary("port", net);
    summary("ffplay", peerNet);
    return 0;
}
