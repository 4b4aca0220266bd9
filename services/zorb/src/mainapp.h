#pragma once
// zorb's application object: the push application, the worker pool, the
// control port and the keep-alive watchdog.
#include <string>

#include "pushcommon/semhelper.h"
#include "zorb/jsonreq.h"
#include "zorb/pushproto.h"
#include "zorb/rzhttp.h"
#include "zorb/thdpool.h"
#include "pushinst.h"

struct TMainOptions {
    std::string strListenIp = "127.0.0.1";  // the control port's address
    u16 wCtlPort = 8215;
    u16 wNodePort = MP_ZORB_NODE_PORT;         // node server, loopback only
    std::string strOrigins = RZ_DEFAULT_ORIGINS;
};

class CMainApp {
public:
    CMainApp() = default;
    CMainApp(const CMainApp&) = delete;
    CMainApp& operator=(const CMainApp&) = delete;

    BOOL32 Init(const TMainOptions& opt);
    void Run();
    void ResetKeepAlive();
    void SetKeepAlive(i32 bOn, u32 dwTimeout);
    void Shutdown();

    static void HttpCEventRspCB(i32 nHandle, i32 emType, const char* szText1, const char* szText2, void* pUsrData);
    void SendMsgToClient(THttpReqCtx& ctx, const char* szParam = nullptr);
    void SendMsgToClientEx(THttpReqCtx& ctx, const TMpCapResolution& rec);

    CThdPool m_cPool;
    int m_nNodeSock = 0;
    CPushApp m_cPush;
    BOOL32 m_bRunning = FALSE;   // main thread only
    i32 m_nServerIndex = -1;     // main thread only
    i32 bKeeplive = 0;
    u32 m_dwKeepTimeout = 0;
    u32 m_dwKeepCount = 0;       // guarded by m_cKeepLock
    CSemHelper m_cKeepLock;

private:
    void OnRequest(i32 nHandle, const char* szText);
    std::string m_strOrigins;    // kept alive for the server
    std::string m_strListenIp;
};

// The one application object of the process.
CMainApp& TheMainApp();
