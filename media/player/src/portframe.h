#pragma once
// The port frame shared by every DUDOVO_* port call: the 256-entry port
// table, one recursive lock per port, the library lock, the look-up and the
// registration of back ends, and the scoped helpers of a port call.
//
// Lock rules: the library lock guards the table's changes, the port count,
// the start-up count, the company registry and the log configuration. An
// entry is set only under the library lock; it is cleared only under the
// library lock and that port's lock. A port call holds its port's lock for
// the whole call and takes no other lock of the frame. Order: library lock
// before a port lock.
#include <mutex>

#include "nexoplay/idevproxy.h"
#include "nexort/nexolog.h"

constexpr i32 DUDOVO_PORT_NUM = 256;
// Log tag of the port interface and its back ends.
inline constexpr const char* kRuruTag = "Ruruzavuri";

// Stores the table entry of the port in *ppDevProxy. FALSE (with a level-1
// line) for a null out-slot, a port above 255 or a free port. Takes no lock:
// callers hold the port's lock while they use the entry.
BOOL32 CheckDecoder(IDevProxy** ppDevProxy, u32 dwPort);
// The port's back end without a log line; null for a bad or free port.
IDevProxy* PortEntry(i32 nPort);
// Puts the back end into the lowest free slot and returns its number; -1 for
// a null back end, before DUDOVO_Startup or when all 256 slots are taken.
// Creates the slot's lock at its first registration.
i32 RegisterPort(IDevProxy* pDevProxy);
// Takes the back end out of its slot (under the slot's lock); the caller
// destroys it. Nothing happens for a back end that is not registered.
void UnRegisterPort(IDevProxy* pDevProxy);

// Scoped port lock of a port call: enters the lock of a port 0..255 whose
// lock exists; any other number locks nothing.
class CFuncLock {
public:
    explicit CFuncLock(i32 nPort);
    virtual ~CFuncLock();
    CFuncLock(const CFuncLock&) = delete;
    CFuncLock& operator=(const CFuncLock&) = delete;
    // The locked port, -1 when nothing is held.
    i32 Port() const { return m_nPort; }

private:
    i32 m_nPort;
};

// Call-position marker: stores a source line into a back end's member for
// the time of a call, so that a dump shows where an input call runs.
class CFuncSetline {
public:
    CFuncSetline(i32* pnLine, i32 nLine) : m_pnLine(pnLine) {
        if (m_pnLine) *m_pnLine = nLine;
    }
    virtual ~CFuncSetline() {
        if (m_pnLine) *m_pnLine = 0;
    }
    CFuncSetline(const CFuncSetline&) = delete;
    CFuncSetline& operator=(const CFuncSetline&) = delete;

private:
    i32* m_pnLine;
};

// Class of a payload type: 0 audio, 1 video, 2 MPEG program stream, -1 other.
i32 ClassifyMediaType(u8 byMediaType);

// The shape of a port call: takes the port lock, finds the back end and runs
// op on it; failValue for a bad or free port. The caller writes the enter and
// quit lines with PORT_ENTER / PORT_QUIT.
template <class R, class Op>
R CallPort(i32 nPort, R failValue, Op&& op) {
    CFuncLock lock(nPort);
    IDevProxy* p = nullptr;
    if (!CheckDecoder(&p, static_cast<u32>(nPort))) return failValue;
    return op(*p);
}

#define PORT_ENTER(port, fmt, ...) \
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] enter %s " fmt, (port), __func__ __VA_OPT__(, ) __VA_ARGS__)
#define PORT_QUIT(port, ret, fmt, ...)                                                                  \
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d] quit %s " fmt "; ret:%d", (port), __func__ __VA_OPT__(, ) \
                     __VA_ARGS__, static_cast<int>(ret))

// ---- the library's own state, for start-up and clean-up

// The process-wide decryption switch of file playback, as DUDOVO_OpenSSL set
// it last (0 until then); read when a file starts.
BOOL32 DecryptSwitchOn();

// The library lock (created when the library is loaded).
std::recursive_mutex& LibraryLock();
// Counts; read and written under the library lock.
i32 PortCount();
i32& StartupCount();
// A free in flight: DUDOVO_FreePort takes a port out of the table under the
// library lock (BeginPortFree, lock held) and destroys its back end outside
// it (EndPortFree after, lock not held). The last clean-up waits for every
// free in flight (WaitPortFrees, lib holding the library lock once) before
// it stops the modules that back end still uses.
void BeginPortFree();
void EndPortFree();
void WaitPortFrees(std::unique_lock<std::recursive_mutex>& lib);
// Deletes every created port lock (last clean-up, no port registered).
void DeletePortLocks();
