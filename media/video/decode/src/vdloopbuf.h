#pragma once
// The compressed-frame ring of a decoder stream, with the play buffer that
// keeps the last two groups of pictures for reverse play.
#include <memory>

#include "vdchunks.h"
#include "vxdecode/vxdecrec.h"

// Frames as the host fed them, oldest first. Each frame is stored as its
// record, a zero word and the payload. The host's feeding thread writes, the
// decode thread reads; the lock guards every field. Taken inside the stream
// lock, never the reverse.
class CVDVideoLoopBuf {
public:
    static constexpr u32 kFrameOverhead = sizeof(tagRawData) + 4;
    static constexpr u32 kOutFrameBytes = 2 * 1024 * 1024;
    static constexpr u64 kUnsetStamp = 0x13245687;
    // Play buffer: each frame is its record and the payload.
    static constexpr u32 kPlayOverhead = sizeof(tagRawData);
    // The play buffer takes chunks as it needs them, up to this size; beyond
    // it the oldest recorded frames go (a whole GOP, or the only one), and
    // reverse play starts at a later key frame.
    static constexpr u32 kPlayMaxBytes = 64 * 1024 * 1024;

    CVDVideoLoopBuf() = default;
    ~CVDVideoLoopBuf() = default;
    CVDVideoLoopBuf(const CVDVideoLoopBuf&) = delete;
    CVDVideoLoopBuf& operator=(const CVDVideoLoopBuf&) = delete;

    // 0, or 6 without memory. bMadeUpStamps: raw time stamps follow the frame rate.
    int Init(int nPort, u32 dwRingBytes, int bMadeUpStamps);
    // Frees the frame ring, the out frame buffer and the play buffer.
    void Uninit();
    int Reset();
    // A new ring of dwNewBytes holding the cached frame and every unread
    // frame of the old one: 0; 6 without memory and 1 when they do not fit,
    // both keeping the old ring.
    int Resize(u32 dwNewBytes);
    // 0, 11 no room, 36 no data, 1 a payload the out buffer cannot hold.
    // The payload is taken from data + offset; the stored record says offset 0.
    int WriteAFrame(tagRawData* pFrame);
    // nMode 1 consumes, 2 peeks. With bSkipNonKey 1 non-key frames ahead of
    // the first key frame are consumed and dropped. 0 or 1105 (empty). The
    // payload is handed out in the buffer's own out frame buffer, valid until
    // the next read. A consumed frame is recorded in the play buffer.
    int ReadAFrame(tagRawData* pOut, int nMode, int bSkipNonKey);

    u32 AvailableRead();
    u32 AvailableWrite();
    u32 CacheBufSize();
    u32 RingBytes();
    u32 FrameCount();
    // Milliseconds the held frames span.
    u32 GetTimeLen();
    bool IsOpen();
    // Whether the raw time stamps are made up here from the frame rate.
    bool MadeUpStamps();

    // Play buffer. Write: 0, 6 no memory, 1101 not recorded (no GOP started
    // yet, or a frame too large). Read gives the newer GOP's frames, then
    // the older one's: 0, 6, 1101 a damaged record, 1105 nothing (more).
    // The frame read points into the buffer's memory until the next read or
    // FreePlayBuf.
    int WritePlayBuf(const tagRawData* pFrame);
    int ReadPlayBuf(tagRawData* pOut);
    int FreePlayBuf();
    // 1 stops recording (reverse play), 0 records again.
    void SetPlayBufOff(int bOff);
    // Time stamp of the key frame that starts the oldest recorded GOP; 0
    // before any.
    u32 ReverseStartTs();
    // Bytes of the play buffer's chunks, held and spare (0 without any).
    u32 PlayBufBytes();

private:
    struct RingFree {
        void operator()(TCacheBuffer* p) const { FreeBuffer(p); }
    };
    using RingPtr = std::unique_ptr<TCacheBuffer, RingFree>;
    // A ring of dwNewBytes with pOld's cached bytes as its cached part and
    // pOld's readable bytes after them; null without memory.
    static RingPtr MoveRing(TCacheBuffer* pOld, u32 dwNewBytes);
    void ResetLocked();
    int WritePlayBufLocked(const tagRawData& frame, const u8* pPayload);
    void FreePlayBufLocked();
    // Makes room for need bytes in the play buffer: takes chunks, or drops
    // the oldest recorded frames at the cap. 0, 6 without memory.
    int PlayBufRoom(const tagRawData& frame, u32 need);
    // Drops the oldest GOP; the next one becomes the oldest.
    void DropOldestGop();
    // Forgets a read-out under way.
    void EndReadOut();
    // The recorded frame at *pPos (header into pOut, payload copied into the
    // raw-data buffer), which lies before dwEnd; *pPos moves past it. 0 or
    // 1101 for a damaged record.
    int ReadPlayFrame(u32* pPos, u32 dwEnd, tagRawData* pOut);

    i32 m_nPort = -1;
    CNexoLock m_cs;  // guards every field below
    RingPtr m_pRing;
    std::unique_ptr<u8[]> m_pOutFrameBuf;
    u32 m_dwFrameRate = 25;
    u32 m_dwFrameCount = 0;
    u64 m_qwOldestStamp = kUnsetStamp;
    u64 m_qwNewestStamp = kUnsetStamp;
    // Made-up stamps: frames since the base at the rate they came with,
    // integer milliseconds from integer counts (exact after any time).
    u64 m_qwStampBase = 0;
    u64 m_qwStampFrames = 0;
    u32 m_dwStampRate = 25;
    u32 m_dwLastId = kUnsetStamp;
    u32 m_dwLastSSRC = kUnsetStamp;
    i32 m_bMadeUpStamps = 0;
    // play buffer
    std::unique_ptr<CVDChunkQueue> m_pPlayBuf;
    u32 m_dwGopCount = 0;             // 0, 1 or 2
    u32 m_dwOldestGopBytes = 0;       // length of the oldest GOP at the front
    // A two-GOP read-out: the newer GOP from its start to the end, then the
    // older one from the front; positions from the front.
    bool m_bReadOut = false;
    u32 m_dwReadBackLen = 0;
    u32 m_dwNewGopPos = 0;
    u32 m_dwOldGopPos = 0;
    u32 m_dwOldGopLen = 0;
    std::unique_ptr<u8[]> m_pRawDataBuf;  // the payload of the frame read last
    i32 m_bPlayBufOff = 0;
    u32 m_dwReverseStartTs = 0;
};
