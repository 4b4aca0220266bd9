#include "portframe.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>

#include "nexoplay/nexoplay.h"

namespace {

// One port's lock. Its own cache line, so that calls on neighbouring ports
// do not share one.
struct alignas(64) TPortLock {
    std::optional<std::recursive_mutex> cs;  // created at the slot's first registration
    std::atomic<int> bInit{0};               // 1 while cs exists; read by port calls without a lock
};

// The process-wide state of the frame, zeroed when the library is loaded.
struct TPortFrame {
    std::recursive_mutex csLib;  // the library lock
    // The port table; null = free. Set under csLib, cleared under csLib and
    // the port's lock, read by port calls under the port's lock.
    std::array<std::atomic<IDevProxy*>, DUDOVO_PORT_NUM> g_pRuruZavurir{};
    i32 nPortNum = 0;      // non-null entries (csLib)
    i32 nStartupNum = 0;   // balance of start-ups and clean-ups (csLib)
    // Ports taken out of the table whose back ends are still being destroyed
    // outside csLib (csLib); cvFrees is signalled when it drops.
    i32 nFreeing = 0;
    std::condition_variable_any cvFrees;
    std::array<TPortLock, DUDOVO_PORT_NUM> aPortLock{};
};

TPortFrame g_tFrame;

bool ValidPort(i32 nPort) { return nPort >= 0 && nPort < DUDOVO_PORT_NUM; }

int PointerLow(const void* p) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

std::recursive_mutex& LibraryLock() { return g_tFrame.csLib; }
i32 PortCount() { return g_tFrame.nPortNum; }
i32& StartupCount() { return g_tFrame.nStartupNum; }

void BeginPortFree() { ++g_tFrame.nFreeing; }

void EndPortFree() {
    {
        std::lock_guard lib(g_tFrame.csLib);
        --g_tFrame.nFreeing;
    }
    g_tFrame.cvFrees.notify_all();
}

void WaitPortFrees(std::unique_lock<std::recursive_mutex>& lib) {
    g_tFrame.cvFrees.wait(lib, [] { return g_tFrame.nFreeing == 0; });
}

BOOL32 CheckDecoder(IDevProxy** ppDevProxy, u32 dwPort) {
    if (!ppDevProxy || dwPort >= static_cast<u32>(DUDOVO_PORT_NUM)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> ppDevProxy:%d", static_cast<int>(dwPort), "CheckDecoder",
                     PointerLow(ppDevProxy));
        return 0;
    }
    *ppDevProxy = g_tFrame.g_pRuruZavurir[dwPort].load(std::memory_order_acquire);
    if (!*ppDevProxy) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> g_pRuruZavurir[%d]:%d", "CheckDecoder", static_cast<int>(dwPort),
                     0);
        return 0;
    }
    return 1;
}

IDevProxy* PortEntry(i32 nPort) {
    return ValidPort(nPort) ? g_tFrame.g_pRuruZavurir[nPort].load(std::memory_order_acquire) : nullptr;
}

i32 RegisterPort(IDevProxy* pDevProxy) {
    std::lock_guard lib(g_tFrame.csLib);
    if (!pDevProxy || g_tFrame.nStartupNum <= 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "param error or function order error,Port:%p,startup times:%d",
                     static_cast<void*>(pDevProxy), g_tFrame.nStartupNum);
        return -1;
    }
    for (i32 i = 0; i < DUDOVO_PORT_NUM; ++i) {
        auto& slot = g_tFrame.g_pRuruZavurir[i];
        if (slot.load(std::memory_order_relaxed)) continue;
        TPortLock& pl = g_tFrame.aPortLock[i];
        if (!pl.bInit.load(std::memory_order_relaxed)) {
            pl.cs.emplace();
            pl.bInit.store(1, std::memory_order_release);
        }
        slot.store(pDevProxy, std::memory_order_release);
        ++g_tFrame.nPortNum;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]Register port ok.Port Nums:%d", i, g_tFrame.nPortNum);
        return i;
    }
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "Register port failed.Port Nums:%d", g_tFrame.nPortNum);
    return -1;
}

void UnRegisterPort(IDevProxy* pDevProxy) {
    std::lock_guard lib(g_tFrame.csLib);
    if (!pDevProxy) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "param error");
        return;
    }
    for (i32 i = 0; i < DUDOVO_PORT_NUM; ++i) {
        auto& slot = g_tFrame.g_pRuruZavurir[i];
        if (slot.load(std::memory_order_relaxed) != pDevProxy) continue;
        {
            // A registered slot always has its lock.
            std::lock_guard port(*g_tFrame.aPortLock[i].cs);
            --g_tFrame.nPortNum;
            slot.store(nullptr, std::memory_order_release);
        }
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]UnRegister port ok", i);
        return;
    }
}

void DeletePortLocks() {
    for (TPortLock& pl : g_tFrame.aPortLock) {
        if (!pl.bInit.load(std::memory_order_relaxed)) continue;
        pl.bInit.store(0, std::memory_order_release);
        pl.cs.reset();
    }
}

CFuncLock::CFuncLock(i32 nPort) : m_nPort(-1) {
    if (!ValidPort(nPort)) return;
    TPortLock& pl = g_tFrame.aPortLock[nPort];
    if (!pl.bInit.load(std::memory_order_acquire)) return;
    pl.cs->lock();
    m_nPort = nPort;
}

CFuncLock::~CFuncLock() {
    if (!ValidPort(m_nPort)) return;
    TPortLock& pl = g_tFrame.aPortLock[m_nPort];
    if (pl.bInit.load(std::memory_order_acquire)) pl.cs->unlock();
}

i32 ClassifyMediaType(u8 byMediaType) {
    switch (byMediaType) {
        case MEDIA_TYPE_PCMU: case MEDIA_TYPE_G7231: case MEDIA_TYPE_ADPCM: case MEDIA_TYPE_PCMA:
        case MEDIA_TYPE_G722: case MEDIA_TYPE_G728: case MEDIA_TYPE_G729: case MEDIA_TYPE_G7221C:
        case MEDIA_TYPE_MP3: case MEDIA_TYPE_AACLC: case MEDIA_TYPE_AMR: case MEDIA_TYPE_G726_16:
        case MEDIA_TYPE_G726_24: case MEDIA_TYPE_G726_32: case MEDIA_TYPE_G726_40: case MEDIA_TYPE_OPUS:
            return 0;
        case MEDIA_TYPE_MJPEG: case MEDIA_TYPE_H261: case MEDIA_TYPE_H262: case MEDIA_TYPE_H263:
        case MEDIA_TYPE_MPEG2: case MEDIA_TYPE_MPEG4: case MEDIA_TYPE_H263PLUS: case MEDIA_TYPE_H264:
        case MEDIA_TYPE_SVAC: case MEDIA_TYPE_H265:
            return 1;
        case MEDIA_TYPE_PS:
            return 2;
        default:  // G.722.1, MPEG audio and SVAC audio among them
            return -1;
    }
}

NEXO_API u32 DUDOVO_GetLastError(i32 nPort) {
    // The per-frame error read: no log line on any path.
    CFuncLock lock(nPort);
    IDevProxy* p = PortEntry(nPort);
    return p ? p->GetLastError() : DUDOVO_ERR_NO_BACKEND;
}
