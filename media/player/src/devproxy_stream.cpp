// The built-in back end's byte-stream input: an MPEG program or transport
// stream in chunks of any size, split into frames by the TS/PS reader and
// fed to the frame input (InputVideoData / InputAudioData) on the caller's
// thread.
#include <algorithm>
#include <cstring>

#include "devproxy.h"
#include "nexoplay/esinfo.h"
#include "nexoplay/rawframe.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "vxmedia/mediatype.h"

namespace {
constexpr u8 kTsSync = 0x47;
// ADTS sampling frequency indexes; 13 to 15 have no rate.
constexpr u32 kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350,  0,     0,     0};
}  // namespace

#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

void CVXDevProxy::TReaderClose::operator()(TTspsReadHandle* h) const { TspsReadClose(h); }

void CVXDevProxy::CloseStreamReader() {
    m_pTspsRead.reset();
    m_dwTsHeld = 0;
    m_bStreamFed = false;
}

bool CVXDevProxy::OpenStreamReader(const u8* pFirst) {
    // Every stamp of a byte stream counts at 90 kHz. A converter that has
    // already started a run keeps its rate (and logs the order error).
    TsConvertSetClockRate(&m_tTsAudio1, 90000);
    TsConvertSetClockRate(&m_tTsAudio2, 90000);
    TsConvertSetClockRate(&m_tTsVideo, 90000);
    m_pVideoReEncode->SetTsClockRate(90000);
    // A transport stream starts with its sync byte, a program stream with a
    // pack start code.
    m_bStreamIsTs = pFirst[0] == kTsSync;
    m_pTspsRead.reset(m_bStreamIsTs ? TspsReadOpenTs(this, &CVXDevProxy::StreamDataCallBack)
                                    : TspsReadOpen(this, &CVXDevProxy::StreamDataCallBack));
    m_dwTsHeld = 0;
    m_bStreamFed = false;
    m_wTsWidth = m_wTsHeight = 0;
    m_dwTsVideoNo = m_dwTsAudioNo = 0;
    return m_pTspsRead != nullptr;
}

BOOL32 CVXDevProxy::InputStreamData(u8* pData, u32 dwSize, u32 dwSeq) {
    CFuncSetline marker(&m_nStreamInLine, __LINE__);
    StatusLine();
    if (!pData) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> pData NULL", m_nPort, "InputStreamData");
        return PROXY_FAIL(36);
    }
    if (static_cast<i32>(dwSize) <= 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> pVData size: %d", m_nPort, "InputStreamData",
                     static_cast<i32>(dwSize));
        return PROXY_FAIL(1);
    }
    if (!m_pTspsRead && !OpenStreamReader(pData)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> no stream reader", m_nPort, "InputStreamData");
        return PROXY_FAIL(6);
    }
    // A lost packet leaves the reader with a frame it cannot finish: it
    // starts over. The first packet a reader sees has nothing to lose.
    if (m_bStreamFed && dwSeq - m_dwLastPacketSeq != 1) {
        TspsReadREsetStream(m_pTspsRead.get());
        m_dwTsHeld = 0;
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> frame err : %d %d", m_nPort, "InputStreamData",
                     static_cast<int>(dwSeq), static_cast<int>(m_dwLastPacketSeq));
    }
    m_dwLastPacketSeq = dwSeq;
    m_bStreamFed = true;
    if (!m_bStreamIsTs) {
        TspsReadInputStream(m_pTspsRead.get(), pData, dwSize, 0);
        return 1;
    }
    // The transport reader takes one 188-byte packet per call; a packet cut
    // between two chunks waits for its rest.
    const u8* p = pData;
    u32 left = dwSize;
    if (m_dwTsHeld != 0) {
        const u32 take = std::min<u32>(kTsPacket - m_dwTsHeld, left);
        std::memcpy(m_abyTsPacket.data() + m_dwTsHeld, p, take);
        m_dwTsHeld += take;
        p += take;
        left -= take;
        if (m_dwTsHeld < kTsPacket) return 1;
        TspsReadInputStream(m_pTspsRead.get(), m_abyTsPacket.data(), kTsPacket, 0);
        m_dwTsHeld = 0;
    }
    for (; left >= kTsPacket; p += kTsPacket, left -= kTsPacket)
        TspsReadInputStream(m_pTspsRead.get(), p, kTsPacket, 0);
    std::memcpy(m_abyTsPacket.data(), p, left);
    m_dwTsHeld = left;
    return 1;
}

void CVXDevProxy::CompleteTsFrame(tagRawData& raw) {
    const i32 kind = ClassifyMediaType(static_cast<u8>(raw.m_dwMediaType));
    if (kind == -1) {
        // The reader's stream-type map has no AAC: an ADTS frame is one.
        const u8* p = raw.m_pbyData;
        if (raw.m_dwDataLen < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return;
        const u32 rate = kAdtsRates[(p[2] >> 2) & 0x0F];
        const u32 channels = ((p[2] & 1u) << 2) | (p[3] >> 6);
        if (rate == 0 || channels == 0) return;
        raw.m_dwMediaType = MEDIA_TYPE_AACLC;
        raw.audio.m_wSampleRate = static_cast<u16>(rate);
        raw.audio.m_wChannels = static_cast<u16>(channels);
        raw.audio.m_wBitsPerSample = 16;
    }
    if (kind != 1) {
        if (raw.m_dwMediaType != MEDIA_TYPE_AACLC) raw.m_dwFrameId = m_dwTsAudioNo++;
        return;
    }
    raw.m_dwFrameId = m_dwTsVideoNo++;
    int (*pfnInfo)(const u8*, u32, i32*) = nullptr;
    switch (raw.m_dwMediaType) {
        case MEDIA_TYPE_H264: pfnInfo = GetH264Info; break;
        case MEDIA_TYPE_H265: pfnInfo = GetH265Info; break;
        case MEDIA_TYPE_SVAC: pfnInfo = GetSvacInfo; break;
        default: return;
    }
    i32 res[3] = {0, m_wTsWidth, m_wTsHeight};
    if (pfnInfo(raw.m_pbyData, raw.m_dwDataLen, res) == -1) {
        NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s> no picture information, type:%d len:%d", m_nPort,
                     "StreamDataCallBack", static_cast<int>(raw.m_dwMediaType), static_cast<int>(raw.m_dwDataLen));
    }
    if (res[1] > 0 && res[1] <= 0xFFFF) m_wTsWidth = static_cast<u16>(res[1]);
    if (res[2] > 0 && res[2] <= 0xFFFF) m_wTsHeight = static_cast<u16>(res[2]);
    raw.video.m_byFrameType = res[0] ? 0 : 1;
    raw.video.m_wWidth = m_wTsWidth;
    raw.video.m_wHeight = m_wTsHeight;
}

void CVXDevProxy::InputAdtsFrames(const tagRawData& raw) {
    const u8* p = raw.m_pbyData;
    u32 left = raw.m_dwDataLen;
    for (u32 k = 0; left >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; ++k) {
        const u32 len = ((p[3] & 3u) << 11) | (u32{p[4]} << 3) | (p[5] >> 5);
        if (len < 7 || len > left) break;
        tagRawData f = raw;
        f.m_pbyData = const_cast<u8*>(p);
        f.m_dwDataLen = len;
        f.m_dwFrameId = m_dwTsAudioNo++;
        // 1024 samples a frame, counted at 90 kHz.
        f.m_dwTimeStamp = raw.m_dwTimeStamp + static_cast<u32>(u64{k} * 1024 * 90000 / raw.audio.m_wSampleRate);
        InputAudioData(&f);
        p += len;
        left -= len;
    }
}

void CVXDevProxy::StreamDataCallBack(FRAMEHDR* pFrame, void* pContext) {
    auto* self = static_cast<CVXDevProxy*>(pContext);
    if (!self || !pFrame) return;
    tagRawData raw{};
    FrameHdrToRawData(pFrame, &raw);
    if (self->m_bStreamIsTs) {
        self->CompleteTsFrame(raw);
        if (raw.m_dwMediaType == MEDIA_TYPE_AACLC) {
            self->InputAdtsFrames(raw);
            return;
        }
    }
    switch (ClassifyMediaType(static_cast<u8>(raw.m_dwMediaType))) {
        case 0:
            self->InputAudioData(&raw);
            break;
        case 1:
            self->InputVideoData(&raw);
            break;
        default:
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "stream data callback,unknown media type:%d.",
                         static_cast<int>(raw.m_dwMediaType));
            break;
    }
}
