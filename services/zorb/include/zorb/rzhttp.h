#pragma once
// zorb's HTTP/WebSocket server: clients are named by their DuvUV net id;
// events reach one callback on pool threads, replies go out with
// RZ_EventResq.
#include "zep/zeptypes.h"

// emType: 0..5 plain request (other, GET, POST, PUT, DELETE, OPTIONS; text1
// URL, text2 body), 6 WebSocket opened (text1 path), 7 one message (text2),
// 8 connection closed.
using THttpEventCB = void (*)(i32 nHandle, i32 emType, const char* szText1, const char* szText2, void* pUser);
using THttpEventLongCB = void (*)(i32 nHandle, i32 emType, const char* szUrl, const char* szBody, const char* szHead,
                                  void* pUser);

enum : i32 { RZ_EV_OPEN = 6, RZ_EV_MESSAGE = 7, RZ_EV_CLOSE = 8 };

// The origins a WebSocket upgrade may come from besides none at all.
constexpr const char* RZ_DEFAULT_ORIGINS = "http://localhost,https://localhost,http://127.0.0.1,https://127.0.0.1";

struct TRzServerParam {
    const char* szBindIp = "127.0.0.1";  // 0.0.0.0 only when asked for
    u16 wPort = 8215;
    i32 nMaxConn = 2048;
    // One client address holds at most this many connections (<= 0: no
    // bound). A new connection beyond it takes the place of the address's
    // oldest connection that has not finished a request yet; without such a
    // connection it is closed.
    i32 nMaxPerPeer = 1024;
    // A connection that has not finished a request or its WebSocket handshake
    // this long after it was accepted or after its last request is closed
    // (after 100 ms while the server is short of descriptors, half a second
    // while its table is three quarters full). Open WebSockets are not timed
    // out.
    u32 dwIdleMs = 15000;
    // Comma-separated origins; an entry also admits the same origin with any
    // port; "*" admits every origin. A request without Origin is admitted.
    const char* szOriginAllow = RZ_DEFAULT_ORIGINS;
    THttpEventCB pfEvent = nullptr;
    THttpEventLongCB pfEventLong = nullptr;
    void* pUser = nullptr;
};

BOOL32 RZ_HttpInit();
BOOL32 RZ_HttpServerStart(int* pnIndex, const TRzServerParam& param);
// Removes the listener and closes its connections before the server goes.
void RZ_HttpServerStop(int nIndex);
BOOL32 RZ_EventResq(int nIndex, int nHandle, const char* szText);
void RZ_HttpUnInit();
// Clients in the server's table (-1 for no server): for tests.
i32 RZ_HttpClientCount(int nIndex);

ZEP_API int httplogon();
ZEP_API int httplogoff();
