#pragma once
// The control port's request texts: where each request goes (text in, route
// and message out), and the push start request's parameters. No sockets, no
// Zep posting: the application acts on what these return.
#include <vector>

#include "zorb/jsonreq.h"
#include "zorb/pushproto.h"

struct TReqRoute {
    enum EKind : u8 {
        ROUTE_POST,       // post wEvent with vMsg to instance dwIid
        ROUTE_KEEPALIVE,  // answer tCtx, then reset the keep-alive watchdog
        ROUTE_REPLY,      // answer tCtx (nError set) at once
    };
    EKind eKind = ROUTE_REPLY;
    u32 dwIid = 0;
    u16 wEvent = 0;
    const char* szName = "";  // the route's request name, "" for none
    THttpReqCtx tCtx{};       // the request context, name and serial number filled
    std::vector<u8> vMsg;     // POST: the context, then the text when both fit in REQ_MSG_MAX
};

// One client message of the control port (nHandle: the client's net id).
TReqRoute RouteRequest(i32 nHandle, const char* szText);

// The desktop size a desktop push asks the display to take (1280 x 720
// unless "resolution" says otherwise).
struct TStartDisplay {
    i32 nWidth = 1280;
    i32 nHeight = 720;
};

// What a start request's URL came to.
enum class EStartUrl : u8 {
    Ok,       // stored in m_szUrl
    Missing,  // no "url"
    Refused,  // over 255 bytes (more than m_szUrl holds) or a control character
};

// The parameters of a start request ("startcaptopush"). Unless the URL is Ok,
// *pParam is filled except for the URL.
EStartUrl ParseStartRequest(const char* szText, TMpStartParam* pParam, TStartDisplay* pDisplay);
