// Picture and sound in step on the push: zorb pushes the rig's 1920x1080
// desktop (at 30 frames per second, or the rate given) with the microphone to nginx for 30 s,
// while 20 white flashes are drawn in a window, each with a beep played into
// "micbus". The stream read back from nginx gives, per flash, the offset
// between the first frame showing it and the beep's onset, less the offset
// the bench itself drew and played them with; then qepush's CPU per media
// second, with and without sound, and the spacing of the pictures' stamps
// beside its floor: the spacing of the wake-ups of a bare clock_nanosleep
// loop at the same rate, run beside the push with sound.
// Run by hand on the rig (DISPLAY, PULSE_SERVER and ZORB_RTMP_URL, or
// ZORB_RIG_STATE): avsync_bench [RATE].

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "seqplayer.h"
#include "testing/rigenv.h"
#include "zorbproc.h"

// Last: Xlib defines macros (Status, None) that clash with names above.
#include <X11/Xlib.h>

namespace {

constexpr int kFlashes = 20;
constexpr double kApartS = 1.5;
constexpr double kLeadS = 1.0;
constexpr int kWinX = 200, kWinY = 200, kWinW = 320, kWinH = 240;
constexpr std::uint32_t kRate = seqplay::Player::kRate;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct XDisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// A borderless window the flashes are drawn in: black, white while flashing.
class FlashWindow {
public:
    bool Open() {
        m_d.reset(XOpenDisplay(nullptr));
        if (!m_d) return false;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = BlackPixel(m_d.get(), DefaultScreen(m_d.get()));
        m_w = XCreateWindow(m_d.get(), DefaultRootWindow(m_d.get()), kWinX, kWinY, kWinW, kWinH, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        m_gc = XCreateGC(m_d.get(), m_w, 0, nullptr);
        XMapRaised(m_d.get(), m_w);
        Fill(false);
        return true;
    }
    ~FlashWindow() {
        if (!m_d) return;
        XFreeGC(m_d.get(), m_gc);
        XDestroyWindow(m_d.get(), m_w);
    }
    // Returns once the server has drawn it.
    void Fill(bool white) {
        const int s = DefaultScreen(m_d.get());
        XSetForeground(m_d.get(), m_gc, white ? WhitePixel(m_d.get(), s) : BlackPixel(m_d.get(), s));
        XFillRectangle(m_d.get(), m_w, m_gc, 0, 0, kWinW, kWinH);
        XSync(m_d.get(), False);
    }

private:
    std::unique_ptr<Display, XDisplayClose> m_d;
    Window m_w = 0;
    GC m_gc = nullptr;
};

std::vector<double> Numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) v.push_back(std::atof(line.c_str()));
    return v;
}

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double CpuSeconds(pid_t pid) {
    const std::string st = zorbtest::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto r = st.rfind(')');
    if (r == std::string::npos) return 0;
    std::istringstream in(st.substr(r + 2));
    std::string f;
    unsigned long long ut = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) ut = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return double(ut + stime) / double(sysconf(_SC_CLK_TCK));
}

// The floor of the spacing: a thread that sleeps to due times 1/rate apart
// with clock_nanosleep (absolute, monotonic) and keeps the gaps between its
// wake-ups, until stopped.
class CSleepLoop {
public:
    void Start(int nRate) {
        m_thread = std::thread([this, nRate] {
            const long long period = 1000000000LL / nRate;
            timespec due{};
            clock_gettime(CLOCK_MONOTONIC, &due);
            double last = -1;
            while (!m_stop) {
                due.tv_nsec += period;
                while (due.tv_nsec >= 1000000000L) due.tv_nsec -= 1000000000L, ++due.tv_sec;
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {}
                const double now = double(plat::MonotonicUs()) / 1000;
                if (last >= 0) m_gapMs.push_back(now - last);
                last = now;
            }
        });
    }
    std::vector<double> Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_gapMs;
    }
    ~CSleepLoop() { Stop(); }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<double> m_gapMs;
};

struct TRun {
    bool ok = false;
    double cpuPerMediaS = 0;
    std::vector<double> errMs;  // per flash paired with its beep
    std::vector<double> gapMs;  // between neighbouring pictures, by their stamps
    std::vector<double> floorMs;  // between the wake-ups of the bare sleep loop beside it
};

TRun Push(bool bSound, int nRate) {
    TRun res;
    const std::string rtmp = rig::Var("ZORB_RTMP_URL");
    zorbtest::ZorbProc z(zorbtest::BinDir() + "qepush");
    rig::Run("ln -sf " + zorbtest::BinDir() + "lib*.so " + z.m_dir + "/");
    if (!z.Start()) {
        std::printf("zorb did not start\n");
        return res;
    }
    FlashWindow win;
    if (!win.Open()) {
        std::printf("no display\n");
        return res;
    }
    const std::string url = rtmp + "/avsync" + std::to_string(getpid()) + (bSound ? "s" : "n");
    const std::string rec = z.m_dir + "/rec.flv";
    rig::Child reader;
    reader.Start({"ffmpeg", "-v", "error", "-rw_timeout", "20000000", "-i", url, "-t", "60", "-c", "copy", "-y", rec});
    SleepMs(500);
    zorbtest::Reply r = z.AskOne(std::string(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":)") +
                                 (bSound ? "1" : "0") +
                                 R"(,"keyframeinterval":1,"framerate":)" + std::to_string(nRate) + R"(,"out":{"w":1920,"h":1080},"url":")" + url +
                                 "\"}");
    if (r.Num("error") != 0) {
        std::printf("startcaptopush: %s\n", r.Text().c_str());
        return res;
    }
    std::vector<pid_t> workers;
    zorbtest::WaitUntil([&] { return !(workers = z.Workers()).empty(); });
    if (workers.empty()) return res;
    SleepMs(3000);  // the stream runs
    const double cpu0 = CpuSeconds(workers[0]);
    const std::uint64_t t0 = plat::MonotonicUs();
    CSleepLoop floor;
    floor.Start(nRate);

    // The beeps: 60 ms of 1000 Hz at 0.9 full scale, kApartS apart.
    const size_t apart = size_t(kApartS * kRate), lead = size_t(kLeadS * kRate);
    std::vector<std::int16_t> seq(lead + kFlashes * apart, 0);
    std::vector<size_t> beepAt;
    for (int k = 0; k < kFlashes; ++k) {
        beepAt.push_back(lead + size_t(k) * apart);
        for (size_t i = 0; i < kRate * 6 / 100; ++i)
            seq[beepAt.back() + i] = std::int16_t(std::lround(29500 * std::sin(2 * M_PI * 1000 * double(i) / kRate)));
    }
    seqplay::Player player;
    double startUs = 0;
    if (bSound) {
        if (!player.Start("micbus", seq, beepAt.back() + kRate / 10)) {
            std::printf("the sound server refused the beeps\n");
            return res;
        }
    } else {
        startUs = double(plat::MonotonicUs());
    }
    std::vector<double> drawUs(kFlashes, 0);
    int drawn = 0;
    bool white = false;
    for (;;) {
        if (bSound) {
            player.Poll();
            startUs = player.StartUs();
        }
        const double now = double(plat::MonotonicUs());
        if (startUs > 0 && drawn < kFlashes && !white && now >= startUs + double(beepAt[size_t(drawn)]) * 1e6 / kRate) {
            const double before = double(plat::MonotonicUs());
            win.Fill(true);
            drawUs[size_t(drawn)] = (before + double(plat::MonotonicUs())) / 2;
            white = true;
        } else if (white && now >= drawUs[size_t(drawn)] + 200000) {
            win.Fill(false);
            white = false;
            ++drawn;
        }
        if (drawn == kFlashes) break;
        SleepMs(1);
    }
    SleepMs(1000);
    res.floorMs = floor.Stop();
    const double mediaS = double(plat::MonotonicUs() - t0) / 1e6;
    res.cpuPerMediaS = (CpuSeconds(workers[0]) - cpu0) / mediaS;
    z.AskOne(R"({"req":"stopcaptopush","ssno":1})");
    for (int i = 0; i < 200 && reader.Running(); ++i) SleepMs(50);
    reader.Stop();
    res.ok = true;
    if (!bSound) return res;
    if (player.Underflowed()) std::printf("the beeps' player ran dry: offsets not valid\n");

    // The flashes: the mean brightness of the window's area per frame, with
    // the frame's stamp, in one pass (frames with equal stamps stay apart).
    const std::string crop = std::to_string(kWinW - 40) + ":" + std::to_string(kWinH - 40) + ":" +
                             std::to_string(kWinX + 20) + ":" + std::to_string(kWinY + 20);
    std::istringstream frames(rig::Run("ffprobe -v error -f lavfi 'movie=" + rec + ",crop=" + crop +
                                       ",signalstats' -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG "
                                       "-of csv=p=0"));
    std::vector<double> flashT;
    bool on = false;
    for (std::string line; std::getline(frames, line);) {
        double t = 0, y = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &t, &y) != 2) continue;
        const bool w = y > 128;
        if (w && !on) flashT.push_back(t);
        on = w;
    }
    const auto vpts = Numbers(rig::Run("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " +
                                       rec));
    for (size_t i = 1; i < vpts.size(); ++i) res.gapMs.push_back((vpts[i] - vpts[i - 1]) * 1000);
    const std::string pcmPath = z.m_dir + "/a.pcm";
    // The beeps: the first loud sample after each quiet stretch; the decoded
    // sound starts at the first sound frame's stamp.
    const auto apts = Numbers(rig::Run("ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 " +
                                       rec));
    rig::Run("ffmpeg -v error -i " + rec + " -vn -f s16le -ac 1 -ar 48000 -y " + pcmPath);
    const auto raw = ReadAll(pcmPath);
    std::vector<double> beepT;
    if (!apts.empty()) {
        const auto* s = reinterpret_cast<const std::int16_t*>(raw.data());
        const size_t n = raw.size() / 2;
        for (size_t i = 0; i < n; ++i)
            if (std::abs(int(s[i])) > 8000) {
                beepT.push_back(apts[0] + double(i) / kRate);
                i += kRate / 2;
            }
        const double span = apts.back() - apts.front(), counted = double(apts.size() - 1) * 1024 / kRate;
        std::printf("sound frames: %zu over %.3f s of stamps (%.3f s of samples)\n", apts.size(), span, counted);
    }
    std::printf("flashes seen %zu, beeps seen %zu; the server's reports of the beeps' start spread over %.1f ms\n",
                flashT.size(), beepT.size(), player.SpreadMs());
    // Each drawn flash: the first flash frame after it, the beep nearest.
    for (int k = 0; k < kFlashes; ++k) {
        const double injected = (startUs + double(beepAt[size_t(k)]) * 1e6 / kRate - drawUs[size_t(k)]) / 1000;
        // Flashes and beeps in stream order: the k-th of each, when all were seen.
        if (flashT.size() != size_t(kFlashes) || beepT.size() != size_t(kFlashes)) break;
        const double inStream = (beepT[size_t(k)] - flashT[size_t(k)]) * 1000;
        res.errMs.push_back(inStream - injected);
        std::printf("flash %2d: beep %+7.1f ms after the flash frame in the stream, %+6.1f ms as drawn; off by %+6.1f\n",
                    k, inStream, injected, inStream - injected);
    }
    return res;
}

}  // namespace

// Median, smallest and largest gap, and the spread of the middle 98 %.
void PrintSpacing(const char* what, std::vector<double> g, int nRate) {
    if (g.size() < 10) {
        std::printf("%s: too few gaps\n", what);
        return;
    }
    std::sort(g.begin(), g.end());
    const double lo = g[g.size() / 100], hi = g[g.size() - 1 - g.size() / 100];
    const double goal = 1000.0 / nRate;
    const auto near = std::count_if(g.begin(), g.end(), [&](double x) { return std::fabs(x - goal) <= 3; });
    std::printf("%s at %d fps (goal %.1f ms) over %zu gaps: median %.1f ms, smallest %.1f, largest %.1f, "
                "middle 98 %% within %.1f..%.1f ms, %.1f %% within 3 ms of the goal\n",
                what, nRate, goal, g.size(), g[g.size() / 2], g.front(), g.back(), lo, hi,
                100.0 * double(near) / double(g.size()));
}

// avsync_bench [RATE]: a desktop push at RATE pictures a second (30 unless given).
int main(int argc, char** argv) {
    const int nRate = argc > 1 ? std::atoi(argv[1]) : 30;
    for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE", "DISPLAY", "ZORB_RTMP_URL"}) {
        const std::string s = rig::Var(v);
        if (!s.empty()) ::setenv(v, s.c_str(), 1);
    }
    if (rig::Var("ZORB_RTMP_URL").empty() || rig::Var("PULSE_SERVER").empty() || rig::Var("DISPLAY").empty()) {
        std::printf("needs the rig: DISPLAY, PULSE_SERVER and ZORB_RTMP_URL (or ZORB_RIG_STATE)\n");
        return 2;
    }
    const TRun withSound = Push(true, nRate);
    const TRun without = Push(false, nRate);
    if (!withSound.ok || !without.ok) return 1;
    std::vector<double> a;
    for (double e : withSound.errMs) a.push_back(std::fabs(e));
    std::sort(a.begin(), a.end());
    if (!a.empty())
        std::printf("A/V offset over %zu flashes: median %.1f ms, largest %.1f ms (goal: under 45 median, none over 80)\n",
                    a.size(), a[a.size() / 2], a.back());
    else
        std::printf("A/V offset: flashes and beeps could not be paired\n");
    PrintSpacing("frame spacing (stamps in the stream)", withSound.gapMs, nRate);
    PrintSpacing("floor: clock_nanosleep loop wake-ups", withSound.floorMs, nRate);
    std::printf("qepush CPU per media second: %.3f s with sound, %.3f s without\n", withSound.cpuPerMediaS,
                without.cpuPerMediaS);
    return 0;
}
