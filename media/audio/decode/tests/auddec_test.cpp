// Audio decoder ports with the real codec library loaded through the binding
// layer: round trips through the encoder ports, ffmpeg's own AAC decode, the
// two-stream ADPCM mix, the input cases and the statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "addec.h"
#include "audenc/vxaudioencode.h"
#include "auddec/vxaudiodecode.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"
#include "nexort/dllmanage.h"
#include "tonecheck.h"

namespace fs = std::filesystem;

namespace {

// Every PCM frame a port handed out, joined, and the records.
struct PcmSink {
    std::mutex cs;
    std::vector<std::int16_t> pcm;
    std::vector<__tVXFrameInfo> infos;
    // Runs on whichever thread decodes, the caller's in mode 0 or the port's in mode 1, hence the
    // lock.
    static void CallBack(int, const __tVXFrameInfo* f, void* user) {
        auto* s = static_cast<PcmSink*>(user);
        std::lock_guard lk(s->cs);
        const auto* p = reinterpret_cast<const std::int16_t*>(f->m_pData);
        // m_dwLength is in bytes of 16-bit PCM, so half of it is the sample count.
        s->pcm.insert(s->pcm.end(), p, p + f->m_dwLength / 2);
        s->infos.push_back(*f);
    }
};

// Encodes PCM through an encoder port in its codec's frame size.
std::vector<std::vector<u8>> Encode(const std::vector<std::int16_t>& pcm, u32 type, u32 rate, u16 channels) {
    FrameSink sink;
    int port = -1;
    EXPECT_EQ(VXAE_OpenAudio(&port), 0);
    EXPECT_EQ(VXAE_SetAudioCallBack(port, &FrameSink::CallBack, &sink), 0);
    // Frame length in bytes of 16-bit PCM for this codec; only whole frames are fed, and a shorter
    // remainder at the end is dropped.
    const u32 frame = GetAudEncFrameLen(GetAudCodecIndex(type), channels, 16, rate);
    const auto* p = reinterpret_cast<const u8*>(pcm.data());
    for (size_t off = 0; off + frame <= pcm.size() * 2; off += frame) {
        __tVXFrameInfo f{};
        f.m_pData = const_cast<u8*>(p + off);
        f.m_dwLength = frame;
        f.m_dwFrameType = type;
        f.audio.m_wChannels = channels;
        f.audio.m_wBitsPerSample = 16;
        f.audio.m_wSampleRate = static_cast<u16>(rate);
        EXPECT_EQ(VXAE_InputAudioData(port, &f), 0);
    }
    VXAE_CloseAudio(port);
    return sink.frames;
}

// The module runs once for the whole suite, in mode 0 as the library runs it.
class AudDec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Dll_StartUp(nullptr);  // the stand-ins beside the test program
        // Mode 0 decodes inside VXAD_InputAudioData, so each test can check its sink as soon as an
        // input call returns.
        ASSERT_EQ(VXAD_Startup(0), 0);
        ASSERT_EQ(VXAE_Startup(0), 0);
    }
    static void TearDownTestSuite() {
        // Torn down in the reverse order of set-up, the library unloaded last.
        VXAE_Cleanup();
        EXPECT_EQ(VXAD_Cleanup(), 0);
        Dll_CleanUp();
    }
    // Create, callback, enable: without the last two an input is refused, as
    // PortCallsAndTheirCodes checks. Each port is noted for TearDown.
    int Port(PcmSink* sink) {
        int port = -1;
        EXPECT_EQ(VXAD_Create(&port), 0);
        EXPECT_EQ(VXAD_SetAudioCallBack(port, &PcmSink::CallBack, sink), 0);
        EXPECT_EQ(VXAD_OpenAudio(port), 0);
        m_aPorts.push_back(port);
        return port;
    }
    void TearDown() override {
        // Every port a test made is deleted, and each delete must succeed.
        for (int p : m_aPorts) EXPECT_EQ(VXAD_Delete(p), 0);
    }
    std::vector<int> m_aPorts;
};

TEST_F(AudDec, RoundTripsKeepTheToneAtTheInputFormat) {
    struct Case {
        const char* name;
        u32 type;
        u32 rate;
        u16 channels;
        double hz;
        size_t skip;  // sample frames of the codec's start-up
    } cases[] = {
        {"AAC-LC 48000 mono", MEDIA_TYPE_AACLC, 48000, 1, 1000, 4096},
        {"AAC-LC 32000 stereo", MEDIA_TYPE_AACLC, 32000, 2, 1000, 4096},
        {"PCMA", MEDIA_TYPE_PCMA, 8000, 1, 700, 0},
        {"PCMU", MEDIA_TYPE_PCMU, 8000, 1, 700, 0},
        {"G.722", MEDIA_TYPE_G722, 16000, 1, 1000, 800},
        {"G.726-16", MEDIA_TYPE_G726_16, 8000, 1, 700, 800},
        {"G.726-24", MEDIA_TYPE_G726_24, 8000, 1, 700, 800},
        {"G.726-32", MEDIA_TYPE_G726_32, 8000, 1, 700, 800},
        {"G.726-40", MEDIA_TYPE_G726_40, 8000, 1, 700, 800},
        {"ADPCM", MEDIA_TYPE_ADPCM, 8000, 1, 700, 400},
        {"Opus", MEDIA_TYPE_OPUS, 48000, 1, 1000, 4800},
        {"AMR", MEDIA_TYPE_AMR, 8000, 1, 700, 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // c.rate * 2 sample frames: two seconds of tone per channel.
        const auto in = ToneFrames(c.hz, c.rate, c.channels, c.rate * 2);
        const auto frames = Encode(in, c.type, c.rate, c.channels);
        ASSERT_GT(frames.size(), 10u);
        PcmSink sink;
        const int port = Port(&sink);
        for (size_t i = 0; i < frames.size(); ++i) {
            const tagRawData r = Compressed(frames[i].data(), static_cast<u32>(frames[i].size()), c.type, c.rate,
                                            c.channels, static_cast<u32>(i));
            ASSERT_EQ(VXAD_InputAudioData(port, &r), 0) << "frame " << i;
        }
        // One callback per input frame, so each frame was decoded before its input call returned.
        ASSERT_EQ(sink.infos.size(), frames.size());
        const __tVXFrameInfo& last = sink.infos.back();
        EXPECT_EQ(last.audio.m_wSampleRate, c.rate);
        EXPECT_EQ(last.audio.m_wChannels, c.channels);
        EXPECT_EQ(last.audio.m_wBitsPerSample, 16);
        EXPECT_EQ(last.m_dwKind, 1u);
        // These expect Compressed to give frame i the id i, the net time stamp 10 * i and the raw
        // time stamp 2^32 + i, all passed through to the callback.
        EXPECT_EQ(last.m_dwFrameId, frames.size() - 1);
        EXPECT_EQ(last.m_qwNetTimeStamp, (frames.size() - 1) * 10);
        EXPECT_EQ(last.m_qwMediaTimeStamp, (u64{1} << 32) + frames.size() - 1);
        // At least half a second of samples per channel must remain past the start-up skip.
        ASSERT_GT(sink.pcm.size(), (c.skip + c.rate / 2) * c.channels);
        // The reference level is channel 0 of the input, unskipped.
        const double wantRms = RmsOf(Channel(in, c.channels, 0, 0));
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            const auto out = Channel(sink.pcm, c.channels, ch, c.skip);
            EXPECT_NEAR(ToneHz(out, c.rate), c.hz, c.hz * 0.01) << "channel " << ch;
            // Output level within 1 dB of the input: an RMS ratio between about 0.89 and 1.12.
            EXPECT_NEAR(20 * std::log10(RmsOf(out) / wantRms), 0, 1.0) << "channel " << ch;
        }
    }
}

// ffmpeg encodes a 3 s 880 Hz sine to ADTS AAC and decodes it to s16le itself; the port fed the
// same access units must give the same number of samples, each within 1 of ffmpeg's.
TEST_F(AudDec, AdtsAccessUnitsDecodeToFfmpegsSamples) {
    char tmpl[] = "/tmp/auddecXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, aac = dir + "/in.aac", ref = dir + "/ref.pcm";
    ASSERT_EQ(rig::Shell("ffmpeg -v error -y -f lavfi -i sine=f=880:sample_rate=48000:d=3 -ac 1 -c:a aac "
                           "-b:a 128k -f adts " + aac), 0);
    ASSERT_EQ(rig::Shell("ffmpeg -v error -y -i " + aac + " -f s16le -acodec pcm_s16le " + ref), 0);
    const auto units = AdtsUnits(ReadBytes(aac));
    ASSERT_GT(units.size(), 100u);
    PcmSink sink;
    const int port = Port(&sink);
    for (size_t i = 0; i < units.size(); ++i) {
        const tagRawData r =
            Compressed(units[i].data(), static_cast<u32>(units[i].size()), MEDIA_TYPE_AACLC, 48000, 1, u32(i));
        ASSERT_EQ(VXAD_InputAudioData(port, &r), 0) << "unit " << i;
    }
    const auto refBytes = ReadBytes(ref);
    std::vector<std::int16_t> want(refBytes.size() / 2);
    std::memcpy(want.data(), refBytes.data(), want.size() * 2);
    ASSERT_EQ(sink.pcm.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(sink.pcm[i] - want[i]));
    EXPECT_LE(worst, 1);
    // Reached only when no ASSERT above failed; otherwise the directory stays.
    fs::remove_all(dir);
}

// Codecs the encoder ports do not make, from ffmpeg's encoders: fixed-size
// frames cut from the raw streams.
TEST_F(AudDec, FfmpegMadeG7231AndMp3FramesDecodeToTheTone) {
    char tmpl[] = "/tmp/auddecXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char* name;
        const char* args;  // ffmpeg output options
        // frame is the fixed number of bytes cut for each input; 24 bytes is one 30 ms G.723.1
        // frame at 6.3 kbit/s.
        u32 type, rate, frame;
        double hz;
    } cases[] = {
        {"G.723.1 6.3 kbit/s", "-c:a g723_1 -b:a 6300 -f g723_1", MEDIA_TYPE_G7231, 8000, 24, 500},
        // 144 x 64000 / 48000 = 192 bytes a frame, never padded at 48 kHz.
        {"MP3 64 kbit/s", "-c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 -f mp3", MEDIA_TYPE_MP3, 48000,
         192, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/out.raw";
        ASSERT_EQ(rig::Shell("ffmpeg -v error -nostdin -y -f lavfi -i sine=f=" + std::to_string(c.hz) +
                               ":sample_rate=" + std::to_string(c.rate) + ":d=2 -ac 1 " + c.args + " " + out),
                  0);
        const auto bytes = ReadBytes(out);
        ASSERT_GT(bytes.size(), 20u * c.frame);
        PcmSink sink;
        const int port = Port(&sink);
        // Whole frames only; a partial frame at the end is not fed.
        for (size_t at = 0; at + c.frame <= bytes.size(); at += c.frame) {
            const tagRawData r = Compressed(bytes.data() + at, c.frame, c.type, c.rate);
            ASSERT_EQ(VXAD_InputAudioData(port, &r), 0) << "at " << at;
        }
        // Past the end of ffmpeg's 2 s the encoder's padding decodes to near
        // silence, whose crossings are noise: the middle of the stream only.
        auto tone = Channel(sink.pcm, 1, 0, c.rate / 4);
        // Skipping rate / 4 samples leaves more than one second, so at least half a second is
        // measured after the last half second is dropped.
        ASSERT_GT(tone.size(), c.rate);
        tone.resize(tone.size() - c.rate / 2);
        EXPECT_NEAR(ToneHz(tone, c.rate), c.hz, c.hz * 0.01);
        EXPECT_GT(RmsOf(tone), 1000);  // ffmpeg's sine is at 1/8 of full scale: 2900 RMS
    }
    fs::remove_all(dir);
}

// Two 160-byte IMA ADPCM halves, each coded alone from a fresh codec.
std::vector<u8> AdpcmHalf(double hz) {
    // 320 samples at 8000 Hz: 40 ms, five blocks of 64.
    const auto pcm = ToneFrames(hz, 8000, 1, 320);
    // Five frames of 64 samples (the codec's blocks are powers of two), the
    // predictor carried from one to the next.
    const TAudEncParam p{sizeof(TAudEncParam), VXAC_CODEC_ADPCM, 1, 16, 8000, 32000, 64, 0, nullptr};
    HVXAUDCODEC h = nullptr;
    EXPECT_EQ(AudEncOpen(&h, &p, 1), 0);
    std::vector<u8> out;
    for (int i = 0; i < 5; ++i) {
        u8 buf[64];
        // 128 bytes: one block of 64 16-bit samples.
        const TAudEncInput in{sizeof(TAudEncInput), reinterpret_cast<const u8*>(pcm.data() + 64 * i), 128, buf,
                              sizeof buf, nullptr};
        TAudEncOutput o{sizeof(TAudEncOutput), 0, {0, 0}};
        EXPECT_EQ(AudEncProcess(h, &in, &o), 0);
        // Only the bytes the encoder reported are kept; the test needs the five blocks to total
        // 160.
        out.insert(out.end(), buf, buf + o.dwOutLen);
    }
    AudEncClose(h);
    return out;
}

// The reference: one half decoded alone by a codec opened for it only, the output trimmed to the
// samples it gave.
std::vector<std::int16_t> AdpcmAlone(const std::vector<u8>& half) {
    const TAudDecParam p{sizeof(TAudDecParam), VXAC_CODEC_ADPCM, 0, 0, nullptr};
    HVXAUDCODEC h = nullptr;
    EXPECT_EQ(AudDecOpen(&h, &p, nullptr), 0);
    // 4096 samples, which is the 8192 bytes of room given to the codec.
    std::vector<std::int16_t> out(4096);
    const TAudDecInput in{sizeof(TAudDecInput), half.data(), u32(half.size()), reinterpret_cast<u8*>(out.data()),
                          8192, u32(half.size()), 0, 1, 0};
    TAudDecOutput o{sizeof(TAudDecOutput), 0, {0, 0}};
    EXPECT_EQ(AudDecProcess(h, &in, &o), 0);
    AudDecClose(h);
    out.resize(o.dwSamples);
    return out;
}

TEST_F(AudDec, TwoStreamAdpcmFramesMixBothHalvesOrGiveTheFirst) {
    const auto a = AdpcmHalf(1000), b = AdpcmHalf(300);
    ASSERT_EQ(a.size(), 160u);
    ASSERT_EQ(b.size(), 160u);
    const auto pa = AdpcmAlone(a), pb = AdpcmAlone(b);
    ASSERT_EQ(pa.size(), 320u);
    // The frame is half a as it is, then half b with bytes 24..27 and 28..31 exchanged, which
    // ADDecMixDecode exchanges back before decoding.
    std::vector<u8> frame(a);
    std::vector<u8> swapped(b);
    std::swap_ranges(swapped.begin() + 24, swapped.begin() + 28, swapped.begin() + 28);
    frame.insert(frame.end(), swapped.begin(), swapped.end());

    PcmSink mixed;
    const int port = Port(&mixed);
    const tagRawData r = Compressed(frame.data(), 320, MEDIA_TYPE_ADPCM, 8000);
    ASSERT_EQ(VXAD_InputAudioData(port, &r), 0);
    // 320 samples: each half gives 320, and the mix keeps the smaller count.
    ASSERT_EQ(mixed.pcm.size(), 320u);
    // Each stream weighted 85 and the sum shifted down by 8: pa 1000 and pb -200 give (85000 -
    // 17000) >> 8 = 265.
    for (size_t i = 0; i < 320; ++i) ASSERT_EQ(mixed.pcm[i], (pa[i] * 85 + pb[i] * 85) >> 8) << "sample " << i;

    PcmSink first;
    const int demux = Port(&first);
    // With demux 1 the second half is neither decoded nor mixed; the callback gets the first
    // half's samples alone.
    ASSERT_EQ(VXAD_SetDemuxAdpcm(demux, 1), 0);
    int got = -1;
    ASSERT_EQ(VXAD_GetDemuxAdpcm(demux, &got), 0);
    EXPECT_EQ(got, 1);
    ASSERT_EQ(VXAD_InputAudioData(demux, &r), 0);
    EXPECT_EQ(first.pcm, pa);

    // Any other ADPCM frame is one stream, decoded whole.
    PcmSink whole;
    const int one = Port(&whole);
    // 160 bytes is not the 320 of a two-stream frame, so the whole frame goes to the main codec.
    const tagRawData r2 = Compressed(a.data(), 160, MEDIA_TYPE_ADPCM, 8000);
    ASSERT_EQ(VXAD_InputAudioData(one, &r2), 0);
    EXPECT_EQ(whole.pcm, pa);
}

TEST_F(AudDec, InputCases) {
    std::vector<u8> data(4096, 0xD5);
    struct Case {
        const char* name;
        u32 len, type, rate;
        int want;
        u32 sizeLost;
    } cases[] = {
        {"2049 bytes", 2049, MEDIA_TYPE_PCMA, 8000, VXAD_ERR_LENGTH, 1},
        {"2048 bytes", 2048, MEDIA_TYPE_PCMA, 8000, 0, 0},
        {"0 bytes", 0, MEDIA_TYPE_PCMA, 8000, VXAD_ERR_LENGTH, 1},
        {"AAC at 22050 Hz", 300, MEDIA_TYPE_AACLC, 22050, VXAD_ERR_FORMAT, 0},
        {"AAC at 12000 Hz, refused at decode", 300, MEDIA_TYPE_AACLC, 12000, VXAD_ERR_FORMAT, 0},
        {"video type", 300, MEDIA_TYPE_H264, 8000, VXAD_ERR_FORMAT, 0},
        {"G.728: no codec", 20, MEDIA_TYPE_G728, 8000, VXAD_ERR_OPEN, 0},
        {"G.722.1 C: no codec", 120, MEDIA_TYPE_G7221C, 16000, VXAD_ERR_OPEN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmSink sink;
        const int port = Port(&sink);
        const tagRawData r = Compressed(data.data(), c.len, c.type, c.rate);
        // Length 0 and lengths over 2048 are counted as size losses; the format and open refusals
        // are counted as received but not as losses.
        EXPECT_EQ(VXAD_InputAudioData(port, &r), c.want);
        TVxvDecStatisEx st{};
        ASSERT_EQ(VXAD_QueryAudioDecStatis(port, &st), 0);
        // Every input is counted as received once, refused or not.
        EXPECT_EQ(st.dwAudioRecvFrame, 1u);
        EXPECT_EQ(st.dwAudioSizeLose, c.sizeLost);
        EXPECT_EQ(st.dwAudioLoseFrame, c.sizeLost);
    }
    // A frame whose start offset is not inside it.
    PcmSink sink;
    const int port = Port(&sink);
    tagRawData r = Compressed(data.data(), 100, MEDIA_TYPE_PCMA, 8000);
    // m_dwReserved is the payload's start offset in the frame; an offset equal to the length
    // leaves nothing and is refused.
    r.m_dwReserved = 100;
    EXPECT_EQ(VXAD_InputAudioData(port, &r), VXAD_ERR_LENGTH);
    r.m_dwReserved = 60;  // the payload starts there
    ASSERT_EQ(VXAD_InputAudioData(port, &r), 0);
    // From offset 60 of 100 bytes, 40 PCMA bytes at one byte a sample give 40 samples.
    EXPECT_EQ(sink.pcm.size(), 40u);
}

// A frame of another G.726 rate re-opens the codec, and samples then come out at the new rate's
// bits per sample.
TEST_F(AudDec, G726RateChangeReopensTheCodec) {
    const auto in = ToneFrames(700, 8000, 1, 8000);
    const auto f16 = Encode(in, MEDIA_TYPE_G726_16, 8000, 1);
    const auto f24 = Encode(in, MEDIA_TYPE_G726_24, 8000, 1);
    PcmSink sink;
    const int port = Port(&sink);
    tagRawData r = Compressed(f16[0].data(), u32(f16[0].size()), MEDIA_TYPE_G726_16, 8000);
    ASSERT_EQ(VXAD_InputAudioData(port, &r), 0);
    EXPECT_EQ(sink.pcm.size(), f16[0].size() * 8 / 2);  // 2 bits a sample
    sink.pcm.clear();
    for (const auto& f : f24) {
        r = Compressed(f.data(), u32(f.size()), MEDIA_TYPE_G726_24, 8000);
        ASSERT_EQ(VXAD_InputAudioData(port, &r), 0);
    }
    EXPECT_EQ(sink.pcm.size() * 3, f24.size() * f24[0].size() * 8);  // 3 bits a sample
    // Skips the re-opened codec's first 800 samples before measuring the tone.
    EXPECT_NEAR(ToneHz(Channel(sink.pcm, 1, 0, 800), 8000), 700, 7);
}

TEST_F(AudDec, PortCallsAndTheirCodes) {
    PcmSink sink;
    int port = -1;
    ASSERT_EQ(VXAD_Create(&port), 0);
    m_aPorts.push_back(port);
    std::vector<u8> data(80, 0xD5);
    const tagRawData r = Compressed(data.data(), 80, MEDIA_TYPE_PCMA, 8000);
    // Before VXAD_OpenAudio: refused, and nothing counted.
    EXPECT_EQ(VXAD_InputAudioData(port, &r), VXAD_ERR_NOT_ENABLED);
    TVxvDecStatisEx st{};
    ASSERT_EQ(VXAD_QueryAudioDecStatis(port, &st), 0);
    EXPECT_EQ(st.dwAudioRecvFrame, 0u);
    EXPECT_EQ(st.dwAudioLoseFrame, 0u);
    ASSERT_EQ(VXAD_OpenAudio(port), 0);
    // Enabled but with no callback: refused with its own code.
    EXPECT_EQ(VXAD_InputAudioData(port, &r), VXAD_ERR_NO_CALLBACK);
    ASSERT_EQ(VXAD_SetAudioCallBack(port, &PcmSink::CallBack, &sink), 0);
    EXPECT_EQ(VXAD_InputAudioData(port, &r), 0);
    EXPECT_EQ(VXAD_CloseAudio(port), 0);
    EXPECT_EQ(VXAD_InputAudioData(port, &r), VXAD_ERR_NOT_ENABLED);

    // Each call runs when the array is built, in the order listed, before any check.
    struct Case {
        const char* name;
        int got, want;
    } cases[] = {
        {"create NULL", VXAD_Create(nullptr), VXAD_ERR_NULL},
        {"index 256", VXAD_OpenAudio(256), VXAD_ERR_PORT},
        {"index -1", VXAD_Delete(-1), VXAD_ERR_PORT},
        {"empty port", VXAD_OpenAudio(255), VXAD_ERR_EMPTY_PORT},
        {"NULL frame", VXAD_InputAudioData(port, nullptr), VXAD_ERR_NULL},
        {"NULL callback", VXAD_SetAudioCallBack(port, nullptr, nullptr), VXAD_ERR_NULL},
        {"NULL statistics", VXAD_QueryAudioDecStatis(port, nullptr), VXAD_ERR_NULL},
        {"NULL demux result", VXAD_GetDemuxAdpcm(port, nullptr), VXAD_ERR_NULL},
        {"started twice", VXAD_Startup(0), VXAD_ERR_STARTED},
        {"version", VXAD_GetVersion(), 0x10000},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    char text[64] = {};
    int len = 0;
    EXPECT_EQ(VXAD_GetVersionEx(text, &len), 0x10000);
    EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "vxaudiodecode 0.1.0 3885 4228");
}

// ---------------------------------------------------------------- one port, mode 1 and a clock of its own

// Holds the port's thread inside the callback until released.
struct Gate {
    std::mutex cs;
    std::condition_variable cv;
    // entered tells the test the thread is inside the callback; open lets it leave.
    bool entered = false, open = false;
    int calls = 0;
    static void CallBack(int, const __tVXFrameInfo*, void* user) {
        auto* g = static_cast<Gate*>(user);
        std::unique_lock lk(g->cs);
        ++g->calls;
        g->entered = true;
        g->cv.notify_all();
        // Blocks the port's thread, and with it every decode, until the test sets open.
        g->cv.wait(lk, [g] { return g->open; });
    }
};

// The first frame is taken off the queue and held in the callback, so the queue is empty; 19 more
// fill it, one of its 20 slots staying free, and the 21st input is refused and counted as a full
// loss.
TEST(AudDecPort, ModeOneQueueHoldsNineteenFrames) {
    Dll_StartUp(nullptr);
    Gate gate;
    {
        CAudDecPort port(7, 1);
        ASSERT_EQ(port.Start(), 0);
        port.SetEnabled(true);
        port.SetCallBack(&Gate::CallBack, &gate);
        std::vector<u8> data(80, 0xD5);
        const tagRawData r = Compressed(data.data(), 80, MEDIA_TYPE_PCMA, 8000);
        ASSERT_EQ(port.ADDecInputAFrame(&r), 0);
        {
            std::unique_lock lk(gate.cs);
            // Waits until the thread holds the first frame in the callback, so the queue is known
            // to be empty.
            ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(5), [&] { return gate.entered; }));
        }
        for (int i = 0; i < 19; ++i) ASSERT_EQ(port.ADDecInputAFrame(&r), 0) << "frame " << i;
        EXPECT_EQ(port.ADDecInputAFrame(&r), VXAD_ERR_QUEUE_FULL);
        TVxvDecStatisEx st{};
        port.QueryStatis(&st);
        EXPECT_EQ(st.dwAudioFullLose, 1u);
        EXPECT_EQ(st.dwAudioLoseFrame, 1u);
        EXPECT_EQ(st.dwAudioRecvFrame, 21u);
        {
            std::lock_guard lk(gate.cs);
            gate.open = true;
        }
        gate.cv.notify_all();
        // The thread drains the queue: 20 frames decoded in all.
        for (int i = 0; i < 500 && port.DecodedFrames() < 20; ++i) usleep(2000);
        EXPECT_EQ(port.DecodedFrames(), 20u);
    }
    // Read after the port's destruction has stopped its thread, so the count is final.
    EXPECT_EQ(gate.calls, 20);
    Dll_CleanUp();
}

TEST(AudDecPort, ModeOneAacRateWithoutIndexPassesInputAndFailsAtDecode) {
    Dll_StartUp(nullptr);
    PcmSink sink;
    // The port closes its codec through the loaded library: it goes first.
    auto port = std::make_unique<CAudDecPort>(8, 1);
    ASSERT_EQ(port->Start(), 0);
    port->SetEnabled(true);
    port->SetCallBack(&PcmSink::CallBack, &sink);
    std::vector<u8> data(300, 0);
    tagRawData r = Compressed(data.data(), 300, MEDIA_TYPE_AACLC, 22050);
    // 22050 Hz is refused by the input check with VXAD_ERR_FORMAT.
    EXPECT_EQ(port->ADDecInputAFrame(&r), VXAD_ERR_FORMAT);
    r.audio.m_wSampleRate = 12000;
    // 12000 Hz passes the input check and is queued; AacFreqIndex has no entry for it, and that
    // refusal returns before AudDecProcess, so neither counter moves and no callback comes.
    EXPECT_EQ(port->ADDecInputAFrame(&r), 0);  // queued
    // 50 ms for the port's thread to reach the frame.
    usleep(50000);
    EXPECT_EQ(port->DecodedFrames() + port->FailedFrames(), 0u);
    EXPECT_TRUE(sink.infos.empty());
    port.reset();
    Dll_CleanUp();
}

u64 g_qwNow = 0;
// The port's clock for the statistics test: time moves only when g_qwNow is set.
u64 FakeNow() { return g_qwNow; }

TEST(AudDecPort, StatisticsMatchWhatWasFed) {
    Dll_StartUp(nullptr);
    ASSERT_EQ(VXAE_Startup(0), 0);
    // 10 s of 48 kHz AAC at 128 kbit/s; the first frame of every ten too long.
    std::vector<std::vector<u8>> frames;
    {
        const auto pcm = ToneFrames(1000, 48000, 1, 48000 * 10);
        FrameSink sink;
        int enc = -1;
        ASSERT_EQ(VXAE_OpenAudio(&enc), 0);
        ASSERT_EQ(VXAE_SetAudioCallBack(enc, &FrameSink::CallBack, &sink), 0);
        for (size_t off = 0; off + 1024 <= pcm.size(); off += 1024) {
            __tVXFrameInfo f{};
            f.m_pData = reinterpret_cast<u8*>(const_cast<std::int16_t*>(pcm.data() + off));
            f.m_dwLength = 2048;
            f.m_dwFrameType = MEDIA_TYPE_AACLC;
            f.audio.m_wChannels = 1;
            f.audio.m_wBitsPerSample = 16;
            f.audio.m_wSampleRate = 48000;
            f.audio.m_wBitrate = 12800;
            ASSERT_EQ(VXAE_InputAudioData(enc, &f), 0);
        }
        VXAE_CloseAudio(enc);
        frames = std::move(sink.frames);
    }
    VXAE_Cleanup();
    ASSERT_GT(frames.size(), 460u);
    std::vector<u8> tooLong(2100, 0);

    PcmSink sink;
    // Mode 0 with the fake clock: Start has nothing to do, and every input decodes on this thread.
    auto port = std::make_unique<CAudDecPort>(9, 0, &FakeNow);
    port->SetEnabled(true);
    port->SetCallBack(&PcmSink::CallBack, &sink);
    u64 bytes = 0, firstMs = 0;
    u32 lost = 0, lostIn2s = 0, recvIn2s = 0, ratio = 0, bitrate = 0;
    u64 reportMs = 0;
    bool started = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Frame i arrives at 1000000 + i * 1024 * 1000 / 48000 ms, one 1024-sample AAC frame
        // apart: frame 3 at 1000064.
        g_qwNow = 1000000 + i * 1024 * 1000 / 48000;
        // Frames 0, 10, 20 and so on are replaced by 2100 bytes, over the limit, so the first
        // queued frame is frame 1.
        const bool bad = i % 10 == 0;
        const auto& f = bad ? tooLong : frames[i];
        const tagRawData r = Compressed(f.data(), u32(f.size()), MEDIA_TYPE_AACLC, 48000, 1, u32(i));
        // Counts every input, refused or not, as OnReceived does.
        ++recvIn2s;
        if (bad) {
            ASSERT_EQ(port->ADDecInputAFrame(&r), VXAD_ERR_LENGTH);
            ++lost;
            ++lostIn2s;
            continue;
        }
        ASSERT_EQ(port->ADDecInputAFrame(&r), 0);
        // The model of OnQueued's start: both windows open at the first queued frame.
        if (!started) started = true, firstMs = reportMs = g_qwNow;
        bytes += f.size();
        const u64 s = (g_qwNow - firstMs) / 1000;
        // (i + 1) % 100 matches the received count, losses included; such an i ends in 99 and is
        // never a refused frame. Ten seconds never close the 60 s window, so all bytes since the
        // first frame count.
        if ((i + 1) % 100 == 0 && s > 0) bitrate = u32(bytes * 8 / s / 1000);
        // More than 2000 ms, as in CAudDecStatis, restarts the loss window.
        if (g_qwNow - reportMs > 2000) ratio = lostIn2s * 100 / recvIn2s, reportMs = g_qwNow, lostIn2s = recvIn2s = 0;
    }
    TVxvDecStatisEx st{};
    port->QueryStatis(&st);
    // The record's own size, set by CAudDecStatis.
    EXPECT_EQ(st.dwSize, 96u);
    EXPECT_EQ(st.dwAudioRecvFrame, frames.size());
    EXPECT_EQ(st.dwAudioLoseFrame, lost);
    EXPECT_EQ(st.dwAudioSizeLose, lost);
    EXPECT_EQ(st.dwAudioFullLose, 0u);
    EXPECT_EQ(st.wAudioLoseRatio, ratio);
    // One frame in ten is refused, so the ratio is near 10.
    EXPECT_NEAR(st.wAudioLoseRatio, 10, 1);
    EXPECT_EQ(st.wAudioBitRate, bitrate);
    // Nine frames of ten at 128 kbit/s, over whole seconds only.
    EXPECT_GE(st.wAudioBitRate, 110);
    EXPECT_LE(st.wAudioBitRate, 135);
    // Every queued frame is decoded; only the refused ones are missing.
    EXPECT_EQ(port->DecodedFrames(), frames.size() - lost);
    // The port closes its codec through the loaded library, so it goes before Dll_CleanUp.
    port.reset();
    Dll_CleanUp();
}

}  // namespace
