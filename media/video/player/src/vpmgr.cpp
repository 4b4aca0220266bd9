#include "vpmgr.h"

#include <cerrno>

#include "glwin.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"

// The frame clock before the manager: the manager's shut-down at unload still finds it.
CvxvVideoTimer g_cVideoTimer;
CVPMgr g_cVPMgr;

int VpDrawMode() { return g_cVPMgr.DrawMode(); }
bool VpSoftwareGlFirst() { return g_cVPMgr.SoftwareGlFirst(); }

namespace {
constexpr u32 kQuitTries = 50;
constexpr u32 kQuitWaitMs = 100;

bool SizeOk(int w, int h) { return w >= 1 && w <= kVpMaxWidth && h >= 1 && h <= kVpMaxHeight && w % 2 == 0 && h % 2 == 0; }
}  // namespace

CVPMgr::~CVPMgr() {
    if (m_bStarted.exchange(false)) Uninit();
}

int CVPMgr::Init() {
    if (!ZepIsInitialized()) {
        if (ZepInit(FALSE, 2520, "ROVevUvoro", 512, 1024)) {
            ZepSetTelePrompt("ROVevUvoro");
            m_bZepStarted = true;
        } else {
            NexoPrintLog(NEXO_LOG_WARN, kVpTag, "<%s> ZepInit failed", "CVPMgr::Init");
        }
    }
    std::lock_guard<std::mutex> lk(m_csThread);
    for (auto& t : m_aThread) {
        t.dwEmpty = 0;
        t.dwMsgCount = 0;
        t.bOpen = 0;
        t.bQuit = 1;
        t.dwThreadId = 0;
        t.dwState = 1;
        t.dwFrameRate = 25;
    }
    return 0;
}

void CVPMgr::StopRenderThread(int n) {
    TVPThreadInfo& t = m_aThread[n];
    ZepTaskPtr h;
    {
        // Waited for outside the lock: a thread just started takes it to find its record.
        std::lock_guard<std::mutex> lk(m_csThread);
        h = std::move(t.hThread);
    }
    if (!h) return;
    const u32 tid = t.dwThreadId;
    if (!g_cVideoTimer.UnRegister(tid)) NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "g_cVideoTimer.UnRegister error!....\n");
    for (u32 i = 0; i < kQuitTries && !t.bQuit; ++i) {
        plat::PostThreadQuit(tid, 0);
        if (ZepTaskWaitExit(h.get(), kQuitWaitMs)) break;
    }
    if (!t.bQuit) {
        // Never killed: a thread may hold the player's lock or the display
        // connection. Detached and left to end by itself.
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> render thread %u ignored the quit message for %u ms, detached",
                     n, "CVPMgr::Uninit", tid, kQuitTries * kQuitWaitMs);
    }
    std::lock_guard<std::mutex> lk(m_csThread);
    t.dwThreadId = 0;
    t.bQuit = 1;
}

void CVPMgr::Uninit() {
    for (int i = 0; i < VXVP_MAX_PORT; ++i) StopRenderThread(i);
    // Nothing is clocked any more.
    g_cVideoTimer.Stop();
    for (int i = 0; i < VXVP_MAX_PORT; ++i) {
        CAutoLock lock(&m_aLock[i]);
        if (m_aPlayer[i].Port() >= 0) m_aPlayer[i].Delete();
        TVPThreadInfo& t = m_aThread[i];
        t.bOpen = 0;
        t.dwEmpty = 0;
        t.dwMsgCount = 0;
        t.dwState = 1;
        t.dwFrameRate = 25;
    }
    if (!ZepUnRegistModule("ziredudododaz.dll"))
        NexoPrintLog(NEXO_LOG_WARN, kVpTag, "<%s>[L%d] ZepUnRegistModule %s fail \n", "CVPMgr::Uninit", 127,
                     "ziredudododaz.dll");
    if (m_bZepStarted.exchange(false) && ZepIsInitialized()) ZepQuit();
}

int CVPMgr::SetDrawMode(int nMode) {
    if (nMode < VP_RENDER_D3D || nMode > VP_RENDER_DRAWDIB) return VP_ERR_PARAM;
    for (int i = 0; i < VXVP_MAX_PORT; ++i) {
        CAutoLock lock(&m_aLock[i]);
        if (m_aPlayer[i].Port() != -1) return VP_ERR_STARTED;
    }
    m_nDrawMode = nMode;
    m_bDrawModeChosen = true;
    return 0;
}

bool CVPMgr::SoftwareGlFirst() {
    if (m_bDrawModeChosen) return false;
    if (m_nSoftwareGl == -2) {
        // Probed once; two racing first probes find the same answer.
        const int n = CGLWindow::SoftwareRasteriser();
        if (n < 0) return false;  // no display yet: asked again next time
        m_nSoftwareGl = n;
        if (n == 1)
            NexoPrintLog(NEXO_LOG_WARN, kVpTag, "<%s> the display's OpenGL is a software rasteriser: MIT-SHM first",
                         "CVPMgr::SoftwareGlFirst");
    }
    return m_nSoftwareGl == 1;
}

int CVPMgr::Create(int* pnPort) {
    for (int i = 0; i < VXVP_MAX_PORT; ++i) {
        CAutoLock lock(&m_aLock[i]);
        if (m_aPlayer[i].Port() != -1) continue;
        m_aPlayer[i].Create(i);
        *pnPort = i;
        return 0;
    }
    return VP_ERR_PORT;
}

bool CVPMgr::StartRenderThread(int n, TZepTaskEntry entry) {
    std::lock_guard<std::mutex> lk(m_csThread);
    TVPThreadInfo& t = m_aThread[n];
    if (t.hThread) return true;
    t.bQuit = 1;
    t.dwMsgCount = 0;
    u32 tid = 0;
    // Default stack (the platform gives at least 1 MiB); the new thread finds
    // its record under m_csThread, so it waits until the id is written.
    ZepTaskPtr h(ZepTaskCreate(entry, "Thread_Render", 15, 0, reinterpret_cast<ZepParam>(this), 1, &tid));
    if (!h) return false;
    t.dwThreadId = tid;
    t.hThread = std::move(h);
    t.bQuit = 0;
    // Its queue exists before the first tick is posted.
    if (!plat::WaitThreadQueue(tid, 2000))
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> render thread %u has no queue yet", n,
                     "CVPMgr::OpenVidPlyer", tid);
    return true;
}

int CVPMgr::OpenVidPlyer(int n, VXVP_HWND hWnd, int w, int h) {
    if (!SizeOk(w, h)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> wid*hig:%d*%d fail", n, "CVPMgr::OpenVidPlyer", w, h);
        return VP_ERR_PARAM;
    }
    {
        CAutoLock lock(&m_aLock[n]);
        TVXVPRect rc{};
        if (!m_aPlayer[n].Conn().ClientRect(hWnd, &rc)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> window 0x%lx: no client rect", n, "CVPMgr::OpenVidPlyer",
                         hWnd);
            return VP_ERR_WINDOW;
        }
    }
    // A window is drawn by one player region at a time.
    for (int i = 0; i < VXVP_MAX_PORT; ++i) {
        CAutoLock lock(&m_aLock[i]);
        if (m_aPlayer[i].Port() >= 0) m_aPlayer[i].ReleaseOnWindow(hWnd);
    }
    int ret = 0;
    bool bThread = false;
    {
        CAutoLock lock(&m_aLock[n]);
        ret = m_aPlayer[n].Open(hWnd, w, h);
        bThread = StartRenderThread(n, Thread_Render);
        m_aThread[n].bOpen = 1;
    }
    if (!bThread) return ret;
    const u32 tid = m_aThread[n].dwThreadId;
    // A failed clock step is a failed open, whatever the player answered: the
    // thread would never be told to draw. Without a clock thread the answer is
    // the memory error; a frame interval the clock refuses is the parameter one.
    if (!g_cVideoTimer.Create(2, 1)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> Timer.Create error: %d\n", n, "CVPMgr::OpenVidPlyer", errno);
        return ret != 0 ? ret : VP_ERR_NO_MEMORY;
    }
    if (!g_cVideoTimer.RegisterEx(tid, static_cast<double>(1000 / m_aThread[n].dwFrameRate.load()))) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> Timer.RegisterEx error\n", n, "CVPMgr::OpenVidPlyer");
        return ret != 0 ? ret : VP_ERR_PARAM;
    }
    return ret;
}

int CVPMgr::InputAFrame(int n, const __tVXFrameInfo* f, int nOption) {
    const int w = f->video.m_wWidth, h = f->video.m_wHeight;
    if (!SizeOk(w, h)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> wid*hig:%d*%d fail", n, "CVPMgr::InputAFrame", w, h);
        return VP_ERR_PARAM;
    }
    const u32 need = static_cast<u32>(w) * static_cast<u32>(h) * 3 / 2;
    if (f->m_dwLength < need) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> len:%d != %d*%d*1.5 fail", n, "CVPMgr::InputAFrame",
                     static_cast<int>(f->m_dwLength), w, h);
        return VP_ERR_PARAM;
    }
    int ret = 0;
    {
        CAutoLock lock(&m_aLock[n]);
        ret = m_aPlayer[n].InputFrame(f, nOption);
    }
    TVPThreadInfo& t = m_aThread[n];
    const u32 tid = t.dwThreadId;
    if (tid != 0) {
        const u32 rate = f->video.m_wFrameRate;
        if (rate == 0) {
            plat::PostThreadMsg(tid, kVpMsgRender, 1, 0);
            t.dwFrameRate = 25;
        } else if (rate != t.dwFrameRate) {
            t.dwFrameRate = rate;
            g_cVideoTimer.RegisterEx(tid, 1000.0 / rate);
        }
    }
    return ret;
}

int CVPMgr::CloseDevice(int n, bool bResetRegions) {
    CAutoLock lock(&m_aLock[n]);
    if (bResetRegions) m_aPlayer[n].ResetRegions();
    m_aPlayer[n].UninitRenderers();
    TVPThreadInfo& t = m_aThread[n];
    t.bOpen = 0;
    t.dwEmpty = 0;
    t.dwMsgCount = 0;
    t.dwState = 1;
    return 0;
}

int CVPMgr::Delete(int n) {
    CAutoLock lock(&m_aLock[n]);
    return m_aPlayer[n].Delete();
}

// ---------------------------------------------------------------- render thread

void CVPMgr::Thread_Render(ZepParam dwParam) {
    auto* mgr = reinterpret_cast<CVPMgr*>(dwParam);
    plat::ThreadMsgQueue q;
    const u32 self = plat::CurrentThreadId();
    int port = -1;
    {
        std::lock_guard<std::mutex> lk(mgr->m_csThread);
        for (int i = 0; i < VXVP_MAX_PORT && port < 0; ++i)
            if (mgr->m_aThread[i].dwThreadId == self) port = i;
    }
    if (port < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "<%s> not couple a thread", "Thread_Render");
        return;
    }
    mgr->RenderLoop(port, q);
}

void CVPMgr::RenderLoop(int n, plat::ThreadMsgQueue& q) {
    TVPThreadInfo& t = m_aThread[n];
    // A stop that timed out detached this thread and gave the record up (a
    // newer thread of the port may hold it): from then on the thread leaves
    // at its next step without writing the record.
    const u32 self = plat::CurrentThreadId();
    auto owner = [&] { return t.dwThreadId.load() == self; };
    bool bWaitStart = true;
    plat::ThreadMsg m;
    while (q.Get(&m) == 1) {
        if (!owner()) break;
        const u32 count = ++t.dwMsgCount;
        const bool bLog = count % 100 == 0;
        if (bLog)
            NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s> msg:%x, state:%d, num:%d", n, "Thread_Render", m.msg,
                         static_cast<int>(t.dwState.load()), static_cast<int>(count));
        if (m.msg != kVpMsgRender) continue;
        if (!t.bOpen) {
            bWaitStart = true;
            t.dwState = 1;
            continue;
        }
        CAutoLock lock(&m_aLock[n]);
        if (!owner()) break;  // detached while it waited for the lock
        CVidPlyer& p = m_aPlayer[n];
        if (bWaitStart) {
            if (p.GetSurSumNum(0) < p.Region(0).nStartLevel) continue;
            bWaitStart = false;
        }
        if (!p.Renderer(0) || !p.Region(0).bThreadDraw) continue;
        if (bLog)
            NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s> draw:able,empty:%d", n, "Thread_Render",
                         static_cast<int>(t.dwEmpty.load()));
        t.dwState = 0;
        if (p.Render(1, 1) == VP_ERR_RING_EMPTY) ++t.dwEmpty;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVpTag, "[%d]<%s> draw quit", n, "Thread_Render");
    // The record's owner changes under m_csThread only.
    std::lock_guard<std::mutex> lk(m_csThread);
    if (!owner()) return;
    t.bQuit = 1;
    t.dwMsgCount = 0;
}
