// The built-in back end: construction and destruction, the proxy table, the
// stream life cycle, the play window, versions and the status block.
#include "devproxy.h"

#include <cstring>

#include "audcap/vxaudiocapture.h"
#include "auddec/vxaudiodecode.h"
#include "audenc/vxaudioencode.h"
#include "audplay/vxaudioplay.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"
#include "vxplay/vxvideoplay.h"
#include "zep/zeplog.h"

namespace {

constexpr const char* kSource = "CVXDevProxy";

// The process-wide table of living proxies. Construction and destruction of
// ports run on several host threads, so the table has a lock of its own.
struct TProxyTable {
    std::mutex cs;  // guards both fields
    // One slot per living proxy, nullptr when free; a proxy takes the first free slot, searching
    // from the front.
    std::array<CVXDevProxy*, CVXDevProxy::kTableSize> ap{};
    i32 nCount = 0;
};
// The table is built once, on the first call; C++ runs that construction only once even when
// several threads call at the same time.
TProxyTable& ProxyTable() {
    static TProxyTable t;
    return t;
}

}  // namespace

// Stores the code as the last error, logs the function name and line, and yields 0, so return
// PROXY_FAIL(n) fails a BOOL32 call in one step.
#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

BOOL32 CVXDevProxy::Fail(u32 dwCode, const char* szOp, int nLine) {
    m_dwLastError = dwCode;
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> Error: %d,\t%s\t%d\n", m_nPort, szOp, static_cast<int>(dwCode),
                 kSource, nLine);
    return 0;
}

// Registers the proxy in the table, then creates the video player, video decoder, audio decoder
// and audio player ports. A creation that fails is logged and its port set to -1, and construction
// goes on, so later calls test each port for -1.
CVXDevProxy::CVXDevProxy(i32 nDecodeType)
    : m_nDecodeType(nDecodeType), m_nSavedDecodeType(nDecodeType), m_pVideoReEncode(std::make_unique<CVideoReEncode>()) {
    m_pAudReEncode1 = MakeAudReEncode();
    m_pAudReEncode2 = MakeAudReEncode();
    {
        TProxyTable& t = ProxyTable();
        std::lock_guard lk(t.cs);
        // When every slot is taken, the loop ends without a slot and the proxy lives on
        // unregistered, with the count unchanged.
        for (auto& slot : t.ap) {
            if (slot) continue;
            slot = this;
            ++t.nCount;
            break;
        }
    }
    int r = VXVP_Create(&m_nVpPort);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> VXVP_Create error %d; port:%d", "CVXDevProxy", r, m_nPort);
        m_nVpPort = -1;
    }
    r = VXVD_Create(&m_nVdPort, m_nDecodeType);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> VXVD_Create error %d; port:%d", "CVXDevProxy", r, m_nPort);
        m_nVdPort = -1;
    }
    // The audio decoder is created only when its manager has started; otherwise the not-started
    // code is logged and the port is set to -1.
    r = ADMgrIsStarted() ? ADMgrCreate(&m_nAdPort) : VXAD_ERR_NOT_STARTED;
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> VXAD_Creat error %d; port:%d", "CVXDevProxy", r, m_nPort);
        m_nAdPort = -1;
    }
    m_dwStatusStartMs = plat::TickCount32();
    m_qwStatusTime = StatusNow();
    if (APIsStarted()) {
        for (i32& ap : m_anApPort) {
            if (APMgrCreate(&ap) != 0) ap = -1;
        }
    }
    // ResetChannel runs after the ports exist, because it clears callbacks only on player and
    // decoder ports that are not -1.
    ResetChannel();
}

// Tears down in order: the stream or file, the recordings, the file reader, the audio decoder, the
// video decoder's stream, the video player, the table slot, the capture audio, and then each audio
// player.
CVXDevProxy::~CVXDevProxy() {
    if (m_bFileMode)
        StopFile();
    else
        StopStream();
    // A live recording still running is finished, and so is a writer that
    // StartLocalRecord opened.
    if (m_tFileRecord.Recording()) m_tFileRecord.Uninit();
    {
        std::lock_guard lk(m_csRec);
        if (m_pRecWriter) {
            m_pRecWriter->EndWriting();
            m_pRecWriter->Close();
            m_pRecWriter.reset();
        }
    }
    if (m_pcAsfReader) m_pcAsfReader->Close();
    m_pcAsfReader.reset();
    if (m_nAdPort != -1 && ADMgrIsStarted()) ADMgrDelete(m_nAdPort);
    m_nAdPort = -1;
    if (m_nVdPort != -1) {
        CVDStream* pStream = nullptr;
        // The decoder port is released through the stream object that VXVD_GetStream hands back,
        // not by a delete call on the port.
        if (VXVD_GetStream(m_nVdPort, &pStream) == 0 && pStream) pStream->Delete();
        m_nVdPort = -1;
    }
    if (m_nVpPort != -1) VXVP_Delete(m_nVpPort);
    m_nVpPort = -1;
    {
        TProxyTable& t = ProxyTable();
        std::lock_guard lk(t.cs);
        for (auto& slot : t.ap) {
            if (slot != this) continue;
            slot = nullptr;
            --t.nCount;
            break;
        }
    }
    CloseCatureAudio();
    for (i32 i = 0; i < kApNum; ++i) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]start delete ap %d", m_nPort, i);
        i32& ap = m_anApPort[static_cast<size_t>(i)];
        if (ap != -1 && APIsStarted()) APMgrDelete(ap);
        ap = -1;
    }
    // The re-encoders, the mixer loop buffer and the locks go with the members.
}

// Runs fn while the table lock is held, so fn sees the slots unchanged; because std::mutex does
// not recurse, fn must not construct or destroy a proxy or call LivingCount.
void CVXDevProxy::WithLivingProxies(const std::function<void(const TProxySlots&)>& fn) {
    TProxyTable& t = ProxyTable();
    std::lock_guard lk(t.cs);
    fn(t.ap);
}

i32 CVXDevProxy::LivingCount() {
    TProxyTable& t = ProxyTable();
    std::lock_guard lk(t.cs);
    return t.nCount;
}

// Returns the per-channel settings to their defaults; it runs at construction and at the end of a
// successful StopStream.
void CVXDevProxy::ResetChannel() {
    m_anColor = {64, 64, 64, 64};
    m_nStreamMode = 0;
    m_nAngle = 0;
    m_dwInputTries = 0;
    m_bUnRecoverErr = 0;
    m_bUnRecoverStopped = 0;
    m_nAudioInLine = m_nVideoInLine = m_nStreamInLine = 0;
    m_nOsdKind = 0;
    m_nApNum = 0;
    m_aszDevice = {};
    // The callbacks the player, the decoder and the re-encoder were given go with them.
    if (m_nVpPort != -1) SetDrawCallBack(nullptr, nullptr);
    m_tYuvCb.Set(nullptr, nullptr);
    if (m_nVdPort != -1) SwitchMemoryOutput(false);
    SetRawDataCallback(nullptr, nullptr);
    SetReEncodeCallback(nullptr, nullptr);
    m_nDecoderMode = 2;
    m_nFileAudioStreams = 0;
    // The re-encoder's reset ends a transcoded recording, and with it the
    // port's live recording.
    if (m_pVideoReEncode->Recording()) m_bLocalRecord = 0;
    m_pVideoReEncode->Reset();
}

// Sets up the stream cache for nTimeLen and nBufLen; a nonzero result from Init is kept as the
// last error and the call returns 0.
BOOL32 CVXDevProxy::CachedDataTime(i32 nTimeLen, i32 nBufLen) {
    const int r = m_tStreamCache.Init(static_cast<u32>(nTimeLen), static_cast<u32>(nBufLen));
    if (r != 0) {
        m_dwLastError = static_cast<u32>(r);
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "CacheLoopBuf init fail,ret:%d", r);
        return 0;
    }
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "init CacheLoopBuf");
    return 1;
}

// Reads and then clears the last error, so a second call with no failure in between returns 0.
u32 CVXDevProxy::GetLastError() {
    const u32 r = m_dwLastError;
    m_dwLastError = 0;
    return r;
}

i32 CVXDevProxy::SetPort(i32 nPort) {
    m_nPort = nPort;
    m_pVideoReEncode->SetPort(nPort);
    return 0;
}

i32 CVXDevProxy::GetFileHeadLen() {
    NotSupported();
    return -1;
}

// Stores the type as both current and saved; OpenStream copies the saved one back into
// m_nDecodeType, so this choice is the type each new stream starts with.
BOOL32 CVXDevProxy::EnableHwAcceleration(BOOL32 nType) {
    // 0 software, 1 hardware with software fall-back, 2 hardware only.
    m_nDecodeType = nType;
    m_nSavedDecodeType = m_nDecodeType;
    return 1;
}

BOOL32 CVXDevProxy::OpenStream(void* /*pFileHead*/, u32 /*dwHeadLen*/, u32 dwBufSize) {
    m_nDecodeType = m_nSavedDecodeType;
    m_dwLastPacketSeq = 0;
    return CreateStream(dwBufSize);
}

// m_bOpen is set before the checks, so a failure further down leaves the port marked open, and a
// later call returns 0 with code 39 until StopStream clears the flag.
BOOL32 CVXDevProxy::CreateStream(u32 dwBufSize) {
    if (m_bOpen) {
        m_dwLastError = 39;
        return 0;
    }
    m_bOpen = 1;
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // A size outside kMinBufSize..kMaxBufSize is replaced by kDefaultBufSize rather than refused.
    if (dwBufSize < kMinBufSize || dwBufSize > kMaxBufSize) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]buf size error,using 3000*1024.", m_nPort);
        dwBufSize = kDefaultBufSize;
    }
    m_dwBufSize = dwBufSize;
    CVDStream* pStream = nullptr;
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    if (const int r = VXVD_SetRenderMode(m_nVdPort, 1); r != 0) return PROXY_FAIL(static_cast<u32>(r));
    m_nDecoderMode = 2;
    // A host that takes pictures with their frame record gets them straight
    // from the decoder, and the proxy shows nothing.
    if (m_tYuvExCb.IsSet()) {
        VXVD_SetDecCallBack(m_nVdPort, this);
        return 1;
    }
    VXVD_SetPDecCallBack(m_nVdPort, this);
    VXVD_SetRunTimeInfoCallBack(m_nVdPort, this);
    return 1;
}

BOOL32 CVXDevProxy::SetStreamMode(i32 nMode) {
    // The mode changes only while the port is stopped; during play the call fails with code 2.
    if (!m_bStop) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]already play", m_nPort);
        m_dwLastError = 2;
        return 0;
    }
    m_nStreamMode = nMode;
    return 1;
}

// Refuses file mode (code 15) and a port that is not open (code 39). Play, the reader and audio
// are stopped first; when stopping or closing the video decoder fails, the open flags stay set and
// the channel is not reset.
BOOL32 CVXDevProxy::StopStream() {
    if (m_bFileMode) return PROXY_FAIL(15);
    if (!m_bOpen) {
        m_dwLastError = 39;
        return 0;
    }
    PlayWndStop();
    CloseStreamReader();
    AudioResetBuf();
    if (m_bAudDecOpen) {
        const int r = ADMgrIsStarted() ? ADMgrCloseAudio(m_nAdPort) : VXAD_ERR_NOT_STARTED;
        if (r != 0) PROXY_FAIL(static_cast<u32>(r));
        m_bAudDecOpen = 0;
    }
    // The open state goes also without a decoder, so the port can be opened again.
    auto clearOpen = [this] {
        m_dwBufSize = 0;
        m_bVidDecOpen = 0;
        m_bPlayerOpen = 0;
        m_bOpen = 0;
        m_bWndSet = 0;
        m_hShowWnd = 0;
    };
    if (m_nVdPort == -1) {
        clearOpen();
        return PROXY_FAIL(32);
    }
    int r = VXVD_StopVideoDec(m_nVdPort);
    if (r == 0) r = VXVD_Close(m_nVdPort);
    if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    clearOpen();
    if (m_nVpPort != -1) VXVP_Close(m_nVpPort);
    ResetChannel();
    m_dwLastPacketSeq = 0;
    return 1;
}

// Needs an opened stream or file. A start while no window is set records hWnd; later starts keep
// that window until PlayWndStop clears m_bWndSet, and the next start then records anew.
BOOL32 CVXDevProxy::PlayWndStart(DUDOVO_HWND hWnd) {
    if (!m_bOpen) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]openfile or openstream not used", m_nPort);
        m_dwLastError = 2;
        return 0;
    }
    if (!m_bWndSet) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]playwndstart,start set hwnd:%p", m_nPort,
                     reinterpret_cast<void*>(hWnd));
        m_hPlayWnd = hWnd;
        m_hShowWnd = hWnd;
        m_bWndSet = 1;
    }
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]playwndstart,begin,hwnd:%p", m_nPort, reinterpret_cast<void*>(hWnd));
    // A second start on the recorded window ends fast or slow play.
    const bool bNormalSpeed = !(hWnd == m_hPlayWnd && m_nSpeed != 4);
    if (!m_bStop) {
        if (!bNormalSpeed) return SetPlaySpeed(4);
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]already play", m_nPort);
        return 1;
    }
    if (m_bVidDecOpen) {
        if (m_nVdPort == -1) return PROXY_FAIL(32);
        auto [pfnAlloc, pAllocUser] = m_tAllocCb.Get();
        // Each step runs only when the one before returned 0, and the first nonzero code is what
        // PROXY_FAIL records.
        int r = VXVD_SetAllocateMMCallback(m_nVdPort, pfnAlloc, pAllocUser);
        if (r == 0) r = VXVD_SetDecodeType(m_nVdPort, m_nDecodeType);
        if (r == 0) r = VXVD_ResetBuffer(m_nVdPort, 1);
        if (r == 0) r = VXVD_StartVideoDec(m_nVdPort);
        if (r == 0) r = ApplyOutputMode();
        if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    }
    if (m_bFileMode && !m_pcAsfReader) return PROXY_FAIL(2);
    m_qwPrevInputTs = 0;
    m_dwLastPacketSeq = 0;
    m_bStop = 0;
    m_nPlayState = 1;
    // The reader starts delivering at once: only now are its first frames
    // decoded rather than dropped.
    const BOOL32 bResult = m_bFileMode ? StartFileReader() : 1;
    return bNormalSpeed ? bResult : SetPlaySpeed(4);
}

// Stopping an already stopped port returns 1. A failed StopSound returns 0 before the video
// decoder is touched. Otherwise the decoder stops, the file reader stops too in file mode, and the
// EOS flag, play state and window flags are cleared.
BOOL32 CVXDevProxy::PlayWndStop() {
    if (m_bStop) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]already stop", m_nPort);
        return 1;
    }
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    if (!StopSound()) return 0;
    if (const int r = VXVD_StopVideoDec(m_nVdPort); r != 0) return PROXY_FAIL(static_cast<u32>(r));
    BOOL32 bResult = 1;
    if (m_bFileMode) {
        if (!m_pcAsfReader) return PROXY_FAIL(2);
        bResult = StopFileReader();
    }
    if (m_nVideoEosFlag) {
        m_nVideoEosFlag = 0;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "reset EOS Flag");
    }
    m_nPlayState = 0;
    m_bWndSet = 0;
    m_hShowWnd = 0;
    m_bStop = 1;
    return bResult;
}

namespace {
// Logs one module's version text got through its GetVersionEx export.
template <class Fn>
void LogVersionLine(const char* szFn, Fn&& getText) {
    // The first call, with a null buffer, asks for the length, which is kept within 0..1024 before
    // the second call fills the text; the 1025-byte array leaves room for the terminator at any
    // clamped length.
    char text[1025] = {};
    int len = 0;
    getText(nullptr, &len);
    len = len < 0 ? 0 : (len > 1024 ? 1024 : len);
    getText(text, &len);
    text[len < 0 ? 0 : (len > 1024 ? 1024 : len)] = '\0';
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "<%s> version: %s len:%d", szFn, text, len);
}
}  // namespace

// Writes the proxy's own version text and its length, then logs each module's version. The text is
// copied without a terminator, and only when both pointers are given, so szDst must have room for
// the text and the caller must terminate it.
i32 CVXDevProxy::GetVersionEx(char* szDst, i32* pnLen) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "ruruzavuri %x.%x.%x %d %d", 1, 2, 0, 4211, 4228);
    if (pnLen) *pnLen = n;
    if (szDst && pnLen) std::memcpy(szDst, text, static_cast<size_t>(n));
    LogVersionLine("VXAC_GetVersionEx", [](char* s, int* l) { return VXAC_GetVersionEx(s, l); });
    LogVersionLine("VXAE_GetVersionEx", [](char* s, int* l) { return VXAE_GetVersionEx(s, l); });
    LogVersionLine("VXAD_GetVersionEx", [](char* s, int* l) { return VXAD_GetVersionEx(s, l); });
    LogVersionLine("VXAP_GetVersionEx", [](char* s, int* l) { return VXAP_GetVersionEx(s, l); });
    // VXVD_GetVersionEx takes the length first and as u32, so this lambda adapts it to the (text,
    // int length) shape the other modules share.
    LogVersionLine("VXVD_GetVersionEx", [](char* s, int* l) {
        u32 len = l ? static_cast<u32>(*l) : 0;
        const int r = VXVD_GetVersionEx(&len, s);
        if (l) *l = static_cast<int>(len);
        return r;
    });
    LogVersionLine("VXVP_GetVersionEx", [](char* s, int* l) { return VXVP_GetVersionEx(s, l); });
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "<nexoplay> Single dynamic library\n");
    return 0;
}

// Prints the status block to the console and always returns 1; m_bMixer is read under m_csMixer,
// and the atomic flags are read through load.
BOOL32 CVXDevProxy::ShowDecoderStatus() {
    int nFrameType = 0;
    if (m_nVdPort != -1) VXVD_GetDecodeFrameType(m_nVdPort, &nFrameType);
    BOOL32 bMixer = 0;
    {
        std::lock_guard lk(m_csMixer);
        bMixer = m_bMixer;
    }
#define COLON "\xA3\xBA"
    ZepPrintf(TRUE, FALSE, "\n*************Decoder Status*************\n");
    ZepPrintf(TRUE, FALSE, "     Open or not" COLON "%d\n", m_bOpen);
    ZepPrintf(TRUE, FALSE, "     FileStream or not " COLON "%d\n", m_bFileMode);
    ZepPrintf(TRUE, FALSE, "     play state" COLON "%d(stop0;start1;pause2)\n", m_nPlayState);
    ZepPrintf(TRUE, FALSE, "     set play wnd or not" COLON "%d\n", m_bWndSet);
    ZepPrintf(TRUE, FALSE, "     VidDecOpen or not" COLON "%d\n", m_bVidDecOpen);
    ZepPrintf(TRUE, FALSE, "     play or not" COLON "%d\n", m_bStop);
    ZepPrintf(TRUE, FALSE, "     stream mode" COLON "%d(StreamMode_0;FileMode_1;CpaMode_2)\n", m_nStreamMode);
    ZepPrintf(TRUE, FALSE, "     decode type" COLON "%d(normal0;keyframe1;no2)\n", nFrameType);
    ZepPrintf(TRUE, FALSE, "     AudioMixer" COLON "%d\n", bMixer);
    ZepPrintf(TRUE, FALSE, "     aud cap id" COLON "%d\n", m_nAcPort.load());
    ZepPrintf(TRUE, FALSE, "     play speed" COLON "%d(div_8:1,div_4:2;div_2:3,1:4,2:5,4:6,8:7,16:8)\n", m_nSpeed);
    ZepPrintf(TRUE, FALSE, "     one by one ing" COLON "%d; oneback:%d\n", m_bOneByOne.load(), m_bOneBack.load());
    ZepPrintf(TRUE, FALSE, "     audio stream id" COLON "%d; audio stream num: %d\n", m_nAudioStream,
              m_nFileAudioStreams);
    // Only the first m_nApNum device names are printed; ResetChannel sets that count to 0.
    for (i32 i = 0; i < m_nApNum; ++i)
        ZepPrintf(TRUE, FALSE, "     GUID[%d]" COLON "%s\n", i, m_aszDevice[static_cast<size_t>(i)].data());
    ZepPrintf(TRUE, FALSE, "     angle" COLON "%d(0:0,90:90,180:180,270:270)\n", m_nAngle);
    ZepPrintf(TRUE, FALSE, "\n");
#undef COLON
    return 1;
}
