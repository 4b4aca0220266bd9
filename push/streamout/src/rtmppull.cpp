/*
 * Stops an RTMP play session: the receive thread is unblocked by a socket shutdown and waited for,
 * and the session is freed only after it has exited.
 */
#include "rtmppull.h"

#include <sys/socket.h>

#include "platform/clock.h"
#include "streamout/streamout.h"

BOOL32 CRtmpPull::Stop() {
    BOOL32 stopped = TRUE;
    m_bRun = FALSE;
    if (m_hThread) {
        // The thread may sit in a read: make it return instead of killing it.
        if (m_cShutFd.Valid()) ::shutdown(m_cShutFd.Get(), SHUT_RDWR);
        // Polls for up to 300 × 20 ms, about 6 s.
        for (int i = 0; i < 300 && !m_bExited; ++i) plat::SleepMs(20);
        stopped = m_bExited;
        if (stopped) m_hThread->WaitExit(1000);
        m_hThread.reset();
    }
    if (!stopped) return FALSE;
    CSemLockGuard g(m_cLock, "CRtmpPull::Stop");
    if (m_tRtmp.get()) {
        m_tRtmp = {};
        m_cShutFd.Reset();
        SioLog("RTMP_Close");
    }
    return TRUE;
}

CRtmpPull::~CRtmpPull() {
    Stop();
    m_cLock.DestroySem();
}
