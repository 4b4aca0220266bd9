// Recordings written through IVxmFileWriter from ffmpeg-made streams, read
// back by ffprobe, ffmpeg and mediainfo: streams, packets, decoded frames,
// and every codec the handlers describe.
#include <cjson/cJSON.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4testutil.h"
#include "probejson.h"
#include "testing/media.h"
#include "vxmfile/vxmmp4writer.h"
#include "vxmmp4reader.h"

using namespace mp4test;
using namespace probe;

namespace {

// Scratch directory shared by every test in this file; several tests write the same names (in.aac,
// in.h264) into it in turn.
CTempDir g_fileWriterFfDir;

// Packs four characters with the first in the lowest byte, so "VXH4" gives 'V' | 'X'<<8 | 'H'<<16
// | '4'<<24.
u32 FourCC(const char* c) {
    return static_cast<u32>(static_cast<u8>(c[0])) | static_cast<u32>(static_cast<u8>(c[1])) << 8 |
           static_cast<u32>(static_cast<u8>(c[2])) << 16 | static_cast<u32>(static_cast<u8>(c[3])) << 24;
}

// Fields other than those set here stay zero from the value-initialisation.
TVxmStreamProperty VideoStream(u8 number, const char* code, u32 w, u32 h) {
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_VIDEO;
    t.m_byStreamNumber = number;
    t.m_tVideo.m_dwImageWidth = w;
    t.m_tVideo.m_dwImageHeight = h;
    t.m_tVideo.m_dwCompression = FourCC(code);
    return t;
}

TVxmStreamProperty AudioStream(u8 number, u16 tag, u32 rate, u16 channels, u16 bits, const Bytes* pConfig = nullptr) {
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_AUDIO;
    t.m_byStreamNumber = number;
    t.m_tAudio.m_wFormatTag = tag;
    t.m_tAudio.m_wChannels = channels;
    t.m_tAudio.m_dwSamplesPerSec = rate;
    t.m_tAudio.m_wBitsPerSample = bits;
    if (pConfig) {
        t.m_tAudio.m_wCodecDataSize = static_cast<u16>(pConfig->size());
        // The stream keeps a pointer to the caller's bytes, not a copy, so the Bytes must outlive
        // the `Record` call; the globals used here do.
        t.m_tAudio.m_pbyCodecData = const_cast<u8*>(pConfig->data());
    }
    return t;
}

// The bytes an Annex B frame becomes: 4 + length per NAL unit.
u32 LengthPrefixedSize(const std::vector<u8>& d) {
    // The scan skips past each code it finds (i += 2, then ++i), so the code's own bytes are never
    // matched again.
    std::vector<size_t> codes;  // positions of 00 00 01
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) codes.push_back(i), i += 2;
    u32 n = 0;
    for (size_t k = 0; k < codes.size(); ++k) {
        size_t end = k + 1 < codes.size() ? codes[k + 1] : d.size();
        // A zero just before the next code belongs to that code's four-byte form, not to this
        // unit. Example: 00 00 00 01 67 AA 00 00 00 01 68 BB finds codes at 1 and 7; unit 0 ends
        // at 6, so 4 + 2 = 6, and unit 1 adds 4 + 2 = 6, for a total of 12.
        if (k + 1 < codes.size() && end > codes[k] + 3 && d[end - 1] == 0) --end;  // a four-byte start code
        n += static_cast<u32>(4 + end - (codes[k] + 3));
    }
    return n;
}

// One sample for `Record`: its stream number, its bytes, its key flag and its time in ms.
struct TSample {
    u8 stream;
    std::vector<u8> data;
    bool key;
    u32 ms;
};

// Writes a recording; a hook runs before each sample (by its index).
void Record(const std::string& path, std::vector<TVxmStreamProperty> streams, const std::vector<TSample>& samples,
            const std::function<void(IVxmFileWriter&, size_t)>& before = {}) {
    // The writer is driven through its interface in the order Open, BeginWriting, AddStream for
    // each stream, WriteSample for each sample, EndWriting, Close; a failed ASSERT returns from
    // `Record` only, and the caller's checks then fail on the file.
    auto w = std::make_unique<CVxmMp4FileWriter>();
    IVxmFileWriter& iw = *w;
    ASSERT_EQ(iw.Open(path.c_str(), nullptr, 0), 0);
    ASSERT_EQ(iw.BeginWriting(), 0);
    for (TVxmStreamProperty& t : streams) ASSERT_EQ(iw.AddStream(&t), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        if (before) before(iw, i);
        const TSample& s = samples[i];
        ASSERT_EQ(iw.WriteSample(s.stream, s.data.data(), static_cast<u32>(s.data.size()), s.key, s.ms, 0, nullptr), 0)
            << i;
    }
    ASSERT_EQ(iw.EndWriting(), 0);
    ASSERT_EQ(iw.Close(), 0);
}

// Passed as the AAC codec data in the tests below; the same bytes as the reader test's audio
// configuration.
const Bytes kAscLcStereo48k = {0x11, 0x90};

// ---- H.264 and AAC ----

TEST(Mp4FileWriterFfmpeg, H264AndAacReadBackWhole) {
    rig::TMediaParams p;
    p.width = 1920;
    p.height = 1080;
    p.fps = 30;
    p.seconds = 1;
    p.gop = 10;
    // `MakeMedia` leaves in.h264 and in.aac in the directory; both are loaded next.
    ASSERT_TRUE(rig::MakeMedia(g_fileWriterFfDir.Path(), p));
    const auto video = rig::LoadH264(g_fileWriterFfDir / "in.h264", 30);
    const auto audio = rig::LoadAac(g_fileWriterFfDir / "in.aac", 48000);
    ASSERT_EQ(video.size(), 30u);
    // One second at 48000 Hz is 48000 / 1024 ≈ 46.9 AAC frames, so there are at least 46.
    ASSERT_GT(audio.size(), 45u);
    std::vector<TSample> samples;
    for (const rig::TMediaFrame& f : rig::Interleave(video, audio))
        samples.push_back({static_cast<u8>(f.video ? 1 : 2), f.data, f.video ? f.key : true, f.ptsMs});
    const std::string rec = g_fileWriterFfDir / "rec.mp4";
    Record(rec, {VideoStream(1, "VXH4", 1920, 1080), AudioStream(2, 41222, 48000, 2, 16, &kAscLcStereo48k)}, samples,
           [](IVxmFileWriter& w, size_t i) {
               // Called once, before the first sample.
               if (i == 0) w.SetMoovFreq(20);
           });

    int st = -1;
    const JsonPtr j = ParseJson(rig::Run("ffprobe -v error -show_streams -show_packets -of json '" + rec + "'", &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(j);
    const cJSON* streams = cJSON_GetObjectItem(j.get(), "streams");
    ASSERT_EQ(cJSON_GetArraySize(streams), 2);
    const cJSON* sv = cJSON_GetArrayItem(streams, 0);
    const cJSON* sa = cJSON_GetArrayItem(streams, 1);
    EXPECT_EQ(Str(sv, "codec_name"), "h264");
    EXPECT_EQ(Str(sv, "codec_tag_string"), "avc1");
    EXPECT_EQ(Str(sv, "width"), "1920");
    EXPECT_EQ(Str(sv, "height"), "1080");
    EXPECT_EQ(Str(sa, "codec_name"), "aac");
    EXPECT_EQ(Str(sa, "codec_tag_string"), "mp4a");
    EXPECT_EQ(Str(sa, "sample_rate"), "48000");
    EXPECT_EQ(Str(sa, "channels"), "2");

    std::vector<const cJSON*> pv, pa;
    const cJSON* pk = nullptr;
    // Packets are split by stream index: "0" is the video and anything else is the audio.
    cJSON_ArrayForEach(pk, cJSON_GetObjectItem(j.get(), "packets")) (Str(pk, "stream_index") == "0" ? pv : pa).push_back(pk);
    ASSERT_EQ(pv.size(), video.size());
    ASSERT_EQ(pa.size(), audio.size());
    for (size_t i = 0; i < video.size(); ++i) {
        // Each video packet must be the Annex B frame rewritten as 4-byte length fields, which is
        // what `LengthPrefixedSize` computes.
        EXPECT_EQ(Str(pv[i], "size"), std::to_string(LengthPrefixedSize(video[i].data))) << i;
        EXPECT_EQ(Str(pv[i], "flags")[0] == 'K', video[i].key) << i;
        // The written ms times must come back exactly, to the millisecond.
        EXPECT_EQ(std::llround(std::stod(Str(pv[i], "pts_time")) * 1000), video[i].ptsMs) << i;
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(Str(pa[i], "size"), std::to_string(audio[i].data.size())) << i;
        // Each AAC frame lasts its 1024 samples: times exact, not the
        // millisecond times rounded.
        EXPECT_EQ(std::llround(std::stod(Str(pa[i], "pts_time")) * 48000), static_cast<long long>(i * 1024)) << i;
    }

    // Decoded, the recording is the source.
    const std::string dec = Quiet("ffmpeg -nostdin -v error -i '" + rec + "' -f framemd5 -");
    const std::string srcV = Quiet("ffmpeg -nostdin -v error -i '" + (g_fileWriterFfDir / "in.h264") + "' -f framemd5 -");
    const std::string srcA = Quiet("ffmpeg -nostdin -v error -i '" + (g_fileWriterFfDir / "in.aac") + "' -f framemd5 -");
    // Stream 0 of the recording decodes like the source H.264, and stream 1 like the source AAC,
    // frame by frame.
    EXPECT_EQ(Hashes(dec, 0), Hashes(srcV, 0));
    EXPECT_EQ(Hashes(dec, 1), Hashes(srcA, 0));
    EXPECT_EQ(Hashes(dec, 0).size(), video.size());

    const JsonPtr mi = ParseJson(rig::Run("mediainfo --Output=JSON '" + rec + "'", &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(mi);
    std::vector<std::string> kinds;
    const cJSON* t = nullptr;
    cJSON_ArrayForEach(t, cJSON_GetObjectItem(cJSON_GetObjectItem(mi.get(), "media"), "track"))
        kinds.push_back(Str(t, "@type") + ":" + Str(t, "Format"));
    // Three tracks in order: the container, then the AVC video, then the AAC audio.
    EXPECT_EQ(kinds, (std::vector<std::string>{"General:MPEG-4", "Video:AVC", "Audio:AAC"}));
}

// ---- H.265 ----

// Annex B H.265 cut at its access unit delimiters (type 35).
std::vector<TSample> LoadHevc(const std::string& path, int fps) {
    const Bytes d = ReadFile(path);
    std::vector<size_t> starts;
    // Only four-byte start codes followed by an access unit delimiter are taken; (byte >> 1) &
    // 0x3F is the HEVC NAL type.
    for (size_t i = 0; i + 4 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && ((d[i + 4] >> 1) & 0x3F) == 35)
            starts.push_back(i);
    std::vector<TSample> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // Each frame runs from one delimiter to the next, or to the end; at 25 fps frame k is at k
        // × 40 ms.
        TSample s{1, Bytes(d.begin() + static_cast<long>(starts[k]),
                           d.begin() + static_cast<long>(k + 1 < starts.size() ? starts[k + 1] : d.size())),
                  false, static_cast<u32>(k * 1000 / fps)};
        // A frame is a key if any unit has type 16 to 21, the HEVC IRAP picture types.
        for (size_t i = 0; i + 3 < s.data.size(); ++i)
            if (s.data[i] == 0 && s.data[i + 1] == 0 && s.data[i + 2] == 1 && ((s.data[i + 3] >> 1) & 0x3F) >= 16 &&
                ((s.data[i + 3] >> 1) & 0x3F) <= 21)
                s.key = true;
        out.push_back(std::move(s));
    }
    return out;
}

// NAL units of a kind removed from an Annex B frame.
Bytes Without(const Bytes& d, u8 type) {
    Bytes out;
    size_t i = 0;
    while (i < d.size()) {
        // Searches for the next 00 00 01 from three bytes in, past the current unit's start code.
        size_t j = i + 3;
        while (j + 3 <= d.size() && !(d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1)) ++j;
        // With no further code the unit runs to the end of the data.
        if (j + 3 > d.size()) j = d.size();
        else if (d[j - 1] == 0) --j;  // four-byte start code
        // The NAL header follows a three-byte or a four-byte start code; the data must begin with
        // a start code.
        const size_t hdr = d[i + 2] == 1 ? i + 3 : i + 4;
        // Units of other types are kept along with their start codes; a unit with no header byte
        // is kept too.
        if (hdr >= d.size() || ((d[hdr] >> 1) & 0x3F) != type) out.insert(out.end(), d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(j));
        i = j;
    }
    return out;
}

TEST(Mp4FileWriterFfmpeg, H265WithAndWithoutVps) {
    const std::string es = g_fileWriterFfDir / "in.hevc";
    int st = -1;
    // aud=1 gives the delimiters `LoadHevc` cuts at, and keyint=10 gives key frames every ten
    // frames; the second command packs the same stream with ffmpeg, tagged hev1, as a reference.
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx265 "
             "-x265-params log-level=error:aud=1:bframes=0:keyint=10 -f hevc '" + es + "' && "
             "ffmpeg -nostdin -v error -y -f hevc -i '" + es + "' -c copy -tag:v hev1 '" + (g_fileWriterFfDir / "hevc-ref.mp4") + "'",
             &st);
    ASSERT_EQ(st, 0);
    const std::vector<TSample> frames = LoadHevc(es, 25);
    ASSERT_EQ(frames.size(), 25u);
    ASSERT_TRUE(frames[0].key);
    const std::string rec = g_fileWriterFfDir / "hevc.mp4";
    Record(rec, {VideoStream(1, "H265", 320, 240)}, frames);
    const JsonPtr j = ParseJson(rig::Run("ffprobe -v error -show_streams -of json '" + rec + "'", &st));
    ASSERT_EQ(st, 0);
    const cJSON* sv = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "streams"), 0);
    EXPECT_EQ(Str(sv, "codec_name"), "hevc");
    EXPECT_EQ(Str(sv, "codec_tag_string"), "hev1");
    EXPECT_EQ(Str(sv, "width"), "320");
    EXPECT_EQ(Str(sv, "height"), "240");
    EXPECT_EQ(Str(sv, "profile"), "Main");
    EXPECT_EQ(Hashes(Quiet("ffmpeg -nostdin -v error -i '" + rec + "' -f framemd5 -"), 0),
              Hashes(Quiet("ffmpeg -nostdin -v error -i '" + es + "' -f framemd5 -"), 0));

    // hvcC's fields match ffmpeg's own record of the same stream (its
    // constraint flags aside, which this record leaves 0).
    const Bytes mine = SampleEntryOf(rec), ref = SampleEntryOf(g_fileWriterFfDir / "hevc-ref.mp4");
    // The entry must reach past 86 + 31 bytes so that every hvcC byte read below exists.
    ASSERT_GT(mine.size(), 86u + 31);
    ASSERT_GT(ref.size(), 86u + 31);
    const size_t h = 86 + 8;  // the record after the visual fields and the hvcC header
    // The box type sits four bytes after the box start, behind the size field.
    ASSERT_EQ(Mp4Be32(mine.data() + 86 + 4), Mp4BoxType("hvcC"));
    // Offsets 1–5 are profile space, tier, profile and compatibility flags; 12 is the level; 16–18
    // are chroma format and bit depths. Offsets 6–11 hold the constraint flags and are not
    // compared.
    for (size_t off : {1, 2, 3, 4, 5, 12, 16, 17, 18})
        EXPECT_EQ(mine[h + off], ref[h + off]) << "hvcC byte " << off;
    // The mask leaves out the top two bits of byte 21, the constant frame rate field.
    EXPECT_EQ(mine[h + 21] & 0x3F, ref[h + 21] & 0x3F);  // temporal layers, nesting, length size
    // Three arrays, the first one VPS (type 32) with its completeness bit clear.
    EXPECT_EQ(mine[h + 22], 3);
    EXPECT_EQ(mine[h + 23], 32);

    // Without VPS: two arrays, SPS then PPS.
    std::vector<TSample> noVps = frames;
    // Removes every VPS unit (type 32) from each frame.
    for (TSample& s : noVps) s.data = Without(s.data, 32);
    const std::string rec2 = g_fileWriterFfDir / "hevc-novps.mp4";
    Record(rec2, {VideoStream(1, "VXH5", 320, 240)}, noVps);
    const Bytes e = SampleEntryOf(rec2);
    ASSERT_GT(e.size(), h + 24);
    // Two arrays, the first one SPS (type 33).
    EXPECT_EQ(e[h + 22], 2);
    EXPECT_EQ(e[h + 23], 33);
    // An array is 1 type byte, 2 bytes of count and 2 bytes of length before its unit, so the SPS
    // unit starts at h + 23 + 5, and the next array starts after its length.
    const size_t pps = h + 23 + 5 + Mp4Be16(e.data() + h + 26);
    ASSERT_LT(pps, e.size());
    // Type 34, the PPS.
    EXPECT_EQ(e[pps], 34);
    // The PPS array's single unit ends exactly at the end of the entry, so nothing follows it.
    EXPECT_EQ(pps + 5 + Mp4Be16(e.data() + pps + 3), e.size());
}

// ---- every codec of the handlers ----

std::vector<TSample> Packets(u8 stream, size_t count, u32 msStep, const std::function<Bytes(size_t)>& make) {
    std::vector<TSample> out;
    for (size_t i = 0; i < count; ++i) out.push_back({stream, make(i), true, static_cast<u32>(i * msStep)});
    return out;
}

std::vector<TSample> OpusPackets() {
    int err = 0;
    // Stereo at 48 kHz; if the encoder cannot be created the list comes back empty, which the
    // tests catch with ASSERT_FALSE(empty).
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    std::vector<TSample> out;
    if (!enc) return out;
    std::vector<opus_int16> pcm(960 * 2);
    // 25 frames of 960 samples, each 20 ms at 48 kHz, of a sine running on across frames; a frame
    // that fails to encode is left out.
    for (size_t f = 0; f < 25; ++f) {
        for (size_t i = 0; i < 960; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<opus_int16>(8000 * std::sin(double(f * 960 + i) * 0.0576));
        u8 buf[1500];
        const int n = opus_encode(enc, pcm.data(), 960, buf, sizeof buf);
        if (n > 0) out.push_back({1, Bytes(buf, buf + n), true, static_cast<u32>(f * 20)});
    }
    opus_encoder_destroy(enc);
    return out;
}

std::vector<TSample> JpegFrames() {
    const std::string path = g_fileWriterFfDir / "in.mjpeg";
    int st = -1;
    // Five 320x240 frames at 10 fps, so the frames are 100 ms apart.
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 5 -c:v mjpeg "
             "-pix_fmt yuvj420p -f mjpeg '" + path + "'",
             &st);
    const Bytes d = ReadFile(path);
    std::vector<size_t> soi;
    for (size_t i = 0; i + 2 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xD8 && d[i + 2] == 0xFF) soi.push_back(i);
    std::vector<TSample> out;
    for (size_t k = 0; k < soi.size(); ++k)
        out.push_back({1, Bytes(d.begin() + static_cast<long>(soi[k]), d.begin() + static_cast<long>(k + 1 < soi.size() ? soi[k + 1] : d.size())),
                       true, static_cast<u32>(k * 100)});
    return out;
}

std::vector<TSample> AacFrames() {
    rig::TMediaParams p;
    p.seconds = 1;
    std::vector<TSample> out;
    // Rebuilds in.aac with one second of audio; on failure the list is empty.
    if (!rig::MakeMedia(g_fileWriterFfDir.Path(), p)) return out;
    for (const rig::TMediaFrame& f : rig::LoadAac(g_fileWriterFfDir / "in.aac", 48000)) out.push_back({1, f.data, true, f.ptsMs});
    return out;
}

// An empty config: the AAC stream is given codec data of size 0.
const Bytes kNoConfig;

struct TCodecCase {
    const char* name;
    std::function<TVxmStreamProperty()> stream;
    std::function<std::vector<TSample>()> samples;
    const char* codec;
    const char* tag;
    // Also tells the test what to check: the sample rate for audio, the width for video.
    const char* rate;  // null for video
};

class Mp4FileWriterCodecs : public ::testing::TestWithParam<TCodecCase> {};

// One recording per codec, read with its name and decoded without a complaint.
TEST_P(Mp4FileWriterCodecs, ReadWithItsName) {
    const TCodecCase& c = GetParam();
    const std::vector<TSample> samples = c.samples();
    ASSERT_FALSE(samples.empty());
    const std::string rec = g_fileWriterFfDir / (std::string(c.name) + ".mp4");
    Record(rec, {c.stream()}, samples);
    int st = -1;
    const JsonPtr j = ParseJson(rig::Run("ffprobe -v error -show_streams -count_packets -of json '" + rec + "'", &st));
    ASSERT_EQ(st, 0);
    const cJSON* s = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "streams"), 0);
    EXPECT_EQ(Str(s, "codec_name"), c.codec);
    EXPECT_EQ(Str(s, "codec_tag_string"), c.tag);
    // The writer must not drop or merge samples: one packet per sample written.
    EXPECT_EQ(Str(s, "nb_read_packets"), std::to_string(samples.size()));
    if (c.rate) {
        EXPECT_EQ(Str(s, "sample_rate"), c.rate);
    } else {
        EXPECT_EQ(Str(s, "width"), "320");
    }
    // Decoding with stderr merged into the output must print nothing at all.
    EXPECT_EQ(rig::Run("ffmpeg -nostdin -v error -i '" + rec + "' -f null - 2>&1", &st), "");
    EXPECT_EQ(st, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, Mp4FileWriterCodecs,
    ::testing::Values(
        TCodecCase{"opus", [] { return AudioStream(1, 240, 48000, 2, 16); }, OpusPackets, "opus", "Opus", "48000"},
        TCodecCase{"alaw", [] { return AudioStream(1, 6, 8000, 1, 8); },
                   [] { return Packets(1, 50, 20, [](size_t i) { return Bytes(160, static_cast<u8>(0xD5 + i)); }); },
                   "pcm_alaw", "alaw", "8000"},
        TCodecCase{"lpcm", [] { return AudioStream(1, 1, 8000, 1, 16); },
                   [] { return Packets(1, 50, 20, [](size_t i) { return Bytes(320, static_cast<u8>(i)); }); },
                   "pcm_s16le", "sowt", "8000"},
        TCodecCase{"mjpeg", [] { return VideoStream(1, "MJPG", 320, 240); }, JpegFrames, "mjpeg", "jpeg", nullptr},
        TCodecCase{"aac2", [] { return AudioStream(1, 255, 48000, 2, 16, &kAscLcStereo48k); }, AacFrames, "aac", "mp4a",
                   "48000"},
        TCodecCase{"aac0", [] { return AudioStream(1, 41222, 48000, 2, 16, &kNoConfig); }, AacFrames, "aac", "mp4a",
                   "48000"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- PCM ----

// 16-bit little-endian PCM plays back as written, at its rate, above 65535
// Hz too: ffmpeg decodes the very samples, mediainfo says little-endian.
TEST(Mp4FileWriterFfmpeg, PcmKeepsItsByteOrderAndRate) {
    for (const auto& [rate, channels] : {std::pair<u32, u16>{96000, 2}, std::pair<u32, u16>{8000, 1}}) {
        SCOPED_TRACE(rate);
        // A -18 dBFS sine, 20 ms per sample.
        const u32 frames = rate / 50;
        std::vector<TSample> samples;
        Bytes all;
        for (u32 k = 0; k < 25; ++k) {
            Bytes d;
            for (u32 i = 0; i < frames; ++i) {
                const double t = double(k * frames + i) / rate;
                const auto v = static_cast<int16_t>(std::lround(4125 * std::sin(2 * M_PI * 440 * t)));
                for (u16 c = 0; c < channels; ++c) {
                    // Each value is written low byte first, once per channel.
                    d.push_back(static_cast<u8>(v));
                    d.push_back(static_cast<u8>(static_cast<u16>(v) >> 8));
                }
            }
            all.insert(all.end(), d.begin(), d.end());
            // 25 samples × 20 ms give the 0.5 s duration checked below.
            samples.push_back({1, d, true, k * 20});
        }
        // The same file name is reused for each rate.
        const std::string rec = g_fileWriterFfDir / "pcm.mp4";
        Record(rec, {AudioStream(1, 1, rate, channels, 16)}, samples);
        int st = -1;
        const JsonPtr j = ParseJson(rig::Run("ffprobe -v error -show_streams -of json '" + rec + "'", &st));
        ASSERT_EQ(st, 0);
        const cJSON* s0 = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "streams"), 0);
        EXPECT_EQ(Str(s0, "codec_name"), "pcm_s16le");
        EXPECT_EQ(Str(s0, "sample_rate"), std::to_string(rate));
        EXPECT_EQ(Str(s0, "channels"), std::to_string(channels));
        EXPECT_EQ(Str(s0, "duration"), "0.500000");
        const std::string raw = g_fileWriterFfDir / "pcm.raw";
        rig::Run("ffmpeg -nostdin -v error -y -i '" + rec + "' -f s16le '" + raw + "'", &st);
        ASSERT_EQ(st, 0);
        // Decoded to raw s16le, the recording must equal the concatenated input bytes.
        EXPECT_TRUE(ReadFile(raw) == all);
        // The reader hands the same samples back as PCM of the stream's rate.
        {
            CVxmMp4FileReader reader;
            ASSERT_EQ(reader.Open(rec.c_str(), nullptr, nullptr, 0), VXM_OK);
            TVxmStreamProperty t{};
            ASSERT_EQ(reader.GetStreamProperty(0, &t), VXM_OK);
            EXPECT_EQ(t.m_tAudio.m_wFormatTag, 1);
            EXPECT_EQ(t.m_tAudio.m_dwSamplesPerSec, rate);
            EXPECT_EQ(t.m_tAudio.m_wChannels, channels);
            EXPECT_EQ(t.m_tAudio.m_wBitsPerSample, 16);
            ASSERT_EQ(reader.SetStartPosition(0, 0, 0), VXM_OK);
            Bytes back;
            for (;;) {
                u16 wState = 0;
                TVxmFrameData* p = nullptr;
                // Stops on an error, on a null frame, or after the frame that carries the end
                // state.
                if (reader.GetNextFrame(&wState, &p) != VXM_OK || !p) break;
                back.insert(back.end(), p->m_pbyFrame, p->m_pbyFrame + p->m_dwFrameSize);
                if (wState == VXM_STATE_END) break;
            }
            EXPECT_TRUE(back == all);
        }
        const JsonPtr mi = ParseJson(rig::Run("mediainfo --Output=JSON '" + rec + "'", &st));
        ASSERT_TRUE(mi);
        const cJSON* t = nullptr;
        cJSON_ArrayForEach(t, cJSON_GetObjectItem(cJSON_GetObjectItem(mi.get(), "media"), "track")) {
            if (Str(t, "@type") != "Audio") continue;
            EXPECT_EQ(Str(t, "Format"), "PCM");
            EXPECT_EQ(Str(t, "Format_Settings_Endianness"), "Little");
            EXPECT_EQ(Str(t, "SamplingRate"), std::to_string(rate));
            EXPECT_EQ(Str(t, "Channels"), std::to_string(channels));
        }
    }
}

// ---- timing ----

// Frames given in decode order with their presentation times (B-frames)
// keep those times; the last frame lasts as long as the one before, audio
// frames as long as their samples.
TEST(Mp4FileWriterFfmpeg, PresentationTimesAndDurations) {
    const std::string src = g_fileWriterFfDir / "bf.mp4", es = g_fileWriterFfDir / "bf.h264";
    int st = -1;
    // Two B-frames and a GOP of 50, with delimiters; the second command copies the stream out as
    // Annex B.
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 10 -c:v libx264 -preset "
             "ultrafast -bf 2 -g 50 -x264-params aud=1 '" + src + "' && ffmpeg -nostdin -v error -y -i '" + src +
                 "' -c copy -bsf:v h264_mp4toannexb -f h264 '" + es + "'",
             &st);
    ASSERT_EQ(st, 0);
    // Frames cut at their access unit delimiters (the first one's behind
    // the parameter sets the filter puts in front).
    std::vector<TSample> frames;
    {
        const Bytes d = ReadFile(es);
        std::vector<size_t> starts;
        for (size_t i = 0; i + 3 < d.size(); ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 9)
                starts.push_back(starts.empty() ? 0 : i > 0 && d[i - 1] == 0 ? i - 1 : i);
        for (size_t k = 0; k < starts.size(); ++k) {
            TSample f{1, Bytes(d.begin() + static_cast<long>(starts[k]),
                               d.begin() + static_cast<long>(k + 1 < starts.size() ? starts[k + 1] : d.size())),
                      false, 0};
            for (size_t i = 0; i + 3 < f.data.size(); ++i)
                if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1 && (f.data[i + 3] & 0x1F) == 5) f.key = true;
            frames.push_back(std::move(f));
        }
    }
    // 10 s at 25 fps.
    ASSERT_EQ(frames.size(), 250u);
    std::vector<long long> pts;  // ms, in decode order
    {
        // Presentation times of the source packets, listed in decode order, to pair with `frames`
        // by index.
        std::istringstream in(Quiet("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + src + "'"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) pts.push_back(std::llround(std::stod(line) * 1000));
    }
    ASSERT_EQ(pts.size(), frames.size());
    rig::TMediaParams p;
    p.seconds = 10;
    ASSERT_TRUE(rig::MakeMedia(g_fileWriterFfDir.Path(), p));
    const auto audio = rig::LoadAac(g_fileWriterFfDir / "in.aac", 48000);
    std::vector<TSample> samples;
    size_t a = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        while (a < audio.size() && audio[a].ptsMs <= i * 40) samples.push_back({2, audio[a].data, true, audio[a++].ptsMs});
        // Video is written in decode order but with its presentation time, which is out of order
        // around B-frames.
        samples.push_back({1, frames[i].data, frames[i].key, static_cast<u32>(pts[i])});
    }
    const std::string rec = g_fileWriterFfDir / "bfrec.mp4";
    Record(rec, {VideoStream(1, "VXH4", 320, 240), AudioStream(2, 41222, 48000, 2, 16, &kAscLcStereo48k)}, samples);

    const std::string warnings = rig::Run("ffmpeg -nostdin -v warning -i '" + rec + "' -f null - 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(warnings, "");
    std::istringstream in(Quiet("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + rec + "'"));
    size_t i = 0;
    // The recording's video packets must carry the source's times, in the same order.
    for (std::string line; std::getline(in, line) && i < pts.size(); ++i)
        EXPECT_EQ(std::llround(std::stod(line) * 1000), pts[i]) << i;
    EXPECT_EQ(i, pts.size());
    EXPECT_EQ(Hashes(Quiet("ffmpeg -nostdin -v error -i '" + rec + "' -map 0:v -f framemd5 -"), 0),
              Hashes(Quiet("ffmpeg -nostdin -v error -i '" + src + "' -f framemd5 -"), 0));
    // 250 frames at 25 fps last 10 s; AAC frames 1024 samples each.
    EXPECT_EQ(Quiet("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 '" + rec + "'"),
              "10.000000\n");
    const std::string deltas =
        Quiet("ffprobe -v error -select_streams a -show_entries packet=duration -of csv=p=0 '" + rec + "' | sort -u");
    // `sort -u` leaves only distinct durations, so every audio packet must last exactly 1024.
    EXPECT_EQ(deltas, "1024\n");
}

// ---- Opus ----

TEST(Mp4FileWriterFfmpeg, OpusTakesPreSkipAndRateFromOpusHead) {
    // OpusHead: version 1, 2 channels, pre-skip 312, input rate 48000, gain 0, family 0.
    const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
    const std::string rec = g_fileWriterFfDir / "opushead.mp4";
    Record(rec, {AudioStream(1, 240, 48000, 2, 16, &head)}, OpusPackets());
    const Bytes e = SampleEntryOf(rec);
    ASSERT_GE(e.size(), 36u + 19);
    // dOps is an 8-byte box header plus 11 bytes: version 0, two channels, pre-skip 312 (0x0138)
    // and 48000 (0xBB80) in big-endian, where OpusHead held them little-endian.
    EXPECT_EQ(Bytes(e.begin() + 36, e.begin() + 55),
              Cat({Box("dOps", {0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0})}));
    int st = -1;
    EXPECT_EQ(rig::Run("ffmpeg -nostdin -v error -i '" + rec + "' -f null - 2>&1", &st), "");
    // ffmpeg builds its OpusHead from dOps: copied into Ogg, it is the caller's.
    const std::string ogg = g_fileWriterFfDir / "opushead.ogg";
    rig::Run("ffmpeg -nostdin -v error -y -i '" + rec + "' -c copy '" + ogg + "'", &st);
    ASSERT_EQ(st, 0);
    const Bytes o = ReadFile(ogg);
    // Finds the "OpusHead" magic in the Ogg file.
    const auto at = std::search(o.begin(), o.end(), head.begin(), head.begin() + 8);
    ASSERT_NE(at, o.end());
    ASSERT_GE(o.end() - at, 19);
    // Bytes 9–15: channel count, pre-skip and input rate, each as the caller gave them.
    EXPECT_EQ(Bytes(at + 9, at + 16), Bytes(head.begin() + 9, head.begin() + 16));  // channels, pre-skip, rate
}

// ---- fixed chunks, read whole ----

TEST(Mp4FileWriterFfmpeg, FixedChunksWithOversizedSamplesReadWhole) {
    rig::TMediaParams p;
    p.fps = 25;
    p.seconds = 2;
    p.gop = 10;
    ASSERT_TRUE(rig::MakeMedia(g_fileWriterFfDir.Path(), p));
    const auto video = rig::LoadH264(g_fileWriterFfDir / "in.h264", 25);
    ASSERT_EQ(video.size(), 50u);
    // Filler data units make some frames large: frame 3 larger than a whole
    // chunk, every fifth about a third of one.
    std::vector<TSample> samples;
    for (size_t i = 0; i < video.size(); ++i) {
        TSample s{1, video[i].data, video[i].key, video[i].ptsMs};
        // Frame 3 gets 0x380000 filler bytes and every fifth frame 0x100000.
        const size_t filler = i == 3 ? 0x380000 : i % 5 == 0 ? 0x100000 : 0;
        if (filler) {
            // A filler unit behind a four-byte start code, 0xFF payload, then a closing 0x80 byte;
            // no 00 00 01 can occur inside it.
            const Bytes f = {0, 0, 0, 1, 0x0C};
            s.data.insert(s.data.end(), f.begin(), f.end());
            s.data.insert(s.data.end(), filler, 0xFF);
            s.data.push_back(0x80);
        }
        samples.push_back(std::move(s));
    }
    const std::string src = Quiet("ffmpeg -nostdin -v error -i '" + (g_fileWriterFfDir / "in.h264") + "' -f framemd5 -");
    ASSERT_EQ(Hashes(src, 0).size(), 50u);
    struct TCase {
        const char* name;
        size_t setAt;  // SetMdatSize(0) before this sample
    };
    // `SetMdatSize(0)` before the first sample, or only before sample 7, after the large frames 0,
    // 3 and 5 are already written.
    for (const TCase& c : {TCase{"fixed", 0}, TCase{"late", 7}}) {
        SCOPED_TRACE(c.name);
        const std::string rec = g_fileWriterFfDir / (std::string(c.name) + "-fixed.mp4");
        Record(rec, {VideoStream(1, "H264", 320, 240)}, samples, [&](IVxmFileWriter& w, size_t i) {
            if (i == c.setAt) {
                EXPECT_EQ(w.SetMdatSize(0), 0);
            }
        });
        int st = -1;
        const std::string sizes = rig::Run("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + rec + "'", &st);
        ASSERT_EQ(st, 0);
        std::istringstream in(sizes);
        std::string line;
        size_t k = 0;
        for (; std::getline(in, line) && k < samples.size(); ++k)
            EXPECT_EQ(line, std::to_string(LengthPrefixedSize(samples[k].data))) << k;
        EXPECT_EQ(k, samples.size());
        // Both recordings must decode to the same 50 frames as the source.
        EXPECT_EQ(Hashes(Quiet("ffmpeg -nostdin -v error -i '" + rec + "' -f framemd5 -"), 0), Hashes(src, 0));
    }
}

}  // namespace
