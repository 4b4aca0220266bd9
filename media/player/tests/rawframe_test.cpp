// Frame records of the TS/PS reader as the player's frame records, and the
// audio formats of payload type and audio-mode byte.
#include "nexoplay/rawframe.h"

#include <gtest/gtest.h>

#include "vxmedia/mediatype.h"

namespace {

// Each row runs one video payload type through FrameHdrToRawData. The key-frame flag becomes the
// frame type: a key frame gives 0 and any other frame gives 1. For example, H.264 with bKey 1
// expects type 0 and SVAC with bKey 0 expects type 1. Every other field set on the header has to
// come through unchanged, whatever the type.
TEST(RawFrame, VideoFieldsByName) {
    struct Row {
        u8 byType;
        BOOL32 bKey;
        u8 byFrameType;
    };
    // MPEG-2 (95) is video too: as audio it would get no size and read as a key frame.
    const Row rows[] = {{MEDIA_TYPE_H264, 1, 0}, {MEDIA_TYPE_H264, 0, 1}, {MEDIA_TYPE_H265, 1, 0},
                        {MEDIA_TYPE_SVAC, 0, 1}, {MEDIA_TYPE_MJPEG, 1, 0}, {MEDIA_TYPE_MPEG4, 0, 1},
                        {MEDIA_TYPE_MPEG2, 0, 1}, {MEDIA_TYPE_MPEG2, 1, 0}};
    // The header says 4 bytes and points at this array. Checking d.m_pbyData against payload shows
    // the record points at the caller's buffer rather than at a copy of it.
    u8 payload[4] = {};
    for (const Row& r : rows) {
        // Both records are value-initialised again for each row, so nothing from the previous row
        // can leak into the next one. Fields the test never sets, such as the audio mode, stay
        // zero.
        FRAMEHDR f{};
        f.m_byMediaType = r.byType;
        f.m_pData = payload;
        f.m_dwReserved = 240;
        f.m_dwDataSize = 4;
        f.m_byFrameRate = 25;
        f.m_dwFrameID = 9;
        f.m_dwTimeStamp = 3600;
        f.m_dwSSRC = 77;
        f.m_bKeyFrame = r.bKey;
        f.m_wVideoWidth = 1920;
        f.m_wVideoHeight = 1080;
        tagRawData d{};
        EXPECT_EQ(FrameHdrToRawData(&f, &d), 0);
        EXPECT_EQ(d.m_pbyData, payload);
        EXPECT_EQ(d.m_dwReserved, 240u);
        EXPECT_EQ(d.m_dwMediaType, r.byType);
        EXPECT_EQ(d.m_dwDataLen, 4u);
        EXPECT_EQ(d.m_dwFrameId, 9u);
        EXPECT_EQ(d.m_dwTimeStamp, 3600u);
        EXPECT_EQ(d.m_dwSSRC, 77u);
        // The streamed type and key flag name the failing row, because every row uses the same
        // message.
        EXPECT_EQ(d.video.m_byFrameType, r.byFrameType) << int(r.byType) << " " << r.bKey;
        EXPECT_EQ(d.video.m_byFrameRate, 25);
        EXPECT_EQ(d.video.m_wWidth, 1920);
        EXPECT_EQ(d.video.m_wHeight, 1080);
        // The header carries a 3600 time stamp, yet the raw time stamp stays 0, so the conversion
        // does not derive it from m_dwTimeStamp.
        EXPECT_EQ(d.m_qwRawTimeStamp, 0u);
    }
}

// The rows show which parts of the mode byte count for which types. PCMA with mode 3 still gives
// 8000 Hz mono, so the mode is ignored there. For MP3 the mode picks a rate and channel pair, and
// mode 7 gives zero rate and channels. For AAC-LC, mode 0x21 gives 48000 Hz stereo and 0x12 gives
// 44100 Hz mono. G.726-32 and G.721 leave all three fields zero.
TEST(RawFrame, AudioFormatTable) {
    struct Row {
        u8 byType, byMode;
        u16 wRate, wChannels, wBits;
    };
    const Row rows[] = {
        {MEDIA_TYPE_PCMU, 0, 8000, 1, 16},     {MEDIA_TYPE_ADPCM, 0, 8000, 1, 16},
        {MEDIA_TYPE_PCMA, 3, 8000, 1, 16},     {MEDIA_TYPE_G728, 0, 8000, 1, 16},
        {MEDIA_TYPE_G729, 0, 8000, 1, 16},     {MEDIA_TYPE_AMR, 0, 8000, 1, 16},
        {MEDIA_TYPE_G7231, 0, 8000, 1, 0},     {MEDIA_TYPE_G722, 0, 16000, 1, 16},
        {MEDIA_TYPE_G7221, 0, 32000, 1, 16},   {MEDIA_TYPE_G7221C, 0, 32000, 1, 16},
        {MEDIA_TYPE_MP3, 0, 11025, 1, 16},     {MEDIA_TYPE_MP3, 1, 11025, 2, 16},
        {MEDIA_TYPE_MP3, 2, 22050, 2, 16},     {MEDIA_TYPE_MP3, 3, 32000, 1, 16},
        {MEDIA_TYPE_MP3, 4, 32000, 2, 16},     {MEDIA_TYPE_MP3, 7, 0, 0, 16},
        {MEDIA_TYPE_AACLC, 0, 16000, 1, 16},   {MEDIA_TYPE_AACLC, 0x21, 48000, 2, 16},
        {MEDIA_TYPE_AACLC, 0x12, 44100, 1, 16}, {MEDIA_TYPE_AACLC, 0x10, 64000, 1, 16},
        {MEDIA_TYPE_AACLC, 0x16, 0, 1, 16},    {MEDIA_TYPE_OPUS, 0x13, 32000, 1, 16},
        {MEDIA_TYPE_OPUS, 0x25, 8000, 2, 16},  {MEDIA_TYPE_G726_32, 0, 0, 0, 0},
        {MEDIA_TYPE_G721, 0, 0, 0, 0},
    };
    // Every row expects a return of 0, including rows whose format comes out zero. An unmatched
    // type or mode is therefore not reported through the return value.
    for (const Row& r : rows) {
        FRAMEHDR f{};
        f.m_byMediaType = r.byType;
        // Only the type and mode are set, so the audio format can come from nothing but these two
        // bytes.
        f.m_byAudioMode = r.byMode;
        tagRawData d{};
        EXPECT_EQ(FrameHdrToRawData(&f, &d), 0);
        EXPECT_EQ(d.audio.m_wSampleRate, r.wRate) << int(r.byType) << " mode " << int(r.byMode);
        EXPECT_EQ(d.audio.m_wChannels, r.wChannels) << int(r.byType) << " mode " << int(r.byMode);
        EXPECT_EQ(d.audio.m_wBitsPerSample, r.wBits) << int(r.byType) << " mode " << int(r.byMode);
    }
    // This calls the mode decoder directly. MP3 mode 5 returns VXV_AUDIOMODE_BAD_MP3 but still
    // writes a bit width of 16 into the context. G.726-16 with mode 0 is accepted.
    TAudioModeContext ctx{};
    EXPECT_EQ(VxvAudiomodeToContext(&ctx, 5, MEDIA_TYPE_MP3), VXV_AUDIOMODE_BAD_MP3);
    EXPECT_EQ(ctx.m_wBitWidth, 16);
    EXPECT_EQ(VxvAudiomodeToContext(&ctx, 0, MEDIA_TYPE_G726_16), 0);
}

}  // namespace
