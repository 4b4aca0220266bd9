#pragma once
// The stream cache of a built-in port back end: while the host has enabled
// it, every compressed frame that enters the port is also copied here, and
// about the last time-length milliseconds of input (by arrival time) are
// kept, so that a recording can begin with the stream's recent past.
#include <array>
#include <memory>

#include "nexort/loopbuf.h"
#include "nexort/nexolock.h"

class CStreamCache {
public:
    enum : int { kVideo = 0, kAudio1 = 1, kAudio2 = 2, kStreams = 3 };
    static constexpr u32 kMinTimeLen = 1000;
    static constexpr u32 kMaxTimeLen = 3600000;
    static constexpr u32 kDefaultMaxRing = 256u << 20;  // growth cap per stream
    static constexpr u32 kFirstSsrc = 0xFFEAFF;          // last SSRC before any frame

    CStreamCache();
    ~CStreamCache();
    CStreamCache(const CStreamCache&) = delete;
    CStreamCache& operator=(const CStreamCache&) = delete;

    // Time length 0 switches the cache off (0). 1 outside 1000..3600000 ms,
    // 2 while enabled, else the loop buffer's error (39, 6) or 0. The buffer
    // size is only logged.
    int Init(u32 dwTimeLen, u32 dwBufSize);
    int Uninit();
    // isVideo 1 with index 0, or 0 with index 1 or 2. 0 stored, 2 disabled,
    // 1 bad stream, 6 no ring, 53 a frame the empty ring cannot take, or the
    // loop buffer's refusal (45 above its largest frame).
    int InputFrame(const tagRawData* pFrame, int nIsVideo, int nIndex);
    // Trims each stream to the time length before its newest frame and
    // copies what remains, oldest first, into the destinations (null: that
    // stream is only trimmed). 0.
    int CopyRecent(CLoopBuf* pAudio1, CLoopBuf* pAudio2, CLoopBuf* pVideo);

    // Whether the cache is enabled (under the cache lock).
    bool Enabled();
    // Under the cache lock: bytes and frames held, ring size of one stream.
    u32 BytesHeld(int nIndex);
    u32 FramesHeld(int nIndex);
    u32 RingBytes(int nIndex);
    // The ring a growth may reach at most (a setting; default 256 MiB).
    void SetMaxRing(u32 dwBytes);
    // The cache lock, for a caller that reads several counts at once.
    CNexoLock& Lock() { return m_csCache; }

private:
    int InitAll();
    void UninitAll();
    // Grows a full ring towards the time length; false when it cannot (cap
    // reached, no memory): the ring and its frames then stay as they were.
    bool Grow(int nIndex, u32 dwSpan);
    static void DropOldest(CLoopBuf& buf, int n);

    CNexoLock m_csCache;  // guards every field below; taken before a loop buffer's own lock
    std::array<std::unique_ptr<CLoopBuf>, kStreams> m_apBuf;
    u32 m_dwTimeLen = 0;
    u32 m_bEnabled = 0;
    std::array<u32, kStreams> m_adwLastSsrc{kFirstSsrc, kFirstSsrc, kFirstSsrc};
    u32 m_dwMaxRing = kDefaultMaxRing;
};
