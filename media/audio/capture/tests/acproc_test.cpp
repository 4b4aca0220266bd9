// The capture chain's stages without devices: conversion through the real
// conversion library, levels, mute and volume, dump files, and the checks of
// the exports that need no sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "acap_signals.h"
#include "signals.h"
#include "acdevice.h"
#include "acstream.h"
#include "vxmedia/mediatype.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "platform/module.h"

namespace fs = std::filesystem;

namespace {

// Copies n bytes of samples into the frame and stamps its format; dwLength is in bytes, not
// samples, so 320 bytes of 16-bit mono are 160 samples (10 ms at 16 kHz); n must fit in abyData.
void Fill(TAudPcmFrame* f, u32 rate, u32 ch, u32 bits, const void* p, u32 n) {
    f->dwSampleRate = rate;
    f->dwChannels = ch;
    f->dwBits = bits;
    f->dwLength = n;
    std::memcpy(f->abyData, p, n);
}

// Every block of a conversion adds exactly its share of the output: the
// queue grows by the expected length on every call, and the stream keeps
// the input's tone.
// The loopback ring is trimmed only for a surplus over the microphone that
// lasts a whole window: bursts of either stream leave the pairing alone.
TEST(LoopbackLag, OnlyALastingSurplusIsDropped) {
    // Each case's calls are cycled to fill a whole window; want is what the window's last call
    // must return.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> calls;  // cap ms, loop ms, repeated to fill the window
        int want;
    } cases[] = {
        {"in step", {{10, 10}}, 0},
        {"10 ms ahead is kept", {{0, 20}}, 0},
        {"bursts of the loopback", {{0, 40}, {10, 10}, {0, 60}, {20, 0}}, 0},
        {"bursts of the microphone", {{60, 0}, {0, 10}}, 0},
        {"40 ms ahead all along", {{0, 40}}, 3},
        {"at least 35 ms ahead", {{10, 50}, {0, 35}, {20, 90}}, 2},
    };
    for (const auto& c : cases) {
        CLoopbackLag lag;
        int dropped = 0;
        // Every call before the window's last must drop nothing, whatever the pattern, because the
        // judgement comes only when the window ends.
        for (int i = 0; i < CLoopbackLag::kWindow - 1; ++i) {
            const auto [cap, loop] = c.calls[i % c.calls.size()];
            dropped += lag.Blocks(cap, loop);
        }
        EXPECT_EQ(dropped, 0) << c.name << ": nothing before the window ends";
        // The window's last call takes the pattern entry at its own index, so the cycle runs on
        // unbroken into the judged call.
        const auto [cap, loop] = c.calls[(CLoopbackLag::kWindow - 1) % c.calls.size()];
        EXPECT_EQ(lag.Blocks(cap, loop), c.want) << c.name;
    }
    // Each window judges anew.
    CLoopbackLag lag;
    int dropped = 0;
    for (int i = 0; i < CLoopbackLag::kWindow; ++i) dropped += lag.Blocks(0, 40);
    // A second window of the same 40 ms surplus, broken by one call with no loopback at index 50
    // (this needs kWindow above 50), is not a lasting surplus: it drops nothing, so the total
    // stays at the first window's 3.
    for (int i = 0; i < CLoopbackLag::kWindow; ++i) dropped += lag.Blocks(0, i == 50 ? 0 : 40);
    EXPECT_EQ(dropped, 3);
}

TEST(Resample, EachBlockAddsItsWholeShare) {
    struct Case {
        u32 inRate, inCh, inBits, outRate, outCh, outBits, inBytes, want;
    } cases[] = {
        {48000, 2, 16, 16000, 1, 16, 1920, 320},  // 10 ms stereo 48 kHz
        {48000, 1, 16, 16000, 1, 16, 960, 320},
        {44100, 2, 16, 16000, 1, 16, 1764, 320},
        {32000, 1, 16, 16000, 1, 16, 2048, 1024},
        {16000, 1, 16, 48000, 2, 16, 320, 1920},
        {48000, 2, 32, 16000, 1, 16, 3840, 320},  // 32 to 16 bits and stereo to mono at once
        {16000, 1, 16, 8000, 1, 8, 320, 80},
        {16000, 1, 16, 32000, 1, 16, 320, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << "/" << c.inCh << "/" << c.inBits << " -> " << c.outRate << "/"
                                        << c.outCh << "/" << c.outBits);
        auto r = std::make_unique<CResample>();
        auto in = std::make_unique<TAudPcmFrame>();
        auto out = std::make_unique<TAudPcmFrame>();
        // Input frames per block: for 1920 bytes of 16-bit stereo, 1920*8/(16*2) = 480 frames, 10
        // ms at 48 kHz; converted to 16 kHz mono 16-bit that is 160 samples, the 320 bytes of
        // want.
        const u32 frames = c.inBytes * 8 / (c.inBits * c.inCh);
        std::vector<int16_t> collected;
        for (int block = 0; block < 50; ++block) {
            // The phase offset block*frames makes the tone run on across block boundaries, so a
            // conversion that mishandles block edges would break ToneShare below.
            const auto s16 = actest::Sine(1000, int(c.inRate), int(c.inCh), frames, 12000, size_t(block) * frames);
            if (c.inBits == 32) {
                std::vector<int32_t> s32(s16.size());
                // The 16-bit tone is moved into the top 16 bits, so 32-bit input carries the same
                // tone at the same level relative to full scale.
                for (size_t i = 0; i < s16.size(); ++i) s32[i] = int32_t(s16[i]) << 16;
                Fill(in.get(), c.inRate, c.inCh, 32, s32.data(), c.inBytes);
            } else {
                Fill(in.get(), c.inRate, c.inCh, 16, s16.data(), c.inBytes);
            }
            ASSERT_EQ(r->ProceAFrame(in.get(), c.outRate, c.outBits, c.outCh), 0);
            // Checked after every block and then read out whole, so the queue is empty again each
            // time: a block that left a rounding remainder behind would show up as a different
            // count.
            ASSERT_EQ(r->Queued(), c.want);
            ASSERT_EQ(r->ReadAFrame(out.get(), c.want), 0);
            EXPECT_EQ(out->dwSampleRate, c.outRate);
            EXPECT_EQ(out->dwChannels, c.outCh);
            EXPECT_EQ(out->dwBits, c.outBits);
            // Only 16-bit output is gathered for the tone check; the 8-bit case is checked for its
            // lengths alone.
            if (c.outBits == 16)
                collected.insert(collected.end(), reinterpret_cast<int16_t*>(out->abyData),
                                 reinterpret_cast<int16_t*>(out->abyData) + c.want / 2);
        }
        EXPECT_EQ(r->ReadAFrame(out.get(), c.want), VXACAP_ERR_FORMAT);  // nothing queued
        if (!collected.empty()) {
            // The first fifth is skipped so any settling of the converter at the start is left
            // out; stride outCh reads only the first channel, over (size - skip)/outCh frames.
            const size_t skip = collected.size() / 5;  // past the start
            EXPECT_GT(actest::ToneShare(collected.data() + skip, (collected.size() - skip) / c.outCh, 1000,
                                        int(c.outRate), int(c.outCh)),
                      0.95);
        }
    }
}

// 160 samples at 16 kHz give a 10 ms frame; with equal formats the output must match the input
// byte for byte.
TEST(Resample, EqualFormatsCopyAndOversizedInputIsRefused) {
    auto r = std::make_unique<CResample>();
    auto in = std::make_unique<TAudPcmFrame>();
    auto out = std::make_unique<TAudPcmFrame>();
    const auto s = actest::Sine(440, 16000, 1, 160, 5000);
    Fill(in.get(), 16000, 1, 16, s.data(), 320);
    ASSERT_EQ(r->ProceAFrame(in.get(), 16000, 16, 1), 0);
    EXPECT_EQ(r->GetPcmFrameMs(), 10u);
    ASSERT_EQ(r->ReadAFrame(out.get(), 320), 0);
    EXPECT_EQ(std::memcmp(out->abyData, s.data(), 320), 0);
    // An input length of 0x8001 bytes is refused with -1.
    in->dwLength = 0x8001;
    EXPECT_EQ(r->ProceAFrame(in.get(), 16000, 16, 1), -1);
}

// A consumer that never reads does not make the queue write past its buffer.
TEST(Resample, QueueThatIsNotReadKeepsItsNewestBytes) {
    // Sixty 20 ms blocks of 1920 bytes (115200 bytes) are queued with no read; each block is
    // filled with its own index, so the last sample read tells which block's bytes were kept.
    auto r = std::make_unique<CResample>();
    auto in = std::make_unique<TAudPcmFrame>();
    std::vector<int16_t> s(960);
    for (int block = 0; block < 60; ++block) {
        std::fill(s.begin(), s.end(), int16_t(block));
        Fill(in.get(), 48000, 1, 16, s.data(), 1920);
        ASSERT_EQ(r->ProceAFrame(in.get(), 48000, 16, 1), 0);
        ASSERT_LE(r->Queued(), AC_FRAME_BYTES);
    }
    auto out = std::make_unique<TAudPcmFrame>();
    ASSERT_EQ(r->ReadAFrame(out.get(), r->Queued()), 0);
    // The last sample read is 59, the final block's fill, so the queue kept its newest bytes.
    EXPECT_EQ(reinterpret_cast<int16_t*>(out->abyData)[out->dwLength / 2 - 1], 59);
}

// The conversion library's gain word: 16 is neutral; other gains scale
// 16-bit samples of equal formats with saturation.
TEST(AudProcLibrary, GainOfEqualFormats) {
    // The refused parameter set below differs from this one only in its fifth field, 24 instead of
    // 16.
    const TAudProcOpenParam open{40, 0, 8, 16000, 16, 1, 16000, 16, 1, 0};
    HVXAUDPROC h = nullptr;
    ASSERT_EQ(AudProcOpen(&h, &open, 1), 0);
    struct Case {
        u32 gain;
        int16_t in, want;
    } cases[] = {{16, 1000, 1000}, {32, 1000, 2000}, {8, -1001, -500}, {32, 30000, 32767}, {48, -20000, -32768},
                 {0, 1234, 0}};
    for (const auto& c : cases) {
        // Four samples go in and the last one is checked, so the whole buffer must be scaled, not
        // just its first sample.
        int16_t in[4] = {c.in, c.in, c.in, c.in}, out[4] = {};
        const TAudProcInput pin{32, reinterpret_cast<const u8*>(in), reinterpret_cast<u8*>(out), 8, 8, 16, c.gain, 0};
        TAudProcOutput pout{16, 0, {0, 0}};
        ASSERT_EQ(AudProcess(h, &pin, &pout), 0);
        EXPECT_EQ(pout.dwOutLength, 8u);
        EXPECT_EQ(out[3], c.want) << "gain " << c.gain;
    }
    EXPECT_EQ(AudProcClose(h), 0);
    const TAudProcOpenParam bad{40, 0, 8, 16000, 24, 1, 16000, 16, 1, 0};
    EXPECT_EQ(AudProcOpen(&h, &bad, 1), VXAP_ERR_PARAM);
}

// A ring's bytes are stamped back from the newest block's end at the byte
// rate; a block without a server time ends now.
TEST(RingClock, OldestByteCountsBackFromTheNewestBlock) {
    CRingClock c;
    // At 96000 bytes/s one millisecond is 96 bytes.
    c.Start(96000);  // 48000 Hz mono 16-bit
    EXPECT_EQ(c.OldestOf(960), 0u) << "nothing written yet";
    c.Wrote(960, 1000000);   // 10 ms from 1.000 s
    c.Wrote(1920, 1010000);  // 20 ms from 1.010 s
    const struct {
        u32 held;
        u64 us;
    } cases[] = {{2880, 1000000}, {1920, 1010000}, {960, 1020000}, {0, 1030000}, {96000 * 20, 0}};
    for (const auto& k : cases) EXPECT_EQ(c.OldestOf(k.held), k.us) << k.held;
    const u64 before = plat::MonotonicUs();
    // A block with time 0 is taken to end at the moment of writing, so the oldest of nothing held
    // lies between the two clock readings.
    c.Wrote(960, 0);
    EXPECT_GE(c.OldestOf(0), before);
    EXPECT_LE(c.OldestOf(0), plat::MonotonicUs());
}

TEST(Level, PeakInDecibels) {
    std::vector<int16_t> v(320, 0);
    // Silence gives negative infinity, as of a zero peak in decibels.
    EXPECT_TRUE(std::isinf(CalcPcmDbLevel(v.data())));
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 20) % 2 ? 32767 : -32767;  // full-scale square
    const float db = CalcPcmDbLevel(v.data());
    // A full-scale square reads 20*log10(0.8892), about -1.02 dB, and -1.02 + 100.5 truncates to
    // 99.
    EXPECT_NEAR(db, 20 * std::log10(0.8892), 0.01);
    EXPECT_EQ(int(db + 100.5f), 99);
    v.assign(320, 0);
    // One sample sets the level, so it follows the peak: 3277 of 32768 is about -20 dB, shifted by
    // the same 0.8892 factor.
    v[100] = -3277;  // -20 dB
    EXPECT_NEAR(CalcPcmDbLevel(v.data()), -20 + 20 * std::log10(0.8892), 0.05);
}

TEST(MuteVolume, SamplesScaledTowardZero) {
    struct Case {
        int mute, volume;
        int16_t in, want;
    } cases[] = {
        {0, 255, -12345, -12345}, {0, 128, 1000, 501},  {0, 128, -1000, -501}, {0, 1, 254, 0},
        {0, 0, 32767, 0},         {1, 255, 32767, 0},   {0, 254, -32768, -32639},
    };
    for (const auto& c : cases) {
        auto f = std::make_unique<TAudPcmFrame>();
        // Two samples go in and the second is checked, so the whole frame is scaled.
        const int16_t s[2] = {c.in, c.in};
        Fill(f.get(), 16000, 1, 16, s, 4);
        CACStream::ApplyMuteVolume(f.get(), c.mute, c.volume);
        int16_t got[2];
        std::memcpy(got, f->abyData, 4);
        EXPECT_EQ(got[1], c.want) << "mute " << c.mute << " volume " << c.volume << " sample " << c.in;
    }
}

class DumpFolder : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs' folders apart; dumps follow the module path, which
        // is restored in TearDown.
        m_dir = fs::temp_directory_path() / ("acap_dump_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        m_old = ACModulePath();
        ACSetModulePath(m_dir.string() + "/");
    }
    void TearDown() override {
        ACSetModulePath(m_old);
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
    std::string m_old;
};

// Noise suppression off copies the frame and writes no dump; on, it dumps
// while the switch is on and closes the file at the first frame after.
TEST_F(DumpFolder, NoiseSuppressionStageAndItsDump) {
    auto spe = std::make_unique<CSPE>();
    auto in = std::make_unique<TAudPcmFrame>();
    const auto s = actest::Sine(300, 16000, 1, 160, 8000);
    Fill(in.get(), 16000, 1, 16, s.data(), 320);
    TAudPcmFrame* out = nullptr;
    spe->SetDump(true);
    // With suppression off the frame comes out unchanged, and no dump file is made even though
    // dumping is on.
    ASSERT_EQ(spe->ProceAFrame(in.get(), &out, false, 1), 0);
    EXPECT_EQ(std::memcmp(out->abyData, s.data(), 320), 0);
    EXPECT_FALSE(fs::exists(m_dir / "spe.pcm"));

    for (int i = 0; i < 3; ++i) ASSERT_EQ(spe->ProceAFrame(in.get(), &out, true, 1), 0);
    EXPECT_EQ(out->dwLength, 320u);
    // Three suppressed frames of 320 bytes make a 960-byte dump.
    EXPECT_EQ(fs::file_size(m_dir / "spe.pcm"), 960u);
    spe->SetDump(false);
    // The first frame after dumping is turned off adds nothing and closes the file.
    ASSERT_EQ(spe->ProceAFrame(in.get(), &out, true, 1), 0);
    EXPECT_EQ(fs::file_size(m_dir / "spe.pcm"), 960u);
    // Closed: removing it and turning the switch on again makes a new file.
    fs::remove(m_dir / "spe.pcm");
    spe->SetDump(true);
    ASSERT_EQ(spe->ProceAFrame(in.get(), &out, true, 1), 0);
    EXPECT_EQ(fs::file_size(m_dir / "spe.pcm"), 320u);
    EXPECT_EQ(spe->ProceAFrame(nullptr, &out, true, 1), -1);
}

// The echo canceller stage removes an echo of its reference (speech, 40 ms, -6 dB).
TEST_F(DumpFolder, EchoCancellerStageLowersTheEcho) {
    auto aec = std::make_unique<CAEC>();
    auto ref = std::make_unique<TAudPcmFrame>();
    auto cap = std::make_unique<TAudPcmFrame>();
    const auto far = dsptest::ScaledTo(dsptest::Repeat(dsptest::Speech(), 3), -20);
    ASSERT_GT(far.size(), 16000u * 6);
    std::vector<int16_t> near(far.size(), 0);
    // The echo is the reference delayed 640 samples (40 ms at 16 kHz) and halved (-6 dB).
    for (size_t i = 640; i < far.size(); ++i) near[i] = int16_t(far[i - 640] / 2);
    std::vector<int16_t> out;
    TAudPcmFrame* o = nullptr;
    for (size_t i = 0; i + 160 <= far.size(); i += 160) {
        Fill(ref.get(), 16000, 1, 16, &far[i], 320);
        Fill(cap.get(), 16000, 1, 16, &near[i], 320);
        ASSERT_EQ(aec->ProceAFrame(ref.get(), cap.get(), &o), 0);
        out.insert(out.end(), reinterpret_cast<int16_t*>(o->abyData), reinterpret_cast<int16_t*>(o->abyData) + 160);
    }
    // Only the second half is compared, after the canceller has had time to adapt; the output must
    // lie at least 6 dB below the echo alone.
    const size_t tail = out.size() / 2;
    EXPECT_LT(actest::RmsDb(&out[tail], out.size() - tail), actest::RmsDb(&near[tail], near.size() - tail) - 6);
    EXPECT_EQ(aec->ProceAFrame(nullptr, cap.get(), &o), -1);
}

// ---------------------------------------------------------------- exports

class Exports : public testing::Test {
protected:
    static void Cb(const __tVXFrameInfo*, void*) {}
    // Closing before cleanup leaves the port unstarted, so each test begins from the same state.
    void TearDown() override {
        VXAC_CloseAudioRecord();
        VXAC_Cleanup();
    }
};

TEST_F(Exports, StartedOnceAndNothingBeforeIt) {
    __tVXFrameInfo f{};
    int port = -1;
    struct Case {
        const char* name;
        int got;
    } before[] = {
        {"Cleanup", VXAC_Cleanup()},
        {"OpenAudioRecord", VXAC_OpenAudioRecord(&Cb, &f, nullptr, &port)},
        {"CloseAudioRecord", VXAC_CloseAudioRecord()},
        {"SetAudioCapProcess", VXAC_SetAudioCapProcess(1, 3, 1, 1, 1, 0)},
        {"SetAudioCapMute", VXAC_SetAudioCapMute(1)},
        {"GetAudioCapMute", VXAC_GetAudioCapMute()},
        {"SetAudioCapVolume", VXAC_SetAudioCapVolume(1)},
        {"GetAudioCapVolume", VXAC_GetAudioCapVolume()},
    };
    for (const auto& c : before) EXPECT_EQ(c.got, VXACAP_ERR_NOT_STARTED) << c.name;
    ASSERT_EQ(VXAC_Startup(), 0);
    EXPECT_EQ(VXAC_Startup(), VXACAP_ERR_STARTED);
    // Dump files go to the folder of the module the port is linked into: here the test program's.
    EXPECT_EQ(ACModulePath(), plat::ProgramFolder());
    EXPECT_EQ(VXAC_GetAudioRecScaling(), 34);
    // The capture volume stays within 0..255: others are refused and change nothing.
    ASSERT_EQ(VXAC_SetAudioCapVolume(200), 0);
    // Refused volumes leave the last accepted one, 200, in place.
    for (int bad : {256, 1000, -1}) EXPECT_EQ(VXAC_SetAudioCapVolume(bad), VXACAP_ERR_FORMAT) << bad;
    EXPECT_EQ(VXAC_GetAudioCapVolume(), 200);
    ASSERT_EQ(VXAC_SetAudioCapVolume(255), 0);
    char text[64] = {};
    int n = 0;
    // Returns 0x10000 and sets n to the text's length, which is used to build the string.
    EXPECT_EQ(VXAC_GetVersionEx(text, &n), 0x10000);
    EXPECT_EQ(std::string(text, size_t(n)), "vxaudiocapture 0.1.0 3885 4228");
}

// Records refused before any device is touched.
TEST_F(Exports, RecordsRefusedBeforeOpening) {
    ASSERT_EQ(VXAC_Startup(), 0);
    // Logging goes to stdout at level 3 so each refusal's log line can be captured and checked.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
    struct Case {
        const char* name;
        u32 type;
        u16 ch, bits, rate, bitrate;
        int want;
        const char* log;
    } cases[] = {
        {"24000 Hz", MEDIA_TYPE_AACLC, 1, 16, 24000, 0, VXACAP_ERR_FORMAT, "Unsupport SampleRate :24000"},
        {"12000 Hz", MEDIA_TYPE_PCMA, 1, 16, 12000, 0, VXACAP_ERR_FORMAT, "Unsupport SampleRate :12000"},
        {"AAC 48 kHz at 120 kbit/s", MEDIA_TYPE_AACLC, 1, 16, 48000, 12000, VXACAP_ERR_FORMAT,
         "AACLC bitrate invalid 12000"},
        {"PCMA at 32 kbit/s", MEDIA_TYPE_PCMA, 1, 16, 8000, 3200, VXACAP_ERR_FORMAT, "PCMA bitrate invalid 3200"},
        {"Opus above 510 kbit/s", MEDIA_TYPE_OPUS, 1, 16, 48000, 60000, VXACAP_ERR_FORMAT,
         "input enc param bitrate invalid 60000"},
    };
    for (const auto& c : cases) {
        __tVXFrameInfo f{};
        f.m_dwFrameType = c.type;
        f.audio.m_wChannels = c.ch;
        f.audio.m_wBitsPerSample = c.bits;
        f.audio.m_wSampleRate = c.rate;
        f.audio.m_wBitrate = c.bitrate;
        int port = -1;
        testing::internal::CaptureStdout();
        const int got = VXAC_OpenAudioRecord(&Cb, &f, nullptr, &port);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_NE(out.find(c.log), std::string::npos) << c.name << ": " << out;
        // A refused record leaves the caller's port untouched.
        EXPECT_EQ(port, -1) << c.name;
    }
    __tVXFrameInfo f{};
    f.m_dwFrameType = MEDIA_TYPE_AACLC;
    // A null port pointer is refused with VXACAP_ERR_DEVICE, and a null callback or null frame
    // info with 36.
    EXPECT_EQ(VXAC_OpenAudioRecord(&Cb, &f, nullptr, nullptr), VXACAP_ERR_DEVICE);
    int port = 0;
    EXPECT_EQ(VXAC_OpenAudioRecord(nullptr, &f, nullptr, &port), 36);
    EXPECT_EQ(VXAC_OpenAudioRecord(&Cb, nullptr, nullptr, &port), 36);
    EXPECT_EQ(ACSetAudioCapProcess(-1, 1, 3, 1, 1, 1, 0), VXACAP_ERR_STREAM);
    NexoUnConfigLog();
}

}  // namespace

namespace {

// A device that opens and then fails every capture.
class CFailingDevice final : public CBaseAudioCapture {
public:
    int Close() override { return 0; }
    int Open(u32, u32, u32, u32, u32, u32, bool) override { return 0; }
    // Open and Close succeed, so the stream starts and then meets a capture error on each frame.
    int CaptureAFrame(TAudPcmFrame*, TAudPcmFrame*) override { return VXACAP_ERR_DEVICE; }
};

class CStreamOnFailingDevice final : public CACStream {
protected:
    // The stream makes this device whatever the flag asks for.
    std::unique_ptr<CBaseAudioCapture> NewDevice(bool) override { return std::make_unique<CFailingDevice>(); }
};

struct TErrorFrames {
    // Atomic, so the test body can read what the callback writes.
    std::atomic<int> count{0};
    static void Cb(const __tVXFrameInfo* f, void* user) {
        if (f && f->audio.m_wCapError != 0) ++static_cast<TErrorFrames*>(user)->count;
    }
};

}  // namespace

// A device that keeps failing: one error frame per frame period (20 ms
// here), and one log line for the failure, not one per retry.
TEST(CaptureLoop, FailingDeviceIsRetriedAtTheFramePeriodAndLoggedOnce) {
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
    __tVXFrameInfo f{};
    f.m_dwFrameType = VXACAP_MEDIA_PCM;
    // 640 bytes of 16 kHz mono 16-bit are 320 samples, a 20 ms period, so about 50 error frames
    // are expected in the second below.
    f.m_dwLength = 640;  // 20 ms of 16 kHz mono
    f.audio.m_wChannels = 1;
    f.audio.m_wBitsPerSample = 16;
    f.audio.m_wSampleRate = 16000;
    TErrorFrames errors;
    CStreamOnFailingDevice stream;
    testing::internal::CaptureStdout();
    ASSERT_EQ(stream.Init(&f, &TErrorFrames::Cb, &errors), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stream.Uninit();
    const std::string out = testing::internal::GetCapturedStdout();
    // 50 at the period; a loaded machine sleeps longer, never shorter.
    EXPECT_GE(errors.count.load(), 5);
    EXPECT_LE(errors.count.load(), 60);
    size_t lines = 0;
    // Searching on from at + 1 counts every occurrence; one line means the failure was logged
    // once, not per retry.
    for (size_t at = out.find("capture device failed"); at != std::string::npos;
         at = out.find("capture device failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out.substr(0, 2000);
}
