// The receiver facade, the receiver list and the receiver console commands.
#include "medianet/mediarcv.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "medianet/medianet.h"
#include "medianet/netlog.h"
#include "netinternal.h"
#include "zep/zeplog.h"

using medianet::Net;
using medianet::CSemHold;
using medianet::TMedianet;

namespace {

// The receiver numbered nIndex (from 1); caller holds the list lock.
CVxvMediaRcv* RcvAt(int nIndex) {
    const auto& l = Net().mediaRcvList;
    // Indexes run from 1, so nIndex 1 reads l[0] and, in a list of 3, nIndex 4 fails. Zero,
    // negatives, indexes past the end and slots with a null pFacade all print the error and give
    // nullptr. The cast to size_t is reached only after nIndex < 1 has ruled out negatives.
    if (nIndex < 1 || static_cast<std::size_t>(nIndex) > l.size() || !l[nIndex - 1].pFacade) {
        ZepPrintf(TRUE, FALSE, "Receive object %d is invalid!\n", nIndex);
        return nullptr;
    }
    return static_cast<CVxvMediaRcv*>(l[nIndex - 1].pFacade);
}

void PrintIp(const char* szLabel, u32 dwAddr) {
    // The four bytes are printed in memory order, which gives the usual dotted form for an address
    // held in network byte order.
    const u8* a = reinterpret_cast<const u8*>(&dwAddr);
    ZepPrintf(TRUE, FALSE, "    %s:[%d.%d.%d.%d]", szLabel, a[0], a[1], a[2], a[3]);
}

void PrintReceiver(int nNumber, CVxvMediaRcv* r) {
    TNetRcvStatus s;
    // Only a zero result is printed; any non-zero code from GetStatus leaves this receiver out of
    // the listing without a message.
    if (r->GetStatus(&s) != 0) return;
    ZepPrintf(TRUE, FALSE, "\n [%d] Object Addr:[%p]\n", nNumber, static_cast<void*>(r));
    // dwRcvFlag and the two function pointers are printed as fixed 0 and null; none of them is
    // read from the status.
    ZepPrintf(TRUE, FALSE, "    bRcvStart:[%d] dwRcvFlag:[%d] pregfunc:[%p] punregfunc:[%p]\n", s.m_bRcvStart, 0,
              static_cast<void*>(nullptr), static_cast<void*>(nullptr));
    PrintIp("RTPAddr", s.m_dwRtpAddr);
    ZepPrintf(TRUE, FALSE, " RTPPort:[%d]", s.m_wRtpPort);
    PrintIp("RTCPAddr", s.m_dwRtcpAddr);
    ZepPrintf(TRUE, FALSE, " RTCPPort:[%d]\n", s.m_wRtcpPort);
    PrintIp("RtcpBackAddr", s.m_dwRtcpBackAddr);
    ZepPrintf(TRUE, FALSE, " RtcpBackPort:[%d]\n", s.m_wRtcpBackPort);
    ZepPrintf(TRUE, FALSE, "    RtpUserDataLen:[%u] RtcpUserDataLen:[%u]", s.m_dwRtpUserDataLen, s.m_dwRtcpUserDataLen);
    // At most the first 32 bytes of RTCP user data are shown, even when the stored length is
    // larger.
    for (u32 k = 0; k < s.m_dwRtcpUserDataLen && k < 32; ++k) ZepPrintf(TRUE, FALSE, " %02x", s.m_abyRtcpUserData[k]);
    ZepPrintf(TRUE, FALSE, "\n    RmtActivePT:[%d] RealActivePT:[%d] Decryption:[%d]", s.m_byRmtActivePT,
              s.m_byRealActivePT, s.m_bDecryption);
    if (s.m_bDecryption) ZepPrintf(TRUE, FALSE, " DecryptMode:[%d] KeySize:[%d]", s.m_byDecryptMode, s.m_wKeySize);
    // ConfuedAdjust is a constant 0 here; only RepeatSend comes from the status.
    ZepPrintf(TRUE, FALSE, "\n    ConfuedAdjust:[%d] RepeatSend:[%d]\n", 0, s.m_bRepeatSend);
    ZepPrintf(TRUE, FALSE,
              "    m_wFirstTimeSpan:[%d] m_wSecondTimeSpan:[%d] m_wThirdTimeSpan:[%d] m_wRejectTimeSpan:[%d]\n",
              s.m_tRSParam.m_wFirstTimeSpan, s.m_tRSParam.m_wSecondTimeSpan, s.m_tRSParam.m_wThirdTimeSpan,
              s.m_tRSParam.m_wRejectTimeSpan);
    ZepPrintf(TRUE, FALSE, "    eStreamType:%d (1 - PS)\n", static_cast<int>(s.m_eStreamType));
    ZepPrintf(TRUE, FALSE,
              "    Local MaxFrameSize:[%u] Local MediaType:[%d] Last Rcv FrameID:[%u] FrameNum:[%u] PackNum:[%u] "
              "PackLose:[%u] PackIndexError:[%u]\n",
              s.m_dwMaxFrameSize, s.m_byMediaType, s.m_dwFrameId, s.m_dwFrameNum, s.m_dwPackNum, s.m_dwPackLose,
              s.m_dwPackIndexError);
}

}  // namespace

CVxvMediaRcv::CVxvMediaRcv() {
    TMedianet& n = Net();
    {
        // The facade joins the list under the list semaphore, before its own semaphore and inner
        // receiver exist. JoinMediaList ignores a second join of the same pointer and drops the
        // join once the list already holds MEDIA_LIST_MAX entries.
        CSemHold g(n.g_hMediaRcvSem.get());
        // Periodic and RtcpReport are stored with this pointer, which is handed back to them as
        // pFacade.
        medianet::JoinMediaList(n.mediaRcvList, {this, &CVxvMediaRcv::Periodic, &CVxvMediaRcv::RtcpReport},
                                MEDIA_LIST_MAX);
    }
    plat::Semaphore* h = nullptr;
    // If creation fails, m_hRcvSem stays empty and Do returns early on every call, so the facade
    // never reaches an inner receiver.
    if (ZepSemCCreate(&h, 1, 1)) m_hRcvSem.reset(h);
    // The allocation is nothrow, so a failure leaves m_pcNetRcv null, which Do treats the same way
    // as a missing semaphore.
    m_pcNetRcv.reset(new (std::nothrow) CVxvNetRcv);
}

CVxvMediaRcv::~CVxvMediaRcv() {
    TMedianet& n = Net();
    // The list semaphore is held for the whole teardown, so code walking mediaRcvList under it
    // cannot reach this facade while its parts are being destroyed.
    CSemHold g(n.g_hMediaRcvSem.get());
    {
        // The inner receiver is destroyed under the facade's own semaphore, so a Do already
        // running on another thread finishes first.
        CSemHold s(m_hRcvSem.get());
        m_pcNetRcv.reset();
    }
    // The semaphore is deleted only after the inner scope above has given it back.
    m_hRcvSem.reset();
    medianet::LeaveMediaList(n.mediaRcvList, this);
}

u16 CVxvMediaRcv::Do(const std::function<u16(CVxvNetRcv&)>& f) {
    // Both parts must exist. Otherwise the callback is not run and the caller gets NETRCV_ERR_NONE
    // rather than a result from the inner receiver.
    if (!m_pcNetRcv || !m_hRcvSem) return NETRCV_ERR_NONE;
    // Every call into CVxvNetRcv goes through here, one at a time under m_hRcvSem.
    CSemHold s(m_hRcvSem.get());
    return f(*m_pcNetRcv);
}

u16 CVxvMediaRcv::Create() {
    return Do([](CVxvNetRcv& r) { return r.Create(); });
}

u16 CVxvMediaRcv::GetStatus(TNetRcvStatus* p) {
    // A null pointer is rejected before any lock is taken.
    if (!p) return NETRCV_ERR_PARAM;
    return Do([p](CVxvNetRcv& r) {
        // The inner GetStatus gives no code, so success is 0 whenever Do reaches the receiver.
        r.GetStatus(p);
        return u16{0};
    });
}

// All counters come from one status snapshot. Null out-pointers are skipped, which lets
// mediarecvframerate ask for the frame count alone.
u16 CVxvMediaRcv::GetStatistics(u32* pdwPackets, u32* pdwLost, u32* pdwIndexError, u32* pdwFrames) {
    TNetRcvStatus s;
    const u16 r = GetStatus(&s);
    if (r != 0) return r;
    if (pdwPackets) *pdwPackets = s.m_dwPackNum;
    if (pdwLost) *pdwLost = s.m_dwPackLose;
    if (pdwIndexError) *pdwIndexError = s.m_dwPackIndexError;
    if (pdwFrames) *pdwFrames = s.m_dwFrameNum;
    return 0;
}

u16 CVxvMediaRcv::StartRelay(u32 dwAddr, u16 wPort) {
    return Do([=](CVxvNetRcv& r) { return r.StartRelay(dwAddr, wPort); });
}

void CVxvMediaRcv::StopRelay() {
    Do([](CVxvNetRcv& r) {
        r.StopRelay();
        return u16{0};
    });
}

void CVxvMediaRcv::Periodic(void* pFacade, u64 qwTick) {
    static_cast<CVxvMediaRcv*>(pFacade)->Do([qwTick](CVxvNetRcv& r) {
        // A tick of 0 is passed on as 1, so DealNatProbePack never receives zero.
        r.DealNatProbePack(qwTick ? qwTick : 1);
        return u16{0};
    });
}

void CVxvMediaRcv::RtcpReport(void* pFacade) {
    static_cast<CVxvMediaRcv*>(pFacade)->Do([](CVxvNetRcv& r) { return r.SendRtcpReport(); });
}

void PrintReceivers() {
    TMedianet& n = Net();
    CSemHold g(n.g_hMediaRcvSem.get());
    // A missing list semaphore is reported, but the listing still goes on.
    if (!g.Held()) ZepPrintf(TRUE, FALSE, "\n NULL == g_hMediaRcvSem \n");
    const auto& l = n.mediaRcvList;
    ZepPrintf(TRUE, FALSE, "\n CVxvMediaRcv Object Num: %d \n", static_cast<int>(l.size()));
    // Numbers are list positions from 1. An empty slot is skipped but keeps its number, so the
    // numbers match RcvAt.
    for (std::size_t i = 0; i < l.size(); ++i)
        if (l[i].pFacade) PrintReceiver(static_cast<int>(i + 1), static_cast<CVxvMediaRcv*>(l[i].pFacade));
}

// nPos counts from 0 and is printed as nPos + 1, the numbering used by PrintReceivers and the
// index commands; the result is always 0.
int pbrecv(int nPos) {
    TMedianet& n = Net();
    CSemHold g(n.g_hMediaRcvSem.get());
    if (!g.Held()) ZepPrintf(TRUE, FALSE, "\n NULL == g_hMediaRcvSem \n");
    const auto& l = n.mediaRcvList;
    ZepPrintf(TRUE, FALSE, "\n CVxvMediaRcv Object Num: %d \n", static_cast<int>(l.size()));
    if (nPos < 0 || static_cast<std::size_t>(nPos) >= l.size() || !l[nPos].pFacade) return 0;
    PrintReceiver(nPos + 1, static_cast<CVxvMediaRcv*>(l[nPos].pFacade));
    return 0;
}

int medianetrcvtest() {
    // The receiver's sockets need the library running, so it is started on demand.
    if (!Net().bRunning) VxvSocketStartup();
    // A test receiver lives until the process ends.
    static auto* s_pKept = new std::vector<std::unique_ptr<CVxvMediaRcv>>;
    auto r = std::unique_ptr<CVxvMediaRcv>(new (std::nothrow) CVxvMediaRcv);
    if (!r) return 0;
    // The reference stays valid after the move because the vector takes over the same heap object.
    CVxvMediaRcv& rcv = *r;
    s_pKept->push_back(std::move(r));
    return rcv.Create();
}

int mediarecvframerate(int nIndex, int nSeconds) {
    // A non-positive duration becomes 1 second.
    if (nSeconds <= 0) nSeconds = 1;
    const auto frames = [nIndex](u32* p) {
        // Each sample takes the list lock and looks the receiver up afresh. If the receiver leaves
        // during the delay, the second sample fails and the command returns 0.
        CSemHold g(Net().g_hMediaRcvSem.get());
        CVxvMediaRcv* r = RcvAt(nIndex);
        return r && r->GetStatistics(nullptr, nullptr, nullptr, p) == 0;
    };
    u32 a = 0, b = 0;
    if (!frames(&a)) return 0;
    ZepDelay(static_cast<u32>(nSeconds) * 1000);  // no lock held
    if (!frames(&b)) return 0;
    // The subtraction is unsigned, so a wrapped counter still gives the right count: a =
    // 4294967290 and b = 4 give 10.
    const int d = static_cast<int>(b - a);
    // Integer division: 59 frames over 2 seconds reports 29.
    ZepPrintf(TRUE, FALSE, "Recv Object [%d] Frame Rate: %d [%d/%d]\n", nIndex, d / nSeconds, d, nSeconds);
    return d / nSeconds;
}

int mediarelaystart(int nIndex, const char* szAddr, int nPort) {
    CSemHold g(Net().g_hMediaRcvSem.get());
    CVxvMediaRcv* r = RcvAt(nIndex);
    if (!r) return 0;
    // inet_addr gives network byte order; a null string counts as 0.
    const u32 a = szAddr ? inet_addr(szAddr) : 0;
    // 0 and 0xFFFFFFFF are rejected. The second is inet_addr's failure value, so this also turns
    // away 255.255.255.255. Ports must lie in 1..65535.
    if (a == 0 || a == 0xFFFFFFFFu || nPort <= 0 || nPort > 0xFFFF) {
        ZepPrintf(TRUE, FALSE, "IP or Port is invalid!\n");
        return 0;
    }
    return r->StartRelay(a, static_cast<u16>(nPort));
}

int mediarelaystop() {
    // Every receiver's relay, under each facade's own semaphore.
    for (const auto& f : Net().mediaRcvList)
        if (f.pFacade) static_cast<CVxvMediaRcv*>(f.pFacade)->StopRelay();
    return 0;
}
