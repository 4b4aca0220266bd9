#pragma once
// What the file reader targets share: the input as a file the reader opens
// by path, and every frame pulled through IVxmFileReader with each byte
// handed out touched.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "vxmfile/vxmfileinterface.h"

// The bytes in a memory file of this process; its path, or "" on failure.
// One file per name, rewritten by each call.
inline std::string FuzzMemFile(const char* szName, const u8* pData, std::size_t nSize) {
    static const int fd = ::memfd_create(szName, MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, pData, nSize, 0) != static_cast<ssize_t>(nSize)) return "";
    return "/proc/self/fd/" + std::to_string(fd);
}

// Pulls up to nMax frames (a file may claim billions); a frame larger than
// dwMaxSize, or one without its bytes, traps.
inline void FuzzPullFrames(IVxmFileReader& r, int nMax, u32 dwMaxSize) {
    for (int i = 0; i < nMax; ++i) {
        u16 wState = 0;
        TVxmFrameData* p = nullptr;
        if (r.GetNextFrame(&wState, &p) != VXM_OK || !p) return;
        if (p->m_dwFrameSize > dwMaxSize || (p->m_dwFrameSize && !p->m_pbyFrame)) __builtin_trap();
        volatile u8 sum = 0;
        for (u32 b = 0; b < p->m_dwFrameSize; ++b) sum = static_cast<u8>(sum + p->m_pbyFrame[b]);
        if (wState == VXM_STATE_END) return;
    }
}
