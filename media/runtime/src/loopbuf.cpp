// Frame queue over a ring of bytes: header record, then payload.
#include <cstring>
#include <new>

#include "nexort/loopbuf.h"
#include "nexort/nexolog.h"

namespace {
constexpr u32 kHdr = sizeof(tagRawData);
constexpr const char* kTag = "CLoopBuf";
}  // namespace

CLoopBuf::CLoopBuf() = default;
CLoopBuf::~CLoopBuf() = default;

u32 CLoopBuf::Init(u32 dwRingBytes, u32 dwMaxFrameBytes) {
    CAutoLock lk(&m_cs);
    if (m_pOutFrameBuf || m_dwMaxFrameBytes) return 39;
    m_pOutFrameBuf.reset(new (std::nothrow) u8[dwMaxFrameBytes ? dwMaxFrameBytes : 1]);
    if (!m_pOutFrameBuf) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%p]<%s> OutFrameBuf malloc:%d fail\n", static_cast<void*>(this),
                     "CLoopBuf::Init", dwMaxFrameBytes);
        return 6;
    }
    m_pRing.reset(CreateBuffer(dwRingBytes, 1));
    if (!m_pRing) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%p]<%s> CreateBuffer malloc:%d fail\n", static_cast<void*>(this),
                     "CLoopBuf::Init", dwRingBytes);
        m_pOutFrameBuf.reset();
        m_dwMaxFrameBytes = 0;
        m_dwRingBytes = 0;
        return 6;
    }
    m_dwMaxFrameBytes = dwMaxFrameBytes;
    m_dwRingBytes = dwRingBytes;
    InitBuffer(m_pRing.get());
    m_dwFrameNum = m_dwFirstTs = m_dwLastTs = 0;
    return 0;
}

u32 CLoopBuf::Uninit() {
    CAutoLock lk(&m_cs);
    m_pRing.reset();
    m_pOutFrameBuf.reset();
    m_dwMaxFrameBytes = 0;
    m_dwRingBytes = 0;
    return 0;
}

u32 CLoopBuf::ClearAll() {
    CAutoLock lk(&m_cs);
    InitBuffer(m_pRing.get());
    m_dwFrameNum = m_dwFirstTs = m_dwLastTs = 0;
    return 0;
}

u32 CLoopBuf::InputAFrame(const tagRawData* pFrame, void* /*pUnused*/) {
    CAutoLock lk(&m_cs);
    if (!m_pRing) return 6;
    if (!pFrame || (pFrame->m_dwDataLen && !pFrame->m_pbyData)) return 36;
    // A frame the reader's buffer cannot take would strand its payload in
    // the ring; it is refused here, before anything is stored.
    if (pFrame->m_dwDataLen > m_dwMaxFrameBytes) return 45;
    TCacheBuffer* ring = m_pRing.get();
    const u32 canWrite = AvailableWrite(ring);
    if (u64{canWrite} < u64{pFrame->m_dwDataLen} + kHdr) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%p]buf full,canwrite:%d,read:%d,num:%lu,timestamp:%d-%d\n",
                     static_cast<const void*>(this), canWrite, AvailableRead(ring),
                     static_cast<unsigned long>(m_dwFrameNum), m_dwFirstTs, m_dwLastTs);
        return 11;
    }
    WriteBuffer(ring, pFrame, kHdr);
    WriteBuffer(ring, pFrame->m_pbyData, pFrame->m_dwDataLen);
    const u32 ts = static_cast<u32>(pFrame->m_qwRawTimeStamp);
    if (m_dwFrameNum == 0) m_dwFirstTs = ts;
    ++m_dwFrameNum;
    m_dwLastTs = ts;
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%p],len:%d, canwrite:%d,read:%d,num:%lu,timestamp:%d-%d\n",
                 static_cast<const void*>(this), canWrite, m_dwRingBytes, AvailableRead(ring),
                 static_cast<unsigned long>(m_dwFrameNum), m_dwFirstTs, m_dwLastTs);
    return 0;
}

u32 CLoopBuf::ReadAFrame(tagRawData* pFrame, int bConsume) {
    CAutoLock lk(&m_cs);
    TCacheBuffer* ring = m_pRing.get();
    if (!pFrame) return 36;
    if (!ring) return 40;
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%p]Cached buffer,%d,write:%d read:%d\n", static_cast<const void*>(this),
                 m_dwRingBytes, AvailableWrite(ring), AvailableRead(ring));
    // More than a header and 4 bytes must be stored before a frame is read.
    if (AvailableRead(ring) <= kHdr + 4) return 40;
    tagRawData hdr;
    ReadBuffer(ring, nullptr, &hdr, kHdr, bConsume);
    if (hdr.m_dwDataLen > m_dwMaxFrameBytes) {
        // Cannot be stored any more (refused at input); skip it all the same
        // so that the next read starts at a header.
        if (bConsume == 1) MoveReadPtr(ring, static_cast<int>(hdr.m_dwDataLen));
        ResetCachePos(ring);
        std::memcpy(pFrame, &hdr, kHdr);
        return 45;
    }
    ResetCachePos(ring);
    if (bConsume == 1) {
        ReadBuffer(ring, nullptr, m_pOutFrameBuf.get(), hdr.m_dwDataLen, 1);
    } else {
        // A kept frame still hands out its payload: read it from behind the
        // header, then put the read position back.
        MoveReadPtr(ring, static_cast<int>(kHdr));
        ReadBuffer(ring, nullptr, m_pOutFrameBuf.get(), hdr.m_dwDataLen, 0);
        MoveReadPtr(ring, -static_cast<int>(kHdr));
    }
    ResetCachePos(ring);
    std::memcpy(pFrame, &hdr, kHdr);
    pFrame->m_pbyData = m_pOutFrameBuf.get();
    if (bConsume == 1) {
        if (m_dwFrameNum) --m_dwFrameNum;
        m_dwFirstTs = static_cast<u32>(hdr.m_qwRawTimeStamp);
    }
    return 0;
}

u32 CLoopBuf::GetTimeLen() {
    CAutoLock lk(&m_cs);
    return m_dwLastTs - m_dwFirstTs;
}

u32 CLoopBuf::GetAvailableRead() {
    CAutoLock lk(&m_cs);
    return m_pRing ? AvailableRead(m_pRing.get()) : 0;
}

u32 CLoopBuf::GetBufLen() {
    CAutoLock lk(&m_cs);
    return m_dwRingBytes;
}

u32 CLoopBuf::GetFrameNum() {
    CAutoLock lk(&m_cs);
    return m_dwFrameNum;
}
