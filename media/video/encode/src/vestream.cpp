// One encoder port: state machine, thread, encoder choice, statistics,
// digest and dumps.
#include <chrono>
#include <cstring>

#include "veenc.h"
#include "vxmedia/vxsurface.h"
#include "nexort/nexolock.h"

namespace {

constexpr const char* kLoop = "CVEStream::EncThreadLoop";
constexpr const char* kInit = "CVEStream::EncodeInit";
// Upper bound in milliseconds for each WaitStatus call.
constexpr int kWaitMs = 3000;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Creates the MD5 context once. If that fails, m_bMD5Created stays false and EnableMD5 refuses.
// m_bRunning is set before the thread starts so the loop's first check sees it. If the thread
// cannot start, nothing advances the state, and every state-changing call times out.
CVEStream::CVEStream(u32 dwPort) : m_dwPort(dwPort) {
    ResetPort();
    if (int r = H264MD5Create(&m_tMD5))
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]H264MD5Create fail %d", m_dwPort, r);
    else
        m_bMD5Created = true;
    m_bRunning = true;
    try {
        m_thread = std::thread([this] { ThreadLoop(); });
    } catch (const std::system_error&) {
        m_bRunning = false;
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]Create thread fail", m_dwPort);
    }
}

// Requests EXIT only when a thread exists and waits up to kWaitMs for EXITED. Clearing m_bRunning
// also ends a loop that missed the request. The encoder is destroyed only after the join, so the
// thread can no longer be inside it.
CVEStream::~CVEStream() {
    {
        CAutoLock lock(&m_cs);
        if (m_thread.joinable()) m_nStatus = VE_STATE_EXIT;
    }
    if (m_thread.joinable()) {
        WaitStatus(VE_STATE_EXITED);
        // The loop also ends on the flag, at its next turn.
        m_bRunning = false;
        m_thread.join();
    }
    m_pEncoder.reset();
    if (m_bMD5Created) H264MD5Delete(&m_tMD5);
}

// Polls the state under m_cs every millisecond. It returns 0 when the target is reached, or
// VE_ERR_TIMEOUT once more than kWaitMs has passed.
int CVEStream::WaitStatus(int nTarget) {
    const u64 start = VeNowMs();
    for (;;) {
        {
            CAutoLock lock(&m_cs);
            if (m_nStatus == nTarget) return 0;
        }
        SleepMs(1);
        if (VeNowMs() - start > kWaitMs) return VE_ERR_TIMEOUT;
    }
}

int CVEStream::GetStatus() {
    CAutoLock lock(&m_cs);
    NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> status:%d", m_dwPort, "CVEStream::GetStatus", m_nStatus);
    return m_nStatus;
}

// Zero start times make OnEncoded restart both windows at the next encoded frame.
void CVEStream::ZeroStats() {
    m_dwFps = m_dwKbps = m_dwLongKbps = 0;
    m_bStarted = false;
    m_qwBitStart = m_qwRateStart = 0;
    m_dwBitFrames = m_dwRateFrames = 0;
    m_qwBitBytes = 0;
}

// Runs from the constructor and from the CREATING turn on the thread. The runtime callback is
// cleared under m_csCb because RunTimeInfo may read it from any thread. The dump files are closed
// under m_csDump, the same lock OnEncoded writes them under. m_bHwPermit is not reset here.
void CVEStream::ResetPort() {
    m_pfnEncode = nullptr;
    m_pEncodeCtx = nullptr;
    m_pfnObserver = nullptr;
    {
        std::lock_guard lk(m_csCb);
        m_pfnRunTime = nullptr;
        m_pRunTimeCtx = nullptr;
    }
    m_bHwWish = false;
    m_bMD5 = false;
    ZeroStats();
    m_pYuvFile.reset();
    m_nYuvLeft = 0;
    std::lock_guard lk(m_csDump);
    m_pBitFile.reset();
    m_pLenFile.reset();
    m_pInfoFile.reset();
}

void CVEStream::LogParam(const char* szFunc, const TVEEncParam& p) {
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> enc: fps%d,cap%d,bit%d,%d*%d,qp%d,key%d,profile%d,%d,b%d,type%d,md%d",
                 m_dwPort, szFunc, p.m_nFrameRate, p.m_nCapFrameRate, p.m_nBitrate, p.m_nWidth, p.m_nHeight, p.m_nQp,
                 p.m_nKeyInterval, p.m_nProfile, p.m_nLevel, p.m_nBFrameFlags, p.m_nMediaType, p.m_nMD5);
}

// Accepts bitrate 1..100000, frame rate 1..60, width 1..4096 and height 1..2160. Only H.264 has
// its profile checked, and only 66, 77 and 100 pass. For example, 1920x1080 at 30 fps and 4000
// passes, while 4096x2304 fails on height.
int CVEStream::EncParamCmp(u32 dwPort, const char* szFunc, const TVEEncParam* p) {
    if (!p) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> param null", dwPort, szFunc);
        return VE_ERR_NULL;
    }
    if (p->m_nBitrate < 1 || p->m_nBitrate > 100000 || p->m_nFrameRate < 1 || p->m_nFrameRate > 60 ||
        p->m_nWidth < 1 || p->m_nWidth > 4096 || p->m_nHeight < 1 || p->m_nHeight > 2160) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> param error: bit: %d; rate: %d; %d*%d", dwPort, szFunc,
                     p->m_nBitrate, p->m_nFrameRate, p->m_nWidth, p->m_nHeight);
        return VE_ERR_PARAM;
    }
    if (p->m_nMediaType == VE_MEDIA_H264 && p->m_nProfile != 66 && p->m_nProfile != 77 && p->m_nProfile != 100) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> param error: type: %d; profile: %d; level:%d", dwPort, szFunc,
                     p->m_nMediaType, p->m_nProfile, p->m_nLevel);
        return VE_ERR_PROFILE;
    }
    return 0;
}

// ------------------------------------------------------------------ calls from the exports

int CVEStream::Create() {
    // Allowed only from CLOSED. It hands CREATING to the thread, which runs ResetPort and
    // EncodeInit and then moves to CREATED or back to CLOSED. On failure the thread's error code
    // is returned; if the thread never answers, VE_ERR_TIMEOUT is returned.
    static constexpr const char* kFn = "CVEStream::Create";
    {
        CAutoLock lock(&m_cs);
        if (m_nStatus != VE_STATE_CLOSED) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> status:%d not valid", m_dwPort, kFn, m_nStatus);
            return VE_ERR_STATE;
        }
        m_nLastError = 0;
        m_nStatus = VE_STATE_CREATING;
    }
    if (WaitStatus(VE_STATE_CREATED) == 0) return 0;
    CAutoLock lock(&m_cs);
    NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> wait status:%d fail: %d", m_dwPort, kFn, m_nStatus, m_nLastError);
    return m_nLastError ? m_nLastError : VE_ERR_TIMEOUT;
}

// Accepted in CREATED or START, but pictures are encoded only in START with an encoder; otherwise
// they are silently dropped with 0. Each accepted picture is paced, surface pictures are copied
// out as NV12, and the result is written to the encoder. A successful write advances the pacer and
// wakes the thread.
int CVEStream::InputVideoData(TVERawFrame* pFrame) {
    static constexpr const char* kFn = "CVEStream::InputVideoData";
    CMfxDecFuncLock guard(&m_cs);
    if (!InState(kFn, VE_STATE_CREATED, VE_STATE_START)) return VE_ERR_STATE;
    if (!pFrame) return VE_ERR_NULL;
    if (m_nStatus != VE_STATE_START || !m_pEncoder) {
        NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> not started or not encode", m_dwPort, kFn);
        return 0;
    }
    // Pictures beyond the rate the port was opened with are dropped.
    TVERawFrame tFrame = *pFrame;
    // A picture the pacer rejects is only validated, and the result of that check is returned. An
    // accepted picture carries the pacer's slot time as its time stamp.
    if (!m_cPacer.Due(pFrame->m_dwTimeStamp, m_tRequested.m_nFrameRate, &tFrame.m_dwTimeStamp))
        return m_pEncoder->CheckPicture(tFrame, kFn);
    // A decoder's surface picture goes on as the NV12 picture it holds.
    if (tFrame.m_nFrameType == VE_FRAME_HWSURFACE) {
        if (const int c = m_pEncoder->CheckPicture(tFrame, kFn)) return c;
        const u32 w = static_cast<u32>(tFrame.m_nWidth), h = static_cast<u32>(tFrame.m_nHeight);
        m_abySurfacePicture.resize(VePictureBytes(tFrame.m_nWidth, tFrame.m_nHeight));
        // (w | h) & 1 is nonzero when either size is odd. Such pictures are rejected before any
        // copy is attempted.
        if ((w | h) & 1 ||
            VxSurfaceCopyNV12(reinterpret_cast<const TDecDirectSurface*>(tFrame.m_pData), w, h, m_abySurfacePicture.data())) {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> surface picture %dx%d not mapped", m_dwPort, kFn,
                         tFrame.m_nWidth, tFrame.m_nHeight);
            return VE_ERR_PARAM;
        }
        tFrame.m_pData = m_abySurfacePicture.data();
        tFrame.m_dwLength = static_cast<u32>(m_abySurfacePicture.size());
        tFrame.m_nFrameType = VE_FRAME_NV12;
    }
    const int r = m_pEncoder->VideoFrameWrite(tFrame, m_tRequested);
    if (r == 0) m_cPacer.Take();
    // When hardware turns out not to support the picture, hardware is forbidden and the encoder
    // destroyed. The next START turn's EncodeInit then creates a software encoder. This picture is
    // lost, and its error is returned.
    if (r == VE_ERR_HW_UNSUPPORTED && m_bHwPermit && m_pEncoder->Kind() == CVxBaseEnc::KIND_HARD) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVeTag, "[%d]<%s> Don't support hw encode,change to software encode ", m_dwPort,
                     kFn);
        m_bHwPermit = false;
        // The thread encodes without the port's lock: wait until it is out of the encoder.
        while (m_bEncoding) SleepMs(1);
        m_pEncoder.reset();
    }
    if (r == 0) WakeForPicture();
    // The dump receives the paced, possibly converted picture whatever the write returned, and
    // closes once the requested count is used up.
    if (m_pYuvFile) {
        std::fwrite(tFrame.m_pData, 1, tFrame.m_dwLength, m_pYuvFile.get());
        std::fflush(m_pYuvFile.get());
        if (--m_nYuvLeft <= 0) m_pYuvFile.reset();
    }
    return r;
}

// Works in units of time stamp times frame rate, which sets one picture slot to FRAME units.
// m_llNow follows the stamps through signed 32-bit differences, so a wrap of the stamp counts as a
// small forward step. A first call or a new rate restarts both positions. A picture more than half
// a slot early is dropped; otherwise its stamp moves forward to its due slot. For example, at now
// = due - FRAME/4 the slot is dwTs + (FRAME/4)/nFps, and at now = due - FRAME the picture is
// dropped. A rate of zero or less passes every picture unchanged.
bool CVEFramePacer::Due(u32 dwTs, int nFps, u32* pSlot) {
    *pSlot = dwTs;
    if (nFps <= 0) return true;
    if (!m_bStarted || nFps != m_nFps) {
        m_bStarted = true;
        m_nFps = nFps;
        m_llNow = static_cast<i64>(dwTs) * nFps;
        m_llDue = m_llNow;
    } else {
        m_llNow += static_cast<i64>(static_cast<i32>(dwTs - m_dwLast)) * nFps;
    }
    m_dwLast = dwTs;
    // Time stamps that went back by more than two frames: a new source.
    if (m_llNow < m_llDue - 2 * FRAME) m_llDue = m_llNow;
    // A picture at or past its slot takes its own time as the slot: pictures
    // slower than the rate pass unchanged.
    if (m_llNow >= m_llDue) m_llDue = m_llNow;
    if (m_llNow + FRAME / 2 < m_llDue) return false;
    *pSlot = dwTs + static_cast<u32>((m_llDue - m_llNow) / nFps);
    return true;
}

// Called only after the encoder took a picture, so rejected writes do not use up a slot.
void CVEFramePacer::Take() {
    m_llDue += FRAME;
}

// The flag is set under m_csWake, so a wake arriving between two encode attempts is not lost.
void CVEStream::WakeForPicture() {
    {
        std::lock_guard<std::mutex> g(m_csWake);
        m_bPictureQueued = true;
    }
    m_cvWake.notify_one();
}

// Returns when a picture was queued or after nMaxMs, and clears the flag either way.
void CVEStream::WaitForPicture(int nMaxMs) {
    std::unique_lock<std::mutex> g(m_csWake);
    m_cvWake.wait_for(g, std::chrono::milliseconds(nMaxMs), [this] { return m_bPictureQueued; });
    m_bPictureQueued = false;
}

// Reads m_nStatus without locking; every caller here already holds m_cs.
bool CVEStream::InState(const char* szFn, int nState, int nOther) {
    if (m_nStatus == nState || m_nStatus == nOther) return true;
    NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> create status:%d fail", m_dwPort, szFn, m_nStatus);
    return false;
}

// Allowed only in CREATED, when the thread is not encoding and cannot be calling the callback.
int CVEStream::SetEncodeCallback(PFN_VXVE_EncodeCallback pfn, void* pContext) {
    CAutoLock lock(&m_cs);
    if (!InState("CVEStream::SetEncodeCallback", VE_STATE_CREATED)) return VE_ERR_STATE;
    m_pfnEncode = pfn;
    m_pEncodeCtx = pContext;
    return 0;
}

int CVEStream::SetEncodeObserver(PFN_VXVE_EncodeObserver pfn) {
    CAutoLock lock(&m_cs);
    if (!InState("CVEStream::SetEncodeObserver", VE_STATE_CREATED)) return VE_ERR_STATE;
    m_pfnObserver = pfn;
    return 0;
}

// Checks the parameters before any lock is taken. ChangeState then stores them, resets the pacer
// and waits for START. On the thread, a failing start retries on later turns until
// m_nStartAttempts runs out and the state falls back to CREATED. This wait then times out and
// returns the thread's error.
int CVEStream::StartEncode(TVEEncParam* pParam) {
    static constexpr const char* kFn = "CVEStream::StartEncode";
    if (int r = EncParamCmp(m_dwPort, kFn, pParam)) return r;
    LogParam(kFn, *pParam);
    return ChangeState(kFn, VE_STATE_CREATED, VE_STATE_STARTING, VE_STATE_START, true, pParam);
}

// Shared pattern for every state request. It checks the source state, sets the transition state
// under m_cs, then waits up to kWaitMs for the target. When bLastError is set, m_nLastError is
// cleared first and, on timeout, returned in place of VE_ERR_TIMEOUT when it is nonzero.
int CVEStream::ChangeState(const char* szFn, int nFrom, int nSet, int nWait, bool bLastError,
                            const TVEEncParam* pRequested) {
    {
        CAutoLock lock(&m_cs);
        if (m_nStatus != nFrom) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> status:%d fail", m_dwPort, szFn, m_nStatus);
            return VE_ERR_STATE;
        }
        if (pRequested) {
            m_tRequested = *pRequested;
            m_cPacer.Reset();
        }
        if (bLastError) m_nLastError = 0;
        m_nStatus = nSet;
    }
    if (WaitStatus(nWait) == 0) return 0;
    CAutoLock lock(&m_cs);
    if (!bLastError) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> wait status:%d fail", m_dwPort, szFn, m_nStatus);
        return VE_ERR_TIMEOUT;
    }
    NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> wait status:%d fail:%d", m_dwPort, szFn, m_nStatus, m_nLastError);
    return m_nLastError ? m_nLastError : VE_ERR_TIMEOUT;
}

int CVEStream::StopEncode() {
    return ChangeState("CVEStream::StopEncode", VE_STATE_START, VE_STATE_STOPPING, VE_STATE_CREATED, false);
}

int CVEStream::ResetDevice() {
    return ChangeState("CVEStream::ResetDevice", VE_STATE_START, VE_STATE_RESETTING, VE_STATE_START, true);
}

int CVEStream::Close() {
    return ChangeState("CVEStream::Close", VE_STATE_CREATED, VE_STATE_CLOSING, VE_STATE_CLOSED, false);
}

int CVEStream::EnableMD5(int bEnable) {
    static constexpr const char* kFn = "CVEStream::EnableMD5";
    CAutoLock lock(&m_cs);
    if (!InState(kFn, VE_STATE_CREATED)) return VE_ERR_STATE;
    if (!m_bMD5Created) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> md5 state false", m_dwPort, kFn);
        return VE_ERR_DLL_NOT_LOADED;
    }
    m_bMD5 = bEnable != 0;
    return 0;
}

// Forwards the request when an encoder exists and returns 0 whatever the encoder answers.
int CVEStream::ForceKeyFrame() {
    static constexpr const char* kFn = "CVEStream::ForceKeyFrame";
    CMfxDecFuncLock guard(&m_cs);
    if (!InState(kFn, VE_STATE_CREATED, VE_STATE_START)) return VE_ERR_STATE;
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s>VXVE_ForceKeyFrame %p\n", m_dwPort, kFn,
                 static_cast<void*>(m_pEncoder.get()));
    if (m_pEncoder) m_pEncoder->ForceKeyFrame();
    return 0;
}

// Replaces the requested parameters while running. Each later VideoFrameWrite carries them, and
// the software encoder reconfigures when they differ from the applied set. The pacer is not reset
// here; Due restarts itself when the rate changes.
int CVEStream::SetEncParam(const TVEEncParam& tParam) {
    static constexpr const char* kFn = "CVEStream::SetEncParam";
    LogParam(kFn, tParam);
    CAutoLock lock(&m_cs);
    if (m_nStatus != VE_STATE_CREATED && m_nStatus != VE_STATE_START) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> status:%d fail", m_dwPort, kFn, m_nStatus);
        return VE_ERR_STATE;
    }
    if (int r = EncParamCmp(m_dwPort, kFn, &tParam)) return r;
    m_tRequested = tParam;
    return 0;
}

// Mode 1 asks for hardware and allows it again after an earlier fallback; any other value asks for
// software. The change takes effect at the next EncodeInit.
int CVEStream::EnableHwAcceleration(int nMode) {
    static constexpr const char* kFn = "CVEStream::EnableHwAcceleration";
    CAutoLock lock(&m_cs);
    NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s>hw:%d, state: %d, type: %d", m_dwPort, kFn, nMode, m_nStatus,
                 m_pEncoder ? m_pEncoder->Kind() : -1);
    if (!InState(kFn, VE_STATE_CREATED)) return VE_ERR_STATE;
    m_bHwWish = nMode == 1;
    if (m_bHwWish) m_bHwPermit = true;
    return 0;
}

// The font path is copied into the port's own buffer, so the caller's string need not outlive the
// call. A path whose length is not below the buffer size, leaving no room for the terminator, is
// refused. m_cs is taken before m_csOsd.
int CVEStream::SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig) {
    static constexpr const char* kFn = "CVEStream::SetOsdParamEx";
    CAutoLock lock(&m_cs);
    if (m_nStatus != VE_STATE_CREATED && m_nStatus != VE_STATE_START) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> status:%d fail", m_dwPort, kFn, m_nStatus);
        return VE_ERR_STATE;
    }
    if (!pConfig) return VE_ERR_NULL;
    if (pConfig->m_pszFontPath && std::strlen(pConfig->m_pszFontPath) >= sizeof m_szFontPath) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> font path too long", m_dwPort, kFn);
        return VE_ERR_QUEUE_FULL;
    }
    std::lock_guard osd(m_csOsd);
    m_tOsd = *pConfig;
    if (pConfig->m_pszFontPath) {
        std::strcpy(m_szFontPath, pConfig->m_pszFontPath);
        m_tOsd.m_pszFontPath = m_szFontPath;
    }
    m_bOsdChanged = true;
    return 0;
}

// Returns a copy whose font path points into the caller's buffer, so it stays valid after m_csOsd
// is released even if SetOsdParamEx runs again.
VX_OSD_MODECONFIG CVEStream::OsdConfig(char (&szFont)[512]) {
    std::lock_guard osd(m_csOsd);
    VX_OSD_MODECONFIG c = m_tOsd;
    if (c.m_pszFontPath) {
        std::memcpy(szFont, m_szFontPath, sizeof szFont);
        c.m_pszFontPath = szFont;
    }
    return c;
}

int CVEStream::SetRunTimeInfoCallBack(PFN_VXVE_RunTimeInfoCallback pfn, void* pContext) {
    std::lock_guard lk(m_csCb);
    m_pfnRunTime = pfn;
    m_pRunTimeCtx = pContext;
    return 0;
}

// The callback and its context are copied under m_csCb and called outside it, so the callback runs
// without that lock held.
void CVEStream::RunTimeInfo(u32 dwKind, u32 dwFrameNum, int nErr) {
    PFN_VXVE_RunTimeInfoCallback pfn = nullptr;
    void* ctx = nullptr;
    {
        std::lock_guard lk(m_csCb);
        pfn = m_pfnRunTime;
        ctx = m_pRunTimeCtx;
    }
    if (!pfn) return;
    TVERunTimeInfo info{};
    info.m_dwKind = dwKind;
    info.m_dwFrameNum = dwFrameNum;
    info.m_dwError = static_cast<u32>(nErr);
    pfn(m_dwPort, &info, ctx);
}

// A null path stops the dump. Otherwise an already open file is kept and only the count is
// replaced; a count below 1 becomes 1.
int CVEStream::SaveYuv(const char* szPath, int nCount) {
    CAutoLock lock(&m_cs);
    if (!szPath) {
        m_pYuvFile.reset();
        m_nYuvLeft = 0;
        return 0;
    }
    if (!m_pYuvFile) {
        m_pYuvFile.reset(std::fopen(szPath, "wb"));
        if (!m_pYuvFile) return -1;
    }
    m_nYuvLeft = nCount < 1 ? 1 : nCount;
    return 0;
}

// Opens the stream, "path.txt" for lengths and "path.info" for codec and size. Only files not
// already open are opened. Returns -1 if any is still missing, but keeps those that opened.
int CVEStream::SaveBit(const char* szPath) {
    std::lock_guard lk(m_csDump);
    if (!szPath) {
        m_pBitFile.reset();
        m_pLenFile.reset();
        m_pInfoFile.reset();
        return 0;
    }
    const std::string path = szPath;
    if (!m_pBitFile) m_pBitFile.reset(std::fopen(path.c_str(), "wb"));
    if (!m_pLenFile) m_pLenFile.reset(std::fopen((path + ".txt").c_str(), "wb"));
    if (!m_pInfoFile) m_pInfoFile.reset(std::fopen((path + ".info").c_str(), "wb"));
    return m_pBitFile && m_pLenFile && m_pInfoFile ? 0 : -1;
}

// ------------------------------------------------------------------ the port's thread

int CVEStream::EncodeInit() {
    // Runs on the thread under m_cs, including every START turn. It drops the encoder when its
    // kind no longer matches: hardware while software is wanted, or software while hardware is
    // wanted and allowed. Only VE_ERR_NO_HW from hardware creation falls back to software; other
    // errors are returned as they are. Each new encoder gets this port's callback.
    if (m_pEncoder) {
        const bool hw = m_pEncoder->Kind() == CVxBaseEnc::KIND_HARD;
        if ((hw && !m_bHwWish) || (!hw && m_bHwWish && m_bHwPermit)) m_pEncoder.reset();
    }
    if (m_pEncoder) return 0;
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> CreateInstance type:%d", m_dwPort, kInit, m_bHwWish ? 1 : 0);
    int r = 0;
    if (m_bHwWish && m_bHwPermit) {
        r = CVxBaseEnc::CreateEncoder(this, true, &m_pEncoder);
        if (r == VE_ERR_NO_HW) {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> create encode type %d, fail %d", m_dwPort, kInit, 1, r);
            m_bHwPermit = false;
            r = CVxBaseEnc::CreateEncoder(this, false, &m_pEncoder);
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> recreate soft encode,ret:%d", m_dwPort, kInit, r);
        }
    } else {
        r = CVxBaseEnc::CreateEncoder(this, false, &m_pEncoder);
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> create soft encode,ret:%d", m_dwPort, kInit, r);
    }
    if (m_pEncoder) m_pEncoder->SetCallback(&CVEStream::EncodeCB, this);
    return r;
}

// Each turn locks m_cs, acts on the current state, and unlocks exactly once in every case.
void CVEStream::ThreadLoop() {
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "VD:%p,in codec thread ", static_cast<void*>(this));
    while (m_bRunning) {
        m_cs.Lock();
        switch (m_nStatus) {
        case VE_STATE_CREATING: {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> creating, status:%d", m_dwPort, kLoop, m_nStatus);
            ResetPort();
            const int r = EncodeInit();
            m_nStatus = r == 0 ? VE_STATE_CREATED : VE_STATE_CLOSED;
            m_nLastError = r;
            NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> CREATED status:%d,ret:%d", m_dwPort, kLoop, m_nStatus, r);
            m_cs.Unlock();
            break;
        }
        case VE_STATE_STARTING: {
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> starting, status:%d", m_dwPort, kLoop, m_nStatus);
            int r = EncodeInit();
            // An init failure is only logged here; the start attempt continues below with that
            // error.
            if (r) NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>  encode init failed", m_dwPort, kLoop);
            if (m_pEncoder) {
                const int k = m_pEncoder->ForceKeyFrame();
                NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> start status need a key frame ret: %d", m_dwPort, kLoop,
                             k);
                r = m_pEncoder->SetParam(m_tRequested);
            }
            if (r == 0 && m_pEncoder) {
                m_bStarted = true;
                m_nStatus = VE_STATE_START;
                // The attempt counter is refilled after a success, and also after a failure that
                // uses it up.
                m_nStartAttempts = 3;
                NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> START status.status:%d", m_dwPort, kLoop, m_nStatus);
            } else {
                // If no encoder exists, a zero result is still turned into an error.
                if (r == 0) r = VE_ERR_NO_SOFT;
                // Hardware that fails to start is forbidden and dropped, so the next attempt
                // creates a software encoder.
                if (m_pEncoder && m_pEncoder->Kind() == CVxBaseEnc::KIND_HARD && m_bHwPermit) {
                    m_bHwPermit = false;
                    m_pEncoder.reset();
                }
                const TVEEncParam& p = m_tRequested;
                NexoPrintLog(NEXO_LOG_ERROR, kVeTag,
                             "[%d]<%s> encode SetParam fail %d; rate: %d; bitrate: %d; %d*%d;key:%d; level:%d-%d: B: "
                             "%d; type:%d; md5:%d",
                             m_dwPort, kLoop, r, p.m_nFrameRate, p.m_nBitrate, p.m_nWidth, p.m_nHeight,
                             p.m_nKeyInterval, p.m_nProfile, p.m_nLevel, p.m_nBFrameFlags, p.m_nMediaType, p.m_nMD5);
                if (--m_nStartAttempts <= 0) {
                    m_nStatus = VE_STATE_CREATED;
                    m_nLastError = r;
                    m_nStartAttempts = 3;
                    NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> START status.status fail:%d", m_dwPort, kLoop, r);
                }
            }
            m_cs.Unlock();
            break;
        }
        // The lock is released and taken again around EncodeInit. m_bEncoding is set under it and
        // cleared after EncodeFrame, which runs unlocked; InputVideoData waits on this flag before
        // destroying the encoder. An empty ring waits up to 10 ms for a picture, and any other
        // result sleeps 1 ms.
        case VE_STATE_START: {
            m_cs.Unlock();
            int r = 0;
            CVxBaseEnc* enc = nullptr;
            {
                CAutoLock lock(&m_cs);
                // Only the states this thread handles can leave START.
                r = EncodeInit();
                enc = m_pEncoder.get();
                m_bEncoding = enc != nullptr;
            }
            if (enc) r = enc->EncodeFrame();
            m_bEncoding = false;
            if (r == VE_ERR_NO_DATA)
                WaitForPicture(10);
            else
                SleepMs(1);
            break;
        }
        // Stopping keeps the encoder but empties its buffers and clears the statistics.
        case VE_STATE_STOPPING:
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> stoping, status:%d", m_dwPort, kLoop, m_nStatus);
            m_nStatus = VE_STATE_CREATED;
            ZeroStats();
            if (m_pEncoder) m_pEncoder->ResetBuffer();
            NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> STOP status.status:%d", m_dwPort, kLoop, m_nStatus);
            m_cs.Unlock();
            break;
        // Closing destroys the encoder, so the next Create builds a new one.
        case VE_STATE_CLOSING:
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> closing, status:%d", m_dwPort, kLoop, m_nStatus);
            m_pEncoder.reset();
            m_nStatus = VE_STATE_CLOSED;
            NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> CLOSED status.status:%d", m_dwPort, kLoop, m_nStatus);
            m_cs.Unlock();
            break;
        case VE_STATE_RESETTING:
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s> resetting, status:%d", m_dwPort, kLoop, m_nStatus);
            if (m_pEncoder) {
                m_pEncoder->ResetBuffer();
                // The encoder's reset result is stored as the port's last error.
                m_nLastError = m_pEncoder->ResetDevice();
            }
            m_nStatus = VE_STATE_START;
            NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s> RESET status.status:%d", m_dwPort, kLoop, m_nStatus);
            m_cs.Unlock();
            break;
        // Ends the loop from inside the thread, then reports EXITED to the waiting destructor.
        case VE_STATE_EXIT:
            NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]<%s>exit thread, status:%d", m_dwPort, kLoop, m_nStatus);
            m_nStatus = VE_STATE_EXITED;
            m_nLastError = 0;
            m_bRunning = false;
            m_cs.Unlock();
            break;
        // Idle states such as CREATED and CLOSED poll every millisecond.
        default:
            m_cs.Unlock();
            SleepMs(1);
            break;
        }
    }
    NexoPrintLog(NEXO_LOG_WARN, kVeTag, "VD:%p,in codec thread quit", static_cast<void*>(this));
}

// ------------------------------------------------------------------ encoded frames

u32 CVEStream::CountedBytes(const TVEEncFrame& f) {
    // An H.264 key frame's parameter sets are not counted: 512 bytes off.
    const bool h264Key = f.m_dwCodec == VE_CODEC_H264 && f.m_dwFrameKind == VE_KIND_KEY;
    // A 3000-byte H.264 key frame counts as 2488 bytes. Frames of 512 bytes or less count in full.
    return h264Key && f.m_dwLength > 512 ? f.m_dwLength - 512 : f.m_dwLength;
}

// x is ten times the rate, and the tenths digit rounds up only when it is above 5. For example, 61
// frames in 2034 ms gives x = 299, and the result is 29 + 1 = 30.
u32 CVEStream::FramesPerSecond(u32 dwFrames, u64 qwMs) {
    if (qwMs == 0) return 0;
    const u64 x = static_cast<u64>(dwFrames) * 10000 / qwMs;
    return static_cast<u8>(x / 10 + (x % 10 > 5 ? 1 : 0));
}

// Static trampoline for the encoder. The context is the port that EncodeInit registered.
int CVEStream::EncodeCB(TVEEncFrame* pFrame, void* pContext) {
    auto* port = static_cast<CVEStream*>(pContext);
    if (!port) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s> input param null", -1, "pEncodeCB");
        return VE_ERR_NULL;
    }
    return port->OnEncoded(pFrame);
}

// Runs on the port thread inside the encoder's callback. It updates the bitrate and frame-rate
// windows, calls the observer, adds an optional digest before passing the frame on, and then
// writes any open dumps.
int CVEStream::OnEncoded(TVEEncFrame* pFrame) {
    const u64 now = VeNowMs();
    // Bitrate window.
    if (m_qwBitStart == 0 && m_qwRateStart == 0) {
        m_qwBitStart = m_qwRateStart = now;
        m_qwBitBytes = 0;
    }
    ++m_dwBitFrames;
    m_qwBitBytes += CountedBytes(*pFrame);
    // The observer and the callback were set in CREATED, before this thread encoded.
    const PFN_VXVE_EncodeObserver observer = m_pfnObserver;
    // Every 50 frames the rate is recomputed from the bytes counted since the window started. For
    // example, 4,000,000 bytes over 8 s gives 32,000,000 / 8 / 1000 = 4000 kbps. After more than
    // 60 s the window restarts, and the last value is kept as the long-term rate.
    if (m_dwBitFrames % 50 == 0) {
        const u64 secs = (now - m_qwBitStart) / 1000;
        if (secs) {
            m_dwKbps = static_cast<u16>(static_cast<u32>(m_qwBitBytes * 8) / secs / 1000);
            if (secs > 60) {
                m_dwLongKbps = m_dwKbps;
                m_dwBitFrames = 0;
                m_qwBitBytes = 0;
                m_qwBitStart = now;
            }
        }
        if (observer) observer(m_dwPort, m_dwFps, m_dwKbps);
    }
    // Frame-rate window.
    ++m_dwRateFrames;
    // The frame-rate window closes after 2 s and restarts at this frame.
    if (now - m_qwRateStart >= 2000) {
        m_dwFps = FramesPerSecond(m_dwRateFrames, now - m_qwRateStart);
        NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]frame id %d, lost  %d recv %d", m_dwPort,
                     static_cast<int>(pFrame->m_dwCodec), 0, static_cast<int>(m_dwRateFrames));
        m_dwRateFrames = 0;
        m_qwRateStart = now;
        const int kind = m_pEncoder ? m_pEncoder->Kind() : 0;
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "[%d]encode fps:%d,enc bitrate: %d,codec type:%d.", m_dwPort,
                     static_cast<int>(m_dwFps), static_cast<int>(m_dwKbps), kind);
        if (observer) observer(m_dwPort, m_dwFps, m_dwKbps);
        m_nKindSeen = kind;
    }

    int result = 0;
    if (m_pfnEncode) {
        TVEMD5Info md5{};
        TVEMD5Info* pMd5 = nullptr;
        // The digest is passed to the callback even when computing it failed; that failure becomes
        // this call's result.
        if (m_bMD5) {
            m_tMD5.pbyData = pFrame->m_pData;
            if (int r = H264EncoderMD5(&m_tMD5, pFrame->m_dwLength)) {
                NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "[%d]<%s>H264EncoderMD5 fail: %d\n", m_dwPort, "pEncodeCB", r);
                result = r;
            }
            NexoPrintLog(NEXO_LOG_INFO, kVeTag, "[%d]<%s>MD5..done...\n", m_dwPort, "pEncodeCB");
            md5.m_pszDigest = m_tMD5.pszDigest;
            md5.m_dwLength = HASHMARK_DIGEST_CHARS;
            pMd5 = &md5;
        }
        m_pfnEncode(pFrame, pMd5, m_pEncodeCtx);
    }
    std::lock_guard lk(m_csDump);
    // Each file that could be opened is written, whatever became of the others.
    if (m_pBitFile) {
        std::fwrite(pFrame->m_pData, 1, pFrame->m_dwLength, m_pBitFile.get());
        std::fflush(m_pBitFile.get());
    }
    if (m_pLenFile) {
        std::fprintf(m_pLenFile.get(), "%d\n", static_cast<int>(pFrame->m_dwLength));
        std::fflush(m_pLenFile.get());
    }
    if (m_pInfoFile) {
        std::fprintf(m_pInfoFile.get(), "%d %d %d\n", static_cast<int>(pFrame->m_dwCodec), pFrame->m_wWidth,
                     pFrame->m_wHeight);
        std::fflush(m_pInfoFile.get());
    }
    return result;
}
