// The video re-encoder of a port: decoded pictures into a video encoder
// port, encoded frames to the host's callback and the recorder.
#include "videoreencode.h"

#include <cstring>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "vxdecode/vxvideodecode.h"

namespace {

constexpr const char* kTag = "VideoReEncode";
constexpr size_t kFontPathMax = 512;

// Parameters in force until ConfigReEncode or DeriveParams replaces them: 25 fps, 4000 kbit/s,
// 1920x1080, a key frame every 75 pictures.
TVEEncParam DefaultParam() {
    TVEEncParam p{};
    p.m_nFrameRate = 25;
    p.m_nBitrate = 4000;
    p.m_nWidth = 1920;
    p.m_nHeight = 1080;
    p.m_nKeyInterval = 75;
    p.m_nProfile = 77;
    p.m_nLevel = 11;
    p.m_nMediaType = VE_MEDIA_H264;
    return p;
}

// kbit/s by picture size.
i32 BitrateFor(i32 w, i32 h) {
    // Both sides must reach a tier to get its rate: 1920x720 gives 2000 because 720 is not below
    // 720 but 1920x1000 also gives 2000, and 1280x719 gives 1000.
    if (w < 1280 || h < 720) return 1000;
    if (w < 1920 || h < 1080) return 2000;
    return 4000;
}

// Media types ConfigReEncode accepts; any other type makes it answer VE_ERR_PROFILE.
bool TakenMediaType(i32 t) {
    switch (t) {
    case MEDIA_TYPE_H264: case MEDIA_TYPE_H265: case MEDIA_TYPE_MPEG4: case MEDIA_TYPE_MJPEG:
    case MEDIA_TYPE_SVAC: case MEDIA_TYPE_MPA:
        return true;
    default:
        return false;
    }
}

// Maps the encoder's codec number to the payload type written on the frames passed on; an unknown
// codec counts as H.264.
u32 PayloadOfCodec(u32 dwCodec) {
    switch (dwCodec) {
    case 1: return MEDIA_TYPE_H263;
    case 2: return MEDIA_TYPE_H264;
    case 3: return MEDIA_TYPE_H265;
    case 4: return MEDIA_TYPE_MPEG4;
    default: return MEDIA_TYPE_H264;
    }
}

}  // namespace

// Reset also runs StopLocalRecord, which does nothing here because m_bRecording starts at 0.
CVideoReEncode::CVideoReEncode() { Reset(); }

CVideoReEncode::~CVideoReEncode() {
    m_bConfigured = 0;
    m_bHwAccel = 0;
    m_bRecording = 0;
    // A zeroed OSD configuration with only its size set, so m_dwEnable is 0, is sent before the
    // port is stopped and closed.
    m_tOsdCfg = VX_OSD_MODECONFIG{};
    m_tOsdCfg.m_dwSize = sizeof(VX_OSD_MODECONFIG);
    if (m_nEncPort != -1) {
        const u32 port = static_cast<u32>(m_nEncPort);
        static const char* const kOp = "CVideoReEncode::~CVideoReEncode";
        if (int r = VXVE_SetOsdParamEx(port, &m_tOsdCfg); r != 0)
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_SetOsdParamEx fail: %d", m_nPort, kOp, r);
        if (int r = VXVE_StopEncode(port); r != 0)
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_StopEncode fail: %d", m_nPort, kOp, r);
        if (int r = VXVE_Close(port); r != 0)
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_Close fail: %d", m_nPort, kOp, r);
    }
    m_nEncPort = -1;
    m_nPort = -1;
}

// The encoder port, the OSD configuration and the callbacks are kept; zeroing the last size and
// type makes the next picture restart the statistics.
void CVideoReEncode::Reset() {
    m_bConfigured = 0;
    m_bReDerive = 0;
    m_bHwAccel = 0;
    StopLocalRecord();
    m_bAudioAfterVideo = 0;
    m_dwFrameNo = 0;
    m_tStat = TVReEncStat{};
    m_tEncParam = DefaultParam();
    m_nLastWidth = m_nLastHeight = m_nLastType = 0;
}

int CVideoReEncode::ConfigReEncode(const TVEEncParam* p) {
    if (!p) return 1;
    // Range checks come before the media type check, so a width of 4097 with an unknown type
    // answers 1, not VE_ERR_PROFILE.
    if (p->m_nFrameRate < 1 || p->m_nFrameRate > 60 || p->m_nBitrate < 1 || p->m_nBitrate > 100000 ||
        p->m_nWidth < 1 || p->m_nWidth > 4096 || p->m_nHeight < 1 || p->m_nHeight > 2160)
        return 1;
    if (!TakenMediaType(p->m_nMediaType)) return VE_ERR_PROFILE;
    // Stored before the encoder call, so when VXVE_SetEncParam fails the new values stay in
    // m_tEncParam but m_bConfigured is not set.
    m_tEncParam = *p;
    if (m_nEncPort != -1) {
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s>[L%d] SetEncParam w:%d,h:%d,enc type:%d,frame rate:%d", m_nPort,
                     "CVideoReEncode::ConfigReEncode", __LINE__, m_tEncParam.m_nWidth, m_tEncParam.m_nHeight,
                     m_tEncParam.m_nMediaType, m_tEncParam.m_nFrameRate);
        if (int r = VXVE_SetEncParam(static_cast<u32>(m_nEncPort), m_tEncParam); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_SetEncParam fail: %d", m_nPort,
                         "CVideoReEncode::ConfigReEncode", r);
            return r;
        }
    }
    m_bConfigured = 1;
    // The configured frame rate is written on every encoded frame, where the timestamp converter
    // uses it to space wall-clock video stamps.
    m_tStat.byFrameRate = static_cast<u8>(p->m_nFrameRate);
    return 0;
}

void CVideoReEncode::ClearConfig() {
    m_bConfigured = 0;
    // m_bReDerive makes the next InputVideoData derive the parameters from that picture and push
    // them to an open encoder port.
    m_bReDerive = 1;
}

// Fills everything but the frame rate from the picture; OpenEncoder sets the rate itself, and a
// re-derivation keeps the previous one.
void CVideoReEncode::DeriveParams(const __tVXFrameInfo& pic) {
    m_tEncParam.m_nWidth = pic.video.m_wWidth;
    m_tEncParam.m_nHeight = pic.video.m_wHeight;
    m_tEncParam.m_nBitrate = BitrateFor(pic.video.m_wWidth, pic.video.m_wHeight);
    m_tEncParam.m_nKeyInterval = 75;
    m_tEncParam.m_nProfile = 77;
    m_tEncParam.m_nLevel = 11;
    m_tEncParam.m_nBFrameFlags = 0;
    m_tEncParam.m_nMediaType = VE_MEDIA_H264;
}

int CVideoReEncode::OpenEncoder(const __tVXFrameInfo& pic) {
    static const char* const kOp = "CVideoReEncode::InputVideoData";
    u32 port = ~0u;
    // A call that succeeds but leaves the port at ~0u counts as failed and answers VE_ERR_NO_PORT.
    if (int r = VXVE_Create(&port); r != 0 || port == ~0u) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_Create fail: %d", m_nPort, kOp, r);
        return r ? r : VE_ERR_NO_PORT;
    }
    // Stored as soon as the port exists, so the destructor closes it even when a later setup step
    // fails.
    m_nEncPort = static_cast<i32>(port);
    // Both callbacks get this object as user data, which the static relays cast back.
    if (int r = VXVE_SetEncodeCallback(port, &pVEncFrameCallBackFun, this); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_SetEncodeCallback fail: %d", m_nPort, kOp, r);
        return r;
    }
    if (int r = VXVE_EnableHwAcceleration(port, m_bHwAccel); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_EnableHwAcceleration fail: %d; hw:%d", m_nPort, kOp, r,
                     m_bHwAccel);
        return r;
    }
    if (int r = VXVE_SetRunTimeInfoCallBack(port, &RunTimeRelay, this); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_SetRunTimeInfoCallBack fail: %d", m_nPort, kOp, r);
        return r;
    }
    if (m_tOsdCfg.m_dwEnable == 1) {
        if (int r = VXVE_SetOsdParamEx(port, &m_tOsdCfg); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_SetOsdParamEx fail: %d; osdex:%d", m_nPort, kOp, r,
                         static_cast<int>(m_tOsdCfg.m_dwEnable));
            return r;
        }
    }
    // Without an explicit configuration the first picture decides size, bitrate and frame rate.
    if (!m_bConfigured) {
        DeriveParams(pic);
        m_tEncParam.m_nFrameRate = pic.video.m_wFrameRate;
    }
    const u32 src = pic.m_dwState;
    // Source types other than H.264, H.265 and MJPEG re-encode as H.264, even when the
    // configuration asked for another type.
    if (src != MEDIA_TYPE_H264 && src != MEDIA_TYPE_H265 && src != MEDIA_TYPE_MJPEG) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> change media type force to h264: %d;", m_nPort, kOp,
                     static_cast<int>(src));
        m_tEncParam.m_nMediaType = VE_MEDIA_H264;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s>[L%d] StartEncode w:%d,h:%d,enc type:%d,frame rate:%d", m_nPort, kOp,
                 __LINE__, m_tEncParam.m_nWidth, m_tEncParam.m_nHeight, m_tEncParam.m_nMediaType,
                 m_tEncParam.m_nFrameRate);
    if (int r = VXVE_StartEncode(port, &m_tEncParam); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_StartEncode fail: %d;", m_nPort, kOp, r);
        return r;
    }
    return 0;
}

int CVideoReEncode::InputVideoData(const __tVXFrameInfo* pPic) {
    // With neither a callback nor a recording the picture is dropped with 0 before the null check
    // and before any encoder port is opened.
    if (!m_bRecording && !m_tReEncodeCb.IsSet()) return 0;
    if (!pPic) return 1;
    static const char* const kOp = "CVideoReEncode::InputVideoData";
    const __tVXFrameInfo& pic = *pPic;
    if (m_nEncPort == -1) {
        if (int r = OpenEncoder(pic); r != 0) return r;
    }
    if (m_bReDerive) {
        DeriveParams(pic);
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s>[L%d] SetEncParam w:%d,h:%d,enc type:%d,frame rate:%d", m_nPort,
                     kOp, __LINE__, m_tEncParam.m_nWidth, m_tEncParam.m_nHeight, m_tEncParam.m_nMediaType,
                     m_tEncParam.m_nFrameRate);
        if (int r = VXVE_SetEncParam(static_cast<u32>(m_nEncPort), m_tEncParam); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_SetEncParam fail: %d;", m_nPort, kOp, r);
            return r;
        }
        m_bReDerive = 0;
    }
    NexoPrintLog(NEXO_LOG_DEBUG, kTag,
                 "[%d]<%s> ID:%d; Size:%d; Wid:%d; Hgt:%d; Rate:%d; NetTimeStamp:%llu;RawTimeStamp:%llu,mediatype: %d",
                 m_nPort, kOp, static_cast<int>(pic.m_dwFrameId), static_cast<int>(pic.m_dwLength),
                 pic.video.m_wWidth, pic.video.m_wHeight, pic.video.m_wFrameRate,
                 static_cast<unsigned long long>(pic.m_qwNetTimeStamp),
                 static_cast<unsigned long long>(pic.m_qwMediaTimeStamp), static_cast<int>(pic.m_dwFrameType));
    // Picture kinds 2 and 3 are handed to the encoder as hardware surfaces; other kinds keep their
    // frame type.
    const i32 type = (pic.m_dwKind == 2 || pic.m_dwKind == 3) ? VE_FRAME_HWSURFACE : static_cast<i32>(pic.m_dwFrameType);
    // A change of size or picture type starts the pace statistics over, since intervals measured
    // for the old format no longer apply.
    if (pic.video.m_wWidth != m_nLastWidth || pic.video.m_wHeight != m_nLastHeight || type != m_nLastType) {
        m_nLastWidth = pic.video.m_wWidth;
        m_nLastHeight = pic.video.m_wHeight;
        m_nLastType = type;
        RestartStatistics();
    }
    // A picture held back by the pace rule is dropped with 0, not an error.
    if (!EncStatistics(VDMilliseconds())) return 0;

    TVERawFrame raw{};
    raw.m_pData = pic.m_pData;
    // Width * height * 3 / 2 bytes, the size of a 4:2:0 picture at one byte per sample: 1920x1080
    // gives 3110400.
    raw.m_dwLength = static_cast<u32>(pic.video.m_wWidth) * pic.video.m_wHeight * 3 / 2;
    raw.m_nWidth = pic.video.m_wWidth;
    raw.m_nHeight = pic.video.m_wHeight;
    raw.m_dwTimeStamp = static_cast<u32>(pic.m_qwNetTimeStamp);
    raw.m_qwCaptureTime = pic.m_qwMediaTimeStamp;
    raw.m_dwFrameNum = pic.m_dwFrameId;
    raw.m_nFrameType = type;
    raw.m_dwFrameRate = pic.video.m_wFrameRate;
    const u64 t0 = VDMilliseconds();
    const int r = VXVE_InputVideoData(static_cast<u32>(m_nEncPort), &raw);
    // How long the encoder's input call took, logged by EncStatistics.
    m_tStat.dwLastInputMs = static_cast<u32>(VDMilliseconds() - t0);
    // A full queue is counted as a refusal and still answered as an error.
    if (r == VE_ERR_QUEUE_FULL) ++m_tStat.dwFullRefusals;
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_InputVideoData fail: %d;", m_nPort, kOp, r);
        return r;
    }
    // Only pictures the encoder took count as accepted, which feeds the window's interval and
    // keeping-up test.
    CountAccepted();
    return 0;
}

void CVideoReEncode::RestartStatistics() {
    // The size, window length and configured frame rate survive a restart; all counters and times
    // go back to 0.
    const u32 size = m_tStat.dwSize, win = m_tStat.dwWindowMs;
    const u8 rate = m_tStat.byFrameRate;
    m_tStat = TVReEncStat{};
    m_tStat.dwSize = size;
    m_tStat.dwWindowMs = win;
    m_tStat.byFrameRate = rate;
}

bool CVideoReEncode::EncStatistics(u64 now) {
    static const char* const kOp = "CVideoReEncode::EncStatistics";
    TVReEncStat& s = m_tStat;
    const int mode = m_bPaceMode.load();
    s.qwPrev = s.qwCur;
    s.qwCur = now;
    // The first picture after a restart always passes and opens the first window.
    if (s.qwFirst == 0) {
        ++s.dwWinPictures;
        s.qwFirst = s.qwLastPass = s.qwWinEnd = now;
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s> mode %d; firstframe:%llu", m_nPort, kOp, mode,
                     static_cast<unsigned long long>(now));
        return true;
    }
    // The window closes before this picture counts: the encoder cannot have
    // taken it yet, so counting it would never let the window keep up.
    if (now - s.qwWinEnd >= s.dwWindowMs) {
        const u64 span = now - s.qwWinEnd;
        // Interval per accepted picture over the window just closed: 5000 ms with 125 accepted
        // gives 40 ms; with none accepted the previous interval stays.
        if (s.dwWinAccepted != 0) s.dwAvgInterval = static_cast<u32>(span / s.dwWinAccepted);
        s.bKeepingUp = s.dwWinAccepted >= s.dwWinPictures ? 1 : 0;
        NexoPrintLog(NEXO_LOG_INFO, kTag,
                     "[%d]<%s> calc mode %d; calctime:%llu, now:%llu,last:%llu, input:%d,%d,out:%d,%d,span:%d,"
                     "encinput:%d",
                     m_nPort, kOp, mode, static_cast<unsigned long long>(span), static_cast<unsigned long long>(now),
                     static_cast<unsigned long long>(s.qwWinEnd), static_cast<int>(s.dwWinPictures),
                     static_cast<int>(s.dwTotalPictures), static_cast<int>(s.dwWinAccepted),
                     static_cast<int>(s.dwTotalAccepted), static_cast<int>(s.dwAvgInterval),
                     static_cast<int>(s.dwLastInputMs));
        s.dwTotalPictures += s.dwWinPictures;
        s.dwTotalAccepted += s.dwWinAccepted;
        s.dwWinPictures = s.dwWinAccepted = 0;
        s.qwWinEnd = now;
    }
    ++s.dwWinPictures;
    // Skipping only happens in pace mode 1, after a window in which the encoder took every
    // picture, and when the previous picture came at most a second before; with an interval of 40
    // and the last passed picture at 1000, a picture at 1030 is skipped and one at 1040 passes.
    const bool skip = s.qwCur - s.qwPrev <= 1000 && mode == 1 && s.dwAvgInterval != 0 && s.bKeepingUp &&
                      now - s.qwLastPass < s.dwAvgInterval;
    if (!skip) s.qwLastPass = now;
    NexoPrintLog(NEXO_LOG_DEBUG, kTag,
                 "[%d]<%s> mode:%d, lastframe: %llu; lastenc:%llu; lastcal:%llu; current:%llu; benc:%d; span:%d; "
                 "enctime:%d",
                 m_nPort, kOp, mode, static_cast<unsigned long long>(s.qwPrev),
                 static_cast<unsigned long long>(s.qwLastPass), static_cast<unsigned long long>(s.qwWinEnd),
                 static_cast<unsigned long long>(now), skip ? 0 : 1, static_cast<int>(s.dwAvgInterval),
                 static_cast<int>(s.dwLastInputMs));
    return !skip;
}

int CVideoReEncode::EnableHwAcceleration(int bHw) {
    // The same setting answers 0 at once, without restarting anything.
    if (bHw == m_bHwAccel) return 0;
    static const char* const kOp = "CVideoReEncode::EnableHwAcceleration";
    if (m_nEncPort != -1) {
        const u32 port = static_cast<u32>(m_nEncPort);
        // An open port is stopped, switched and started again with the current parameters; any
        // failing step returns its code with m_bHwAccel unchanged.
        if (int r = VXVE_StopEncode(port); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_StopEncode fail: %d;", m_nPort, kOp, r);
            return r;
        }
        if (int r = VXVE_EnableHwAcceleration(port, bHw); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_EnableHwAcceleration fail: %d", m_nPort, kOp, r);
            return r;
        }
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s>[L%d] StartEncode w:%d,h:%d,enc type:%d,frame rate:%d", m_nPort,
                     kOp, __LINE__, m_tEncParam.m_nWidth, m_tEncParam.m_nHeight, m_tEncParam.m_nMediaType,
                     m_tEncParam.m_nFrameRate);
        if (int r = VXVE_StartEncode(port, &m_tEncParam); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> VXVE_StartEncode fail: %d;", m_nPort, kOp, r);
            return r;
        }
    }
    RestartStatistics();
    m_bHwAccel = bHw;
    return 0;
}

int CVideoReEncode::SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig) {
    if (!pConfig) return VE_ERR_NULL;
    // Only configurations with mode bit 4 set are meant for the re-encoded stream.
    if ((pConfig->m_dwMode & 4u) == 0) return 1;
    RestartStatistics();
    // The encoder gets a copy whose font path still points at the caller's string.
    VX_OSD_MODECONFIG cfg = *pConfig;
    if (m_nEncPort != -1) {
        if (int r = VXVE_SetOsdParamEx(static_cast<u32>(m_nEncPort), &cfg); r != 0) return r;
    }
    std::unique_ptr<char[]> path;
    if (pConfig->m_pszFontPath) {
        const size_t n = std::strlen(pConfig->m_pszFontPath);
        // A font path longer than 512 characters is refused with VE_ERR_QUEUE_FULL.
        if (n > kFontPathMax) return VE_ERR_QUEUE_FULL;
        path = std::make_unique<char[]>(n + 1);
        std::memcpy(path.get(), pConfig->m_pszFontPath, n + 1);
    }
    // The stored configuration is pointed at the object's own copy of the font path, so it stays
    // valid after the caller's string is gone and can be sent again by OpenEncoder.
    m_tOsdCfg = cfg;
    m_pszFontPath = std::move(path);
    m_tOsdCfg.m_pszFontPath = m_pszFontPath.get();
    return 0;
}

int CVideoReEncode::StartLocalRecordExt(i32 nMaxSizeKB, const char* szFileName, i32 nAudioAfterVideo) {
    // The recording flag is set only after the recorder is initialised, so InputVideoData and
    // OnEncoded never feed it before that.
    const u32 r = m_tFileRecord.Init(szFileName, nMaxSizeKB, 0);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> m_tFileRecord.Init fail: %d;", m_nPort,
                     "CVideoReEncode::StartLocalRecordExt", static_cast<int>(r));
        return static_cast<int>(r);
    }
    m_bAudioAfterVideo = nAudioAfterVideo;
    m_bRecording = 1;
    return 0;
}

int CVideoReEncode::StopLocalRecord() {
    if (!m_bRecording) return 0;
    const u32 r = m_tFileRecord.Uninit();
    if (r != 0)
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> m_tFileRecord.Uninit fail: %d;", m_nPort,
                     "CVideoReEncode::StopLocalRecord", static_cast<int>(r));
    // The flag is cleared even when Uninit fails, and that code is still returned.
    m_bRecording = 0;
    return static_cast<int>(r);
}

bool CVideoReEncode::NeedTransRecord() {
    // True when the re-encoded stream would differ from the source: an explicit configuration or
    // an enabled OSD.
    const bool need = m_bConfigured == 1 || m_tOsdCfg.m_dwEnable == 1;
    NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]<%s> NeedTransRecord: %d %d", m_nPort, "CVideoReEncode::NeedTransRecord",
                 m_bConfigured.load(), static_cast<int>(m_tOsdCfg.m_dwEnable));
    return need;
}

int CVideoReEncode::SetTsClockRate(u32 dwRate) {
    // Fails with 2 once the converter has started a run; ResetTimeStamp ends the run.
    const int r = TsConvertSetClockRate(&m_tTsConvert, dwRate);
    if (r != 0)
        NexoPrintLog(NEXO_LOG_ERROR, "Ruruzavuri",
                     "function order error.video timestamp samplerate:%d,old timestamp samplerate:%d",
                     static_cast<int>(dwRate), static_cast<int>(m_tTsConvert.m_dwClockRate));
    return r;
}

void CVideoReEncode::ResetTimeStamp() { TsConvertReset(&m_tTsConvert); }

// Runs on the encoder port's thread; pUser is the object given in OpenEncoder.
void CVideoReEncode::pVEncFrameCallBackFun(TVEEncFrame* pFrame, TVEMD5Info* pMD5, void* pUser) {
    auto* self = static_cast<CVideoReEncode*>(pUser);
    if (!pFrame || !self) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "<%s> %d %d", "pVEncFrameCallBackFun", pFrame != nullptr, self != nullptr);
        return;
    }
    self->OnEncoded(*pFrame);
    if (pMD5)
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s> md5 size: %d", self->m_nPort, "pVEncFrameCallBackFun",
                     static_cast<int>(pMD5->m_dwLength));
}

void CVideoReEncode::OnEncoded(const TVEEncFrame& f) {
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s> stream[%d]; time: %llu %llu; key: %d; type: %d; %d*%d size: %d",
                 m_nPort, "pVEncFrameCallBackFun", static_cast<int>(f.m_dwPort),
                 static_cast<unsigned long long>(f.m_qwTimeStamp), static_cast<unsigned long long>(f.m_qwCaptureTime),
                 f.m_dwFrameKind == VE_KIND_KEY, static_cast<int>(f.m_dwCodec), f.m_wWidth, f.m_wHeight,
                 static_cast<int>(f.m_dwLength));
    tagRawData raw{};
    raw.m_pbyData = f.m_pData;
    raw.m_dwDataLen = f.m_dwLength;
    raw.m_dwMediaType = PayloadOfCodec(f.m_dwCodec);
    // Frame numbers come from the object's own counter, not from the encoder.
    raw.m_dwFrameId = m_dwFrameNo++;
    raw.m_dwTimeStamp = static_cast<u32>(f.m_qwTimeStamp);
    raw.m_qwRawTimeStamp = f.m_qwCaptureTime;
    // Key frames get frame type 0 and all others 1.
    raw.video.m_byFrameType = f.m_dwFrameKind == VE_KIND_KEY ? 0 : 1;
    raw.video.m_byFrameRate = m_tStat.byFrameRate;
    raw.video.m_wWidth = f.m_wWidth;
    raw.video.m_wHeight = f.m_wHeight;
    DumpEncoded(raw);
    tagRawData conv{};
    // Only the recorder gets the converted timestamps; the host's callback gets the encoder's own
    // values.
    if (TsConvertFrame(TS_KIND_VIDEO, &m_tTsConvert, &raw, &conv, 0) == 0)
        m_tFileRecord.InputFrame(&conv, m_bAudioAfterVideo);
    m_tReEncodeCb.Invoke([&](PFN_ReEncodeCB fn, void* user) {
        __tVXFrameInfo info{};
        info.m_pData = raw.m_pbyData;
        info.m_dwLength = raw.m_dwDataLen;
        // In the callback's record m_dwState carries the frame type 0 or 1 and m_dwFrameType the
        // payload type.
        info.m_dwState = raw.video.m_byFrameType;
        info.m_dwFrameId = raw.m_dwFrameId;
        info.m_qwNetTimeStamp = raw.m_dwTimeStamp;
        info.m_dwFrameType = raw.m_dwMediaType;
        info.video.m_wWidth = raw.video.m_wWidth;
        info.video.m_wHeight = raw.video.m_wHeight;
        fn(m_nPort, &info, user);
    });
}

// The encoder's port number is not passed on; the host sees the decode port m_nPort instead.
void CVideoReEncode::RunTimeRelay(u32 /*dwPort*/, TVERunTimeInfo* pInfo, void* pUser) {
    auto* self = static_cast<CVideoReEncode*>(pUser);
    if (!self || !pInfo) return;
    self->m_tRunTimeCb.Invoke([&](PFN_RunTimeCB fn, void* user) {
        TVxRunTimeInfo info{};
        info.dwMode = pInfo->m_dwKind;
        info.dwSubKind = pInfo->m_dwReserved1;
        info.dwFrameId = pInfo->m_dwFrameNum;
        info.dwErrCode = pInfo->m_dwError;
        fn(self->m_nPort, &info, user);
    });
}
