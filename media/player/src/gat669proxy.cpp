// The GA/T 669 proxy: its port numbers, creation and destruction, the port
// operations and the vendor's decode callback.
#include "gat669proxy.h"

#include <array>
#include <cstring>
#include <mutex>

#include "nexoplay/nexoplay.h"
#include "platform/module.h"
#include "portframe.h"
#include "submodules.h"
#include "zep/zeplog.h"

namespace {

// The GA/T 669 port table: an entry is taken while a proxy holds its number.
// Creation holds the lock for its whole search, load and initialisation.
struct TPortTable {
    std::mutex cs;
    // There is one flag per port number. An index is marked taken only after the library loaded
    // and GAT669_Init succeeded, and the destructor frees it.
    std::array<bool, GAT669_PORT_NUM> abTaken{};
};
TPortTable& PortTable() {
    static TPortTable t;
    return t;
}

const void* ThisModule() { return reinterpret_cast<const void*>(&DUDOVO_Startup); }

enum : u32 { ERR_BAD_ARG = 1, ERR_ORDER = 2 };

}  // namespace

// The table lock is held for the whole constructor, so two proxies created at once cannot pick the
// same free index. On any failure m_bCreated stays unset, no port is taken and m_nPort stays 0.
CGat669Proxy::CGat669Proxy(const char* szCompanyOrPath, void* hModule) {
    m_dwLastError = 0;
    m_nPort = 0;
    TPortTable& table = PortTable();
    std::lock_guard lock(table.cs);
    int nFree = -1;
    // The first free index wins, and the loop stops as soon as nFree is set.
    for (int i = 0; i < GAT669_PORT_NUM && nFree < 0; ++i)
        if (!table.abTaken[i]) nFree = i;
    if (nFree < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "gat669: all %d ports taken", GAT669_PORT_NUM);
        return;
    }
    // A path names the library itself; a company's library is looked for in
    // "gat669/<code>/" of this library's folder. The working directory is
    // never changed: a vendor library finds its neighbours through its own
    // run path.
    std::string path = szCompanyOrPath ? szCompanyOrPath : "";
    // A name without a slash is a company code. For example, "abc" becomes this module's folder
    // plus /gat669/abc/ plus the platform file name built from "gat669_abc.dll".
    if (!path.empty() && path.find('/') == std::string::npos)
        path = ModuleDirOf(ThisModule()) + "/gat669/" + path + "/" + plat::SharedObjectName("gat669_" + path + ".dll");
    void* hLoaded = nullptr;
    // An empty name fails even when hModule is given. With hModule, Load binds that module
    // directly and only checks the path for null.
    if (path.empty() || !m_cGat669.Load(path.c_str(), hModule, &hLoaded)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669: load dll:%s failed", nFree, path.c_str());
        return;
    }
    if (!m_cGat669.GAT669_Init || !m_cGat669.GAT669_Init()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669: init failed", nFree);
        // Unload only forgets the entry points. A caller-given hModule stays loaded, and hLoaded
        // is non-null only for a module that Load opened here.
        m_cGat669.Unload();
        // A library this proxy loaded for nothing goes again.
        if (hLoaded) plat::FreeModule(hLoaded);
        return;
    }
    // Speed starts at 4, inside the 0 to 8 range that Fast and Slow step through.
    m_nSpeed = 4;
    table.abTaken[nFree] = true;
    m_nPort = nFree;
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]gat669:found a gat669 port", m_nPort);
    m_bCreated = 1;
}

CGat669Proxy::~CGat669Proxy() {
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]gat669:start uninit", m_nPort);
    // A proxy whose creation failed took no port, so there is nothing to release.
    if (!m_bCreated) return;
    // A spool whose stream failed to open stops here too.
    StopPlayByFile();
    if (m_bStreamOpen) {
        // In single-step mode GAT669_Stop is skipped and only logged, but the stream is still
        // closed.
        if (InOneByOne()) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]gat669:in one by one state,must call DUDOVO_Pause to resume",
                         m_nPort);
        } else if (m_cGat669.GAT669_Stop) {
            m_cGat669.GAT669_Stop(m_nPort);
        }
        if (m_cGat669.GAT669_CloseStream) m_cGat669.GAT669_CloseStream(m_nPort);
    }
    if (m_bFileOpen && m_cGat669.GAT669_CloseFile) m_cGat669.GAT669_CloseFile(m_nPort);
    // The library is cleared and unbound before the port flag is freed below, so a new proxy can
    // take this index only after teardown.
    if (m_cGat669.GAT669_Clear) m_cGat669.GAT669_Clear();
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]gat669:start UnloadDecDll", m_nPort);
    m_cGat669.Unload();
    m_bStreamOpen = m_bFileOpen = 0;
    m_bCreated = 0;
    {
        TPortTable& table = PortTable();
        std::lock_guard lock(table.cs);
        table.abTaken[m_nPort] = false;
    }
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]gat669:free a gat669 port", m_nPort);
}

// Counts the port numbers held by live proxies, read under the table lock.
int CGat669Proxy::TakenPorts() {
    TPortTable& table = PortTable();
    std::lock_guard lock(table.cs);
    int n = 0;
    for (bool b : table.abTaken) n += b ? 1 : 0;
    return n;
}

// These three guards set ERR_ORDER for GetLastError when the stream or file they need is not open.
bool CGat669Proxy::NeedStreamOrFile() {
    if (m_bStreamOpen || m_bFileOpen) return true;
    m_dwLastError = ERR_ORDER;
    return false;
}

bool CGat669Proxy::NeedFile() {
    if (m_bFileOpen) return true;
    m_dwLastError = ERR_ORDER;
    return false;
}

bool CGat669Proxy::NeedStream() {
    if (m_bStreamOpen) return true;
    m_dwLastError = ERR_ORDER;
    return false;
}

bool CGat669Proxy::InOneByOne() { return m_cGat669.m_bOneByOne != 0; }

u32 CGat669Proxy::GetVersion() {
    return m_bCreated && m_cGat669.GAT669_GetSdkVersion ? m_cGat669.GAT669_GetSdkVersion() : 0;
}

i32 CGat669Proxy::GetFileHeadLen() {
    // This is never supported: the error becomes all ones and 0 is returned.
    m_dwLastError = static_cast<u32>(-1);
    return 0;
}

u32 CGat669Proxy::GetLastError() {
    // The proxy's own error is reported first and cleared on read, so a second call falls through
    // to the vendor's last error.
    if (m_dwLastError != 0) {
        const u32 dw = m_dwLastError;
        m_dwLastError = 0;
        return dw;
    }
    if (!m_cGat669.GAT669_GetLastError) return 0;
    char szText[100] = {};
    const int nCode = m_cGat669.GAT669_GetLastError(szText, 99);
    szText[99] = 0;
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]m_cGat669.GAT669_GetLastError():errcode=%d,errstr=%s\n", m_nPort,
                 nCode, szText);
    return static_cast<u32>(nCode);
}

BOOL32 CGat669Proxy::OpenStream(void* pFileHead, u32 dwHeadLen, u32 dwBufSize) {
    if (!m_bCreated) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669:not created", m_nPort);
        return 0;
    }
    // In file-play mode the spool starts before the vendor opens the stream.
    if (m_bPlayByFile) StartPlayByFile();
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]gat669:open stream,enter", m_nPort);
    if (!m_cGat669.GAT669_OpenStream) return 0;
    const int nRet = m_cGat669.GAT669_OpenStream(m_nPort, pFileHead, dwHeadLen, dwBufSize);
    // On failure the spool is stopped only if no stream was open before, so a failed reopen of an
    // open stream keeps the spool.
    if (nRet == 1)
        m_bStreamOpen = 1;
    else if (!m_bStreamOpen)
        StopPlayByFile();  // no stream: no reader either
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669:open stream ret:%d", m_nPort, nRet);
    return nRet;
}

BOOL32 CGat669Proxy::SetStreamMode(i32 nMode) {
    // Only modes 0 and 1 are accepted, and m_bPlayByFile follows the mode only when the vendor
    // accepts it.
    if (nMode != 0 && nMode != 1) {
        m_dwLastError = ERR_BAD_ARG;
        return 0;
    }
    if (!m_cGat669.GAT669_SetStreamOpenMode) return 0;
    const int nRet = m_cGat669.GAT669_SetStreamOpenMode(m_nPort, nMode);
    if (nRet == 1) m_bPlayByFile = static_cast<u8>(nMode);
    return nRet;
}

BOOL32 CGat669Proxy::StopStream() {
    if (!m_bStreamOpen) return 1;
    m_bStreamOpen = 0;
    m_bPlayByFile = 0;
    // This removes the OSD, forgets the window and stops the spool before the vendor stream
    // closes.
    ClearWndOsd();
    return m_cGat669.GAT669_CloseStream ? m_cGat669.GAT669_CloseStream(m_nPort) : 0;
}

BOOL32 CGat669Proxy::StartFile(const char* szFileName) {
    if (!m_bCreated) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]gat669:not created", m_nPort);
        return 0;
    }
    if (!m_cGat669.GAT669_OpenFile) return 0;
    const int nRet = m_cGat669.GAT669_OpenFile(m_nPort, szFileName);
    if (nRet == 1) m_bFileOpen = 1;
    return nRet;
}

BOOL32 CGat669Proxy::StopFile() {
    if (!m_bFileOpen) return 1;
    m_bFileOpen = 0;
    // As in StopStream, the OSD and window go before the vendor file closes.
    ClearWndOsd();
    return m_cGat669.GAT669_CloseFile ? m_cGat669.GAT669_CloseFile(m_nPort) : 0;
}

BOOL32 CGat669Proxy::PlayWndStart(DUDOVO_HWND hWnd) {
    if (!NeedStreamOrFile()) return 0;
    // This runs before GAT669_Play, so the OSD is removed or drawn while m_hPlayWnd still names
    // the old window.
    HandOverOsd(hWnd);
    if (!m_cGat669.GAT669_Play) return 0;
    const int nRet = m_cGat669.GAT669_Play(m_nPort, hWnd);
    // The window is recorded only on success; HandOverOsd and the OSD setters read it.
    if (nRet == 1) m_hPlayWnd = hWnd;
    return nRet;
}

BOOL32 CGat669Proxy::PlayWndStop() {
    if (!NeedStreamOrFile()) return 0;
    // A port in single-step mode must first leave it through SetPlayPause.
    if (InOneByOne()) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]gat669:in one by one state,must call DUDOVO_Pause to resume",
                     m_nPort);
        return 0;
    }
    return m_cGat669.GAT669_Stop ? m_cGat669.GAT669_Stop(m_nPort) : 0;
}

BOOL32 CGat669Proxy::SetPlayTime(i32 nTime) {
    if (!NeedFile()) return 0;
    // Milliseconds become whole seconds; for example, 2500 ms seeks to second 2.
    return m_cGat669.GAT669_SetReplayPos ? m_cGat669.GAT669_SetReplayPos(m_nPort, static_cast<unsigned>(nTime / 1000))
                                         : 0;
}

BOOL32 CGat669Proxy::SetPlayPos(float fRelativePos) {
    if (!NeedFile()) return 0;
    const unsigned dwTotal = m_cGat669.GAT669_GetRecordTime ? m_cGat669.GAT669_GetRecordTime(m_nPort) : 0;
    if (!m_cGat669.GAT669_SetReplayPos) return 0;
    // The target is a fraction of the record length in seconds: 0.25 of 120 s seeks to second 30.
    // Without GAT669_GetRecordTime the total is 0, so every seek goes to 0.
    return m_cGat669.GAT669_SetReplayPos(m_nPort, static_cast<unsigned>(static_cast<float>(dwTotal) * fRelativePos));
}

i32 CGat669Proxy::GetTotalFrameNum() {
    // A frame count is never available: with a file open it is not supported, and without one it
    // is an order error.
    m_dwLastError = m_bFileOpen ? u32{DEVPROXY_ERR_NOT_SUPPORTED} : u32{ERR_ORDER};
    return -1;
}

i32 CGat669Proxy::GetTotalTime() {
    if (!NeedFile()) return -1;
    // The record length in seconds is given in milliseconds; for example, 120 s gives 120000.
    return m_cGat669.GAT669_GetRecordTime ? static_cast<i32>(m_cGat669.GAT669_GetRecordTime(m_nPort) * 1000) : 0;
}

float CGat669Proxy::GetPlayPos() {
    if (!NeedFile()) return -1.0f;
    const unsigned dwTotal = m_cGat669.GAT669_GetRecordTime ? m_cGat669.GAT669_GetRecordTime(m_nPort) : 0;
    // A zero length would divide by zero, so 0 is returned and the vendor's error text is logged.
    if (dwTotal == 0) {
        ZepPrintf(1, 0, "CGat669Proxy.GetPlayPos nTotalTime is 0,error:%s\n", m_cGat669.GetErrorText().c_str());
        return 0.0f;
    }
    if (!m_cGat669.GAT669_GetReplayPos) return 0.0f;
    // For example, position 30 of a 120 s record gives 0.25.
    return static_cast<float>(m_cGat669.GAT669_GetReplayPos(m_nPort)) / static_cast<float>(dwTotal);
}

i32 CGat669Proxy::GetPlayTime() {
    if (!NeedStreamOrFile()) return -1;
    // The vendor's position in seconds is given in milliseconds, and unlike the file-only calls
    // this also works for streams.
    return m_cGat669.GAT669_GetReplayPos ? static_cast<i32>(m_cGat669.GAT669_GetReplayPos(m_nPort) * 1000) : 0;
}

i32 CGat669Proxy::GetSourceBufferRemain(i32 nBufKind) {
    // Only buffer kind 0 is asked of the vendor; any other kind reads 0.
    return nBufKind == 0 && m_cGat669.GAT669_GetBuffValue ? m_cGat669.GAT669_GetBuffValue(m_nPort, 0) : 0;
}

BOOL32 CGat669Proxy::StartLocalRecord(const char* szFileName) {
    return m_cGat669.GAT669_StartDataRecord ? m_cGat669.GAT669_StartDataRecord(m_nPort, szFileName) : 0;
}

BOOL32 CGat669Proxy::StartLocalRecordExt(const char* szFileName, i32, i32, i32, BOOL32, BOOL32) {
    return StartLocalRecord(szFileName);
}

BOOL32 CGat669Proxy::StopLocalRecord() {
    return m_cGat669.GAT669_StopDataRecord ? m_cGat669.GAT669_StopDataRecord(m_nPort) : 0;
}

BOOL32 CGat669Proxy::SetAudioVolume(i32 nVolume) {
    if (!NeedStreamOrFile()) return 0;
    return m_cGat669.GAT669_SetAudioVolume ? m_cGat669.GAT669_SetAudioVolume(m_nPort, nVolume) : 0;
}

BOOL32 CGat669Proxy::SaveSnapshot(const char* szFileName, i32 nPicType) {
    if (!NeedStreamOrFile()) return 0;
    return m_cGat669.GAT669_SnapShot ? m_cGat669.GAT669_SnapShot(m_nPort, szFileName, nPicType) : 0;
}

BOOL32 CGat669Proxy::SetPlaySpeed(i32 nSpeed) {
    // The unsigned cast turns negative speeds into huge values, so only 0 to 8 pass.
    if (static_cast<u32>(nSpeed) > 8) {
        m_dwLastError = ERR_BAD_ARG;
        return 0;
    }
    return m_cGat669.GAT669_ReplaySpeed ? m_cGat669.GAT669_ReplaySpeed(m_nPort, nSpeed) : 0;
}

BOOL32 CGat669Proxy::Fast() {
    if (m_nSpeed >= 8) {
        m_dwLastError = ERR_BAD_ARG;
        return 0;
    }
    // For example, from 4 this asks for speed 5. m_nSpeed keeps the new value whatever the vendor
    // returns.
    return SetPlaySpeed(++m_nSpeed);
}

BOOL32 CGat669Proxy::Slow() {
    if (m_nSpeed <= 0) {
        m_dwLastError = ERR_BAD_ARG;
        return 0;
    }
    // For example, from 4 this asks for speed 3; at 0, Slow fails with ERR_BAD_ARG.
    return SetPlaySpeed(--m_nSpeed);
}

BOOL32 CGat669Proxy::SetPlayPause(BOOL32 bPause) {
    if (!NeedStreamOrFile()) return 0;
    if (!m_cGat669.GAT669_Pause) return 0;
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d] enter GAT669_Pause,bPause:%d", m_nPort, bPause);
    // During single-stepping, this leaves that mode and returns 1 without passing bPause on.
    if (InOneByOne() && m_cGat669.GAT669_OneByOneEnd) {
        m_cGat669.GAT669_OneByOneEnd(m_nPort);
        m_cGat669.m_bOneByOne = 0;
        return 1;
    }
    return m_cGat669.GAT669_Pause(m_nPort, bPause);
}

BOOL32 CGat669Proxy::OneByOne() {
    if (!m_cGat669.GAT669_OneByOne || !m_cGat669.GAT669_OneByOneBegin) return 0;
    // Once in the mode, each call only steps one frame. The first call calls GAT669_Pause with 0,
    // begins single-step mode and steps once, and the flag is set only when both vendor calls
    // return 1.
    if (InOneByOne()) return m_cGat669.GAT669_OneByOne(m_nPort);
    if (m_cGat669.GAT669_Pause) m_cGat669.GAT669_Pause(m_nPort, 0);
    if (m_cGat669.GAT669_OneByOneBegin(m_nPort) != 1 || m_cGat669.GAT669_OneByOne(m_nPort) != 1) return 0;
    m_cGat669.m_bOneByOne = 1;
    return 1;
}

// pSlot selects which of the three callbacks changes. All three share one vendor registration,
// DecCallBack, with this proxy as user data.
BOOL32 CGat669Proxy::SetCallback(TCallback TCallbacks::*pSlot, PFN_DUDOVO_Callback pfn, void* pUser,
                                 bool bStoreAlways) {
    if (pfn) {
        if (!m_cGat669.GAT669_SetDecCallBack) return 0;
        const int nRet = m_cGat669.GAT669_SetDecCallBack(m_nPort, &CGat669Proxy::DecCallBack, this);
        // bStoreAlways keeps the slot even when the vendor refuses; only the PCM setter asks for
        // it.
        if (nRet == 1 || bStoreAlways) {
            std::lock_guard lock(m_csCallback);
            m_tCallbacks.*pSlot = TCallback{pfn, pUser};
        }
        return nRet;
    }
    // Removing a callback keeps the vendor registration while another slot still has a function,
    // and clears only this slot.
    bool bOthers = false;
    {
        std::lock_guard lock(m_csCallback);
        for (TCallback TCallbacks::*p : {&TCallbacks::tYUV, &TCallbacks::tDecInfo, &TCallbacks::tPCM})
            if (p != pSlot && (m_tCallbacks.*p).pfn) bOthers = true;
        if (bOthers) {
            // The vendor callback stays for the others.
            m_tCallbacks.*pSlot = TCallback{nullptr, pUser};
            return 1;
        }
    }
    if (!m_cGat669.GAT669_SetDecCallBack) return 0;
    // When the last callback goes, the vendor registration itself is dropped.
    const int nRet = m_cGat669.GAT669_SetDecCallBack(m_nPort, nullptr, nullptr);
    if (nRet == 1 || bStoreAlways) {
        std::lock_guard lock(m_csCallback);
        m_tCallbacks.*pSlot = TCallback{nullptr, pUser};
    }
    return nRet;
}

BOOL32 CGat669Proxy::SetYUVDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32) {
    return SetCallback(&TCallbacks::tYUV, pfn, pUser, false);
}

BOOL32 CGat669Proxy::SetDecInfoCallback(PFN_DUDOVO_Callback pfn, void* pUser) {
    return SetCallback(&TCallbacks::tDecInfo, pfn, pUser, false);
}

BOOL32 CGat669Proxy::SetPCMDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32) {
    return SetCallback(&TCallbacks::tPCM, pfn, pUser, true);
}

void CGat669Proxy::DecCallBack(int nPort, char* pBuf, int nSize, TGat669FrameInfo* pInfo, void* pUser) {
    if (!pInfo) return;
    // The meaning of v depends on the frame kind. For video, indexes 0 to 4 hold keyframe, rate,
    // width, height and timestamp; for audio, indexes 0 to 2 hold sample rate, bits and channels.
    const i32* v = pInfo->anValue;
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag,
                 "[%d]recv gat669 callback, buf:%p size:%u,type:%d video[keyframe:%d width:%d height:%d rate:%d "
                 "stamp:%d] audio[rate:%d bitwidth:%d chn:%d]",
                 nPort, static_cast<void*>(pBuf), static_cast<unsigned>(nSize), pInfo->nType, v[0], v[2], v[3], v[1],
                 v[4], v[0], v[1], v[2]);
    auto* self = static_cast<CGat669Proxy*>(pUser);
    if (!self) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]in gat669 proxy,nUser = NULL", nPort);
        return;
    }
    // A frame reported for a port other than this proxy's is dropped.
    if (self->m_nPort != nPort) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]in gat669 proxy,port error nport:%d", self->m_nPort, nPort);
        return;
    }
    // The slots are copied under the lock and the user callbacks run afterwards, so the lock is
    // not held while user code runs.
    TCallbacks cb;
    {
        std::lock_guard lock(self->m_csCallback);
        cb = self->m_tCallbacks;
    }
    __tVXFrameInfo f{};
    f.m_pData = reinterpret_cast<u8*>(pBuf);
    f.m_dwLength = static_cast<u32>(nSize);
    f.m_dwFrameId = 0;
    // Every frame type other than PCM is treated as video.
    if (pInfo->nType != GAT669_FRAME_PCM) {
        f.m_dwKind = 0;
        f.m_qwMediaTimeStamp = static_cast<u64>(static_cast<i64>(v[4]));
        f.video.m_wFrameRate = static_cast<u16>(v[1]);
        f.video.m_wWidth = static_cast<u16>(v[2]);
        f.video.m_wHeight = static_cast<u16>(v[3]);
        // ARGB maps to 102, YV12 to 100, and any other video type to 112.
        f.m_dwFrameType = pInfo->nType == GAT669_FRAME_ARGB ? 102 : pInfo->nType == GAT669_FRAME_YV12 ? 100 : 112;
        if (cb.tYUV.pfn) reinterpret_cast<PFN_Gat669PortFrame>(cb.tYUV.pfn)(nPort, &f, cb.tYUV.pUser);
        // The decode-info callback gets a copy of the video description with no data pointer and
        // zero length.
        if (cb.tDecInfo.pfn) {
            __tVXFrameInfo info = f;
            info.m_pData = nullptr;
            info.m_dwLength = 0;
            reinterpret_cast<PFN_Gat669PortFrame>(cb.tDecInfo.pfn)(nPort, &info, cb.tDecInfo.pUser);
        }
        return;
    }
    f.m_dwKind = 1;
    f.audio.m_wSampleRate = static_cast<u16>(v[0]);
    f.audio.m_wBitsPerSample = static_cast<u16>(v[1]);
    f.audio.m_wChannels = static_cast<u16>(v[2]);
    if (cb.tPCM.pfn) reinterpret_cast<PFN_Gat669PortFrame>(cb.tPCM.pfn)(nPort, &f, cb.tPCM.pUser);
}

BOOL32 CGat669Proxy::InputStreamData(u8* pData, u32 dwLen, u32) {
    if (!NeedStream()) return 0;
    // While the spool runs, its reader feeds the decoder; a failed append
    // is a failed input.
    if (m_pReadThread) return Input2File(pData, dwLen);
    return m_cGat669.GAT669_InputVideoData ? m_cGat669.GAT669_InputVideoData(m_nPort, pData, dwLen) : 0;
}

BOOL32 CGat669Proxy::InputAudioData(tagRawData* pFrame) {
    if (!NeedStream()) return 0;
    if (!pFrame || !m_cGat669.GAT669_InputAudioData) return 0;
    return m_cGat669.GAT669_InputAudioData(m_nPort, pFrame->m_pbyData, pFrame->m_dwDataLen);
}

BOOL32 CGat669Proxy::SetDisplayRegion(i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable) {
    // The vendor takes the window, rectangle, region and flag in that order.
    return m_cGat669.GAT669_SetZoomWnd ? m_cGat669.GAT669_SetZoomWnd(m_nPort, hWnd, pRect, nRegion, bEnable) : 0;
}

BOOL32 CGat669Proxy::ResetBuffer(i32 nBufKind) {
    // For buffer kind 1 in file-play mode the spool is truncated first, and a failed truncation
    // fails the reset before the vendor is asked.
    if (nBufKind == 1 && m_bPlayByFile && !TruncateSpool()) return 0;
    return m_cGat669.GAT669_ReSetBuffer ? m_cGat669.GAT669_ReSetBuffer(m_nPort) : 0;
}

ZEP_API int gat669ver() {
    ZepPrintf(1, 0, "gat669 decoder ver:compile time:%s %s\n", __DATE__, __TIME__);
    return 0;
}

ZEP_API int gat669help() {
    ZepPrintf(1, 0, "gat669ver()\n");
    return 0;
}
