#pragma once
// The sender facade: one RTP sender behind a semaphore, registered in the
// library's sender list (which the RTCP thread walks for its reports and the
// console commands number from 1), and the sender console commands.
#include <functional>
#include <memory>

#include "medianet/netsnd.h"
#include "platform/sem.h"
#include "zep/zepos.h"
#include "zep/zeptypes.h"

constexpr u32 MEDIA_LIST_MAX = 1024;
constexpr u16 MEDIASND_ERR_NONE = 16003;  // no sender object or no semaphore

class CVxvMediaSnd {
public:
    // Joins the sender list (unless it holds 1024) and makes the sender.
    CVxvMediaSnd();
    // Leaves the list, keeping the order of the others.
    ~CVxvMediaSnd();
    CVxvMediaSnd(const CVxvMediaSnd&) = delete;
    CVxvMediaSnd& operator=(const CVxvMediaSnd&) = delete;

    u16 Create();
    u16 SetNetSndParam(TNetSndParam tParam);
    u16 GetNetSndParam(TNetSndParam* ptParam);
    u16 GetSndSocketInfo(TSndSocketInfo* ptRtp, TSndSocketInfo* ptRtcp);
    u16 SetSendRate(u32 dwBitRate);
    // Packets sent, frames sent, frames lost.
    u16 GetStatistics(u32* pdwPackets, u32* pdwFrames, u32* pdwLost);
    u16 GetStatus(TNetSndStatus* ptStatus);
    u16 Send(u32 dwLen, i32 nCount, i32 nSpan);
    u16 SendFrame(const FRAMEHDR& tFrame);
    // Runs f on the sender under the facade's semaphore (the setters of
    // CVxvNetSnd): f's result, or 16003.
    u16 Do(const std::function<u16(CVxvNetSnd&)>& f);
    // One RTCP report of the sender (the RTCP thread, under the list lock).
    static void RtcpReport(void* pFacade);

private:
    struct TSemDel {
        void operator()(plat::Semaphore* h) const { ZepSemDelete(h); }
    };
    std::unique_ptr<CVxvNetSnd> m_pcNetSnd;
    // Serialises every call on m_pcNetSnd; taken after g_hMediaSndSem.
    std::unique_ptr<plat::Semaphore, TSemDel> m_hSndSem;
};

// Sender console commands (the debug shell passes integers and texts).
ZEP_API int vxvmedianethelp();
ZEP_API int setdiscardspan(int n);
ZEP_API int setrcvdiscardspan(int n);
ZEP_API int setrepeatsend(int n);
ZEP_API int seth263dsend(int n);
ZEP_API int setconfuedspan(int n);
ZEP_API int setsendpacksize(int nSize);
ZEP_API int rsopen(int nRcvCallBack, int nSelfSend);
ZEP_API int stest(int nIndex, int nFrameLen, int nCount, int nSpan);
ZEP_API int pbsend(int nPos);
ZEP_API int pbinfo(int bShowRcv, int bShowSnd);
ZEP_API int mediasndframerate(int nIndex, int nSeconds);
ZEP_API int mediasendadd(int nIndex, const char* szAddr, int nPort);
ZEP_API int mediasenddel(int nIndex, const char* szAddr, int nPort);
ZEP_API int setsendrate(int nIndex, int nBitRate);
ZEP_API int pssinfo(int nIndex);
ZEP_API int mediatcpsocket();
ZEP_API int mediatcpport();
ZEP_API int medianetsndtest();
ZEP_API int showsmoothsnd();
ZEP_API int disablesmoothsnd();
ZEP_API int setrawsend(int n);
ZEP_API int setUseRawSend(int n);
ZEP_API int setttl(int n);
ZEP_API int setchecksum(int n);
ZEP_API int setrtcpmode(int nOn, int nIntervalMs);
ZEP_API int printrtcpinfo();
ZEP_API int sendaddsock();
ZEP_API int senddelsock();
ZEP_API int printsock();
ZEP_API int mediasocketinfo();
ZEP_API int startrcvtask(int nPort);
ZEP_API int showrcvresult();
ZEP_API int startsndtask(int nCount, int nLen, int nRaw, int nPort, const char* szAddr);
ZEP_API int showsimresult();
