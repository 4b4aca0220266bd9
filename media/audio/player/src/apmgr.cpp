// The player port table, its manager functions and the VXAP_* exports.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "apstream.h"
#include "audenc/vxaudioencode.h"
#include "nexort/nexolog.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"

namespace {

// Tag on every log line this file writes.
constexpr const char* kTag = "AudioPlayer";

// One entry per port number: the port a caller passes is the index into aEntry. An entry is free
// while pStream is empty.
struct TAPEntry {
    // The port lock: every call on this port, the stream's creation and deletion.
    std::mutex cs;
    // Under cs.
    std::unique_ptr<CAPStream> pStream;
    // Under cs: the entry's port index; while only one port may sound, a port
    // that starts sound writes its index into every other entry with a stream.
    int nPort = -1;
};

// The name the module registers with the platform it started.
constexpr const char* kZepModule = "VXAudPlyer";

// All manager state lives in the single object that Module() returns. A port's own calls take only
// its entry's lock. Calls that change which ports may sound take csSound and then the port locks,
// one at a time.
struct TAPModule {
    // Atomic so that APSetStarted and APIsStarted need no lock. Nothing else in this file reads
    // it.
    std::atomic<bool> bStarted{false};
    bool bZepByUs = false;  // APMgrInit started the platform; under csSound
    bool bRegistered = false;  // kZepModule is registered with it; under csSound
    // Taken before any port lock by the calls that change which ports may
    // sound (starting sound, the mutex-sound flag, the echo-reference port),
    // so that holding two port locks never deadlocks.
    std::mutex csSound;
    std::atomic<int> nMutexSound{1};  // 1: every port may sound; written under csSound
    std::array<TAPEntry, VXAP_MAX_PORT> aEntry;
};

// A function-local static is built on first use, and that start-up is thread-safe in C++11, so the
// entries exist even before APMgrInit runs.
TAPModule& Module() {
    static TAPModule m;
    return m;
}

// Valid ports are 0 to VXAP_MAX_PORT - 1.
bool BadIndex(int nPort) { return nPort < 0 || nPort >= VXAP_MAX_PORT; }

// The port's stream with its port lock held; *pnErr 5004 or 5005 when none.
class CPortCall {
public:
    // Keeps the port lock from construction to destruction, so APMgrDelete cannot destroy the
    // stream in the middle of a call. A bad index takes no lock and leaves the stream null.
    CPortCall(int nPort, int* pnErr) {
        if (BadIndex(nPort)) {
            *pnErr = VXAP_ERR_PORT;
            return;
        }
        TAPEntry& e = Module().aEntry[nPort];
        // Taken even when the entry is empty; it is released when the CPortCall goes out of scope.
        m_lk = std::unique_lock(e.cs);
        m_pStream = e.pStream.get();
        *pnErr = m_pStream ? 0 : VXAP_ERR_NO_STREAM;
    }
    CAPStream* operator->() const { return m_pStream; }
    CAPStream* get() const { return m_pStream; }

private:
    std::unique_lock<std::mutex> m_lk;
    CAPStream* m_pStream = nullptr;
};

// Declares `stream` in the caller's scope and returns the error at once. The port lock lasts to
// the end of the enclosing block, which is why APMgrPlaySound wraps it in inner braces.
#define AP_PORT_CALL(port)              \
    int nErr_ = 0;                      \
    CPortCall stream((port), &nErr_);   \
    if (nErr_ != 0) return nErr_

// The first empty entry, its lock held; -1 when every entry is busy or taken.
int APMgrFindFreePort(std::unique_lock<std::mutex>* pLock) {
    TAPModule& m = Module();
    for (int i = 0; i < VXAP_MAX_PORT; ++i) {
        // try_to_lock never blocks. An entry whose lock another call holds is passed over, even
        // when that entry is empty.
        std::unique_lock lk(m.aEntry[i].cs, std::try_to_lock);
        if (!lk.owns_lock() || m.aEntry[i].pStream) continue;
        *pLock = std::move(lk);
        return i;
    }
    return -1;
}

bool Started() { return Module().bStarted.load(); }

}  // namespace

void APSetStarted(bool bStarted) { Module().bStarted = bStarted; }
bool APIsStarted() { return Started(); }

int APMgrInit() {
    TAPModule& m = Module();
    std::lock_guard lkSound(m.csSound);
    if (!ZepIsInitialized()) {
        // The module registers itself only on a platform it started. bZepByUs lets APMgrUninit
        // quit only that platform, and never one that was already running.
        if (ZepInit(FALSE, 2520, "VXAudPlayer", 512, 1024)) {
            m.bRegistered = ZepRegistModule(kZepModule) == TRUE;
            m.bZepByUs = true;
        } else {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "in ap,ZepInit Failed");
        }
    }
    // Each entry is emptied. A stream still present is destroyed, and its destructor stops its
    // play thread and releases its device.
    for (int i = 0; i < VXAP_MAX_PORT; ++i) {
        std::lock_guard lk(m.aEntry[i].cs);
        m.aEntry[i].pStream.reset();
        m.aEntry[i].nPort = -1;
    }
    // Back to "every port may sound", so APMgrPlaySound silences no other port until
    // APMgrSetMutexSound(0).
    m.nMutexSound = 1;
    NexoPrintLog(NEXO_LOG_WARN, kTag, "apmgr init ok");
    return 0;
}

// Order matters: every stream is stopped and freed first, then the module is unregistered, and
// only then is the platform quit.
int APMgrUninit() {
    TAPModule& m = Module();
    std::lock_guard lkSound(m.csSound);
    for (int i = 0; i < VXAP_MAX_PORT; ++i) {
        std::lock_guard lk(m.aEntry[i].cs);
        if (m.aEntry[i].pStream) m.aEntry[i].pStream->StopPlay();
        m.aEntry[i].pStream.reset();
        m.aEntry[i].nPort = -1;
    }
    // The name it registered, and only when it did.
    if (m.bRegistered && !ZepUnRegistModule(kZepModule))
        NexoPrintLog(NEXO_LOG_WARN, kTag, "<%s>[L%d] ZepUnRegistModule %s fail \n", "APMgrUninit", __LINE__,
                     kZepModule);
    // Cleared even when unregistering failed, so a second APMgrUninit does not try again.
    m.bRegistered = false;
    if (m.bZepByUs) {
        ZepQuit();
        m.bZepByUs = false;
    }
    NexoPrintLog(NEXO_LOG_WARN, kTag, "apmgr uninit ok");
    return 0;
}

// The lock from APMgrFindFreePort is held while the stream is built. If Init fails, the stream is
// freed, the entry stays empty and the lock drops on return.
int APMgrCreate(int* pnPort) {
    if (!pnPort) return VXAP_ERR_NULL;
    std::unique_lock<std::mutex> lk;
    const int n = APMgrFindFreePort(&lk);
    if (n < 0) return VXAP_ERR_NO_FREE_PORT;
    auto s = std::unique_ptr<CAPStream>(new (std::nothrow) CAPStream(n));
    // Init allocates the 1474560-byte PCM ring; a failure there is reported as out of memory.
    if (!s || s->Init() != 0) return VXAP_ERR_NO_MEMORY;
    TAPEntry& e = Module().aEntry[n];
    e.pStream = std::move(s);
    e.nPort = n;
    *pnPort = n;
    return 0;
}

// Deleting an empty port also returns 0. The stream's thread is stopped before the stream is
// freed.
int APMgrDelete(int nPort) {
    if (BadIndex(nPort)) return VXAP_ERR_PORT;
    TAPEntry& e = Module().aEntry[nPort];
    std::lock_guard lk(e.cs);
    if (e.pStream) e.pStream->StopPlay();
    e.pStream.reset();
    e.nPort = -1;
    return 0;
}

// csSound is taken before the port lock. The port lock is then released before the loop below
// takes the other ports' locks, one at a time, so two port locks are never held together.
int APMgrPlaySound(int nPort, const char* szDevice, int bUseDevice, int nUnlimited) {
    if (BadIndex(nPort)) return VXAP_ERR_PORT;
    TAPModule& m = Module();
    std::lock_guard lkSound(m.csSound);
    int r;
    {
        AP_PORT_CALL(nPort);
        // A device name is passed on only when bUseDevice is nonzero; otherwise the stream opens
        // the default sink.
        r = stream->PlaySound(bUseDevice && szDevice ? szDevice : nullptr, nUnlimited);
    }
    // Nothing else changes when starting failed, or while nMutexSound is nonzero and every port
    // may sound.
    if (r != 0 || m.nMutexSound != 0) return r;
    // One port at a time: every other port with a stream falls silent.
    for (int i = 0; i < VXAP_MAX_PORT; ++i) {
        if (i == nPort) continue;
        std::lock_guard lk(m.aEntry[i].cs);
        if (!m.aEntry[i].pStream) continue;
        m.aEntry[i].nPort = nPort;
        // The other stream's ring is emptied and its device released. Its later InputAFrame calls
        // return VXAP_ERR_MUTED until its flag is set again.
        m.aEntry[i].pStream->SetSoundFlag(0);
    }
    return r;
}

// Only the thread and the device go; the stream stays, and a later APMgrPlaySound starts it again.
int APMgrStopSound(int nPort) {
    AP_PORT_CALL(nPort);
    stream->StopPlay();
    return 0;
}

// These checks run before any lock. The sample rate and channel fixes below write into the
// caller's frame record.
int APMgrInputAudioData(int nPort, __tVXFrameInfo* pFrame) {
    if (!pFrame || !pFrame->m_pData) return VXAP_ERR_NULL;
    if (BadIndex(nPort)) return VXAP_ERR_PORT;
    // A frame of another sample width cannot be sized: refused as it is.
    const u16 bits = pFrame->audio.m_wBitsPerSample;
    if (bits != 8 && bits != 16 && bits != 32 && bits != 33) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]frame bits error.FrameId:%d,bitwidth:%d", nPort,
                     static_cast<int>(pFrame->m_dwFrameId), bits);
        return VXAP_ERR_PARAM;
    }
    // For example, a frame marked 6 channels is stored back as mono, and an unsupported rate
    // becomes 8000 Hz.
    if (!IsValidSampleRate(pFrame->audio.m_wSampleRate)) pFrame->audio.m_wSampleRate = 8000;
    if (pFrame->audio.m_wChannels != 1 && pFrame->audio.m_wChannels != 2) pFrame->audio.m_wChannels = 1;

    TAPEntry& e = Module().aEntry[nPort];
    std::lock_guard lk(e.cs);
    // Builds the logged fields only when an error line is written.
    const auto args = [&] {
        return std::array<int, 5>{static_cast<int>(pFrame->m_dwFrameId), static_cast<int>(pFrame->m_dwLength),
                                  pFrame->audio.m_wBitsPerSample, pFrame->audio.m_wSampleRate, pFrame->audio.m_wChannels};
    };
    if (!e.pStream) {
        const auto a = args();
        NexoPrintLog(NEXO_LOG_ERROR, kTag,
                     "[%d]stream id error.FrameId:%d,FrameLen:%d,bitwidth:%d,samplerate:%d,channels:%d", nPort, a[0],
                     a[1], a[2], a[3], a[4]);
        return VXAP_ERR_NO_STREAM;
    }
    // Frames are refused while no play thread runs, so the ring does not fill with sound that
    // nothing reads.
    if (!e.pStream->IsPlaying()) {
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]stop sound state", nPort);
        return VXAP_ERR_NOT_PLAYING;
    }
    const int r = e.pStream->InputAFrame(*pFrame);
    if (r != 0) {
        const auto a = args();
        NexoPrintLog(NEXO_LOG_ERROR, kTag,
                     "[%d]input a frame failed.FrameId:%d,FrameLen:%d,bitwidth:%d,samplerate:%d,channels:%d", nPort,
                     a[0], a[1], a[2], a[3], a[4]);
    }
    return r;
}

// Every stream gets nMode as its sound flag. With 0, each stream's ring is emptied and its device
// released. With a nonzero mode, a stream whose flag changes reopens its last render kind.
int APMgrSetMutexSound(int nMode) {
    TAPModule& m = Module();
    std::lock_guard lkSound(m.csSound);
    for (auto& e : m.aEntry) {
        std::lock_guard lk(e.cs);
        if (e.pStream) e.pStream->SetSoundFlag(nMode);
    }
    m.nMutexSound = nMode;
    return 0;
}

// Only the low 16 bits are kept: 0x10000 becomes 0, which is silent.
int APMgrSetVolume(int nPort, unsigned int uVolume) {
    AP_PORT_CALL(nPort);
    return stream->SetVolume(uVolume & 0xFFFF);
}

// Checked here as well, so a bad port wins over a null pointer and no lock is taken for either.
int APMgrGetVolume(int nPort, short* pnVolume) {
    if (BadIndex(nPort)) return VXAP_ERR_PORT;
    if (!pnVolume) return VXAP_ERR_NULL;
    AP_PORT_CALL(nPort);
    return stream->GetVolume(pnVolume);
}

int APMgrSetAudioRenderType(int nPort, int nKind) {
    AP_PORT_CALL(nPort);
    return stream->SetRenderType(nKind);
}

// A bad port or an empty entry gives VXAP_RENDER_NONE rather than an error code.
int APMgrGetAudioRenderType(int nPort) {
    int nErr = 0;
    CPortCall stream(nPort, &nErr);
    return nErr != 0 ? VXAP_RENDER_NONE : stream->RenderType();
}

// -1 for any other type, a bad port, an empty entry, or a stream that has no format yet.
int APMgrGetAudioBufferValue(int nPort, int nType) {
    if (nType != VXAP_BUFFER_TIME) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> param fail: %d", nPort, "APMgrGetAudioBufferValue", nType);
        return -1;
    }
    int nErr = 0;
    CPortCall stream(nPort, &nErr);
    return nErr != 0 ? -1 : stream->BufferedMs();
}

// The value is ignored; only the type and the port are checked.
int APMgrSetAudioBufferValue(int nPort, int nType, int) {
    if (nType != VXAP_BUFFER_TIME) return VXAP_ERR_PARAM;
    AP_PORT_CALL(nPort);
    return 0;
}

int APMgrSetPlayDelay(int nPort, unsigned int uStartMs, unsigned int uMaxMs) {
    AP_PORT_CALL(nPort);
    return stream->SetPlayDelay(uStartMs, uMaxMs);
}

int APMgrGetPlayDelay(int nPort, unsigned int* puStartMs, unsigned int* puMaxMs) {
    if (!puStartMs || !puMaxMs) return VXAP_ERR_PARAM;
    AP_PORT_CALL(nPort);
    stream->GetPlayDelay(puStartMs, puMaxMs);
    return 0;
}

// Refused while every port may sound. Otherwise the callback goes to the first port whose sound
// flag is 1.
int APMgrSetAecCB(int nEnable, PFN_VXAP_AecCallBack pfnCallBack, void* pUser) {
    TAPModule& m = Module();
    std::lock_guard lkSound(m.csSound);
    if (m.nMutexSound == 1) return VXAP_ERR_PARAM;
    for (auto& e : m.aEntry) {
        std::lock_guard lk(e.cs);
        if (!e.pStream || e.pStream->SoundFlag() != 1) continue;
        // A request that does not enable, or has no callback, changes nothing. The code has no
        // path that clears a callback.
        if (nEnable != 1 || !pfnCallBack) return VXAP_ERR_NULL;
        e.pStream->SetAecCB(pfnCallBack, pUser);
        return 0;
    }
    return VXAP_ERR_NOTHING;
}

// Also sets the stream's clock to 0, so the next frame's timestamp re-anchors it.
int APMgrSetAudioClockCB(int nPort, PFN_VXAP_ClockCallBack pfnCallBack, void* pUser) {
    AP_PORT_CALL(nPort);
    stream->SetClockCB(pfnCallBack, pUser);
    return 0;
}

// While paused, the play thread drops buffered sound at the rate it would have played.
int APMgrPause(int nPort, int nPause) {
    AP_PORT_CALL(nPort);
    stream->Pause(nPause);
    return 0;
}

// Drops the buffered sound; the format and the clock stay as they are.
int APMgrResetBuf(int nPort) {
    AP_PORT_CALL(nPort);
    stream->ResetBuf();
    return 0;
}

// The device's answer is discarded: any port that has a stream gets 0.
int APMgrSavePcm(int nPort, const char* szPath) {
    AP_PORT_CALL(nPort);
    return stream->SavePcm(szPath);
}

// The play thread plays out what is buffered, waits for the device, then calls the end-of-stream
// callback once.
int APMgrSetEosSignal(int nPort) {
    AP_PORT_CALL(nPort);
    stream->SetEosSignal();
    return 0;
}

int APMgrSetEosCB(int nPort, PFN_VXAP_EosCallBack pfnCallBack, void* pUser) {
    AP_PORT_CALL(nPort);
    stream->SetEosCB(pfnCallBack, pUser);
    return 0;
}
