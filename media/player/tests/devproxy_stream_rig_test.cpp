// The built-in back end's byte-stream input on the rig's X server: a
// GStreamer program stream and an ffmpeg transport stream of ffmpeg-made
// H.264 and AAC, fed in chunks of varied size through DUDOVO_InputStreamData,
// decoded by the real decoders and shown by the real player.
#include "nexort/nexolog.h"
#include "playrig.h"

using namespace playrig;

namespace {

// The clip of the suite muxed by a command line with $IN (the clip's FLV
// or its MP4 copy) and $OUT; empty on failure.
std::vector<u8> Muxed(const std::string& dir, const std::string& name, const std::string& cmd) {
    const std::string out = dir + "/" + name;
    const std::string sh = "IN=" + dir + "/in.flv; MP4=" + dir + "/in.mp4; OUT=" + out +
                           "; [ -f \"$MP4\" ] || ffmpeg -nostdin -v error -y -i \"$IN\" -c copy \"$MP4\"; " + cmd;
    if (rig::Shell(sh) != 0) return {};
    return rig::ReadFile(out);
}

// A program stream of the clip's video by GStreamer (ffmpeg's own program
// streams carry no stream map).
std::vector<u8> ProgramStream(const std::string& dir) {
    return Muxed(dir, "in.ps",
                 "gst-launch-1.0 -q filesrc location=\"$MP4\" ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
                 "mpegpsmux ! filesink location=\"$OUT\"");
}

// A transport stream of the clip's video and sound by ffmpeg.
std::vector<u8> TransportStream(const std::string& dir) {
    return Muxed(dir, "in.ts", "ffmpeg -nostdin -v error -y -i \"$IN\" -c copy -f mpegts \"$OUT\"");
}

class Stream : public Play {
protected:
    // Feeds the bytes in chunks of 1 to 6000 bytes (a fixed sequence of
    // sizes), packet numbers from firstSeq on.
    void FeedChunks(std::vector<u8>& bytes, u32 firstSeq = 1) {
        u32 seed = 12345, seq = firstSeq;
        for (size_t at = 0; at < bytes.size(); ++seq) {
            seed = seed * 1103515245u + 12345u;
            const size_t len = std::min<size_t>(1 + (seed >> 8) % 6000, bytes.size() - at);
            ASSERT_EQ(Input(bytes.data() + at, len, seq), 1) << at << " " << DUDOVO_GetLastError(m_port);
            at += len;
        }
    }
    BOOL32 Input(u8* p, size_t len, u32 seq) {
        tagRawData r{};
        r.m_pbyData = p;
        r.m_dwDataLen = static_cast<u32>(len);
        r.m_dwMediaType = MEDIA_TYPE_PS;
        r.m_dwFrameId = seq;
        return DUDOVO_InputStreamData(m_port, &r);
    }
    // Waits for the first picture, then until none has come for a second;
    // the count then.
    size_t SettledPictures() {
        size_t n = 0;
        int quietMs = 15000;  // the decoder's start may take a while on a loaded machine
        while (m_host.WaitFor([&] { return m_host.pictures.size() > n; }, quietMs)) {
            std::lock_guard lk(m_host.mu);
            n = m_host.pictures.size();
            quietMs = 1000;
        }
        return n;
    }
};

}  // namespace

// Every picture the reader gives out is decoded as ffmpeg decodes it, and
// the window shows the last one (GStreamer writes the length of every PES
// packet, so the reader gives out the last frame too).
TEST_F(Stream, ProgramStreamInChunksShowsItsPictures) {
    std::vector<u8> ps = ProgramStream(s_dir + "/a");
    ASSERT_FALSE(ps.empty());
    const xcb_window_t win = m_x.Window(0, 0, kW, kH);
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, win), 1);
    FeedChunks(ps);
    const size_t n = s_clip.video.size();
    ASSERT_GT(SettledPictures(), n / 2);
    // Against the last picture shown at the time of the grab.
    double best = 0;
    for (int i = 0; i < 300 && best < 30; ++i) {
        size_t shown = 0;
        {
            std::lock_guard lk(m_host.mu);
            shown = m_host.pictures.size();
        }
        const std::vector<u8> last = s_clip.Bgra(shown - 1);
        const auto grab = m_x.Read(win, kW, kH);
        if (grab.size() == last.size()) best = std::max(best, Psnr(grab.data(), last.data(), grab.size()));
        if (best < 30) plat::SleepMs(10);
    }
    EXPECT_GT(best, 30.0);
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    std::lock_guard lk(m_host.mu);
    EXPECT_EQ(m_host.pictures.size(), n);
    size_t i = 0;
    for (const auto& [id, pic] : m_host.pictures) {
        ASSERT_EQ(pic.size(), s_clip.PicBytes()) << id;
        EXPECT_GT(Psnr(pic.data(), s_clip.Ref(i++), pic.size()), 45.0) << id;
    }
}

// A transport stream of H.264 and AAC: every picture but the one the reader
// holds reaches the YUV callback, and the tone the PCM callback.
TEST_F(Stream, TransportStreamInChunksGivesPicturesAndSound) {
    std::vector<u8> ts = TransportStream(s_dir + "/a");
    ASSERT_FALSE(ts.empty());
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &m_host), 1);
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &m_host), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, m_x.Window(0, 0, kW, kH)), 1);
    FeedChunks(ts);
    SettledPictures();
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    const size_t n = s_clip.video.size();
    std::lock_guard lk(m_host.mu);
    EXPECT_EQ(m_host.pictures.size(), n - 1);
    size_t i = 0;
    for (const auto& [id, pic] : m_host.pictures) {
        ASSERT_EQ(pic.size(), s_clip.PicBytes()) << id;
        EXPECT_GT(Psnr(pic.data(), s_clip.Ref(i++), pic.size()), 45.0) << id;
    }
    EXPECT_EQ(m_host.pcmRate, 48000u);
    EXPECT_NEAR(ToneHz(m_host.pcm, 48000), 440.0, 3.0);
}

// A gap in the packet numbers resets the reader once, with its log line:
// the frame cut by the gap is lost, the reader finds the next one. Without
// a gap nothing is lost. The frames are counted by the raw data callback
// (the port is not playing: nothing is decoded). Null and empty input are
// refused.
TEST_F(Stream, PacketNumberGapResetsTheReader) {
    std::vector<u8> ps = ProgramStream(s_dir + "/a");
    ASSERT_FALSE(ps.empty());
    struct TCase {
        u32 first, second;
        int wantResets;
    };
    int frames[2] = {};
    const TCase cases[] = {{5, 6, 0}, {5, 7, 1}};
    for (size_t k = 0; k < 2; ++k) {
        const TCase& c = cases[k];
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        THost host;
        ASSERT_EQ(DUDOVO_SetRawDataCallback(m_port, Cb(&THost::Raw), &host), 1);
        ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
        ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR, nullptr, 0, 0), 0u);
        testing::internal::CaptureStdout();
        const size_t half = ps.size() / 2;
        EXPECT_EQ(Input(ps.data(), half, c.first), 1);
        EXPECT_EQ(Input(ps.data() + half, ps.size() - half, c.second), 1);
        const std::string out = testing::internal::GetCapturedStdout();
        NexoUnConfigLog();
        const std::string line = "<InputStreamData> frame err : " + std::to_string(c.second) + " " +
                                 std::to_string(c.first);
        int resets = 0;
        for (size_t at = out.find("frame err"); at != std::string::npos; at = out.find("frame err", at + 1)) ++resets;
        EXPECT_EQ(resets, c.wantResets) << out;
        if (c.wantResets) {
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        std::lock_guard lk(host.mu);
        frames[k] = host.rawVideo;
        ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
        DUDOVO_SetRawDataCallback(m_port, nullptr, nullptr);
    }
    EXPECT_EQ(frames[0], static_cast<int>(s_clip.video.size()));
    EXPECT_LT(frames[1], frames[0]);
    EXPECT_GT(frames[1], frames[0] / 2);

    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    EXPECT_EQ(Input(nullptr, 10, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 36u);
    EXPECT_EQ(Input(ps.data(), 0, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(m_port), 1u);
}
