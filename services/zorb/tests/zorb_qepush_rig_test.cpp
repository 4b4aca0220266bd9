// zorb with the real push worker qepush and its real capture and playing
// libraries, the rig's display, sound server and RTMP server: the desktop
// and a 1000 Hz tone played into "micbus" are pushed to nginx.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/media.h"
#include "testing/rigenv.h"
#include "zorbproc.h"

using namespace zorbtest;

namespace {

// Share of the 1000 Hz band in the power of s16 mono 48000 Hz samples
// (Goertzel over 20 ms blocks).
double ToneShare(const std::vector<int16_t>& pcm) {
    constexpr int kBlock = 960;
    const double coeff = 2.0 * std::cos(2.0 * M_PI * 1000.0 / 48000.0);
    double tone = 0, total = 0;
    for (size_t at = 0; at + kBlock <= pcm.size(); at += kBlock) {
        double s1 = 0, s2 = 0, e = 0;
        for (int i = 0; i < kBlock; ++i) {
            const double x = pcm[at + static_cast<size_t>(i)];
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
            e += x * x;
        }
        tone += (s1 * s1 + s2 * s2 - coeff * s1 * s2) * 2.0 / kBlock;
        total += e;
    }
    return total > 0 ? tone / total : 0;
}

// Mean absolute sample of the sound read from the live stream for some seconds.
struct TSound {
    double share = 0;
    double level = 0;
};
TSound ReadSound(const std::string& url, const std::string& dir, int seconds) {
    const std::string raw = dir + "/sound.raw";
    rig::Run("timeout 30 ffmpeg -v error -rw_timeout 15000000 -i '" + url + "' -vn -t " + std::to_string(seconds) +
             " -f s16le -ac 1 -ar 48000 -y '" + raw + "' 2>&1");
    std::ifstream f(raw, std::ios::binary);
    std::vector<int16_t> pcm;
    int16_t v;
    while (f.read(reinterpret_cast<char*>(&v), 2)) pcm.push_back(v);
    TSound t;
    if (pcm.size() < 48000) return t;
    pcm.erase(pcm.begin(), pcm.begin() + 24000);  // the decoder's start
    t.share = ToneShare(pcm);
    double sum = 0;
    for (int16_t x : pcm) sum += std::abs(static_cast<int>(x));
    t.level = sum / static_cast<double>(pcm.size());
    return t;
}

// The rig's display, sound server and RTMP server for zorb and its worker;
// false (with the reason) when the rig is missing.
bool RigReady(std::string* pWhy) {
    if (rig::Var("ZORB_RTMP_URL").empty()) return *pWhy = "test rig without nginx", false;
    for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE", "DISPLAY"}) {
        const std::string val = rig::Var(v);
        if (std::string(v) != "PULSE_COOKIE" && val.empty()) return *pWhy = std::string("rig without ") + v, false;
        if (!val.empty()) ::setenv(v, val.c_str(), 1);
    }
    return true;
}

// A variable of the test's environment set for one scope (the rig's own
// values are read from the environment first).
class CEnvFor {
public:
    CEnvFor(const char* name, const std::string& value) : m_name(name) {
        if (const char* v = std::getenv(name)) m_old = v, m_had = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~CEnvFor() {
        if (m_had) ::setenv(m_name, m_old.c_str(), 1);
        else ::unsetenv(m_name);
    }
    CEnvFor(const CEnvFor&) = delete;
    CEnvFor& operator=(const CEnvFor&) = delete;

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// zorb runs from its own folder; qepush and its libraries (with the outside
// libraries they load from their folder) are linked in there.
void PutWorker(ZorbProc& z) {
    std::filesystem::copy_file(BinDir() + "qepush", z.m_dir + "/qepush");
    rig::Run("ln -sf " + BinDir() + "lib*.so " + z.m_dir + "/");
}

TEST(ZorbWithQepush, WebRequestsPushTheDesktopWithSound) {
    if (!std::filesystem::exists(BinDir() + "qepush")) GTEST_SKIP() << "build/bin/qepush is not built yet";
    std::string why;
    ASSERT_TRUE(RigReady(&why)) << why;
    const std::string rtmp = rig::Var("ZORB_RTMP_URL");
    ZorbProc z("");
    PutWorker(z);
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");

    // The tone, into the sink whose monitor is the default source, in a
    // process group of its own that ends with the test, failed or not.
    struct TToneGroup {
        int pgid;
        ~TToneGroup() {
            if (pgid > 0) ::kill(-pgid, SIGTERM);
        }
    } tone{std::atoi(rig::Run("setsid sh -c 'sox -q -n -r 48000 -c 2 -b 16 -t raw - synth 60 sine 1000 vol 0.5 | "
                              "pacat --device=micbus --rate=48000 --channels=2 --format=s16le --latency-msec=200' "
                              ">/dev/null 2>&1 & echo $!")
                          .c_str())};

    const std::string url = rtmp + "/zorbsound" + std::to_string(getpid());
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":1,"keyframeinterval":1,)"
                       R"("out":{"w":640,"h":360},"url":")" + url + "\"}");
    ASSERT_EQ(r.Num("error"), 0) << r.Text();
    const std::string probe = rig::Run("timeout 30 ffprobe -v error -rw_timeout 20000000 -show_entries "
                                       "stream=codec_name,width,height,sample_rate,channels -of compact=p=0:nk=1 '" +
                                       url + "' 2>&1");
    EXPECT_NE(probe.find("h264|640|360"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac|48000|1"), std::string::npos) << probe;

    const TSound on = ReadSound(url, z.m_dir, 3);
    EXPECT_GT(on.share, 0.5) << "level " << on.level;

    // Mute: the tone goes; unmute: it returns; the volume reads back.
    Reply mute = z.AskOne(R"({"req":"audioctrl","ssno":2,"type":2,"value":1})");
    EXPECT_EQ(mute.Num("error"), 0) << mute.Text();
    const TSound muted = ReadSound(url, z.m_dir, 3);
    EXPECT_LT(muted.level, on.level / 20) << "share " << muted.share;
    EXPECT_EQ(z.AskOne(R"({"req":"audioctrl","ssno":3,"type":2,"value":0})").Num("error"), 0);
    const TSound back = ReadSound(url, z.m_dir, 3);
    EXPECT_GT(back.share, 0.5) << "level " << back.level;
    EXPECT_EQ(z.AskOne(R"({"req":"audioctrl","ssno":4,"type":4,"value":90})").Num("error"), 0);
    Reply vol = z.AskOne(R"({"req":"audioctrl","ssno":5,"type":3})");
    EXPECT_EQ(vol.Num("value"), 90) << vol.Text();
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate","ssno":8})").Num("pushstate"), 1);

    // A worker killed while the push is wanted is started again.
    auto first = z.Workers();
    ASSERT_EQ(first.size(), 1u);
    kill(first[0], SIGKILL);
    EXPECT_TRUE(WaitUntil([&] {
        auto w = z.Workers();
        return w.size() == 1 && w[0] != first[0];
    }));

    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":6})").Num("error"), 0);
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate","ssno":7})").Num("pushstate"), 0);
    Reply res = z.AskOne(R"({"req":"getCapResolution","ssno":9})");
    EXPECT_EQ(res.Num("sson"), 9) << res.Text();
    EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
}

// Without a display the desktop push is refused with the desktop
// capture's own error, with sound or without.
TEST(ZorbWithQepush, DesktopPushWithoutDisplayNamesTheDesktop) {
    if (!std::filesystem::exists(BinDir() + "qepush")) GTEST_SKIP() << "build/bin/qepush is not built yet";
    std::string why;
    ASSERT_TRUE(RigReady(&why)) << why;
    CEnvFor display("DISPLAY", ":4711");  // no such display
    ZorbProc z("");
    PutWorker(z);
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");
    for (int audio : {0, 1}) {
        Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":)" + std::to_string(audio) +
                           R"(,"url":")" + rig::Var("ZORB_RTMP_URL") + "/zorbnodisplay" + std::to_string(getpid()) +
                           "\"}");
        EXPECT_EQ(r.Num("error"), 3017) << r.Text();
        EXPECT_EQ(r.Str("errordec"), "Can not capture the desktop!!");
        EXPECT_TRUE(WaitUntil([&] { return z.Workers().empty(); }));
    }
}

// A sound server of the test's own, with the modules given, on a socket
// in its own folder; zorb's worker meets it through PULSE_SERVER.
class CPrivatePulse {
public:
    explicit CPrivatePulse(std::vector<std::string> modules) : m_modules(std::move(modules)) {
        m_dir = rig::MakeTempDir("pulse");
        for (const char* d : {"/home", "/run", "/state"}) std::filesystem::create_directories(m_dir + d);
        std::filesystem::permissions(m_dir + "/run", std::filesystem::perms::owner_all);
    }
    ~CPrivatePulse() {
        m_proc.Stop(SIGKILL);
        std::filesystem::remove_all(m_dir);
    }
    std::string Server() const { return "unix:" + m_dir + "/run/native"; }
    // Starts it; the default source is set once it answers, and a sink "spk"
    // (when there is one) becomes the default sink, whose monitor the echo
    // canceller takes for what the speakers play.
    bool Start(const std::string& source) {
        rig::TChildSpec spec;
        spec.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "--disallow-exit"};
        for (const auto& m : m_modules) spec.argv.push_back("--load=" + m);
        spec.argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_dir + "/run/native");
        spec.env = {"HOME=" + m_dir + "/home", "PULSE_RUNTIME_PATH=" + m_dir + "/run",
                    "PULSE_STATE_PATH=" + m_dir + "/state"};
        spec.outFile = m_dir + "/pulse.log";
        spec.stopSignal = SIGKILL;
        if (!m_proc.Start(spec)) return false;
        const std::string pactl = "PULSE_SERVER='" + Server() + "' pactl ";
        return WaitUntil([&] { return rig::Shell(pactl + "info >/dev/null 2>&1") == 0; }) &&
               rig::Shell(pactl + "set-default-source " + source) == 0 &&
               (rig::Shell(pactl + "list short sinks | grep -q spk") != 0 ||
                rig::Shell(pactl + "set-default-sink spk") == 0);
    }
    // Killed, as a crash would end it.
    void Kill() { m_proc.Stop(SIGKILL); }
    std::string m_dir;

private:
    std::vector<std::string> m_modules;
    rig::Child m_proc;
};

// The packets of one kind ("a", "v") of a recording: their times in seconds.
std::vector<double> PacketTimes(const std::string& file, const char* kind) {
    const std::string out = rig::Run(std::string("ffprobe -v error -select_streams ") + kind +
                                     " -show_entries packet=pts_time -of csv=p=0 '" + file + "' 2>&1");
    std::vector<double> t;
    std::istringstream ss(out);
    for (std::string line; std::getline(ss, line);)
        if (!line.empty()) t.push_back(std::atof(line.c_str()));
    return t;
}
std::vector<double> AudioTimes(const std::string& file) { return PacketTimes(file, "a"); }

// The recording's sound, s16 mono 48000 Hz.
std::vector<int16_t> RecordedSound(const std::string& file, const std::string& dir) {
    const std::string raw = dir + "/rec.raw";
    rig::Run("ffmpeg -v error -i '" + file + "' -vn -f s16le -ac 1 -ar 48000 -y '" + raw + "' 2>&1");
    std::ifstream f(raw, std::ios::binary);
    std::vector<int16_t> pcm;
    for (int16_t v; f.read(reinterpret_cast<char*>(&v), 2);) pcm.push_back(v);
    return pcm;
}

std::string OnlyRecording(const std::string& name) {
    auto files = rig::FilesWithPrefix(rig::Var("ZORB_RTMP_REC_DIR"), name + "-");
    return files.size() == 1 ? files[0] : "";
}

// Every sample a source hands over reaches the stream, in blocks of a
// second (the sine source) or of a few milliseconds (a sink's monitor).
TEST(ZorbWithQepush, SoundOfLargeAndSmallBlocksIsPushedWhole) {
    if (!std::filesystem::exists(BinDir() + "qepush")) GTEST_SKIP() << "build/bin/qepush is not built yet";
    std::string why;
    ASSERT_TRUE(RigReady(&why)) << why;
    struct TCase {
        const char* what;
        std::vector<std::string> modules;
        const char* source;
        bool play;  // the tone is played into "micbus"
    } cases[] = {
        {"sine source", {"module-sine-source source_name=sine rate=48000 frequency=1000"}, "sine", false},
        {"sink monitor",
         {"module-null-sink sink_name=micbus rate=48000 channels=2", "module-null-sink sink_name=spk rate=48000 channels=2"},
         "micbus.monitor", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPrivatePulse pulse(c.modules);
        ASSERT_TRUE(pulse.Start(c.source)) << ReadText(pulse.m_dir + "/pulse.log");
        CEnvFor server("PULSE_SERVER", pulse.Server());
        ZorbProc z("");
        PutWorker(z);
        ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");
        std::unique_ptr<rig::Child> tone;
        if (c.play) {
            tone = std::make_unique<rig::Child>();
            rig::TChildSpec spec;
            spec.argv = {"/bin/sh", "-c",
                         "sox -q -n -r 48000 -c 2 -b 16 -t raw - synth 60 sine 1000 vol 0.5 | pacat --device=micbus "
                         "--rate=48000 --channels=2 --format=s16le --latency-msec=200"};
            spec.env = {"PULSE_SERVER=" + pulse.Server()};
            spec.stopSignal = SIGKILL;
            ASSERT_TRUE(tone->Start(spec));
        }
        const std::string name = "zorbwhole" + std::to_string(getpid()) + (c.play ? "m" : "s");
        Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":1,"out":{"w":320,"h":180},)"
                           R"("url":")" + rig::Var("ZORB_RTMP_URL") + "/" + name + "\"}");
        ASSERT_EQ(r.Num("error"), 0) << r.Text();
        std::this_thread::sleep_for(std::chrono::seconds(12));
        EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush"})").Num("error"), 0);
        const std::string rec = OnlyRecording(name);
        ASSERT_FALSE(rec.empty());
        // Every AAC frame of 10 s and more is there. (The sine source makes its
        // sound ahead, in blocks of about two seconds, so its frames' stamps
        // bunch up before each block's hand-over: none may be missing, some
        // may share a stretch.)
        const auto t = AudioTimes(rec);
        ASSERT_GT(t.size(), 2u);
        const double frame = 1024.0 / 48000;
        EXPECT_GE(t.back() - t.front(), 10.0) << t.size() << " frames";
        EXPECT_GE(static_cast<double>(t.size()), (t.back() - t.front()) / frame - 1)
            << t.size() << " AAC frames over " << t.back() - t.front() << " s";
        // The tone in every 100 ms, from the encoder's first frames to its last.
        const auto pcm = RecordedSound(rec, z.m_dir);
        int silent = 0, blocks = 0;
        for (size_t at = 4800 * 5; at + 4800 * 6 <= pcm.size(); at += 4800, ++blocks) {
            const std::vector<int16_t> b(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at) + 4800);
            if (ToneShare(b) < 0.5) ++silent;
        }
        EXPECT_GT(blocks, 90);
        EXPECT_EQ(silent, 0) << "of " << blocks << " blocks of 100 ms";
        if (tone) tone->Stop(SIGKILL);
    }
}

// The sound server dies mid-push: the loss is logged, and the tone is back
// in the stream soon after the server is.
TEST(ZorbWithQepush, SoundComesBackWithTheSoundServer) {
    if (!std::filesystem::exists(BinDir() + "qepush")) GTEST_SKIP() << "build/bin/qepush is not built yet";
    std::string why;
    ASSERT_TRUE(RigReady(&why)) << why;
    CPrivatePulse pulse({"module-sine-source source_name=sine rate=48000 frequency=1000"});
    ASSERT_TRUE(pulse.Start("sine")) << ReadText(pulse.m_dir + "/pulse.log");
    CEnvFor server("PULSE_SERVER", pulse.Server());
    ZorbProc z("");
    PutWorker(z);
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");
    const std::string name = "zorbback" + std::to_string(getpid());
    Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":1,"out":{"w":320,"h":180},)"
                       R"("url":")" + rig::Var("ZORB_RTMP_URL") + "/" + name + "\"}");
    ASSERT_EQ(r.Num("error"), 0) << r.Text();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pulse.Kill();
    const auto down = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(pulse.Start("sine")) << ReadText(pulse.m_dir + "/pulse.log");
    const double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 1);
    EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush"})").Num("error"), 0);
    const std::string rec = OnlyRecording(name);
    ASSERT_FALSE(rec.empty());
    // The sound's stamps are its capture times: the hole in them is the time
    // without sound, the outage and the way back.
    const auto t = AudioTimes(rec);
    ASSERT_GT(t.size(), 2u);
    double gap = 0, at = 0;
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] - t[i - 1] > gap) gap = t[i] - t[i - 1], at = t[i];
    EXPECT_LT(gap, outage + 3.0) << "outage " << outage << " s";
    EXPECT_GT(t.back() - at, 2.0) << "too little sound after the return";
    // And the sound after it is the tone.
    const auto pcm = RecordedSound(rec, z.m_dir);
    ASSERT_GT(pcm.size(), 48000u * 2);
    EXPECT_GT(ToneShare(std::vector<int16_t>(pcm.end() - 48000 - 24000, pcm.end() - 24000)), 0.5);
    EXPECT_NE(rig::Run("grep -rl 'sound server connection lost' '" + z.m_dir + "/log'"), "") << "the loss is not logged";
}

// The pictures of a desktop push are stamped whole periods of 1/rate apart
// at any asked rate, however long each wake-up and grab of the desktop took:
// every gap within 3 ms of a whole number of periods (the stream's stamps
// are whole milliseconds), and past the start (the first pictures wait for
// the encoder) most gaps one period.
TEST(ZorbWithQepush, PicturesAreStampedEvenlyAtTheAskedRate) {
    if (!std::filesystem::exists(BinDir() + "qepush")) GTEST_SKIP() << "build/bin/qepush is not built yet";
    std::string why;
    ASSERT_TRUE(RigReady(&why)) << why;
    ZorbProc z("");
    PutWorker(z);
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");
    for (int rate : {7, 15, 30}) {
        SCOPED_TRACE(rate);
        const std::string name = "zorbpace" + std::to_string(getpid()) + "r" + std::to_string(rate);
        Reply r = z.AskOne(R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":0,"framerate":)" +
                           std::to_string(rate) + R"(,"out":{"w":320,"h":180},"url":")" + rig::Var("ZORB_RTMP_URL") +
                           "/" + name + "\"}");
        ASSERT_EQ(r.Num("error"), 0) << r.Text();
        // Three seconds of pictures past the start in nginx's recording.
        std::string file;
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (file.empty()) file = OnlyRecording(name);
                return !file.empty() && PacketTimes(file, "v").size() > static_cast<size_t>(3 * rate + 3);
            },
            30000));
        EXPECT_EQ(z.AskOne(R"({"req":"stopcaptopush","ssno":2})").Num("error"), 0);
        // The whole recording, read once nginx has closed it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<double> t = PacketTimes(file, "v");
        ASSERT_GT(t.size(), static_cast<size_t>(3 * rate + 3)) << file;
        const double period = 1000.0 / rate;
        size_t single = 0, offGrid = 0;
        std::ostringstream gaps;
        for (size_t i = 1; i < t.size(); ++i) {
            const double gap = (t[i] - t[i - 1]) * 1000;
            const double periods = std::round(gap / period);
            if (periods < 1 || std::fabs(gap - periods * period) > 3) ++offGrid;
            if (i > 3 && periods == 1) ++single;
            gaps << " " << std::lround(gap);
        }
        const double share = double(single) / double(t.size() - 4);
        std::printf("%d fps: %zu gaps, %zu off the %.1f ms grid; past the start %.1f %% one period\n", rate,
                    t.size() - 1, offGrid, period, share * 100);
        EXPECT_EQ(offGrid, 0u) << "gaps (ms):" << gaps.str();
        EXPECT_GE(share, 0.75) << "gaps (ms):" << gaps.str();
    }
}

// Stops each followed at once by a start: every push reaches nginx, never
// do two workers run, and each stop is answered once its worker has ended,
// so none is left after the last.
TEST(ZorbWithQepush, StopsWithImmediateStartsLeaveNoWorkerBehind) {
    if (!std::filesystem::exists(BinDir() + "qepush")) GTEST_SKIP() << "build/bin/qepush is not built yet";
    std::string why;
    ASSERT_TRUE(RigReady(&why)) << why;
    ZorbProc z("");
    PutWorker(z);
    ASSERT_TRUE(z.Start()) << ReadText(z.m_dir + "/out.txt");

    constexpr int kRounds = 50;
    const std::string name = "zorbround" + std::to_string(getpid()) + "x";
    auto start = [&](int i) {
        return R"({"req":"startcaptopush","ssno":)" + std::to_string(i) +
               R"(,"isdesktop":1,"hasaudio":0,"out":{"w":320,"h":180},"resolution":{"w":1920,"h":1080},"url":")" + rig::Var("ZORB_RTMP_URL") + "/" +
               name + std::to_string(i) + "x\"}";
    };
    const std::string stop = R"({"req":"stopcaptopush","ssno":-1})";
    std::vector<std::string> reqs = {"--each", start(0)};
    for (int i = 1; i <= kRounds; ++i) {
        reqs.push_back(stop);
        reqs.push_back(start(i));
    }
    reqs.push_back(stop);

    // The process table, watched while the requests run.
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread watch([&] {
        while (!done) {
            const size_t n = z.Workers().size();
            if (n > most) most = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int code = -1;
    auto replies = z.Ask(reqs, &code);
    // Answered after the worker ended: none is left, at once.
    const size_t left = z.Workers().size();
    done = true;
    watch.join();
    ASSERT_EQ(code, 0) << "a request was not answered";
    ASSERT_EQ(replies.size(), reqs.size() - 1);
    EXPECT_EQ(left, 0u);
    EXPECT_LE(most.load(), 1u);
    std::vector<int> stopMs;
    for (const auto& r : replies) {
        EXPECT_EQ(r.Num("error"), 0) << r.Text();
        if (r.Str("resp") == "stopcaptopush") stopMs.push_back(static_cast<int>(r.Num("ms")));
    }
    EXPECT_EQ(z.AskOne(R"({"req":"pushstate"})").Num("pushstate"), 0);
    for (int i = 0; i <= kRounds; ++i)
        EXPECT_EQ(rig::FilesWithPrefix(rig::Var("ZORB_RTMP_REC_DIR"), name + std::to_string(i) + "x-").size(), 1u)
            << "push " << i << " did not reach nginx";
    // A stopped worker closes its stream and ends within a few hundred
    // milliseconds; the answer waits for that and nothing else. Fixed pauses
    // of 1.5 s and more (500 ms after telling the worker, a second for its
    // job, 500 ms before the kill) would hold back every answer.
    std::sort(stopMs.begin(), stopMs.end());
    ASSERT_FALSE(stopMs.empty());
    std::printf("stop answered after %d ms (shortest), %d ms (median), %d ms (longest)\n", stopMs.front(),
                stopMs[stopMs.size() / 2], stopMs.back());
    EXPECT_LT(stopMs.front(), 1500);
    const std::string out = ReadText(z.m_dir + "/out.txt");
    EXPECT_EQ(out.find("left running"), std::string::npos) << out;
    // Normal starts and stops: no line at error level in any log.
    const std::string errs = rig::Run("cd '" + z.m_dir + "' && grep -rh -e '\\[ERR\\]' -e '\\[error\\]' log out.txt | cut -c1-160 | head -20");
    EXPECT_EQ(errs, "");
}

}  // namespace
