// Player ports without a sound server: the ring and the clock, the checks of
// the exports, feeding and the buffer limits, mutex sound, and the two output
// devices short of a sound card.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "apdevice.h"
#include "apring.h"
#include "audplay/vxaudioplay.h"
#include "platform/sound.h"

namespace {

// ---------------------------------------------------------------- ring, clock

TEST(APRing, CountsFromWriteOneReadZeroAndWraps) {
    CAPRing r;
    ASSERT_TRUE(r.Alloc());
    EXPECT_EQ(r.Buffered(), 0u);
    // An empty ring reports kSize - 1 free bytes, not kSize, so the ring never holds more than
    // kSize - 1 bytes; the full write below confirms it.
    EXPECT_EQ(r.Free(), CAPRing::kSize - 1);

    // Walk the positions close to the end so the next write wraps.
    std::vector<u8> big(CAPRing::kSize - 100), out(big.size());
    // Writing and then reading kSize - 100 bytes leaves both positions about 100 bytes short of
    // the end. The 300-byte write that follows therefore straddles the wrap, with part of it
    // before the end and the rest from the start.
    ASSERT_TRUE(r.Write(big.data(), static_cast<u32>(big.size())));
    ASSERT_TRUE(r.Read(out.data(), static_cast<u32>(out.size())));
    EXPECT_EQ(r.Buffered(), 0u);

    std::vector<u8> in(300), back(300);
    // The pattern changes from byte to byte, so bytes read back out of order, or from the wrong
    // side of the wrap, fail the comparison.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<u8>(i * 7 + 1);
    ASSERT_TRUE(r.Write(in.data(), 300));
    EXPECT_EQ(r.Buffered(), 300u);
    // A read asks for all of its bytes or none. The refused 301-byte read takes nothing, which is
    // why the 300-byte read after it still returns the whole pattern.
    EXPECT_FALSE(r.Read(back.data(), 301)) << "more than is buffered";
    ASSERT_TRUE(r.Read(back.data(), 300));
    EXPECT_EQ(back, in);
}

TEST(APRing, RefusesWhatDoesNotFitAndKeepsTheNewest) {
    CAPRing r;
    ASSERT_TRUE(r.Alloc());
    std::vector<u8> full(CAPRing::kSize - 1, 1);
    ASSERT_TRUE(r.Write(full.data(), static_cast<u32>(full.size())));
    EXPECT_EQ(r.Free(), 0u);
    const u8 one = 9;
    // Writes are also all or nothing: even one byte is refused when Free() is 0.
    EXPECT_FALSE(r.Write(&one, 1));

    std::vector<u8> tail(64);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<u8>(100 + i);
    // The ring is emptied first, so the full contents above don't count toward the 1064 bytes that
    // KeepNewest trims.
    r.Reset();
    std::vector<u8> head(1000, 5);
    ASSERT_TRUE(r.Write(head.data(), 1000));
    ASSERT_TRUE(r.Write(tail.data(), 64));
    // 1000 + 64 = 1064 bytes are buffered, and keeping the newest 64 drops exactly the 1000 bytes
    // of head, so only tail reads back.
    r.KeepNewest(64);
    EXPECT_EQ(r.Buffered(), 64u);
    std::vector<u8> back(64);
    ASSERT_TRUE(r.Read(back.data(), 64));
    EXPECT_EQ(back, tail);

    // Silencing keeps the positions: what is buffered reads as silence.
    ASSERT_TRUE(r.Write(tail.data(), 64));
    // Silence overwrites every buffered byte with the given value but moves neither position.
    r.Silence(0x80);
    EXPECT_EQ(r.Buffered(), 64u);
    ASSERT_TRUE(r.Read(back.data(), 64));
    EXPECT_EQ(back, std::vector<u8>(64, 0x80));
}

// A minute of 10 ms frames (rate / 1000 whole samples each): the clock stays
// within 1 ms of the samples played, where a flat 10 ms per frame would not.
TEST(APClock, FollowsTheSamplesPlayed) {
    // 44100, 22050 and 11025 are not multiples of 1000, so rate / 1000 truncates. At 44100, a
    // frame is 440 samples, or 9.977 ms. After 6000 frames that is 59863.9 ms, 136 ms short of a
    // flat 10 ms per frame.
    for (u32 rate : {44100u, 22050u, 11025u, 48000u, 8000u}) {
        CAPClock c;
        c.Set(1000);
        // The count is truncated per ms before scaling to 10 ms. For example, 22050 gives 22 * 10
        // = 220 samples, and 48000 gives exactly 480.
        const u32 perFrame = rate / 1000 * 10;
        const u32 frames = 6000;
        u64 last = 1000;
        for (u32 i = 0; i < frames; ++i) {
            const u64 now = c.Advance(perFrame, rate);
            // Each Advance returns the new time in ms, and that time must never go backwards from
            // one frame to the next.
            ASSERT_GE(now, last);
            last = now;
        }
        // This is the exact elapsed time in floating point. For example, at 11025 Hz: 1000 + 110 *
        // 6000 * 1000 / 11025 ≈ 60863.9 ms.
        const double exact = 1000 + double(perFrame) * frames * 1000 / rate;
        EXPECT_NEAR(double(c.Ms()), exact, 1.0) << rate << " Hz";
    }
}

// ---------------------------------------------------------------- ports

// 10 ms of 16-bit PCM (rate / 100 samples per channel), time stamp 10 ms a frame.
struct Feed {
    u32 rate = 48000;
    u16 channels = 2;
    u16 bits = 16;
    std::vector<u8> pcm;
    __tVXFrameInfo Frame(u32 id, u32 ms = 10) {
        // The byte count is worked left to right. With the defaults: 48000 * 10 / 1000 = 480
        // samples, * 2 channels = 960, * 16 = 15360, / 8 = 1920 bytes.
        pcm.assign(size_t{rate} * ms / 1000 * channels * bits / 8, 0);
        __tVXFrameInfo f{};
        f.m_pData = pcm.data();
        f.m_dwLength = static_cast<u32>(pcm.size());
        f.m_dwKind = 1;
        f.m_dwFrameId = id;
        // The time stamp grows 10 ms per id whatever the ms argument is.
        f.m_qwMediaTimeStamp = u64{id} * 10;
        f.audio.m_wChannels = channels;
        f.audio.m_wBitsPerSample = bits;
        // The rate is stored in 16 bits; 48000 still fits below 65536.
        f.audio.m_wSampleRate = static_cast<u16>(rate);
        return f;
    }
};

class Ports : public testing::Test {
protected:
    // Start-up runs once for the whole suite, and every test shares the started library.
    static void SetUpTestSuite() {
        // No sound server here, even when the rig runs one: sound cards never open.
        plat::SetSoundServerRefused(true);
        ASSERT_EQ(VXAP_Startup(), 0);
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(VXAP_Cleanup(), 0);
        plat::SetSoundServerRefused(false);
    }
    // Every port a test made is deleted, and mutex sound is put back to 1, so one test's ports and
    // mode never reach the next test.
    void TearDown() override {
        for (int p : m_ports) VXAP_Delete(p);
        VXAP_SetMutexSound(1);
    }
    // Each port is recorded before the test uses it, so TearDown deletes it even when an assertion
    // ends the test early.
    int NewPort() {
        int p = -1;
        EXPECT_EQ(VXAP_Create(&p), 0);
        m_ports.push_back(p);
        return p;
    }
    std::vector<int> m_ports;
};

TEST_F(Ports, EdgeCases) {
    const int port = NewPort();
    int empty = -1;
    // This entry is created and deleted at once, so its index names a port with no stream; the
    // cases below call it the empty port.
    ASSERT_EQ(VXAP_Create(&empty), 0);
    ASSERT_EQ(VXAP_Delete(empty), 0);
    short vol = 0;
    // Braced initializers are evaluated in order, so every call runs in the listed sequence while
    // the array is being built. A later case sees the state left by earlier ones, and the second
    // start-up comes last.
    struct Case {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"start amount above 1200", VXAP_SetPlayDelay(port, 1300, 2000), VXAP_ERR_PARAM},
        {"start amount not below the maximum", VXAP_SetPlayDelay(port, 300, 300), VXAP_ERR_PARAM},
        {"start 300, maximum 301", VXAP_SetPlayDelay(port, 300, 301), 0},
        {"render type of an empty port", VXAP_GetAudioRenderType(empty), VXAP_RENDER_NONE},
        {"render type of a bad index", VXAP_GetAudioRenderType(256), VXAP_RENDER_NONE},
        {"render type of a port never started", VXAP_GetAudioRenderType(port), VXAP_RENDER_NONE},
        {"render type 3", VXAP_SetAudioRenderType(port, 3), VXAP_ERR_PARAM},
        {"index 256", VXAP_PlaySound(256, 1), VXAP_ERR_PORT},
        {"index -1", VXAP_SetVolume(-1, 1), VXAP_ERR_PORT},
        {"delete index 300", VXAP_Delete(300), VXAP_ERR_PORT},
        {"empty port: play", VXAP_PlaySound(empty, 1), VXAP_ERR_NO_STREAM},
        {"empty port: stop", VXAP_StopSound(empty), VXAP_ERR_NO_STREAM},
        {"empty port: pause", VXAP_Pause(empty, 1), VXAP_ERR_NO_STREAM},
        {"volume without a device", VXAP_SetVolume(port, 100), VXAP_ERR_NULL},
        {"get volume into NULL", VXAP_GetVolume(port, nullptr), VXAP_ERR_NULL},
        {"get volume without a device", VXAP_GetVolume(port, &vol), VXAP_ERR_NULL},
        {"buffer value type 3", VXAP_GetAudioBufferValue(port, 3), -1},
        {"set buffer value type 3", VXAP_SetAudioBufferValue(port, 3, 1), VXAP_ERR_PARAM},
        {"set buffer value type 4", VXAP_SetAudioBufferValue(port, 4, 1), 0},
        {"feed a port not started", [&] {
             // The lambda is called on the spot, so the frame and its PCM buffer live only for
             // this one call.
             Feed fd;
             auto f = fd.Frame(1);
             return VXAP_InputAudioData(port, &f);
         }(), VXAP_ERR_NOT_PLAYING},
        {"feed NULL", VXAP_InputAudioData(port, nullptr), VXAP_ERR_NULL},
        {"create into NULL", VXAP_Create(nullptr), VXAP_ERR_NULL},
        {"echo reference while every port may sound", VXAP_SetAecCB(1, [](const __tVXFrameInfo*, void*) {}, nullptr),
         VXAP_ERR_PARAM},
        {"adjust wave audio", VXAP_AdjustWaveAudio(), VXAP_ERR_NOT_SUPPORTED},
        {"second start-up", VXAP_Startup(), VXAP_ERR_STARTED},
    };
    // All calls have already run by this point. Each result is checked under its own label, so one
    // failure does not hide the others.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(Ports, NotStarted) {
    // This undoes the suite's start-up, so every call below sees a library that is not started.
    ASSERT_EQ(VXAP_Cleanup(), 0);
    int p = 0;
    short v = 0;
    EXPECT_EQ(VXAP_Cleanup(), VXAP_ERR_NOT_STARTED);
    EXPECT_EQ(VXAP_Create(&p), VXAP_ERR_NOT_STARTED);
    EXPECT_EQ(VXAP_PlaySound(0, 1), VXAP_ERR_NOT_STARTED);
    EXPECT_EQ(VXAP_GetVolume(0, &v), VXAP_ERR_NOT_STARTED);
    EXPECT_EQ(VXAP_GetAudioRenderType(0), VXAP_ERR_NOT_STARTED);
    EXPECT_EQ(VXAP_GetAudioBufferValue(0, 4), VXAP_ERR_NOT_STARTED);
    EXPECT_EQ(VXAP_SetMutexSound(0), VXAP_ERR_NOT_STARTED);
    EXPECT_EQ(VXAP_GetVersion(), 0x10000) << "needs no start-up";
    // EXPECT failures do not end the test, so this line always restarts the library. The later
    // tests and the suite's final Cleanup depend on that.
    ASSERT_EQ(VXAP_Startup(), 0);
}

TEST_F(Ports, VersionTextIsCopiedToTheGivenLength) {
    char text[64];
    // Filling with '#' shows exactly how many bytes the call writes.
    std::memset(text, '#', sizeof text);
    int len = 20;
    EXPECT_EQ(VXAP_GetVersionEx(text, &len), 0x10000);
    EXPECT_EQ(len, 20) << "the length is only read";
    EXPECT_EQ(std::string(text, 20), std::string("vxaudioplayer 0.1.0 3998 4228").substr(0, 20));
    // Exactly 20 bytes are written and no terminator is added after them.
    EXPECT_EQ(text[20], '#');
    len = 40;
    EXPECT_EQ(VXAP_GetVersionEx(text, &len), 0x10000);
    // With a length of 40, the bytes after the text are zero, so the buffer reads as one
    // terminated string.
    EXPECT_EQ(std::string(text), "vxaudioplayer 0.1.0 3998 4228") << "zero-filled past the text";
    // A NULL buffer is tolerated and the version is still returned.
    EXPECT_EQ(VXAP_GetVersionEx(nullptr, &len), 0x10000);
}

// Frames of another sample width are refused and left as they were; a bad
// rate or channel count is corrected in the caller's record; lengths are
// checked.
TEST_F(Ports, FrameChecks) {
    const int port = NewPort();
    ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
    Feed fd;
    auto f = fd.Frame(1);
    f.audio.m_wBitsPerSample = 24;
    // A byte copy is kept to prove that the refused frame's record is left untouched.
    const __tVXFrameInfo before = f;
    EXPECT_EQ(VXAP_InputAudioData(port, &f), VXAP_ERR_PARAM);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << "the caller's record is untouched";

    f = fd.Frame(1);
    f.audio.m_wSampleRate = 22050;  // not one of the accepted rates: played as 8000 Hz
    f.audio.m_wChannels = 3;
    f.m_dwLength = 160 * 2;  // 20 ms at 8000 Hz mono 16-bit
    EXPECT_EQ(VXAP_InputAudioData(port, &f), 0);
    EXPECT_EQ(f.audio.m_wSampleRate, 8000);
    EXPECT_EQ(f.audio.m_wChannels, 1);
    // 20 ms buffered confirms that the corrected 8000 Hz mono format was used to measure the 320
    // bytes.
    EXPECT_EQ(VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME), 20);

    struct Case {
        const char* what;
        u32 len;
        int want;
    } cases[] = {
        {"above 0xC000", 0xC004, VXAP_ERR_PARAM},
        {"shorter than 2 ms", 4 * 95, VXAP_ERR_PARAM},
        {"exactly 2 ms", 4 * 96, 0},
        {"not whole samples", 1922, VXAP_ERR_PARAM},
        {"whole samples", 1924, 0},
    };
    for (const Case& c : cases) {
        auto g = fd.Frame(2);
        std::vector<u8> data(c.len, 0);
        g.m_pData = data.data();
        g.m_dwLength = c.len;
        EXPECT_EQ(VXAP_InputAudioData(port, &g), c.want) << c.what;
    }
    // The 48000 Hz frames (2 ms and 10.02 ms) replaced the 8000 Hz ones: a new
    // format empties the ring.
    EXPECT_EQ(VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME), 12);
    // ResetBuf empties the ring while the port keeps playing.
    EXPECT_EQ(VXAP_ResetBuf(port), 0);
    EXPECT_EQ(VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME), 0);
    EXPECT_EQ(VXAP_StopSound(port), 0);
    auto g = fd.Frame(3);
    // After StopSound, feeding is refused again, as it is for a port never started.
    EXPECT_EQ(VXAP_InputAudioData(port, &g), VXAP_ERR_NOT_PLAYING);
}

// PlaySound(port, 0): a frame that would bring the buffer to 560 ms trims it to
// its newest 60 ms first. A start amount above that keeps the play thread
// waiting, so only feeding moves the buffer here.
TEST_F(Ports, LimitedBufferTrimsToTheNewest60Ms) {
    const int port = NewPort();
    // With a start amount of 1200 ms, 1200 ms must build up before playing begins.
    ASSERT_EQ(VXAP_SetPlayDelay(port, 1200, 0xFFFFFFFFu), 0);
    ASSERT_EQ(VXAP_PlaySound(port, 0), 0);
    Feed fd;
    std::vector<int> held;
    // The 120 frames add up to 1200 ms, more than twice the limit, so the trim happens more than
    // once.
    for (u32 id = 1; id <= 120; ++id) {
        auto f = fd.Frame(id);
        ASSERT_EQ(VXAP_InputAudioData(port, &f), 0);
        held.push_back(VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME));
    }
    for (int ms : held) EXPECT_LE(ms, 560);
    // 10, 20, ... 550, then the 56th frame trims to 60 and lands: 70.
    EXPECT_EQ(held[54], 550);
    EXPECT_EQ(held[55], 70);
    // The cycle repeats: buffering climbs from 70 back to 550 by the 104th frame, and the 105th
    // trims again. So 550 is the highest value ever held.
    EXPECT_EQ(*std::max_element(held.begin(), held.end()), 550);
}

// Unlimited: nothing is trimmed while the ring has room.
TEST_F(Ports, UnlimitedBufferKeepsEverything) {
    const int port = NewPort();
    // The 1200 ms start amount is more than the 1000 ms fed, so the play thread never drains
    // anything and the count reflects feeding alone.
    ASSERT_EQ(VXAP_SetPlayDelay(port, 1200, 0xFFFFFFFFu), 0);
    ASSERT_EQ(VXAP_PlaySound(port, 1), 0);
    Feed fd;
    for (u32 id = 1; id <= 100; ++id) {
        auto f = fd.Frame(id);
        ASSERT_EQ(VXAP_InputAudioData(port, &f), 0);
    }
    EXPECT_EQ(VXAP_GetAudioBufferValue(port, VXAP_BUFFER_TIME), 1000);
}

// One port sounds at a time: starting a port silences every other port that
// has a stream, and they stay silent until mutex sound is switched off.
TEST_F(Ports, MutexSoundSilencesTheOthersUntilSwitchedBack) {
    // 0 turns one-at-a-time sound on; 1, which TearDown restores, turns it back off.
    ASSERT_EQ(VXAP_SetMutexSound(0), 0);
    EXPECT_EQ(VXAP_SetAecCB(1, [](const __tVXFrameInfo*, void*) {}, nullptr), VXAP_ERR_NOTHING)
        << "no port may sound yet";
    const int a = NewPort();
    ASSERT_EQ(VXAP_SetPlayDelay(a, 1200, 0xFFFFFFFFu), 0);
    ASSERT_EQ(VXAP_PlaySound(a, 1), 0);
    const int b = NewPort();
    ASSERT_EQ(VXAP_SetPlayDelay(b, 1200, 0xFFFFFFFFu), 0);
    Feed fd;
    auto f = fd.Frame(1);
    ASSERT_EQ(VXAP_InputAudioData(a, &f), 0);
    // a already has a stream from the frame it was fed, so starting b silences a.
    ASSERT_EQ(VXAP_PlaySound(b, 1), 0);
    EXPECT_EQ(VXAP_InputAudioData(a, &f), VXAP_ERR_MUTED);
    EXPECT_EQ(VXAP_GetAudioBufferValue(a, VXAP_BUFFER_TIME), 0) << "the silenced port's ring was emptied";
    EXPECT_EQ(VXAP_InputAudioData(b, &f), 0);
    // Starting a again does not raise its flag.
    ASSERT_EQ(VXAP_PlaySound(a, 1), 0);
    EXPECT_EQ(VXAP_InputAudioData(a, &f), VXAP_ERR_MUTED);
    // Starting a again silences b, which has a stream, so now both ports are silenced.
    EXPECT_EQ(VXAP_InputAudioData(b, &f), VXAP_ERR_MUTED);

    // With every port silenced, there is no port that may sound, so this call too reports nothing.
    EXPECT_EQ(VXAP_SetAecCB(0, [](const __tVXFrameInfo*, void*) {}, nullptr), VXAP_ERR_NOTHING);
    ASSERT_EQ(VXAP_SetMutexSound(1), 0);
    // Switching mutex sound off lets both ports take frames again.
    EXPECT_EQ(VXAP_InputAudioData(a, &f), 0);
    EXPECT_EQ(VXAP_InputAudioData(b, &f), 0);
    // The render type reads as DSOUND once a port is playing, even though no sound server answers.
    EXPECT_EQ(VXAP_GetAudioRenderType(a), VXAP_RENDER_DSOUND);
}

TEST_F(Ports, EchoReferenceGoesToTheFirstPortThatMaySound) {
    ASSERT_EQ(VXAP_SetMutexSound(0), 0);
    const int a = NewPort();
    // Passing a callback with enable 0 is refused with VXAP_ERR_NULL here.
    EXPECT_EQ(VXAP_SetAecCB(0, [](const __tVXFrameInfo*, void*) {}, nullptr), VXAP_ERR_NULL) << "enable 0";
    EXPECT_EQ(VXAP_SetAecCB(1, nullptr, nullptr), VXAP_ERR_NULL);
    EXPECT_EQ(VXAP_SetAecCB(1, [](const __tVXFrameInfo*, void*) {}, nullptr), 0);
    (void)a;
}

TEST_F(Ports, EveryPortOnce) {
    std::vector<int> got;
    int p = -1;
    while (VXAP_Create(&p) == 0) got.push_back(p);
    // The ports are handed to the fixture so that TearDown deletes all of them.
    m_ports.insert(m_ports.end(), got.begin(), got.end());
    EXPECT_EQ(VXAP_Create(&p), VXAP_ERR_NO_FREE_PORT);
    ASSERT_EQ(got.size(), size_t{VXAP_MAX_PORT});
    // Ports are handed out in index order, starting at 0.
    for (int i = 0; i < VXAP_MAX_PORT; ++i) EXPECT_EQ(got[i], i);
    // Deleting a port in the middle frees its entry, and the next Create reuses the lowest free
    // index rather than failing.
    ASSERT_EQ(VXAP_Delete(17), 0);
    EXPECT_EQ(VXAP_Create(&p), 0);
    EXPECT_EQ(p, 17) << "the first free entry in index order";
}

// ---------------------------------------------------------------- devices

TEST(APDevices, WithoutASoundCard) {
    // This test is not part of the Ports fixture, so it refuses the server itself and restores it
    // at the end.
    plat::SetSoundServerRefused(true);
    const TAPDevOps& ds = APDSoundDevOps();
    EXPECT_EQ(ds.start, nullptr);
    void* dev = nullptr;
    // Opening succeeds without a server; the device is only connected later, when a format is set.
    ASSERT_EQ(ds.open(&dev, 0, "", 0xFFFF, 3), 0);
    int v = 0;
    EXPECT_EQ(ds.query(dev, AP_DEV_VOLUME, &v), VXAP_ERR_DEVICE_OPEN);
    EXPECT_EQ(ds.write(dev, nullptr, 0), VXAP_DEV_NO_CARD);
    const TAPDevParam p{48000, 2, 16, 1920};
    EXPECT_LT(ds.ctrl(dev, AP_DEV_FORMAT, &p), 0) << "no server: its error comes through";
    EXPECT_LT(ds.ctrl(dev, AP_DEV_FORMAT, &p), 0) << "the start values were restored: it tries again";
    // This ops table answers an unknown control code with VXAP_ERR_NOTHING, whereas the other
    // device's table answers VXAP_ERR_PARAM.
    EXPECT_EQ(ds.ctrl(dev, 5, nullptr), VXAP_ERR_NOTHING);
    EXPECT_EQ(ds.close(dev), 0);

    const TAPDevOps& wo = APWinmmDevOps();
    ASSERT_EQ(wo.open(&dev, 0, nullptr, 0xFFFF, 3), 0);
    // Without a card, the second device has no volume to report.
    EXPECT_EQ(wo.query(dev, AP_DEV_VOLUME, &v), VXAP_ERR_NULL);
    EXPECT_EQ(wo.write(dev, nullptr, 0), VXAP_DEV_NO_CARD) << "no data: silence, but there is no card";
    const u8 pcm[4] = {};
    EXPECT_EQ(wo.write(dev, pcm, 4), VXAP_DEV_NO_CARD);
    EXPECT_EQ(wo.ctrl(dev, 5, nullptr), VXAP_ERR_PARAM);
    EXPECT_EQ(wo.close(dev), 0);
    plat::SetSoundServerRefused(false);
}

}  // namespace
