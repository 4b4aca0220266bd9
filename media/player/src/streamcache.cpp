/*
 * Keeps the latest frames of one video and two audio streams in three ring buffers behind one
 * lock, so that a caller can later take the recent stretch of each. Init sets the time length and
 * allocates the rings; until then InputFrame refuses frames with 2. InputFrame stamps each frame
 * with its arrival time, resets every ring when a stream's source changes, and, when a ring is
 * full, either grows it toward the time length or drops its oldest frames. CopyRecent trims each
 * ring to its recent frames and copies those frames into the caller's buffers.
 */
#include "nexoplay/streamcache.h"

#include <algorithm>

#include "nexoplay/tsconvert.h"
#include "nexort/nexolog.h"

namespace {

constexpr const char* kTag = "Ruruzavuri";
constexpr u32 kVideoRing = 3u << 20;
constexpr u32 kVideoFrame = 2u << 20;
constexpr u32 kAudioRing = 512u << 10;
constexpr u32 kAudioFrame = 512u << 10;
// Indexed by stream in the order video, audio 1, audio 2, which is also the order of apDst in
// CopyRecent.
constexpr u32 kRing[3] = {kVideoRing, kAudioRing, kAudioRing};
constexpr u32 kLargest[3] = {kVideoFrame, kAudioFrame, kAudioFrame};
constexpr const char* kInitFail[3] = {"Video Cache buffer Init failed", "Audio1 Cache buffer Init failed",
                                      "Audio2 Cache buffer Init failed"};

// Moves every frame of src, oldest first, to the end of dst.
void MoveFrames(CLoopBuf& src, CLoopBuf& dst) {
    tagRawData f;
    while (src.ReadAFrame(&f, 1) == 0) dst.InputAFrame(&f);
}

}  // namespace

CStreamCache::CStreamCache() {
    for (auto& p : m_apBuf) p = std::make_unique<CLoopBuf>();
}

CStreamCache::~CStreamCache() { Uninit(); }

void CStreamCache::UninitAll() {
    for (auto& p : m_apBuf) p->Uninit();
}

int CStreamCache::InitAll() {
    for (int i = 0; i < kStreams; ++i) {
        const u32 r = m_apBuf[i]->Init(kRing[i], kLargest[i]);
        if (r != 0) {
            // Rings set up before the failing one are freed, so a failed InitAll leaves no ring
            // half allocated.
            for (int k = 0; k < i; ++k) m_apBuf[k]->Uninit();
            NexoPrintLog(NEXO_LOG_DEBUG, kTag, "%s", kInitFail[i]);
            return static_cast<int>(r);
        }
    }
    return 0;
}

int CStreamCache::Init(u32 dwTimeLen, u32 dwBufSize) {
    CAutoLock lk(&m_csCache);
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "Cache buffer Init,timelen:%d,bufsize:%d", static_cast<int>(dwTimeLen),
                 static_cast<int>(dwBufSize));
    // A zero time length turns the cache off and frees the rings, as Uninit does.
    if (dwTimeLen == 0) return Uninit();
    if (dwTimeLen < kMinTimeLen || dwTimeLen > kMaxTimeLen) return 1;
    // A second Init while enabled is refused with 2 and does not reallocate; call Init(0) or
    // Uninit first.
    if (m_bEnabled) return 2;
    if (const int r = InitAll(); r != 0) return r;
    m_dwTimeLen = dwTimeLen;
    m_bEnabled = 1;
    return 0;
}

int CStreamCache::Uninit() {
    CAutoLock lk(&m_csCache);
    UninitAll();
    m_dwTimeLen = 0;
    m_bEnabled = 0;
    return 0;
}

void CStreamCache::DropOldest(CLoopBuf& buf, int n) {
    tagRawData f;
    for (int i = 0; i < n && buf.ReadAFrame(&f, 1) == 0; ++i) {
    }
}

bool CStreamCache::Grow(int nIndex, u32 dwSpan) {
    CLoopBuf& cur = *m_apBuf[nIndex];
    const u32 dwRing = cur.GetBufLen();
    // The ring is scaled by the wanted span over the span it holds: a 3 MiB ring holding a span of
    // 1000, with a time length of 4000, asks for 3 MiB × 6000 / 1000 = 18 MiB, capped at
    // m_dwMaxRing.
    const u64 qwWant = (u64{m_dwTimeLen} + 2000) * dwRing / dwSpan;
    const u32 dwNew = static_cast<u32>(std::min<u64>(qwWant, m_dwMaxRing));
    // False when the cap leaves no room to grow, so the caller drops old frames instead.
    if (dwNew <= dwRing) return false;
    // The new ring is made before the old one goes, so that a failed
    // allocation keeps the cache as it was.
    auto pNew = std::make_unique<CLoopBuf>();
    if (pNew->Init(dwNew, kVideoFrame) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "Cache buffer %d grow to %u failed", nIndex, dwNew);
        return false;
    }
    MoveFrames(cur, *pNew);
    m_apBuf[nIndex] = std::move(pNew);
    return true;
}

int CStreamCache::InputFrame(const tagRawData* pFrame, int nIsVideo, int nIndex) {
    CAutoLock lk(&m_csCache);
    if (!m_bEnabled) return 2;
    if (pFrame == nullptr) return 36;
    tagRawData rec = *pFrame;
    // The cached timestamp is the arrival time on TsClockNow, whatever the frame carried.
    rec.m_qwRawTimeStamp = TsClockNow();
    const bool bOk = (nIsVideo == 1 && nIndex == kVideo) || (nIsVideo == 0 && (nIndex == kAudio1 || nIndex == kAudio2));
    if (!bOk) return 1;
    if (m_apBuf[nIndex]->GetBufLen() == 0) return 6;
    if (rec.m_dwSSRC != m_adwLastSsrc[nIndex]) {
        // A new source: what is cached belongs to the old one, on every stream.
        m_adwLastSsrc[nIndex] = rec.m_dwSSRC;
        UninitAll();
        InitAll();
        // InitAll may fail and leave this ring without memory, so the check is made again after
        // the reset.
        if (m_apBuf[nIndex]->GetBufLen() == 0) return 6;
    }
    NexoPrintLog(NEXO_LOG_FRAME, kTag,
                 "Cache %s%d Buffer,frame id:%d,data size:%d,timestamp:%u,ssrc:%d,raw timestamp:%llu",
                 nIndex == kVideo ? "video" : "audio", nIndex, static_cast<int>(rec.m_dwFrameId),
                 static_cast<int>(rec.m_dwDataLen), rec.m_dwTimeStamp, static_cast<int>(rec.m_dwSSRC),
                 static_cast<unsigned long long>(rec.m_qwRawTimeStamp));
    u32 r;
    // 11 means no room. Each pass either grows a ring that holds less than the time length or
    // drops its three oldest frames, then tries again.
    while ((r = m_apBuf[nIndex]->InputAFrame(&rec)) == 11) {
        CLoopBuf& buf = *m_apBuf[nIndex];
        const u32 dwSpan = buf.GetTimeLen();
        // A full ring with no time span returns 53 here, before Grow would divide by that zero
        // span.
        if (dwSpan == 0) return 53;
        if (static_cast<i32>(dwSpan) < static_cast<i32>(m_dwTimeLen) && Grow(nIndex, dwSpan)) continue;
        const u32 dwBefore = buf.GetAvailableRead();
        DropOldest(buf, 3);
        if (buf.GetAvailableRead() == dwBefore) return 53;  // nothing left to make room with
    }
    return static_cast<int>(r);
}

int CStreamCache::CopyRecent(CLoopBuf* pAudio1, CLoopBuf* pAudio2, CLoopBuf* pVideo) {
    CAutoLock lk(&m_csCache);
    CLoopBuf* const apDst[kStreams] = {pVideo, pAudio1, pAudio2};
    for (int i = 0; i < kStreams; ++i) {
        CLoopBuf& buf = *m_apBuf[i];
        const u32 dwHeld = buf.GetAvailableRead();
        if (dwHeld == 0) continue;
        // keep is sized to the bytes held, so every frame that is kept fits; afterwards the kept
        // frames go back into the same ring, oldest first.
        CLoopBuf keep;
        if (keep.Init(dwHeld, kLargest[i]) != 0) continue;  // no memory: the cache stays untrimmed
        tagRawData f;
        while (buf.ReadAFrame(&f, 1) == 0) {
            // A frame is skipped while the frames still left after it span more than the time
            // length.
            if (buf.GetTimeLen() > m_dwTimeLen) continue;  // older than the time length before the newest
            // When the destination is full, its oldest frames are dropped one at a time until the
            // frame fits or the destination is empty.
            if (CLoopBuf* pDst = apDst[i]) {
                while (pDst->InputAFrame(&f) == 11 && pDst->GetFrameNum() > 0) DropOldest(*pDst, 1);
            }
            keep.InputAFrame(&f);
        }
        MoveFrames(keep, buf);
    }
    return 0;
}

bool CStreamCache::Enabled() {
    CAutoLock lk(&m_csCache);
    return m_bEnabled != 0;
}

u32 CStreamCache::BytesHeld(int nIndex) {
    CAutoLock lk(&m_csCache);
    return m_apBuf[nIndex]->GetAvailableRead();
}

u32 CStreamCache::FramesHeld(int nIndex) {
    CAutoLock lk(&m_csCache);
    return m_apBuf[nIndex]->GetFrameNum();
}

u32 CStreamCache::RingBytes(int nIndex) {
    CAutoLock lk(&m_csCache);
    return m_apBuf[nIndex]->GetBufLen();
}

void CStreamCache::SetMaxRing(u32 dwBytes) {
    CAutoLock lk(&m_csCache);
    m_dwMaxRing = dwBytes;
}
