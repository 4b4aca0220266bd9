/*
 * Publishes one stream over RTMP. The cache calls back SendCachedFrame, which passes each frame
 * through InputFrame to the FLV message builder and MyRtmpSendPacket. Failed sends count up in
 * m_dwSendFailCnt, and SEND_FAIL_LIMIT of them in a row close the session. ConnectRtmp builds and
 * opens a session in a local, then installs it together with a duplicate of its socket. Shutdown
 * uses that duplicate to end a blocked send when m_cLock stays taken.
 */
#include "rtmppush.h"

#include <sys/socket.h>

#include <librtmp/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "flv.h"
#include "medianet/mediatype.h"

namespace {

void LibrtmpLog(int level, const char* fmt, va_list args) {
    // librtmp's levels rise with verbosity, so info and everything more verbose is dropped.
    if (level >= RTMP_LOGINFO) return;  // critical, error and warning only
    char text[2048];
    // Longer messages are cut to 2047 characters.
    std::vsnprintf(text, sizeof text, fmt, args);
    SioLog("[librtmp]%s", text);
}

bool IsVideo(u8 t) { return t == MEDIA_TYPE_H264 || t == MEDIA_TYPE_MPEG4; }

}  // namespace

CRtmpPush::CRtmpPush() { m_cLock.CreateSem(); }

CRtmpPush::~CRtmpPush() {
    Shutdown();
    m_cLock.DestroySem();
}

BOOL32 CRtmpPush::Shutdown() {
    {
        // A sender stuck in a send holds the lock: end its send by shutting
        // the socket down, rather than wait out the socket time-out.
        CSemLockGuard g(m_cLock, "[CRtmpPush::Shutdown]", 1000);
        if (!g.IsLocked()) {
            std::lock_guard<std::mutex> fg(m_fdLock);
            if (m_cShutFd.Valid()) ::shutdown(m_cShutFd.Get(), SHUT_RDWR);
        }
    }
    // Without the flag this closes unconditionally; it waits for m_cLock, which a sender ended by
    // the shutdown gives back.
    CloseRtmp(FALSE);
    // FALSE from StopCache means the sender thread still runs.
    return m_cCache.StopCache();
}

BOOL32 CRtmpPush::ConnectRtmp(const char* url, TSioFrameCB pfnFrame, void* pUser) {
    CSemLockGuard g(m_cLock, "[CRtmpPush::ConnectRtmp]", sio::CONNECT_LIMIT_MS);
    if (!g.IsLocked()) return FALSE;
    // A second connect keeps the open session and reports success.
    if (m_tRtmp.get()) {
        SioLog("[CRtmpPush::ConnectRtmp] already cnt !!!!");
        return TRUE;
    }
    m_pfnFrame = pfnFrame;
    m_pUser = pUser;
    RTMP_LogSetCallback(LibrtmpLog);
    // A null or empty url keeps the previous m_strUrl and cache, as a reconnect does; a new one is
    // cut to 255 characters.
    if (url && *url) {
        m_strUrl.assign(url, strnlen(url, 255));
        m_cCache.CreateCache(&CRtmpPush::SendCachedFrame, this);
    }
    const char* failed = "";
    // librtmp's time-out is in seconds: 5, so that a stalled server cannot hold
    // this lock (and the table lock above it) for long.
    sio::TRtmpSession s = sio::RtmpSetup(m_strUrl.c_str(), 5, true, &failed);
    if (!s.get()) {
        SioLog("[CRtmpPush::ConnectRtmp] %s failed !!!", failed);
        return FALSE;
    }
    m_dwSendFailCnt = 0;
    if (!sio::RtmpOpen(s.get(), true, &failed)) {
        if (std::strcmp(failed, "RTMP_ConnectStream") == 0)
            SioLog("RTMP_ConnectStream failed !!!!!");
        else
            SioLog("[CRtmpPush::ConnectRtmp] RTMP_Connect failed !!! %s", m_strUrl.c_str());
        return FALSE;
    }
    {
        // Under m_fdLock so Shutdown never shuts a descriptor down while it is replaced.
        std::lock_guard<std::mutex> fg(m_fdLock);
        m_cShutFd.Reset(sio::DupSocket(s.get()));
    }
    // Installed only once open; on any failure above, s frees the session on return.
    m_tRtmp = std::move(s);
    m_bConnected = TRUE;
    SioLog("[CRtmpPush::ConnectRtmp] connect ok !!!!");
    return TRUE;
}

// Needs m_cLock held; the builder and counters restart with the next session.
void CRtmpPush::CloseLocked() {
    m_bConnected = FALSE;
    if (m_tRtmp.get()) {
        {
            std::lock_guard<std::mutex> fg(m_fdLock);
            m_cShutFd.Reset();
        }
        SioLog("RTMP_Close");
        m_tRtmp = {};
    }
    SioLog("[CRtmpPush::CloseRtmp] close !!!");
    m_cBuilder.Reset();
    m_dwAudioSent = m_dwVideoSent = 0;
    m_dwSendFailCnt = 0;
}

void CRtmpPush::CloseRtmp(BOOL32 bOnlyWhenFailing) {
    CSemLockGuard g(m_cLock, "[CRtmpPush::CloseRtmp]");
    if (!g.IsLocked()) return;
    // With the flag, 59 failures in a row leave the session open; the 60th closes it.
    if (bOnlyWhenFailing && m_dwSendFailCnt < SEND_FAIL_LIMIT) return;
    CloseLocked();
}

BOOL32 CRtmpPush::IsStart() {
    CSemLockGuard g(m_cLock, "CRtmpPush::IsStart");
    return m_bConnected;
}

BOOL32 CRtmpPush::MyRtmpSendPacket(u8* pBody, u32 dwBodyLen, u8 byMsgType, u32 dwTimeStamp) {
    RTMP* r = m_tRtmp.get();
    if (!r) {
        SioLog("[CRtmpPush::MyRtmpSendPacke] ptRtmp == NULL ");
        return FALSE;
    }
    RTMPPacket pkt{};
    // A large header carries the full timestamp and the stream id on every message.
    pkt.m_nChannel = 0x04;
    pkt.m_headerType = RTMP_PACKET_SIZE_LARGE;
    pkt.m_hasAbsTimestamp = 0;
    pkt.m_nInfoField2 = r->m_stream_id;
    pkt.m_nTimeStamp = dwTimeStamp;
    pkt.m_packetType = byMsgType;
    pkt.m_nBodySize = dwBodyLen;
    pkt.m_body = reinterpret_cast<char*>(pBody);
    if (RTMP_IsConnected(r) && RTMP_SendPacket(r, &pkt, FALSE)) {
        m_dwSendFailCnt = 0;
        return TRUE;
    }
    // Counts failures in a row; any success resets the count.
    ++m_dwSendFailCnt;
    SioLog("[MyRtmpSendPacket]rtmp send fail num:%d  !!!!!!!!! \n", m_dwSendFailCnt);
    return FALSE;
}

BOOL32 CRtmpPush::InputFrame(const FRAMEHDR* f) {
    switch (f->m_byMediaType) {
    case MEDIA_TYPE_PCMU: case MEDIA_TYPE_ADPCM: case MEDIA_TYPE_PCMA: case MEDIA_TYPE_MPEG4:
    case MEDIA_TYPE_MP3: case MEDIA_TYPE_AACLC: case MEDIA_TYPE_H264:
        break;
    default:
        SioLog("Mediatype:%d not support !!!!!!!!", f->m_byMediaType);
        return FALSE;
    }
    CSemLockGuard g(m_cLock, "[CRtmpPush::InputFrame]", 3000);
    if (!g.IsLocked()) {
        SioLog("[CRtmpPush::InputFrame] Lock failed !!!");
        return FALSE;
    }
    // A closed session refuses the frame, and SendCachedFrame then counts towards the close.
    if (!m_tRtmp.get() || !m_bConnected) return FALSE;
    const sio::EFlvFrame r = m_cBuilder.Build(f, [&](u8* body, u32 len, u8 type, u32 ts) {
        return MyRtmpSendPacket(body, len, type, ts) != FALSE;
    });
    switch (r) {
    case sio::EFlvFrame::Dropped: return TRUE;
    case sio::EFlvFrame::Sent:
        if (IsVideo(f->m_byMediaType)) ++m_dwVideoSent;
        else ++m_dwAudioSent;
        return TRUE;
    // No send was tried, so the failure is counted here; SendFailed was already counted in
    // MyRtmpSendPacket.
    case sio::EFlvFrame::Unsendable: ++m_dwSendFailCnt; return FALSE;
    case sio::EFlvFrame::SendFailed: return FALSE;
    }
    return FALSE;
}

void CRtmpPush::SendCachedFrame(FRAMEHDR* pFrame, void* pPush) {
    auto* self = static_cast<CRtmpPush*>(pPush);
    const BOOL32 ok = self->InputFrame(pFrame);
    if (!ok) self->CloseRtmp(TRUE);
    TSioFrameCB pfn = nullptr;
    void* user = nullptr;
    {
        // Counters and callback are read under the lock; the callback itself runs after it is
        // released.
        CSemLockGuard g(self->m_cLock, "[CRtmpPush::SendCachedFrame]");
        const u32 total = self->m_dwAudioSent + self->m_dwVideoSent;
        // Logs at every 300 frames sent, e.g. totals of 300 and 600.
        if (ok && total != 0 && total % 300 == 0)
            SioLog("All Send Frame NUM--> video:%d audio:%d ", self->m_dwVideoSent, self->m_dwAudioSent);
        pfn = self->m_pfnFrame;
        user = self->m_pUser;
    }
    if (pfn) pfn(pFrame, user);
}
