// The console's stream players on a built-in port on the rig's X server:
// ffmpeg-made H.264 and AAC played from ".dat"/".txt" pairs, and a GStreamer
// program stream cut into "ps.dat"/"ps.txt", decoded by the real decoders
// and shown by the real player. THost::Raw counts the frames the port's
// stream reader gives out.
#include "console/dumpplay.h"
#include "dumpplaytest.h"
#include "playrig.h"
#include "rawrecords.h"

ZEP_API void nexoopenps(ZepParam nPort);

using namespace playrig;
using dumpplaytest::FrameRecord;

namespace {

// Pictures in the order they reach the YUV callback.
struct TShown {
    std::mutex mu;  // guards pics
    std::condition_variable cv;
    std::vector<std::vector<u8>> pics;
    static void Yuv(int, __tVXFrameInfo* f, void* u) {
        auto* s = static_cast<TShown*>(u);
        std::lock_guard lk(s->mu);
        s->pics.emplace_back(f->m_pData, f->m_pData + f->m_dwLength);
        s->cv.notify_all();
    }
    size_t Count() {
        std::lock_guard lk(mu);
        return pics.size();
    }
};

void WriteFrames(const std::string& base, const std::vector<rig::TMediaFrame>& frames) {
    std::ofstream dat(base + ".dat", std::ios::binary), txt(base + ".txt");
    for (const rig::TMediaFrame& f : frames) {
        dat.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
        txt << f.data.size() << "\n";
    }
}

class DumpPlayRig : public Play {
protected:
    // Opens the port's stream and plays it into a new window.
    void OpenAndPlay(i32 port, xcb_window_t* pWin) {
        *pWin = m_x.Window(0, 0, kW, kH);
        ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
        ASSERT_EQ(DUDOVO_SetDecoderMode(port, 0), 1);
        ASSERT_EQ(DUDOVO_Play(port, *pWin), 1);
    }
    // The grab of the window against picture i of the clip, best of a few
    // tries while the player may still be drawing.
    double WindowPsnr(xcb_window_t win, size_t i) {
        double best = 0;
        const std::vector<u8> ref = s_clip.Bgra(i);
        for (int k = 0; k < 300 && best < 30; ++k) {
            const auto grab = m_x.Read(win, kW, kH);
            if (grab.size() == ref.size()) best = std::max(best, Psnr(grab.data(), ref.data(), grab.size()));
            if (best < 30) plat::SleepMs(10);
        }
        return best;
    }
};

}  // namespace

// Both streams of a decoded-file run reach the port: the pictures as ffmpeg
// decodes them and the clip's tone. Durations 0 and 2000 ms play at 40 ms.
TEST_F(DumpPlayRig, DecFilePlaysH264AndAac) {
    const std::string v = s_dir + "/dv", a = s_dir + "/da";
    WriteFrames(v, s_clip.video);
    WriteFrames(a, s_clip.audio);
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &m_host), 1);
    xcb_window_t win = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(m_port, &win));
    const std::string vf = v + ".dat", af = a + ".dat";
    const TDecFileStream s[2] = {{vf.c_str(), "h264", kW, kH, 0}, {af.c_str(), "aac-48", 0, 0, 2000}};
    const u64 start = plat::MonotonicMs();
    ASSERT_TRUE(PlayDecFile(static_cast<u32>(m_port), s));
    ASSERT_TRUE(DecFileWaitIdle(static_cast<u32>(m_port), 20000));
    // 40 ms for each frame of both runs, one after the other.
    EXPECT_GE(plat::MonotonicMs() - start, 40 * (s_clip.video.size() + s_clip.audio.size() - 2));
    const size_t n = s_clip.video.size();
    // The decoder may keep the last pictures of a stream without an end mark.
    m_host.WaitFor([&] { return m_host.pictures.size() >= n - 2; });
    EXPECT_GT(WindowPsnr(win, m_host.pictures.size() - 1), 30.0);
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    std::lock_guard lk(m_host.mu);
    EXPECT_GE(m_host.pictures.size(), n - 2);
    size_t i = 0;
    for (const auto& [id, pic] : m_host.pictures) {
        ASSERT_EQ(pic.size(), s_clip.PicBytes()) << id;
        EXPECT_EQ(id, i + 1);
        EXPECT_GT(Psnr(pic.data(), s_clip.Ref(i++), pic.size()), 45.0) << id;
    }
    EXPECT_EQ(m_host.pcmRate, 48000u);
    // Every frame decoded; the tone without the clip's last frames (the
    // encoder's padding at the end).
    EXPECT_EQ(m_host.pcm.size(), 1024 * s_clip.audio.size());
    EXPECT_NEAR(ToneHz(std::vector<std::int16_t>(m_host.pcm.begin(), m_host.pcm.begin() + 40960), 48000), 440.0, 3.0);
}

// nexoopenps plays a program stream of the clip cut into chunks of varied
// size, three times over: each pass shows the clip's pictures as ffmpeg
// decodes them, and the window ends on its last picture.
TEST_F(DumpPlayRig, OpenPsShowsTheProgramStream) {
    const std::string dir = s_dir + "/ps";
    std::filesystem::create_directories(dir);
    const std::string mux = "cd " + s_dir + "/a && ( [ -f in.mp4 ] || ffmpeg -nostdin -v error -y -i in.flv -c copy in.mp4 ) && "
                            "gst-launch-1.0 -q filesrc location=in.mp4 ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
                            "mpegpsmux ! filesink location=" + dir + "/ps.dat";
    ASSERT_EQ(rig::Shell(mux), 0);
    const size_t bytes = std::filesystem::file_size(dir + "/ps.dat");
    {
        std::ofstream txt(dir + "/ps.txt");
        u32 seed = 777;
        for (size_t at = 0; at < bytes;) {
            seed = seed * 1103515245u + 12345u;
            const size_t len = std::min<size_t>(500 + (seed >> 8) % 8000, bytes - at);
            txt << len << ((seed >> 4) % 2 ? "\n" : " ");
            at += len;
        }
    }
    TShown shown;
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&TShown::Yuv), &shown), 1);
    ASSERT_EQ(DUDOVO_SetRawDataCallback(m_port, Cb(&THost::Raw), &m_host), 1);
    xcb_window_t win = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(m_port, &win));
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    nexoopenps(static_cast<ZepParam>(m_port));
    const bool ended = OpenPsWaitIdle(static_cast<u32>(m_port), 30000);
    std::filesystem::current_path(was);
    ASSERT_TRUE(ended);
    const size_t n = s_clip.video.size();
    {
        std::unique_lock lk(shown.mu);
        shown.cv.wait_for(lk, std::chrono::seconds(15), [&] { return shown.pics.size() >= 3 * n - 1; });
    }
    // The reader gave out every frame of the three passes; the decoder keeps
    // the last picture of a stream without an end mark. The window shows the
    // last picture given out.
    const size_t got = shown.Count();
    EXPECT_GE(got, 3 * n - 1);
    EXPECT_GT(WindowPsnr(win, (got - 1) % n), 30.0);
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    std::lock_guard lk(shown.mu);
    EXPECT_EQ(m_host.rawVideo, static_cast<int>(3 * n));
    for (size_t i = 0; i < shown.pics.size(); ++i) {
        ASSERT_EQ(shown.pics[i].size(), s_clip.PicBytes()) << i;
        EXPECT_GT(Psnr(shown.pics[i].data(), s_clip.Ref(i % n), s_clip.PicBytes()), 45.0) << i;
    }
}

// A decoded-picture dump (ffmpeg's decode of the clip, with a picture of
// another format among them) and a decoded-sound dump (a 440 Hz tone, with
// a record of another kind among them) played with nexoplayinfo reach the
// port's YUV and PCM callbacks as they were written, and the window shows
// the pictures.
TEST_F(DumpPlayRig, DecodedDumpsReachTheCallbacks) {
    const size_t n = s_clip.video.size(), pic = s_clip.PicBytes();
    std::vector<u8> yuv, info;
    for (size_t i = 0; i < n; ++i) {
        yuv.insert(yuv.end(), s_clip.Ref(i), s_clip.Ref(i) + pic);
        const std::vector<u8> r = FrameRecord(static_cast<u32>(pic), VXFRAME_KIND_MEMORY, static_cast<u32>(i + 1),
                                              VE_FRAME_I420, 25, kW, kH);
        info.insert(info.end(), r.begin(), r.end());
        if (i == 2) {  // a picture the player reads and skips
            yuv.insert(yuv.end(), 100, 0x55);
            const std::vector<u8> o = FrameRecord(100, VXFRAME_KIND_MEMORY, 1000, 3, 25, 10, 10);
            info.insert(info.end(), o.begin(), o.end());
        }
    }
    dumpplaytest::Write(s_dir + "/pics.yuv", yuv);
    dumpplaytest::Write(s_dir + "/pics.info", info);
    const size_t frames = 20, samples = 1024;
    std::vector<u8> pcm, pinfo;
    std::vector<std::int16_t> tone16;
    for (size_t f = 0; f < frames; ++f) {
        for (size_t k = 0; k < samples; ++k) {
            const double t = static_cast<double>(f * samples + k) / 48000.0;
            const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
            tone16.push_back(v);
            pcm.push_back(static_cast<u8>(v));
            pcm.push_back(static_cast<u8>(static_cast<u16>(v) >> 8));
        }
        const std::vector<u8> r = FrameRecord(samples * 2, VXFRAME_KIND_AUDIO, static_cast<u32>(f + 1),
                                              MEDIA_TYPE_AACLC, 1, 16, 48000);
        pinfo.insert(pinfo.end(), r.begin(), r.end());
        if (f == 3) {  // a record of another kind: skipped with a line
            pcm.insert(pcm.end(), 64, 0);
            const std::vector<u8> o = FrameRecord(64, VXFRAME_KIND_MEMORY, 999, MEDIA_TYPE_AACLC, 1, 16, 48000);
            pinfo.insert(pinfo.end(), o.begin(), o.end());
        }
    }
    dumpplaytest::Write(s_dir + "/tone.pcm", pcm);
    dumpplaytest::Write(s_dir + "/tone.info", pinfo);

    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &m_host), 1);
    xcb_window_t win = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(m_port, &win));
    const std::string pics = s_dir + "/pics.yuv", tone = s_dir + "/tone.pcm";
    PlayInfo(static_cast<u32>(m_port), 0, 2, pics.c_str(), 0);
    PlayInfo(static_cast<u32>(m_port), 0, 4, tone.c_str(), 0);
    ASSERT_TRUE(m_host.WaitFor([&] { return m_host.pictures.size() >= n && m_host.pcm.size() >= frames * samples; }));
    EXPECT_GT(WindowPsnr(win, n - 1), 30.0);
    PlayInfo(static_cast<u32>(m_port), 0, 0, nullptr, 0);
    ASSERT_TRUE(PlayInfoWaitIdle(static_cast<u32>(m_port), 5000));
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    std::lock_guard lk(m_host.mu);
    // The files loop: frame ids 1..n, then again.
    ASSERT_EQ(m_host.pictures.size(), n);
    size_t i = 0;
    for (const auto& [id, p] : m_host.pictures) {
        EXPECT_EQ(id, i + 1);
        ASSERT_EQ(p.size(), pic) << id;
        EXPECT_EQ(std::memcmp(p.data(), s_clip.Ref(i++), pic), 0) << id;
    }
    EXPECT_EQ(m_host.pcmRate, 48000u);
    ASSERT_GE(m_host.pcm.size(), frames * samples);
    const std::vector<std::int16_t> first(m_host.pcm.begin(), m_host.pcm.begin() + frames * samples);
    EXPECT_TRUE(first == tone16);
}

// The port's own dumps of a played stream (compressed video and sound input,
// decoded pictures and sound), replayed with nexoplayinfo into a fresh port,
// decode to the same pictures and sound as the live stream did.
TEST_F(DumpPlayRig, DumpsOfAPlayedStreamReplayToTheSamePicturesAndSound) {
    const std::string base = s_dir + "/rt";
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &m_host), 1);
    xcb_window_t win = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(m_port, &win));
    ASSERT_EQ(m_proxy->SetVideoBitDump((base + "v").c_str(), 1, 0, 0), 0);
    ASSERT_EQ(m_proxy->SetAudioBitDump((base + "a").c_str(), 1), 0);
    ASSERT_EQ(m_proxy->SetYuvDump((base + "y").c_str(), 1, 1000), 0);
    ASSERT_EQ(m_proxy->SetPcmDump(1, (base + "p").c_str()), 0);
    Feed(s_clip, 1);
    const size_t n = s_clip.video.size();
    ASSERT_TRUE(m_host.WaitFor([&] { return m_host.pictures.size() >= n; }));
    plat::SleepMs(300);  // the last sound frames
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    EXPECT_EQ(m_proxy->SetVideoBitDump(nullptr, 0, 0, 0), 0);
    EXPECT_EQ(m_proxy->SetAudioBitDump(nullptr, 0), 0);
    EXPECT_EQ(m_proxy->SetYuvDump(nullptr, 0, 0), 0);
    EXPECT_EQ(m_proxy->SetPcmDump(0, nullptr), 0);
    std::map<u32, std::vector<u8>> live;
    std::vector<std::int16_t> livePcm;
    {
        std::lock_guard lk(m_host.mu);
        live = m_host.pictures;
        livePcm = m_host.pcm;
    }
    ASSERT_EQ(live.size(), n);
    ASSERT_GT(livePcm.size(), 20000u);

    // Replays into a fresh port: compressed input (types 1 and 3), then the
    // decoded dumps (types 2 and 4).
    struct TRun {
        const char* what;
        u32 videoType, audioType;
        std::string video, audio;
    };
    const TRun runs[] = {{"compressed", 1, 3, base + "v.dat", base + "a.dat"},
                         {"decoded", 2, 4, base + "y.yuv", base + "p-ad.pcm"}};
    for (const TRun& r : runs) {
        SCOPED_TRACE(r.what);
        i32 port = -1;
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
        THost host;
        ASSERT_EQ(DUDOVO_SetYUVDataCallback(port, Cb(&THost::Yuv), &host), 1);
        ASSERT_EQ(DUDOVO_SetPCMDataCallback(port, Cb(&THost::Pcm), &host), 1);
        ASSERT_NO_FATAL_FAILURE(OpenAndPlay(port, &win));
        PlayInfo(static_cast<u32>(port), 0, r.videoType, r.video.c_str(), 0);
        PlayInfo(static_cast<u32>(port), 0, r.audioType, r.audio.c_str(), 0);
        EXPECT_TRUE(host.WaitFor([&] { return host.pictures.size() >= n && host.pcm.size() >= livePcm.size(); }, 20000));
        PlayInfo(static_cast<u32>(port), 0, 0, nullptr, 0);
        ASSERT_TRUE(PlayInfoWaitIdle(static_cast<u32>(port), 5000));
        ASSERT_EQ(DUDOVO_Stop(port), 1);
        {
            std::lock_guard lk(host.mu);
            ASSERT_EQ(host.pictures.size(), n);
            for (const auto& [id, pic] : live) {
                ASSERT_EQ(host.pictures.count(id), 1u) << id;
                EXPECT_TRUE(host.pictures[id] == pic) << id;
            }
            ASSERT_GE(host.pcm.size(), livePcm.size());
            EXPECT_TRUE(std::equal(livePcm.begin(), livePcm.end(), host.pcm.begin()));
        }
        DUDOVO_FreePort(port);
    }
}
