// The ASF file reader over the writer's recordings and files ffmpeg makes:
// every frame pulled equals ffprobe's packet, the stream descriptions come
// back in the callers' codes, and the durations agree.
#include <cjson/cJSON.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asfreadertest.h"
#include "asftestfile.h"
#include "asftestsource.h"
#include "probejson.h"
#include "testing/rigenv.h"

using namespace asftest;
using namespace probe;

namespace {

// The bytes of ffprobe's hex dump ("00000000: 0000 0001 ...  ascii").
Bytes HexDump(const std::string& s) {
    // Each dump line starts with a 10-character offset such as "00000000: ", followed by 39
    // characters of hex groups and then the ASCII column. The spaces are dropped and the digits
    // are read in pairs, so "0000 0001" gives the bytes 00 00 00 01. Shorter lines are skipped,
    // and an unpaired last digit is ignored.
    Bytes out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 10) continue;
        const std::string hex = line.substr(10, 39);
        std::string digits;
        for (char c : hex)
            if (c != ' ') digits += c;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<u8>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct TProbePacket {
    u8 stream;  // ASF stream number: ffprobe's index + 1
    // In the unit the reader's frame times use, since the check below compares it with the pulled
    // time minus the preroll.
    u32 dts;
    bool key;
    Bytes data;
};

struct TFileCase {
    const char* name;
    // Returns an empty path when the file could not be made, which the test treats as a failure.
    std::string (*make)(const CAsfTempDir& dir);  // the file's path
    u32 videoCode;
    u16 audioTag;
    u32 preroll;  // ms, as the file states it
    bool codecData;  // the file's video codec data is what ffprobe shows as extradata
};

std::string WriterRecording(const CAsfTempDir& dir, EAudio kind) {
    TSource src;
    // An empty path tells the caller that no source of this audio kind could be made.
    if (!MakeSource(kind, &src)) return "";
    const std::string rec = dir / "rec.asf";
    Record(rec, src.Streams(), src.samples);
    return rec;
}

// The file holds 1 s of a 320x240 test pattern at 25 fps with a key frame every 12 frames, plus a
// 440 Hz tone at 44100 Hz, coded with the given codec options. On a nonzero exit status the path
// comes back empty.
std::string Ffmpeg(const CAsfTempDir& dir, const std::string& codecs) {
    const std::string out = dir / "ff.asf";
    int st = -1;
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
             "sine=frequency=440:sample_rate=44100 -t 1 -g 12 " +
                 codecs + " -f asf '" + out + "'",
             &st);
    return st == 0 ? out : "";
}

// The writer's recordings state no preroll and their video codec data is not what ffprobe shows.
// The ffmpeg files state a preroll of 3100 ms and carry their codec data.
const TFileCase kFiles[] = {
    {"WriterH264Aac", [](const CAsfTempDir& d) { return WriterRecording(d, EAudio::Aac); }, VxmFourCC("VXH4"), 41222,
     0, false},
    {"WriterH264Alaw", [](const CAsfTempDir& d) { return WriterRecording(d, EAudio::Alaw); }, VxmFourCC("VXH4"), 6, 0,
     false},
    {"FfmpegH264Aac", [](const CAsfTempDir& d) { return Ffmpeg(d, "-c:v libx264 -preset ultrafast -c:a aac"); },
     VxmFourCC("VXH4"), 41222, 3100, true},
    {"FfmpegWmv2Wma2", [](const CAsfTempDir& d) { return Ffmpeg(d, "-c:v wmv2 -c:a wmav2"); }, VxmFourCC("WMV2"),
     0x161, 3100, true},
};

class AsfReaderFfmpeg : public AsfFileTest, public testing::WithParamInterface<TFileCase> {};

TEST_P(AsfReaderFfmpeg, PulledFramesAreFfprobesPacketsAndStreamsComeBackInCallersCodes) {
    const TFileCase& c = GetParam();
    const std::string path = c.make(dir);
    ASSERT_FALSE(path.empty());
    int st = -1;
    const JsonPtr j = ParseJson(
        rig::Run("ffprobe -v error -show_format -show_streams -show_packets -show_data -of json '" + path + "'", &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(j);
    std::map<u8, std::vector<TProbePacket>> probe;
    const cJSON* pk = nullptr;
    // ffprobe's packets are grouped per ASF stream number, in file order, so they can be matched
    // one to one with the frames the reader pulls for the same stream.
    cJSON_ArrayForEach(pk, cJSON_GetObjectItem(j.get(), "packets")) {
        TProbePacket p{static_cast<u8>(std::stoi(Str(pk, "stream_index")) + 1), static_cast<u32>(std::stoul(Str(pk, "dts"))),
                       Str(pk, "flags")[0] == 'K', HexDump(Str(pk, "data"))};
        probe[p.stream].push_back(std::move(p));
    }

    IVxmFileReader* pRaw = nullptr;
    ASSERT_EQ(IVxmFileReader::CreateNew(path.c_str(), &pRaw), VXM_OK);
    ASSERT_NE(pRaw, nullptr);
    // Ownership moves to the unique_ptr only after the pointer is checked, so the reader is freed
    // on every later assertion failure.
    std::unique_ptr<IVxmFileReader> r(pRaw);
    ASSERT_EQ(r->Open(path.c_str(), nullptr, nullptr, 0), 0);
    TVxmFileInfo info{};
    ASSERT_EQ(r->GetFileInfo(&info), 0);
    EXPECT_EQ(info.m_qwPreroll, c.preroll);
    EXPECT_EQ(info.m_wVideoStreams, 1);
    EXPECT_EQ(info.m_wAudioStreams, 1);
    const double ffDuration = std::stod(Str(cJSON_GetObjectItem(j.get(), "format"), "duration"));
    // The play duration is in 100 ns units and includes the preroll. For example, 41000000 / 1e4 =
    // 4100 ms, minus 3100 gives 1000 ms, against ffprobe's 1.0 s; it must match within 50 ms.
    EXPECT_NEAR(static_cast<double>(info.m_qwPlayDuration) / 1e4 - static_cast<double>(info.m_qwPreroll),
                ffDuration * 1000, 50);

    // The stream descriptions, with the codec data ffprobe shows.
    u16 wCount = 0;
    ASSERT_EQ(r->GetStreamCount(&wCount), 0);
    ASSERT_EQ(wCount, 2);
    const cJSON* streams = cJSON_GetObjectItem(j.get(), "streams");
    // ffprobe's stream array is expected in the same order as the reader's stream indices.
    for (u8 i = 0; i < wCount; ++i) {
        u16 type = 0;
        u32 ecLen = 0, codecSize = 0;
        // The two lengths tell the caller how large the buffers must be that GetStreamProperty
        // then fills.
        ASSERT_EQ(r->GetStreamInfo(i, &type, &ecLen, &codecSize), 0);
        const cJSON* s = cJSON_GetArrayItem(streams, i);
        // ffprobe takes H.264 extradata from the stream when the file has none.
        const bool bProbeData = c.codecData || type == VXM_STREAM_AUDIO;
        const Bytes extradata = bProbeData ? HexDump(Str(s, "extradata")) : Bytes{};
        EXPECT_EQ(codecSize, extradata.size()) << int(i);
        Bytes codec(codecSize);
        Bytes ec(ecLen);
        TVxmStreamProperty p{};
        p.m_wStreamType = type;
        p.m_pbyErrorCorrectionData = ecLen ? ec.data() : nullptr;
        p.m_dwErrorCorrectionDataLength = ecLen;
        if (type == VXM_STREAM_VIDEO) {
            // The video header size is the fixed 40 bytes plus the codec data, so the reader knows
            // how much room the caller gave it.
            p.m_tVideo.m_dwHeaderSize = 40 + codecSize;
            p.m_tVideo.m_pbyCodecData = codecSize ? codec.data() : nullptr;
        } else {
            p.m_tAudio.m_wCodecDataSize = static_cast<u16>(codecSize);
            p.m_tAudio.m_pbyCodecData = codecSize ? codec.data() : nullptr;
        }
        ASSERT_EQ(r->GetStreamProperty(i, &p), 0);
        // Stream indices start at 0, while the ASF stream numbers they map to start at 1.
        EXPECT_EQ(p.m_byStreamNumber, i + 1);
        EXPECT_TRUE(codec == extradata) << int(i);
        if (type == VXM_STREAM_VIDEO) {
            EXPECT_EQ(p.m_tVideo.m_dwCompression, c.videoCode);
            EXPECT_EQ(std::to_string(p.m_tVideo.m_dwImageWidth), Str(s, "width"));
        } else {
            EXPECT_EQ(type, VXM_STREAM_AUDIO);
            EXPECT_EQ(p.m_tAudio.m_wFormatTag, c.audioTag);
            EXPECT_EQ(std::to_string(p.m_tAudio.m_dwSamplesPerSec), Str(s, "sample_rate"));
        }
    }

    // Pull delivery from the start: stream by stream, ffprobe's packets.
    u16 wEnd = 0;
    const std::vector<TPulled> frames = PullAll(*r, &wEnd);
    EXPECT_EQ(wEnd, VXM_STATE_END);
    std::map<u8, std::vector<const TPulled*>> ours;
    for (const TPulled& f : frames) ours[f.stream].push_back(&f);
    // Both sides must deliver the same set of streams, or a stream would be silently left
    // unchecked.
    ASSERT_EQ(ours.size(), probe.size());
    for (const auto& [stream, packets] : probe) {
        const auto& got = ours[stream];
        ASSERT_EQ(got.size(), packets.size()) << int(stream);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->data.size(), packets[i].data.size()) << int(stream) << " " << i;
            // ffprobe marks every audio packet a key frame whatever the file says.
            if (stream == 1) {
                EXPECT_EQ(got[i]->key, packets[i].key) << i;
            }
            // The reader's times include the stated preroll and ffprobe's dts does not. In an
            // ffmpeg file a packet at dts 0 is therefore pulled at 3100 ms.
            EXPECT_EQ(got[i]->ms, packets[i].dts + c.preroll) << int(stream) << " " << i;
            EXPECT_TRUE(got[i]->data == packets[i].data) << int(stream) << " " << i;
        }
    }
}

// Each instance is named after its case, so a failure names the file kind.
INSTANTIATE_TEST_SUITE_P(Files, AsfReaderFfmpeg, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<TFileCase>& i) { return std::string(i.param.name); });

TEST_F(AsfFileTest, WmaTagHasNoMediaTypeAndSpreadAudioIsReported) {
    const std::string path = Ffmpeg(dir, "-c:v wmv2 -c:a wmav2");
    ASSERT_FALSE(path.empty());
    CVxvASFFileReader r;
    ASSERT_EQ(r.Open(path.c_str(), nullptr, nullptr, 0), 0);
    u8 out[2] = {};
    // Even when no media type is found, the call fills both output bytes.
    EXPECT_EQ(r.CodecToMediaType(VXM_STREAM_AUDIO, 0x161, out), VXM_ERR_NO_MEDIA_TYPE);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 4);
    TVxmStreamProperty p{};
    ASSERT_EQ(r.GetStreamProperty(1, &p), 0);
    EXPECT_EQ(p.m_dwErrorCorrectionType, 1u);  // audio spread
    // The spread data must be longer than 7 bytes.
    EXPECT_GT(p.m_dwErrorCorrectionDataLength, 7u);
}

TEST_F(AsfFileTest, FrameLargerThanTheFrameBufferIsDeliveredEmpty) {
    // MJPEG of noise at the finest quality: two frames of more than 2 MiB.
    const std::string path = dir / "big.asf";
    int st = -1;
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i 'color=gray:size=1200x1200:rate=2,noise=alls=100:allf=t' -t 1 "
             "-c:v mjpeg -q:v 1 -pix_fmt yuvj444p -f asf '" + path + "'",
             &st);
    ASSERT_EQ(st, 0);
    const std::string sizes = Quiet("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path + "'");
    // CSV output with no prefix: each size is on its own line, so two seven-digit sizes make 16
    // characters, and stoul reads the first of them.
    ASSERT_EQ(sizes.size(), 16u) << sizes;  // two sizes of seven digits
    ASSERT_GT(std::stoul(sizes), 0x200000ul);
    CVxvASFFileReader r;
    ASSERT_EQ(r.Open(path.c_str(), nullptr, nullptr, 0), 0);
    u16 wState = 0;
    const std::vector<TPulled> frames = PullAll(r, &wState);
    EXPECT_EQ(wState, VXM_STATE_END);
    ASSERT_EQ(frames.size(), 2u);
    // The file states a 3100 ms preroll, and at 2 fps the second frame is 500 ms later; the times
    // arrive even though the data does not fit.
    EXPECT_EQ(frames[0].ms, 3100u);
    EXPECT_EQ(frames[1].ms, 3600u);
    for (const TPulled& f : frames) EXPECT_TRUE(f.data.empty());
}

}  // namespace
