// The byte parser of one control-port connection.
#include "zorb/rzconn.h"

#include <strings.h>

#include <cstring>

#include "zep/zeplog.h"

bool RzOriginAllowed(const std::string& list, const TWsUpgradeReq& req) {
    if (!req.bHasOrigin) return true;
    const std::string origin = req.szOrigin;
    size_t s = 0;
    for (;;) {
        size_t e = list.find(',', s);
        std::string ent = list.substr(s, e == std::string::npos ? std::string::npos : e - s);
        size_t a = ent.find_first_not_of(' '), b = ent.find_last_not_of(' ');
        // An entry of only spaces becomes empty and matches nothing.
        ent = a == std::string::npos ? "" : ent.substr(a, b - a + 1);
        if (ent == "*") return true;
        if (!ent.empty() && origin.size() >= ent.size() && strncasecmp(origin.c_str(), ent.c_str(), ent.size()) == 0) {
            std::string rest = origin.substr(ent.size());
            if (rest.empty()) return true;
            // A bare trailing ":" is refused, because at least one digit is required.
            if (rest[0] == ':' && rest.size() > 1 && rest.find_first_not_of("0123456789", 1) == std::string::npos)
                return true;
        }
        if (e == std::string::npos) return false;
        s = e + 1;
    }
}

// Writing empty input succeeds and changes nothing. Writing fails when the unread bytes would
// exceed RZ_MAX_PENDING. Before the buffer grows, the unread bytes are moved to the front so that
// space already consumed is used again.
bool CRzConn::CPending::Write(const u8* pSrc, u32 dwLen) {
    if (!pSrc || dwLen == 0) return true;
    if (Size() + dwLen > RZ_MAX_PENDING) return false;
    if (m_dwWrite + dwLen > m_vData.size() && m_dwRead > 0) {
        std::memmove(m_vData.data(), m_vData.data() + m_dwRead, Size());
        m_dwWrite -= m_dwRead;
        m_dwRead = 0;
    }
    if (m_dwWrite + dwLen > m_vData.size()) m_vData.resize(m_dwWrite + dwLen);
    std::memcpy(m_vData.data() + m_dwWrite, pSrc, dwLen);
    m_dwWrite += dwLen;
    return true;
}

void CRzConn::CPending::Consume(u32 dwLen) {
    m_dwRead += dwLen;
    // Once every written byte has been read, the buffer is cleared.
    if (m_dwRead >= m_dwWrite) Clear();
}

// m_bDone makes every later Receive return at once. The drop job carries only the net id.
void CRzConn::Drop(IRzConnSink& sink) {
    m_cPending.Clear();
    m_bDone = true;
    sink.Job(RZ_JOB_DROP, &m_nNetId, sizeof m_nNetId);
}

// m_byType picks the parser. At 0, the type is not yet known, so an upgrade is tried and then
// plain HTTP. At 1, it is HTTP, and at any other value, WebSocket frames. Bytes are removed only
// once, at the end, so p stays valid throughout the loop.
void CRzConn::Receive(const u8* pData, u32 dwLen, const std::string& strOrigins, IRzConnSink& sink) {
    if (m_bDone) return;
    if (!m_cPending.Write(pData, dwLen)) {
        HsLog("[CNet::ProcNetRcvMsg] netid:%d more than %u bytes pending, close", m_nNetId, RZ_MAX_PENDING);
        Drop(sink);
        return;
    }
    const u32 pending = m_cPending.Size();
    u32 consumed = 0;
    // Every pass consumes bytes or ends the loop.
    while (pending > consumed && !m_bDone) {
        const u8* p = m_cPending.Data() + consumed;
        const u32 cur = pending - consumed;
        u32 used = 0;
        if (m_byType == 0) {
            bool taken = false;
            used = ParseUpgrade(p, cur, strOrigins, sink, &taken);
            if (!taken) used = ParseHttp(p, cur, sink);
        } else if (m_byType == 1) {
            used = ParseHttp(p, cur, sink);
        } else {
            HsLog("nCurLen:%d", cur);
            used = ParseFrames(p, cur, sink);
        }
        if (m_bDone) return;  // the pending bytes were cleared
        // A parser returns 0 when it needs more bytes. The rest stays pending for the next
        // Receive.
        if (used == 0) break;  // wait for the rest
        consumed += used;
    }
    HsLog("nCurLen<=0  nBufLen:%d dwRead:%d", pending, consumed);
    m_cPending.Consume(consumed);
}

u32 CRzConn::ParseUpgrade(const u8* p, u32 len, const std::string& strOrigins, IRzConnSink& sink, bool* pbTaken) {
    TWsUpgradeReq req;
    u32 l = len;
    *pbTaken = CHttpParse::Parse(p, &req, &l);
    // When the bytes are not an upgrade, Receive tries plain HTTP.
    if (!*pbTaken) return 0;
    HsLog("Recv len:%d msg:%.*s", l, static_cast<int>(l), reinterpret_cast<const char*>(p));
    m_byType = 2;
    if (!RzOriginAllowed(strOrigins, req)) {
        ZepPrintf(TRUE, TRUE, "[vuveziririvov]netid:%d upgrade from origin \"%s\" refused (403)\n", m_nNetId,
                  req.szOrigin);
        static const char kForbidden[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sink.Send(kForbidden, sizeof kForbidden - 1);
        sink.CloseAfterSend();
        m_bDone = true;
        m_cPending.Clear();
        // The return of 0 with m_bDone set makes Receive stop before Consume.
        return 0;
    }
    req.nNetId = m_nNetId;
    sink.Job(RZ_JOB_UPGRADE, &req, sizeof req);
    return l;
}

u32 CRzConn::ParseHttp(const u8* p, u32 len, IRzConnSink& sink) {
    auto rsp = std::make_unique<THttpRsp>();
    u32 l = len;
    const EParse r = rsp->Parse(p, &l);
    // The request is incomplete and its bytes stay pending.
    if (r == EParse::More) return 0;
    // A request of no bytes would be taken again and again.
    if (r == EParse::Bad || l == 0) {
        HsLog("UnKownMsg !!!!!!!!!!! netid:%d, close", m_nNetId);
        Drop(sink);
        return 0;
    }
    // After its first HTTP request, the connection is no longer checked for an upgrade.
    m_byType = 1;
    rsp->nNetId = m_nNetId;
    // rsp is freed on return, so the sink must copy its bytes during this call.
    sink.Job(RZ_JOB_HTTP, rsp.get(), sizeof *rsp);
    return l;
}

u32 CRzConn::ParseFrames(const u8* p, u32 len, IRzConnSink& sink) {
    // The message is kept across calls, so a frame split over several receives goes on where it
    // stopped.
    if (!m_pMsg) {
        m_pMsg.reset(new TWsMessage);  // the payload area is written before it is read
        m_pMsg->dwLen = 0;
    }
    TWsMessage& msg = *m_pMsg;
    // Each message starts with the 4-byte net id, and its payload follows. A length of 4 therefore
    // means an empty payload.
    if (msg.dwLen == 0) {
        std::memcpy(msg.acData, &m_nNetId, 4);
        msg.dwLen = 4;
    }
    u32 l = len;
    const i32 ok = ProcWebSocketMsg(&msg, p, &l);
    HsLog("IfWebSocketDataOK:%d dwRead:%d", ok, l);
    if (!ok) {
        Drop(sink);
        return 0;
    }
    if (!msg.bComplete) {
        HsLog("[CNet::ProcNetRcvMsg]  not bComplete  !!!! ");
        // The bytes of a partial frame still count as used.
        return l;
    }
    const u32 msgLen = msg.dwLen;
    msg.dwLen = 0;  // the next frame starts a new message
    // Opcode 9 (ping) is answered through a pong job.
    if (msg.byOpcode == 9) {
        sink.Job(RZ_JOB_PONG, &m_nNetId, sizeof m_nNetId);
    } else if (msg.byOpcode == 8) {
        // Answered with a close frame, then the connection ends (RFC 6455 5.5.1).
        HsLog("[CNet::ProcNetRcvMsg] net:%d need close by client !!", m_nNetId);
        const std::vector<u8> frame = PackCloseFrame(reinterpret_cast<const u8*>(msg.acData) + 4, msgLen - 4);
        sink.Send(frame.data(), static_cast<u32>(frame.size()));
        sink.CloseAfterSend();
        m_bDone = true;
        m_cPending.Clear();
        return 0;
    } else if (msgLen > 4) {
        // Messages with an empty payload are not handed on.
        sink.Job(RZ_JOB_MESSAGE, msg.acData, msgLen);
    }
    return l;
}
