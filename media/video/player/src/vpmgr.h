#pragma once
// The manager of the 64 video players: one lock per player, the render
// thread of each player, the process-wide draw mode, and the module's
// start-up and shut-down.
#include <atomic>
#include <mutex>

#include "nexort/nexolock.h"
#include "platform/msgqueue.h"
#include "vidplyer.h"
#include "videotimer.h"
#include "zep/zepos.h"

// A player's render thread. The words are written by host threads (open,
// close, rate) and by the render thread (state, counters, quit flag) without
// the player's lock, each on its own. The handle is guarded by the manager's
// m_csThread, and so are changes of the thread id: a render thread writes the
// record only while the id is its own (a detached one leaves it alone).
struct TVPThreadInfo {
    std::atomic<u32> dwEmpty{0};      // render ticks that found no filled surface
    std::atomic<u32> dwState{1};      // 1 not drawing, 0 after the thread has drawn
    std::atomic<u32> dwFrameRate{25}; // frames per second the thread is clocked with
    ZepTaskPtr hThread;               // null while no thread exists
    std::atomic<u32> dwThreadId{0};
    std::atomic<u32> bQuit{1};        // 1 while no thread runs, or after it left its loop
    std::atomic<u32> bOpen{0};        // 1 between an open and the next close or reset
    std::atomic<u32> dwMsgCount{0};   // messages taken since the thread started
};

class CVPMgr {
public:
    CVPMgr() = default;
    ~CVPMgr();
    CVPMgr(const CVPMgr&) = delete;
    CVPMgr& operator=(const CVPMgr&) = delete;

    int Init();
    void Uninit();
    bool Started() const { return m_bStarted; }
    void SetStarted(bool b) { m_bStarted = b; }

    int DrawMode() const { return m_nDrawMode; }
    int SetDrawMode(int nMode);
    // True once the host set a draw mode; until then the renderer order
    // follows the display (see SoftwareGlFirst).
    bool DrawModeChosen() const { return m_bDrawModeChosen; }
    // True when the host chose no draw mode and the display's GL is a
    // software rasteriser: the MIT-SHM renderer is tried before OpenGL.
    bool SoftwareGlFirst();
    // Test switches: the draw mode counts as never chosen; the GL probe's
    // answer (1 software, 0 hardware, -2 probes the display again).
    void ForgetDrawModeChoice() { m_bDrawModeChosen = false; }
    void SetSoftwareGl(int n) { m_nSoftwareGl = n; }
    int Create(int* pnPort);
    int OpenVidPlyer(int nPort, VXVP_HWND hWnd, int nWidth, int nHeight);
    int InputAFrame(int nPort, const __tVXFrameInfo* pFrame, int nOption);
    // Renderers' devices released and the thread record cleared; with
    // bResetRegions the region settings go back to their defaults first.
    int CloseDevice(int nPort, bool bResetRegions);
    int Delete(int nPort);

    CVidPlyer& Player(int nPort) { return m_aPlayer[nPort]; }
    CNexoLock& Lock(int nPort) { return m_aLock[nPort]; }
    const TVPThreadInfo& ThreadInfo(int nPort) const { return m_aThread[nPort]; }

    // Starts the port's render thread with the given entry (the render loop,
    // unless a check wants another) when it has none; true when one runs.
    bool StartRenderThread(int nPort, TZepTaskEntry entry);
    static void Thread_Render(ZepParam dwParam);

private:
    void RenderLoop(int nPort, plat::ThreadMsgQueue& q);
    void StopRenderThread(int nPort);

    CNexoLock m_aLock[VXVP_MAX_PORT];
    CVidPlyer m_aPlayer[VXVP_MAX_PORT];      // each guarded by its m_aLock
    TVPThreadInfo m_aThread[VXVP_MAX_PORT];  // see TVPThreadInfo
    std::mutex m_csThread;                    // thread creation and handles; a new thread finds its record under it
    std::atomic<int> m_nDrawMode{VP_RENDER_D3D};
    std::atomic<bool> m_bDrawModeChosen{false};
    std::atomic<int> m_nSoftwareGl{-2};  // the display's GL probed once: 1 software, 0 not, -2 not yet
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bZepStarted{false};
};

extern CvxvVideoTimer g_cVideoTimer;
extern CVPMgr g_cVPMgr;
