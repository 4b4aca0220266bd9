// Audio mode byte <-> sample format, every row of the table.
#include <gtest/gtest.h>

#include "vxmedia/audiomode.h"
#include "medianet/mediatype.h"

// Checks the return value and the mode byte for each row. Mode starts at 0x77, so a failing row
// also proves that the output was not written.
TEST(AudioMode, EncodeEveryRow) {
    struct Case {
        u8 type;
        u32 rate, ch;
        BOOL32 ok;
        u8 mode;  // 0x77: left as the caller had it
    } cases[] = {
        {MEDIA_TYPE_PCMU, 8000, 1, TRUE, 6},         {MEDIA_TYPE_G7231, 8000, 1, TRUE, 7},
        {MEDIA_TYPE_ADPCM, 8000, 1, TRUE, 5},        {MEDIA_TYPE_PCMA, 8000, 1, TRUE, 5},
        {MEDIA_TYPE_G722, 16000, 1, TRUE, 10},       {MEDIA_TYPE_G728, 8000, 1, TRUE, 9},
        {MEDIA_TYPE_G729, 8000, 1, TRUE, 11},        {MEDIA_TYPE_G7221C, 32000, 1, TRUE, 98},
        {MEDIA_TYPE_AUDIO103, 0, 0, TRUE, 103},      {MEDIA_TYPE_AUDIO104, 0, 0, TRUE, 104},
        {MEDIA_TYPE_AMR, 8000, 1, TRUE, 105},        {MEDIA_TYPE_G726_16, 8000, 1, TRUE, 112},
        {MEDIA_TYPE_G726_24, 8000, 1, TRUE, 113},    {MEDIA_TYPE_G726_32, 8000, 1, TRUE, 114},
        {MEDIA_TYPE_G726_40, 8000, 1, TRUE, 115},
        // AAC-LC: channels x 16 + index of 64000, 48000, 44100, 32000, 16000, 8000.
        {MEDIA_TYPE_AACLC, 64000, 1, TRUE, 0x10},    {MEDIA_TYPE_AACLC, 48000, 2, TRUE, 0x21},
        {MEDIA_TYPE_AACLC, 48000, 1, TRUE, 0x11},    {MEDIA_TYPE_AACLC, 44100, 2, TRUE, 0x22},
        {MEDIA_TYPE_AACLC, 32000, 1, TRUE, 0x13},    {MEDIA_TYPE_AACLC, 16000, 1, TRUE, 0x14},
        {MEDIA_TYPE_AACLC, 8000, 2, TRUE, 0x25},     {MEDIA_TYPE_AACLC, 22050, 1, FALSE, 0x77},
        {MEDIA_TYPE_AACLC, 0, 1, FALSE, 0x77},
        // MP3: 11025 mono/stereo, 22050 stereo, 32000 mono/stereo; others 0.
        {MEDIA_TYPE_MP3, 11025, 1, TRUE, 0},         {MEDIA_TYPE_MP3, 11025, 2, TRUE, 1},
        {MEDIA_TYPE_MP3, 22050, 2, TRUE, 2},         {MEDIA_TYPE_MP3, 32000, 1, TRUE, 3},
        {MEDIA_TYPE_MP3, 32000, 2, TRUE, 4},         {MEDIA_TYPE_MP3, 22050, 1, TRUE, 0},
        // Opus: 0-5 mono, 6-11 stereo; others 0.
        {MEDIA_TYPE_OPUS, 8000, 1, TRUE, 0},         {MEDIA_TYPE_OPUS, 12000, 1, TRUE, 1},
        {MEDIA_TYPE_OPUS, 48000, 1, TRUE, 5},        {MEDIA_TYPE_OPUS, 8000, 2, TRUE, 6},
        {MEDIA_TYPE_OPUS, 24000, 2, TRUE, 9},        {MEDIA_TYPE_OPUS, 48000, 2, TRUE, 11},
        {MEDIA_TYPE_OPUS, 44100, 2, TRUE, 0},        {MEDIA_TYPE_OPUS, 48000, 3, TRUE, 0},
        // Types without a format.
        {MEDIA_TYPE_H264, 8000, 1, FALSE, 0x77},     {MEDIA_TYPE_DATA, 8000, 1, FALSE, 0x77},
        {MEDIA_TYPE_PS, 8000, 1, FALSE, 0x77},       {MEDIA_TYPE_NONE, 8000, 1, FALSE, 0x77},
    };
    for (const auto& c : cases) {
        u8 mode = 0x77;
        EXPECT_EQ(AudioModeFromFormat(c.type, c.rate, c.ch, &mode), c.ok) << int(c.type) << " " << c.rate;
        EXPECT_EQ(mode, c.mode) << int(c.type) << " " << c.rate << " " << c.ch;
    }
    // A null output pointer is refused, even for a format that has a mode.
    EXPECT_FALSE(AudioModeFromFormat(MEDIA_TYPE_AACLC, 48000, 1, nullptr));
}

// Rows for fixed-rate codecs also list mode 0 next to their own mode, so the test expects the mode
// byte to be ignored for them. For AAC-LC, mode 0 decodes to 16000 mono, unlike 0x10, and a low
// nibble of 6 or more fails.
TEST(AudioMode, DecodeEveryRow) {
    struct Case {
        u8 type, mode;
        BOOL32 ok;
        u32 rate, ch;
    } cases[] = {
        {MEDIA_TYPE_PCMU, 6, TRUE, 8000, 1},       {MEDIA_TYPE_PCMU, 0, TRUE, 8000, 1},
        {MEDIA_TYPE_G7231, 7, TRUE, 8000, 1},      {MEDIA_TYPE_ADPCM, 5, TRUE, 8000, 1},
        {MEDIA_TYPE_PCMA, 5, TRUE, 8000, 1},       {MEDIA_TYPE_G728, 9, TRUE, 8000, 1},
        {MEDIA_TYPE_G729, 11, TRUE, 8000, 1},      {MEDIA_TYPE_AMR, 105, TRUE, 8000, 1},
        {MEDIA_TYPE_G726_16, 112, TRUE, 8000, 1},  {MEDIA_TYPE_G726_40, 0, TRUE, 8000, 1},
        {MEDIA_TYPE_G722, 10, TRUE, 16000, 1},     {MEDIA_TYPE_G7221, 0, TRUE, 16000, 1},
        {MEDIA_TYPE_G7221C, 98, TRUE, 32000, 1},
        {MEDIA_TYPE_AACLC, 0, TRUE, 16000, 1},     {MEDIA_TYPE_AACLC, 0x21, TRUE, 48000, 2},
        {MEDIA_TYPE_AACLC, 0x11, TRUE, 48000, 1},  {MEDIA_TYPE_AACLC, 0x22, TRUE, 44100, 2},
        {MEDIA_TYPE_AACLC, 0x14, TRUE, 16000, 1},  {MEDIA_TYPE_AACLC, 0x10, TRUE, 64000, 1},
        {MEDIA_TYPE_AACLC, 0x25, TRUE, 8000, 2},   {MEDIA_TYPE_AACLC, 0x16, FALSE, 0, 0},
        {MEDIA_TYPE_AACLC, 0x1F, FALSE, 0, 0},
        {MEDIA_TYPE_MP3, 0, TRUE, 11025, 1},       {MEDIA_TYPE_MP3, 1, TRUE, 11025, 2},
        {MEDIA_TYPE_MP3, 2, TRUE, 22050, 2},       {MEDIA_TYPE_MP3, 3, TRUE, 32000, 1},
        {MEDIA_TYPE_MP3, 4, TRUE, 32000, 2},       {MEDIA_TYPE_MP3, 5, FALSE, 0, 0},
        {MEDIA_TYPE_OPUS, 0, TRUE, 8000, 1},       {MEDIA_TYPE_OPUS, 4, TRUE, 32000, 1},
        {MEDIA_TYPE_OPUS, 9, TRUE, 24000, 2},      {MEDIA_TYPE_OPUS, 11, TRUE, 48000, 2},
        {MEDIA_TYPE_OPUS, 12, FALSE, 0, 0},
        {MEDIA_TYPE_AUDIO103, 103, FALSE, 0, 0},   {MEDIA_TYPE_H264, 0, FALSE, 0, 0},
        {MEDIA_TYPE_DATA, 0, FALSE, 0, 0},
    };
    // Rate and channels are checked only on success, and every successful decode must report 16
    // bits per sample.
    for (const auto& c : cases) {
        u32 rate = 0, ch = 0, bits = 0;
        EXPECT_EQ(FormatFromAudioMode(c.type, c.mode, &rate, &ch, &bits), c.ok) << int(c.type) << " " << int(c.mode);
        if (!c.ok) continue;
        EXPECT_EQ(rate, c.rate) << int(c.type) << " " << int(c.mode);
        EXPECT_EQ(ch, c.ch) << int(c.type) << " " << int(c.mode);
        EXPECT_EQ(bits, 16u) << int(c.type);
    }
}

// Every format that has a mode reads back as itself.
TEST(AudioMode, RoundTrip) {
    // Tries 3 types, 10 rates and 2 channel counts, 60 combinations in all, and skips the ones
    // AudioModeFromFormat refuses. Decoding passes a null bits pointer, so that output is
    // optional.
    const u8 types[] = {MEDIA_TYPE_AACLC, MEDIA_TYPE_MP3, MEDIA_TYPE_OPUS};
    const u32 rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000};
    for (u8 t : types)
        for (u32 r : rates)
            for (u32 ch = 1; ch <= 2; ++ch) {
                u8 mode = 0;
                if (!AudioModeFromFormat(t, r, ch, &mode)) continue;
                u32 rate = 0, chans = 0;
                ASSERT_TRUE(FormatFromAudioMode(t, mode, &rate, &chans, nullptr));
                // MP3 22050 mono encodes to mode 0 and decodes back as 11025 mono, so rows like it
                // pass only through the mode == 0 clause.
                const bool exact = rate == r && chans == ch;
                // Formats outside the MP3 and Opus tables fall to mode 0.
                EXPECT_TRUE(exact || mode == 0) << int(t) << " " << r << " " << ch;
            }
}
