#pragma once
// Object kind 2 of the table: an RTMP play session with a receive thread.
// The library never creates one; the table knows how to tear it down.
#include <atomic>
#include <memory>
#include <vector>

#include "platform/thread.h"
#include "pushcommon/semhelper.h"
#include "rtmpconn.h"

class CRtmpPull {
public:
    CRtmpPull() { m_cLock.CreateSem(); }
    ~CRtmpPull();
    CRtmpPull(const CRtmpPull&) = delete;
    CRtmpPull& operator=(const CRtmpPull&) = delete;

    // Stops the receive thread (ending a blocked read by shutting the socket
    // down), then closes and frees the session. FALSE when the thread did not
    // end in time: it was left running, and the object must stay alive.
    BOOL32 Stop();

private:
    sio::TRtmpSession m_tRtmp;            // guarded by m_cLock
    CSemHelper m_cLock;
    std::unique_ptr<plat::Thread> m_hThread;
    std::atomic<BOOL32> m_bRun{FALSE};
    std::atomic<BOOL32> m_bExited{TRUE};
    std::vector<u8> m_vecRcvBuf;
    plat::Fd m_cShutFd;  // our descriptor of the session's socket
};
