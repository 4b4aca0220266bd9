// Base bodies of the codec interface and the post-processor interface.
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vdmemtest.h"
#include "vxdecode/vxbasecodec.h"

// Each of the four default slots does nothing and returns 0, so a post-processor that overrides
// only some of them still reports success for the rest.
int IProcessVpp::VppSetParam(int, void*) { return 0; }
int IProcessVpp::VppProcess(void*, void*, int) { return 0; }
int IProcessVpp::VppReSetParam(void*) { return 0; }
int IProcessVpp::VppClose() { return 0; }

// Puts size, callback, user pointer, media type and kind back to fixed values; it frees nothing
// and does not call VppClose.
CVxBaseCodec::~CVxBaseCodec() {
    m_dwWidth = m_dwHeight = 0;
    m_pfnVppCallBack = nullptr;
    m_pVppUser = nullptr;
    m_dwMediaType = 255;
    m_nKind = 1;
}

int CVxBaseCodec::SetParam(int nType, const void* pValue) {
    // The type is checked before the pointer, so an unknown type with a null value gives
    // VD_ERR_PARAM rather than VD_ERR_NULL.
    if (nType != 0 && nType != 4 && nType != 5) return VD_ERR_PARAM;
    if (!pValue) return VD_ERR_NULL;
    switch (nType) {
        case 0: {
            const auto* p = static_cast<const TVxCodecOutParam*>(pValue);
            if (!p->pnVppValues) return VD_ERR_NULL;
            // Settings equal to the stored ones on mode, window, the whole value array and flags
            // return 0 without storing anything; nPort is not part of this comparison.
            if (p->dwOutputMode == m_dwOutputMode && p->hWnd == m_hWnd &&
                std::memcmp(p->pnVppValues, m_anVppValues, sizeof(m_anVppValues)) == 0 &&
                p->dwVppFlags == m_dwVppFlags)
                return 0;
            // Only a switch of frame-rate conversion from off to on raises m_bVppReinit; switching
            // it off or changing other flags leaves the flag as it is.
            if (!(m_dwVppFlags & VD_MODU_FRC) && (p->dwVppFlags & VD_MODU_FRC)) m_bVppReinit = 1;
            m_dwOutputMode = p->dwOutputMode;
            m_hWnd = p->hWnd;
            m_nPort = p->nPort;
            // Exactly sizeof(m_anVppValues) bytes are read from the caller's array, so it must
            // hold at least that many values.
            std::memcpy(m_anVppValues, p->pnVppValues, sizeof(m_anVppValues));
            m_dwVppFlags = p->dwVppFlags;
            return 0;
        }
        case 4:
            m_dwParam4 = *static_cast<const u32*>(pValue);
            return 0;
        case 5: {
            // Type 5 reads two consecutive u32 values, and m_bParam5Given records that this type
            // was ever set.
            const auto* p = static_cast<const u32*>(pValue);
            m_dwMultiThread = p[0];
            m_dwThreadCount = p[1];
            m_bParam5Given = 1;
            return 0;
        }
        default:
            return VD_ERR_PARAM;
    }
}

// Default decode and output bodies do nothing and report success.
int CVxBaseCodec::VideoDecodeProcess(tagRawData*, u32) { return 0; }
int CVxBaseCodec::GetOutputFrame(int, __tVXFrameInfo*) { return 0; }

int CVxBaseCodec::TestMalloc(int nCount, int nFailCode) {
    return VDTestMemory(m_nPort, nCount, nFailCode, "/proc/meminfo");
}

int VDTestMemory(int nPort, int nCount, int nFailCode, const char* szMeminfo) {
    static constexpr const char* kFn = "TestMalloc";
    constexpr u32 kBlock = 0xD00000;  // 13 MB of a picture and its surfaces
    // Each requested picture is counted as 13 MB, e.g. nCount 10 needs 130 MB.
    const long long needMB = static_cast<long long>(nCount) * 13;
    // What the kernel says a new allocation can take without swapping.
    long long availKB = -1, totalKB = -1, swapKB = -1;
    std::ifstream in(szMeminfo);
    std::string key;
    long long v = 0;
    // Reads "key value" pairs and skips the rest of each line (the unit). An unreadable file or a
    // missing key leaves the value at -1, which logs as 0 after the division by 1024.
    while (in >> key >> v) {
        if (key == "MemAvailable:") availKB = v;
        else if (key == "MemTotal:") totalKB = v;
        else if (key == "SwapFree:") swapKB = v;
        in.ignore(256, '\n');
    }
    if (availKB >= 0) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                     "[%d]<%s> ullAvailPageFile: %lld; ullTotalVirtual:%lld; ullAvailVirtual:%lld; nDecodeNeedVirtual: "
                     "%d\n",
                     nPort, kFn, swapKB / 1024, totalKB / 1024, availKB / 1024, static_cast<int>(needMB));
        // MemAvailable alone decides, e.g. 2097152 kB is 2048 MB, which is at least 130, so 0 is
        // returned.
        return availKB / 1024 >= needMB ? 0 : nFailCode;
    }
    // No figure: the blocks are taken one after another and given back,
    // at most 25 of them.
    const int blocks = nCount < 25 ? nCount : 25;
    // The vector owns every block, so all of them are freed when the function returns, on success
    // and on failure alike.
    std::vector<std::unique_ptr<u8[]>> held;
    for (int i = 0; i < blocks; ++i) {
        // The nothrow form yields null instead of throwing, and the null entry is checked right
        // after it is stored.
        held.emplace_back(new (std::nothrow) u8[kBlock]);
        if (!held.back()) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> malloc %d*%dM fail buf[%d]%d", nPort, kFn, nCount, 13, i,
                         static_cast<int>(kBlock));
            return nFailCode;
        }
    }
    return 0;
}

int CVxBaseCodec::SetVppParam(const i32* pnValues, u32 dwFlags, void* pParam) {
    static constexpr const char* kFn = "SetVppParam";
    if (!pnValues) return 36;
    // Same flags and values as the last applied ones return 39 without touching the
    // post-processor.
    if (dwFlags == m_dwVppFlagsApplied && std::memcmp(pnValues, m_anVppValuesApplied, sizeof(m_anVppValuesApplied)) == 0)
        return 39;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> nmoduflag: %d; %d-%d-%d-%d; record moduflag: %d; %d-%d-%d-%d",
                 m_nPort, kFn, static_cast<int>(dwFlags), pnValues[0], pnValues[1], pnValues[2], pnValues[3],
                 static_cast<int>(m_dwVppFlagsApplied), m_anVppValuesApplied[0], m_anVppValuesApplied[1],
                 m_anVppValuesApplied[2], m_anVppValuesApplied[3]);
    // When none of the low five flag bits is set, post-processing is switched off and only the
    // flags are recorded; the applied values stay and the post-processor is neither set up nor
    // closed.
    if (!(dwFlags & 0x1F)) {
        m_bVppActive = 0;
        m_dwVppFlagsApplied = dwFlags;
        return 0;
    }
    m_bVppActive = 1;
    if (m_pProcessVpp) {
        // On a failed set-up the result is VppClose's, not VppSetParam's, and the applied values
        // stay unchanged, so the same call can be tried again.
        if (m_pProcessVpp->VppSetParam(m_nPort, pParam) != 0) {
            m_bVppActive = 0;
            return m_pProcessVpp->VppClose();
        }
    }
    // Without a post-processor object the values are still recorded as applied, and VppProcess
    // then reports 8.
    std::memcpy(m_anVppValuesApplied, pnValues, sizeof(m_anVppValuesApplied));
    m_dwVppFlagsApplied = dwFlags;
    return 0;
}

int CVxBaseCodec::VppProcess(void* pIn, void* pArg, int bFlush) {
    // Inactive post-processing is a pass-through returning 0.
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
    // On failure the object is closed, but m_bVppActive and the recorded values stay as they were,
    // unlike in VppClose.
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
    // Active is cleared before closing; if the close fails the recorded values stay, and only on
    // success are they zeroed, so an identical SetVppParam afterwards no longer returns 39.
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
    // Raises the same flag that SetParam raises when frame-rate conversion is switched on.
    m_bVppReinit = 1;
    return 0;
}

int CVxBaseCodec::SetVppCallBack(PFN_VD_DisplayCallBack pfn, void* pUser) {
    m_pfnVppCallBack = pfn;
    m_pVppUser = pUser;
    return 0;
}

int CopyIfFits(u32 dwLen, void* pDst, u32 dwDstSize, const void* pSrc) {
    // Returns 0 and copies nothing when the destination is smaller, e.g. length 8 into size 4; a
    // zero length returns 1 without touching either pointer.
    if (dwDstSize < dwLen) return 0;
    if (dwLen) std::memcpy(pDst, pSrc, dwLen);
    return 1;
}
