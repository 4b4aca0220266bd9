/*
 * Converts a received frame header into the player's raw-data record. Common fields are copied,
 * the six video types fill the video part, and every other type has its audio mode decoded into
 * sample rate, channel count and bit width. FrameHdrToRawData calls IsVideo to choose the part,
 * then VxvAudiomodeToContext, which fills a TAudioModeContext through Set.
 */
#include "nexoplay/rawframe.h"

#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {

// Indexed by the low four bits of an AAC or Opus audio mode, so indices 6 to 15 give a zero rate.
// Example: mode 0x12 gives index 2, 44100 Hz, and channels (0x12 >> 4) & 3 = 1.
constexpr u32 kAacRates[16] = {64000, 48000, 44100, 32000, 16000, 8000};
// Indexed by an MP3 audio mode 0..4 together with kMp3Channels at the same index; mode 2 gives
// 22050 Hz, 2 channels.
constexpr u32 kMp3Rates[5] = {11025, 11025, 22050, 32000, 32000};
constexpr u32 kMp3Channels[5] = {1, 2, 2, 1, 2};

bool IsVideo(u8 byType) {
    switch (byType) {
    case MEDIA_TYPE_MJPEG:
    case MEDIA_TYPE_MPEG2:  // the port takes MPEG-2 as video too
    case MEDIA_TYPE_MPEG4:
    case MEDIA_TYPE_H264:
    case MEDIA_TYPE_SVAC:
    case MEDIA_TYPE_H265:
        return true;
    default:
        return false;
    }
}

void Set(TAudioModeContext* p, u32 dwRate, u32 dwChannels, u16 wBits) {
    p->m_dwSampleRate = dwRate;
    p->m_dwChannels = dwChannels;
    p->m_wBitWidth = wBits;
}

}  // namespace

u16 VxvAudiomodeToContext(TAudioModeContext* pCtx, u8 byAudioMode, u8 byPayloadType) {
    switch (byPayloadType) {
    case MEDIA_TYPE_PCMU:
    case MEDIA_TYPE_ADPCM:
    case MEDIA_TYPE_PCMA:
    case MEDIA_TYPE_G728:
    case MEDIA_TYPE_G729:
    case MEDIA_TYPE_AMR:
        Set(pCtx, 8000, 1, 16);
        break;
    case MEDIA_TYPE_G7231:
        Set(pCtx, 8000, 1, 0);
        break;
    case MEDIA_TYPE_G722:
        Set(pCtx, 16000, 1, 16);
        break;
    case MEDIA_TYPE_G7221:
    case MEDIA_TYPE_G7221C:
        Set(pCtx, 32000, 1, 16);
        break;
    case MEDIA_TYPE_MP3:
        pCtx->m_wBitWidth = 16;
        // The bit width is already 16 when a mode above 4 is refused, and the rate and channels
        // keep whatever values they had.
        if (byAudioMode > 4) return VXV_AUDIOMODE_BAD_MP3;
        pCtx->m_dwSampleRate = kMp3Rates[byAudioMode];
        pCtx->m_dwChannels = kMp3Channels[byAudioMode];
        break;
    case MEDIA_TYPE_AACLC:
    case MEDIA_TYPE_OPUS:
        // Mode 0 gives 16 kHz mono rather than the table's 64000 at index 0.
        if (byAudioMode == 0) Set(pCtx, 16000, 1, 16);
        else Set(pCtx, kAacRates[byAudioMode & 0x0F], (byAudioMode >> 4) & 3u, 16);
        break;
    default:
        ZepPrintf(1, 0, "[VxvAudiomodeToContext] unkonw audio type %d \n", byPayloadType);
        break;
    }
    return 0;
}

int FrameHdrToRawData(const FRAMEHDR* pSrc, tagRawData* pDst) {
    pDst->m_pbyData = pSrc->m_pData;
    pDst->m_dwReserved = pSrc->m_dwReserved;
    pDst->m_dwMediaType = pSrc->m_byMediaType;
    pDst->m_dwDataLen = pSrc->m_dwDataSize;
    pDst->m_dwFrameId = pSrc->m_dwFrameID;
    pDst->m_dwTimeStamp = pSrc->m_dwTimeStamp;
    pDst->m_dwSSRC = pSrc->m_dwSSRC;
    if (IsVideo(pSrc->m_byMediaType)) {
        // A key-frame flag of 1 becomes frame type 0; any other flag value gives 1.
        pDst->video.m_byFrameType = pSrc->m_bKeyFrame == 1 ? 0 : 1;
        pDst->video.m_byFrameRate = pSrc->m_byFrameRate;
        pDst->video.m_wWidth = pSrc->m_wVideoWidth;
        pDst->video.m_wHeight = pSrc->m_wVideoHeight;
    } else {
        // Zeroed, so an unknown type or a refused MP3 mode leaves zero channels and rate. Every
        // rate the tables hold, 64000 at most, fits the u16 fields.
        TAudioModeContext ctx{};
        VxvAudiomodeToContext(&ctx, pSrc->m_byAudioMode, pSrc->m_byMediaType);
        pDst->audio.m_wChannels = static_cast<u16>(ctx.m_dwChannels);
        pDst->audio.m_wSampleRate = static_cast<u16>(ctx.m_dwSampleRate);
        pDst->audio.m_wBitsPerSample = ctx.m_wBitWidth;
    }
    return 0;
}
