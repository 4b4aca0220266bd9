#pragma once
// The two output slots of a codec back end: each holds the record of a
// decoded picture and is free while its frame id is 0xFFFFFFFF. Used by
// the back end's own thread only.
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
