// The debug dumps of a port that plays the rig's clip: what entered, what
// the decoders gave out and what the re-encoder made, read back by the dump
// reader and by ffmpeg.
#include <string>

#include "dumpfile/dumpread.h"
#include "playrig.h"

using namespace playrig;

namespace {

// Joins the payloads of the first n frames back to back, in order, to give the expected bytes of a
// compressed dump; n must not exceed frames.size().
std::vector<u8> Concat(const std::vector<rig::TMediaFrame>& frames, size_t n) {
    std::vector<u8> all;
    for (size_t i = 0; i < n; ++i) all.insert(all.end(), frames[i].data.begin(), frames[i].data.end());
    return all;
}

// Frames ffmpeg reads from a file of the given input format options.
int FfprobeFrames(const std::string& opts, const std::string& path) {
    // ffprobe's count goes to a side file named after the probed path plus ".count" and is read
    // back from there. A failed command gives -1; text that is not a number gives 0 through atoi.
    const std::string out = path + ".count";
    if (rig::Shell("ffprobe -v error " + opts + " -count_frames -select_streams v:0 -show_entries "
                   "stream=nb_read_frames -of csv=p=0 " + path + " > " + out) != 0)
        return -1;
    const auto d = rig::ReadFile(out);
    return std::atoi(std::string(d.begin(), d.end()).c_str());
}

// Compares the shared header fields, then only the video or the audio part as bVideo picks, and
// last the payload bytes.
void ExpectSameRaw(const tagRawData& got, const tagRawData& want, bool bVideo) {
    EXPECT_EQ(got.m_dwMediaType, want.m_dwMediaType);
    EXPECT_EQ(got.m_dwDataLen, want.m_dwDataLen);
    EXPECT_EQ(got.m_dwFrameId, want.m_dwFrameId);
    EXPECT_EQ(got.m_dwTimeStamp, want.m_dwTimeStamp);
    EXPECT_EQ(got.m_dwSSRC, want.m_dwSSRC);
    EXPECT_EQ(got.m_qwRawTimeStamp, want.m_qwRawTimeStamp);
    if (bVideo) {
        EXPECT_EQ(got.video.m_byFrameType, want.video.m_byFrameType);
        EXPECT_EQ(got.video.m_byFrameRate, want.video.m_byFrameRate);
        EXPECT_EQ(got.video.m_wWidth, want.video.m_wWidth);
        EXPECT_EQ(got.video.m_wHeight, want.video.m_wHeight);
    } else {
        EXPECT_EQ(got.audio.m_wChannels, want.audio.m_wChannels);
        EXPECT_EQ(got.audio.m_wSampleRate, want.audio.m_wSampleRate);
        EXPECT_EQ(got.audio.m_wBitsPerSample, want.audio.m_wBitsPerSample);
    }
    // Compares the payload over want's length, so it relies on the length check above having
    // matched.
    EXPECT_EQ(std::memcmp(got.m_pbyData, want.m_pbyData, want.m_dwDataLen), 0);
}

}  // namespace

TEST_F(Play, EveryDumpOnMatchesWhatEntered) {
    THost& host = m_host;
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(m_port, Cb(&THost::Yuv), &host), 1);
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(m_port, Cb(&THost::Pcm), &host), 1);
    ASSERT_EQ(DUDOVO_SetReEncodeCallback(m_port, Cb(&THost::ReEnc), &host), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    ASSERT_EQ(DUDOVO_SetDecoderMode(m_port, 0), 1);
    ASSERT_EQ(DUDOVO_Play(m_port, m_x.Window(0, 0, kW, kH)), 1);
    const std::string d = s_dir + "/dump";
    std::filesystem::create_directories(d);
    CVXDevProxy& p = *m_proxy;
    // Each dump is switched on with a path prefix; the checks below open files named from it with
    // suffixes such as ".dat", ".info", ".yuv" and ".pcm".
    ASSERT_EQ(p.SetVideoBitDump((d + "/v").c_str(), 1, 0, 0), 0);
    ASSERT_EQ(p.SetAudioBitDump((d + "/a").c_str(), 1), 0);
    ASSERT_EQ(p.SetYuvDump((d + "/y").c_str(), 1, 100000), 0);
    ASSERT_EQ(p.SetPcmDump(1, (d + "/p").c_str()), 0) << p.GetLastError();
    ASSERT_EQ(p.VideoReEncode().SetDump((d + "/r").c_str(), 1, 0, 0), 0);

    Feed(s_clip, 1);
    const size_t n = s_clip.video.size();
    // Waits until the YUV callback has seen at least one picture per fed video frame and more than
    // 4800 PCM entries, and then for some re-encoded output, so every dump has data before it is
    // closed.
    ASSERT_TRUE(host.WaitFor([&] { return host.pictures.size() >= n && host.pcm.size() > 4800; }));
    ASSERT_TRUE(host.WaitFor([&] { return host.reencoded > 0; }));
    // Off closes (and so completes) every file.
    ASSERT_EQ(p.SetVideoBitDump(nullptr, 0, 0, 0), 0);
    ASSERT_EQ(p.SetAudioBitDump(nullptr, 0), 0);
    ASSERT_EQ(p.SetYuvDump(nullptr, 0, 0), 0);
    ASSERT_EQ(p.SetPcmDump(0, nullptr), 0);
    ASSERT_EQ(p.VideoReEncode().SetDump(nullptr, 0, 0, 0), 0);

    // Compressed input: the payloads back to back and the records as given.
    EXPECT_EQ(rig::ReadFile(d + "/v.dat"), Concat(s_clip.video, n));
    CDumpRawReader vr;
    ASSERT_TRUE(vr.Open((d + "/v.dat").c_str(), (d + "/v.info").c_str(), true));
    for (size_t i = 0; i < n; ++i) {
        tagRawData want = VideoRecord(s_clip.video[i], static_cast<u32>(i + 1), kW, kH);
        // Frame ids are expected to count from 1, and only the last record is expected with bit
        // 0x80 of its frame type set.
        if (i + 1 == n) want.video.m_byFrameType |= 0x80;
        tagRawData got{};
        ASSERT_EQ(vr.Next(&got), DUMPREAD_FRAME) << i;
        ExpectSameRaw(got, want, true);
    }
    EXPECT_EQ(FfprobeFrames("-f h264", d + "/v.dat"), static_cast<int>(n));
    size_t na = 0;
    while (na < s_clip.audio.size() && s_clip.audio[na].ptsMs <= s_clip.video.back().ptsMs) ++na;
    EXPECT_EQ(rig::ReadFile(d + "/a.dat"), Concat(s_clip.audio, na));
    // The second audio dump file must exist, and it must be empty.
    EXPECT_EQ(std::filesystem::file_size(d + "/a2.dat"), 0u);
    CDumpRawReader ar;
    ASSERT_TRUE(ar.Open((d + "/a.dat").c_str(), (d + "/a.info").c_str(), false));
    for (size_t i = 0; i < na; ++i) {
        tagRawData got{};
        ASSERT_EQ(ar.Next(&got), DUMPREAD_FRAME) << i;
        ExpectSameRaw(got, AudioRecord(s_clip.audio[i], static_cast<u32>(i + 1), 48000), false);
    }

    // Decoded pictures: as raw I420 what the YUV callback received.
    CDumpFrameReader yr;
    ASSERT_TRUE(yr.Open((d + "/y.yuv").c_str(), (d + "/y.info").c_str()));
    size_t pics = 0;
    {
        // Holds host.mu while host.pictures is indexed by each dumped picture's frame id.
        std::lock_guard lk(host.mu);
        __tVXFrameInfo f{};
        while (yr.Next(&f) == DUMPREAD_FRAME) {
            ++pics;
            EXPECT_EQ(f.m_dwFrameType, 112u);
            EXPECT_EQ(f.video.m_wWidth, kW);
            EXPECT_EQ(f.video.m_wHeight, kH);
            const auto& seen = host.pictures[f.m_dwFrameId];
            ASSERT_EQ(f.m_dwLength, seen.size()) << f.m_dwFrameId;
            EXPECT_EQ(std::memcmp(f.m_pData, seen.data(), seen.size()), 0) << f.m_dwFrameId;
        }
    }
    // Exactly one dumped picture per fed video frame.
    EXPECT_EQ(pics, n);
    // Read as raw yuv420p at 320x240, each frame takes 320*240*3/2 = 115200 bytes, so the count
    // ffprobe gives is the file size divided by that.
    EXPECT_EQ(FfprobeFrames("-f rawvideo -pixel_format yuv420p -video_size 320x240", d + "/y.yuv"),
              static_cast<int>(n));

    // Decoded sound, after decoding and after the gain step: sound records,
    // each with its bytes.
    for (const char* stage : {"/p-ad", "/p-adproc"}) {
        // Both stages are checked the same way. Every record is sound at 48000 Hz, the record
        // lengths add up to the .pcm file's size, and there are at least 4800*2 = 9600 bytes.
        CDumpFrameReader pr;
        ASSERT_TRUE(pr.Open((d + stage + ".pcm").c_str(), (d + stage + ".info").c_str()));
        u64 bytes = 0;
        __tVXFrameInfo f{};
        while (pr.Next(&f) == DUMPREAD_FRAME) {
            EXPECT_EQ(f.m_dwKind, u32{VXFRAME_KIND_AUDIO});
            EXPECT_EQ(f.audio.m_wSampleRate, 48000);
            bytes += f.m_dwLength;
        }
        EXPECT_EQ(bytes, std::filesystem::file_size(d + stage + ".pcm")) << stage;
        EXPECT_GE(bytes, 4800u * 2) << stage;
    }
    // The re-encoded video decodes as H.264.
    EXPECT_GT(FfprobeFrames("-f h264", d + "/r.dat"), 0);
}
