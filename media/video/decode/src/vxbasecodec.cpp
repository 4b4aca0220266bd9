// Base bodies of the codec interface, and the codec factory.
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vxdecode/vxbasecodec.h"

int IProcessVpp::VppSetParam(int, void*) { return 0; }
int IProcessVpp::VppProcess(void*, void*, int) { return 0; }
int IProcessVpp::VppReSetParam(void*) { return 0; }
int IProcessVpp::VppClose() { return 0; }

CVxBaseCodec::~CVxBaseCodec() {
    m_dwWidth = m_dwHeight = 0;
    m_pfnVppCallBack = nullptr;
    m_pVppUser = nullptr;
    m_dwMediaType = 255;
    m_nKind = 1;
}

int CVxBaseCodec::SetParam(int nType, const void* pValue) {
    if (!pValue) return 36;
    switch (nType) {
        case 0: {
            const auto* p = static_cast<const TVxCodecOutParam*>(pValue);
            if (!p->pnVppValues) return 36;
            if (p->dwOutputMode == m_dwOutputMode && p->hWnd == m_hWnd &&
                std::memcmp(p->pnVppValues, m_anVppValues, sizeof(m_anVppValues)) == 0 &&
                p->dwVppFlags == m_dwVppFlags)
                return 0;
            if (!(m_dwVppFlags & VD_MODU_FRC) && (p->dwVppFlags & VD_MODU_FRC)) m_bVppReinit = 1;
            m_dwOutputMode = p->dwOutputMode;
            m_hWnd = p->hWnd;
            std::memcpy(m_anVppValues, p->pnVppValues, sizeof(m_anVppValues));
            m_dwVppFlags = p->dwVppFlags;
            return 0;
        }
        case 4:
            m_dwParam4 = *static_cast<const u32*>(pValue);
            return 0;
        case 5: {
            const auto* p = static_cast<const u32*>(pValue);
            m_dwMultiThread = p[0];
            m_dwThreadCount = p[1];
            m_bParam5Given = 1;
            return 0;
        }
        default:
            return 1;
    }
}

int CVxBaseCodec::VideoDecodeProcess(tagRawData*, u32) { return 0; }
int CVxBaseCodec::GetOutputFrame(int, __tVXFrameInfo*) { return 0; }

int CVxBaseCodec::TestMalloc(int nCount, int nFailCode) {
    static constexpr const char* kFn = "TestMalloc";
    const long long needMB = static_cast<long long>(nCount) * 13;
    // The memory a new allocation can take without swapping.
    std::ifstream in("/proc/meminfo");
    std::string key;
    long long kb = -1;
    while (in >> key) {
        long long v = 0;
        std::string unit;
        if (!(in >> v)) break;
        std::getline(in, unit);
        if (key == "MemAvailable:") {
            kb = v;
            break;
        }
    }
    if (kb < 0) return 0;  // unknown: the allocation itself will tell
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> available:%lld MB; nDecodeNeedVirtual: %lld\n", m_nPort, kFn,
                 kb / 1024, needMB);
    return kb / 1024 >= needMB ? 0 : nFailCode;
}

int CVxBaseCodec::SetVppParam(const i32* pnValues, u32 dwFlags, void* pParam) {
    static constexpr const char* kFn = "SetVppParam";
    if (!pnValues) return 36;
    if (dwFlags == m_dwVppFlagsApplied && std::memcmp(pnValues, m_anVppValuesApplied, sizeof(m_anVppValuesApplied)) == 0)
        return 39;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> nmoduflag: %d; %d-%d-%d-%d; record moduflag: %d; %d-%d-%d-%d",
                 m_nPort, kFn, static_cast<int>(dwFlags), pnValues[0], pnValues[1], pnValues[2], pnValues[3],
                 static_cast<int>(m_dwVppFlagsApplied), m_anVppValuesApplied[0], m_anVppValuesApplied[1],
                 m_anVppValuesApplied[2], m_anVppValuesApplied[3]);
    if (!(dwFlags & 0x1F)) {
        m_bVppActive = 0;
        m_dwVppFlagsApplied = dwFlags;
        return 0;
    }
    m_bVppActive = 1;
    if (m_pProcessVpp) {
        if (m_pProcessVpp->VppSetParam(m_nPort, pParam) != 0) {
            m_bVppActive = 0;
            return m_pProcessVpp->VppClose();
        }
    }
    std::memcpy(m_anVppValuesApplied, pnValues, sizeof(m_anVppValuesApplied));
    m_dwVppFlagsApplied = dwFlags;
    return 0;
}

int CVxBaseCodec::VppProcess(void* pIn, void* pArg, int bFlush) {
    if (!m_bVppActive) return 0;
    if (m_pProcessVpp) return m_pProcessVpp->VppProcess(pIn, pArg, bFlush);
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> pVppProcess null", m_nPort, "VppProcess");
    return 8;
}

int CVxBaseCodec::ReSetVppParam(void* pParam) {
    static constexpr const char* kFn = "ReSetVppParam";
    if (!m_pProcessVpp) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> pVppProcess null", m_nPort, kFn);
        return 8;
    }
    const int r = m_pProcessVpp->VppReSetParam(pParam);
    if (r == 0) return 0;
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> VppReSetParam fail: %d", m_nPort, kFn, r);
    const int c = m_pProcessVpp->VppClose();
    if (c != 0) NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> VppClose fail: %d", m_nPort, kFn, c);
    return c;
}

int CVxBaseCodec::VppClose() {
    static constexpr const char* kFn = "VppClose";
    if (!m_pProcessVpp) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> pVppProcess null", m_nPort, kFn);
        return 8;
    }
    m_bVppActive = 0;
    const int r = m_pProcessVpp->VppClose();
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> VppClose fail: %d", m_nPort, kFn, r);
        return r;
    }
    std::memset(m_anVppValues, 0, sizeof(m_anVppValues));
    std::memset(m_anVppValuesApplied, 0, sizeof(m_anVppValuesApplied));
    m_dwVppFlags = m_dwVppFlagsApplied = 0;
    return 0;
}

int CVxBaseCodec::SetVerticalSync(int) { return 0; }
int CVxBaseCodec::GetVerticalSync() { return 0; }
int CVxBaseCodec::ShowSurfaceStatis() { return 0; }

int CVxBaseCodec::RequestVppReset() {
    m_bVppReinit = 1;
    return 0;
}

int CVxBaseCodec::SetVppCallBack(PFN_VD_DisplayCallBack pfn, void* pUser) {
    m_pfnVppCallBack = pfn;
    m_pVppUser = pUser;
    return 0;
}

// ------------------------------------------------------------------ factory

namespace {
std::mutex g_mxMaker;
VideoCodecMaker g_Maker;  // guarded by g_mxMaker; empty outside tests
}  // namespace

void SetVideoCodecMaker(VideoCodecMaker maker) {
    std::lock_guard<std::mutex> g(g_mxMaker);
    g_Maker = std::move(maker);
}

int CreateVideoCodec(int nPort, int nDecodeType, std::unique_ptr<CVxBaseCodec>* ppCodec) {
    if (!ppCodec) return 36;
    ppCodec->reset();
    VideoCodecMaker maker;
    {
        std::lock_guard<std::mutex> g(g_mxMaker);
        maker = g_Maker;
    }
    if (maker) {
        const int r = maker(nPort, nDecodeType, ppCodec);
        if (r == 0 && *ppCodec) (*ppCodec)->m_nPort = nPort;
        return r;
    }
    switch (nDecodeType) {
        case 0:  // the software back end
        case 1:  // Media SDK or DXVA2 by the display adapter
        case 3:
            // No back end of this build serves the row yet.
            return 1106;
        default:
            return 1107;
    }
}
