/*
 * The daemon instance of the push application handles Zep events on the Zep task. At power-on it
 * connects a TCP node to zorb on the loopback address. Each control event (start, stop, audio
 * control, OSD, resolution query) is copied out of its message, handed to the CStreamPush member,
 * and answered by posting a response event to zorb's daemon instance. A successful start arms a
 * 3-second check timer that re-arms itself while the stream looks healthy and posts MPEVT_RTMPLOST
 * instead once it gives up. Node loss and a stop both end the process with _exit.
 */
#include "qepushinst.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pushcommon/midlog.h"
#include "zep/zepnode.h"

namespace {
// CheckStream compares frame counts across one such interval, so the capture must deliver at least
// one picture every 3 s to count as healthy.
constexpr u32 kCheckMs = 3000;
}

// The port comes from ZORB_NODE_PORT when it parses to 1..65535; an unset, non-numeric (strtol
// gives 0) or out-of-range value such as 70000 falls back to MP_ZORB_NODE_PORT.
u16 QePushZorbPort() {
    if (const char* s = std::getenv("ZORB_NODE_PORT")) {
        const long p = std::strtol(s, nullptr, 10);
        if (p > 0 && p < 65536) return static_cast<u16>(p);
    }
    return MP_ZORB_NODE_PORT;
}

// Every response goes over the node connected at power-on; callers only log the returned ZepPost
// result.
int CQePushInst::PostZorb(u16 wEvent, const void* pContent, u16 wLen) {
    return ZepPost(ZEP_IID(MP_ZORB_APP, CInstance::DAEMON), wEvent, pContent, wLen, m_dwZorbNode,
                   ZEP_IID(0, CInstance::ALIAS));
}

void CQePushInst::OnPowerOn() {
    m_dwZorbNode = ZepConnectTcpNode(htonl(INADDR_LOOPBACK), QePushZorbPort(), 10, 3);
    // On a failed connect the node stays 0 and no disconnection instance is named, but later
    // events are still handled and their responses are still posted.
    if (m_dwZorbNode == 0) {
        MIDLog(MIDLOG_ERR, "[CQePushInst::DaemonInstanceEntry] connect zorb failed !!!!");
        return;
    }
    // Names this app's daemon instance for the node's disconnection, which this instance answers
    // by exiting (ZEP_DISCONNECT below).
    ZepSetNodeDiscInst(m_dwZorbNode, MP_QEPUSH_APP, CInstance::DAEMON);
}

void CQePushInst::OnCheckTimer() {
    BOOL32 bReconnected = FALSE;
    if (m_cStreamPush.CheckStream(&bReconnected)) {
        m_dwCheckFailCnt = 0;
        SetTimer(MPEVT_CHECK_TIMER, kCheckMs);
        return;
    }
    // The counter counts consecutive failures: fail, pass, fail gives 1, 0, 1 and never reports.
    // Two failures in a row, or one where CheckStream reported a reconnect, end the checking.
    ++m_dwCheckFailCnt;
    if (m_dwCheckFailCnt < 2 && !bReconnected) {
        SetTimer(MPEVT_CHECK_TIMER, kCheckMs);
        return;
    }
    // The timer is not re-armed after the loss is reported; what follows is up to zorb.
    ColorPrint(MIDLOG_ERR, "[提示]需要重启进程，重新推流!\n");
    const int r = PostZorb(MPEVT_RTMPLOST, nullptr, 0);
    MIDLog(MIDLOG_DEBUG, "ZepPost --->MPEVT_RTMPLOST ret:%d ", r);
}

void CQePushInst::DaemonInstanceEntry(const CMessage* pMsg, CApp*) {
    switch (pMsg->event) {
    case ZEP_POWERON:
        OnPowerOn();
        break;
    case ZEP_DISCONNECT:
        // _exit skips destructors, so ~CStreamPush and its ProcStopPush do not run, and it skips
        // stdio flushing, hence the fflush.
        MIDLog(MIDLOG_ERR, "rcv ZEP_DISCONNECT !!!");
        // No stop sequence: the process exit releases capture, libraries and
        // the RTMP session.
        std::fflush(stdout);
        ::_exit(0);
    case MPEVT_START: {
        TMpStartParam p{};
        const TMpStartParam* pp = nullptr;
        // Content shorter than TMpStartParam leaves pp null, which ProcStartPush answers with
        // MPERR_NO_CONTENT.
        if (pMsg->content && pMsg->length >= sizeof p) {
            std::memcpy(&p, pMsg->content, sizeof p);
            pp = &p;
        }
        const u32 err = m_cStreamPush.ProcStartPush(pp);
        // The response carries the u32 error code; the check timer starts only when it is 0.
        const int r = PostZorb(MPEVT_START_RSP, &err, sizeof err);
        MIDLog(MIDLOG_DEBUG, "ZepPost  MPEVT_START_RSP   ret:%d ", r);
        if (err != 0) MIDLog(MIDLOG_ERR, "ProcStartPush  failed !! err:%u ", err);
        else SetTimer(MPEVT_CHECK_TIMER, kCheckMs);
        break;
    }
    case MPEVT_STOP:
        // A stopped worker has nothing left to do: it ends once its stream
        // is closed, and zorb answers the stop when it has ended.
        m_cStreamPush.ProcStopPush();
        MIDLog(MIDLOG_DEBUG, "[CQePushInst::DaemonInstanceEntry] stopped, exit !!!");
        std::fflush(stdout);
        ::_exit(0);
    case MPEVT_ADCTL: {
        TMpAdCtl ad{};
        if (pMsg->content && pMsg->length >= sizeof ad) {
            std::memcpy(&ad, pMsg->content, sizeof ad);
            // A short message answers MPERR_NO_CONTENT, a refused control MPERR_CTL_FAILED, with
            // the record echoed back.
            if (!m_cStreamPush.ProcAudioCapCtl(&ad)) ad.m_nError = static_cast<i32>(MPERR_CTL_FAILED);
        } else {
            ad.m_nError = static_cast<i32>(MPERR_NO_CONTENT);
        }
        const int r = PostZorb(MPEVT_ADCTL_RSP, &ad, sizeof ad);
        MIDLog(MIDLOG_DEBUG, "MPEVT_ADCTL  ZepPost ret:%d ", r);
        break;
    }
    case MPEVT_OSDCTL: {
        TMpOsdCtl osd{};
        if (pMsg->content && pMsg->length >= sizeof osd) {
            std::memcpy(&osd, pMsg->content, sizeof osd);
            osd.m_nError = static_cast<i32>(m_cStreamPush.ProcOsdCtl(&osd));
        } else {
            osd.m_nError = static_cast<i32>(MPERR_NO_CONTENT);
        }
        const int r = PostZorb(MPEVT_OSDCTL_RSP, &osd, sizeof osd);
        MIDLog(MIDLOG_DEBUG, "MPEVT_OSDCTL  ZepPost ret:%d ", r);
        break;
    }
    case MPEVT_CHECK_TIMER:
        OnCheckTimer();
        break;
    case MPEVT_GET_CAP_RESOLUTION: {
        TMpCapResolution res{};
        const BOOL32 ok = m_cStreamPush.ProcGetResolution(&res);
        // A failed query and an empty list both answer MPERR_NO_RESOLUTION.
        res.m_dwError = (!ok || res.m_dwCount == 0) ? static_cast<u32>(MPERR_NO_RESOLUTION) : 0u;
        const int r = PostZorb(MPEVT_GET_CAP_RESOLUTION_RSP, &res, sizeof res);
        MIDLog(MIDLOG_DEBUG, "ZepPost  MPEVT_GET_CAP_RESOLUTION_RSP ret:%d ", r);
        break;
    }
    default:
        break;
    }
}
