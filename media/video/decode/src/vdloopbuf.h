#pragma once
// The compressed-frame ring of a decoder stream.
#include <memory>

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

    CVDVideoLoopBuf() = default;
    ~CVDVideoLoopBuf() = default;
    CVDVideoLoopBuf(const CVDVideoLoopBuf&) = delete;
    CVDVideoLoopBuf& operator=(const CVDVideoLoopBuf&) = delete;

    // 0, or 6 without memory. bMadeUpStamps: raw time stamps follow the frame rate.
    int Init(int nPort, u32 dwRingBytes, int bMadeUpStamps);
    void Uninit();
    int Reset();
    // 0, 11 no room, 36 no data, 1 a payload the out buffer cannot hold.
    int WriteAFrame(tagRawData* pFrame);
    // nMode 1 consumes, 2 peeks. With bSkipNonKey 1 non-key frames ahead of
    // the first key frame are consumed and dropped. 0 or 1105 (empty). The
    // payload is handed out in the buffer's own out frame buffer, valid until
    // the next read.
    int ReadAFrame(tagRawData* pOut, int nMode, int bSkipNonKey);

    u32 AvailableRead();
    u32 AvailableWrite();
    u32 CacheBufSize();
    u32 FrameCount();
    // Milliseconds the held frames span.
    u32 GetTimeLen();
    bool IsOpen();

private:
    struct RingFree {
        void operator()(TCacheBuffer* p) const { FreeBuffer(p); }
    };
    void ResetLocked();

    i32 m_nPort = -1;
    CNexoLock m_cs;  // guards every field below
    std::unique_ptr<TCacheBuffer, RingFree> m_pRing;
    std::unique_ptr<u8[]> m_pOutFrameBuf;
    u32 m_dwFrameRate = 25;
    u32 m_dwFrameCount = 0;
    u64 m_qwOldestStamp = kUnsetStamp;
    u64 m_qwNewestStamp = kUnsetStamp;
    float m_fStampAcc = 0;
    u32 m_dwLastId = kUnsetStamp;
    u32 m_dwLastSSRC = kUnsetStamp;
    i32 m_bMadeUpStamps = 0;
};
