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
// Above this many bytes of record and payload, a frame is kept only for pictures larger than 1920
// x 1080.
constexpr u32 kMiB = 1024 * 1024;
// Caps record plus payload, so a recorded payload always passes ReadPlayFrame's length check
// against kOutFrameBytes, the size of the read-back buffer m_pRawDataBuf.
constexpr u32 kMaxPlayFrame = CVDVideoLoopBuf::kOutFrameBytes;  // record and payload
}  // namespace

// Refuses a null frame or data pointer before taking m_cs, then records the frame under the lock.
int CVDVideoLoopBuf::WritePlayBuf(const tagRawData* pFrame) {
    if (!pFrame || !pFrame->m_pbyData) return VD_ERR_NULL;
    CAutoLock lk(&m_cs);
    return WritePlayBufLocked(*pFrame, VDPayload(*pFrame));
}

// Caller holds m_cs. Returns 0 when the frame is recorded or recording is off (m_bPlayBufOff 1),
// VD_ERR_NOT_YET when a size or key-frame rule refuses the frame, and VD_ERR_NOMEM when the queue
// or its room cannot be had. The queue is made on the first write.
int CVDVideoLoopBuf::WritePlayBufLocked(const tagRawData& frame, const u8* pPayload) {
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d] Write play buffer enter\n", m_nPort);
    if (m_bPlayBufOff == 1) return 0;
    if (!m_pPlayBuf) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]PlayBuf start to CreateBuffer", m_nPort);
        m_pPlayBuf.reset(new (std::nothrow) CVDChunkQueue(kPlayMaxBytes));
        if (!m_pPlayBuf) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] WritePlayBuf malloc PlayBuffer failed", m_nPort);
            return VD_ERR_NOMEM;
        }
    }
    const u32 len = frame.m_dwDataLen;
    // Widened to 64 bits so that a length near the u32 limit plus the record cannot wrap round
    // below the cap.
    const u64 need = u64{len} + kPlayOverhead;
    CVDChunkQueue& q = *m_pPlayBuf;
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]WritePlayBuf frm ID %d,size %d,can write %d", m_nPort,
                 static_cast<int>(frame.m_dwFrameId), static_cast<int>(len), static_cast<int>(q.Room()));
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
    // Only whole GOPs are recorded: nothing before the first key frame.
    if (!VDIsKey(frame) && m_dwGopCount == 0) return VD_ERR_NOT_YET;
    // May drop the oldest GOP or every byte; a nonzero result means the frame is not recorded.
    if (int r = PlayBufRoom(frame, static_cast<u32>(need))) return r;
    if (!VDIsKey(frame)) {
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d] WritePlayBuf available read %d", m_nPort, static_cast<int>(q.Size()));
    } else if (m_dwGopCount == 1) {
        // This key frame opens the second GOP, so every byte queued so far belongs to the first,
        // oldest one.
        m_dwOldestGopBytes = q.Size();
    } else if (m_dwGopCount == 2) {
        // With two GOPs the oldest goes and the newer becomes the first; the count goes back to 2
        // after the append below.
        DropOldestGop();
    }
    // The header is stored with its data pointer nulled and the reserved field cleared; on read
    // back the pointer is set to the read-back buffer.
    tagRawData stored = frame;
    stored.m_pbyData = nullptr;
    stored.m_dwReserved = 0;
    q.Append(&stored, kPlayOverhead);
    q.Append(pPayload, len);
    if (VDIsKey(frame)) {
        // m_dwReverseStartTs is the timestamp of the oldest recorded key frame; 0 means nothing is
        // recorded, which SetReversePlay tests.
        if (m_dwGopCount == 0) m_dwReverseStartTs = frame.m_dwTimeStamp;
        ++m_dwGopCount;
    }
    // A read-out under way starts again from the newest frames.
    EndReadOut();
    return 0;
}

// Caller holds m_cs with two GOPs queued. The newer GOP becomes the only one, and the start
// timestamp is read from its first record, which is its key frame.
void CVDVideoLoopBuf::DropOldestGop() {
    CVDChunkQueue& q = *m_pPlayBuf;
    q.Drop(m_dwOldestGopBytes);
    m_dwGopCount = 1;
    m_dwOldestGopBytes = q.Size();
    tagRawData head{};
    if (m_dwOldestGopBytes >= kPlayOverhead) {
        q.CopyOut(0, &head, kPlayOverhead);
        m_dwReverseStartTs = head.m_dwTimeStamp;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Write play buffer remove %d bytes can write %d , reverse play ts %u",
                 m_nPort, static_cast<int>(m_dwOldestGopBytes), static_cast<int>(q.Room()), m_dwReverseStartTs);
}

// Makes room for need bytes. Example: with two GOPs queued and Room() short of need, the oldest
// goes; if Room() is still short, every byte goes and only a key frame goes on, as the first frame
// of a new GOP. A failed Reserve gives VD_ERR_NOMEM.
int CVDVideoLoopBuf::PlayBufRoom(const tagRawData& frame, u32 need) {
    CVDChunkQueue& q = *m_pPlayBuf;
    // At the cap: the oldest GOP goes, then the only one.
    if (need > q.Room() && m_dwGopCount == 2) DropOldestGop();
    if (need > q.Room()) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                     "[%d]PlayBuf full at %d bytes, frame ID %d: the recorded GOP is dropped, reverse play starts at "
                     "the next key frame",
                     m_nPort, static_cast<int>(kPlayMaxBytes), static_cast<int>(frame.m_dwFrameId));
        q.Drop(q.Size());
        m_dwGopCount = 0;
        m_dwOldestGopBytes = 0;
        m_dwReverseStartTs = 0;
        EndReadOut();
        // A non-key frame is not recorded without its key frame.
        if (!VDIsKey(frame)) return VD_ERR_NOT_YET;
    }
    if (!q.Reserve(need)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] PlayBuf::malloc failed pFrameBuf == NULL ,buffer:%d", m_nPort,
                     static_cast<int>(q.OwnedBytes() + CVDChunkQueue::kChunkBytes));
        return VD_ERR_NOMEM;
    }
    return 0;
}

// Bytes the queue owns; 0 before the first write or after FreePlayBuf.
u32 CVDVideoLoopBuf::PlayBufBytes() {
    CAutoLock lk(&m_cs);
    return m_pPlayBuf ? m_pPlayBuf->OwnedBytes() : 0;
}

// Clears the two-GOP read-out cursors, so the next ReadPlayBuf starts again from the newer GOP.
void CVDVideoLoopBuf::EndReadOut() {
    m_bReadOut = false;
    m_dwReadBackLen = m_dwNewGopPos = m_dwOldGopPos = m_dwOldGopLen = 0;
}

// Caller holds m_cs, with the queue and m_pRawDataBuf made and *pPos no greater than dwEnd. Reads
// the record at *pPos, checks its length against the read-back buffer and the bytes left before
// dwEnd, copies the payload and advances *pPos. Example: *pPos 1000, dwEnd 9000 and length 3000
// move *pPos to 4000 + kPlayOverhead. The data pointer holds only until the next read.
int CVDVideoLoopBuf::ReadPlayFrame(u32* pPos, u32 dwEnd, tagRawData* pOut) {
    if (dwEnd - *pPos < kPlayOverhead) return VD_ERR_EMPTY;
    m_pPlayBuf->CopyOut(*pPos, pOut, kPlayOverhead);
    const u32 len = pOut->m_dwDataLen;
    if (len > kOutFrameBytes || len > dwEnd - *pPos - kPlayOverhead) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] ReadPlayBuf frame data size %d error", m_nPort, static_cast<int>(len));
        return VD_ERR_NOT_YET;
    }
    m_pPlayBuf->CopyOut(*pPos + kPlayOverhead, m_pRawDataBuf.get(), len);
    pOut->m_pbyData = m_pRawDataBuf.get();
    *pPos += kPlayOverhead + len;
    return 0;
}

// Returns one recorded frame a call, or VD_ERR_EMPTY when none are left. With one GOP the frames
// come oldest first and each is dropped as it is read. With two, the bytes stay in place, the
// newer GOP is walked first and then the older, and when both end the queue is emptied and the GOP
// count set to 0.
int CVDVideoLoopBuf::ReadPlayBuf(tagRawData* pOut) {
    if (!pOut) return VD_ERR_NULL;
    CAutoLock lk(&m_cs);
    if (m_dwGopCount == 0 || !m_pPlayBuf || m_pPlayBuf->Size() == 0) return VD_ERR_EMPTY;
    if (!m_pRawDataBuf) {
        m_pRawDataBuf.reset(new (std::nothrow) u8[kOutFrameBytes]);
        if (!m_pRawDataBuf) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d ] ReadPlayBuf malloc RawDataBuf failed", m_nPort);
            return VD_ERR_NOMEM;
        }
    }
    CVDChunkQueue& q = *m_pPlayBuf;
    if (m_dwGopCount == 1) {
        u32 pos = 0;
        if (int r = ReadPlayFrame(&pos, q.Size(), pOut)) return r;
        q.Drop(pos);
        m_dwOldestGopBytes = q.Size();
        return 0;
    }
    if (!m_bReadOut) {
        // The older GOP is at the front; the newer one starts where it ends.
        m_bReadOut = true;
        m_dwReadBackLen = q.Size();
        // The oldest GOP's size is both the end of the older GOP and the start of the newer one;
        // min keeps it inside the snapshot.
        m_dwNewGopPos = m_dwOldGopLen = std::min(m_dwOldestGopBytes, m_dwReadBackLen);
        m_dwOldGopPos = 0;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]first gop len %d", m_nPort, static_cast<int>(m_dwOldGopLen));
    }
    // The newer GOP first, then the older one.
    const bool newer = m_dwNewGopPos < m_dwReadBackLen;
    if (newer || m_dwOldGopPos < m_dwOldGopLen) {
        u32* pos = newer ? &m_dwNewGopPos : &m_dwOldGopPos;
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, newer ? "[%d]ReadPlayBuf seckey pos %d" : "[%d] ReadPlayBuf firstkey pos %d",
                     m_nPort, static_cast<int>(*pos));
        const int r = ReadPlayFrame(pos, newer ? m_dwReadBackLen : m_dwOldGopLen, pOut);
        // Only VD_ERR_EMPTY falls through to the clear-out; 0 and every other result are returned.
        if (r != VD_ERR_EMPTY) return r;
    }
    // Both given: the recorded bytes are used up, and nothing is recorded
    // until the next key frame.
    q.Drop(q.Size());
    EndReadOut();
    m_dwGopCount = 0;
    m_dwOldestGopBytes = 0;
    return VD_ERR_EMPTY;
}

// Caller holds m_cs. Frees both buffers and resets the counters; the next write makes the queue
// again.
void CVDVideoLoopBuf::FreePlayBufLocked() {
    m_dwGopCount = 0;
    m_dwOldestGopBytes = 0;
    EndReadOut();
    m_dwReverseStartTs = 0;
    m_pRawDataBuf.reset();
    m_pPlayBuf.reset();
}

int CVDVideoLoopBuf::FreePlayBuf() {
    CAutoLock lk(&m_cs);
    FreePlayBufLocked();
    return 0;
}

// 1 makes WritePlayBufLocked return 0 without recording, so the queued GOPs are kept for read
// back.
void CVDVideoLoopBuf::SetPlayBufOff(int bOff) {
    CAutoLock lk(&m_cs);
    m_bPlayBufOff = bOff;
}

// 0 when nothing is recorded.
u32 CVDVideoLoopBuf::ReverseStartTs() {
    CAutoLock lk(&m_cs);
    return m_dwReverseStartTs;
}
