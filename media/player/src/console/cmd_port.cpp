// Console commands that make, play and stop ports: decoders, windows,
// files, the file loop, trick play, recording and the decode settings.
#include <array>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "console/console.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/thread.h"

using namespace nexocon;  // the console's helpers

namespace {

// 5 × 1024 × 1024 = 5242880 bytes, the buffer size nexocreatedecode passes when opening the
// stream.
constexpr u32 kCreateBufBytes = 5 * 1024 * 1024;
// One round of nexoplayround: 20000 ms of play, then 100 ms with the file closed.
constexpr u32 kRoundPlayMs = 20000;
constexpr u32 kRoundPauseMs = 100;

// Play is called even when the open failed, and its result is ignored; only the open result is
// printed and returned.
BOOL32 PlayFile(ZepParam nPort, ZepParam szPath, ZepParam hWnd, const char* szCmd) {
    const i32 port = Int(nPort);
    const BOOL32 r = DUDOVO_OpenFile(port, Str(szPath));
    DUDOVO_Play(port, static_cast<DUDOVO_HWND>(hWnd));
    ZPrint("[%d]<%s> return:%d file: %s; \n", port, szCmd, r, Shown(szPath));
    return r;
}

void StopFile(ZepParam nPort, const char* szCmd) {
    const i32 port = Int(nPort);
    ZPrint("[%d]<%s> return:%d \n", port, szCmd, DUDOVO_CloseFile(port));
}

// The file loop of nexoplayround on a thread of its own, one per port:
// play the file for 20 s, stop it, pause 100 ms, again, until ended.
class CRoundLoop {
public:
    // The loop keeps its own copy of the path because its thread goes on running after the command
    // has returned.
    CRoundLoop(ZepParam nPort, std::string path, ZepParam hWnd) : m_nPort(nPort), m_strPath(std::move(path)),
                                                                  m_hWnd(hWnd) {}
    // Destroying a loop ends it and waits for its thread, so releasing the owning pointer is
    // enough to stop it.
    ~CRoundLoop() { End(); }
    CRoundLoop(const CRoundLoop&) = delete;
    CRoundLoop& operator=(const CRoundLoop&) = delete;

    // False when plat::Thread::Start gives no thread; End then finds no thread to wait for.
    bool Start() {
        m_pThread = plat::Thread::Start([this] { Run(); }, 0);
        return m_pThread != nullptr;
    }
    // Ends the loop and waits for its thread (a port call under way ends first).
    void End() {
        {
            // The flag is set under the lock and only then notified, so Wait either sees it before
            // it sleeps or is woken by the notify.
            std::lock_guard lock(m_cs);
            m_bEnd = true;
        }
        m_cv.notify_all();
        // Waits in one-second slices until the thread has exited, with no overall limit; with no
        // thread it returns at once.
        while (m_pThread && !m_pThread->WaitExit(1000)) {
        }
    }

private:
    // The order is open and play, wait, close, wait. Ending during the play wait returns without
    // closing the file; nexostopfile and nexodeldecode close it after ending the loop.
    void Run() {
        for (;;) {
            // The copied path is passed back as a ZepParam so that PlayFile's Str recovers the
            // same text.
            PlayFile(m_nPort, reinterpret_cast<ZepParam>(m_strPath.c_str()), m_hWnd, "nexoplayfile");
            if (Wait(kRoundPlayMs)) return;
            StopFile(m_nPort, "nexostopfile");
            if (Wait(kRoundPauseMs)) return;
        }
    }
    // True when the loop was ended meanwhile.
    bool Wait(u32 ms) {
        std::unique_lock lock(m_cs);
        // wait_for with a predicate returns the predicate's value: true when End set the flag,
        // false when the time ran out.
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bEnd; });
    }

    const ZepParam m_nPort;
    const std::string m_strPath;
    const ZepParam m_hWnd;
    std::mutex m_cs;  // guards m_bEnd
    std::condition_variable m_cv;
    bool m_bEnd = false;
    std::unique_ptr<plat::Thread> m_pThread;
};

// The running file loops by port; the console's thread alone starts and
// ends them, the lock keeps the table whole for a library unload.
struct TRoundLoops {
    std::mutex cs;  // guards loops
    // One slot per port 0..255; commands check the port with PortOk before indexing.
    std::array<std::unique_ptr<CRoundLoop>, nexocon::kMaxConsolePort + 1> loops;
};
TRoundLoops& RoundLoops() {
    // A function-local static is built on first use, and C++ makes that construction thread-safe.
    static TRoundLoops t;
    return t;
}

// Ends the file loop of a port, if one runs.
void EndRoundLoop(ZepParam nPort) {
    // The loop is moved out under the table lock and destroyed when this function returns, so the
    // wait for its thread happens after the table lock is released; an empty slot gives null and
    // nothing happens.
    std::unique_ptr<CRoundLoop> loop;
    {
        TRoundLoops& t = RoundLoops();
        std::lock_guard lock(t.cs);
        loop = std::move(t.loops[nPort]);
    }
}

void DelDecode(i32 port) {
    // Stop, close file, close stream, then free the port; every result is ignored.
    DUDOVO_Stop(port);
    DUDOVO_CloseFile(port);
    DUDOVO_CloseStream(port);
    DUDOVO_FreePort(port);
}

}  // namespace

// The first argument is not used. The return value is OpenStream's result, not the port number;
// port stays -1 if GetPort does not write it.
ZEP_API int nexocreatedecode(ZepParam /*nIgnored*/, ZepParam szCompany) {
    i32 port = -1;
    DUDOVO_GetPort(Str(szCompany), 1, &port);
    return DUDOVO_OpenStream(port, nullptr, 0, kCreateBufBytes);
}

ZEP_API void nexodeldecode(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    // The loop is ended first so its thread cannot open or close the file while the port is torn
    // down.
    EndRoundLoop(nPort);
    DelDecode(Int(nPort));
}

ZEP_API void nexodeleteall() {
    // Every port 0..255 is torn down whether in use or not, and only then is DUDOVO_Cleanup
    // called.
    for (ZepParam port = 0; port <= nexocon::kMaxConsolePort; ++port) {
        EndRoundLoop(port);
        DelDecode(static_cast<i32>(port));
    }
    DUDOVO_Cleanup();
}

ZEP_API void nexoplay(ZepParam nPort, ZepParam hWnd) {
    if (!PortOk(nPort)) return;
    // The window is printed as a signed 32-bit number.
    ZPrint("[%d]<%s> return:%d wnd:%d\n", Int(nPort), "nexoplay", DUDOVO_Play(Int(nPort), hWnd), Int(hWnd));
}

ZEP_API void nexostop(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> return:%d \n", Int(nPort), "nexostop", DUDOVO_Stop(Int(nPort)));
}

ZEP_API void nexoplayfile(ZepParam nPort, ZepParam szPath, ZepParam hWnd) {
    if (!PortOk(nPort)) return;
    // A file loop running on the port is left running.
    PlayFile(nPort, szPath, hWnd, "nexoplayfile");
}

ZEP_API void nexostopfile(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    // Ending the loop before closing keeps the loop from reopening the file after the close.
    EndRoundLoop(nPort);
    StopFile(nPort, "nexostopfile");
}

// Plays the file for 20 s and stops it, again and again, on a thread of its
// own; nexostopfile on the port ends the loop. A loop already running on
// the port is replaced.
ZEP_API void nexoplayround(ZepParam nPort, ZepParam szPath, ZepParam hWnd) {
    // A missing path is rejected before any running loop is touched.
    if (!PortOk(nPort) || !Str(szPath)) return;
    // The old loop is ended first, so its slot is empty when the new one is stored.
    EndRoundLoop(nPort);
    auto loop = std::make_unique<CRoundLoop>(nPort, Str(szPath), hWnd);
    // If no thread starts, the new loop is destroyed here and the slot stays empty.
    if (!loop->Start()) return;
    TRoundLoops& t = RoundLoops();
    std::lock_guard lock(t.cs);
    t.loops[nPort] = std::move(loop);
}

ZEP_API void nexosettimer(ZepParam nPort, ZepParam nMode) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> return:%d mode:%d\n", Int(nPort), "nexosettimer", DUDOVO_SetDecoderMode(Int(nPort), Int(nMode)),
           Int(nMode));
}

ZEP_API void nexogeterror(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> err:%d\n", Int(nPort), "nexogeterror", LastError(Int(nPort)));
}

ZEP_API void nexoresetbuf(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    const char* cmd = "nexoresetbuf";
    auto err = [port] { return LastError(port); };
    // Pause, reset buffer kinds 1 and 3, then resume; each failure prints its source line and the
    // last error, and the remaining steps still run.
    if (!DUDOVO_Pause(port, 1)) NexoDecPrint(0, "[%d]<%s>line:%d pause fail %d\n", port, cmd, __LINE__, err());
    if (!DUDOVO_ResetBuffer(port, 1)) NexoDecPrint(0, "[%d]<%s>line:%d reset1 fail %d\n", port, cmd, __LINE__, err());
    if (!DUDOVO_ResetBuffer(port, 3)) NexoDecPrint(0, "[%d]<%s>line:%d reset3 fail %d\n", port, cmd, __LINE__, err());
    if (!DUDOVO_Pause(port, 0)) NexoDecPrint(0, "[%d]<%s>line:%d resume fail %d\n", port, cmd, __LINE__, err());
}

ZEP_API void nexofast(ZepParam nPort, ZepParam bFast) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    // A nonzero bFast calls Fast, zero calls Slow; the result of whichever ran is printed.
    ZPrint("[%d]<%s> fast or slow %d \n", port, "nexofast", bFast ? DUDOVO_Fast(port) : DUDOVO_Slow(port));
}

ZEP_API void nexospeed(ZepParam nPort, ZepParam nSpeed) {
    if (!PortOk(nPort)) return;
    // The result of the speed call is ignored; the print shows the requested value and a legend.
    DUDOVO_SetPlaySpeed(Int(nPort), Int(nSpeed));
    ZPrint("[%d]<%s> speed:%d\n\t 1=1/8,2=1/4,3=1/2,4=正常速率,5=2,6=4倍,7=8倍,8=16倍", Int(nPort), "nexospeed",
           Int(nSpeed));
}

ZEP_API void nexopause(ZepParam nPort, ZepParam bPause) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> %d pause:%d\n", Int(nPort), "nexopause", DUDOVO_Pause(Int(nPort), Int(bPause)), Int(bPause));
}

ZEP_API void nexosetfiletime(ZepParam nPort, ZepParam nTime) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    // The play time is read before and after the jump so the second line shows where it moved from
    // and to.
    const i32 from = DUDOVO_GetPlayTime(port);
    ZPrint("[%d]<%s> return:%d time:%d\n", port, "nexosetfiletime", DUDOVO_SetPlayTime(port, Int(nTime)), Int(nTime));
    ZPrint("[%d]<%s> jump from: %d to %d\n", port, "nexosetfiletime", from, DUDOVO_GetPlayTime(port));
}

ZEP_API void nexosetfilepos(ZepParam nPort, ZepParam nPos) {
    if (!PortOk(nPort)) return;
    // The position is given in tenths: 5 becomes 0.5f, 10 becomes 1.0f.
    const float pos = static_cast<float>(Int(nPos)) / 10.0f;
    ZPrint("[%d]<%s> return:%d pos:%f\n", Int(nPort), "nexosetfilepos", DUDOVO_SetPlayPos(Int(nPort), pos),
           static_cast<double>(pos));
}

ZEP_API void nexorecord(ZepParam nPort, ZepParam szPath, ZepParam nType) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    const char* path = Str(szPath);
    // A path starts recording with the given type; a missing path stops recording.
    const BOOL32 r = path ? DUDOVO_StartLocalRecord(port, path, Int(nType)) : DUDOVO_StopLocalRecord(port);
    ZPrint("[%d]<%s> return:%d file: %s\n", port, "nexorecord", r, Shown(szPath));
}

ZEP_API void nexorecordex(ZepParam nPort, ZepParam szPath, ZepParam nRecType, ZepParam nStreamType, ZepParam nLenMb,
                          ZepParam bFirstVideo) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    // The length is given in MiB: 10 becomes 10 × 1048576 = 10485760 bytes.
    const BOOL32 r = Str(szPath) ? DUDOVO_StartLocalRecordExt(port, Str(szPath), Int(nRecType), Int(nStreamType),
                                                         Int(nLenMb) * 1048576, Int(bFirstVideo))
                            : DUDOVO_StopLocalRecord(port);
    // On failure a line with the last error is printed first; the result line below always
    // follows, both at level 0.
    if (!r)
        NexoDecPrint(0, "[%d]<%s> fail:%d file: %s, type: %d %d; len: %d, fisrtvid: %d\n", port, "nexorecordex",
                     LastError(port), Shown(szPath), Int(nRecType), Int(nStreamType),
                     Int(nLenMb), Int(bFirstVideo));
    NexoDecPrint(0, "[%d]<%s> return:%d file: %s, type: %d %d; len: %d, fisrtvid: %d\n", port, "nexorecordex", r,
                 Shown(szPath), Int(nRecType), Int(nStreamType), Int(nLenMb), Int(bFirstVideo));
}

ZEP_API void nexocatdata(ZepParam nPort, ZepParam nTimeLen, ZepParam nUnits) {
    // The buffer is given in units of 524288 bytes: 2 units make 1048576.
    const i32 bufLen = Int(nUnits) * 524288;
    DUDOVO_CachedDataTime(Int(nPort), Int(nTimeLen), bufLen);
    NexoDecPrint(0, "[%d]<%s> aud time: %d, video buf: %d\n", Int(nPort), "nexocatdata", Int(nTimeLen), bufLen);
}

namespace {
// Takes one step through the given port call, prints its result, then prints the play time
// reached.
void StepAndTime(ZepParam nPort, const char* szCmd, BOOL32 (*step)(i32)) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    ZPrint("[%d]<%s> %d \n", port, szCmd, step(port));
    ZPrint("[%d]<%s> now time:%d\n", port, szCmd, DUDOVO_GetPlayTime(port));
}
}  // namespace

ZEP_API void nexoonebyone(ZepParam nPort) { StepAndTime(nPort, "nexoonebyone", &DUDOVO_OneByOne); }
ZEP_API void nexooneback(ZepParam nPort) { StepAndTime(nPort, "nexooneback", &DUDOVO_PlayOneBack); }

ZEP_API void nexodelay(ZepParam nPort, ZepParam nVidStart, ZepParam nVidFast, ZepParam nAudStart) {
    const i32 port = Int(nPort);
    const BOOL32 r = DUDOVO_SetDecodeDelay(port, Int(nVidStart), Int(nVidFast), Int(nAudStart));
    if (!r)
        NexoDecPrint(0, "[%d]<%s> vid:[%d, %d]; aud[%d], error: %d\n", port, "nexodelay", Int(nVidStart),
                     Int(nVidFast), Int(nAudStart), LastError(port));
    NexoDecPrint(0, "[%d]<%s> vid:[%d, %d]; aud[%d], Ret: %d\n", port, "nexodelay", Int(nVidStart), Int(nVidFast),
                 Int(nAudStart), r);
}

ZEP_API void nexodectype(ZepParam nPort, ZepParam nType) {
    DUDOVO_SetDecodeFrameType(Int(nPort), Int(nType));
    NexoDecPrint(0, "[%d]<%s>  dec type: %d\n", Int(nPort), "nexodectype", Int(nType));
}

ZEP_API void nexogetdectype(ZepParam nPort) {
    i32 type = 0;
    DUDOVO_GetDecodeFrameType(Int(nPort), &type);
    NexoDecPrint(0, "[%d]<%s>  dec type: %d\n", Int(nPort), "nexogetdectype", type);
}

ZEP_API int nexovdstate(ZepParam nPort, ZepParam nState, ZepParam v1, ZepParam v2, ZepParam v3, ZepParam v4,
                        ZepParam v5, ZepParam v6, ZepParam v7, ZepParam v8) {
    // The further values as one record of 32-bit values, in order.
    std::array<u32, 8> values{static_cast<u32>(v1), static_cast<u32>(v2), static_cast<u32>(v3), static_cast<u32>(v4),
                              static_cast<u32>(v5), static_cast<u32>(v6), static_cast<u32>(v7), static_cast<u32>(v8)};
    // Each further value is cut to 32 bits, and the call gets a pointer to the eight of them in
    // argument order.
    return DUDOVO_SetDecodeState(Int(nPort), Int(nState), values.data());
}

ZEP_API void nexodrawmode(ZepParam nMode) {
    // A setting for all ports: no port is taken, and the mode and result are printed with a
    // legend.
    ZPrint("<%s> mode: %d[0:d3d,1:ddraw,2:drawdib] ret: %d", "nexodrawmode", Int(nMode),
           DUDOVO_SetDrawMode(Int(nMode)));
}
