// ASF recordings of ffmpeg-made H.264 with AAC or G.711 A-law, read back by
// ffprobe, ffmpeg and mediainfo; a record-file header in front; and a
// recording killed while it was being written.
#include <cjson/cJSON.h>
#include <signal.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asftestfile.h"
#include "asftestsource.h"
#include "probejson.h"
#include "testing/child.h"
#include "testing/media.h"
#include "testing/rigenv.h"

using namespace asftest;
using namespace probe;

namespace {

// Each test of this fixture runs once with AAC audio and once with A-law.
class AsfWriterFfmpeg : public AsfFileTest, public testing::WithParamInterface<EAudio> {};

TEST_P(AsfWriterFfmpeg, RecordingReadsBackWholeInFfprobeFfmpegAndMediainfo) {
    TSource src;
    ASSERT_TRUE(MakeSource(GetParam(), &src));
    const std::string rec = dir / "rec.asf";
    // The samples are the source's video and audio frames, interleaved as a recorder would write
    // them.
    Record(rec, src.Streams(), src.samples);

    int st = -1;
    const JsonPtr j = ParseJson(rig::Run("ffprobe -v error -show_streams -show_packets -of json '" + rec + "'", &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(j);
    const cJSON* streams = cJSON_GetObjectItem(j.get(), "streams");
    ASSERT_EQ(cJSON_GetArraySize(streams), 2);
    const cJSON* sv = cJSON_GetArrayItem(streams, 0);
    const cJSON* sa = cJSON_GetArrayItem(streams, 1);
    EXPECT_EQ(Str(sv, "codec_name"), "h264");
    EXPECT_EQ(Str(sv, "codec_tag_string"), "H264");
    EXPECT_EQ(Str(sv, "width"), "320");
    EXPECT_EQ(Str(sa, "codec_name"), src.alaw ? "pcm_alaw" : "aac");
    EXPECT_EQ(Str(sa, "sample_rate"), src.alaw ? "8000" : "48000");

    std::vector<const cJSON*> pv, pa;
    const cJSON* pk = nullptr;
    // Packets of stream index "0" are video. Every other index is audio.
    cJSON_ArrayForEach(pk, cJSON_GetObjectItem(j.get(), "packets")) (Str(pk, "stream_index") == "0" ? pv : pa).push_back(pk);
    ASSERT_EQ(pv.size(), src.video.size());
    ASSERT_EQ(pa.size(), src.audio.size());
    for (size_t i = 0; i < src.video.size(); ++i) {
        EXPECT_EQ(Str(pv[i], "size"), std::to_string(src.video[i].data.size())) << i;
        // A first flag character of 'K' marks a key frame, and it must match the source frame's
        // key flag.
        EXPECT_EQ(Str(pv[i], "flags")[0] == 'K', src.video[i].key) << i;
        // ffmpeg gives ASF video its times as decoding times.
        EXPECT_EQ(std::llround(std::stod(Str(pv[i], "dts_time")) * 1000), src.video[i].ptsMs) << i;
    }
    for (size_t i = 0; i < src.audio.size(); ++i) {
        EXPECT_EQ(Str(pa[i], "size"), std::to_string(src.audio[i].data.size())) << i;
        EXPECT_EQ(std::llround(std::stod(Str(pa[i], "dts_time")) * 1000), src.audio[i].ptsMs) << i;
    }

    // Decoded, the recording is the source.
    const std::string dec = Quiet("ffmpeg -nostdin -v error -i '" + rec + "' -map 0:v -f framemd5 -");
    const std::string srcV = Quiet("ffmpeg -nostdin -v error -i '" + src.videoPath + "' -f framemd5 -");
    EXPECT_EQ(Hashes(dec, 0), Hashes(srcV, 0));
    EXPECT_EQ(Hashes(dec, 0).size(), src.video.size());
    const std::string decA = Quiet("ffmpeg -nostdin -v error -i '" + rec + "' -map 0:a -f s16le - | md5sum");
    const std::string srcA =
        Quiet("ffmpeg -nostdin -v error " + src.audioInput + "-i '" + src.audioPath + "' -f s16le - | md5sum");
    EXPECT_EQ(decA, srcA);

    // mediainfo must see three tracks: the file as Windows Media, AVC video, and any audio format.
    const JsonPtr mi = ParseJson(rig::Run("mediainfo --Output=JSON '" + rec + "'", &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(mi);
    std::vector<std::string> kinds;
    const cJSON* t = nullptr;
    cJSON_ArrayForEach(t, cJSON_GetObjectItem(cJSON_GetObjectItem(mi.get(), "media"), "track"))
        kinds.push_back(Str(t, "@type") + ":" + Str(t, "Format"));
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_EQ(kinds[0], "General:Windows Media");
    EXPECT_EQ(kinds[1], "Video:AVC");
    EXPECT_EQ(kinds[2].substr(0, 6), "Audio:");

    // The data object gives back every frame as it was written.
    u16 wEnd = 0;
    const std::vector<TReadFrame> back = ReadBack(rec, 0, nullptr, &wEnd);
    // A clean end of data answers ASF_ERR_NO_VALUE rather than another error.
    EXPECT_EQ(wEnd, ASF_ERR_NO_VALUE);
    // Frames come back in write order, so each one is compared with the sample of the same index.
    ASSERT_EQ(back.size(), src.samples.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].stream, src.samples[i].stream) << i;
        EXPECT_EQ(back[i].ms, src.samples[i].ms) << i;
        EXPECT_EQ(back[i].key, src.samples[i].key) << i;
        EXPECT_TRUE(back[i].data == src.samples[i].data) << i;
    }
}

// Names the instances Aac and Alaw instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Audio, AsfWriterFfmpeg, testing::Values(EAudio::Aac, EAudio::Alaw),
                         [](const testing::TestParamInfo<EAudio>& i) {
                             return std::string(i.param == EAudio::Aac ? "Aac" : "Alaw");
                         });

// ffprobe's packets without their file positions.
std::string Packets(const std::string& path) {
    // Rows of stream, pts, size and flags. Comparing these checks that two files hold the same
    // packets even where their byte offsets differ.
    return Quiet("ffprobe -v error -show_entries packet=stream_index,pts,size,flags -of csv '" + path + "'");
}

TEST_F(AsfFileTest, RecordHeaderOfLength20StandsInFrontOfTheAsfContent) {
    TSource src;
    ASSERT_TRUE(MakeSource(EAudio::Aac, &src));
    const std::string plain = dir / "plain.asf";
    const std::string with = dir / "with.asf";
    Record(plain, src.Streams(), src.samples);
    // An 8-byte extension makes a 20-byte record header.
    TQejFileHeader h = RecordHeader(8);
    Record(with, src.Streams(), src.samples, &h);

    const Bytes b = ReadBytes(with);
    ASSERT_GT(b.size(), 100u);
    // The expected header is the magic, version 1 at 4, header length 20 at 6, decoder id 3 at 10,
    // then the extension bytes 0xA0 to 0xA7 from 12.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QEJF");
    EXPECT_EQ(Le(b, 4, 2), 1u);
    EXPECT_EQ(Le(b, 6, 2), 20u);
    EXPECT_EQ(Le(b, 10, 2), 3u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[12 + i], 0xA0 + i);
    EXPECT_TRUE(GuidAt(b, 20) == AsfGuid(ASF_GUID_HEADER));
    const TLayout l = Layout(b, 20);
    // The record header changes no packet, so the count matches the plain recording's.
    EXPECT_EQ(l.qwPackets, Layout(ReadBytes(plain)).qwPackets);

    const std::string cut = dir / "cut.asf";
    // With its first 20 bytes stripped, the file must give ffprobe the same packets as the plain
    // recording.
    WriteBytes(cut, Bytes(b.begin() + 20, b.end()));
    const std::string expect = Packets(plain);
    EXPECT_FALSE(expect.empty());
    EXPECT_EQ(Packets(cut), expect);
    // The data object reads the file with its record header in place.
    EXPECT_EQ(ReadBack(with, 20).size(), src.samples.size());
}

TEST_F(AsfFileTest, RecordingKilledMidwayKeepsTheBroadcastHeaderAndItsPackets) {
    TSource src;
    ASSERT_TRUE(MakeSource(EAudio::Aac, &src));
    const std::string rec = dir / "killed.asf";
    rig::Child child;
    rig::TChildSpec spec;
    spec.pipeOut = true;
    spec.stopSignal = SIGKILL;
    // The child writes rounds without end and is killed with SIGKILL. EndWriting and Close are
    // never reached, so the file stays as a live recording would.
    ASSERT_TRUE(child.Fork(spec, [&]() {
        CVxvASFFileWriter w;
        IVxmFileWriter& iw = w;
        std::vector<TVxmStreamProperty> streams = src.Streams();
        // Exit codes 2, 3 and 4 tell which step failed if the child ends on its own.
        if (iw.Open(rec.c_str(), nullptr, 0) || iw.BeginWriting()) return 2;
        for (TVxmStreamProperty& t : streams)
            if (iw.AddStream(&t)) return 3;
        // Round after round of the same second, on and on, until killed.
        for (u32 round = 0;; ++round) {
            // Each round shifts times by 1500 ms, past the source's one second, so times keep
            // growing from round to round.
            for (const TSample& s : src.samples)
                if (iw.WriteSample(s.stream, s.data.data(), static_cast<u32>(s.data.size()), s.key,
                                   s.ms + 1500 * round, 0, nullptr))
                    return 4;
            // "go" is printed only after rounds 0 to 3 are written, so the parent kills a file
            // with at least that much data behind it.
            if (round == 3) {
                std::printf("go\n");
                std::fflush(stdout);
            }
        }
    }));
    std::string line;
    // The parent waits up to 20 s for the child's line before killing it.
    ASSERT_TRUE(child.ReadLine(&line, 20000));
    ASSERT_EQ(line, "go");
    child.Stop(SIGKILL, 0);

    const Bytes b = ReadBytes(rec);
    const TLayout l = Layout(b);
    ASSERT_NE(l.Find(ASF_GUID_FILE_PROPERTIES), nullptr);
    EXPECT_EQ(l.Flags(b) & 1, 1u);  // broadcast: never ended
    // The header still holds the values from before any packet was written: a Data Object of 50
    // bytes and no packets.
    EXPECT_EQ(l.qwDataSize, 50u);
    EXPECT_EQ(l.qwPackets, 0u);

    // Every whole packet reads; the frames come back as they were written.
    u64 qwPackets = 0;
    u16 wEnd = 0;
    const std::vector<TReadFrame> back = ReadBack(rec, 0, &qwPackets, &wEnd);
    // The data object counts whole 8000-byte packets after the Data Object's 50 bytes, and a
    // partial last packet is left out.
    EXPECT_EQ(qwPackets, (b.size() - l.qwDataAt - 50) / 8000);
    EXPECT_EQ(wEnd, ASF_ERR_NO_VALUE);
    ASSERT_GT(back.size(), 3 * src.samples.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const TSample& s = src.samples[i % src.samples.size()];
        ASSERT_TRUE(back[i].data == s.data) << i;
        // Frame i belongs to round i / samples.size(), so its time is the source time plus 1500 ms
        // per round.
        ASSERT_EQ(back[i].ms, s.ms + 1500 * (i / src.samples.size())) << i;
    }

    // ffprobe reads its packets.
    int st = -1;
    const JsonPtr j = ParseJson(rig::Run("ffprobe -v error -show_packets -of json '" + rec + "' 2>/dev/null", &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(j);
    // ffprobe must find at least as many packets as the data object gave frames.
    EXPECT_GE(static_cast<size_t>(cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "packets"))), back.size());

    // 80,000 bytes of it hold 9 whole packets.
    const std::string cut = dir / "cut.asf";
    // By the same formula, 9 holds when the header and the Data Object's first 50 bytes take at
    // most 8000 of the 80,000 bytes.
    WriteBytes(cut, Bytes(b.begin(), b.begin() + 80000));
    ReadBack(cut, 0, &qwPackets);
    EXPECT_EQ(qwPackets, 9u);
}

}  // namespace

namespace {

TEST_F(AsfFileTest, FfmpegMadeFileReadsBackThroughTheDataObject) {
    TSource src;
    ASSERT_TRUE(MakeSource(EAudio::Aac, &src));
    const std::string ff = dir / "ff.asf";
    int st = -1;
    // ffmpeg builds its own ASF file by stream copy of the source H.264 and AAC files.
    rig::Run("ffmpeg -nostdin -v error -y -framerate 30 -f h264 -i '" + src.videoPath + "' -i '" + src.audioPath +
                 "' -c copy -f asf '" + ff + "'",
             &st);
    ASSERT_EQ(st, 0);
    const Bytes b = ReadBytes(ff);
    const TLayout l = Layout(b);
    u16 wEnd = 0;
    u64 qwPackets = 0;
    const std::vector<TReadFrame> back = ReadBack(ff, 0, &qwPackets, &wEnd);
    EXPECT_EQ(wEnd, ASF_ERR_NO_VALUE);
    // The count the data object reads must equal the one in ffmpeg's Data Object.
    EXPECT_EQ(qwPackets, l.qwPackets);
    std::vector<TReadFrame> v, a;
    // Stream 1 is the video, and every other stream is audio.
    for (const TReadFrame& f : back) (f.stream == 1 ? v : a).push_back(f);
    ASSERT_EQ(v.size(), src.video.size());
    ASSERT_EQ(a.size(), src.audio.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_TRUE(v[i].data == src.video[i].data) << i;
        EXPECT_EQ(v[i].key, src.video[i].key) << i;
    }
    // ffmpeg keeps the ADTS header in front of each AAC frame it copies.
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].data.size(), src.audio[i].data.size() + 7) << i;
        EXPECT_TRUE(Bytes(a[i].data.begin() + 7, a[i].data.end()) == src.audio[i].data) << i;
        EXPECT_EQ(a[i].data[0], 0xFF) << i;
    }
}

}  // namespace
