/*
 * Checks a frame record read back from a dump against the frame that was written. The header
 * fields are compared first. Then bVideo picks either the video or the audio half of the record,
 * and the payload bytes are compared last.
 */
#pragma once
// The check of a compressed-frame record read back from a dump against the
// frame that went in: every field the file keeps, and the payload.
#include <gtest/gtest.h>

#include <cstring>

#include "vxmedia/vxmediarec.h"

// Each field check uses EXPECT, so one call reports every field that differs, not only the first.
inline void ExpectSameRaw(const tagRawData& got, const tagRawData& want, bool bVideo) {
    EXPECT_EQ(got.m_dwReserved, want.m_dwReserved);
    EXPECT_EQ(got.m_dwMediaType, want.m_dwMediaType);
    EXPECT_EQ(got.m_dwDataLen, want.m_dwDataLen);
    EXPECT_EQ(got.m_dwFrameId, want.m_dwFrameId);
    EXPECT_EQ(got.m_dwTimeStamp, want.m_dwTimeStamp);
    EXPECT_EQ(got.m_dwSSRC, want.m_dwSSRC);
    EXPECT_EQ(got.m_dwUnused, want.m_dwUnused);
    EXPECT_EQ(got.m_qwRawTimeStamp, want.m_qwRawTimeStamp);
    if (bVideo) {
        EXPECT_EQ(got.video.m_byFrameType, want.video.m_byFrameType);
        EXPECT_EQ(got.video.m_byFrameRate, want.video.m_byFrameRate);
        EXPECT_EQ(got.video.m_wWidth, want.video.m_wWidth);
        EXPECT_EQ(got.video.m_wHeight, want.video.m_wHeight);
    } else {
        EXPECT_EQ(got.audio.m_wChannels, want.audio.m_wChannels);
        EXPECT_EQ(got.audio.m_wSampleRate, want.audio.m_wSampleRate);
        EXPECT_EQ(got.audio.m_wBitsPerSample, want.audio.m_wBitsPerSample);
        // Of the audio extra words, only the mark and stream entries are compared.
        EXPECT_EQ(got.audio.m_awExtra[RAWAUDIO_WORD_MARK], want.audio.m_awExtra[RAWAUDIO_WORD_MARK]);
        EXPECT_EQ(got.audio.m_awExtra[RAWAUDIO_WORD_STREAM], want.audio.m_awExtra[RAWAUDIO_WORD_STREAM]);
    }
    // ASSERT returns here when there is no payload, so memcmp never reads a null pointer.
    ASSERT_NE(got.m_pbyData, nullptr);
    EXPECT_EQ(std::memcmp(got.m_pbyData, want.m_pbyData, want.m_dwDataLen), 0);
}
