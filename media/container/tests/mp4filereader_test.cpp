// The MP4 file reader over small hand-made files: seeking, track order and
// edit lists, key frames, parameter sets and start codes, damaged samples,
// and tracks refused for their broken tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mp4readfile.h"
#include "testing/zeprig.h"

using namespace mp4test;

namespace {

// Scratch directory shared by every test in this file; each `Open` call writes a new numbered file
// into it.
CTempDir g_fileReaderDir;

const Bytes kSps = {0x67, 1, 2, 3};
const Bytes kPps = {0x68, 4};
// The SPS and PPS, each behind a four-byte start code; this is what the reader is expected to put
// in front of a key frame that lacks its own sets.
const Bytes kSets = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4};

// Ten video samples of 100 ms, key frames 1 and 6 (from 1), then twenty
// audio samples of 50 ms.
TTrackPlan Video(u32 n = 10) {
    TTrackPlan t;
    t.config = AvcC(kSps, kPps);
    for (u32 i = 0; i < n; ++i) {
        // Samples 0 and 5 (counted from 0) start with 0x65 and the rest with 0x41, matching the
        // key list below; the second byte is the sample index, so every frame can be identified in
        // the reader's output.
        t.samples.push_back(Units({{static_cast<u8>(i % 5 ? 0x41 : 0x65), static_cast<u8>(i)}}));
        t.deltas.push_back(100);
    }
    // Counted from 1, so these mark samples 0 and 5, which start at 0 ms and 500 ms.
    t.keys = {1, 6};
    return t;
}
// Each delta of 2400 ticks at a timescale of 48000 is 50 ms, so twenty samples span one second,
// the same as the ten video samples.
TTrackPlan Audio(u32 n = 20) {
    TTrackPlan t;
    t.entry = "mp4a";
    t.video = false;
    t.id = 2;
    t.timescale = 48000;
    // With no sync table every audio sample is reported as a key frame (see
    // TimesKeyFlagsAndEditList).
    t.hasStss = false;
    t.config = {0x11, 0x90};
    for (u32 i = 0; i < n; ++i) {
        t.samples.push_back({0xA0, static_cast<u8>(i)});
        t.deltas.push_back(2400);
    }
    return t;
}

// Builds the reader's expected output: each unit behind a four-byte start code, in order; an empty
// list gives empty bytes.
Bytes Annex(std::initializer_list<Bytes> units) {
    Bytes b;
    for (const Bytes& u : units) {
        b.insert(b.end(), {0, 0, 0, 1});
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}

class Mp4FileReader : public testing::Test {
protected:
    void SetUp() override { rig.Up(false); }
    void TearDown() override {
        // The reader is released before the rig is taken down.
        m_pReader.reset();
        rig.Down();
    }
    // Opens the bytes as a file; pull delivery from dwMs.
    CVxmMp4FileReader& Open(const Bytes& b, u32 dwMs = 0) {
        // The counter gives each call a fresh name (f1.mp4, f2.mp4, ...), so a second `Open` in
        // one test does not overwrite a file an earlier reader was opened on.
        const std::string path = g_fileReaderDir / ("f" + std::to_string(++m_nFile) + ".mp4");
        WriteFile(path, b);
        m_pReader = std::make_unique<CVxmMp4FileReader>();
        // EXPECT rather than ASSERT, because this returns a reference; a failed open is reported
        // and the test's later checks then fail on their own.
        EXPECT_EQ(m_pReader->Open(path.c_str(), nullptr, nullptr, 0), VXM_OK);
        EXPECT_EQ(m_pReader->SetStartPosition(dwMs, 0, 0), VXM_OK);
        return *m_pReader;
    }
    u16 Streams() {
        // Starts at 0xFFFF so that a call which never writes the count shows up as a mismatch
        // instead of passing by chance.
        u16 n = 0xFFFF;
        EXPECT_EQ(m_pReader->GetStreamCount(&n), VXM_OK);
        return n;
    }

    ZepRig rig;
    std::unique_ptr<CVxmMp4FileReader> m_pReader;
    int m_nFile = 0;
};

TEST_F(Mp4FileReader, SeekLandsOnKeyFramesAndTheAudioFollows) {
    struct {
        u32 ms;
        bool audioFirst;  // the audio track comes first in the file
        std::vector<std::pair<u8, u32>> first;  // (stream, frame id) of the first frames
    } cases[] = {
        {0, false, {{2, 0}, {1, 0}, {1, 1}, {2, 1}}},
        {5000, false, {{2, 0}, {1, 0}}},           // past the end: from the start
        {750, false, {{2, 5}, {1, 10}, {1, 11}}},  // video from key frame 6 (500 ms), audio from 500 ms
        {499, false, {{2, 0}, {1, 0}}},
        {500, false, {{2, 5}, {1, 10}}},
        {750, true, {{1, 10}, {2, 5}, {1, 11}}},   // equal times: the track first in the file first
    };
    // Stream numbers come out as 2 for video and 1 for audio here, so {2, 0} is video sample 0 and
    // {1, 10} is audio sample 10 (at 500 ms).
    for (auto& c : cases) {
        std::vector<TTrackPlan> tracks = {Video(), Audio()};
        // Puts the audio track first in the file, which decides the order of frames with equal
        // times.
        if (c.audioFirst) std::swap(tracks[0], tracks[1]);
        auto frames = PullAll(Open(MakeMp4(tracks), c.ms));
        ASSERT_GE(frames.size(), c.first.size()) << c.ms;
        for (size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(frames[i].stream, c.first[i].first) << c.ms << " frame " << i;
            EXPECT_EQ(frames[i].id, c.first[i].second) << c.ms << " frame " << i;
        }
        // Time order throughout, and every remaining sample delivered once.
        for (size_t i = 1; i < frames.size(); ++i) EXPECT_LE(frames[i - 1].ms, frames[i].ms) << c.ms;
        // Video sample where delivery starts: a start in [500, 1000) falls back to key frame 6
        // (index 5); 499 falls back to key frame 1, and 5000 lies past the end and restarts at 0.
        const u32 video0 = c.ms >= 500 && c.ms < 1000 ? 5 : 0;
        // Audio restarts at the video's time, and 500 ms is ten 50 ms samples (2 × video0); at 750
        // that leaves 5 + 10 = 15 frames, at 0 it leaves 30.
        EXPECT_EQ(frames.size(), (10 - video0) + (20 - 2 * video0)) << c.ms;
    }
}

TEST_F(Mp4FileReader, TimesKeyFlagsAndEditList) {
    TTrackPlan audio = Audio(4);
    // An empty edit of 2000 ms pushes every audio time back by two seconds, so all three video
    // frames (0–200 ms) come out before the first audio frame.
    audio.elstEmpty = 2000;  // the audio starts 2 s late
    auto frames = PullAll(Open(MakeMp4({Video(3), audio})));
    ASSERT_EQ(frames.size(), 7u);
    // Columns are stream, sample id, key flag (1 = key) and time in ms; only video sample 0 is a
    // key, because key frame 6 lies beyond Video(3).
    const u32 want[][4] = {{2, 0, 1, 0}, {2, 1, 0, 100}, {2, 2, 0, 200}, {1, 0, 1, 2000},
                           {1, 1, 1, 2050}, {1, 2, 1, 2100}, {1, 3, 1, 2150}};
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].stream, want[i][0]) << i;
        EXPECT_EQ(frames[i].id, want[i][1]) << i;
        EXPECT_EQ(frames[i].key, want[i][2] == 1) << i;  // audio without stss: every sample a key
        EXPECT_EQ(frames[i].ms, want[i][3]) << i;
    }
}

TEST_F(Mp4FileReader, ADisabledTrackIsNotListed) {
    TTrackPlan video = Video();
    // Flags 6 leave out the low tkhd flag bit, the enabled bit in ISO BMFF, so only the audio
    // track is listed and it becomes stream index 0.
    video.flags = 6;
    CVxmMp4FileReader& r = Open(MakeMp4({video, Audio()}));
    EXPECT_EQ(Streams(), 1);
    u16 type = 9;
    // The 9s are sentinels that the call must overwrite; 2 is the size of the audio configuration
    // {0x11, 0x90}.
    u32 ecl = 9, cds = 0;
    EXPECT_EQ(r.GetStreamInfo(0, &type, &ecl, &cds), VXM_OK);
    EXPECT_EQ(type, VXM_STREAM_AUDIO);
    EXPECT_EQ(cds, 2u);
    // Index 1 is past the single listed stream.
    EXPECT_EQ(r.GetStreamInfo(1, &type, &ecl, &cds), VXM_ERR_PARAM);
}

TEST_F(Mp4FileReader, VideoWithoutKeyTableHasNoKeyFramesAndSeeksStay) {
    TTrackPlan video = Video();
    video.hasStss = false;
    // With no key table a seek to 750 ms stays on sample 7 (700–800 ms) instead of going back to a
    // key frame.
    auto frames = PullAll(Open(MakeMp4({video}), 750));
    ASSERT_EQ(frames.size(), 3u);  // samples 7, 8, 9: no key frame to go back to
    EXPECT_EQ(frames[0].id, 7u);
    EXPECT_EQ(frames[0].ms, 700u);
    for (const TFrame& f : frames) EXPECT_FALSE(f.key);
    // Sentinel 99; with no key frames the reported last key frame time is 0.
    u64 ms = 99;
    EXPECT_EQ(m_pReader->GetLastKeyFrameTime(&ms), VXM_OK);
    EXPECT_EQ(ms, 0u);
    // Without a key frame no parameter sets go in front.
    EXPECT_EQ(frames[0].data, Annex({{0x41, 7}}));
}

TEST_F(Mp4FileReader, LastFrameAndLastKeyFrameTimes) {
    CVxmMp4FileReader& r = Open(MakeMp4({Video(), Audio()}));
    u64 ms = 0;
    EXPECT_EQ(r.GetLastFrameTime(&ms), VXM_OK);
    // 900 ms is the start of the tenth video sample (9 × 100), not the last audio sample at 950 ms
    // (19 × 50).
    EXPECT_EQ(ms, 900u);
    EXPECT_EQ(r.GetLastKeyFrameTime(&ms), VXM_OK);
    // Key frame 6 (index 5) starts at 500 ms.
    EXPECT_EQ(ms, 500u);
    // A reader that was never opened: time queries and seeking report "not positioned", file info
    // reports "not open".
    CVxmMp4FileReader closed;
    EXPECT_EQ(closed.GetLastFrameTime(&ms), VXM_ERR_NOT_POSITIONED);
    EXPECT_EQ(closed.GetLastKeyFrameTime(&ms), VXM_ERR_NOT_POSITIONED);
    EXPECT_EQ(closed.SetStartPosition(0, 0, 0), VXM_ERR_NOT_POSITIONED);
    TVxmFileInfo info{};
    EXPECT_EQ(closed.GetFileInfo(&info), VXM_ERR_NOT_OPEN);
}

TEST_F(Mp4FileReader, ParameterSetsGoInFrontOfKeyFramesThatLackThem) {
    struct {
        const char* name;
        TTrackPlan track;
        std::vector<Bytes> want;
    } cases[3];
    // Key samples without an SPS: the configuration's sets before each key frame.
    cases[0].name = "sets added";
    cases[0].track = Video(6);
    // Sets go in front of samples 0 and 5, the two key frames; the others are only rewritten to
    // start codes.
    cases[0].want = {Cat({kSets, Annex({{0x65, 0}})}), Annex({{0x41, 1}}), Annex({{0x41, 2}}), Annex({{0x41, 3}}),
                     Annex({{0x41, 4}}), Cat({kSets, Annex({{0x65, 5}})})};
    // The first key sample brings its own: nothing is added, then or later.
    cases[1].name = "own sets";
    cases[1].track = Video(6);
    // The first key sample carries its own SPS and PPS, so no sets are added there or at the later
    // key sample 5.
    cases[1].track.samples[0] = Units({{0x67, 9}, {0x68, 9}, {0x65, 0}});
    cases[1].want = {Annex({{0x67, 9}, {0x68, 9}, {0x65, 0}}), Annex({{0x41, 1}}), Annex({{0x41, 2}}),
                     Annex({{0x41, 3}}), Annex({{0x41, 4}}), Annex({{0x65, 5}})};
    // Two-byte length fields grow into start codes.
    cases[2].name = "short lengths";
    cases[2].track = Video(2);
    // The third argument makes the length fields two bytes long.
    cases[2].track.config = AvcC(kSps, kPps, 2);
    // The first sample holds a 3-byte unit {0x65, 1, 2} and a 1-byte unit {0x06}; the second holds
    // a 2-byte unit {0x41, 1}.
    cases[2].track.samples = {{0, 3, 0x65, 1, 2, 0, 1, 0x06}, {0, 2, 0x41, 1}};
    cases[2].track.keys = {1};
    cases[2].want = {Cat({kSets, Annex({{0x65, 1, 2}, {0x06}})}), Annex({{0x41, 1}})};
    for (auto& c : cases) {
        auto frames = PullAll(Open(MakeMp4({c.track})));
        ASSERT_EQ(frames.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data, c.want[i]) << c.name << " frame " << i;
    }
}

TEST_F(Mp4FileReader, ASampleWhoseLengthRunsPastItIsAnEmptyFrame) {
    TTrackPlan video = Video(3);
    // A good unit followed by a length of 9 with only one byte after it: the whole frame comes out
    // empty, not just the bad unit.
    video.samples[1] = Cat({Units({{0x41, 1}}), Bytes{0, 0, 0, 9, 0x41}});
    video.samples[2] = Bytes{0x80, 0, 0, 1, 0x41};  // a length with its top bit set
    auto frames = PullAll(Open(MakeMp4({video})));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, Cat({kSets, Annex({{0x65, 0}})}));
    EXPECT_TRUE(frames[1].data.empty());
    // The empty frame keeps its own time.
    EXPECT_EQ(frames[1].ms, 100u);
    EXPECT_TRUE(frames[2].data.empty());
}

TEST_F(Mp4FileReader, ASampleBeyondTheTimeTableFollowsThePreviousOne) {
    // An index written while recording: stts one sample short.
    TTrackPlan video = Video(4);
    // With two deltas left for four samples, sample 2 starts where the table ends (200 ms), and
    // sample 3 repeats the last delta (300 ms).
    video.deltas.pop_back();
    video.deltas.pop_back();
    auto frames = PullAll(Open(MakeMp4({video})));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2].ms, 200u);
    EXPECT_EQ(frames[3].ms, 300u);
}

TEST_F(Mp4FileReader, BadTracksAreRefusedWithTheirLogLines) {
    struct {
        const char* log;
        void (*spoil)(TTrackPlan&);
    } cases[] = {
        {"[mp4lib] ParseSTSD error version must be 0 adn entry must be 1!!\n", [](TTrackPlan& t) { t.stsdEntries = 2; }},
        {"[mp4lib] stsz first byte must be 0!!!\n", [](TTrackPlan& t) { t.stszVersion = 1; }},
        {"[mp4lib] stsc entry 0 has 0 samples per chunk\n", [](TTrackPlan& t) { t.samplesPerChunk = 0; }},
        {"[mp4lib] avcC parameter sets run past its 15 bytes\n", [](TTrackPlan& t) { t.config.resize(15); }},
        {"[mp4lib] avcC parameter sets run past its 17 bytes\n", [](TTrackPlan& t) { t.config[7] = 200; }},
        {"[mp4lib] avcC parameter sets run past its 17 bytes\n", [](TTrackPlan& t) { t.config[5] = 0xE3; }},
        {"[mp4lib] CReaderTrack buffer of 4294967329 bytes too big, maxframe 4294967295\n",
         [](TTrackPlan& t) { t.stszConst = 0xFFFFFFFF; }},
    };
    for (auto& c : cases) {
        TTrackPlan video = Video();
        c.spoil(video);
        // Log lines between `Begin` and `Take` are collected, so `log` holds exactly what `Open`
        // printed.
        rig.Begin();
        CVxmMp4FileReader& r = Open(MakeMp4({video, Audio()}));
        const std::string log = rig.Take();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.log << "\n" << log;
        // Every refused track also produces this line, in addition to the line for its own fault.
        EXPECT_NE(log.find("[mp4lib] unvalid track id 0\n"), std::string::npos) << c.log;
        // The spoiled video track is dropped and only the audio remains; its twenty samples still
        // play.
        EXPECT_EQ(Streams(), 1) << c.log;
        auto frames = PullAll(r);
        EXPECT_EQ(frames.size(), 20u) << c.log;  // the audio plays
    }
}

// A 16-bit PCM track as the writer made it before: a version 0 "lpcm" entry
// of little-endian samples.
TEST_F(Mp4FileReader, AnOlderPcmEntryStillReads) {
    TTrackPlan pcm = Audio();
    pcm.entry = "lpcm";
    pcm.config.clear();
    CVxmMp4FileReader& r = Open(MakeMp4({pcm}, true));
    TVxmStreamProperty a{};
    ASSERT_EQ(r.GetStreamProperty(0, &a), VXM_OK);
    // With its configuration cleared, the lpcm entry still reports format tag 1, two channels and
    // 16 bits.
    EXPECT_EQ(a.m_tAudio.m_wFormatTag, 1);
    EXPECT_EQ(a.m_tAudio.m_wChannels, 2);
    EXPECT_EQ(a.m_tAudio.m_dwSamplesPerSec, 48000u);
    EXPECT_EQ(a.m_tAudio.m_wBitsPerSample, 16);
    // Positions again at 0 after the property query and before pulling every sample.
    ASSERT_EQ(r.SetStartPosition(0, 0, 0), VXM_OK);
    EXPECT_EQ(PullAll(r).size(), pcm.samples.size());
}

TEST_F(Mp4FileReader, StreamDescriptionsAndFileInfo) {
    CVxmMp4FileReader& r = Open(MakeMp4({Video(), Audio()}, true));
    u32 mark = 9;
    EXPECT_EQ(r.GetCprtMark(&mark), VXM_OK);
    // This file reports a mark of 1; the file built without the second `MakeMp4` argument below
    // reports 0.
    EXPECT_EQ(mark, 1u);

    TVxmStreamProperty v{};
    u8 config[64] = {};
    u8 errorData = 0;
    // Caller buffers are kept as they are; the 17 avcC bytes are copied into `config` (checked
    // below).
    v.m_tVideo.m_pbyCodecData = config;
    v.m_pbyErrorCorrectionData = &errorData;
    EXPECT_EQ(r.GetStreamProperty(0, &v), VXM_OK);
    EXPECT_EQ(v.m_wStreamType, VXM_STREAM_VIDEO);
    EXPECT_EQ(v.m_byStreamNumber, 2);
    EXPECT_EQ(v.m_tVideo.m_dwCompression, VxmFourCC("VXH4"));
    EXPECT_EQ(v.m_tVideo.m_dwImageWidth, 320u);
    EXPECT_EQ(v.m_tVideo.m_dwEncodedHeight, 240u);
    EXPECT_EQ(v.m_tVideo.m_dwHeaderSize, 40u + 17);
    EXPECT_EQ(v.m_dwSampleCount, 10u);
    // The rate is the sample count over the duration: ten samples in one second.
    EXPECT_EQ(v.m_dwRate, 10u);  // ten samples over one second
    EXPECT_EQ(v.m_tVideo.m_pbyCodecData, config);
    EXPECT_EQ(v.m_pbyErrorCorrectionData, &errorData);
    EXPECT_EQ(Bytes(config, config + 17), AvcC(kSps, kPps));

    TVxmStreamProperty a{};
    // With a null codec-data pointer only the size (2) is reported and nothing is copied.
    EXPECT_EQ(r.GetStreamProperty(1, &a), VXM_OK);  // no buffer: nothing copied
    EXPECT_EQ(a.m_wStreamType, VXM_STREAM_AUDIO);
    EXPECT_EQ(a.m_byStreamNumber, 1);
    EXPECT_EQ(a.m_tAudio.m_wFormatTag, 41222);
    EXPECT_EQ(a.m_tAudio.m_wChannels, 2);
    EXPECT_EQ(a.m_tAudio.m_dwSamplesPerSec, 48000u);
    EXPECT_EQ(a.m_tAudio.m_wBitsPerSample, 16);
    EXPECT_EQ(a.m_tAudio.m_wCodecDataSize, 2);
    EXPECT_EQ(a.m_tAudio.m_pbyCodecData, nullptr);
    EXPECT_EQ(r.GetStreamProperty(2, &a), VXM_ERR_PARAM);

    TVxmFileInfo info{};
    EXPECT_EQ(r.GetFileInfo(&info), VXM_OK);
    // 10 video + 20 audio samples.
    EXPECT_EQ(info.m_qwCount, 30u);
    EXPECT_EQ(info.m_qwPlayDuration, 10000000u);
    EXPECT_EQ(info.m_wVideoStreams, 1);
    EXPECT_EQ(info.m_wAudioStreams, 1);
    EXPECT_EQ(info.m_dwMaxPacketSize, 6u);

    // Track IDs above 2 name the streams.
    TTrackPlan video = Video();
    // With ID 7 the stream number is the track ID itself, both in the property and on every frame.
    video.id = 7;
    CVxmMp4FileReader& r2 = Open(MakeMp4({video}));
    EXPECT_EQ(r2.GetCprtMark(&mark), VXM_OK);
    EXPECT_EQ(mark, 0u);
    EXPECT_EQ(r2.GetStreamProperty(0, &v), VXM_OK);
    EXPECT_EQ(v.m_byStreamNumber, 7);
    EXPECT_EQ(PullAll(r2).at(0).stream, 7);
}

TEST_F(Mp4FileReader, OpenFailuresAndCloudPaths) {
    CVxmMp4FileReader r;
    EXPECT_EQ(r.CloudOpen("cloud://x/a.mp4", nullptr, nullptr, 0), VXM_ERR_CLOUD);
    // A missing file and a file with only ftyp and no moov give different plain error codes (10
    // and 2).
    EXPECT_EQ(r.Open((g_fileReaderDir / "missing.mp4").c_str(), nullptr, nullptr, 0), 10);
    const std::string path = g_fileReaderDir / "nomoov.mp4";
    WriteFile(path, Bytes(mp4::kFtyp, mp4::kFtyp + sizeof mp4::kFtyp));
    EXPECT_EQ(r.Open(path.c_str(), nullptr, nullptr, 0), 2);
    u16 n = 0;
    // A failed open leaves the reader unopened.
    EXPECT_EQ(r.GetStreamCount(&n), VXM_ERR_NOT_OPEN);
    WriteFile(path, MakeMp4({Video()}));
    // On a local path, `CloudOpen` opens the file like `Open`.
    EXPECT_EQ(r.CloudOpen(path.c_str(), nullptr, nullptr, 0), VXM_OK);
    EXPECT_EQ(r.GetStreamCount(&n), VXM_OK);
    EXPECT_EQ(n, 1);
}

}  // namespace
