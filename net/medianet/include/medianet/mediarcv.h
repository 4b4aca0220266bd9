#pragma once
// The receiver facade: one RTP receiver behind a semaphore, registered in the
// library's receiver list (which the RTCP thread walks for the receivers'
// network probes and reports, and the console commands number from 1), and
// the receiver console commands.
#include <functional>
#include <memory>

#include "medianet/mediasnd.h"
#include "medianet/netrcv.h"
#include "platform/sem.h"
#include "zep/zepos.h"
#include "zep/zeptypes.h"

class CVxvMediaRcv {
public:
    // Joins the receiver list (unless it holds 1024) and makes the receiver.
    CVxvMediaRcv();
    // Leaves the list, keeping the order of the others.
    ~CVxvMediaRcv();
    CVxvMediaRcv(const CVxvMediaRcv&) = delete;
    CVxvMediaRcv& operator=(const CVxvMediaRcv&) = delete;

    u16 Create();
    // Packets received, lost, out of order, frames received; 16003 without a
    // receiver.
    u16 GetStatistics(u32* pdwPackets, u32* pdwLost, u32* pdwIndexError, u32* pdwFrames);
    u16 GetStatus(TNetRcvStatus* ptStatus);
    u16 StartRelay(u32 dwAddr, u16 wPort);
    void StopRelay();
    // Runs f on the receiver under the facade's semaphore (the receiver's
    // setters): f's result, or 16003.
    u16 Do(const std::function<u16(CVxvNetRcv&)>& f);

    // The RTCP thread's work, under the list lock.
    static void Periodic(void* pFacade, u64 qwTick);
    static void RtcpReport(void* pFacade);

private:
    struct TSemDel {
        void operator()(plat::Semaphore* h) const { ZepSemDelete(h); }
    };
    std::unique_ptr<CVxvNetRcv> m_pcNetRcv;
    // Serialises the calls on m_pcNetRcv; taken after g_hMediaRcvSem. The
    // receive thread's packets do not take it (the receiver's own locks
    // serialise them).
    std::unique_ptr<plat::Semaphore, TSemDel> m_hRcvSem;
};

// The receivers' half of pbinfo (all of them).
void PrintReceivers();

ZEP_API int medianetrcvtest();
ZEP_API int pbrecv(int nPos);
ZEP_API int mediarecvframerate(int nIndex, int nSeconds);
ZEP_API int mediarelaystart(int nIndex, const char* szAddr, int nPort);
ZEP_API int mediarelaystop();
