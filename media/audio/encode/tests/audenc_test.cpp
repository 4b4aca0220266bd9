// Audio encoder ports with the real codec library loaded through the binding
// layer; outputs are checked by decoding them with ffmpeg (and libopus).
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audenc/vxaudioencode.h"
#include "vxmedia/mediatype.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "testing/rigenv.h"

namespace fs = std::filesystem;

namespace {

// Samples of a sine at hz for the given rate, each rounded to the nearest integer; the default
// amplitude of 12000 stays well inside the 16-bit range, so no sample clips.
std::vector<std::int16_t> Sine(double hz, u32 rate, size_t samples, double amp = 12000) {
    std::vector<std::int16_t> v(samples);
    for (size_t i = 0; i < samples; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    return v;
}

// Frequency of the strongest bin, 5 Hz apart, over a window from the middle.
double PeakHz(const std::vector<std::int16_t>& pcm, u32 rate) {
    // The window is at most 8192 samples and at most half the input, and it starts a quarter of
    // the way in, so it always ends by three quarters and stays clear of codec start-up and tail.
    // For 96000 samples, n is 8192 and start is 24000.
    const size_t n = std::min<size_t>(8192, pcm.size() / 2);
    const size_t start = pcm.size() / 4;
    double best = 0, bestHz = 0;
    // Scans from 50 Hz up to just under half the rate in 5 Hz steps, correlating the window with a
    // cosine and a sine at each step. The squared magnitude is enough to rank the steps, so no
    // square root is taken. A silent window leaves every magnitude 0 and returns 0.
    for (double hz = 50; hz < rate / 2.0; hz += 5) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * hz / rate;
        for (size_t i = 0; i < n; ++i) {
            re += pcm[start + i] * std::cos(w * static_cast<double>(i));
            im += pcm[start + i] * std::sin(w * static_cast<double>(i));
        }
        const double mag = re * re + im * im;
        // The strict comparison keeps the lowest frequency when two steps tie.
        if (mag > best) best = mag, bestHz = hz;
    }
    return bestHz;
}

double Rms(const std::vector<std::int16_t>& pcm) {
    double s = 0;
    for (auto x : pcm) s += static_cast<double>(x) * x;
    // An empty vector gives 0 instead of dividing by zero; the codec table divides by the input's
    // RMS, which is nonzero for a sine.
    return pcm.empty() ? 0 : std::sqrt(s / static_cast<double>(pcm.size()));
}

// Each compressed frame and the record it came with.
struct Sink {
    // Guards the three vectors, because in mode 1 the callback fills them from the encoder's
    // worker thread while the test waits on cv.
    std::mutex cs;
    std::condition_variable cv;
    // frames, infos and ports grow together under the lock, so index n of each describes the same
    // callback.
    std::vector<std::vector<u8>> frames;
    std::vector<__tVXFrameInfo> infos;
    std::vector<int> ports;

    // Copies the bytes out before returning, so later checks do not read the encoder's buffer. The
    // record is stored by value, including its data pointer, which no test reads through.
    static void CallBack(int port, const __tVXFrameInfo* f, void* user) {
        auto* s = static_cast<Sink*>(user);
        {
            std::lock_guard lk(s->cs);
            s->frames.emplace_back(f->m_pData, f->m_pData + f->m_dwLength);
            s->infos.push_back(*f);
            s->ports.push_back(port);
        }
        // Notifies after the lock is released, so a woken waiter can take the lock at once.
        s->cv.notify_all();
    }
    // Concatenates the frames in arrival order without taking the lock, so it is only called after
    // synchronous feeding has finished.
    std::vector<u8> Joined() {
        std::vector<u8> all;
        for (auto& f : frames) all.insert(all.end(), f.begin(), f.end());
        return all;
    }
};

// Builds an input record that sets only the format fields and leaves every other field zero. The
// rate is narrowed to the 16-bit field, so 96000 arrives as 30464, and the frame-check table
// relies on this.
__tVXFrameInfo AudioFrame(const void* data, u32 len, u32 mediaType, u32 rate, u16 channels = 1, u16 bits = 16) {
    __tVXFrameInfo f{};
    f.m_pData = static_cast<u8*>(const_cast<void*>(data));
    f.m_dwLength = len;
    f.m_dwKind = 1;
    f.m_dwFrameType = mediaType;
    f.audio.m_wChannels = channels;
    f.audio.m_wBitsPerSample = bits;
    f.audio.m_wSampleRate = static_cast<u16>(rate);
    return f;
}

void WriteFile(const std::string& path, const std::vector<u8>& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before ffmpeg opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Reads ffmpeg's s16le output by copying bytes as host-order samples, which match on a
// little-endian host. An odd trailing byte is dropped, and a missing file gives an empty vector.
std::vector<std::int16_t> ReadPcm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

// One AAC access unit behind its own ADTS header.
void AppendAdts(std::vector<u8>* out, const std::vector<u8>& au, u32 rate, u32 channels) {
    // The ADTS sampling-frequency index is the rate's position in this table, so 48000 gives 3.
    const u32 rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    u32 idx = 0;
    while (rates[idx] != rate) ++idx;
    // The frame-length field counts the 7-byte header too, and it has 13 bits, so an access unit
    // can be at most 8184 bytes.
    const u32 len = static_cast<u32>(au.size()) + 7;
    // 0xFF 0xF1 is the sync word with MPEG-4, layer 0 and no CRC, and the 1 in the top two bits of
    // byte 2 is profile AAC LC. The trailing 0x7FF fullness and zero block count mark VBR with one
    // raw block. Worked: a 300-byte unit at 48000 Hz mono gives len 307 and bytes 0x4C, 0x40,
    // 0x26, 0x7F, 0xFC after the sync.
    const u8 h[7] = {0xFF, 0xF1, static_cast<u8>((1 << 6) | (idx << 2) | (channels >> 2)),
                     static_cast<u8>(((channels & 3) << 6) | (len >> 11)), static_cast<u8>(len >> 3),
                     static_cast<u8>(((len & 7) << 5) | 0x1F), 0xFC};
    out->insert(out->end(), h, h + 7);
    out->insert(out->end(), au.begin(), au.end());
}

class AudEnc : public ::testing::Test {
protected:
    // Every test starts with the binding layer loaded and the encoder started in mode 0, where
    // output arrives inside VXAE_InputAudioData. A fresh folder under /tmp holds the files handed
    // to ffmpeg.
    void SetUp() override {
        Dll_StartUp(nullptr);  // the stand-in beside the test program
        ASSERT_EQ(VXAE_Startup(0), 0);
        char tmpl[] = "/tmp/audencXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Undoes SetUp in reverse order, so the encoder is cleaned up before the binding layer it
    // uses. Tests that already called VXAE_Cleanup get a second call here, and its result is
    // ignored.
    void TearDown() override {
        VXAE_Cleanup();
        Dll_CleanUp();
        fs::remove_all(dir);
    }
    // Input is refused on a port without a callback, so the sink is registered right after the
    // open. EXPECT rather than ASSERT lets it still return the port, -1 if the open failed.
    int OpenWithSink(Sink* s) {
        int port = -1;
        EXPECT_EQ(VXAE_OpenAudio(&port), 0);
        EXPECT_EQ(VXAE_SetAudioCallBack(port, &Sink::CallBack, s), 0);
        return port;
    }
    // Feeds the PCM in frames of frameBytes; every call must answer 0.
    // Stamps of the n-th frame Feed gives: the raw one beyond 32 bits.
    static u64 NetStamp(size_t n) { return 1000 * n + 7; }
    static u64 RawStamp(size_t n) { return (1ull << 40) + n; }
    // Only whole frames are fed and a shorter remainder is dropped, so 96000 samples in 2048-byte
    // frames give 93 frames. A failed ASSERT returns from Feed only, and the test body then
    // continues.
    void Feed(int port, const std::vector<std::int16_t>& pcm, u32 frameBytes, u32 mediaType, u32 rate,
              u16 bitrate = 0) {
        const auto* p = reinterpret_cast<const u8*>(pcm.data());
        const size_t total = pcm.size() * 2;
        for (size_t off = 0, id = 0; off + frameBytes <= total; off += frameBytes, ++id) {
            __tVXFrameInfo f = AudioFrame(p + off, frameBytes, mediaType, rate);
            f.m_dwFrameId = static_cast<u32>(id);
            f.m_qwNetTimeStamp = NetStamp(id);
            f.m_qwMediaTimeStamp = RawStamp(id);
            // Bitrate stays 0 unless the caller names one; the Opus bitrate test passes 1600.
            f.audio.m_wBitrate = bitrate;
            ASSERT_EQ(VXAE_InputAudioData(port, &f), 0) << "frame " << id;
        }
    }
    // Temporary folder made in SetUp and removed with its files in TearDown.
    std::string dir;
};

TEST_F(AudEnc, AacFramesAreRawAccessUnitsThatFfmpegReads) {
    Sink s;
    const int port = OpenWithSink(&s);
    // Two seconds of a 1000 Hz tone in frames of 1024 samples, which makes 93 inputs.
    Feed(port, Sine(1000, 48000, 48000 * 2), 2048, MEDIA_TYPE_AACLC, 48000);
    // Fewer outputs than inputs are allowed because the codec holds frames back; more than 80
    // frames still covers about 1.7 seconds.
    ASSERT_GT(s.frames.size(), 80u);
    std::vector<u8> adts;
    for (auto& f : s.frames) {
        // The encoder must hand out bare access units. A 12-bit sync word at the start would mean
        // it had added ADTS itself, and wrapping the frame again would corrupt the stream.
        ASSERT_FALSE(f.size() >= 2 && f[0] == 0xFF && (f[1] & 0xF0) == 0xF0) << "ADTS header in the frame";
        // Each unit gets its own header, so ffmpeg can read the concatenation as an .aac file.
        AppendAdts(&adts, f, 48000, 1);
    }
    // The codec holds frames back; each of its frames carries the stamps of
    // the input frame it began with, not of the one that pushed it out.
    for (size_t n = 0; n < s.infos.size(); ++n) {
        EXPECT_EQ(s.infos[n].m_qwNetTimeStamp, NetStamp(n)) << n;
        EXPECT_EQ(s.infos[n].m_qwMediaTimeStamp, RawStamp(n)) << n;
    }
    // Output records keep the input's format fields.
    for (auto& i : s.infos) {
        EXPECT_EQ(i.m_dwFrameType, MEDIA_TYPE_AACLC);
        EXPECT_EQ(i.m_dwKind, 1u);
        EXPECT_EQ(i.audio.m_wSampleRate, 48000);
        EXPECT_EQ(i.audio.m_wChannels, 1);
        EXPECT_EQ(i.audio.m_wBitsPerSample, 16);
    }
    const std::string aac = dir + "/out.aac";
    WriteFile(aac, adts);
    const std::string probe = rig::Run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                                     "default=nw=1 " + aac);
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    // Decodes to mono 16-bit samples for the spectral check.
    ASSERT_EQ(rig::Shell("ffmpeg -v error -y -i " + aac + " -f s16le -ac 1 " + dir + "/dec.pcm"), 0);
    const auto dec = ReadPcm(dir + "/dec.pcm");
    // More than one second of output gives PeakHz its full 8192-sample window.
    ASSERT_GT(dec.size(), 48000u);
    // The 5 Hz grid hits 1000 exactly, so a 10 Hz tolerance allows two grid steps either way.
    EXPECT_NEAR(PeakHz(dec, 48000), 1000, 10);
}

TEST_F(AudEnc, CodecTableDecodesToTheInputTone) {
    struct Case {
        const char* name;
        // 480 bytes is 30 ms at 8000 Hz, 1152 bytes is 36 ms at 16000 Hz, 320 bytes is 20 ms for
        // AMR, and 1920 bytes is 20 ms for Opus at 48000 Hz.
        u32 mediaType, rate, frameBytes;
        const char* input;  // ffmpeg input options; empty: decoded here with libopus
        const char* header;
    } cases[] = {
        {"PCMA", MEDIA_TYPE_PCMA, 8000, 480, "-f alaw -ar 8000 -ac 1", ""},
        {"PCMU", MEDIA_TYPE_PCMU, 8000, 480, "-f mulaw -ar 8000 -ac 1", ""},
        {"G.722", MEDIA_TYPE_G722, 16000, 1152, "-f g722", ""},
        {"G.726-16", MEDIA_TYPE_G726_16, 8000, 480, "-f g726 -code_size 2", ""},
        {"G.726-24", MEDIA_TYPE_G726_24, 8000, 480, "-f g726 -code_size 3", ""},
        {"G.726-32", MEDIA_TYPE_G726_32, 8000, 480, "-f g726 -code_size 4", ""},
        {"G.726-40", MEDIA_TYPE_G726_40, 8000, 480, "-f g726 -code_size 5", ""},
        {"AMR", MEDIA_TYPE_AMR, 8000, 320, "-f amr", "#!AMR\n"},
        {"Opus", MEDIA_TYPE_OPUS, 48000, 1920, "", ""},
    };
    const double hz = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink s;
        const int port = OpenWithSink(&s);
        // Two seconds of tone at each case's own rate.
        const auto in = Sine(hz, c.rate, c.rate * 2);
        Feed(port, in, c.frameBytes, c.mediaType, c.rate);
        ASSERT_FALSE(s.frames.empty());
        for (auto& i : s.infos) EXPECT_EQ(i.m_dwFrameType, c.mediaType);
        std::vector<std::int16_t> dec;
        if (*c.input) {
            // The header goes before the joined frames. AMR needs its file magic for ffmpeg's amr
            // demuxer, while the other formats are read as raw streams.
            std::vector<u8> file(c.header, c.header + std::strlen(c.header));
            const auto body = s.Joined();
            file.insert(file.end(), body.begin(), body.end());
            const std::string path = dir + "/" + c.name + ".bin";
            WriteFile(path, file);
            // -ar fixes the decoded rate to the case's rate, so PeakHz and the RMS ratio work on
            // the same scale as the input.
            const std::string cmd = std::string("ffmpeg -v error -y ") + c.input + " -i '" + path +
                                    "' -f s16le -ac 1 -ar " + std::to_string(c.rate) + " " + dir + "/dec.pcm";
            ASSERT_EQ(rig::Shell(cmd), 0) << cmd;
            dec = ReadPcm(dir + "/dec.pcm");
        } else {
            int err = 0;
            // The Opus packets have no container, so each frame is decoded as one packet. 5760
            // samples is 120 ms at 48000 Hz, the longest packet Opus allows.
            OpusDecoder* d = opus_decoder_create(48000, 1, &err);
            ASSERT_EQ(err, OPUS_OK);
            std::vector<std::int16_t> out(5760);
            for (auto& f : s.frames) {
                const int n = opus_decode(d, f.data(), static_cast<opus_int32>(f.size()), out.data(), 5760, 0);
                // libopus returns a negative error code on failure, so every frame has to decode.
                ASSERT_GT(n, 0);
                dec.insert(dec.end(), out.begin(), out.begin() + n);
            }
            opus_decoder_destroy(d);
        }
        ASSERT_GT(dec.size(), c.rate);
        EXPECT_NEAR(PeakHz(dec, c.rate), hz, 10);
        // The RMS ratio must be within 35 percent, which catches a codec that gives the right
        // pitch at a wrong level while leaving room for lossy coding.
        EXPECT_NEAR(Rms(dec) / Rms(in), 1.0, 0.35);
        // Each case closes its port before the next case opens one.
        EXPECT_EQ(VXAE_CloseAudio(port), 0);
    }
}

TEST_F(AudEnc, PortTableLimitsAndIndexChecks) {
    std::vector<int> ports;
    // Sixteen opens fill the table, and the seventeenth is refused with 6003.
    for (int i = 0; i < 16; ++i) {
        int p = -1;
        ASSERT_EQ(VXAE_OpenAudio(&p), 0);
        ports.push_back(p);
    }
    int p17 = -1;
    EXPECT_EQ(VXAE_OpenAudio(&p17), 6003);
    EXPECT_EQ(VXAE_OpenAudio(nullptr), 36);
    Sink s;
    const std::int16_t pcm[240] = {};
    const auto f = AudioFrame(pcm, sizeof pcm, MEDIA_TYPE_PCMA, 8000);
    // Index 16 is one past the last slot, so every call that takes a port answers 6002; a NULL
    // callback on slot 0 answers 36.
    EXPECT_EQ(VXAE_CloseAudio(16), 6002);
    EXPECT_EQ(VXAE_InputAudioData(16, &f), 6002);
    EXPECT_EQ(VXAE_SetAudioCallBack(16, &Sink::CallBack, &s), 6002);
    EXPECT_EQ(VXAE_SetAudioCallBack(0, nullptr, &s), 36);
    // Closing frees the slot: a second close and input on it answer 6003, and the next open hands
    // back that same index.
    EXPECT_EQ(VXAE_CloseAudio(ports[3]), 0);
    EXPECT_EQ(VXAE_CloseAudio(ports[3]), 6003);
    EXPECT_EQ(VXAE_InputAudioData(ports[3], &f), 6003);
    int again = -1;
    EXPECT_EQ(VXAE_OpenAudio(&again), 0);
    EXPECT_EQ(again, ports[3]);
}

TEST_F(AudEnc, StartupAndCleanupOrder) {
    // SetUp already started the encoder. A second start-up, even with mode 1, answers 0 and keeps
    // the open port.
    EXPECT_EQ(VXAE_Startup(0), 0);  // already started: nothing changes
    int p = -1;
    ASSERT_EQ(VXAE_OpenAudio(&p), 0);
    EXPECT_EQ(VXAE_Startup(1), 0);
    EXPECT_EQ(VXAE_CloseAudio(p), 0);  // the port survived the second start-up
    EXPECT_EQ(VXAE_Cleanup(), 0);
    // After cleanup every export, including a second cleanup, answers 6012 before looking at its
    // arguments, which is why index 0 and NULL pointers pass here.
    EXPECT_EQ(VXAE_Cleanup(), 6012);
    EXPECT_EQ(VXAE_OpenAudio(&p), 6012);
    EXPECT_EQ(VXAE_CloseAudio(0), 6012);
    EXPECT_EQ(VXAE_InputAudioData(0, nullptr), 6012);
    EXPECT_EQ(VXAE_SetAudioCallBack(0, &Sink::CallBack, nullptr), 6012);
    // Started again so that TearDown's cleanup finds a started encoder.
    EXPECT_EQ(VXAE_Startup(0), 0);
}

TEST_F(AudEnc, FrameChecksTable) {
    Sink s;
    const int port = OpenWithSink(&s);
    // One buffer large enough for the longest case, so every length stays inside it.
    std::vector<u8> big(0x8001, 0);
    struct Case {
        const char* name;
        u32 len, mediaType, rate;
        u16 channels, bits;
        int want;
    } cases[] = {
        {"unknown media type", 480, MEDIA_TYPE_H264, 8000, 1, 16, 6002},
        {"three channels", 480, MEDIA_TYPE_PCMA, 8000, 3, 16, 6002},
        {"11025 Hz", 480, MEDIA_TYPE_PCMA, 11025, 1, 16, 6002},
        {"96000 Hz through the 16-bit field", 480, MEDIA_TYPE_PCMA, 96000, 1, 16, 6002},
        {"24 bits", 480, MEDIA_TYPE_PCMA, 8000, 1, 24, 6002},
        {"length 0", 0, MEDIA_TYPE_PCMA, 8000, 1, 16, 1034},
        {"length 0x8001", 0x8001, MEDIA_TYPE_PCMA, 8000, 1, 16, 1034},
        // Passes the port's checks; one G.711 frame is 240 samples, so the codec drops it.
        {"length 0x8000", 0x8000, MEDIA_TYPE_PCMA, 8000, 1, 16, 6008},
        {"one G.711 frame", 480, MEDIA_TYPE_PCMA, 8000, 1, 16, 0},
        {"8-bit G.711 frame", 480, MEDIA_TYPE_PCMA, 8000, 1, 8, 0},
    };
    // Each case changes one field of a frame that otherwise passes. The first five answer 6002,
    // and lengths of 0 or above 0x8000 answer 1034.
    for (const auto& c : cases) {
        auto f = AudioFrame(big.data(), c.len, c.mediaType, c.rate, c.channels, c.bits);
        EXPECT_EQ(VXAE_InputAudioData(port, &f), c.want) << c.name;
    }
    // A NULL data pointer fails the frame checks with 6002, and a NULL record answers 36.
    auto f = AudioFrame(nullptr, 480, MEDIA_TYPE_PCMA, 8000);
    EXPECT_EQ(VXAE_InputAudioData(port, &f), 6002) << "NULL data";
    EXPECT_EQ(VXAE_InputAudioData(port, nullptr), 36);
}

TEST_F(AudEnc, InputBeforeCallbackIsRefused) {
    int port = -1;
    ASSERT_EQ(VXAE_OpenAudio(&port), 0);
    const std::int16_t pcm[240] = {};
    auto f = AudioFrame(pcm, sizeof pcm, MEDIA_TYPE_PCMA, 8000);
    // No callback is registered, so the frame is refused with 36; the callback must be set before
    // input.
    EXPECT_EQ(VXAE_InputAudioData(port, &f), 36);
}

TEST_F(AudEnc, OutputRecordCarriesTheInputsFields) {
    Sink s;
    const int port = OpenWithSink(&s);
    // 240 samples in one 480-byte frame.
    const auto pcm = Sine(440, 8000, 240);
    auto f = AudioFrame(pcm.data(), 480, MEDIA_TYPE_PCMU, 8000);
    f.m_dwFrameId = 77;
    f.m_qwNetTimeStamp = 0x123456789ull;
    f.m_qwMediaTimeStamp = 0xABCDEF0123ull;
    f.audio.m_wCapLevel = static_cast<u16>(-5);  // capture level
    f.audio.m_wLoopLevel = 1234;                  // loopback level
    f.audio.m_wCapError = 9;                       // capture error code: not passed on
    ASSERT_EQ(VXAE_InputAudioData(port, &f), 0);
    ASSERT_EQ(s.infos.size(), 1u);
    const auto& o = s.infos[0];
    EXPECT_EQ(s.ports[0], port);
    // Mu-law is one byte per sample, so 240 samples give 240 bytes.
    EXPECT_EQ(o.m_dwLength, 240u);
    EXPECT_EQ(o.m_dwKind, 1u);
    EXPECT_EQ(o.m_dwFrameId, 77u);
    // Only the low 32 bits of the network stamp come through, so 0x123456789 becomes 0x23456789,
    // while the media stamp keeps all its bits.
    EXPECT_EQ(o.m_qwNetTimeStamp, 0x23456789ull);
    EXPECT_EQ(o.m_qwMediaTimeStamp, 0xABCDEF0123ull);
    EXPECT_EQ(o.m_dwFrameType, MEDIA_TYPE_PCMU);
    EXPECT_EQ(o.audio.m_wCapLevel, static_cast<u16>(-5));
    EXPECT_EQ(o.audio.m_wLoopLevel, 1234);
    EXPECT_EQ(o.audio.m_wCapError, 0);
    EXPECT_EQ(o.audio.m_wBitrate, 0);
}

TEST_F(AudEnc, RefusedCodecFailsToOpenAndTheNextFrameTriesAgain) {
    Sink s;
    const int port = OpenWithSink(&s);
    const std::int16_t pcm[240] = {};
    // Log level 3 goes to stdout, so the open failures can be counted in the captured text.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    // Every one of these types answers 6006. Sending G.729 twice shows that a failed open is tried
    // again on the next frame, not remembered.
    for (u32 type : {MEDIA_TYPE_G729, MEDIA_TYPE_G729, MEDIA_TYPE_G728, MEDIA_TYPE_G7221C, MEDIA_TYPE_MP3}) {
        auto f = AudioFrame(pcm, sizeof pcm, type, 8000);
        EXPECT_EQ(VXAE_InputAudioData(port, &f), 6006) << type;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    size_t opens = 0;
    // Moving one past each hit stops find from matching the same occurrence again.
    for (size_t at = 0; (at = out.find("<AEEncOpen> codec 255 open fail", at)) != std::string::npos; ++at) ++opens;
    EXPECT_EQ(opens, 3u) << out;  // G.729 twice, MP3 once
    EXPECT_NE(out.find("<AEEncOpen> codec 4 open fail"), std::string::npos) << out;
    // The port still works after the failures: one G.711 frame gives one output frame.
    auto f = AudioFrame(pcm, sizeof pcm, MEDIA_TYPE_PCMA, 8000);
    EXPECT_EQ(VXAE_InputAudioData(port, &f), 0);
    EXPECT_EQ(s.frames.size(), 1u);
}

TEST_F(AudEnc, FormatChangeReopensButBitrateAloneDoesNot) {
    Sink s;
    const int port = OpenWithSink(&s);
    const auto pcm = Sine(1000, 8000, 240);
    // Changing the type on the same port reopens the encoder. The sizes show each frame used its
    // own code width: 240 samples at 2 bits is 60 bytes, and at 4 bits it is 120 bytes.
    for (u32 type : {MEDIA_TYPE_G726_16, MEDIA_TYPE_G726_32}) {
        auto f = AudioFrame(pcm.data(), 480, type, 8000);
        ASSERT_EQ(VXAE_InputAudioData(port, &f), 0);
    }
    ASSERT_EQ(s.infos.size(), 2u);
    EXPECT_EQ(s.infos[0].m_dwFrameType, MEDIA_TYPE_G726_16);
    EXPECT_EQ(s.frames[0].size(), 60u);  // 240 two-bit codes
    EXPECT_EQ(s.infos[1].m_dwFrameType, MEDIA_TYPE_G726_32);
    EXPECT_EQ(s.frames[1].size(), 120u);

    // AAC holds its first frame back: a re-opened encoder gives nothing for
    // one frame, a running one gives a frame for every frame.
    const auto aac = Sine(1000, 48000, 1024 * 8);
    // Log level 7 puts the encoder's parameter lines into the captured text.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 7, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    // Feeds the 1024 samples of frame i and returns how many output frames that call produced.
    auto feed = [&](size_t i, u16 bitrate, u32 rate) {
        auto f = AudioFrame(aac.data() + 1024 * i, 2048, MEDIA_TYPE_AACLC, rate);
        f.audio.m_wBitrate = bitrate;
        const size_t before = s.frames.size();
        EXPECT_EQ(VXAE_InputAudioData(port, &f), 0);
        return s.frames.size() - before;
    };
    EXPECT_EQ(feed(0, 6400, 48000), 0u);
    EXPECT_EQ(feed(1, 6400, 48000), 1u);
    EXPECT_EQ(feed(2, 9600, 48000), 1u);  // bitrate field alone changed
    EXPECT_EQ(feed(3, 9600, 44100), 0u);  // sample rate changed: re-opened
    EXPECT_EQ(feed(4, 9600, 44100), 1u);
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    // The log shows the bitrate field times ten: 6400 appears as 64000 and 9600 as 96000.
    EXPECT_NE(out.find("audio enc param bitrate 64000"), std::string::npos) << out;
    EXPECT_NE(out.find("audio enc param bitrate 96000"), std::string::npos) << out;
    // 96000 is logged exactly once, at the reopen for 44100 Hz, so the bitrate change in frame 2
    // neither reopened the encoder nor logged.
    EXPECT_EQ(out.find("audio enc param bitrate 96000"), out.rfind("audio enc param bitrate 96000")) << out;
}

TEST_F(AudEnc, OpusBitrateFieldAndStartMessage) {
    Sink s;
    const int port = OpenWithSink(&s);
    // 50 frames of 960 samples, each 20 ms at 48000 Hz.
    const auto pcm = Sine(1000, 48000, 960 * 50);
    testing::internal::CaptureStdout();
    Feed(port, pcm, 1920, MEDIA_TYPE_OPUS, 48000, 1600);  // 16 kbit/s
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("start to open opus encoder\n"), std::string::npos) << out;
    // The log shows the field as given, 1600, not scaled.
    EXPECT_NE(out.find("opus encode bitrate 1600\n"), std::string::npos) << out;
    size_t bytes = 0;
    // The first 10 frames are left out of the average, so start-up frames do not skew it.
    for (size_t i = 10; i < s.frames.size(); ++i) bytes += s.frames[i].size();
    // About 40 bytes a 20 ms frame at 16 kbit/s, far below the automatic rate.
    EXPECT_LT(bytes / (s.frames.size() - 10), 60u);
}

TEST_F(AudEnc, AdpcmFramesAreRawFourBitCodes) {
    Sink s;
    const int port = OpenWithSink(&s);
    // Three frames of 256 samples, one per loop step.
    const auto pcm = Sine(1000, 8000, 256 * 3);
    // The channel count changes between frames without a refusal, and each frame still gives 128
    // bytes, four bits per input sample.
    for (u16 channels : {1, 2, 1}) {
        auto f = AudioFrame(pcm.data(), 512, MEDIA_TYPE_ADPCM, 8000, channels);
        ASSERT_EQ(VXAE_InputAudioData(port, &f), 0);
    }
    ASSERT_EQ(s.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.frames[i].size(), 128u);  // 256 samples, no block header
        EXPECT_EQ(s.infos[i].m_dwFrameType, MEDIA_TYPE_ADPCM);
    }
    // The record's channel count follows its own input frame.
    EXPECT_EQ(s.infos[1].audio.m_wChannels, 2);
}

TEST_F(AudEnc, VersionText) {
    char text[64];
    // Filled with 'x' so that every byte the call writes can be seen.
    std::memset(text, 'x', sizeof text);
    // Without a length pointer the text is left untouched.
    EXPECT_EQ(VXAE_GetVersionEx(text, nullptr), 0x10000);
    EXPECT_EQ(text[0], 'x');
    int len = 0;
    // A length pointer alone receives the text length of 29.
    EXPECT_EQ(VXAE_GetVersionEx(nullptr, &len), 0x10000);
    EXPECT_EQ(len, 29);
    EXPECT_EQ(VXAE_GetVersionEx(text, &len), 0x10000);
    EXPECT_EQ(std::string(text, 29), "vxaudioencode 0.1.0 3885 4228");
    EXPECT_EQ(text[29], 'x');  // no terminating NUL
    EXPECT_EQ(VXAE_GetVersion(), 0x10000);
}

TEST_F(AudEnc, WithoutTheCodecLibraryTheFirstFrameAnswers6006) {
    // Unloads the binding layer that SetUp loaded, then loads it again from another module's
    // folder.
    Dll_CleanUp();
    // A folder without the codec library: the C library's.
    Dll_StartUp(reinterpret_cast<HMODULE>(&::getpid));
    // Opening and registering still succeed; the codec library is only looked for at the first
    // frame.
    Sink s;
    const int port = OpenWithSink(&s);
    const std::int16_t pcm[240] = {};
    auto f = AudioFrame(pcm, sizeof pcm, MEDIA_TYPE_PCMA, 8000);
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VXAE_InputAudioData(port, &f), 6006);
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    EXPECT_NE(out.find("<AudEncOpen> load "), std::string::npos) << out;
    // The failure line starts with the port index in brackets.
    EXPECT_NE(out.find("[" + std::to_string(port) + "]<AEEncOpen> codec 0 open fail 1024"), std::string::npos) << out;
    // A port whose codec never opened still closes with 0.
    EXPECT_EQ(VXAE_CloseAudio(port), 0);
}

TEST_F(AudEnc, ModeOneEncodesOnTheWorkerThread) {
    // Restarts in mode 1, where encoding and callbacks run on the worker thread, so output arrives
    // after VXAE_InputAudioData has returned.
    ASSERT_EQ(VXAE_Cleanup(), 0);
    ASSERT_EQ(VXAE_Startup(1), 0);
    Sink s;
    const int port = OpenWithSink(&s);
    const auto pcm = Sine(1000, 8000, 240 * 40);
    // 40 frames of 240 samples.
    Feed(port, pcm, 480, MEDIA_TYPE_PCMA, 8000);
    {
        // The lock is needed because the worker fills the sink at the same time; wait_for checks
        // the count again after each notify.
        std::unique_lock lk(s.cs);
        // A generous bound only so that a broken worker cannot hang the run.
        ASSERT_TRUE(s.cv.wait_for(lk, std::chrono::seconds(60), [&] { return s.frames.size() == 40; }));
        // Frame ids 0 through 39 in order show that the worker keeps the input order.
        for (size_t i = 0; i < s.infos.size(); ++i) EXPECT_EQ(s.infos[i].m_dwFrameId, i);
    }
    EXPECT_EQ(VXAE_CloseAudio(port), 0);
}

}  // namespace
