// The exported RTMP send and pull interface: 16 send and 16 receive slots and
// the poll thread that reads every started receive slot.
#include <sys/socket.h>

#include <librtmp/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "flv.h"
#include "flvpull.h"
#include "medianet/mediatype.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "rtmpconn.h"
#include "streamout/streamout.h"

namespace {

constexpr size_t POLL_STACK = 204800;

struct TSndSlot {
    u32 m_bInUse = 0;
    u32 m_dwId = 0;
    TRtmpParam m_tParam{};
    sio::TRtmpSession m_tRtmp;
    u32 m_bStarted = 0;
    u32 m_bAvcHdrSent = 0;
    TRtmpSndEventCB m_pfnEvent = nullptr;
    void* m_pUser = nullptr;
    u32 m_dwNaluSent = 0;
    std::vector<u8> m_vecPacket;  // chunk header room + message body
};

// Locks: the table lock (rcvTableLock) guards finding and claiming slots;
// each slot's lock guards its session and state and is held by the poll thread
// while it reads; fdLock guards only m_cShutFd and is taken last. No path
// holds the table lock while it takes a slot lock.
struct TRcvSlot {
    std::mutex lock;
    std::atomic<u32> m_bInUse{0};    // written under the table lock (and the slot lock once in use)
    std::atomic<u32> m_dwId{0};      // written under the table lock
    TRtmpParam m_tParam{};           // written under the table lock while the slot is free
    sio::TRtmpSession m_tRtmp;       // slot lock
    std::mutex fdLock;
    plat::Fd m_cShutFd;              // fdLock: our descriptor of the session's socket
    std::atomic<u32> m_bStarted{0};  // set under the slot lock, cleared also without it
    u32 m_dwArg1 = 0;
    TRtmpRcvFrameCB m_pfnFrame = nullptr;  // slot lock
    void* m_pArg2 = nullptr;
    void* m_pUser = nullptr;
    u32 m_dwVideoFrames = 0;         // slot lock
    u32 m_dwAudioFrames = 0;
    sio::TRcvAsm asmState;                // slot lock
};

struct TRtmpApi {
    std::mutex sndLock;    // guards snd (the whole table: sends run under it)
    TSndSlot snd[RTMP_SLOT_NUM];
    u32 sndCounter = 0;    // guarded by sndLock
    std::mutex rcvTableLock;  // guards in-use/id/url of rcv and rcvCounter
    TRcvSlot rcv[RTMP_SLOT_NUM];
    u32 rcvCounter = 0;
    std::atomic<u32> videoCounter{0};
    std::atomic<u32> audioCounter{0};
};

TRtmpApi& Api() {
    static TRtmpApi a;
    return a;
}

TSndSlot* FindSnd(u32 id) {
    for (auto& s : Api().snd)
        if (s.m_bInUse && s.m_dwId == id) return &s;
    return nullptr;
}

// ---- send side ----

bool SendMessage(TSndSlot& s, u32 len, u8 type) {
    RTMP* r = s.m_tRtmp.get();
    if (!r) {
        if (s.m_pfnEvent) s.m_pfnEvent(s.m_dwId, 1, 0, 0, s.m_pUser);
        return false;
    }
    RTMPPacket pkt{};
    pkt.m_nChannel = 0x04;
    pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
    pkt.m_nInfoField2 = r->m_stream_id;
    pkt.m_nTimeStamp = plat::TickCount32();
    pkt.m_packetType = type;
    pkt.m_nBodySize = len;
    pkt.m_body = reinterpret_cast<char*>(s.m_vecPacket.data() + RTMP_MAX_HEADER_SIZE);
    if (!RTMP_IsConnected(r) || !RTMP_SendPacket(r, &pkt, FALSE)) {
        std::printf("rtmp send fail, ready to close\n");
        return false;
    }
    return true;
}

u8* SndBody(TSndSlot& s, u32 len) {
    if (s.m_vecPacket.size() < RTMP_MAX_HEADER_SIZE + len) s.m_vecPacket.resize(RTMP_MAX_HEADER_SIZE + len);
    return s.m_vecPacket.data() + RTMP_MAX_HEADER_SIZE;
}

u32 StartSession(sio::TRtmpSession& slotSession, u32 id, const TRtmpParam& param, bool publish) {
    const char* what = publish ? "send" : "recv";
    // A session left by a failed start or a stop is replaced, not lost.
    slotSession = {};
    const char* failed = "";
    sio::TRtmpSession s = sio::RtmpSetup(param.m_szUrl, param.m_nTimeOut, publish, &failed);
    if (!s.get() && std::strcmp(failed, "RTMP_Alloc") == 0) return RTMP_API_ERR;
    std::printf("[%ld] ready to setup %s url:%s\n", long(id), what, param.m_szUrl);
    if (!s.get()) {
        std::printf(publish ? "[%ld] set send url fail\n" : "[%ld] set url recv fail\n", long(id));
        return RTMP_API_ERR;
    }
    std::printf(publish ? "[%ld] ready to connect send url\n" : "[%ld] ready to connect recv url\n", long(id));
    if (!sio::RtmpOpen(s.get(), publish, &failed)) {
        if (std::strcmp(failed, "RTMP_ConnectStream") == 0) {
            std::printf("[%ld] ready to connect %s stream\n", long(id), what);
            std::printf("[%ld] connect %s stream fail\n", long(id), what);
        } else {
            std::printf(publish ? "[%ld] connect send url fail\n" : "[%ld] connect recv url fail\n", long(id));
        }
        slotSession = std::move(s);  // kept until release, as a failed start leaves it
        return RTMP_API_ERR;
    }
    std::printf("[%ld] ready to connect %s stream\n", long(id), what);
    slotSession = std::move(s);
    return 0;
}

// ---- receive side ----

void Deliver(TRcvSlot& s, FRAMEHDR& f) {
    if (f.m_byMediaType == MEDIA_TYPE_H264) ++s.m_dwVideoFrames;
    else ++s.m_dwAudioFrames;
    if (s.m_pfnFrame) s.m_pfnFrame(s.m_dwId, &f, s.m_pUser);
}

void PollLoop() {
    std::vector<char> buf(sio::READ_BUF_BYTES);
    for (;;) {
        bool anyStarted = false, anyData = false;
        for (auto& s : Api().rcv) {
            if (!s.m_bStarted) continue;
            std::lock_guard<std::mutex> g(s.lock);
            if (!s.m_bInUse || !s.m_bStarted || !s.m_tRtmp.get()) continue;
            anyStarted = true;
            const int n = RTMP_Read(s.m_tRtmp.get(), buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) continue;
            anyData = true;
            if (n >= 11)
                sio::ParseFlvRead(s.asmState, reinterpret_cast<const u8*>(buf.data()), static_cast<u32>(n),
                                  Api().videoCounter, Api().audioCounter, [&s](FRAMEHDR& f) { Deliver(s, f); });
        }
        if (!anyStarted) plat::SleepMs(1000);
        else if (!anyData) plat::SleepMs(20);
    }
}

TRcvSlot* FindRcv(u32 id) {
    for (auto& s : Api().rcv)
        if (s.m_bInUse && s.m_dwId == id) return &s;
    return nullptr;
}

}  // namespace

namespace sio {
void StartPollThread() {
    auto t = plat::Thread::Start(PollLoop, POLL_STACK);
    if (t) t->SetPriority(plat::ThreadPriority::Highest);
    // Lives until the process ends: the handle is dropped, the thread runs on.
}
}  // namespace sio

u32 RtmpInit() {
    sio::IgnoreSigPipe();
    sio::StartPollThread();
    return 0;
}

u32 RtmpUnit() { return 0; }

u32 RtmpSndCreate(TRtmpSndEventCB pfnEvent, void* pUser, const TRtmpParam* pParam, u32* pdwId) {
    if (pdwId) *pdwId = 0;
    if (!pParam || !pdwId) return RTMP_API_ERR;
    TRtmpApi& a = Api();
    std::lock_guard<std::mutex> g(a.sndLock);
    for (auto& s : a.snd) {
        if (s.m_bInUse && strncmp(s.m_tParam.m_szUrl, pParam->m_szUrl, sizeof s.m_tParam.m_szUrl) == 0) {
            std::printf("same url is exist\n");
            return RTMP_API_ERR;
        }
    }
    for (auto& s : a.snd) {
        if (s.m_bInUse) continue;
        s = TSndSlot{};
        s.m_bInUse = 1;
        s.m_dwId = ++a.sndCounter;
        s.m_tParam = *pParam;
        s.m_tParam.m_szUrl[sizeof s.m_tParam.m_szUrl - 1] = 0;
        s.m_pfnEvent = pfnEvent;
        s.m_pUser = pUser;
        *pdwId = s.m_dwId;
        return 0;
    }
    std::printf("has not any idle rmtp send\n");
    return RTMP_API_ERR;
}

u32 RtmpSndStart(u32 dwId) {
    std::lock_guard<std::mutex> g(Api().sndLock);
    TSndSlot* s = FindSnd(dwId);
    if (!s) return RTMP_API_ERR;
    if (s->m_bStarted) {
        std::printf("[%ld] has start\n", long(dwId));
        return 0;
    }
    if (StartSession(s->m_tRtmp, dwId, s->m_tParam, true) != 0) return RTMP_API_ERR;
    s->m_bAvcHdrSent = 0;
    s->m_bStarted = 1;
    return 0;
}

u32 RtmpInput(u32 dwId, const FRAMEHDR* pFrame) {
    if (!pFrame || (pFrame->m_byMediaType != MEDIA_TYPE_H264 && pFrame->m_byMediaType != MEDIA_TYPE_AACLC))
        return RTMP_API_ERR;
    std::lock_guard<std::mutex> g(Api().sndLock);
    TSndSlot* s = FindSnd(dwId);
    if (!s || !s->m_bStarted) return RTMP_API_ERR;
    if (pFrame->m_byMediaType == MEDIA_TYPE_AACLC) return 0;
    const u8* sps = nullptr;
    u32 spsLen = 0;
    bool ok = true;
    sio::WalkNalus(pFrame->m_pData, pFrame->m_dwDataSize, [&](const sio::TNalu& n) {
        if (n.type == sio::NAL_SPS) {
            sps = n.p;
            spsLen = n.len;
        } else if (n.type == sio::NAL_PPS) {
            if (n.hasNext && !s->m_bAvcHdrSent && sps) {
                const u32 len = sio::BuildAvcHeader(sps, spsLen, n.p, n.len, SndBody(*s, sio::AVC_HEADER_MAX));
                // The flag is set only by a header that went out.
                if (len && SendMessage(*s, len, RTMP_PACKET_TYPE_VIDEO)) s->m_bAvcHdrSent = 1;
                else ok = false;
            }
        } else {
            u8* b = SndBody(*s, sio::NALU_PREFIX + n.len);
            sio::BuildNaluPrefix(n.type, n.len, b);
            std::memcpy(b + sio::NALU_PREFIX, n.p, n.len);
            if (n.type == sio::NAL_SLICE_IDR)
                std::printf("0x%lx, dwNALULen:%ld, key frame\n", (unsigned long)(uintptr_t)s->m_tRtmp.get(), long(n.len));
            if (SendMessage(*s, sio::NALU_PREFIX + n.len, RTMP_PACKET_TYPE_VIDEO)) ++s->m_dwNaluSent;
            else ok = false;
        }
        return s->m_bInUse && s->m_bStarted;
    });
    return ok ? 0 : RTMP_API_ERR;
}

u32 RtmpSndStop(u32 dwId) {
    std::lock_guard<std::mutex> g(Api().sndLock);
    TSndSlot* s = FindSnd(dwId);
    if (!s) return RTMP_API_ERR;
    s->m_bStarted = 0;  // sends run under the table lock: none is in flight now
    return 0;
}

u32 RtmpSndRelease(u32 dwId) {
    std::lock_guard<std::mutex> g(Api().sndLock);
    TSndSlot* s = FindSnd(dwId);
    if (!s) return RTMP_API_ERR;
    *s = TSndSlot{};
    return 0;
}

u32 RtmpRcvCreate(u32 dwArg1, void* pArg2, const TRtmpParam* pParam, u32* pdwId) {
    if (pdwId) *pdwId = 0;
    if (!pParam || !pdwId) return RTMP_API_ERR;
    TRtmpApi& a = Api();
    std::lock_guard<std::mutex> tg(a.rcvTableLock);
    for (auto& s : a.rcv) {
        if (s.m_bInUse && strncmp(s.m_tParam.m_szUrl, pParam->m_szUrl, sizeof s.m_tParam.m_szUrl) == 0) {
            std::printf("same url is exist\n");
            return RTMP_API_ERR;
        }
    }
    for (auto& s : a.rcv) {
        if (s.m_bInUse) continue;
        // A free slot is not touched by the poll thread (it is not started).
        s.m_tParam = *pParam;
        s.m_tParam.m_szUrl[sizeof s.m_tParam.m_szUrl - 1] = 0;
        s.m_dwArg1 = dwArg1;
        s.m_pArg2 = pArg2;
        s.m_pfnFrame = nullptr;
        s.m_pUser = nullptr;
        s.m_dwVideoFrames = s.m_dwAudioFrames = 0;
        s.asmState = sio::TRcvAsm{};
        s.m_dwId = ++a.rcvCounter;
        s.m_bInUse = 1;
        *pdwId = s.m_dwId;
        return 0;
    }
    std::printf("has not any idle rmtp recv\n");
    return RTMP_API_ERR;
}

namespace {
// The receive slot with that id, with its lock taken (which waits for a read
// of the poll thread on it to end); null when there is none.
TRcvSlot* LockRcv(u32 id, std::unique_lock<std::mutex>* pLock) {
    TRcvSlot* s = nullptr;
    {
        std::lock_guard<std::mutex> tg(Api().rcvTableLock);
        s = FindRcv(id);
    }
    if (!s) return nullptr;
    *pLock = std::unique_lock<std::mutex>(s->lock);
    if (!s->m_bInUse || s->m_dwId != id) {
        pLock->unlock();
        return nullptr;
    }
    return s;
}
}  // namespace

u32 RtmpSetFrameCallback(u32 dwId, TRtmpRcvFrameCB pfnFrame, void* pUser) {
    std::unique_lock<std::mutex> lk;
    TRcvSlot* s = LockRcv(dwId, &lk);
    if (!s) return RTMP_API_ERR;
    s->m_pfnFrame = pfnFrame;
    s->m_pUser = pUser;
    return 0;
}

u32 RtmpRcvStart(u32 dwId) {
    std::unique_lock<std::mutex> lk;
    TRcvSlot* s = LockRcv(dwId, &lk);
    if (!s) return RTMP_API_ERR;
    if (s->m_bStarted) {
        std::printf("[%ld] has start\n", long(dwId));
        return 0;
    }
    const u32 rc = StartSession(s->m_tRtmp, dwId, s->m_tParam, false);
    {
        std::lock_guard<std::mutex> fg(s->fdLock);
        s->m_cShutFd.Reset(sio::DupSocket(s->m_tRtmp.get()));
    }
    if (rc != 0) return RTMP_API_ERR;
    s->asmState = sio::TRcvAsm{};
    s->m_bStarted = 1;
    return 0;
}

u32 RtmpRcvStop(u32 dwId) {
    std::unique_lock<std::mutex> lk;
    // Taking the slot lock waits for a read in progress: the poll thread is
    // done with the slot when this returns.
    TRcvSlot* s = LockRcv(dwId, &lk);
    if (!s) return RTMP_API_ERR;
    s->m_bStarted = 0;
    return 0;
}

u32 RtmpRcvRelease(u32 dwId) {
    TRcvSlot* s = nullptr;
    {
        std::lock_guard<std::mutex> tg(Api().rcvTableLock);
        s = FindRcv(dwId);
    }
    if (!s) return RTMP_API_ERR;
    // A read blocked on this session returns at once; the slot lock below then
    // waits only for the poll thread to leave the slot.
    s->m_bStarted = 0;
    {
        std::lock_guard<std::mutex> fg(s->fdLock);
        if (s->m_cShutFd.Valid()) ::shutdown(s->m_cShutFd.Get(), SHUT_RDWR);
    }
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->m_bInUse || s->m_dwId != dwId) return RTMP_API_ERR;
    std::printf("find dwRcvId:%ld\n", long(dwId));
    {
        std::lock_guard<std::mutex> fg(s->fdLock);
        s->m_cShutFd.Reset();
    }
    if (s->m_tRtmp.get()) {
        std::printf("dwRcvId:%ld RTMP_Close\n", long(dwId));
        std::printf("dwRcvId:%ld RTMP_Free\n", long(dwId));
        s->m_tRtmp = {};
        std::printf("dwRcvId:%ld set null\n", long(dwId));
    }
    std::lock_guard<std::mutex> tg(Api().rcvTableLock);
    s->m_dwId = 0;
    s->m_bInUse = 0;
    return 0;
}
