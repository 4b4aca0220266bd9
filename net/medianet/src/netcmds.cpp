// The sender console commands of the library (the debug shell calls them by
// name) and its help text.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "medianet/medianet.h"
#include "medianet/mediarcv.h"
#include "medianet/mediasnd.h"
#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "netinternal.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"

using medianet::Net;
using medianet::TMedianet;

namespace {

// Stored by their commands; nothing reads them.
std::atomic<int> g_nH263DSend{0}, g_nConfuedSpan{0}, g_bConfuedChanged{0};
std::atomic<int> g_bSmoothSndUse{1};  // cleared by disablesmoothsnd; nothing else reads it

// Works like CSemHold but is fixed to the sender-list semaphore. Held reports only whether that
// semaphore exists.
class CListLock {
public:
    CListLock() : m_h(Net().g_hMediaSndSem.get()) {
        if (m_h) ZepSemTake(m_h);
    }
    ~CListLock() {
        if (m_h) ZepSemGive(m_h);
    }
    CListLock(const CListLock&) = delete;
    CListLock& operator=(const CListLock&) = delete;
    bool Held() const { return m_h != nullptr; }

private:
    plat::Semaphore* m_h;
};

// The sender numbered nIndex (from 1); caller holds the list lock.
CVxvMediaSnd* SndAt(int nIndex) {
    const auto& l = Net().mediaSndList;
    // Same numbering as RcvAt: nIndex 1 reads l[0], and 0, negatives, indexes past the end or an
    // empty slot print the error.
    if (nIndex < 1 || static_cast<std::size_t>(nIndex) > l.size() || !l[nIndex - 1].pFacade) {
        ZepPrintf(TRUE, FALSE, "Send object %d is invalid!\n", nIndex);
        return nullptr;
    }
    return static_cast<CVxvMediaSnd*>(l[nIndex - 1].pFacade);
}

// The dotted address in network order, 0 when it is invalid.
u32 CheckAddr(const char* szAddr, int nPort) {
    // inet_addr gives network byte order; a null string counts as 0.
    const u32 a = szAddr ? inet_addr(szAddr) : 0;
    // 0 and 0xFFFFFFFF are refused. The second is inet_addr's failure value and also stands for
    // 255.255.255.255. A port such as 70000 is refused because it must lie in 1..65535.
    if (a == 0 || a == 0xFFFFFFFFu || nPort <= 0 || nPort > 0xFFFF) {
        ZepPrintf(TRUE, FALSE, "IP or Port is invalid!\n");
        return 0;
    }
    return a;
}

void PrintAddr(const char* szFmt, u32 a1, u16 p1, u32 a2, u16 p2) {
    // Both addresses are printed byte by byte in memory order.
    const u8* x = reinterpret_cast<const u8*>(&a1);
    const u8* y = reinterpret_cast<const u8*>(&a2);
    // szFmt must take exactly ten integers: four bytes and a port, twice over.
    ZepPrintf(TRUE, FALSE, szFmt, x[0], x[1], x[2], x[3], p1, y[0], y[1], y[2], y[3], p2);
}

void PrintSendInfo(const char* szTitle, int nIndex, const TNetSndParam& p) {
    // szTitle must carry exactly one %d, filled with nIndex.
    ZepPrintf(TRUE, FALSE, szTitle, nIndex);
    PrintAddr("      Local: RTP:%d.%d.%d.%d(%d) RTCP:%d.%d.%d.%d(%d)\n", p.m_tLocalNet.m_dwRTPAddr,
              p.m_tLocalNet.m_wRTPPort, p.m_tLocalNet.m_dwRTCPAddr, p.m_tLocalNet.m_wRTCPPort);
    // The count is capped at NETSND_MAX_REMOTE, so a larger m_byNum cannot walk past the array.
    for (u8 i = 0; i < p.m_byNum && i < NETSND_MAX_REMOTE; ++i)
        PrintAddr("      Remote: RTP:%d.%d.%d.%d(%d) RTCP:%d.%d.%d.%d(%d)\n", p.m_tRemoteNet[i].m_dwRTPAddr,
                  p.m_tRemoteNet[i].m_wRTPPort, p.m_tRemoteNet[i].m_dwRTCPAddr, p.m_tRemoteNet[i].m_wRTCPPort);
}

void PrintSender(int nNumber, CVxvMediaSnd* s) {
    TNetSndStatus st;
    TNetSndParam p;
    s->GetStatus(&st);
    s->GetNetSndParam(&p);
    ZepPrintf(TRUE, FALSE, "\n [%d] Object Addr:[%p]\n", nNumber, static_cast<void*>(s));
    ZepPrintf(TRUE, FALSE, "    MaxFrameSize:[%u] NetBand:[%u] MediaType:[%d] LocalActivePT:[%d] FrameRate:[%d]\n",
              st.m_dwMaxFrameSize, st.m_dwNetBand, st.m_byMediaType, st.m_byLocalActivePT, st.m_byFrameRate);
    PrintAddr("    Local RTP:[%d.%d.%d.%d:%d] RTCP:[%d.%d.%d.%d:%d]\n", p.m_tLocalNet.m_dwRTPAddr,
              p.m_tLocalNet.m_wRTPPort, p.m_tLocalNet.m_dwRTCPAddr, p.m_tLocalNet.m_wRTCPPort);
    ZepPrintf(TRUE, FALSE, "    SendAddr Num:[%d]\n", p.m_byNum);
    for (u8 i = 0; i < p.m_byNum && i < NETSND_MAX_REMOTE; ++i) {
        const TNetAddrParam& r = p.m_tRemoteNet[i];
        const u8* a = reinterpret_cast<const u8*>(&r.m_dwRTPAddr);
        ZepPrintf(TRUE, FALSE, "    RTPAddr:[%d.%d.%d.%d] RTPPort:[%d] UserDataLen:[%u]", a[0], a[1], a[2], a[3],
                  r.m_wRTPPort, r.m_dwRtpUserDataLen);
        // User data is dumped only when it is 16 bytes or fewer; longer data shows just its
        // length.
        if (r.m_dwRtpUserDataLen <= 16)
            for (u32 k = 0; k < r.m_dwRtpUserDataLen; ++k) ZepPrintf(TRUE, FALSE, " %02x", r.m_dwRtpUserData[k]);
        ZepPrintf(TRUE, FALSE, "\n");
    }
    ZepPrintf(TRUE, FALSE, "    Encryption:[%d]", st.m_bEncryption);
    if (st.m_bEncryption) ZepPrintf(TRUE, FALSE, " EncryptMode:[%d] KeySize:[%d]", st.m_byEncryptMode, st.m_wKeySize);
    ZepPrintf(TRUE, FALSE, "\n    RepeatSend:[%d] MaxSendNum:[%u] BufTimeSpan:[%d]\n", st.m_bRepeatSend,
              st.m_dwMaxSendNum, st.m_wBufTimeSpan);
    ZepPrintf(TRUE, FALSE, "    Last Snd FrameID:[%u] FrameNum:[%u] FrameLoseNum:[%u] PackSendNum:[%u]\n",
              st.m_dwFrameId, st.m_dwFrameNum, st.m_dwFrameLoseNum, st.m_dwPackSendNum);
}

// The start of mediasendadd and mediasenddel, under the list lock: the
// sender, the address and its parameters, printed with szTitle. nullptr when
// the command stops here.
CVxvMediaSnd* BeginEdit(int nIndex, const char* szAddr, int nPort, const char* szTitle, TNetSndParam* p, u32* pdwAddr,
                        int* pnRet) {
    *pnRet = 0;
    // pnRet stays 0 on a bad index or address, so the command returns 0. Only a GetNetSndParam
    // failure passes its code back.
    CVxvMediaSnd* s = SndAt(nIndex);
    if (!s) return nullptr;
    *pdwAddr = CheckAddr(szAddr, nPort);
    if (!*pdwAddr) return nullptr;
    const u16 r = s->GetNetSndParam(p);
    if (r != 0) {
        ZepPrintf(TRUE, FALSE, "GetNetSndParam return:%d\n", r);
        *pnRet = r;
        return nullptr;
    }
    // The parameters are printed before the edit so they can be compared with EndEdit's printout.
    PrintSendInfo(szTitle, nIndex, *p);
    return s;
}

// The end of both: the new parameters set, read back and printed.
int EndEdit(CVxvMediaSnd* s, int nIndex, const char* szTitle, TNetSndParam* p) {
    // The result is SetNetSndParam's code. The read-back is printed only when it succeeds, and its
    // failure does not change the result.
    const u16 r = s->SetNetSndParam(*p);
    if (r != 0) ZepPrintf(TRUE, FALSE, "SetNetSndParam return:%d\n", r);
    if (s->GetNetSndParam(p) == 0) PrintSendInfo(szTitle, nIndex, *p);
    return r;
}

}  // namespace

int vxvmedianethelp() {
    // The version is printed first, then each help line as plain text through "%s".
    vxvmedianetver();
    static const char* const kHelp[] = {
        "vxvmedianetver()                          : version\n",
        "pdinfo(level)                             : debug level, see below\n",
        "setdiscardspan(n)                         : drop every n-th sent packet (0 off)\n",
        "setrcvdiscardspan(n)                      : drop every n-th received packet (0 off)\n",
        "setrepeatsend(n)                          : resend switch\n",
        "seth263dsend(n), setconfuedspan(n)        : stored only\n",
        "setsendpacksize(size)                     : send packet size (at most 1392)\n",
        "rsopen(rcvcallback, selfsend)             : receive callback and self-send switches\n",
        "stest(index, framelen, count, span)       : self-test sending\n",
        "pbsend(pos) / pbinfo(showrcv, showsnd)    : sender status (from 0) / all\n",
        "pbrecv(pos)                               : receiver status (from 0)\n",
        "mediarecvframerate(index, seconds)        : frame rate of a receiver\n",
        "mediarelaystart(index, \"ip\", port)       : forward a receiver's packets\n",
        "mediarelaystop()                          : end every relay\n",
        "medianetrcvtest()                         : create a receiver\n",
        "mediasndframerate(index, seconds)         : frame rate of a sender\n",
        "mediasendadd(index, \"ip\", port)           : add a destination\n",
        "mediasenddel(index, \"ip\", port)           : remove a destination\n",
        "setsendrate(index, bitrate)               : send rate of a sender\n",
        "pssinfo(index)                            : socket information of a sender\n",
        "mediatcpsocket(), mediatcpport()          : TCP sockets (none)\n",
        "medianetsndtest()                         : create a sender\n",
        "showsmoothsnd(), disablesmoothsnd()       : smooth sending\n",
        "setrawsend(n), setUseRawSend(n)           : raw socket sending\n",
        "vxvSetMediaTOS(tos, kind), vxvGetMediaTOS(kind) : type-of-service bytes\n",
        "setttl(n), setchecksum(n)                 : raw header TTL and UDP checksum\n",
        "setrtcpmode(on, ms), printrtcpinfo()      : RTCP reports\n",
        "SetMarkRelyMode(n), SetForceH263Plus(n)   : receiver switches\n",
        "sendaddsock(), senddelsock()              : control messages for a spare socket\n",
        "printsock(), mediasocketinfo()            : sockets\n",
        "startrcvtask(port), showrcvresult()       : UDP receive simulation\n",
        "startsndtask(count, len, raw, port, \"ip\"), showsimresult() : UDP send simulation\n",
        "debug levels: 0 none, 1 receive losses and errors, 2 sent packets and resends, 3 receiver creation,\n",
        "  4 sender creation and multicast, 5 receive thread, 6 RTCP thread, 7 received packets,\n",
        "  8 delivered video frames, 9 frame assembly, 10 UDP receive simulation, 11 sender start/end bits,\n",
        "  12 receiver start/end bits, 13 delivered audio frames, 14 encryption failures,\n",
        "  15 decryption failures, 16 buffer full, 17 late packets, 33 program-stream frames, 255 all\n",
    };
    for (const char* l : kHelp) ZepPrintf(TRUE, FALSE, "%s", l);
    return 0;
}

// Each setter returns the value it stored, so setdiscardspan(5) returns 5.
int setdiscardspan(int n) { return MedianetSettings().nSndDiscardSpan = n; }
int setrcvdiscardspan(int n) { return MedianetSettings().nRcvDiscardSpan = n; }
int setrepeatsend(int n) { return MedianetSettings().nRepeatSend = n; }
int seth263dsend(int n) { return g_nH263DSend = n; }
int setconfuedspan(int n) {
    // The change flag is set before the span is stored.
    g_bConfuedChanged = 1;
    return g_nConfuedSpan = n;
}

int setsendpacksize(int nSize) {
    // Sizes must lie in 16..1392. Outside that range, for example 1500 or 8, the current size is
    // returned unchanged.
    if (nSize > 1392) {
        ZepPrintf(TRUE, FALSE, "can't set size %d > MAX_EXTEND_PACK_SIZE \n", nSize);
        return MedianetSettings().nSendPackSize;
    }
    if (nSize < 16) {
        ZepPrintf(TRUE, FALSE, "can't set size %d < 16 \n", nSize);
        return MedianetSettings().nSendPackSize;
    }
    return MedianetSettings().nSendPackSize = nSize;
}

int rsopen(int nRcvCallBack, int nSelfSend) {
    // Both switches are stored as given; no range is checked.
    MedianetSettings().g_bInterRcvCallBack = nRcvCallBack;
    MedianetSettings().nSelfSend = nSelfSend;
    return 0;
}

int stest(int nIndex, int nFrameLen, int nCount, int nSpan) {
    // Self-send is switched on before anything else, even when the command then stops early.
    MedianetSettings().nSelfSend = 1;
    CListLock g;
    if (!g.Held()) {
        ZepPrintf(TRUE, FALSE, "\n NULL == g_hMediaSndSem \n");
        return 0;
    }
    const auto& l = Net().mediaSndList;
    if (l.empty()) return 0;
    // The index is clamped rather than refused: 0 becomes 1, and 9 with 3 senders becomes 3.
    if (nIndex < 1) nIndex = 1;
    if (static_cast<std::size_t>(nIndex) > l.size()) nIndex = static_cast<int>(l.size());
    // At least one frame is sent and the span is never negative.
    if (nCount <= 0) nCount = 1;
    if (nSpan < 0) nSpan = 0;
    auto* s = static_cast<CVxvMediaSnd*>(l[nIndex - 1].pFacade);
    // A negative frame length is refused only after the clamping above.
    if (!s || nFrameLen < 0) return 0;
    const u64 t0 = ZepGetTick64();
    const u16 r = s->Send(static_cast<u32>(nFrameLen), nCount, nSpan);
    const u64 ms = ZepGetTick64() - t0;
    u64 kbps = 0;
    // Bytes × frames × 8 divided by elapsed milliseconds gives kbit/s: 1000 bytes × 100 frames × 8
    // / 200 ms = 4000.
    if (ms) kbps = static_cast<u64>(nFrameLen) * static_cast<u64>(nCount) * 8 / ms;
    else if (nSpan) kbps = static_cast<u64>(nFrameLen) * 8 / static_cast<u64>(nSpan);
    ZepPrintf(TRUE, FALSE, "\n CVxvMediaSnd stest OK, bitrate:%dkbps, nFrameLen: %d, nSndNum: %d, nSpan: %d \n",
              static_cast<int>(kbps), nFrameLen, nCount, nSpan);
    // The result is Send's code, not the computed rate.
    return r;
}

int pbsend(int nPos) {
    CListLock g;
    if (!g.Held()) {
        ZepPrintf(TRUE, FALSE, "\n NULL == g_hMediaSndSem \n");
        return 0;
    }
    const auto& l = Net().mediaSndList;
    ZepPrintf(TRUE, FALSE, "\n CVxvMediaSnd Object Num: %d \n", static_cast<int>(l.size()));
    // nPos counts from 0 and is printed as nPos + 1.
    if (nPos < 0 || static_cast<std::size_t>(nPos) >= l.size() || !l[nPos].pFacade) return 0;
    PrintSender(nPos + 1, static_cast<CVxvMediaSnd*>(l[nPos].pFacade));
    return 0;
}

int pbinfo(int bShowRcv, int bShowSnd) {
    // Only the value 1 turns on each part; 2 shows nothing.
    if (bShowSnd == 1) {
        CListLock g;
        if (!g.Held()) {
            ZepPrintf(TRUE, FALSE, "\n NULL == g_hMediaSndSem \n");
        } else {
            const auto& l = Net().mediaSndList;
            ZepPrintf(TRUE, FALSE, "\n CVxvMediaSnd Object Num: %d \n", static_cast<int>(l.size()));
            for (std::size_t i = 0; i < l.size(); ++i)
                if (l[i].pFacade) PrintSender(static_cast<int>(i + 1), static_cast<CVxvMediaSnd*>(l[i].pFacade));
        }
    }
    // The sender-list lock has been released by this point, so the two list locks are never held
    // together.
    if (bShowRcv == 1) PrintReceivers();
    return 0;
}

int mediasndframerate(int nIndex, int nSeconds) {
    if (nSeconds <= 0) nSeconds = 1;
    // Each sample locks the list and looks the sender up again, as in mediarecvframerate; the
    // counter read is m_dwFrameNum.
    const auto frames = [nIndex](u32* p) {
        CListLock g;
        CVxvMediaSnd* s = SndAt(nIndex);
        return s && s->GetStatistics(nullptr, p, nullptr) == 0;
    };
    u32 a = 0, b = 0;
    if (!frames(&a)) return 0;
    ZepDelay(static_cast<u32>(nSeconds) * 1000);  // no lock held
    if (!frames(&b)) return 0;
    // The unsigned difference survives counter wrap; integer division gives 59 frames over 2
    // seconds as 29.
    const int d = static_cast<int>(b - a);
    ZepPrintf(TRUE, FALSE, "Snd Object [%d] Frame Rate: %d [%d/%d]\n", nIndex, d / nSeconds, d, nSeconds);
    return d / nSeconds;
}

int mediasendadd(int nIndex, const char* szAddr, int nPort) {
    CListLock g;
    TNetSndParam p;
    u32 a = 0;
    int ret = 0;
    CVxvMediaSnd* s = BeginEdit(nIndex, szAddr, nPort, " Before Add, Send info of Object:%d\n", &p, &a, &ret);
    if (!s) return ret;
    for (u8 i = 0; i < p.m_byNum && i < NETSND_MAX_REMOTE; ++i) {
        // The match needs both the network-order address and the RTP port; RTCP fields are not
        // compared.
        if (p.m_tRemoteNet[i].m_dwRTPAddr == a && p.m_tRemoteNet[i].m_wRTPPort == nPort) {
            const u8* x = reinterpret_cast<const u8*>(&a);
            ZepPrintf(TRUE, FALSE, "RTP:%d.%d.%d.%d(%d) is already existed.\n", x[0], x[1], x[2], x[3], nPort);
            return 0;
        }
    }
    // At most 4 destinations are allowed.
    if (p.m_byNum >= 4) {
        ZepPrintf(TRUE, FALSE, "Send Addrnum:%d is max.\n", p.m_byNum);
        return 0;
    }
    // The slot is taken before the count rises: with 2 entries, slot 2 is written and m_byNum
    // becomes 3.
    TNetAddrParam& e = p.m_tRemoteNet[p.m_byNum++];
    // The new entry is zeroed and then gets only its RTP address and port; its RTCP fields stay 0.
    e = TNetAddrParam{};
    e.m_dwRTPAddr = a;
    e.m_wRTPPort = static_cast<u16>(nPort);
    return EndEdit(s, nIndex, " After Add, Send info of Object:%d\n", &p);
}

int mediasenddel(int nIndex, const char* szAddr, int nPort) {
    CListLock g;
    TNetSndParam p;
    u32 a = 0;
    int ret = 0;
    CVxvMediaSnd* s = BeginEdit(nIndex, szAddr, nPort, " Before Delete, Send info of Object:%d\n", &p, &a, &ret);
    if (!s) return ret;
    int found = -1;
    // The loop stops at the first match, so at most one entry is removed.
    for (u8 i = 0; i < p.m_byNum && i < NETSND_MAX_REMOTE && found < 0; ++i)
        if (p.m_tRemoteNet[i].m_dwRTPAddr == a && p.m_tRemoteNet[i].m_wRTPPort == nPort) found = i;
    if (found < 0) {
        const u8* x = reinterpret_cast<const u8*>(&a);
        ZepPrintf(TRUE, FALSE, "Not Find: RTP:%d.%d.%d.%d(%d)\n", x[0], x[1], x[2], x[3], nPort);
        return 0;
    }
    // Later entries shift down to keep their order. Deleting A from [A, B, C] leaves [B, C].
    for (u8 i = static_cast<u8>(found); i + 1 < p.m_byNum; ++i) p.m_tRemoteNet[i] = p.m_tRemoteNet[i + 1];
    // The freed last slot is zeroed and the count drops by one.
    p.m_tRemoteNet[--p.m_byNum] = TNetAddrParam{};
    return EndEdit(s, nIndex, " After Delete, Send info of Object:%d\n", &p);
}

int setsendrate(int nIndex, int nBitRate) {
    CListLock g;
    CVxvMediaSnd* s = SndAt(nIndex);
    // The result is the sender's code, or 0 for a bad index.
    return s ? s->SetSendRate(static_cast<u32>(nBitRate)) : 0;
}

int pssinfo(int nIndex) {
    CListLock g;
    CVxvMediaSnd* s = SndAt(nIndex);
    if (!s) return 0;
    TSndSocketInfo rtp, rtcp;
    // GetSndSocketInfo zeroes both structs first, so an inert sender prints zeros.
    s->GetSndSocketInfo(&rtp, &rtcp);
    ZepPrintf(TRUE, FALSE, "Send object %d  socket info:\n", nIndex);
    ZepPrintf(TRUE, FALSE, "     RTP  UseRawSocket:%d IP:0x%x(%d)\n", rtp.m_bUseRawSocket, rtp.m_dwSrcIP, rtp.m_wPort);
    ZepPrintf(TRUE, FALSE, "     RTCP UseRawSocket:%d IP:0x%x(%d)\n", rtcp.m_bUseRawSocket, rtcp.m_dwSrcIP,
              rtcp.m_wPort);
    return 0;
}

int mediatcpsocket() {
    // Only a fixed heading is printed; no list is read.
    ZepPrintf(TRUE, FALSE, "\n**********g_tTCPRevSockList********** \n");
    return 0;
}

int mediatcpport() {
    // Prints a fixed line only.
    ZepPrintf(TRUE, FALSE, " FALSE == g_bVxvTcpSetPortRange \n");
    return 0;
}

int medianetsndtest() {
    // The sender's sockets need the library running (qepush starts it only
    // for a push).
    if (!Net().bRunning) VxvSocketStartup();
    // A test sender lives until the process ends; the shell's own list keeps
    // each one it made.
    static auto* s_pKept = new std::vector<std::unique_ptr<CVxvMediaSnd>>;
    auto s = std::unique_ptr<CVxvMediaSnd>(new (std::nothrow) CVxvMediaSnd);
    if (!s) return 0;
    CVxvMediaSnd& snd = *s;
    s_pKept->push_back(std::move(s));
    return snd.Create();
}

int showsmoothsnd() {
    // Only UseFlag is live; the other three values are printed constants.
    ZepPrintf(TRUE, FALSE, "[showsmoothsnd] UseFlag.%d, BrdEnable.%d MinSendBitrate.%d MaxSendBitrate.%d \n",
              g_bSmoothSndUse.load(), 0, 2048, 10240);
    return 0;
}

int disablesmoothsnd() {
    g_bSmoothSndUse = 0;
    ZepPrintf(TRUE, FALSE, "[disablesmoothsnd] UseFlag=%d, BrdEnable=%d \n", 0, 0);
    return 0;
}

int setrawsend(int n) {
    // Any non-zero value turns raw sending on. The message shows 0 or 1, but n is returned as
    // given.
    MedianetSettings().bUseRawSend = n != 0;
    ZepPrintf(TRUE, FALSE, "\n Set Use Raw Socket Send Flag=%d \n", n != 0);
    return n;
}

int setUseRawSend(int n) {
    // Same flag as setrawsend, with a different message.
    MedianetSettings().bUseRawSend = n != 0;
    ZepPrintf(TRUE, FALSE, "Set UseRawSend Value=%d \n", n != 0);
    return n;
}

int setttl(int n) {
    // The value is truncated to one byte, so 300 is stored and printed as 44, while the return is
    // still 300.
    MedianetSettings().byTTL = static_cast<u8>(n);
    ZepPrintf(TRUE, FALSE, "\n Set New IP TTL Field One Byte ttl=%d \n", static_cast<u8>(n));
    return n;
}

int setchecksum(int n) {
    // One byte is kept, as in setttl.
    MedianetSettings().byChecksum = static_cast<u8>(n);
    ZepPrintf(TRUE, FALSE, "\n Set New checksum Value=%d \n", static_cast<u8>(n));
    return n;
}

int setrtcpmode(int nOn, int nIntervalMs) {
    // The interval is checked before anything is stored, so an out-of-range value, for example
    // 500, changes neither setting.
    if (nIntervalMs < 1000 || nIntervalMs > 10000) {
        ZepPrintf(TRUE, FALSE, "\nsettine time %d not in range(1000-10000). Error\n", nIntervalMs);
        return 0;
    }
    // The on switch is stored as given, with no range check.
    MedianetSettings().bRtcpTaskStart = nOn;
    MedianetSettings().nRtcpIntervalMs = nIntervalMs;
    ZepPrintf(TRUE, FALSE, "\nset rtcp mode rtcptaskstart= %d, timer= %d. Complete\n", nOn, nIntervalMs);
    return 0;
}

int printrtcpinfo() {
    ZepPrintf(TRUE, FALSE, "\n rtcp mode rtcptaskstart = %d, timer = %d ms", MedianetSettings().bRtcpTaskStart.load(),
              MedianetSettings().nRtcpIntervalMs.load());
    return 0;
}
