/*
 * Runs zorb's control side. Init opens a loopback node server, creates the push application and
 * starts an HTTP control server whose message events reach OnRequest through the static
 * HttpCEventRspCB, with this object as user data. OnRequest either posts a request to the push
 * application, whose handler answers the client later, or answers it at once. Run is the main
 * thread's keep-alive watchdog: keep-alive requests clear a counter that Run raises about once a
 * second. When the counter passes the timeout, the process exits.
 */
#include "mainapp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "pushcommon/midlog.h"
#include "zorb/reqparse.h"
#include "zep/zepnode.h"

CMainApp& TheMainApp() {
    static CMainApp app;
    return app;
}

BOOL32 CMainApp::Init(const TMainOptions& opt) {
    // The node server's only peer is zorb's own push worker: loopback only.
    m_nNodeSock = ZepCreateTcpNode(opt.wNodePort, TRUE, htonl(INADDR_LOOPBACK));
    // A failed node server is logged but not fatal: Init goes on with m_nNodeSock as 0.
    if (m_nNodeSock < 0) {
        m_nNodeSock = 0;
        MIDLog(MIDLOG_ERR, "ZepCreateTcpNode failed !!!!!");
    }
    const int ret = m_cPush.CreateApp("push", MP_ZORB_APP, 80, 80);
    if (ret != 0) {
        MIDLog(MIDLOG_ERR, "m_cPush.CreateApp failed  ret:%d !!", ret);
        return FALSE;
    }
    if (!RZ_HttpInit()) {
        MIDLog(MIDLOG_ERR, "[CMainApp::Init] RZ_HttpInit  failed!!!");
        return FALSE;
    }
    // The server parameters hold only c_str pointers, so both strings are first copied into
    // members that outlive the server.
    m_strListenIp = opt.strListenIp;
    m_strOrigins = opt.strOrigins;
    TRzServerParam sp;
    sp.szBindIp = m_strListenIp.c_str();
    sp.wPort = opt.wCtlPort;
    sp.szOriginAllow = m_strOrigins.c_str();
    sp.pfEvent = &CMainApp::HttpCEventRspCB;
    sp.pUser = this;
    int idx = -1;
    if (!RZ_HttpServerStart(&idx, sp)) {
        MIDLog(MIDLOG_ERR, "[CMainApp::Init] RZ_HttpServerStart  failed!!!");
        return FALSE;
    }
    // Run does nothing until m_bRunning is set, so after a failed Init it returns at once.
    m_nServerIndex = idx;
    m_bRunning = TRUE;
    return TRUE;
}

void CMainApp::SetKeepAlive(i32 bOn, u32 dwTimeout) {
    bKeeplive = bOn;
    m_dwKeepTimeout = dwTimeout;
    // Run and ResetKeepAlive take this lock only while bKeeplive is nonzero; without this call
    // they never touch it.
    m_cKeepLock.CreateSem();
}

void CMainApp::Run() {
    if (!m_bRunning) return;
    u32 round = 0;
    while (m_bRunning) {
        plat::SleepMs(500);
        // Only every second 500 ms round counts, so m_dwKeepCount counts roughly seconds: with a
        // timeout of 10 and no keep-alive requests, count 11, about 11 s in, exits.
        if (++round % 2 != 0 || !bKeeplive) continue;
        bool expired;
        {
            CSemLockGuard g(m_cKeepLock, "CMainApp::Run");
            ++m_dwKeepCount;
            expired = m_dwKeepCount > m_dwKeepTimeout;
        }
        if (expired) {
            MIDLog(MIDLOG_ERR, "[CMainApp::Run] keeplive time out will exit !!!");
            // A display mode saved for a desktop push is put back and cleared first, as a stop
            // does.
            CPushInst::ChangeDisplay(m_cPush.Data().m_tSavedMode);
            m_cPush.Data().m_tSavedMode = TDisplayMode{};
            // The other threads still use the application objects, so the
            // process ends without running their destructors; the log task
            // gets a moment to write the last lines first.
            std::fflush(stdout);
            plat::SleepMs(200);
            _exit(0);
        }
    }
}

void CMainApp::ResetKeepAlive() {
    if (!bKeeplive) return;
    CSemLockGuard g(m_cKeepLock, "CMainApp::ResetKeepAlive");
    m_dwKeepCount = 0;
}

void CMainApp::Shutdown() {
    // Resetting the index keeps a second Shutdown from stopping the server again.
    if (m_nServerIndex >= 0) {
        RZ_HttpServerStop(m_nServerIndex);
        m_nServerIndex = -1;
    }
    RZ_HttpUnInit();
    ZepQuit();
}

void CMainApp::SendMsgToClient(THttpReqCtx& ctx, const char* szParam) {
    // Zeroing the buffer and copying at most its size minus one keeps the description
    // zero-terminated even when truncated.
    std::memset(ctx.errordec, 0, sizeof ctx.errordec);
    std::strncpy(ctx.errordec, GetErrorDesc(ctx.nError), sizeof ctx.errordec - 1);
    const std::string text = BuildReply(ctx, szParam);
    MIDLog(MIDLOG_DEBUG, "[SendMsgToClient]%s", text.c_str());
    RZ_EventResq(m_nServerIndex, ctx.nHandle, text.c_str());
}

void CMainApp::SendMsgToClientEx(THttpReqCtx& ctx, const TMpCapResolution& rec) {
    std::memset(ctx.errordec, 0, sizeof ctx.errordec);
    std::strncpy(ctx.errordec, GetErrorDesc(ctx.nError), sizeof ctx.errordec - 1);
    const std::string text = BuildResolutionReply(ctx, rec);
    MIDLog(MIDLOG_DEBUG, "[SendMsgToClientEx] %s", text.c_str());
    RZ_EventResq(m_nServerIndex, ctx.nHandle, text.c_str());
}

// Static so it can serve as the server's C callback; pUsrData is the this pointer given in Init.
// szText1 is not used.
void CMainApp::HttpCEventRspCB(i32 nHandle, i32 emType, const char*, const char* szText2, void* pUsrData) {
    MIDLog(MIDLOG_DEBUG, "[CMainApp::HttpCEventRspCB]nHandle:%d emType:%d ", nHandle, emType);
    if (emType != RZ_EV_MESSAGE) return;
    if (!pUsrData) {
        MIDLog(MIDLOG_ERR, "[CMainApp::HttpCEventRspCB] pUsrData is null !!");
        return;
    }
    if (!szText2 || !*szText2) {
        MIDLog(MIDLOG_ERR, "[CMainApp::HttpCEventRspCB] param is null !!");
        return;
    }
    static_cast<CMainApp*>(pUsrData)->OnRequest(nHandle, szText2);
}

void CMainApp::OnRequest(i32 nHandle, const char* szText) {
    MIDLog(MIDLOG_DEBUG, "[HttpCEventRspCB]rcv:%s", szText);
    TReqRoute r = RouteRequest(nHandle, szText);
    switch (r.eKind) {
        case TReqRoute::ROUTE_POST: {
            // A zero return only means the message was queued; the push application's handler
            // sends the reply.
            int ret = ZepPost(r.dwIid, r.wEvent, r.vMsg.data(), static_cast<u16>(r.vMsg.size()));
            if (ret != 0 && r.wEvent == MPEVT_STOP && r.dwIid == ZEP_IID(MP_ZORB_APP, CInstance::DAEMON)) {
                // A stop is never dropped: it waits for room in the push
                // application's queue. The client's later requests wait behind
                // it, as its requests are handled in order.
                MIDLog(MIDLOG_ERR, "%s -> queue full, kept until taken", r.szName);
                // Retries every 5 ms while the push application still exists; once it is gone, the
                // stop falls through to the busy answer.
                while (ret != 0 && ZepGetApp(MP_ZORB_APP)) {
                    plat::SleepMs(5);
                    ret = ZepPost(r.dwIid, r.wEvent, r.vMsg.data(), static_cast<u16>(r.vMsg.size()));
                }
            }
            if (r.wEvent == MPEVT_ADCTL || r.wEvent == MPEVT_OSDCTL || r.wEvent == MPEVT_PUSHSTATE)
                MIDLog(MIDLOG_DEBUG, "%s -> ZepPost ret:%d ", r.szName, ret);
            if (ret != 0) {
                // Nobody would answer a request that was not delivered.
                MIDLog(MIDLOG_ERR, "%s -> ZepPost failed ret:%d ", r.szName, ret);
                r.tCtx.nError = ZORB_ERR_BUSY;
                SendMsgToClient(r.tCtx);
            }
            return;
        }
        case TReqRoute::ROUTE_KEEPALIVE:
            SendMsgToClient(r.tCtx);
            ResetKeepAlive();
            return;
        case TReqRoute::ROUTE_REPLY: SendMsgToClient(r.tCtx); return;
    }
}
