// The play buffer inside the loop buffer: every consumed frame is recorded,
// two groups of pictures (GOPs) at most, and read back newer GOP first for
// reverse play.
#include <algorithm>
#include <cstring>
#include <new>

#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vdloopbuf.h"

namespace {
constexpr u32 kMiB = 1024 * 1024;
constexpr u32 kMaxPlayFrame = CVDVideoLoopBuf::kOutFrameBytes;  // record and payload
}  // namespace

int CVDVideoLoopBuf::WritePlayBuf(const tagRawData* pFrame) {
    if (!pFrame || !pFrame->m_pbyData) return VD_ERR_NULL;
    CAutoLock lk(&m_cs);
    return WritePlayBufLocked(*pFrame, VDPayload(*pFrame));
}

int CVDVideoLoopBuf::WritePlayBufLocked(const tagRawData& frame, const u8* pPayload) {
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d] Write play buffer enter\n", m_nPort);
    if (m_bPlayBufOff == 1) return 0;
    if (!m_pPlayBuf) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]PlayBuf start to CreateBuffer", m_nPort);
        m_pPlayBuf.reset(CreateBuffer(kPlayStartBytes, 1));
        if (!m_pPlayBuf) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] WritePlayBuf malloc PlayBuffer failed", m_nPort);
            return VD_ERR_NOMEM;
        }
    }
    const u32 len = frame.m_dwDataLen;
    const u64 need = u64{len} + kPlayOverhead;
    TCacheBuffer* ring = m_pPlayBuf.get();
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]WritePlayBuf frm ID %d,size %d,can write %d", m_nPort,
                 static_cast<int>(frame.m_dwFrameId), static_cast<int>(len), static_cast<int>(::AvailableWrite(ring)));
    if (len == 0 || need > kMaxPlayFrame) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]WritePlayBuf length too large, Frame ID %d, data size:%d, write len %d",
                     m_nPort, static_cast<int>(frame.m_dwFrameId), static_cast<int>(len), static_cast<int>(need));
        return VD_ERR_NOT_YET;
    }
    // A frame above 1 MiB is recorded only for pictures larger than 1920 x 1080.
    if (need > kMiB && !(VDWidth(frame) > 1920 && VDHeight(frame) > 1080)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]WritePlayBuf data size too large, Frame ID %d, data size:%d", m_nPort,
                     static_cast<int>(frame.m_dwFrameId), static_cast<int>(len));
        return VD_ERR_NOT_YET;
    }
    if (!VDIsKey(frame) && m_dwGopCount == 0) return VD_ERR_NOT_YET;
    if (int r = PlayBufRoom(frame, need)) return r;
    ring = m_pPlayBuf.get();
    if (!VDIsKey(frame)) {
        // Only whole GOPs are recorded: nothing before the first key frame.
        if (m_dwGopCount == 0) return VD_ERR_NOT_YET;
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d] WritePlayBuf available read %d  cache size %d", m_nPort,
                     static_cast<int>(::AvailableRead(ring)), static_cast<int>(::CacheBufSize(ring)));
    } else if (m_dwGopCount == 1) {
        m_dwOldestGopBytes = ::AvailableRead(ring);
    } else if (m_dwGopCount == 2) {
        DropOldestGop();
    }
    tagRawData stored = frame;
    stored.m_pbyData = nullptr;
    stored.m_dwReserved = 0;
    WriteBuffer(ring, &stored, kPlayOverhead);
    WriteBuffer(ring, pPayload, len);
    if (VDIsKey(frame)) {
        if (m_dwGopCount == 0) m_dwReverseStartTs = frame.m_dwTimeStamp;
        ++m_dwGopCount;
    }
    // A read-out under way starts again from the newest frames.
    m_pReadBack.reset();
    m_dwReadBackLen = m_dwNewGopPos = m_dwOldGopPos = m_dwOldGopLen = 0;
    return 0;
}

void CVDVideoLoopBuf::DropOldestGop() {
    TCacheBuffer* ring = m_pPlayBuf.get();
    MoveReadPtr(ring, static_cast<int>(m_dwOldestGopBytes));
    ResetCachePos(ring);
    m_dwGopCount = 1;
    m_dwOldestGopBytes = ::AvailableRead(ring);
    tagRawData head{};
    if (m_dwOldestGopBytes >= kPlayOverhead) {
        ReadBuffer(ring, nullptr, &head, kPlayOverhead, 0);
        m_dwReverseStartTs = head.m_dwTimeStamp;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Write play buffer remove %d bytes can write %d , reverse play ts %u",
                 m_nPort, static_cast<int>(m_dwOldestGopBytes), static_cast<int>(::AvailableWrite(ring)),
                 m_dwReverseStartTs);
}

int CVDVideoLoopBuf::PlayBufRoom(const tagRawData& frame, u64 need) {
    TCacheBuffer* ring = m_pPlayBuf.get();
    u32 canWrite = ::AvailableWrite(ring);
    if (canWrite >= need) return 0;
    const u32 canRead = ::AvailableRead(ring), cached = ::CacheBufSize(ring);
    const u64 have = u64{cached} + canRead + canWrite;
    // Doubling keeps the cost of the copies per recorded frame constant
    // however long the GOP.
    const u64 want = std::max<u64>(2 * have, u64{cached} + canRead + need);
    if (have < kPlayMaxBytes) {
        const u64 size = std::min<u64>(want, kPlayMaxBytes);
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]PlayBuf start to resize, size:%d, old buf can read %d, can write %d, cache %d",
                     m_nPort, static_cast<int>(size), static_cast<int>(canRead), static_cast<int>(canWrite),
                     static_cast<int>(cached));
        RingPtr bigger = MoveRing(ring, static_cast<u32>(size));
        if (!bigger) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] PlayBuf::CreateBuffer failed PlayBuf == NULL ,buffer:%d", m_nPort,
                         static_cast<int>(size));
            return VD_ERR_NOMEM;
        }
        m_pPlayBuf = std::move(bigger);
        ring = m_pPlayBuf.get();
        canWrite = ::AvailableWrite(ring);
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]new play buffer can read %d, can write %d, cache %d\n", m_nPort,
                     static_cast<int>(::AvailableRead(ring)), static_cast<int>(canWrite),
                     static_cast<int>(::CacheBufSize(ring)));
        if (canWrite >= need) return 0;
    }
    // At the cap: the oldest GOP goes, then the only one.
    if (m_dwGopCount == 2) DropOldestGop();
    if (::AvailableWrite(ring) >= need) return 0;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                 "[%d]PlayBuf full at %d bytes, frame ID %d: the recorded GOP is dropped, reverse play starts at the "
                 "next key frame",
                 m_nPort, static_cast<int>(kPlayMaxBytes), static_cast<int>(frame.m_dwFrameId));
    MoveReadPtr(ring, static_cast<int>(::AvailableRead(ring)));
    ResetCachePos(ring);
    m_dwGopCount = 0;
    m_dwOldestGopBytes = 0;
    m_dwReverseStartTs = 0;
    return 0;
}

u32 CVDVideoLoopBuf::PlayBufBytes() {
    CAutoLock lk(&m_cs);
    if (!m_pPlayBuf) return 0;
    TCacheBuffer* ring = m_pPlayBuf.get();
    return ::CacheBufSize(ring) + ::AvailableRead(ring) + ::AvailableWrite(ring);
}

// Copies both GOPs out of the ring once and finds where the newer begins.
int CVDVideoLoopBuf::ScanReadBack() {
    TCacheBuffer* ring = m_pPlayBuf.get();
    const u32 len = ::AvailableRead(ring);
    m_pReadBack.reset(new (std::nothrow) u8[len]);
    if (!m_pReadBack) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] ReadPlayBuf malloc temp buffer failed", m_nPort);
        return VD_ERR_NOMEM;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d] ReadPlayBuf malloc temp buffer len %d", m_nPort, static_cast<int>(len));
    ReadBuffer(ring, nullptr, m_pReadBack.get(), len, 0);
    m_dwReadBackLen = len;
    // Without a second key frame everything is the older GOP.
    m_dwNewGopPos = m_dwOldGopLen = len;
    m_dwOldGopPos = 0;
    u32 keys = 0;
    for (u32 pos = 0; pos < len;) {
        tagRawData head{};
        if (len - pos < kPlayOverhead) break;
        std::memcpy(&head, m_pReadBack.get() + pos, kPlayOverhead);
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]ReadPlayBuf frame ID %d len %d", m_nPort,
                     static_cast<int>(head.m_dwFrameId), static_cast<int>(head.m_dwDataLen));
        if (head.m_dwDataLen > kOutFrameBytes) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] ReadPlayBuf frame data size %d error", m_nPort,
                         static_cast<int>(head.m_dwDataLen));
            return VD_ERR_NOT_YET;
        }
        if (VDIsKey(head) && ++keys == 2) {
            m_dwNewGopPos = m_dwOldGopLen = pos;
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]first gop len %d,id %d,frame size %d", m_nPort,
                         static_cast<int>(pos), static_cast<int>(head.m_dwFrameId), static_cast<int>(head.m_dwDataLen));
            break;
        }
        pos += kPlayOverhead + head.m_dwDataLen;
    }
    return 0;
}

int CVDVideoLoopBuf::ReadPlayBuf(tagRawData* pOut) {
    if (!pOut) return VD_ERR_NULL;
    CAutoLock lk(&m_cs);
    if (m_dwGopCount == 0 || !m_pPlayBuf || ::AvailableRead(m_pPlayBuf.get()) == 0) return VD_ERR_EMPTY;
    if (!m_pRawDataBuf) {
        m_pRawDataBuf.reset(new (std::nothrow) u8[kOutFrameBytes]);
        if (!m_pRawDataBuf) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d ] ReadPlayBuf malloc RawDataBuf failed", m_nPort);
            return VD_ERR_NOMEM;
        }
    }
    TCacheBuffer* ring = m_pPlayBuf.get();
    if (m_dwGopCount == 1) {
        const u32 canRead = ::AvailableRead(ring);
        if (canRead < kPlayOverhead) return VD_ERR_EMPTY;
        ReadBuffer(ring, nullptr, pOut, kPlayOverhead, 0);
        if (pOut->m_dwDataLen > kOutFrameBytes || pOut->m_dwDataLen > canRead - kPlayOverhead) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] ReadPlayBuf frame data size %d error", m_nPort,
                         static_cast<int>(pOut->m_dwDataLen));
            return VD_ERR_NOT_YET;
        }
        MoveReadPtr(ring, static_cast<int>(kPlayOverhead));
        ReadBuffer(ring, nullptr, m_pRawDataBuf.get(), pOut->m_dwDataLen, 1);
        pOut->m_pbyData = m_pRawDataBuf.get();
        return 0;
    }
    if (!m_pReadBack) {
        if (int r = ScanReadBack()) {
            m_pReadBack.reset();
            return r;
        }
    }
    // The newer GOP first, then the older one.
    u32* pos = m_dwNewGopPos < m_dwReadBackLen ? &m_dwNewGopPos : m_dwOldGopPos < m_dwOldGopLen ? &m_dwOldGopPos : nullptr;
    const u32 end = pos == &m_dwNewGopPos ? m_dwReadBackLen : m_dwOldGopLen;
    if (pos && end - *pos >= kPlayOverhead) {
        std::memcpy(pOut, m_pReadBack.get() + *pos, kPlayOverhead);
        if (pOut->m_dwDataLen > end - *pos - kPlayOverhead) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] ReadPlayBuf frame data size %d error", m_nPort,
                         static_cast<int>(pOut->m_dwDataLen));
            return VD_ERR_NOT_YET;
        }
        pOut->m_pbyData = m_pReadBack.get() + *pos + kPlayOverhead;
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                     pos == &m_dwNewGopPos ? "[%d]ReadPlayBuf seckey pos %d" : "[%d] ReadPlayBuf firstkey pos %d",
                     m_nPort, static_cast<int>(*pos));
        *pos += kPlayOverhead + pOut->m_dwDataLen;
        return 0;
    }
    // Both given: the recorded bytes are used up, and nothing is recorded
    // until the next key frame.
    MoveReadPtr(ring, static_cast<int>(::AvailableRead(ring)));
    ResetCachePos(ring);
    m_pReadBack.reset();
    m_dwReadBackLen = m_dwNewGopPos = m_dwOldGopPos = m_dwOldGopLen = 0;
    m_dwGopCount = 0;
    m_dwOldestGopBytes = 0;
    return VD_ERR_EMPTY;
}

void CVDVideoLoopBuf::FreePlayBufLocked() {
    m_dwGopCount = 0;
    m_dwOldestGopBytes = 0;
    m_dwReadBackLen = 0;
    m_dwNewGopPos = m_dwOldGopPos = m_dwOldGopLen = 0;
    m_dwReverseStartTs = 0;
    m_pReadBack.reset();
    m_pRawDataBuf.reset();
    m_pPlayBuf.reset();
}

int CVDVideoLoopBuf::FreePlayBuf() {
    CAutoLock lk(&m_cs);
    FreePlayBufLocked();
    return 0;
}

void CVDVideoLoopBuf::SetPlayBufOff(int bOff) {
    CAutoLock lk(&m_cs);
    m_bPlayBufOff = bOff;
}

u32 CVDVideoLoopBuf::ReverseStartTs() {
    CAutoLock lk(&m_cs);
    return m_dwReverseStartTs;
}
