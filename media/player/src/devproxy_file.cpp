// The built-in back end's file playback: opening an MP4 or ASF file through
// the container library's reader, its stream table, the scan of its first
// and last times, the frame sink that turns the reader's frames into input
// frames of the port, the end of the file, seeking and the position and
// time queries.
#include <cstdio>
#include <cstring>

#include "audplay/vxaudioplay.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"
#include "vxplay/vxvideoplay.h"

namespace {

constexpr const char* kSource = "CVXDevProxy";
// Loop-buffer size passed to CreateStream when a file is opened.
constexpr u32 kFileLoopBuf = 0x500000;
constexpr u32 kNoStream = 0xFFFFFFFF;
// Frame type that marks the end-of-stream video frame built by SetVideoDecodeEos.
constexpr u8 kEosFrameType = 0x80;

struct TTagType {
    u16 wTag;
    u8 byType;
};
// Maps the container's audio format tag to a port media type. Two tags map to ADPCM. G.726 is
// absent because its variant depends on the byte rate.
constexpr TTagType kAudioTags[] = {
    {6, MEDIA_TYPE_PCMA},     {7, MEDIA_TYPE_PCMU},    {17, MEDIA_TYPE_ADPCM},    {0xA110, MEDIA_TYPE_ADPCM},
    {65, MEDIA_TYPE_G728},    {68, MEDIA_TYPE_G729},   {85, MEDIA_TYPE_MP3},      {101, MEDIA_TYPE_G722},
    {112, MEDIA_TYPE_G7221C}, {240, MEDIA_TYPE_OPUS},  {4116, MEDIA_TYPE_G7231},  {31266, MEDIA_TYPE_AMR},
    {0xA106, MEDIA_TYPE_AACLC},
};
constexpr u16 kTagG726 = 69;

struct TCodeType {
    u32 dwCode;
    u8 byType;
};
// Maps a video compression four-character code to a port media type. H.263 is handled separately
// through kCodeH263.
constexpr TCodeType kVideoCodes[] = {
    {VxmFourCC("VXH1"), MEDIA_TYPE_H261}, {VxmFourCC("MPG2"), MEDIA_TYPE_MPEG2}, {VxmFourCC("VXM2"), MEDIA_TYPE_H262},
    {VxmFourCC("VXH4"), MEDIA_TYPE_H264}, {VxmFourCC("VXM4"), MEDIA_TYPE_MPEG4}, {VxmFourCC("VXH5"), MEDIA_TYPE_H265},
    {VxmFourCC("SVAC"), MEDIA_TYPE_SVAC}, {VxmFourCC("MJPG"), MEDIA_TYPE_MJPEG},
};
constexpr u32 kCodeH263 = VxmFourCC("VXH3");

// The one-second tick of the frame sink, shared by every port.
std::atomic<u32>& SinkTick() {
    // A function-local static shared by every proxy instance. A frame on any port can restart the
    // one-second window that the other ports' counts follow.
    static std::atomic<u32> tick{0};
    return tick;
}

}  // namespace

#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

// Audio streams are matched by format tag, all others by compression code. An unknown value gives
// MEDIA_TYPE_NONE, and OnFileFrame drops frames of such streams.
u8 CVXDevProxy::MediaTypeFromStreamDetails(const TVxmStreamProperty& p) {
    if (p.m_wStreamType == VXM_STREAM_AUDIO) {
        const u16 tag = p.m_tAudio.m_wFormatTag;
        if (tag == kTagG726) {
            // The G.726 variant follows the byte rate: 4000 bytes/s × 8 = 32000 bits/s selects the
            // 32 type. Any rate not listed gives MEDIA_TYPE_NONE.
            switch (p.m_tAudio.m_dwAvgBytesPerSec) {
            case 2000: return MEDIA_TYPE_G726_16;
            case 3000: return MEDIA_TYPE_G726_24;
            case 4000: return MEDIA_TYPE_G726_32;
            case 5000: return MEDIA_TYPE_G726_40;
            default: return MEDIA_TYPE_NONE;
            }
        }
        for (const TTagType& t : kAudioTags)
            if (t.wTag == tag) return t.byType;
        return MEDIA_TYPE_NONE;
    }
    const u32 code = p.m_tVideo.m_dwCompression;
    // H.263+ is told from H.263 by the stream's variant word.
    if (code == kCodeH263) return p.m_dwReserved == 2 ? MEDIA_TYPE_H263PLUS : MEDIA_TYPE_H263;
    for (const TCodeType& t : kVideoCodes)
        if (t.dwCode == code) return t.byType;
    return MEDIA_TYPE_NONE;
}

void CVXDevProxy::SetConvertersClockRate(u32 dwRate) {
    // A converter already running keeps its rate (each logs the order error).
    for (TTimeStampConvert* c : {&m_tTsAudio1, &m_tTsAudio2, &m_tTsVideo}) TsConvertSetClockRate(c, dwRate);
    // The re-encoder's timestamps get the same clock rate as the three converters.
    m_pVideoReEncode->SetTsClockRate(dwRate);
}

// Clears the stream table and every time and count read from the file. The speed index goes back
// to 4, the value SetPlayTime passes to SetPlaySpeed.
void CVXDevProxy::ClearFileState() {
    m_byStreamCount = 0;
    m_atFileStream = {};
    m_bAudioOnly = 0;
    m_nFileAudioStreams = 0;
    m_dwTotalTime = 0;
    m_nTotalFrames = 0;
    m_dwFirstVideoTime = m_dwLastVideoTime = m_dwLastAudioTime = 0;
    m_dwLastFileTime = 0;
    m_nFileSpeedMode = 0;
    m_nFileSpeedIndex = 4;
}

BOOL32 CVXDevProxy::StartFile(const char* szPath) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]start file", m_nPort);
    // The path plus its terminator must fit in m_szFilePath.
    if (!szPath || std::strlen(szPath) >= m_szFilePath.size()) return PROXY_FAIL(1);
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]start file:%s,port:%d", m_nPort, szPath, m_nPort);
    // A file cannot start while a stream is already open.
    if (m_bOpen) return PROXY_FAIL(39);
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // With decryption switched on, the cipher handle must be created first. A failure returns 0
    // and leaves the last error to CreateCipherHandle.
    if (DecryptSwitchOn()) {
        if (CreateCipherHandle() != 0) return 0;
        m_bDecrypt = 1;
    }
    // The decode type is saved so a failed open can restore it. File playback forces type 0 unless
    // it is 2.
    m_nSavedDecodeType = m_nDecodeType;
    m_nStreamMode = 1;
    if (m_nDecodeType != 2) m_nDecodeType = 0;
    // Frame counters restart after the stream is created, so the file's frame ids begin at 0.
    if (!CreateStream(kFileLoopBuf)) return 0;
    m_dwVideoFrameNo = 0;
    m_dwAudioFrameNo = 0;
    std::snprintf(m_szFilePath.data(), m_szFilePath.size(), "%s", szPath);

    // m_csFile is held through the whole open, so seeks, stops and queries taking the same lock
    // wait until it is done.
    std::lock_guard lk(m_csFile);
    BOOL32 bResult = 0;
    // Each failed step just returns from the lambda. Success is judged afterwards by m_bFileMode,
    // which is set only once the stream loop has been reached.
    [&] {
        if (const int r = VXVD_SetRenderMode(m_nVdPort, 0); r != 0) {
            PROXY_FAIL(static_cast<u32>(r));
            return;
        }
        m_nDecoderMode = 0;
        // Any previous reader is closed and released before a new one is created.
        if (m_pcAsfReader) m_pcAsfReader->Close();
        m_pcAsfReader.reset();
        IVxmFileReader* pReader = nullptr;
        IVxmFileReader::CreateNew(szPath, &pReader);
        m_pcAsfReader.reset(pReader);
        if (!m_pcAsfReader) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]FileReader::CreateNew failed,file:%s", m_nPort, szPath);
            PROXY_FAIL(8);
            return;
        }
        // Registers ASFReadCallBack with this proxy as the user pointer, so frames later arrive in
        // OnFileFrame.
        u16 r = m_pcAsfReader->Open(szPath, &ASFReadCallBack, this, 0);
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]asfreader open,set callback,ret:%d,file:%s", m_nPort, r, szPath);
        if (r != 0) {
            PROXY_FAIL(13);
            return;
        }
        TVxmFileInfo info{};
        r = m_pcAsfReader->GetFileInfo(&info);
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag,
                     "[%d]fileinfo,sendDuration:%llu,playDuration:%llu,AudioStreamCount:%d,VideoStreamCount:%d",
                     m_nPort, static_cast<unsigned long long>(info.m_qwSendDuration),
                     static_cast<unsigned long long>(info.m_qwPlayDuration), info.m_wAudioStreams,
                     info.m_wVideoStreams);
        if (r != 0) {
            PROXY_FAIL(20);
            return;
        }
        // Dividing by 10000 gives the millisecond total used by seeking and the queries, e.g.
        // 600000000 becomes 60000 ms.
        m_dwTotalTime = static_cast<u32>(info.m_qwPlayDuration / 10000);
        u16 wCount = 0;
        bool bOk = m_pcAsfReader->GetStreamCount(&wCount) == 0;
        if (!bOk) PROXY_FAIL(20);
        // At most kMaxFileStreams entries are read; further streams are ignored. An error ends the
        // loop with bOk false.
        for (u8 i = 0; bOk && i < wCount && i < kMaxFileStreams; ++i) {
            u16 wType = 0;
            u32 dwEcc = 0, dwCodecData = 0;
            if (m_pcAsfReader->GetStreamInfo(i, &wType, &dwEcc, &dwCodecData) != 0) {
                bOk = false;
                PROXY_FAIL(20);
                break;
            }
            // A sound stream's codec bytes are offered a buffer; the player
            // itself reads nothing from them.
            std::array<u8, 256> codecData{};
            TVxmStreamProperty prop{};
            prop.m_wStreamType = wType;
            // Codec data larger than the 256-byte buffer, or empty, is offered no buffer.
            if (wType == VXM_STREAM_AUDIO && dwCodecData != 0 && dwCodecData <= codecData.size()) {
                prop.m_tAudio.m_wCodecDataSize = static_cast<u16>(dwCodecData);
                prop.m_tAudio.m_pbyCodecData = codecData.data();
            }
            if (m_pcAsfReader->GetStreamProperty(i, &prop) != 0) {
                bOk = false;
                PROXY_FAIL(20);
                break;
            }
            TFileStream& st = m_atFileStream[i];
            st = TFileStream{};
            st.byStreamNum = prop.m_byStreamNumber;
            st.byMediaType = MediaTypeFromStreamDetails(prop);
            if (prop.m_wStreamType == VXM_STREAM_AUDIO) {
                st.bAudio = 1;
                st.wChannels = prop.m_tAudio.m_wChannels;
                // The sample rate is narrowed to 16 bits when stored.
                st.wSampleRate = static_cast<u16>(prop.m_tAudio.m_dwSamplesPerSec);
                ++m_nFileAudioStreams;
            } else {
                st.wWidth = static_cast<u16>(prop.m_tVideo.m_dwImageWidth);
                st.wHeight = static_cast<u16>(prop.m_tVideo.m_dwImageHeight);
                // With several video streams, the total frame count comes from the last one read.
                m_nTotalFrames = static_cast<i32>(prop.m_dwSampleCount);
            }
        }
        // The stored count is clamped to the table size, matching the loop bound.
        m_byStreamCount = static_cast<u8>(wCount < kMaxFileStreams ? wCount : kMaxFileStreams);
        // File mode is set even if the stream loop stopped early. In that case bResult stays 0 and
        // the time scan is skipped.
        m_bFileMode = 1;
        if (bOk) bResult = GetVideoFileTimeInfo();
    }();
    // On failure the decode type is restored, the file state cleared and the reader stopped. The
    // reader object itself is kept.
    if (!m_bFileMode) {
        ClearFileState();
        m_nDecodeType = m_nSavedDecodeType;
        m_bOpen = 0;
        if (m_pcAsfReader) m_pcAsfReader->Stop();
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> m_pcAsfReader init fail %d", m_nPort, "StartFile",
                     static_cast<int>(m_dwLastError));
    }
    // The play position resets, and all timestamp converters are set to 1000, the millisecond
    // clock of the file times.
    m_bOneBack = 0;
    m_qwPlayTime = 0;
    m_qwPrevPlayTime = 0;
    SetConvertersClockRate(1000);
    return bResult;
}

// Pass 0 reads from the start until the first video key frame and takes its timestamp. Pass 1
// starts 30 before the total (or at 0 for short files) and reads to the end. Audio-only files run
// only pass 1.
BOOL32 CVXDevProxy::GetVideoFileTimeInfo() {
    IVxmFileReader& rd = *m_pcAsfReader;
    // A file counts as audio-only only when it has exactly one stream and that stream is audio.
    if (m_byStreamCount == 1 && m_atFileStream[0].bAudio) {
        m_bAudioOnly = 1;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> no video frame:%d %d\n", m_nPort, "GetVideoFileTimeInfo",
                     m_byStreamCount, m_nFileAudioStreams);
    }
    const u32 passStart[2] = {0, m_dwTotalTime > 30 ? m_dwTotalTime - 30 : 0};
    for (int pass = m_bAudioOnly ? 1 : 0; pass < 2; ++pass) {
        u16 r = rd.Stop();
        // The third argument is 0 for audio-only files and 1 otherwise.
        if (r == 0) r = rd.SetStartPosition(passStart[pass], 0, m_bAudioOnly ? 0 : 1);
        if (r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> reader start error %d", m_nPort, "GetVideoFileTimeInfo", r);
            return PROXY_FAIL(r);
        }
        for (;;) {
            u16 wState = 0;
            TVxmFrameData* pFrame = nullptr;
            r = rd.GetNextFrame(&wState, &pFrame);
            if (r != 0 || !pFrame) {
                NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> GetNextFrame eos:%d %d\n", m_nPort,
                             "GetVideoFileTimeInfo", r, wState);
                break;
            }
            const TFileStream* st = FindFileStream(pFrame->m_byStreamNumber);
            const bool bVideo = st && !st->bAudio;
            // In pass 1 the last times are overwritten by each later frame, so at the end they
            // hold the final video and audio timestamps. For video at 58000, 58040 and 58080,
            // 58080 remains.
            if (bVideo && pFrame->m_dwKeyFrame == 1) {
                if (pass == 0) {
                    m_dwFirstVideoTime = pFrame->m_dwTimeStamp;
                    break;
                }
                m_dwLastVideoTime = pFrame->m_dwTimeStamp;
            } else if (bVideo && pass == 1) {
                m_dwLastVideoTime = pFrame->m_dwTimeStamp;
            } else if (st && st->bAudio && pass == 1) {
                m_dwLastAudioTime = pFrame->m_dwTimeStamp;
            }
            if (wState == VXM_STATE_END) {
                NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> mediatype:%d GetNextFrame eos:%d %d\n", m_nPort,
                             "GetVideoFileTimeInfo", st ? st->byMediaType : 255, r, wState);
                break;
            }
        }
    }
    // The reader is left stopped; StartFileReader restarts it from position 0.
    if (const u16 r = rd.Stop(); r != 0) return PROXY_FAIL(r);
    std::printf("total:%d; video:%d-%d; audio:%d\n", static_cast<int>(m_dwTotalTime),
                static_cast<int>(m_dwFirstVideoTime), static_cast<int>(m_dwLastVideoTime),
                static_cast<int>(m_dwLastAudioTime));
    return 1;
}

const CVXDevProxy::TFileStream* CVXDevProxy::FindFileStream(u8 byStreamNum) const {
    // Linear search over the first m_byStreamCount entries by container stream number; an unknown
    // number gives null.
    for (u8 i = 0; i < m_byStreamCount; ++i)
        if (m_atFileStream[i].byStreamNum == byStreamNum) return &m_atFileStream[i];
    return nullptr;
}

// The raw frame points into the reader's frame buffer; no bytes are copied.
bool CVXDevProxy::FileFrameToRaw(const TFileStream& st, const TVxmFrameData& f, tagRawData* pRaw) const {
    *pRaw = tagRawData{};
    pRaw->m_dwMediaType = st.byMediaType;
    pRaw->m_pbyData = f.m_pbyFrame;
    pRaw->m_dwDataLen = f.m_dwFrameSize;
    pRaw->m_dwTimeStamp = f.m_dwTimeStamp;
    const u8 t = st.byMediaType;
    if (t == MEDIA_TYPE_H261 || t == MEDIA_TYPE_H263 || t == MEDIA_TYPE_H263PLUS) {
        // These frames carry a leading 0xFFFFFFFF marker, which is not part
        // of the picture.
        const u32 lo = t == MEDIA_TYPE_H261 ? 392 : 3080;
        // Marked frames must fall within the size limits and start with the marker. A 4000-byte
        // H.263 frame passes as 3996 bytes from offset 4, while a 3000-byte one is dropped.
        const u32 hi = t == MEDIA_TYPE_H261 ? 524680 : 527368;
        u32 marker = 0;
        if (!f.m_pbyFrame || f.m_dwFrameSize < lo || f.m_dwFrameSize > hi) return false;
        std::memcpy(&marker, f.m_pbyFrame, 4);
        if (marker != 0xFFFFFFFF) return false;
        pRaw->m_pbyData += 4;
        pRaw->m_dwDataLen -= 4;
    }
    return true;
}

void CVXDevProxy::ASFReadCallBack(void* pUser, u16 wState, u32 dwTime, TVxmFrameData* pFrame) {
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "asf read callback,get a frame");
    // Static entry point for the reader; the user pointer registered in StartFile is this proxy.
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "asf read callback,dec is null");
        return;
    }
    self->OnFileFrame(wState, dwTime, pFrame);
}

void CVXDevProxy::OnFileFrame(u16 wState, u32 dwTime, TVxmFrameData* pFrame) {
    // The reported time is stored before the null check, so even an empty callback moves the
    // audio-only position.
    m_dwLastFileTime = dwTime;
    if (!pFrame) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> error: NULL", m_nPort, "ASFReadCallBack");
        return;
    }
    {
        // The first frame on any port starts the shared tick. Once 1000 ms have passed, this
        // port's counts are zeroed and the tick restarts. Unsigned subtraction keeps the gap right
        // across counter wraparound.
        const u32 now = plat::TickCount32();
        u32 tick = SinkTick().load();
        if (tick == 0) {
            SinkTick().compare_exchange_strong(tick, now);
        } else if (now - tick >= 1000) {
            m_dwFileVideoCount = 0;
            m_dwFileAudioCount = 0;
            SinkTick() = now;
        }
    }
    // At the end, files with video get an end-of-stream video frame, and audio-only files signal
    // the first audio player. The position then jumps to the total time.
    if (wState == VXM_STATE_END) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>ASF ReadCallBack,file eos", m_nPort, "ASFReadCallBack");
        if (!m_bAudioOnly) {
            SetVideoDecodeEos(*pFrame, 1);
        } else if (APIsStarted() && m_anApPort[0] != -1) {
            APMgrSetEosSignal(m_anApPort[0]);
        }
        m_dwLastFileTime = m_dwTotalTime;
        return;
    }
    const TFileStream* st = FindFileStream(pFrame->m_byStreamNumber);
    if (!st) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%s]<%s>stream num error:%d", "CVXDevProxy", "ASFReadCallBack",
                     pFrame->m_byStreamNumber);
        return;
    }
    if (st->byMediaType == MEDIA_TYPE_NONE) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>media type is null", m_nPort, "ASFReadCallBack");
        return;
    }
    tagRawData raw{};
    if (!FileFrameToRaw(*st, *pFrame, &raw)) return;
    if (st->bAudio) {
        ++m_dwFileAudioCount;
        // While a speed mode is set, audio frames are counted but not fed.
        if (m_nFileSpeedMode != 0) return;
        raw.m_dwFrameId = m_dwAudioFrameNo++;
        raw.audio.m_wChannels = st->wChannels;
        raw.audio.m_wSampleRate = st->wSampleRate;
        raw.audio.m_wBitsPerSample = st->wBits;
        raw.audio.m_awExtra[RAWAUDIO_WORD_MARK] = RAWAUDIO_STREAM_MARK;
        // Container stream 1 is tagged as audio stream 1; every other stream number is tagged as
        // 2.
        raw.audio.m_awExtra[RAWAUDIO_WORD_STREAM] = st->byStreamNum == 1 ? 1 : 2;
        NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s>asf read callback,get a audio frame", m_nPort,
                     "ASFReadCallBack");
        InputAudioData(&raw);
        return;
    }
    // Key frames get type 0 and all other frames type 1.
    raw.video.m_byFrameType = pFrame->m_dwKeyFrame == 1 ? 0 : 1;
    raw.video.m_wWidth = st->wWidth;
    raw.video.m_wHeight = st->wHeight;
    raw.m_dwFrameId = m_dwVideoFrameNo++;
    ++m_dwFileVideoCount;
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s>asf read callback,get a video frame", m_nPort, "ASFReadCallBack");
    InputVideoData(&raw);
}

// Builds the end-of-stream frame. If the end arrives on an audio stream, the size and media type
// of the last decoded video are used instead.
int CVXDevProxy::SetVideoDecodeEos(const TVxmFrameData& tFrame, i32 nFinal) {
    const TFileStream* st = FindFileStream(tFrame.m_byStreamNumber);
    if (!st) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%s]<%s>stream num error:%d", "CVXDevProxy", "SetVideoDecodeEos",
                     tFrame.m_byStreamNumber);
        return 1;
    }
    tagRawData raw{};
    raw.m_dwMediaType = st->byMediaType;
    raw.m_pbyData = tFrame.m_pbyFrame;
    raw.m_dwDataLen = tFrame.m_dwFrameSize;
    raw.m_dwTimeStamp = tFrame.m_dwTimeStamp;
    if (st->bAudio) {
        raw.video.m_wWidth = m_wPicWidth;
        raw.video.m_wHeight = m_wPicHeight;
        raw.m_dwMediaType = m_wLastVideoType;
    } else {
        raw.video.m_wWidth = st->wWidth;
        raw.video.m_wHeight = st->wHeight;
    }
    // The id of the last video frame fed, one less than the next id to be given out.
    raw.m_dwFrameId = m_dwVideoFrameNo.load() - 1;
    raw.m_qwRawTimeStamp = raw.m_dwTimeStamp;
    raw.video.m_byFrameType = kEosFrameType;
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "file eos frame id %d\n", static_cast<int>(raw.m_dwFrameId));
    CVDStream* pStream = nullptr;
    // A missing decoder stream yields 1025, but the end id is still recorded.
    const int r = VXVD_GetStream(m_nVdPort, &pStream) == 0 && pStream ? pStream->InputAFrame(&raw) : 1025;
    m_nVideoEosId = raw.m_dwFrameId;
    if (nFinal == 1) {
        NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag,
                     "1 set m_nVideoEosFlag to 1. m_nLastDecFrameID %d,m_nVideoEosId %d\n",
                     static_cast<int>(m_nLastDecFrameID.load()), static_cast<int>(raw.m_dwFrameId));
        m_nVideoEosFlag = 1;
        // The decode thread may already have shown that picture: then the
        // end is reported here, once (whoever clears the flag reports it).
        int expected = 1;
        // The compare-exchange lets only one of this path and the decode thread clear the flag, so
        // CallFileEnd runs once.
        if (m_dwLastShownId.load() == raw.m_dwFrameId && m_nVideoEosFlag.compare_exchange_strong(expected, 0)) {
            m_nVideoEosId = 0;
            CallFileEnd();
        }
    }
    return r;
}

BOOL32 CVXDevProxy::StopFile() {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]start stop file", m_nPort);
    // Both file mode and an open stream are required, and they are checked in that order.
    if (!m_bFileMode) return PROXY_FAIL(14);
    if (!m_bOpen) return PROXY_FAIL(39);
    if (m_pcAsfReader) {
        std::lock_guard lk(m_csFile);
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]start stop asf reader", m_nPort);
        // If the reader fails to stop, its code becomes the last error and the file state is kept.
        // The stream is stopped and the cipher released in either case.
        if (const u16 r = m_pcAsfReader->Stop(); r != 0) {
            m_dwLastError = r;
        } else {
            m_bFileMode = 0;
            ClearFileState();
            m_dwVideoFrameNo = 0;
            m_dwAudioFrameNo = 0;
        }
        m_bOneBack = 0;
        m_qwPlayTime = 0;
        m_qwPrevPlayTime = 0;
    }
    const BOOL32 r = StopStream();
    ReleaseCipherHandle();
    return r;
}

BOOL32 CVXDevProxy::StartFileReader() {
    std::lock_guard lk(m_csFile);
    if (!m_pcAsfReader) return PROXY_FAIL(2);
    // Restarts the reader from position 0.
    const u16 r = m_pcAsfReader->SetStartPosition(0, 1, 1);
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]asfreader start", m_nPort);
    if (r != 0) return PROXY_FAIL(r);
    return 1;
}

BOOL32 CVXDevProxy::StopFileReader() {
    std::lock_guard lk(m_csFile);
    if (!m_pcAsfReader) return PROXY_FAIL(2);
    if (const u16 r = m_pcAsfReader->Stop(); r != 0) return PROXY_FAIL(r);
    return 1;
}

BOOL32 CVXDevProxy::SetPlayTime(i32 nMs) {
    // Speed is reset to index 4 before the lock is taken and before any check, so even a refused
    // seek changes the speed.
    SetPlaySpeed(4);
    std::lock_guard lk(m_csFile);
    // The target must lie within 0..total milliseconds, and playback must not be in play state 0.
    if (nMs < 0 || static_cast<u32>(nMs) > m_dwTotalTime) return PROXY_FAIL(1);
    if (m_nPlayState == 0) return PROXY_FAIL(2);
    if (!m_pcAsfReader || !m_bFileMode) return PROXY_FAIL(14);
    return AsfReadFrames(static_cast<u32>(nMs), 0);
}

BOOL32 CVXDevProxy::SetPlayPos(float fPos) {
    if (!(fPos >= 0.0f && fPos <= 1.0f)) return PROXY_FAIL(1);
    // The fraction scales the total time: 0.25 of 60000 ms seeks to 15000 ms. A NaN fails the
    // range check.
    return SetPlayTime(static_cast<i32>(fPos * static_cast<float>(m_dwTotalTime)));
}

i32 CVXDevProxy::GetTotalFrameNum() {
    std::lock_guard lk(m_csFile);
    if (!m_pcAsfReader || !m_bFileMode) {
        PROXY_FAIL(14);
        return -1;
    }
    return m_nTotalFrames;
}

i32 CVXDevProxy::GetTotalTime() {
    std::lock_guard lk(m_csFile);
    if (!m_pcAsfReader || !m_bFileMode) {
        PROXY_FAIL(14);
        return -1;
    }
    return static_cast<i32>(m_dwTotalTime);
}

float CVXDevProxy::GetPlayPos() {
    std::lock_guard lk(m_csFile);
    if (!m_pcAsfReader || !m_bFileMode) {
        PROXY_FAIL(14);
        // Returns -2, outside the valid 0..1 range, when no file is open. A zero total gives 0
        // rather than a division.
        return -2.0f;
    }
    if (m_dwTotalTime == 0) return 0.0f;
    if (m_bAudioOnly) return static_cast<float>(m_dwLastFileTime.load()) / static_cast<float>(m_dwTotalTime);
    // Video files use the played time; audio-only files use the reader's last reported time.
    return static_cast<float>(static_cast<i64>(m_qwPlayTime.load())) / static_cast<float>(m_dwTotalTime);
}

i32 CVXDevProxy::GetPlayTime() {
    if (m_bFileMode) {
        if (m_bAudioOnly) return static_cast<i32>(m_dwLastFileTime.load());
        return static_cast<i32>(static_cast<u32>(m_qwPlayTime.load()));
    }
    // Outside file mode the player port's played time is returned.
    return PlayerCount(&VXVP_GetPlayedTime, -1, true, __PRETTY_FUNCTION__, __LINE__);
}
