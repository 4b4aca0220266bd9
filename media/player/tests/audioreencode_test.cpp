// Audio re-encoder with the real decoder and encoder ports, the codec and
// conversion libraries loaded through the binding layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "audenc/vxaudioencode.h"
#include "auddec/vxaudiodecode.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"
#include "nexoplay/audioreencode.h"
#include "nexort/dllmanage.h"
#include "tonecheck.h"

namespace {

__tVXFrameInfo Target(u32 type) {
    __tVXFrameInfo f{};
    f.m_dwFrameType = type;
    return f;
}

class ReEncode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Dll_StartUp(nullptr);
        ASSERT_EQ(ADMgrInit(0), 0);
        ASSERT_EQ(VXAE_Startup(0), 0);
    }
    static void TearDownTestSuite() {
        VXAE_Cleanup();
        ADMgrUninit();
        Dll_CleanUp();
    }
};

TEST_F(ReEncode, StereoAacToPcmaGivesThirtyMillisecondFramesOfTheTone) {
    // 2 s of a 48 kHz stereo tone as AAC access units.
    const auto pcm = ToneFrames(600, 48000, 2, 48000 * 2);
    FrameSink aac;
    int enc = -1;
    ASSERT_EQ(VXAE_OpenAudio(&enc), 0);
    ASSERT_EQ(VXAE_SetAudioCallBack(enc, &FrameSink::CallBack, &aac), 0);
    for (size_t off = 0; off + 2048 <= pcm.size(); off += 2048) {
        __tVXFrameInfo f{};
        f.m_pData = reinterpret_cast<u8*>(const_cast<std::int16_t*>(pcm.data() + off));
        f.m_dwLength = 4096;
        f.m_dwFrameType = MEDIA_TYPE_AACLC;
        f.audio.m_wChannels = 2;
        f.audio.m_wBitsPerSample = 16;
        f.audio.m_wSampleRate = 48000;
        ASSERT_EQ(VXAE_InputAudioData(enc, &f), 0);
    }
    VXAE_CloseAudio(enc);

    CAudioReEncode re;
    const __tVXFrameInfo t = Target(MEDIA_TYPE_PCMA);
    ASSERT_EQ(re.SetParam(&t), 0);
    std::vector<tagRawData> out;
    std::vector<u8> alaw;
    for (size_t i = 0; i < aac.frames.size(); ++i) {
        const tagRawData r = Compressed(aac.frames[i].data(), u32(aac.frames[i].size()), MEDIA_TYPE_AACLC, 48000, 2,
                                        u32(i));
        ASSERT_EQ(re.Input(&r), 0) << "frame " << i;
        tagRawData o{};
        while (re.Output(&o) == 0) {
            out.push_back(o);
            alaw.insert(alaw.end(), o.m_pbyData, o.m_pbyData + o.m_dwDataLen);
        }
    }
    ASSERT_GT(out.size(), 50u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].m_dwMediaType, MEDIA_TYPE_PCMA);
        EXPECT_EQ(out[i].m_dwDataLen, 240u);  // 480 bytes of 8 kHz PCM
        EXPECT_EQ(out[i].m_dwFrameId, i);
        EXPECT_EQ(out[i].m_dwTimeStamp, i * 30);
        EXPECT_EQ(out[i].m_qwRawTimeStamp, i * 30);
        EXPECT_EQ(out[i].audio.m_wSampleRate, 8000);
        EXPECT_EQ(out[i].audio.m_wChannels, 1);
    }
    // The A-law bytes decode (ffmpeg) to the tone.
    char tmpl[] = "/tmp/reencXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream f(dir + "/out.alaw", std::ios::binary);
        f.write(reinterpret_cast<const char*>(alaw.data()), static_cast<std::streamsize>(alaw.size()));
    }
    ASSERT_EQ(rig::Shell("ffmpeg -v error -y -f alaw -ar 8000 -ac 1 -i " + dir + "/out.alaw -f s16le " + dir +
                           "/out.pcm"),
              0);
    const auto bytes = ReadBytes(dir + "/out.pcm");
    std::vector<std::int16_t> dec(bytes.size() / 2);
    std::memcpy(dec.data(), bytes.data(), dec.size() * 2);
    const auto tone = Channel(dec, 1, 0, 2000);
    EXPECT_NEAR(ToneHz(tone, 8000), 600, 6);
    EXPECT_NEAR(20 * std::log10(RmsOf(tone) / (10000 / std::sqrt(2.0))), 0, 1.0);
    std::filesystem::remove_all(dir);
}

TEST_F(ReEncode, ThreePcmBlocksMakeOnePcmaFrame) {
    CAudioReEncode re;
    const __tVXFrameInfo t = Target(MEDIA_TYPE_PCMA);
    ASSERT_EQ(re.SetParam(&t), 0);
    // 80 A-law bytes decode to a 160-byte PCM block at the target's format.
    std::vector<u8> block(80, 0xD5);
    tagRawData o{};
    for (int i = 0; i < 2; ++i) {
        const tagRawData r = Compressed(block.data(), 80, MEDIA_TYPE_PCMA, 8000, 1, u32(i));
        ASSERT_EQ(re.Input(&r), 0);
        EXPECT_EQ(re.Output(&o), 1);
        EXPECT_EQ(re.PcmBytesWaiting(), 160u * (i + 1));
    }
    const tagRawData r = Compressed(block.data(), 80, MEDIA_TYPE_PCMA, 8000, 1, 2);
    ASSERT_EQ(re.Input(&r), 0);
    ASSERT_EQ(re.Output(&o), 0);
    EXPECT_EQ(o.m_dwDataLen, 240u);
    EXPECT_EQ(re.Output(&o), 1);
    EXPECT_EQ(re.PcmBytesWaiting(), 0u);
}

TEST_F(ReEncode, PassThroughAndLostFrames) {
    CAudioReEncode re;
    std::vector<u8> data(80, 0xD5);
    tagRawData r = Compressed(data.data(), 80, MEDIA_TYPE_PCMA, 8000, 1, 5);
    tagRawData o{};
    // Off: the input once, then nothing.
    ASSERT_EQ(re.Input(&r), 0);
    ASSERT_EQ(re.Output(&o), 0);
    EXPECT_EQ(o.m_pbyData, data.data());
    EXPECT_EQ(o.m_dwFrameId, 5u);
    EXPECT_EQ(o.m_dwDataLen, 80u);
    EXPECT_EQ(re.Output(&o), 1);

    // A target outside the table leaves it off.
    const __tVXFrameInfo bad = Target(96);
    EXPECT_EQ(re.SetParam(&bad), 1);
    EXPECT_EQ(re.EncType(), CAudioReEncode::ENC_TYPE_OFF);
    ASSERT_EQ(re.Input(&r), 0);
    ASSERT_EQ(re.Output(&o), 0);
    EXPECT_EQ(o.m_pbyData, data.data());

    // On: a frame not taken out before the next Input is gone.
    const __tVXFrameInfo t = Target(MEDIA_TYPE_PCMU);
    ASSERT_EQ(re.SetParam(&t), 0);
    std::vector<u8> big(240, 0xD5);  // one 480-byte encoder frame
    r = Compressed(big.data(), 240, MEDIA_TYPE_PCMA, 8000);
    ASSERT_EQ(re.Input(&r), 0);
    ASSERT_EQ(re.Input(&r), 0);
    ASSERT_EQ(re.Output(&o), 0);
    EXPECT_EQ(o.m_dwFrameId, 1u);  // the second; the first was dropped
    EXPECT_EQ(o.m_dwMediaType, MEDIA_TYPE_PCMU);
    EXPECT_EQ(re.Output(&o), 1);
    EXPECT_EQ(re.Input(nullptr), 1);
    EXPECT_EQ(re.Output(nullptr), 1);

    // Off again by a NULL record: passes through.
    EXPECT_EQ(re.SetParam(nullptr), 0);
    ASSERT_EQ(re.Input(&r), 0);
    ASSERT_EQ(re.Output(&o), 0);
    EXPECT_EQ(o.m_pbyData, big.data());
}

TEST_F(ReEncode, G722TargetAtSixteenKilohertzAndTheConverterFollowsAFormatChange) {
    CAudioReEncode re;
    const __tVXFrameInfo t = Target(MEDIA_TYPE_G722);
    ASSERT_EQ(re.SetParam(&t), 0);
    // A-law silence: 1 s labelled 8000 Hz, then 1 s labelled 48000 Hz; each
    // second makes 32000 bytes at the target's 16000 Hz.
    std::vector<u8> alaw(400, 0xD5);
    tagRawData o{};
    size_t frames = 0;
    for (u32 rate : {8000u, 48000u}) {
        for (u32 n = 0; n < rate; n += 400) {
            const tagRawData r = Compressed(alaw.data(), 400, MEDIA_TYPE_PCMA, rate);
            ASSERT_EQ(re.Input(&r), 0);
            while (re.Output(&o) == 0) {
                ++frames;
                EXPECT_EQ(o.m_dwMediaType, MEDIA_TYPE_G722);
                EXPECT_EQ(o.audio.m_wSampleRate, 16000);
            }
        }
    }
    // 64000 bytes of 16 kHz PCM in encoder frames of 576 samples (1152 bytes).
    EXPECT_EQ(frames, 64000u / 1152u);
}

}  // namespace
