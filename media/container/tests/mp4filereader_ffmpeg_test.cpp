// The MP4 file reader over files that ffmpeg makes and over the writer's own
// recordings, checked against ffmpeg and ffprobe: decoded frames, NAL units,
// time stamps and stream descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mp4readfile.h"
#include "testing/media.h"
#include "vxmfile/vxmmp4writer.h"

using namespace mp4test;

namespace {

// Holds the files ffmpeg makes for these tests, the Annex B streams the reader delivers and the
// writer's recording.
CTempDir g_fileReaderFfDir;

std::string Sh(const std::string& cmd, int* pStatus = nullptr) { return rig::Run(cmd, pStatus); }

// The md5 column of ffmpeg's framemd5 output.
std::vector<std::string> FrameMd5(const std::string& input) {
    std::vector<std::string> out;
    // Only the first input's video is mapped, and stderr is discarded, so only framemd5 lines are
    // parsed.
    std::istringstream in(Sh("ffmpeg -nostdin -v error " + input + " -map 0:v -f framemd5 - 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// Annex B split into units, trailing zero bytes dropped.
std::vector<Bytes> NalUnits(const Bytes& b) {
    std::vector<Bytes> units;
    // start stays npos until the first start code, so bytes before it never form a unit.
    size_t i = 0, start = std::string::npos;
    auto close = [&](size_t end) {
        if (start == std::string::npos) return;
        while (end > start && b[end - 1] == 0) --end;
        units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(end));
    };
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            close(i);
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    close(b.size());
    return units;
}

// ffprobe's packet times of one stream type, in decode order.
std::vector<long long> PacketPts(const std::string& path, const char* sel) {
    std::vector<long long> out;
    std::istringstream in(
        Sh(std::string("ffprobe -v error -select_streams ") + sel + " -show_entries packet=pts -of csv=p=0 " + path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(std::stoll(line));
    return out;
}

struct TRead {
    std::vector<TFrame> video, audio;
    Bytes annexB;  // the video frames one after the other
    Bytes aconfig;
    TVxmStreamProperty vprop{}, aprop{};
    u16 streams = 0;
    // mark starts at 9, a value no test expects, so a GetCprtMark that leaves it unset is caught.
    u32 mark = 9;
    // Keeps the code PullAll reports when pulling ends.
    u16 last = 0;
};

TRead ReadAll(const std::string& path) {
    TRead r;
    CVxmMp4FileReader reader;
    EXPECT_EQ(reader.Open(path.c_str(), nullptr, nullptr, 0), VXM_OK) << path;
    EXPECT_EQ(reader.GetStreamCount(&r.streams), VXM_OK);
    EXPECT_EQ(reader.GetCprtMark(&r.mark), VXM_OK);
    for (u8 i = 0; i < r.streams; ++i) {
        TVxmStreamProperty t{};
        // The audio description copies its codec data into this buffer; only an audio stream's
        // bytes are kept, m_wCodecDataSize of them.
        u8 config[4096] = {};
        t.m_tAudio.m_pbyCodecData = config;
        EXPECT_EQ(reader.GetStreamProperty(i, &t), VXM_OK);
        if (t.m_wStreamType == VXM_STREAM_AUDIO) r.aconfig.assign(config, config + t.m_tAudio.m_wCodecDataSize);
        (t.m_wStreamType == VXM_STREAM_VIDEO ? r.vprop : r.aprop) = t;
    }
    EXPECT_EQ(reader.SetStartPosition(0, 0, 0), VXM_OK);
    for (TFrame& f : PullAll(reader, &r.last)) {
        // When there is no video stream, vprop stays zeroed, and the stream-number test keeps
        // every frame out of the video list.
        const bool bVideo = r.vprop.m_byStreamNumber && f.stream == r.vprop.m_byStreamNumber;
        if (bVideo) r.annexB.insert(r.annexB.end(), f.data.begin(), f.data.end());
        (bVideo ? r.video : r.audio).push_back(std::move(f));
    }
    return r;
}

// Checks the video against the file's own: decoded frames, and the units
// other than parameter sets against ffmpeg's Annex B form.
void CheckVideo(const std::string& mp4, const TRead& r, bool bHevc) {
    const std::string es = mp4 + (bHevc ? ".hevc" : ".h264");
    // The delivered units are written as a raw stream so that ffmpeg can decode them without the
    // MP4 around them.
    WriteFile(es, r.annexB);
    const auto want = FrameMd5("-i " + mp4);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(FrameMd5(std::string("-f ") + (bHevc ? "hevc" : "h264") + " -i " + es), want);
    const std::string ref = mp4 + ".ref";
    int st = 1;
    // ffmpeg's own Annex B form of the same track, produced by the mp4toannexb bitstream filter.
    Sh("ffmpeg -nostdin -v error -y -i " + mp4 + " -map 0:v -c:v copy -bsf:v " +
           (bHevc ? "hevc_mp4toannexb -f hevc " : "h264_mp4toannexb -f h264 ") + ref,
       &st);
    ASSERT_EQ(st, 0);
    auto strip = [bHevc](std::vector<Bytes> units) {
        std::vector<Bytes> out;
        for (Bytes& u : units) {
            // An HEVC type is bits 1 to 6 of the first byte, so 0x40 gives 32; an H.264 type is
            // the low five bits, so 0x67 gives 7. Parameter sets (HEVC 32 to 34, H.264 7 and 8)
            // are left out of the comparison.
            const u32 type = bHevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
            const bool bSets = bHevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
            if (!bSets) out.push_back(std::move(u));
        }
        return out;
    };
    const auto mine = strip(NalUnits(r.annexB));
    const auto theirs = strip(NalUnits(ReadFile(ref)));
    EXPECT_EQ(mine.size(), theirs.size());
    EXPECT_TRUE(mine == theirs);
}

// Times against ffprobe's: from the first packet on, in ms.
// Every frame from the first delivered one on, each once.
void CheckTimes(const std::vector<TFrame>& frames, const std::vector<long long>& pts, long long origin, u32 scale,
                long long tolerance) {
    ASSERT_FALSE(frames.empty());
    // Frames before the first delivered id are not expected, so the count must equal the packets
    // from that index on.
    const u32 first = frames[0].id;
    ASSERT_EQ(frames.size(), pts.size() - first);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, first + i);
        // A time before the start (AAC's priming frame) is delivered at 0.
        const long long want = std::max(0LL, (pts[first + i] - origin) * 1000 / scale);
        EXPECT_LE(std::llabs(static_cast<long long>(frames[i].ms) - want), tolerance) << "frame " << i;
    }
}

class Mp4FfmpegRead : public testing::Test {
protected:
    static bool Make(const std::string& args, const std::string& out) {
        // st starts nonzero, so only a status of 0 reported by Run counts as success.
        int st = 1;
        Sh("ffmpeg -nostdin -v error -y " + args + " " + out + " 2>&1", &st);
        return st == 0;
    }
};

TEST_F(Mp4FfmpegRead, H264WithBFramesAndAac) {
    const std::string f = g_fileReaderFfDir / "avc.mp4";
    // This makes 2 s at 25 fps with a GOP of 25, so 50 video frames and keyframes at 0 and 25,
    // hence the two keys counted at the end.
    ASSERT_TRUE(Make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
                     "-c:v libx264 -preset ultrafast -bf 2 -g 25 -c:a aac -ac 2",
                     f));
    const TRead r = ReadAll(f);
    EXPECT_EQ(r.streams, 2);
    EXPECT_EQ(r.mark, 0u);
    EXPECT_EQ(r.last, VXM_OK);
    EXPECT_EQ(r.vprop.m_tVideo.m_dwCompression, VxmFourCC("VXH4"));
    EXPECT_EQ(r.vprop.m_tVideo.m_dwImageWidth, 320u);
    EXPECT_EQ(r.vprop.m_tVideo.m_dwImageHeight, 240u);
    EXPECT_EQ(r.aprop.m_tAudio.m_wFormatTag, 41222);
    EXPECT_EQ(r.aprop.m_tAudio.m_dwSamplesPerSec, 48000u);
    EXPECT_EQ(r.aprop.m_tAudio.m_wChannels, 2);
    EXPECT_EQ(r.aprop.m_tAudio.m_wCodecDataSize, r.aconfig.size());
    ASSERT_GE(r.aconfig.size(), 2u);
    EXPECT_EQ(r.aconfig[0], 0x11);  // AAC-LC at 48 kHz, two channels
    // The bits 00010, 0011 and 0010 give object type 2, frequency index 3 and channel
    // configuration 2.
    EXPECT_EQ(r.aconfig[1], 0x90);
    CheckVideo(f, r, false);
    // Video times are presentation times, the edit list's start taken off as
    // ffprobe does; every audio frame is delivered, from the first.
    CheckTimes(r.video, PacketPts(f, "v"), 0, 12800, 0);
    const auto apts = PacketPts(f, "a");
    ASSERT_FALSE(apts.empty());
    ASSERT_FALSE(r.audio.empty());
    // The first audio frame delivered has id 0, so no audio frame is skipped.
    EXPECT_EQ(r.audio[0].id, 0u);
    CheckTimes(r.audio, apts, 0, 48000, 1);
    int keys = 0;
    for (const TFrame& v : r.video) keys += v.key;
    EXPECT_EQ(keys, 2);
}

// Audio descriptions come from the decoder configuration, not from the
// sample entry's fixed fields.
TEST_F(Mp4FfmpegRead, AudioFromTheDecoderConfiguration) {
    struct TCase {
        const char* name;
        const char* args;
        u16 tag;
        u32 rate;
        u16 channels;
    } cases[] = {
        {"mono AAC", "-f lavfi -i sine=sample_rate=48000 -t 0.5 -ac 1 -c:a aac", 41222, 48000, 1},
        {"96 kHz AAC", "-f lavfi -i sine=sample_rate=96000 -t 0.5 -ac 2 -c:a aac", 41222, 96000, 2},
        {"MP3", "-f lavfi -i sine=sample_rate=44100 -t 0.5 -ac 2 -c:a libmp3lame", 85, 44100, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, since Make passes -y.
        const std::string f = g_fileReaderFfDir / "audio.mp4";
        ASSERT_TRUE(Make(c.args, f));
        const TRead r = ReadAll(f);
        EXPECT_EQ(r.aprop.m_tAudio.m_wFormatTag, c.tag);
        EXPECT_EQ(r.aprop.m_tAudio.m_dwSamplesPerSec, c.rate);
        EXPECT_EQ(r.aprop.m_tAudio.m_wChannels, c.channels);
        // One frame is delivered per packet ffprobe reports.
        EXPECT_EQ(r.audio.size(), PacketPts(f, "a").size());
        EXPECT_EQ(r.last, VXM_OK);
    }
}

// hvc1 and avc3 entries hold the same configuration records as hev1 and
// avc1; a fragmented file, whose samples the reader does not reach, is
// refused.
TEST_F(Mp4FfmpegRead, OtherEntryNamesAndFragments) {
    const std::string hvc1 = g_fileReaderFfDir / "hvc1.mp4";
    ASSERT_TRUE(Make("-f lavfi -i testsrc2=size=192x128:rate=25 -t 0.5 -c:v libx265 -preset ultrafast "
                     "-x265-params log-level=error:pools=1:frame-threads=1:bframes=0 -tag:v hvc1",
                     hvc1));
    const TRead h = ReadAll(hvc1);
    EXPECT_EQ(h.vprop.m_tVideo.m_dwCompression, VxmFourCC("VXH5"));
    CheckVideo(hvc1, h, true);
    const std::string avc3 = g_fileReaderFfDir / "avc3.mp4";
    ASSERT_TRUE(Make("-f lavfi -i testsrc2=size=192x128:rate=25 -t 0.5 -c:v libx264 -preset ultrafast -bf 0 -tag:v avc3",
                     avc3));
    const TRead a = ReadAll(avc3);
    EXPECT_EQ(a.vprop.m_tVideo.m_dwCompression, VxmFourCC("VXH4"));
    CheckVideo(avc3, a, false);

    const std::string frag = g_fileReaderFfDir / "frag.mp4";
    ASSERT_TRUE(Make("-f lavfi -i testsrc2=size=192x128:rate=25 -t 0.5 -c:v libx264 -preset ultrafast "
                     "-movflags frag_keyframe+empty_moov",
                     frag));
    CVxmMp4FileReader reader;
    EXPECT_EQ(reader.Open(frag.c_str(), nullptr, nullptr, 0), MP4_READ_ERR_FORMAT);
}

// The file information leaves what an MP4 file does not say as the caller
// set it.
TEST_F(Mp4FfmpegRead, FileInfoKeepsTheCallersOtherFields) {
    const std::string f = g_fileReaderFfDir / "info.mp4";
    ASSERT_TRUE(Make("-f lavfi -i testsrc2=size=192x128:rate=25 -t 0.4 -c:v libx264 -preset ultrafast -bf 0", f));
    CVxmMp4FileReader reader;
    ASSERT_EQ(reader.Open(f.c_str(), nullptr, nullptr, 0), VXM_OK);
    TVxmFileInfo t{};
    // These fields are preset to values an MP4 file does not give. The count and the stream counts
    // are preset as well, to show that they are overwritten.
    t.m_qwPreroll = 1234;
    t.m_dwFlags = 5;
    t.m_dwMinPacketSize = 77;
    t.m_qwCount = 999;
    t.m_wAudioStreams = 9;
    ASSERT_EQ(reader.GetFileInfo(&t), VXM_OK);
    EXPECT_EQ(t.m_qwPreroll, 1234u);
    EXPECT_EQ(t.m_dwFlags, 5u);
    EXPECT_EQ(t.m_dwMinPacketSize, 77u);
    // 0.4 s at 25 fps is 10 frames.
    EXPECT_EQ(t.m_qwCount, 10u);
    EXPECT_EQ(t.m_wVideoStreams, 1);
    EXPECT_EQ(t.m_wAudioStreams, 0);
    EXPECT_GT(t.m_dwMaxPacketSize, 0u);
}

TEST_F(Mp4FfmpegRead, Hev1H265) {
    const std::string f = g_fileReaderFfDir / "hevc.mp4";
    ASSERT_TRUE(Make("-f lavfi -i testsrc2=size=192x128:rate=25 -t 1 -c:v libx265 -preset ultrafast "
                     "-x265-params log-level=error:pools=1:frame-threads=1 -g 12 -tag:v hev1",
                     f));
    const TRead r = ReadAll(f);
    EXPECT_EQ(r.streams, 1);
    EXPECT_EQ(r.vprop.m_tVideo.m_dwCompression, VxmFourCC("VXH5"));
    EXPECT_EQ(r.vprop.m_tVideo.m_dwEncodedWidth, 192u);
    EXPECT_EQ(r.vprop.m_tVideo.m_dwEncodedHeight, 128u);
    CheckVideo(f, r, true);
    const std::string tb = Sh("ffprobe -v error -show_entries stream=time_base -of csv=p=0 " + f);
    // The stream's time base comes as a fraction, and the number after '/' is the ticks per
    // second.
    CheckTimes(r.video, PacketPts(f, "v"), 0, static_cast<u32>(std::stoul(tb.substr(tb.find('/') + 1))), 1);
}

TEST_F(Mp4FfmpegRead, Opus) {
    const std::string f = g_fileReaderFfDir / "opus.mp4";
    ASSERT_TRUE(Make("-f lavfi -i sine=sample_rate=48000 -t 1 -ac 2 -c:a libopus", f));
    const TRead r = ReadAll(f);
    EXPECT_EQ(r.streams, 1);
    EXPECT_EQ(r.aprop.m_tAudio.m_wFormatTag, 240);
    EXPECT_EQ(r.aprop.m_tAudio.m_dwSamplesPerSec, 48000u);
    EXPECT_EQ(r.aprop.m_tAudio.m_wChannels, 2);
    const auto pts = PacketPts(f, "a");
    ASSERT_FALSE(pts.empty());
    CheckTimes(r.audio, pts, 0, 48000, 1);  // the pre-skip taken off as ffprobe does
}

TEST_F(Mp4FfmpegRead, TheWritersOwnRecording) {
    const std::string dir = g_fileReaderFfDir / "media";
    std::filesystem::create_directories(dir);
    rig::TMediaParams p;
    p.seconds = 2;
    p.fps = 25;
    p.gop = 25;
    // MakeMedia writes in.h264 and in.aac into dir; only the video frames are recorded, as stream
    // 2.
    ASSERT_TRUE(rig::MakeMedia(dir, p));
    const auto frames = rig::Interleave(rig::LoadH264(dir + "/in.h264", p.fps), rig::LoadAac(dir + "/in.aac", 48000));
    const std::string f = g_fileReaderFfDir / "rec.mp4";
    {
        CVxmMp4FileWriter w;
        ASSERT_EQ(w.Open(f.c_str(), nullptr, 0), VXM_OK);
        TVxmStreamProperty v = mp4test::H264Stream320x240(2);
        ASSERT_EQ(w.AddStream(&v), VXM_OK);
        for (const auto& fr : frames) {
            if (!fr.video) continue;
            ASSERT_EQ(w.WriteSample(2, fr.data.data(), static_cast<u32>(fr.data.size()), fr.key, fr.ptsMs, 0, nullptr),
                      VXM_OK);
        }
        ASSERT_EQ(w.EndWriting(), VXM_OK);
        ASSERT_EQ(w.Close(), VXM_OK);
    }
    const TRead r = ReadAll(f);
    // The writer's own file reports mark 1, where ffmpeg's files report 0.
    EXPECT_EQ(r.mark, 1u);
    EXPECT_EQ(r.vprop.m_tVideo.m_dwCompression, VxmFourCC("VXH4"));
    EXPECT_EQ(r.vprop.m_byStreamNumber, 2);
    std::vector<const rig::TMediaFrame*> video;
    for (const auto& fr : frames)
        if (fr.video) video.push_back(&fr);
    ASSERT_EQ(r.video.size(), video.size());
    for (size_t i = 0; i < video.size(); ++i) {
        // Times and key flags must come back exactly as written.
        EXPECT_EQ(r.video[i].ms, video[i]->ptsMs) << i;
        EXPECT_EQ(r.video[i].key, video[i]->key) << i;
    }
    const std::string es = g_fileReaderFfDir / "rec.h264";
    WriteFile(es, r.annexB);
    // The delivered stream must decode to the same pictures as the source stream.
    EXPECT_EQ(FrameMd5("-f h264 -i " + es), FrameMd5("-f h264 -i " + dir + "/in.h264"));
}

}  // namespace
