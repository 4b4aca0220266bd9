// The sender facade and the sender list.
#include "medianet/mediasnd.h"

#include <algorithm>

#include "medianet/netlog.h"
#include "netinternal.h"
#include "zep/zeplog.h"

using medianet::Net;
using medianet::CSemHold;
using medianet::TMedianet;

CVxvMediaSnd::CVxvMediaSnd() {
    TMedianet& n = Net();
    {
        CSemHold g(n.g_hMediaSndSem.get());
        // Senders join with no periodic callback, only the RTCP report.
        medianet::JoinMediaList(n.mediaSndList, {this, nullptr, &CVxvMediaSnd::RtcpReport}, MEDIA_LIST_MAX);
    }
    plat::Semaphore* h = nullptr;
    // A failed semaphore creation or nothrow allocation leaves the facade inert, because Do then
    // returns early on every call.
    if (ZepSemCCreate(&h, 1, 1)) m_hSndSem.reset(h);
    m_pcNetSnd.reset(new (std::nothrow) CVxvNetSnd);
}

CVxvMediaSnd::~CVxvMediaSnd() {
    TMedianet& n = Net();
    // The teardown order matches the receiver's: the list lock covers it all, the inner sender is
    // destroyed under the facade's semaphore, then the semaphore is deleted and the facade leaves
    // the list.
    CSemHold g(n.g_hMediaSndSem.get());
    {
        CSemHold s(m_hSndSem.get());
        m_pcNetSnd.reset();
    }
    m_hSndSem.reset();
    medianet::LeaveMediaList(n.mediaSndList, this);
}

u16 CVxvMediaSnd::Do(const std::function<u16(CVxvNetSnd&)>& f) {
    // When a part is missing, the callback is not run and MEDIASND_ERR_NONE is returned.
    if (!m_pcNetSnd || !m_hSndSem) return MEDIASND_ERR_NONE;
    CSemHold s(m_hSndSem.get());
    return f(*m_pcNetSnd);
}

u16 CVxvMediaSnd::Create() {
    return Do([](CVxvNetSnd& s) { return s.Create(); });
}

u16 CVxvMediaSnd::SetNetSndParam(TNetSndParam tParam) {
    // The local addresses are logged in hex, before and after the call, only at debug level 6.
    if (MedianetLevelOn(6)) {
        ZepPrintf(TRUE, FALSE, "\n SetNetSndParam Start, Print Argument List \n");
        ZepPrintf(TRUE, FALSE, "RTPAddr     RTPPort    RTCPAddr    RTCPPort  \n");
        const TNetAddrParam& l = tParam.m_tLocalNet;
        ZepPrintf(TRUE, FALSE, "%x     %d     %x     %d      \n", l.m_dwRTPAddr, l.m_wRTPPort, l.m_dwRTCPAddr,
                  l.m_wRTCPPort);
    }
    // The lambda captures this function's by-value copy of the parameters.
    const u16 r = Do([&tParam](CVxvNetSnd& s) { return s.SetNetSndParam(tParam); });
    if (MedianetLevelOn(6)) ZepPrintf(TRUE, FALSE, "\n SetNetSndParam End, wRet:%d \n", r);
    return r;
}

u16 CVxvMediaSnd::GetNetSndParam(TNetSndParam* ptParam) {
    // A null pointer is rejected before locking.
    if (!ptParam) return NETSND_ERR_PARAM;
    return Do([ptParam](CVxvNetSnd& s) { return s.GetNetSndParam(ptParam); });
}

u16 CVxvMediaSnd::GetSndSocketInfo(TSndSocketInfo* ptRtp, TSndSocketInfo* ptRtcp) {
    // Both outputs are zeroed first, so they read as zero whenever Do does not reach the inner
    // sender.
    if (ptRtp) *ptRtp = TSndSocketInfo{};
    if (ptRtcp) *ptRtcp = TSndSocketInfo{};
    return Do([=](CVxvNetSnd& s) {
        s.GetSocketInfo(ptRtp, ptRtcp);
        return u16{0};
    });
}

u16 CVxvMediaSnd::SetSendRate(u32 dwBitRate) {
    return Do([dwBitRate](CVxvNetSnd& s) { return s.SetSendRate(dwBitRate); });
}

u16 CVxvMediaSnd::GetStatus(TNetSndStatus* ptStatus) {
    return Do([ptStatus](CVxvNetSnd& s) {
        s.GetStatus(ptStatus);
        return u16{0};
    });
}

// The third counter is frame loss (m_dwFrameLoseNum), not packet loss.
u16 CVxvMediaSnd::GetStatistics(u32* pdwPackets, u32* pdwFrames, u32* pdwLost) {
    TNetSndStatus st;
    const u16 r = GetStatus(&st);
    if (r != 0) return r;
    if (pdwPackets) *pdwPackets = st.m_dwPackSendNum;
    if (pdwFrames) *pdwFrames = st.m_dwFrameNum;
    if (pdwLost) *pdwLost = st.m_dwFrameLoseNum;
    return 0;
}

u16 CVxvMediaSnd::Send(u32 dwLen, i32 nCount, i32 nSpan) {
    return Do([=](CVxvNetSnd& s) { return s.Send(dwLen, nCount, nSpan); });
}

u16 CVxvMediaSnd::SendFrame(const FRAMEHDR& tFrame) {
    return Do([&tFrame](CVxvNetSnd& s) { return s.SendFrame(tFrame); });
}

void CVxvMediaSnd::RtcpReport(void* pFacade) {
    static_cast<CVxvMediaSnd*>(pFacade)->Do([](CVxvNetSnd& s) { return s.SendRtcpReport(); });
}
