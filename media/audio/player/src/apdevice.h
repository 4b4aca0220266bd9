#pragma once
// Output devices: one table of operations per kind, and the holder a player
// stream keeps its device object in. Every operation is called with the
// port's device lock held; write and the format set on the play thread.
#include <new>

#include "audplay/vxaudioplay.h"

// Commands of ctrl and query.
enum : int {
    AP_DEV_VOLUME = 0,        // ctrl: const u32* 0..0xFFFF; query: the volume
    AP_DEV_CHANNELS = 1,      // query
    AP_DEV_THREAD = 3,        // ctrl: const u32* the play thread's id
    AP_DEV_BITS = 4,          // query
    AP_DEV_RATE = 5,          // query
    AP_DEV_FRAME_BYTES = 6,   // query
    AP_DEV_FORMAT = 7,        // ctrl: const TAPDevParam*
    AP_DEV_BUFFERS_LEFT = 8,  // query: 1 while written sound is still playing, then 0
    AP_DEV_HELD_MS = 9,       // query: ms queued ahead, as of the last silence written (0: cannot tell)
    AP_DEV_DUMP = 10,         // ctrl: const char* path of a PCM dump file, NULL closes it
};

struct TAPDevParam {
    u32 dwSampleRate;
    u32 dwChannels;
    u32 dwBits;
    u32 dwFrameBytes;
};

inline bool operator==(const TAPDevParam& a, const TAPDevParam& b) {
    return a.dwSampleRate == b.dwSampleRate && a.dwChannels == b.dwChannels && a.dwBits == b.dwBits &&
           a.dwFrameBytes == b.dwFrameBytes;
}

// Queries both kinds answer from what they store: true (and *pnOut) for
// the volume and the format's values, false for other commands.
inline bool QueryStored(const TAPDevParam& f, u32 dwVolume, int nCmd, int* pnOut) {
    switch (nCmd) {
    case AP_DEV_VOLUME: *pnOut = static_cast<int>(dwVolume); return true;
    case AP_DEV_CHANNELS: *pnOut = static_cast<int>(f.dwChannels); return true;
    case AP_DEV_BITS: *pnOut = static_cast<int>(f.dwBits); return true;
    case AP_DEV_RATE: *pnOut = static_cast<int>(f.dwSampleRate); return true;
    case AP_DEV_FRAME_BYTES: *pnOut = static_cast<int>(f.dwFrameBytes); return true;
    default: return false;
    }
}

// Start values of a device's format: they match no real format, so the first
// format set always opens the sound card.
constexpr TAPDevParam kAPDevNoFormat{192001, 3, 34, 0};

struct TAPDevOps {
    // Allocates the device object; the sound card opens at the first format set.
    int (*open)(void** ppDev, u32 dwThreadId, const char* szDevice, u32 dwVolume, int nPort);
    // Closes the sound card and frees the object.
    int (*close)(void* pDev);
    // 0 written, 6010 not ready, 6013 busy (try again), 6014 no sound card.
    // With data it waits (bounded) for room; NULL fills the room the device
    // has now with silence, in whole frames (6013 when there is none).
    int (*write)(void* pDev, const u8* pData, u32 dwLength);
    int (*ctrl)(void* pDev, int nCmd, const void* pArg);
    int (*query)(void* pDev, int nCmd, int* pnOut);
    int (*start)(void* pDev);  // part of the table, filled by no kind
};

// The table of a device class D with D(thread id, device text, volume, port),
// Write, Ctrl and Query; close deletes the object.
template <class D>
struct TAPDevOpsOf {
    static int Open(void** ppDev, u32 dwThreadId, const char* szDevice, u32 dwVolume, int nPort) {
        if (!ppDev) return VXAP_ERR_NULL;
        D* p = new (std::nothrow) D(dwThreadId, szDevice, dwVolume, nPort);
        if (!p) return VXAP_ERR_NO_MEMORY;
        *ppDev = p;
        return 0;
    }
    static int Close(void* pDev) {
        delete static_cast<D*>(pDev);
        return 0;
    }
    static int Write(void* pDev, const u8* pData, u32 dwLength) {
        return pDev ? static_cast<D*>(pDev)->Write(pData, dwLength) : VXAP_ERR_NULL;
    }
    static int Ctrl(void* pDev, int nCmd, const void* pArg) {
        return pDev ? static_cast<D*>(pDev)->Ctrl(nCmd, pArg) : VXAP_ERR_NULL;
    }
    static int Query(void* pDev, int nCmd, int* pnOut) {
        return pDev && pnOut ? static_cast<D*>(pDev)->Query(nCmd, pnOut) : VXAP_ERR_NULL;
    }
    static constexpr TAPDevOps kOps{&Open, &Close, &Write, &Ctrl, &Query, nullptr};
};

// The sound-server kind (2) and the ALSA kind (0).
const TAPDevOps& APDSoundDevOps();
const TAPDevOps& APWinmmDevOps();

// A bound table and the device object opened through it; the object is
// closed when released or destroyed.
class CAPDevice {
public:
    CAPDevice() = default;
    ~CAPDevice() { Release(); }
    CAPDevice(const CAPDevice&) = delete;
    CAPDevice& operator=(const CAPDevice&) = delete;

    void Bind(const TAPDevOps* pOps) { m_pOps = pOps; }
    int Open(u32 dwThreadId, const char* szDevice, u32 dwVolume, int nPort) {
        if (!m_pOps || !m_pOps->open) return VXAP_ERR_NOTHING;
        void* p = nullptr;
        const int r = m_pOps->open(&p, dwThreadId, szDevice, dwVolume, nPort);
        if (r == 0) m_pObj = p;
        return r;
    }
    // Closes the object and unbinds the table.
    void Release() {
        if (m_pObj && m_pOps && m_pOps->close) m_pOps->close(m_pObj);
        m_pObj = nullptr;
        m_pOps = nullptr;
    }
    bool HasObject() const { return m_pObj != nullptr; }
    bool CanWrite() const { return m_pObj && m_pOps && m_pOps->write; }
    int Write(const u8* p, u32 n) { return CanWrite() ? m_pOps->write(m_pObj, p, n) : VXAP_ERR_NOTHING; }
    int Ctrl(int nCmd, const void* pArg) {
        return m_pObj && m_pOps && m_pOps->ctrl ? m_pOps->ctrl(m_pObj, nCmd, pArg) : VXAP_ERR_NULL;
    }
    int Query(int nCmd, int* pnOut) {
        return m_pObj && m_pOps && m_pOps->query ? m_pOps->query(m_pObj, nCmd, pnOut) : VXAP_ERR_NULL;
    }

private:
    const TAPDevOps* m_pOps = nullptr;
    void* m_pObj = nullptr;
};
