// The receiver's reordering table: insertion by sequence number, frame
// completion, the buffering threshold, output of one frame, resend requests
// and the table's sizing. All of it runs under m_objLock.
#include <algorithm>
#include <cstring>

#include "medianet/netlog.h"
#include "medianet/netrcv.h"
#include "platform/clock.h"
#include "tsps/tspsread.h"
#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {

constexpr u32 kOldSpan = 500;          // packets this far behind the start are old
constexpr u32 kMaxStartMove = 49;      // the start moves back this far before the first frame
constexpr u32 kJitterMax = 1000;       // ms: larger arrival gaps give jitter 0
constexpr u32 kWindowEnd = 5000;       // ms: a threshold window ends
constexpr u32 kWindowStale = 10000;    // ms: a window this old starts over
constexpr u32 kFewFrames = 30;         // frames in a window below which the threshold is 1

// Rounds up to a multiple of 40 ms and caps the result at 10200, which is 255 × 40, so every span
// divided by 40 fits the u8 entries of m_abySpan40. For example, 95 gives (95 + 39) / 40 × 40 =
// 120, and 0 stays 0.
u16 RoundUp40(u32 ms) { return static_cast<u16>(std::min<u32>((ms + 39) / 40 * 40, 10200)); }

}  // namespace

// Makes the four spans strictly increasing in steps of at least 40 ms. For example, first 0,
// second 50, third 60 and reject 100 become 40, 80, 120 and 160. The table is rebuilt with a 200
// ms span unless the reject span is unchanged and a table exists. Returns 0 or MakeTable's error.
u16 CVxvNetRcv::ResetRSFlag(const TRSParam& tIn, BOOL32 bRepeatSend) {
    TRSParam t = tIn;
    t.m_wFirstTimeSpan = std::max<u16>(RoundUp40(t.m_wFirstTimeSpan), 40);
    t.m_wSecondTimeSpan = std::max<u16>(RoundUp40(t.m_wSecondTimeSpan), static_cast<u16>(t.m_wFirstTimeSpan + 40));
    t.m_wThirdTimeSpan = std::max<u16>(RoundUp40(t.m_wThirdTimeSpan), static_cast<u16>(t.m_wSecondTimeSpan + 40));
    t.m_wRejectTimeSpan = std::max<u16>(RoundUp40(t.m_wRejectTimeSpan), static_cast<u16>(t.m_wThirdTimeSpan + 40));
    std::lock_guard<std::mutex> o(m_objLock);
    m_bRepeatSend = bRepeatSend;
    const bool same = t.m_wRejectTimeSpan == m_tRSParam.m_wRejectTimeSpan && !m_atSlot.empty();
    m_tRSParam = t;
    m_abySpan40[0] = static_cast<u8>(t.m_wFirstTimeSpan / 40);
    m_abySpan40[1] = static_cast<u8>(t.m_wSecondTimeSpan / 40);
    m_abySpan40[2] = static_cast<u8>(t.m_wThirdTimeSpan / 40);
    m_abySpan40[3] = static_cast<u8>(t.m_wRejectTimeSpan / 40);
    // Trackers are restarted at the current start slot under the lock, because CheckResend walks
    // them forward from there.
    RestartTrackers();
    if (same) {
        MedianetLevelLine(3, "m_wRejectTimeSpan does not change, so buflen is not modified\n");
        return 0;
    }
    return MakeTable(200);
}

u16 CVxvNetRcv::MakeTable(u32 dwSpanMs) {
    // Audio gets one slot per 20 ms. Video gets span × (m_dwMaxFrameSize / 10000) / 40 slots; for
    // example, 200 ms with a 512000-byte frame gives 51 × 5 = 255. The count then doubles from
    // RLB_MIN_SLOTS until it reaches that number or RLB_MAX_SLOTS.
    const u64 wanted = m_bAudioSizing ? dwSpanMs / 20 : u64{dwSpanMs} * (m_dwMaxFrameSize / 10000) / 40;
    u32 n = RLB_MIN_SLOTS;
    while (n < wanted && n < RLB_MAX_SLOTS) n *= 2;
    // Chains held by the old slots go back to the pool before the slots and the pool are remade.
    ResetTable();
    try {
        m_atSlot.assign(n, TRcvSlot{});
    } catch (const std::bad_alloc&) {
        return NETRCV_ERR_ALLOC;
    }
    // Sizes the pool in small blocks: one 256-byte block per slot for audio, or enough 512-byte
    // blocks for NETRCV_MAX_PAYLOAD per slot for video. This is why m_bWholeFrameBlocks is cleared
    // below.
    const bool ok = m_bAudioSizing ? m_cPool.Create(256, n) : m_cPool.Create(512, n * NETRCV_MAX_PAYLOAD / 512);
    if (!ok) return NETRCV_ERR_ALLOC;
    m_cPool.SetLargeFrame(m_dwMaxFrameSize > CListBuffMgr::FRAME_MAX);
    m_bWholeFrameBlocks = false;
    m_dwTableSpan = dwSpanMs;
    return 0;
}

// Returns the slot's chain to the pool and clears every field, m_bUsed included, so the slot
// counts as empty afterwards.
void CVxvNetRcv::FreeSlot(TRcvSlot& s) {
    if (s.m_pChain) m_cPool.FreeBuff(s.m_pChain);
    s = TRcvSlot{};
}

// Drops every buffered packet, leaves no start position and puts the frame threshold back to 2.
// The PS reader restarts its stream as well.
void CVxvNetRcv::ResetTable() {
    for (auto& s : m_atSlot) FreeSlot(s);
    m_nStartPos = -1;
    m_dwUsedNum = 0;
    m_nBuffFrameNum = 0;
    m_nBuffNumTH = 2;
    m_byLastRate = 25;
    m_dwH262PackLen = 0;
    if (m_hPsRead) TspsReadREsetStream(m_hPsRead);
}

// MPEG-2 needs one whole-frame block per 40 ms of the reject span, clamped to 200–10000 ms, or of
// 200 ms without resend. For example, a 1000 ms span gives 25 blocks of m_dwMaxFrameSize. If that
// allocation fails, the flag stays false, and StorePayload then refuses every MPEG-2 packet.
void CVxvNetRcv::RebuildPool(u8 byType) {
    const u32 n = static_cast<u32>(m_atSlot.size());
    if (byType == MEDIA_TYPE_H262) {
        if (m_bWholeFrameBlocks) return;
        u32 span = m_bRepeatSend ? std::clamp<u32>(m_tRSParam.m_wRejectTimeSpan, 200, 10000) : 200;
        if (!m_cPool.Create(m_dwMaxFrameSize, span / 40)) {
            MedianetPrint("Medianet Malloc Buff failed, size=%d\n", static_cast<int>(m_dwMaxFrameSize * (span / 40)));
            return;
        }
        m_bWholeFrameBlocks = true;
    } else if (m_bWholeFrameBlocks) {
        const u32 bs = m_bAudioSizing ? 256 : 512;
        const u32 num = m_bAudioSizing ? n : n * NETRCV_MAX_PAYLOAD / 512;
        if (m_cPool.Create(bs, num)) {
            m_bWholeFrameBlocks = false;
            MedianetLevelLine(3, "BUFF Rebuild. Total block num:%d Block size=%d\n", static_cast<int>(num),
                              static_cast<int>(bs));
        }
    }
    m_cPool.SetLargeFrame(m_dwMaxFrameSize > CListBuffMgr::FRAME_MAX);
}

// Once switched, the table stays in 4K mode. Width and height come from extension bytes 8 and 10
// for MPEG-4, and otherwise from the 12-bit fields of the first word. For example, 0x00F00870
// gives width 0xF00 = 3840 and height 0x870 = 2160, which triggers the switch.
bool CVxvNetRcv::Switch4k(TRtpPack* p, u8 t) {
    if (m_bHad4kH264Stream) return true;
    const bool ext2 = p->m_byExtence && p->m_nExSize >= 2;
    const bool kind = (t == MEDIA_TYPE_H264 || t == MEDIA_TYPE_MJPEG || t == MEDIA_TYPE_MPEG4) && ext2;
    const bool forced = m_bForce4k && (t == MEDIA_TYPE_PS || t == MEDIA_TYPE_MPEG4 || t == MEDIA_TYPE_H264);
    if (!kind && !forced) return true;
    u32 w = 0, h = 0;
    if (ext2) {
        const u8* e = p->m_pExData;
        if (t == MEDIA_TYPE_MPEG4) {
            if (p->m_nExSize >= 3) {
                w = RtpGet16(e + 8);
                h = RtpGet16(e + 10);
            }
        } else {
            const u32 word = RtpGet32(e);
            w = (word >> 12) & 0xFFF;
            h = word & 0xFFF;
        }
    }
    if (!(w > 4095 || h >= 2160 || forced)) return true;
    // Both frame buffers are allocated before the table is touched, so a failed allocation leaves
    // the current table as it was.
    std::unique_ptr<u8[]> f(new (std::nothrow) u8[NETRCV_4K_FRAME + NETRCV_FRAME_PAD]);
    std::unique_ptr<u8[]> hold(new (std::nothrow) u8[NETRCV_4K_FRAME + NETRCV_FRAME_PAD]);
    if (!f || !hold) return false;
    ResetTable();
    m_dwMaxFrameSize = NETRCV_4K_FRAME;
    // The new table covers four times the old span, capped at 10 s.
    const u32 span = std::min<u32>(4 * m_dwTableSpan, 10000);
    if (MakeTable(span) != 0) return false;
    m_pFrameBuf = std::move(f);
    m_pHoldBuf = std::move(hold);
    m_bHolding = false;
    m_bHad4kH264Stream = TRUE;
    MedianetLevelLine(3, "[medianet] switch to 4K buffers, max frame %d\n", static_cast<int>(m_dwMaxFrameSize));
    return true;
}

bool CVxvNetRcv::StorePayload(TRtpPack* p, u8 t, TRcvSlot& s) {
    const u8* data = p->m_pRealData;
    u32 len = p->m_nRealSize > 0 ? static_cast<u32>(p->m_nRealSize) : 0;
    // With an extension, the first byte of an Opus payload is not stored.
    if (t == MEDIA_TYPE_OPUS && p->m_byExtence && len > 0) {
        ++data;
        --len;
    }
    if (t == MEDIA_TYPE_H262) {
        if (!p->m_byExtence || p->m_nExSize < 1 || !m_bWholeFrameBlocks) return false;
        // The extension gives the frame's packet count and this packet's 1-based index. Pieces sit
        // at (index − 1) × the first piece's length; for example, index 2 with 1400-byte pieces
        // lands at offset 1400. Only the last piece may differ in length.
        const u32 count = p->m_pExData[0], index = p->m_pExData[1];
        // Index 0 or past the count would write before or beyond the block.
        if (index == 0 || index > count) {
            ++m_dwPackLose;
            MedianetLevelLine(1, "[PayLoad: %u] bad packet index %u of %u\n", t, index, count);
            return false;
        }
        // A single-packet frame (index 1 of 1) leaves m_dwH262PackLen untouched and is written at
        // offset 0.
        if (index == 1 && index != count) m_dwH262PackLen = len;
        else if (index != count && len != m_dwH262PackLen) return false;
        if (index > 1 && m_dwH262PackLen == 0) return false;
        const u64 at = u64{index - 1} * m_dwH262PackLen;
        if (at + len > m_cPool.BlockSize()) {
            MedianetLevelLine(1, "[PayLoad: %u] Frame Len:%u > %u\n", t, static_cast<u32>(at + len),
                              m_cPool.BlockSize());
            return false;
        }
        // The frame's block hangs on the slot of its last packet.
        const u32 lastPos = (p->m_wSequence + (count - index)) & Mask();
        TRcvSlot& holder = m_atSlot[lastPos];
        if (!holder.m_pChain) {
            // A slot already holding another packet without a block cannot take the frame's block.
            if (holder.m_bUsed && &holder != &s) return false;
            holder.m_pChain = m_cPool.GetOneBlock();
            if (!holder.m_pChain) return false;
            holder.m_pChain->dwLen = 0;
            holder.m_pChain->pNext = nullptr;
        }
        if (len) std::memcpy(holder.m_pChain->Data() + at, data, len);  // an empty piece has no data
        holder.m_pChain->dwLen = std::max<u32>(holder.m_pChain->dwLen, static_cast<u32>(at + len));
        // The slot records only its piece length; the data lives in the holder's block, so this
        // slot gets no chain of its own.
        s.m_dwLen = len;
        return true;
    }
    s.m_dwLen = len;
    if (len == 0) return true;
    // When the pool is full, the oldest frame is forced out, even with losses, to free blocks, and
    // the write is tried once more.
    s.m_pChain = m_cPool.WriteBuff(data, len);
    if (!s.m_pChain) {
        MedianetLevelLine(16, "[PayLoad: %d] Data Buff Full\n", t);
        ProcessCurrentFrame(true);
        s.m_pChain = m_cPool.WriteBuff(data, len);
        if (!s.m_pChain) {
            MedianetLevelLine(16, "[PayLoad: %d] ERROR: ReAllocate Buff error\n", t);
            return false;
        }
    }
    return true;
}

// Forward distance around the ring. With a mask of 255, going from 250 to 4 gives (4 − 250) & 255
// = 10.
u32 CVxvNetRcv::UsedBetween(u32 dwFrom, u32 dwTo) const { return (dwTo - dwFrom) & Mask(); }

void CVxvNetRcv::InsertAndProcess(TRtpPack* p, u8 t) {
    std::lock_guard<std::mutex> o(m_objLock);
    if (m_atSlot.empty() || !m_pFrameBuf) return;
    // Packets that share the previous packet's timestamp reuse its arrival time, so the packets of
    // one frame carry one arrival.
    const u32 now = m_bHaveLast && p->m_dwTimeStamp == m_dwLastTimeStamp ? m_dwLastArrival : plat::TickCount32();

    // A new SSRC or payload type starts a new stream: the table is emptied and the pool is shaped
    // for the new type.
    if (p->m_dwSSRC != m_dwCurSSRC || t != m_byCurType) {
        ResetTable();
        RebuildPool(t);
        MedianetLevelLine(3, "this:0x%x SSRC(%u) Payload(%u) -> SSRC(%u) Payload(%u)\n",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), m_dwCurSSRC, m_byCurType,
                          p->m_dwSSRC, t);
        m_dwCurSSRC = p->m_dwSSRC;
        m_byCurType = t;
        m_bFirstFrameDone = false;
        m_bHaveLast = false;
    } else if (m_nStartPos >= 0) {
        const TRcvSlot& st = m_atSlot[static_cast<u32>(m_nStartPos)];
        // Signed 16-bit difference, so wraparound works. For example, start 5 and packet 65534
        // give 7 behind. Packets up to 500 behind are dropped, except those carrying the start's
        // timestamp before the first frame has gone out; the start may still move back to those.
        const i32 behind = static_cast<std::int16_t>(st.m_wSeq - p->m_wSequence);
        if (behind > 0 && static_cast<u32>(behind) <= kOldSpan) {
            if (p->m_dwTimeStamp == st.m_dwTimeStamp && !m_bFirstFrameDone) {
                MedianetLevelLine(17, "First Frame out of order.\n");
            } else {
                MedianetLevelLine(17, "[PayLoad: %d] Old packet not insert: CurSN=%d, CurTS=%u, ThisSN=%u, ThisTS=%d\n",
                                  t, st.m_wSeq, st.m_dwTimeStamp, p->m_wSequence, static_cast<int>(p->m_dwTimeStamp));
                return;
            }
        }
        // A forward jump larger than the table, while packets are buffered, cannot fit. The
        // current frame is forced out and the table emptied.
        const u32 ahead = static_cast<u16>(p->m_wSequence - st.m_wSeq);
        if (m_dwUsedNum > 0 && behind <= 0 && ahead > m_atSlot.size()) {
            MedianetLevelLine(1, "[PayLoad: %d] Continue SN Error, Reset recv buff. SN=%d, CurSN=%d\n", t,
                              p->m_wSequence, st.m_wSeq);
            ProcessCurrentFrame(true);
            ResetTable();
        }
    }
    // Switch4k may rebuild the table, so the slot position is taken only after it.
    if (!Switch4k(p, t)) return;

    const u32 pos = p->m_wSequence & Mask();
    TRcvSlot& s = m_atSlot[pos];
    // A slot already taken, whether by a duplicate or by a number a whole table ahead, keeps its
    // packet and the new one is dropped.
    if (s.m_bUsed) {
        if (m_dwPackNum % 20 == 0)
            MedianetLevelLine(1, "[PayLoad: %d] InsertPacket error. Pos %d Used sn:%u(%u)\n", t, pos, s.m_wSeq,
                              p->m_wSequence);
        return;
    }
    TRcvSlot fresh;
    switch (t) {
    case MEDIA_TYPE_H264:
    case MEDIA_TYPE_H265:
    case MEDIA_TYPE_SVAC: {
        const bool ext2 = p->m_byExtence && p->m_nExSize >= 2;
        // The frame rate comes from extension byte 7. The default is 0 for H.264 and 25 otherwise,
        // and values over 60 become 25 except for SVAC.
        u8 rate = t == MEDIA_TYPE_H264 ? 0 : 25;
        if (ext2) {
            rate = p->m_pExData[7];
            if (rate > 60 && t != MEDIA_TYPE_SVAC) rate = 25;
        }
        fresh.m_byFrameRate = rate;
        if (t == MEDIA_TYPE_H264) {
            // Key-frame, size and parameter-set flags are copied from the parser state as it
            // stands when this packet is inserted. Bit 1 marks SPS and bit 2 PPS.
            fresh.m_bKeyFrame = m_tH264.m_bKeyFrame;
            fresh.m_wWidth = m_tH264.m_tInfo.m_wWidth;
            fresh.m_wHeight = m_tH264.m_tInfo.m_wHeight;
            fresh.m_bValidSPS = m_tH264.m_bValidSPS;
            fresh.m_bValidPPS = m_tH264.m_bValidPPS;
            fresh.m_byParamSets = static_cast<u8>((m_tH264.m_bPackSps ? 1 : 0) | (m_tH264.m_bPackPps ? 2 : 0));
        } else if (t == MEDIA_TYPE_H265) {
            fresh.m_bKeyFrame = m_tH265.m_bKeyFrame;
            fresh.m_wWidth = m_tH265.m_tInfo.m_wWidth;
            fresh.m_wHeight = m_tH265.m_tInfo.m_wHeight;
            fresh.m_bValidSPS = m_tH265.m_bSpsSeen;
            fresh.m_bValidPPS = m_tH265.m_bPpsSeen;
        } else {
            fresh.m_bKeyFrame = m_tSvac.m_bKeyFrame;
            fresh.m_wWidth = m_tSvac.m_tInfo.m_wWidth;
            fresh.m_wHeight = m_tSvac.m_tInfo.m_wHeight;
            fresh.m_bValidSPS = m_tSvac.m_bSpsSeen;
            fresh.m_bValidPPS = m_tSvac.m_bPpsSeen;
        }
        break;
    }
    case MEDIA_TYPE_MPEG4:
    case MEDIA_TYPE_H262:
        if (p->m_byExtence && p->m_nExSize >= 3) {
            std::memcpy(fresh.m_abyExt, p->m_pExData, 12);
            fresh.m_byExtLen = 12;
        }
        break;
    default:
        break;
    }
    fresh.m_byAudioMode = m_byPackAudioMode;
    // A start-code MPEG-2 block may already hang on this slot (its frame's
    // earlier packets came first).
    fresh.m_pChain = s.m_pChain;
    s = fresh;
    if (!StorePayload(p, t, s)) {
        // A failed MPEG-2 store leaves the slot as it is, so a frame block hanging there is not
        // freed.
        if (t != MEDIA_TYPE_H262) FreeSlot(s);
        return;
    }
    s.m_bUsed = TRUE;
    s.m_wSeq = p->m_wSequence;
    s.m_dwTimeStamp = p->m_dwTimeStamp;
    s.m_bFrameEnd = p->m_byMark ? TRUE : FALSE;
    s.m_bMark = s.m_bFrameEnd;
    s.m_dwArrival = now;
    ++m_dwUsedNum;
    // The marker is kept in markEnd and m_bMark, and cleared from m_bFrameEnd, so the end check
    // below counts this frame in m_nBuffFrameNum once.
    const bool markEnd = s.m_bFrameEnd;
    if (markEnd) s.m_bFrameEnd = FALSE;  // counted below like any end

    // The frame start.
    const u32 n = static_cast<u32>(m_atSlot.size());
    // The first packet of an empty table becomes the start, and the trackers restart from it.
    if (m_nStartPos < 0) {
        m_nStartPos = static_cast<i32>(pos);
        if (m_bRepeatSend) RestartTrackers();
    } else if (!m_bFirstFrameDone) {
        // By sequence number: in a small table a packet far ahead lands a
        // few slots before the start too.
        const i32 back = static_cast<std::int16_t>(m_atSlot[static_cast<u32>(m_nStartPos)].m_wSeq - p->m_wSequence);
        if (back >= 1 && back <= static_cast<i32>(kMaxStartMove)) {
            MedianetLevelLine(12, "[CVxvRtp::DealData] change StartPos from %d to %d.\n", m_nStartPos, pos);
            m_nStartPos = static_cast<i32>(pos);
        }
    }
    // Occupancy from start to this packet. Past 90% everything is dropped, but the last-packet
    // fields are kept so jitter can continue; past 75% the oldest frame is forced out. With 256
    // slots these limits are a distance of 231 and 193.
    const u32 dist = UsedBetween(static_cast<u32>(m_nStartPos), pos);
    if (dist * 10 > n * 9) {
        ResetTable();
        m_bHaveLast = true;
        m_wLastSeq = p->m_wSequence;
        m_dwLastTimeStamp = p->m_dwTimeStamp;
        m_dwLastArrival = now;
        return;
    }
    if (dist * 4 > n * 3) ProcessCurrentFrame(true);

    // Jitter: arrival gap between consecutive numbers.
    if (m_bHaveLast && p->m_wSequence == static_cast<u16>(m_wLastSeq + 1)) {
        const u32 gap = now - m_dwLastArrival;
        m_dwJitter = gap > kJitterMax ? 0 : gap;
    } else {
        if (m_bHaveLast && now - m_dwLastArrival > m_tRSParam.m_wRejectTimeSpan) {
            MedianetLevelLine(11, "thisTimeStamp = %d, LastTimeStamp = %d \n", static_cast<int>(p->m_dwTimeStamp),
                              static_cast<int>(m_dwLastTimeStamp));
            ProcessCurrentFrame(true);
        }
        m_dwJitter = 0;
    }

    // Frame ends: the slot before, this one.
    bool completed = false;
    // The flushes above may already have freed this slot.
    if (m_atSlot[pos].m_bUsed) {
        TRcvSlot& prev = m_atSlot[(pos - 1) & Mask()];
        TRcvSlot& cur = m_atSlot[pos];
        // The previous packet ends its frame when this packet, its successor, has another
        // timestamp. This packet ends its frame on the marker or when its successor arrived
        // earlier with another timestamp.
        if (prev.m_bUsed && !prev.m_bFrameEnd && prev.m_wSeq == static_cast<u16>(cur.m_wSeq - 1) &&
            prev.m_dwTimeStamp != cur.m_dwTimeStamp) {
            prev.m_bFrameEnd = TRUE;
            ++m_nBuffFrameNum;
            ++m_dwWindowCount;
            completed = true;
        }
        const TRcvSlot& next = m_atSlot[(pos + 1) & Mask()];
        const bool nextIsSuccessor = next.m_bUsed && next.m_wSeq == static_cast<u16>(cur.m_wSeq + 1);
        // Counts packets whose successor arrived before them.
        if (nextIsSuccessor) ++m_dwPackIndexError;
        if (markEnd || (nextIsSuccessor && next.m_dwTimeStamp != cur.m_dwTimeStamp)) {
            cur.m_bFrameEnd = TRUE;
            ++m_nBuffFrameNum;
            ++m_dwWindowCount;
            completed = true;
        }
    }
    if (completed) {
        ProcessCurrentFrame(false);
        m_bFirstFrameDone = true;
    }
    UpdateThreshold(now);

    if (m_dwUsedNum > 0 && m_nStartPos >= 0) {
        const u32 age = now - m_atSlot[static_cast<u32>(m_nStartPos)].m_dwArrival;
        if (m_dwJitter > 0 && age > m_tRSParam.m_wRejectTimeSpan && age < kWindowStale) ProcessCurrentFrame(true);
        // While the buffered frames are within the threshold, a frame goes out only when a
        // completion brings the count exactly to the threshold, or when the threshold is 1 and any
        // frame is buffered. Above it, one frame goes out, and for audio a second one if the count
        // is still above.
        if (m_nBuffFrameNum <= m_nBuffNumTH) {
            if ((completed && m_nBuffFrameNum == m_nBuffNumTH) || (m_nBuffNumTH == 1 && m_nBuffFrameNum > 0))
                ProcessCurrentFrame(false);
        } else {
            const int r = ProcessCurrentFrame(false);
            if (m_bAudioSizing && r == 0 && m_nBuffFrameNum > m_nBuffNumTH) ProcessCurrentFrame(false);
        }
        // Resend checks run only while packets are buffered.
        CheckResend(p->m_wSequence, now);
    }
    m_bHaveLast = true;
    m_wLastSeq = p->m_wSequence;
    m_dwLastTimeStamp = p->m_dwTimeStamp;
    m_dwLastArrival = now;
}

// Frames are counted in 5-second windows, and a window older than 10 s starts over at threshold 2.
// At each window end, the threshold is chosen from m_dwLastWindowCount before that field takes the
// ended window's count: fewer than 30 frames gives 1, otherwise 2.
void CVxvNetRcv::UpdateThreshold(u32 now) {
    if (!m_bWindow || now - m_dwWindowStart > kWindowStale) {
        m_dwWindowCount = 0;
        m_dwLastWindowCount = 0;
        m_nBuffNumTH = 2;
        m_dwWindowStart = now;
        m_bWindow = true;
    } else if (now - m_dwWindowStart > kWindowEnd) {
        m_nBuffNumTH = m_dwLastWindowCount < kFewFrames ? 1 : 2;
        m_dwLastWindowCount = m_dwWindowCount;
        m_dwWindowCount = 0;
        m_dwWindowStart = now;
    }
}

// Returns 0 when one frame has left the table and -1 otherwise. Empty slots from the start are
// counted as lost before the frame; a table with nothing but empty slots is reset.
int CVxvNetRcv::ProcessCurrentFrame(bool bFlush) {
    if (m_nStartPos < 0) {
        MedianetLevelLine(1, "[PayLoad: %d] CurFrameStartPos error\n", m_byCurType);
        return -1;
    }
    if (m_dwUsedNum == 0) return -1;
    const u32 n = static_cast<u32>(m_atSlot.size());
    u32 i = static_cast<u32>(m_nStartPos);
    u32 lostBefore = 0;
    // The expected number starts from the start slot's number, which may be a placeholder left by
    // a previous call.
    u16 expect = m_atSlot[i].m_wSeq;
    while (!m_atSlot[i].m_bUsed && lostBefore < n) {
        if (bFlush)
            MedianetLevelLine(1, "[PayLoad: %d] Lost Pack: SN= %d. Timestamp=%u\n", m_byCurType,
                              static_cast<u16>(expect + lostBefore), m_atSlot[i].m_dwTimeStamp);
        i = (i + 1) & Mask();
        ++lostBefore;
    }
    if (lostBefore >= n) {
        ResetTable();
        return -1;
    }
    const u32 first = i;
    const u32 ts = m_atSlot[first].m_dwTimeStamp;
    u32 last = first, lostInside = 0, pending = 0, steps = 0;
    bool ended = false;
    // A frame ends at a slot marked as an end, or just before a packet with another timestamp.
    // Gaps are counted as lost inside only once a later packet of the same frame shows they belong
    // to it.
    for (u32 j = first;;) {
        const TRcvSlot& s = m_atSlot[j];
        if (s.m_bUsed) {
            if (s.m_dwTimeStamp != ts) {
                // Ends before a packet of another frame. Without the marker
                // on its last packet, the missing packets between may be
                // its own: counted as lost inside.
                if (!m_atSlot[last].m_bMark) lostInside += pending;
                ended = true;
                break;
            }
            lostInside += pending;
            pending = 0;
            last = j;
            if (s.m_bFrameEnd) {
                ended = true;
                break;
            }
        } else {
            ++pending;
        }
        j = (j + 1) & Mask();
        if (++steps >= n) break;
    }
    // An unfinished frame stays in place, with the start moved to its first packet.
    if (!ended) {
        m_nStartPos = static_cast<i32>(first);
        return -1;
    }
    const u32 missing = lostBefore + lostInside;
    bool assemble = true;
    // A frame with losses waits unless flushing. When flushed, losses only before the frame still
    // let it be assembled, but losses inside drop it.
    if (missing > 0) {
        if (!bFlush) return -1;
        ++m_dwFrameId;
        if (m_hPsRead) TspsReadREsetStream(m_hPsRead);
        m_dwPackLose += missing;
        if (lostInside > 0) assemble = false;
    }
    if (m_atSlot[last].m_bFrameEnd && m_nBuffFrameNum > 0) --m_nBuffFrameNum;
    if (assemble) Assemble(first, last);
    // The last slot is copied before the loop clears it.
    const TRcvSlot tail = m_atSlot[last];
    for (u32 j = first;; j = (j + 1) & Mask()) {
        if (m_atSlot[j].m_bUsed) --m_dwUsedNum;
        FreeSlot(m_atSlot[j]);
        if (j == last) break;
    }
    const u32 next = (last + 1) & Mask();
    // An empty next slot gets placeholder number, timestamp and arrival one past the frame's last
    // packet, so loss counts, start age and trackers measure from there.
    if (!m_atSlot[next].m_bUsed) {
        m_atSlot[next].m_wSeq = static_cast<u16>(tail.m_wSeq + 1);
        m_atSlot[next].m_dwTimeStamp = tail.m_dwTimeStamp + 1;
        m_atSlot[next].m_dwArrival = tail.m_dwArrival + 1;
    }
    m_nStartPos = static_cast<i32>(next);
    // Trackers behind the new start jump to it, so no resend is requested for numbers already
    // passed.
    if (m_bRepeatSend) {
        const u16 startSeq = m_atSlot[next].m_wSeq;
        for (auto& tr : m_atTracker)
            if (static_cast<std::int16_t>(startSeq - tr.wSeq) > 0) {
                tr.wSeq = startSeq;
                tr.dwArrival = m_atSlot[next].m_dwArrival;
            }
    }
    return 0;
}

// All trackers move to the start's number. They take the start's arrival when that slot holds a
// packet, and the current time otherwise.
void CVxvNetRcv::RestartTrackers() {
    u16 seq = 0;
    u32 arrival = plat::TickCount32();
    if (m_nStartPos >= 0 && !m_atSlot.empty()) {
        seq = m_atSlot[static_cast<u32>(m_nStartPos)].m_wSeq;
        if (m_atSlot[static_cast<u32>(m_nStartPos)].m_bUsed) arrival = m_atSlot[static_cast<u32>(m_nStartPos)].m_dwArrival;
    }
    for (auto& t : m_atTracker) {
        t.wSeq = seq;
        t.dwArrival = arrival;
    }
}

// Only the first three trackers run, using the first, second and third spans. Each walks toward
// the current number while its arrival is older than its span: a present packet lends the tracker
// its arrival, and a missing one gets a one-number resend request. Because missing packets leave
// the arrival unchanged, a whole run of gaps is requested in one pass.
void CVxvNetRcv::CheckResend(u16 cur, u32 now) {
    if (!m_bRepeatSend || m_dwUsedNum == 0 || m_dwJitter == 0 || !m_pcRtcp) return;
    const u32 n = static_cast<u32>(m_atSlot.size());
    for (u32 k = 0; k < 3; ++k) {
        TTracker& tr = m_atTracker[k];
        const u32 span = u32{m_abySpan40[k]} * 40;
        // A tracker more than a table behind is skipped.
        if (static_cast<u16>(cur - tr.wSeq) >= n) continue;
        while (tr.wSeq != cur && now - tr.dwArrival > span) {
            const TRcvSlot& s = m_atSlot[tr.wSeq & Mask()];
            if (s.m_bUsed && s.m_wSeq == tr.wSeq) {
                tr.dwArrival = s.m_dwArrival;
            } else {
                MedianetLevelLine(2, "This:0x%x RS %d ---- %d\n",
                                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), static_cast<int>(k),
                                  tr.wSeq);
                TRsqRequest req;
                req.m_dwAddr = m_dwRtcpBackAddr;
                req.m_wPort = m_wRtcpBackPort;
                req.m_byType = SEQNUM_RSQ_TYPE;
                req.m_byCount = 1;
                req.m_wFirstSeq = tr.wSeq;
                req.Ask(0);
                u8 buf[RSQ_REQ_LEN];
                req.Encode(buf);
                MedianetLevelLine(2, "[PayLoad: %d] Acquire Resend SN:%u  tick = %d\n", m_byCurType, tr.wSeq,
                                  static_cast<int>(now));
                m_pcRtcp->SendRSQ(buf);
            }
            ++tr.wSeq;
        }
    }
}
