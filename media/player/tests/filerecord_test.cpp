// The local recorder over the MP4 writer, with ffmpeg-made H.264 and AAC
// frames; every file is read back by ffprobe (and ffmpeg for the sound).
#include "filerecord.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portframe.h"
#include "testing/media.h"
#include "vxmedia/mediatype.h"
#include "vxmfile/vxmtimer.h"
#include "zep/zepnode.h"

namespace {

// The clip made once per suite: video and audio as loaded from ffmpeg's files, and both merged by
// rig::Interleave, which the tests feed in that order.
struct TClip {
    std::vector<rig::TMediaFrame> video, audio, both;
};

TClip MakeClip(const std::string& dir, int rate, int channels, double seconds) {
    rig::TMediaParams p;
    p.seconds = seconds;
    p.sampleRate = rate;
    p.channels = channels;
    TClip c;
    // On failure the clip stays empty, so SetUp's assertion reports that ffmpeg made no media
    // instead of a test indexing into empty vectors.
    if (!rig::MakeMedia(dir, p)) return c;
    c.video = rig::LoadH264(dir + "/in.h264", p.fps);
    c.audio = rig::LoadAac(dir + "/in.aac", rate);
    c.both = rig::Interleave(c.video, c.audio);
    return c;
}

// A frame as a port hands it to the recorder; raw time stamps are the
// presentation times in ms plus a base.
tagRawData Raw(const rig::TMediaFrame& f, int rate, int channels, u64 base = 1000) {
    tagRawData d{};
    // The record points into f.data without copying, so the frame must outlive every use of the
    // record; the clip is static for this reason.
    d.m_pbyData = const_cast<u8*>(f.data.data());
    d.m_dwDataLen = static_cast<u32>(f.data.size());
    // The time stamp is the presentation time times 90; for example, 40 ms gives 3600.
    d.m_dwTimeStamp = f.ptsMs * 90;
    // With the default base, a frame at 40 ms gets raw time 1040; the follow-on tests shift or
    // lower the base to move time forward or back.
    d.m_qwRawTimeStamp = base + f.ptsMs;
    d.m_dwSSRC = 7;
    if (f.video) {
        d.m_dwMediaType = MEDIA_TYPE_H264;
        // Key frames are marked 0 and all others 1.
        d.video.m_byFrameType = f.key ? 0 : 1;
        // The size is fixed and not taken from the stream; ExpectWholeClip checks 320x240 in the
        // file, and the resize tests change only this field.
        d.video.m_wWidth = 320;
        d.video.m_wHeight = 240;
    } else {
        d.m_dwMediaType = MEDIA_TYPE_AACLC;
        // The rate goes into a u16; 48000, 44100 and 22050 all fit under 65536.
        d.audio.m_wChannels = static_cast<u16>(channels);
        d.audio.m_wSampleRate = static_cast<u16>(rate);
        d.audio.m_wBitsPerSample = 16;
    }
    return d;
}

bool Exists(const std::string& p) {
    struct stat st{};
    // stat returns 0 only when the path exists.
    return ::stat(p.c_str(), &st) == 0;
}

// Fields that ffprobe leaves out or reports as N/A stay 0; audio streams have width 0.
struct TProbeStream {
    std::string codec;
    int width = 0, height = 0, rate = 0, channels = 0, packets = 0;
};

// Streams of a file as ffprobe reads them, audio before video.
std::vector<TProbeStream> ProbeInFileOrder(const std::string& path);
// The stable sort orders by whether width is 0, so audio streams come first and file order holds
// within each group; for example, file order h264(320), aac(0) becomes aac, h264.
std::vector<TProbeStream> Probe(const std::string& path) {
    std::vector<TProbeStream> v = ProbeInFileOrder(path);
    std::stable_sort(v.begin(), v.end(), [](const TProbeStream& a, const TProbeStream& b) {
        return (a.width == 0) > (b.width == 0);
    });
    return v;
}
std::vector<TProbeStream> ProbeInFileOrder(const std::string& path) {
    // The stream entries come as key=value lines, one per field, with no section wrappers (nw=1).
    const std::string out = rig::Run("ffprobe -v error -count_packets -show_entries "
                                     "stream=codec_name,width,height,sample_rate,channels,nb_read_packets "
                                     "-of default=nw=1 '" + path + "'");
    std::vector<TProbeStream> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq), val = line.substr(eq + 1);
        // Each codec_name line opens a new entry, and the keys after it fill that entry.
        if (k == "codec_name") v.emplace_back(), v.back().codec = val;
        // Keys before any codec_name line, and N/A values, are skipped and leave the field at 0.
        if (v.empty() || val == "N/A") continue;
        // atoi gives 0 for text that is not a number.
        const int n = std::atoi(val.c_str());
        if (k == "width") v.back().width = n;
        if (k == "height") v.back().height = n;
        if (k == "sample_rate") v.back().rate = n;
        if (k == "channels") v.back().channels = n;
        if (k == "nb_read_packets") v.back().packets = n;
    }
    return v;
}

// Every stream's packet times strictly increase, and the first video packet
// is a key frame.
void ExpectOrderedPackets(const std::string& path) {
    const std::string out =
        rig::Run("ffprobe -v error -show_entries packet=stream_index,pts,flags -of csv=p=0 '" + path + "'");
    std::istringstream in(out);
    std::string line;
    // Up to 8 streams are tracked; the start value -1 lets a first pts of 0 pass the strictly
    // greater check.
    long long last[8];
    for (long long& l : last) l = -1;
    bool first[8] = {true, true, true, true, true, true, true, true};
    int n = 0;
    while (std::getline(in, line)) {
        int idx = 0;
        long long pts = 0;
        char flags[8] = {};
        // Lines that do not yield all three fields (for example a pts of N/A) or that have an
        // index outside 0..7 are skipped and not counted.
        if (std::sscanf(line.c_str(), "%d,%lld,%7s", &idx, &pts, flags) != 3 || idx < 0 || idx > 7) continue;
        EXPECT_GT(pts, last[idx]) << path << " stream " << idx;
        last[idx] = pts;
        // The key check applies only to a stream's first packet, and only when the second flag
        // character is '_'.
        if (first[idx] && flags[1] == '_') {
            EXPECT_EQ(flags[0], 'K') << path << " stream " << idx;
        }
        // The flag is cleared after the first packet whether or not it was checked.
        first[idx] = false;
        ++n;
    }
    // A file from which no packet line parsed fails here.
    EXPECT_GT(n, 0) << path;
}

class FileRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = rig::MakeTempDir("rec");
        // The clip is 3 s of 48 kHz mono, made once and shared read-only by every test of the
        // fixture.
        s_clip = MakeClip(s_dir, 48000, 1, 3);
        // As the library's start does: the platform (its memory serves the
        // ASF writer's packet lists), then the file timer and with it the
        // ASF library.
        s_bZep = ZepInit(FALSE, 0) == TRUE;
        // The timer starts only after Zep came up; SetUp then fails every test when either step
        // failed.
        s_bTimer = s_bZep && VxmTimerThreadStart() == TRUE;
    }
    static void TearDownTestSuite() {
        // Teardown runs in reverse order: the timer stops before ZepQuit.
        if (s_bTimer) VxmTimerThreadStop();
        if (s_bZep) ZepQuit();
        rig::Shell("rm -rf '" + s_dir + "'");
    }
    void SetUp() override {
        ASSERT_FALSE(s_clip.video.empty() || s_clip.audio.empty()) << "ffmpeg made no media";
        ASSERT_TRUE(s_bTimer) << "the file timer did not start";
    }
    static std::string Path(const std::string& name) { return s_dir + "/" + name; }
    // The file holds the whole clip: h264 of its size and aac 48 kHz mono,
    // every frame, in increasing time.
    static void ExpectWholeClip(const std::string& path) {
        // Probe puts audio first, so st[0] is the aac stream and st[1] the h264 stream.
        const auto st = Probe(path);
        ASSERT_EQ(st.size(), 2u);
        EXPECT_EQ(st[0].codec, "aac");
        EXPECT_EQ(st[0].rate, 48000);
        EXPECT_EQ(st[0].channels, 1);
        // The packet counts must equal the frames fed, so no frame may be dropped or merged.
        EXPECT_EQ(st[0].packets, static_cast<int>(s_clip.audio.size()));
        EXPECT_EQ(st[1].codec, "h264");
        EXPECT_EQ(st[1].width, 320);
        EXPECT_EQ(st[1].height, 240);
        EXPECT_EQ(st[1].packets, static_cast<int>(s_clip.video.size()));
        ExpectOrderedPackets(path);
    }

    static std::string s_dir;
    static TClip s_clip;
    // The two flags are inline; s_dir and s_clip are defined below the class.
    static inline bool s_bZep = false, s_bTimer = false;
};
std::string FileRecordTest::s_dir;
TClip FileRecordTest::s_clip;

TEST_F(FileRecordTest, RecordsEveryFrameOfH264AndAac) {
    TFileRecord rec;
    const std::string path = Path("all.mp4");
    // -1 means no size limit; TimeGoingBack names its -1 run "nolimit".
    ASSERT_EQ(rec.Init(path.c_str(), -1, 0), 0u);
    for (const auto& f : s_clip.both) {
        const tagRawData d = Raw(f, 48000, 1);
        // Flag 1 makes audio wait for video; the first interleaved frames can still be accepted
        // here because StreamsStartAtTheirFirstUsableFrame shows that waiting frames return 1024
        // and not 0.
        ASSERT_EQ(rec.InputFrame(&d, 1), 0u);
    }
    ASSERT_EQ(rec.Uninit(), 0u);
    ExpectWholeClip(path);
    // After Uninit, a second Uninit and any InputFrame, even with a null frame, return 2.
    EXPECT_EQ(rec.Uninit(), 2u);
    EXPECT_EQ(rec.InputFrame(nullptr, 1), 2u);
}

TEST_F(FileRecordTest, RecordsEveryFrameIntoAsf) {
    TFileRecord rec;
    const std::string path = Path("all.asf");
    ASSERT_EQ(rec.Init(path.c_str(), -1, 0), 0u);
    for (const auto& f : s_clip.both) {
        const tagRawData d = Raw(f, 48000, 1);
        ASSERT_EQ(rec.InputFrame(&d, 1), 0u);
    }
    ASSERT_EQ(rec.Uninit(), 0u);
    // The format name must be exactly "asf".
    EXPECT_EQ(rig::Run("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + path + "'"), "asf\n");
    ExpectWholeClip(path);
}

TEST_F(FileRecordTest, NameDecidesTheWriter) {
    struct Row {
        const char* name;
        u32 want;
        const char* format;  // ffprobe's name of the file written
    };
    const Row rows[] = {
        {"upper.MP4", 0, "mp4"}, {"sound.m4a", 0, "mp4"}, {"clip.flv", 1, ""}, {"clip.asf", 0, "asf"}};
    for (const Row& r : rows) {
        TFileRecord rec;
        const std::string path = Path(r.name);
        ASSERT_EQ(rec.Init(path.c_str(), -1, 0), r.want) << r.name;
        if (r.want) {
            EXPECT_FALSE(Exists(path)) << r.name;
            continue;
        }
        // A second Init on a recorder that is already open returns 2 and leaves the first one in
        // use.
        EXPECT_EQ(rec.Init(path.c_str(), -1, 0), 2u);
        for (size_t i = 0; i < 40; ++i) {
            // The first 40 interleaved frames, fed with flag 0 so that audio does not wait.
            const tagRawData d = Raw(s_clip.both[i], 48000, 1);
            ASSERT_EQ(rec.InputFrame(&d, 0), 0u) << r.name;
        }
        ASSERT_EQ(rec.Uninit(), 0u);
        // ffprobe reports the mp4 family as a list of names, so the test searches for the name and
        // does not compare equal.
        EXPECT_NE(rig::Run("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + path + "'")
                      .find(r.format),
                  std::string::npos)
            << r.name;
    }
    TFileRecord rec;
    // A bare extension, a null name and a 260-character name (256 'a' plus ".mp4") are all refused
    // with 1.
    EXPECT_EQ(rec.Init(".mp4", -1, 0), 1u);
    EXPECT_EQ(rec.Init(nullptr, -1, 0), 1u);
    EXPECT_EQ(rec.Init(std::string(256, 'a').append(".mp4").c_str(), -1, 0), 1u);
}

TEST_F(FileRecordTest, StreamsStartAtTheirFirstUsableFrame) {
    const rig::TMediaFrame* firstAudio = &s_clip.audio[0];
    const rig::TMediaFrame* key = &s_clip.video[0];
    const rig::TMediaFrame* delta = &s_clip.video[1];
    // The test depends on the clip opening with a key frame followed by a delta frame.
    ASSERT_TRUE(key->key);
    ASSERT_FALSE(delta->key);
    {
        // Audio waits for the video stream with 1, starts at once with 0,
        // never with any other value.
        TFileRecord rec;
        ASSERT_EQ(rec.Init(Path("wait.mp4").c_str(), -1, 0), 0u);
        tagRawData a = Raw(*firstAudio, 48000, 1);
        // Before any video has been written, audio with flag 1 is refused with 1024, and flag 2
        // gives the same result.
        EXPECT_EQ(rec.InputFrame(&a, 1), 1024u);
        EXPECT_EQ(rec.InputFrame(&a, 2), 1024u);
        const tagRawData d = Raw(*delta, 48000, 1);
        // A delta frame cannot start the video stream, so it is refused in the same way.
        EXPECT_EQ(rec.InputFrame(&d, 1), 1024u);  // not a key frame
        const tagRawData k = Raw(*key, 48000, 1);
        EXPECT_EQ(rec.InputFrame(&k, 1), 0u);
        // The same audio frame, 40 ms later in raw time, is accepted now that video has started.
        a.m_qwRawTimeStamp += 40;
        EXPECT_EQ(rec.InputFrame(&a, 1), 0u);
        EXPECT_EQ(rec.Uninit(), 0u);
        const auto st = Probe(Path("wait.mp4"));
        ASSERT_EQ(st.size(), 2u);
        // One packet per stream: none of the refused frames reached the file.
        EXPECT_EQ(st[0].packets, 1);
        EXPECT_EQ(st[1].packets, 1);
    }
    {
        TFileRecord rec;
        ASSERT_EQ(rec.Init(Path("at-once.mp4").c_str(), -1, 0), 0u);
        const tagRawData a = Raw(*firstAudio, 48000, 1);
        // With flag 0, audio alone starts the file, and no video stream is created.
        EXPECT_EQ(rec.InputFrame(&a, 0), 0u);
        EXPECT_EQ(rec.Uninit(), 0u);
        const auto st = Probe(Path("at-once.mp4"));
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].codec, "aac");
    }
}

TEST_F(FileRecordTest, RefusesFramesItCannotDescribe) {
    TFileRecord rec;
    ASSERT_EQ(rec.Init(Path("refuse.mp4").c_str(), -1, 0), 0u);
    u8 bytes[16] = {};
    struct Row {
        const char* what;
        u32 type, len, offset;
        u16 marker, number, channels;
        u32 want;
    };
    // Each row leaves the file empty; the first two rows return 1034 and the others return 1.
    const Row rows[] = {
        {"empty frame", MEDIA_TYPE_AACLC, 0, 0, 0, 0, 1, 1034},
        {"offset past the length", MEDIA_TYPE_AACLC, 16, 16, 0, 0, 1, 1034},
        {"program stream", MEDIA_TYPE_PS, 16, 0, 0, 0, 1, 1},
        {"audio stream 3", MEDIA_TYPE_AACLC, 16, 0, 240, 3, 1, 1},
        {"video without file codec", MEDIA_TYPE_H263PLUS, 16, 0, 0, 0, 0, 1},
        {"audio without file codec", MEDIA_TYPE_G7221, 16, 0, 0, 0, 1, 1},
        {"opus of 3 channels", MEDIA_TYPE_OPUS, 16, 0, 0, 0, 3, 1},
    };
    for (const Row& r : rows) {
        tagRawData d{};
        d.m_pbyData = bytes;
        d.m_dwMediaType = r.type;
        d.m_dwDataLen = r.len;
        // m_dwReserved carries the payload offset in this test.
        d.m_dwReserved = r.offset;
        // The audio fields are filled only for types that ClassifyMediaType puts in class 0.
        if (ClassifyMediaType(static_cast<u8>(r.type)) == 0) {
            d.audio.m_wChannels = r.channels;
            d.audio.m_wSampleRate = 48000;
            d.audio.m_awExtra[0] = r.marker;
            d.audio.m_awExtra[1] = r.number;
        }
        EXPECT_EQ(rec.InputFrame(&d, 0), r.want) << r.what;
    }
    EXPECT_EQ(rec.Uninit(), 0u);
    // Uninit on a file that received no frame deletes it.
    EXPECT_FALSE(Exists(Path("refuse.mp4")));  // nothing was added: the empty file is gone
}

TEST_F(FileRecordTest, UninitRightAfterInitDeletesTheFile) {
    TFileRecord rec;
    const std::string path = Path("empty.mp4");
    // Init creates the file at once, before any frame; the limit argument does not change this.
    ASSERT_EQ(rec.Init(path.c_str(), 1024, 0), 0u);
    EXPECT_TRUE(Exists(path));
    ASSERT_EQ(rec.Uninit(), 0u);
    EXPECT_FALSE(Exists(path));
}

// Feeds the clip over and over, its time going on, until limit frames went in.
struct TFeed {
    const TClip& clip;
    u64 base = 1000;
    size_t i = 0;
    const rig::TMediaFrame& Next(tagRawData* d) {
        // The index wraps around the interleaved clip, so the frames repeat without end.
        const rig::TMediaFrame& f = clip.both[i % clip.both.size()];
        const u64 loop = i / clip.both.size();
        *d = Raw(f, 48000, 1, base + loop * 4000);  // a loop is 3 s and a bit
        ++i;
        return f;
    }
};

TEST_F(FileRecordTest, SizeLimitStartsFollowOnFilesAtKeyFrames) {
    TFileRecord rec;
    const std::string base = Path("cam.mp4");
    ASSERT_EQ(rec.Init(base.c_str(), 1024, 0), 0u);
    // What each file should hold: it ends at the first video key frame after
    // 1,048,576 payload bytes.
    std::vector<int> videoPerFile(1, 0);
    u64 written = 0;
    TFeed feed{s_clip};
    while (videoPerFile.size() < 4) {
        tagRawData d{};
        const rig::TMediaFrame& f = feed.Next(&d);
        // This models the rule the recorder must follow: with limit 1024 (1024*1024 = 1,048,576
        // bytes), a new file starts at the first video key frame once the payload written reaches
        // that size.
        if (f.video && f.key && written >= 1048576) {
            videoPerFile.push_back(0);
            written = 0;
        }
        ASSERT_EQ(rec.InputFrame(&d, 1), 0u) << "frame " << feed.i;
        // Only payload bytes count toward the limit, not container overhead.
        written += d.m_dwDataLen;
        if (f.video) ++videoPerFile.back();
        // The loop stops right after the first frame of the fourth file, so cam-3.mp4 holds a
        // single key frame.
        if (videoPerFile.size() == 4) break;  // the first frame of cam-3.mp4
    }
    ASSERT_EQ(rec.Uninit(), 0u);
    // Follow-on names insert "-N" before the extension.
    const std::string names[] = {base, Path("cam-1.mp4"), Path("cam-2.mp4")};
    for (int k = 0; k < 3; ++k) {
        const auto st = Probe(names[k]);
        // Each full file holds both streams, and its video packet count must match the model.
        ASSERT_EQ(st.size(), 2u) << names[k];
        EXPECT_EQ(st[1].codec, "h264");
        EXPECT_EQ(st[1].packets, videoPerFile[static_cast<size_t>(k)]) << names[k];
        ExpectOrderedPackets(names[k]);
    }
    const auto last = Probe(Path("cam-3.mp4"));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].packets, 1);
    EXPECT_FALSE(Exists(Path("cam-4.mp4")));
}

TEST_F(FileRecordTest, TimeGoingBackStartsAFollowOnFile) {
    for (i32 limit : {1024, -1}) {
        TFileRecord rec;
        const std::string tag = limit > 0 ? "back" : "back-nolimit";
        ASSERT_EQ(rec.Init(Path(tag + ".mp4").c_str(), limit, 0), 0u);
        for (size_t i = 0; i < 60; ++i) {
            // The first 60 frames with base 5000.
            const tagRawData d = Raw(s_clip.both[i], 48000, 1, 5000);
            ASSERT_EQ(rec.InputFrame(&d, 1), 0u);
        }
        // The clip again, its raw time stamps now below the streams' first ones.
        for (size_t i = 0; i < 60; ++i) {
            // With base 1000 the same frames are 4000 ms earlier; for example, pts 0 falls from
            // raw 5000 to raw 1000.
            const tagRawData d = Raw(s_clip.both[i], 48000, 1, 1000);
            ASSERT_EQ(rec.InputFrame(&d, 1), 0u) << tag << " frame " << i;
        }
        ASSERT_EQ(rec.Uninit(), 0u);
        for (const std::string& n : {tag + ".mp4", tag + "-1.mp4"}) {
            const auto st = Probe(Path(n));
            ASSERT_EQ(st.size(), 2u) << n;
            // Each file, the original and -1, holds exactly one pass of 60 frames, counting both
            // streams.
            EXPECT_EQ(st[0].packets + st[1].packets, 60) << n;
            ExpectOrderedPackets(Path(n));
        }
    }
}

// Without a size limit, a new picture size ends the file and the recording
// goes on in a follow-on file with the new size.
TEST_F(FileRecordTest, PictureSizeChangeWithoutLimitStartsAFollowOnFile) {
    TFileRecord rec;
    ASSERT_EQ(rec.Init(Path("resize.mp4").c_str(), -1, 0), 0u);
    for (size_t i = 0; i < s_clip.video.size(); ++i) {
        // Only video frames are fed.
        tagRawData d = Raw(s_clip.video[i], 48000, 1);
        // Frames 30 and later claim width 640, so the first file must end after 30 frames.
        if (i >= 30) d.video.m_wWidth = 640;  // from the second key frame on
        ASSERT_EQ(rec.InputFrame(&d, 1), 0u) << "frame " << i;
    }
    ASSERT_EQ(rec.Uninit(), 0u);
    ASSERT_EQ(Probe(Path("resize.mp4")).size(), 1u);
    EXPECT_EQ(Probe(Path("resize.mp4"))[0].packets, 30);
    ASSERT_EQ(Probe(Path("resize-1.mp4")).size(), 1u);
    // The follow-on file holds every frame from index 30 on.
    EXPECT_EQ(Probe(Path("resize-1.mp4"))[0].packets, static_cast<int>(s_clip.video.size()) - 30);
}

TEST_F(FileRecordTest, FollowOnNameThatDoesNotFitEndsTheRecording) {
    // 255 characters: the first follow-on name would need 257.
    std::string name = s_dir + "/";
    // The fill is 255 minus the directory prefix minus 4 for ".mp4", so adding "-1" would make the
    // name 257 characters.
    name.append(255 - name.size() - 4, 'n').append(".mp4");
    ASSERT_EQ(name.size(), 255u);
    TFileRecord rec;
    ASSERT_EQ(rec.Init(name.c_str(), -1, 0), 0u);
    tagRawData d = Raw(s_clip.video[0], 48000, 1);
    // At the original size, the first key frame is written.
    ASSERT_EQ(rec.InputFrame(&d, 1), 0u);
    d.video.m_wWidth = 640;
    // The size change needs a follow-on file whose name does not fit, so InputFrame returns 1.
    EXPECT_EQ(rec.InputFrame(&d, 1), 1u);
    EXPECT_EQ(rec.InputFrame(&d, 1), 1u);  // no writer until Uninit
    // Uninit still succeeds, and the first file keeps its one frame.
    EXPECT_EQ(rec.Uninit(), 0u);
    EXPECT_EQ(Probe(name).size(), 1u);
}

// The frequency of a mono 16-bit PCM tone: its crossings of zero (with
// hysteresis, so that coding noise counts none) between the first and the
// last one, so that the coder's silent start and end do not count.
double ToneHz(const std::vector<u8>& pcm, int rate) {
    const size_t n = pcm.size() / 2;
    int crossings = 0, side = 0;
    size_t first = 0, last = 0;
    for (size_t i = 0; i < n; ++i) {
        // Samples are little-endian 16-bit: the low byte comes first.
        const int16_t s = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        // Above 1000 counts as positive and below -1000 as negative; values in between keep the
        // last side, so noise near zero never flips it.
        const int now = s > 1000 ? 1 : s < -1000 ? -1 : side;
        // A change is counted only once a side has been set, so the first excursion past the
        // threshold is not counted.
        if (side && now != side) {
            if (!crossings) first = i;
            last = i;
            ++crossings;
        }
        side = now;
    }
    // There are two crossings per period; for example, 89 crossings over 4800 samples at 48000 Hz
    // give 88 half periods, or 44 periods in 0.1 s, which is 440 Hz. Fewer than 2 crossings give
    // 0.
    return crossings > 1 ? (crossings - 1) / 2.0 * rate / static_cast<double>(last - first) : 0;
}

// AAC at rates and channel counts the usual table lacks is described as it is.
TEST(FileRecordAac, OtherRatesAndChannelsKeepTheirFormat) {
    const std::string dir = rig::MakeTempDir("recaac");
    struct Row {
        int rate, channels;
    };
    // The rows are 44.1 kHz stereo and 22.05 kHz mono, each in its own subdirectory.
    for (const Row r : {Row{44100, 2}, Row{22050, 1}}) {
        const std::string sub = dir + "/" + std::to_string(r.rate);
        ASSERT_EQ(rig::Shell("mkdir -p " + sub), 0);
        const TClip c = MakeClip(sub, r.rate, r.channels, 1);
        ASSERT_FALSE(c.audio.empty());
        TFileRecord rec;
        const std::string path = sub + "/sound.m4a";
        ASSERT_EQ(rec.Init(path.c_str(), -1, 0), 0u);
        for (const auto& f : c.audio) {
            const tagRawData d = Raw(f, r.rate, r.channels);
            // Flag 0, because there is no video for the audio to wait for.
            ASSERT_EQ(rec.InputFrame(&d, 0), 0u);
        }
        ASSERT_EQ(rec.Uninit(), 0u);
        const auto st = Probe(path);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].rate, r.rate);
        EXPECT_EQ(st[0].channels, r.channels);
        const std::string pcmPath = sub + "/sound.pcm";
        // ffmpeg decodes and downmixes to mono s16le, which is the form ToneHz reads.
        ASSERT_EQ(rig::Shell("ffmpeg -nostdin -v error -y -i '" + path + "' -ac 1 -f s16le '" + pcmPath + "'"), 0);
        // The decoded tone must be within 5 Hz of 440 at each rate.
        EXPECT_NEAR(ToneHz(rig::ReadFile(pcmPath), r.rate), 440.0, 5.0) << r.rate;
    }
    rig::Shell("rm -rf '" + dir + "'");
}

}  // namespace
