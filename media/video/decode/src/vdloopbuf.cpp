// The compressed-frame ring of a decoder stream: write, peek, consume and
// growth.
#include "vdloopbuf.h"

#include <cstring>
#include <new>

#include "nexort/nexolog.h"
#include "vdlog.h"

// Init makes both allocations before replacing anything. If either fails, the previous ring and
// out buffer stay, and the partial one is freed by its unique_ptr. The port and stamp mode are
// stored even on failure.
int CVDVideoLoopBuf::Init(int nPort, u32 dwRingBytes, int bMadeUpStamps) {
    CAutoLock lk(&m_cs);
    m_nPort = nPort;
    m_bMadeUpStamps = bMadeUpStamps;
    std::unique_ptr<TCacheBuffer, RingFree> ring(CreateBuffer(dwRingBytes, 1));
    std::unique_ptr<u8[]> out(new (std::nothrow) u8[kOutFrameBytes]);
    if (!ring || !out) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]CVDVideoLoopBuf::Init failed  m_pLoopBuf == NULL ,buffer:%d", nPort,
                     static_cast<int>(dwRingBytes));
        return VD_ERR_NOMEM;
    }
    m_pRing = std::move(ring);
    m_pOutFrameBuf = std::move(out);
    // The positions and stamp state are reset after a successful replacement.
    ResetLocked();
    return 0;
}

void CVDVideoLoopBuf::Uninit() {
    CAutoLock lk(&m_cs);
    m_pRing.reset();
    m_pOutFrameBuf.reset();
    // Uninit also releases the play buffer.
    FreePlayBufLocked();
    ResetLocked();
}

void CVDVideoLoopBuf::ResetLocked() {
    // Positions only: no byte is read before it is written, and clearing a
    // ring of many megabytes at every start would cost more than the play.
    if (TCacheBuffer* r = m_pRing.get()) {
        // Read, write and cache positions and both lap counters go back to zero. After that the
        // ring reads as empty.
        r->dwRead = r->dwWrite = r->dwCache = 0;
        r->dwWriteLap = r->dwReadLap = 0;
    }
    m_dwFrameCount = 0;
    m_qwOldestStamp = m_qwNewestStamp = kUnsetStamp;
    // An unset last id makes the next WriteAFrame restart the made-up stamps at 0.
    m_dwLastId = m_dwLastSSRC = kUnsetStamp;
    m_qwStampBase = m_qwStampFrames = 0;
    m_dwStampRate = 25;
    m_dwFrameRate = 25;
}

int CVDVideoLoopBuf::Reset() {
    CAutoLock lk(&m_cs);
    ResetLocked();
    return 0;
}

// MoveRing copies the cached part first, then places the read position after it. The new ring
// therefore reads the same unread bytes as the old one and still keeps the frame behind the read
// position. Example: 2000 cached and 5000 unread bytes give a new ring whose read position is at
// 2000 and whose 5000 unread bytes follow.
CVDVideoLoopBuf::RingPtr CVDVideoLoopBuf::MoveRing(TCacheBuffer* pOld, u32 dwNewBytes) {
    RingPtr ring(CreateBuffer(dwNewBytes, 1));
    if (!ring) return ring;
    // The cached part goes to the start of the empty ring, the read position
    // after it; the unread bytes follow, in at most two pieces.
    const u32 cached = ReadCacheBuffer(pOld, ring->pData);
    ring->dwWrite = cached;
    MoveReadPtr(ring.get(), static_cast<int>(cached));
    u8 *p1 = nullptr, *p2 = nullptr;
    u32 l1 = 0, l2 = 0;
    // The unread bytes may wrap past the old ring's end, which is why they come in up to two
    // regions.
    GetReadRegions(pOld, ::AvailableRead(pOld), &p1, &l1, &p2, &l2);
    if (l1) WriteBuffer(ring.get(), p1, l1);
    if (l2) WriteBuffer(ring.get(), p2, l2);
    return ring;
}

int CVDVideoLoopBuf::Resize(u32 dwNewBytes) {
    CAutoLock lk(&m_cs);
    if (!m_pRing) return VD_ERR_NULL;
    TCacheBuffer* old = m_pRing.get();
    const u32 canRead = ::AvailableRead(old), canWrite = ::AvailableWrite(old);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "old buffer can read %d bytes\n", static_cast<int>(canRead));
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "old buffer can write %d bytes\n", static_cast<int>(canWrite));
    // A smaller ring must still hold every frame.
    if (u64{::CacheBufSize(old)} + canRead > dwNewBytes) return VD_ERR_PARAM;
    RingPtr ring = MoveRing(old, dwNewBytes);
    if (!ring) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]CVDVideoLoopBuf::Init failed  m_pLoopBuf == NULL ,buffer:%d", m_nPort,
                     static_cast<int>(dwNewBytes));
        return VD_ERR_NOMEM;
    }
    // Replacing m_pRing frees the old ring through RingFree.
    m_pRing = std::move(ring);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "new buffer can read %d bytes\n", static_cast<int>(::AvailableRead(m_pRing.get())));
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "new buffer can write %d bytes\n",
                 static_cast<int>(::AvailableWrite(m_pRing.get())));
    return 0;
}

int CVDVideoLoopBuf::WriteAFrame(tagRawData* pFrame) {
    CAutoLock lk(&m_cs);
    if (!m_pRing || !pFrame) return VD_ERR_NULL;
    // The stored size is the record, a zero word and the payload.
    const u32 need = pFrame->m_dwDataLen + kFrameOverhead;
    const u32 canWrite = ::AvailableWrite(m_pRing.get());
    if (canWrite < need) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                     "video decode buffer is full.iWriteLen:%d,iCanWrite:%d,frame id:%d,frame timestamp:%u,frame raw "
                     "timestamp:%llu",
                     static_cast<int>(need), static_cast<int>(canWrite), static_cast<int>(pFrame->m_dwFrameId),
                     pFrame->m_dwTimeStamp, static_cast<unsigned long long>(pFrame->m_qwRawTimeStamp));
        return VD_ERR_FULL;
    }
    if (!pFrame->m_pbyData) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,frame data error", m_nPort, static_cast<void*>(this));
        return VD_ERR_NULL;
    }
    // A frame that could never be handed out again is not stored.
    if (pFrame->m_dwDataLen > kOutFrameBytes - kFrameOverhead) return VD_ERR_PARAM;
    NexoPrintLog(NEXO_LOG_INFO, kVdTag,
                 "[%d]VD,save a frame,bKeyFrame:%d rate:%d w:%d h:%d timestamp:%u id:%u framelen:%u,raw timestamp:%llu",
                 m_nPort, VDKind(*pFrame), VDFrameRate(*pFrame), VDWidth(*pFrame), VDHeight(*pFrame),
                 pFrame->m_dwTimeStamp, pFrame->m_dwFrameId, pFrame->m_dwDataLen,
                 static_cast<unsigned long long>(pFrame->m_qwRawTimeStamp));
    // A rate of 0 is replaced by 25 in the caller's frame as well as in the ring's rate.
    if (VDFrameRate(*pFrame) != 0)
        m_dwFrameRate = VDFrameRate(*pFrame);
    else
        VDFrameRate(*pFrame) = 25, m_dwFrameRate = 25;
    // Made-up stamps restart at 0 on: the first frame, an id gap, an SSRC change, or a last stamp
    // beyond 86400000 ms (24 hours). Otherwise each stamp is base + frames × 1000 / rate, so at 25
    // fps the stamps run 40, 80, 120.
    if (m_bMadeUpStamps) {
        const u64 last = m_qwStampBase + m_qwStampFrames * 1000 / m_dwStampRate;
        if (m_dwLastId == kUnsetStamp || pFrame->m_dwFrameId != m_dwLastId + 1 || pFrame->m_dwSSRC != m_dwLastSSRC ||
            last > 86400000) {
            m_qwStampBase = m_qwStampFrames = 0;
            m_dwStampRate = m_dwFrameRate;
            pFrame->m_qwRawTimeStamp = 0;
            m_dwLastSSRC = pFrame->m_dwSSRC;
        } else {
            // A new rate counts on from the last stamp.
            if (m_dwFrameRate != m_dwStampRate) {
                // Example: after 10 frames at 25 fps the base becomes 400. The first frame at 30
                // fps then gets 400 + 1000/30 = 433.
                m_qwStampBase = last;
                m_qwStampFrames = 0;
                m_dwStampRate = m_dwFrameRate;
            }
            ++m_qwStampFrames;
            pFrame->m_qwRawTimeStamp = m_qwStampBase + m_qwStampFrames * 1000 / m_dwStampRate;
        }
        // The last id is tracked only while stamps are made up.
        m_dwLastId = pFrame->m_dwFrameId;
    }
    // The oldest stamp is set only once after a reset. After that, ReadAFrame moves it forward.
    if (m_qwOldestStamp == kUnsetStamp) m_qwOldestStamp = pFrame->m_qwRawTimeStamp;
    m_qwNewestStamp = pFrame->m_qwRawTimeStamp;
    ++m_dwFrameCount;
    // The stored payload starts right after the record and its word.
    tagRawData stored = *pFrame;
    // Only the stored copy has its offset field cleared. The caller's record keeps its own.
    stored.m_dwReserved = 0;
    const u32 zero = 0;
    WriteBuffer(m_pRing.get(), &stored, sizeof(tagRawData));
    WriteBuffer(m_pRing.get(), &zero, sizeof(zero));
    if (pFrame->m_dwDataLen) WriteBuffer(m_pRing.get(), VDPayload(*pFrame), pFrame->m_dwDataLen);
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VD,frame in loop buf:%d,raw timestamp:%llu,id:%d", m_nPort,
                 static_cast<int>(m_dwFrameCount), static_cast<unsigned long long>(pFrame->m_qwRawTimeStamp),
                 static_cast<int>(pFrame->m_dwFrameId));
    return 0;
}

// ReadAFrame first reads the record to learn the payload length, then peeks, consumes, or drops
// the frame. Any mode other than 2 consumes. The loop ends only at a returned frame or an empty
// ring.
int CVDVideoLoopBuf::ReadAFrame(tagRawData* pOut, int nMode, int bSkipNonKey) {
    if (!pOut) return VD_ERR_NULL;
    CAutoLock lk(&m_cs);
    for (;;) {
        if (!m_pRing) return VD_ERR_EMPTY;
        TCacheBuffer* ring = m_pRing.get();
        const u32 readable = ::AvailableRead(ring);
        // A ring holding no more than one record and its word counts as empty.
        if (readable <= kFrameOverhead) {
            NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VD:%p,available read:%d", m_nPort, static_cast<void*>(this),
                         static_cast<int>(readable));
            return VD_ERR_EMPTY;
        }
        ReadBuffer(ring, nullptr, pOut, sizeof(tagRawData), 0);
        const u32 total = kFrameOverhead + pOut->m_dwDataLen;
        if (VDIsKey(*pOut) || bSkipNonKey != 1) {
            // A peek leaves the frame count, the stamps and the play buffer unchanged. The payload
            // pointer is set past the record and word that were copied along with it.
            if (nMode == 2) {
                ReadBuffer(ring, nullptr, m_pOutFrameBuf.get(), total, 0);
                pOut->m_pbyData = m_pOutFrameBuf.get() + kFrameOverhead;
                return 0;
            }
            NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]VD:%p,is key frame,reset cache pos,ts:%d,id:%u", m_nPort,
                         static_cast<void*>(this), static_cast<int>(pOut->m_dwTimeStamp), pOut->m_dwFrameId);
            // The cache is reset before the frame is consumed. The bytes this frame occupied then
            // become the cached part kept behind the read position, which Resize and GrowForInput
            // both count.
            ResetCachePos(ring);
            MoveReadPtr(ring, static_cast<int>(kFrameOverhead));
            if (pOut->m_dwDataLen) ReadBuffer(ring, nullptr, m_pOutFrameBuf.get(), pOut->m_dwDataLen, 1);
            pOut->m_pbyData = m_pOutFrameBuf.get();
            if (m_dwFrameCount) --m_dwFrameCount;
            // GetTimeLen then spans from the last consumed frame to the newest written one.
            m_qwOldestStamp = pOut->m_qwRawTimeStamp;
            // Only consumed frames go to the play buffer, with their payload taken from the out
            // buffer.
            WritePlayBufLocked(*pOut, pOut->m_pbyData);
            return 0;
        }
        // A skipped non-key frame still lowers the frame count and advances the oldest stamp. It
        // is not recorded in the play buffer.
        MoveReadPtr(ring, static_cast<int>(total));
        ResetCachePos(ring);
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]VD:%p,reset cache pos,ts:%d,id:%u", m_nPort,
                     static_cast<void*>(this), static_cast<int>(pOut->m_dwTimeStamp), pOut->m_dwFrameId);
        if (m_dwFrameCount) --m_dwFrameCount;
        m_qwOldestStamp = pOut->m_qwRawTimeStamp;
    }
}

u32 CVDVideoLoopBuf::AvailableRead() {
    CAutoLock lk(&m_cs);
    return m_pRing ? ::AvailableRead(m_pRing.get()) : 0;
}

u32 CVDVideoLoopBuf::AvailableWrite() {
    CAutoLock lk(&m_cs);
    return m_pRing ? ::AvailableWrite(m_pRing.get()) : 0;
}

u32 CVDVideoLoopBuf::CacheBufSize() {
    CAutoLock lk(&m_cs);
    return m_pRing ? ::CacheBufSize(m_pRing.get()) : 0;
}

u32 CVDVideoLoopBuf::RingBytes() {
    CAutoLock lk(&m_cs);
    return m_pRing ? m_pRing->dwCount : 0;
}

u32 CVDVideoLoopBuf::FrameCount() {
    CAutoLock lk(&m_cs);
    return m_dwFrameCount;
}

u32 CVDVideoLoopBuf::GetTimeLen() {
    CAutoLock lk(&m_cs);
    if (!m_pRing) return 0;
    // After a reset both stamps are equal, giving 0.
    if (m_qwNewestStamp >= m_qwOldestStamp) return static_cast<u32>(m_qwNewestStamp - m_qwOldestStamp);
    // When stamps run backwards, the span is estimated from the count instead. For example, 12
    // frames at 25 fps give 40 × 12 = 480 ms.
    return 1000 / (m_dwFrameRate ? m_dwFrameRate : 25) * m_dwFrameCount;
}

bool CVDVideoLoopBuf::MadeUpStamps() {
    CAutoLock lk(&m_cs);
    return m_bMadeUpStamps != 0;
}

bool CVDVideoLoopBuf::IsOpen() {
    CAutoLock lk(&m_cs);
    return m_pRing != nullptr;
}
