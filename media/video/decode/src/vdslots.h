#pragma once
// What the codec back ends share: their 16-byte aligned output buffer, the
// two output slots (each holds the record of a decoded picture and is free
// while its frame id is 0xFFFFFFFF) and the checks a frame passes before a
// decoder sees it. Used by the back end's own thread only.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vxdecode/vxdecrec.h"

struct TVDSlotPair {
    static constexpr u32 kFree = 0xFFFFFFFF;
    std::unique_ptr<__tVXFrameInfo> m_ap[2];

    std::unique_ptr<__tVXFrameInfo>& operator[](int i) { return m_ap[i]; }
    const std::unique_ptr<__tVXFrameInfo>& operator[](int i) const { return m_ap[i]; }

    // Allocates the missing slots, free: 0, or 6 after logging.
    int Alloc(int nPort, const char* szFn) {
        for (int i = 0; i < 2; ++i) {
            if (m_ap[i]) continue;
            m_ap[i].reset(new (std::nothrow) __tVXFrameInfo{});
            if (!m_ap[i]) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> error: malloc FrameInfo[%d] NULL！", nPort, szFn, i);
                return VD_ERR_NOMEM;
            }
            m_ap[i]->m_dwFrameId = kFree;
        }
        return 0;
    }
    bool Allocated() const { return m_ap[0] && m_ap[1]; }
    // The first free slot, -1 for none.
    int FreeSlot() const {
        for (int i = 0; i < 2; ++i)
            if (m_ap[i] && m_ap[i]->m_dwFrameId == kFree) return i;
        return -1;
    }
    // The occupied slot of the lowest (or highest) frame id, -1 for none.
    int Occupied(bool bHighest) const {
        int found = -1;
        for (int i = 0; i < 2; ++i) {
            if (!m_ap[i] || m_ap[i]->m_dwFrameId == kFree) continue;
            const u32 id = m_ap[i]->m_dwFrameId;
            if (found < 0 || (bHighest ? id > m_ap[found]->m_dwFrameId : id < m_ap[found]->m_dwFrameId)) found = i;
        }
        return found;
    }
    void Release(int nSlot) {
        if (m_ap[nSlot]) m_ap[nSlot]->m_dwFrameId = kFree;
    }
    bool BothFree() const { return Occupied(false) < 0; }
};

// Output buffers are 16-byte aligned (std::aligned_alloc) and freed with free.
struct VDAlignedFree {
    void operator()(u8* p) const { std::free(p); }
};
using VDAlignedBuf = std::unique_ptr<u8[], VDAlignedFree>;

// Before a back end's decoder sees a frame: the slots; data, or the flush
// that kind bits 0x40 and 0x80 ask for; the open (init, which may replace
// lpOut); lpOut's alignment; a picture still pending. True to go on
// (*pbFlush tells the mode), else false with the call's result in *pnResult
// (decoder codes may be negative).
template <class FInit>
bool VDFrameGate(const tagRawData& f, TVDSlotPair& slots, const VDAlignedBuf& lpOut, int& bPending, int nPort,
                 const char* szCodec, FInit&& init, bool* pbFlush, int* pnResult) {
    static constexpr const char* kFn = "VideoDecodeProcess";
    const auto stop = [pnResult](int r) {
        *pnResult = r;
        return false;
    };
    // 1. the two slots
    if (int r = slots.Alloc(nPort, kFn)) return stop(r);
    // 2. flush mode
    const bool flush = (VDKind(f) & 0xC0) != 0;
    *pbFlush = flush;
    const bool hasData = f.m_pbyData && f.m_dwDataLen > f.m_dwReserved;
    if (!flush && !hasData) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "{%d}<%s> Error: 参数pFrame->pData为NULL！", nPort, kFn);
        return stop(VD_ERR_NULL);
    }
    if (flush && !lpOut) {
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "{%d}<%s> L%d: m_lpOut NULL！", nPort, kFn, __LINE__);
        return stop(VD_ERR_NO_PICTURE);
    }
    // 3. open
    if (int r = init()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD,%s,dec init failed:%d outempty: %d", nPort, szCodec, r,
                     lpOut ? 0 : 1);
        return stop(flush ? VD_ERR_NO_PICTURE : r);
    }
    // 4.
    const auto addr = reinterpret_cast<std::uintptr_t>(lpOut.get());
    if (addr & 15) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> YUV buffer is not 16 bytes aligned！0x%x", nPort, kFn,
                     static_cast<unsigned>(addr));
        return stop(1100);
    }
    // 5. a picture still waits
    if (bPending) {
        if (!flush) return stop(VD_ERR_NOT_TAKEN);
        bPending = 0;
    }
    return true;
}
