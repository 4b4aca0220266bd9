// Frame assembly of the RTP receiver: the slots of one frame joined in the
// form a decoder of the media type expects (Annex B start codes for H.264,
// H.265 and SVAC; plain frames for MPEG-4, MPEG-2 and audio; the elementary
// frames of a program stream), then the FRAMEHDR filled and the frame
// callback called. RTP/JPEG is in rcvjpeg.cpp. Runs under m_objLock.
#include <algorithm>
#include <cstring>

#include "medianet/netlog.h"
#include "medianet/netrcv.h"
#include "medianet/netsettings.h"
#include "rcvframe.h"
#include "tsps/tspsread.h"
#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {

// The fixed start code that each Annex B unit gets in front of it.
constexpr u8 kStartCode[4] = {0, 0, 0, 1};

// These media types go to AssembleAudio. Any type that is neither listed here nor handled by one
// of Assemble's other cases yields no frame: Assemble returns 0 for it.
bool IsAudioType(u8 t) {
    switch (t) {
    case 0: case 4: case 5: case 8: case 9: case 15: case 18: case 98: case 99: case 102: case 103: case 104:
    case 112: case 113: case 114: case 115: case 117:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Copies a slot's payload out of its pool chain into pbyOut. An empty slot counts as read, with
// nothing copied. A slot with no chain, or one longer than dwRoom, fails. Otherwise the read
// succeeds only when ReadBuff returns exactly the slot's length, so a short read also fails.
bool CVxvNetRcv::ReadSlot(const TRcvSlot& s, u8* pbyOut, u32 dwRoom) const {
    if (s.m_dwLen == 0) return true;
    if (!s.m_pChain || s.m_dwLen > dwRoom) return false;
    return m_cPool.ReadBuff(pbyOut, s.m_pChain, dwRoom) == s.m_dwLen;
}

// Turns an RTP time stamp into milliseconds by dividing by the samples per millisecond. For
// example, 90000 Hz divides by 90, so 180000 becomes 2000. The division truncates, so 44100 Hz
// divides by 44. A rate below 1000, including 0, leaves the stamp unchanged.
u32 CVxvNetRcv::ConvertTs(u32 ts) const { return m_dwTimeStampSample >= 1000 ? ts / (m_dwTimeStampSample / 1000) : ts; }

// A frame goes out only while receiving is started, a frame callback is set and the global
// settings allow receive callbacks. AssembleMpeg2 checks only the callback.
bool CVxvNetRcv::MayDeliver() const {
    return m_bRcvStart && m_pfnFrame && MedianetSettings().g_bInterRcvCallBack;
}

// Counts the frame, logs video frames at level 8, then calls the frame callback with its context.
// It does not test m_pfnFrame itself, so every caller checks MayDeliver or m_pfnFrame first.
void CVxvNetRcv::Deliver(FRAMEHDR& f) {
    ++m_dwFrameNum;
    if (f.m_byMediaType == MEDIA_TYPE_H264 || f.m_byMediaType == MEDIA_TYPE_H265 ||
        f.m_byMediaType == MEDIA_TYPE_SVAC || f.m_byMediaType == MEDIA_TYPE_MPEG2)
        MedianetLevelLine(8, "[medianet] video frame id %u ts %u size %u key %d %ux%u\n", f.m_dwFrameID,
                          f.m_dwTimeStamp, f.m_dwDataSize, f.m_bKeyFrame, f.m_wVideoWidth, f.m_wVideoHeight);
    m_pfnFrame(&f, m_dwFrameContext);
}

// The frame rate of a video frame: the slot's, or an estimate from the time
// stamps of consecutive frames (90 kHz units once detected). An interval of
// 0 (equal stamps, or under one unit) keeps the last rate.
void CVxvNetRcv::SetVideoRate(FRAMEHDR& f, u8 bySlotRate, u32 ts, bool bFixed1020) {
    // Starting from the last rate means that a frame whose interval cannot be measured repeats the
    // previous rate.
    u8 rate = m_byLastRate;
    // Frames count as consecutive only when the id is one above the last and the stamp has moved.
    // A skipped id, as after a lost frame, or a repeated stamp leaves the estimate out.
    const bool consecutive = m_bHaveLastFrame && f.m_dwFrameID == m_dwLastFrameId + 1 && ts != m_dwLastFrameTs;
    // This path serves every type but H.264, and MPEG-2. It treats stamps as 90 kHz and divides
    // 1020 by the interval in milliseconds, capped at 255. For example, stamps 3600 apart give an
    // interval of 40 and a rate of 1020/40 = 25.
    if (bFixed1020) {
        // Before any measurement, the slot's rate is used, or 25 when the slot has none.
        rate = bySlotRate ? bySlotRate : 25;
        if (consecutive) {
            const u32 interval = (ts - m_dwLastFrameTs) / 90;
            if (interval > 0) rate = static_cast<u8>(std::min<u32>(1020 / interval, 255));
            else rate = m_byLastRate;
        }
    } else if (bySlotRate) {
        // Outside the fixed path, a rate carried by the slot wins over any estimate.
        rate = bySlotRate;
    } else if (consecutive) {
        const u32 diff = ts - m_dwLastFrameTs;
        // The divisor is fixed once per receiver, and only when a sample rate is set. A first
        // difference that is a multiple of 90 means 90 kHz stamps; any other difference means the
        // stamps are used as they are.
        if (m_dwTimeStampSample && !m_bSampleFixed) {
            m_dwSample = diff % 90 == 0 ? 90 : 1;
            m_bSampleFixed = true;
        }
        const u32 interval = diff / (m_dwSample ? m_dwSample : 1);
        if (interval > 0) {
            // The remainder of the last division is added to the next 1000 ms, so rounding losses
            // accumulate instead of vanishing. For example, interval 30 gives 1000/30 = 33 with
            // remainder 10; the next frame computes 1010/30 = 33 with remainder 20.
            const u32 total = u32{m_wRemainSecond} + 1000;
            rate = static_cast<u8>(std::min<u32>(total / interval, 255));
            m_wRemainSecond = static_cast<u16>(total % interval);
        }
    }
    // Whatever branch ran, this frame's rate, stamp and id become the reference for the next call.
    f.m_byFrameRate = rate;
    m_byLastRate = rate;
    m_dwLastFrameTs = ts;
    m_dwLastFrameId = f.m_dwFrameID;
    m_bHaveLastFrame = true;
}

// H.264 time stamps: by m_dwTimeStampSample when set; otherwise the first
// frame waits in the hold buffer until the second fixes the divisor.
void CVxvNetRcv::DeliverH264(FRAMEHDR& f) {
    const u32 ts = f.m_dwTimeStamp;
    // With a configured sample rate of 1 kHz or more, the stamp is converted at once and nothing
    // is held.
    if (m_dwTimeStampSample >= 1000) {
        f.m_dwTimeStamp = ConvertTs(ts);
        Deliver(f);
        return;
    }
    // Otherwise the divisor is learnt from the first two frames. The first frame's data and header
    // are copied into the hold buffer, and m_pData is repointed at the copy, because m_pFrameBuf
    // is overwritten by the next assembly.
    if (!m_bDivisorKnown) {
        if (!m_bHolding) {
            std::memcpy(m_pHoldBuf.get(), f.m_pData, f.m_dwDataSize);
            m_tHoldFrame = f;
            m_tHoldFrame.m_pData = m_pHoldBuf.get();
            m_bHolding = true;
            return;
        }
        // The difference to the held frame's stamp picks the divisor. A non-zero multiple of 90
        // gives 90; anything else, including equal stamps, gives 1. For example, held 9000 and
        // current 12600 differ by 3600, so the delivered stamps become 100 and 140.
        const u32 diff = ts - m_tHoldFrame.m_dwTimeStamp;
        m_dwSample = diff != 0 && diff % 90 == 0 ? 90 : 1;
        m_bDivisorKnown = true;
        m_bHolding = false;
        m_tHoldFrame.m_dwTimeStamp /= m_dwSample;
        // The held frame goes out before the current one, so the callback still sees frames in
        // order.
        Deliver(m_tHoldFrame);
    }
    f.m_dwTimeStamp = ts / m_dwSample;
    Deliver(f);
}

// Dispatches on the current media type. first and last are ring indexes, walked forward with
// wraparound through Mask(). A result of -1 marks an oversized frame or, for the joined types, a
// failed read; 0 covers both frames handled and frames dropped quietly.
int CVxvNetRcv::Assemble(u32 first, u32 last) {
    switch (m_byCurType) {
    case MEDIA_TYPE_H264:
    case MEDIA_TYPE_H265:
    case MEDIA_TYPE_SVAC:
        return AssembleH26x(first, last, m_byCurType);
    case MEDIA_TYPE_MPEG4:
    case MEDIA_TYPE_H262:
        return AssembleJoined(first, last, m_byCurType);
    case MEDIA_TYPE_MPEG2:
        return AssembleMpeg2(first, last);
    case MEDIA_TYPE_MJPEG:
        return AssembleJpeg(first, last);
    case MEDIA_TYPE_AMR:
        return AssembleAmr(first, last);
    case MEDIA_TYPE_PS:
        return AssemblePs(first, last);
    default:
        return IsAudioType(m_byCurType) ? AssembleAudio(first, last) : 0;
    }
}

int CVxvNetRcv::AssembleH26x(u32 first, u32 last, u8 t) {
    // The writer stops 1500 bytes short of m_dwMaxFrameSize. A maximum of 1500 or less gives a
    // limit of 0, so every write overflows.
    rcvframe::CFrameWriter w(m_pFrameBuf.get(), m_dwMaxFrameSize > 1500 ? m_dwMaxFrameSize - 1500 : 0);
    u8 pack[RTP_MAX_RCV_PAYLOAD];
    bool key = false, inFu = false;
    u8 paramSets = 0;
    // This first pass covers every slot, used or not. The frame is key if any slot is, and the
    // parameter-set bits of all slots are merged: bit 1 for SPS and bit 2 for PPS, as tested
    // below.
    for (u32 j = first;; j = (j + 1) & Mask()) {
        key = key || m_atSlot[j].m_bKeyFrame;
        paramSets |= m_atSlot[j].m_byParamSets;
        if (j == last) break;
    }
    // An H.264 frame whose first slot is key gets the stored SPS and PPS put in front when its own
    // packets did not carry them.
    if (t == MEDIA_TYPE_H264 && m_atSlot[first].m_bKeyFrame) {
        if (!(paramSets & 1) && !m_abySps.empty()) w.Unit(m_abySps.data(), static_cast<u32>(m_abySps.size()));
        if (!(paramSets & 2) && !m_abyPps.empty()) w.Unit(m_abyPps.data(), static_cast<u32>(m_abyPps.size()));
    }
    // The second pass converts each used slot's payload into Annex B units, skipping unused slots.
    // inFu carries a fragmented unit from one packet into the next.
    for (u32 j = first;; j = (j + 1) & Mask()) {
        const TRcvSlot& s = m_atSlot[j];
        if (s.m_bUsed) {
            if (!ReadSlot(s, pack, sizeof pack)) {
                MedianetLevelLine(9, "CompagesH264AndCB ReadBuff failed , Discard Frame TimeStamp = %d!\n",
                                  static_cast<int>(s.m_dwTimeStamp));
                // A failed read drops the frame with 0, whereas an overflow returns -1.
                return 0;
            }
            const u32 n = s.m_dwLen;
            if (t == MEDIA_TYPE_H264) rcvframe::H264Packet(w, pack, n, inFu);
            else if (t == MEDIA_TYPE_H265) rcvframe::H265Packet(w, pack, n, inFu);
            else rcvframe::SvacPacket(w, pack, n, inFu);
            if (w.Overflow()) {
                MedianetPrint("[medianet] rcv frame larger than %d bytes, discard!\n",
                              static_cast<int>(m_dwMaxFrameSize - 1500));
                return -1;
            }
        }
        if (j == last) break;
    }
    // Width, height, rate and the parameter-set validity come from the last slot; the stamp comes
    // from the first.
    const TRcvSlot& l = m_atSlot[last];
    FRAMEHDR& f = m_tFrame;
    f = FRAMEHDR{};
    f.m_byMediaType = t;
    f.m_pData = m_pFrameBuf.get();
    f.m_dwDataSize = w.Size();
    f.m_dwFrameID = ++m_dwFrameId;
    f.m_dwTimeStamp = m_atSlot[first].m_dwTimeStamp;
    f.m_dwSSRC = m_dwCurSSRC;
    f.m_bKeyFrame = key ? TRUE : FALSE;
    f.m_wVideoWidth = l.m_wWidth;
    f.m_wVideoHeight = l.m_wHeight;
    SetVideoRate(f, l.m_byFrameRate, f.m_dwTimeStamp, t != MEDIA_TYPE_H264);
    // H.265 and SVAC always need valid SPS and PPS in the last slot. Only H.264 can pass without
    // them, when m_bNoPPSSPSStillCallback is set.
    const bool valid = (l.m_bValidSPS && l.m_bValidPPS) || (t == MEDIA_TYPE_H264 && m_bNoPPSSPSStillCallback);
    if (!MayDeliver() || f.m_dwDataSize == 0 || !valid) {
        if (t == MEDIA_TYPE_H264)
            MedianetLevelLine(8, "[%d]h264 not callback. RcvStart=%d IsValidPPS=%d IsValidSPS=%d\n", valid ? 1 : 2,
                              static_cast<int>(m_bRcvStart.load()), l.m_bValidPPS, l.m_bValidSPS);
        else
            MedianetLevelLine(t == MEDIA_TYPE_SVAC ? 9 : 8, "%s not callback. RcvStart=%d IsValidPPS=%d IsValidSPS=%d\n",
                              t == MEDIA_TYPE_SVAC ? "svac" : "h265", static_cast<int>(m_bRcvStart.load()),
                              l.m_bValidPPS, l.m_bValidSPS);
        return 0;
    }
    if (t == MEDIA_TYPE_H264) {
        DeliverH264(f);
    } else {
        // H.265 stamps are converted by the sample rate when it is at least 1 kHz, otherwise
        // divided by 90. SVAC stamps pass unchanged.
        if (t == MEDIA_TYPE_H265)
            f.m_dwTimeStamp = m_dwTimeStampSample >= 1000 ? ConvertTs(f.m_dwTimeStamp) : f.m_dwTimeStamp / 90;
        Deliver(f);
    }
    return 0;
}

// Concatenates the used slots' payloads into the frame buffer, leaving out the first dwSkip bytes
// of each. A slot no longer than dwSkip adds nothing. Returns the byte count, or -1 when a read
// fails or the total would reach m_dwMaxFrameSize minus 1500.
std::int64_t CVxvNetRcv::JoinSlots(u32 first, u32 last, u32 dwSkip) {
    const u32 limit = m_dwMaxFrameSize > 1500 ? m_dwMaxFrameSize - 1500 : 0;
    u8 pack[RTP_MAX_RCV_PAYLOAD];
    u32 pos = 0;
    for (u32 j = first;; j = (j + 1) & Mask()) {
        const TRcvSlot& s = m_atSlot[j];
        if (s.m_bUsed) {
            if (!ReadSlot(s, pack, sizeof pack)) return -1;
            if (s.m_dwLen > dwSkip) {
                const u32 n = s.m_dwLen - dwSkip;
                // Reaching the limit exactly counts as too large. For example, with a limit of
                // 6500, a frame of exactly 6500 bytes is discarded.
                if (pos + n >= limit) {
                    MedianetPrint("[medianet] rcv frame larger than %d bytes, discard!\n", static_cast<int>(limit));
                    return -1;
                }
                std::memcpy(m_pFrameBuf.get() + pos, pack + dwSkip, n);
                pos += n;
            }
        }
        if (j == last) break;
    }
    return pos;
}

int CVxvNetRcv::AssembleJoined(u32 first, u32 last, u8 t) {
    const TRcvSlot& l = m_atSlot[last];
    u32 size = 0;
    if (t == MEDIA_TYPE_H262) {
        // The whole frame sits in the block of its last packet.
        if (!l.m_pChain) return 0;
        // This copy is capped at m_dwMaxFrameSize itself, with no 1500-byte margin.
        size = std::min<u32>(l.m_pChain->dwLen, m_dwMaxFrameSize);
        std::memcpy(m_pFrameBuf.get(), l.m_pChain->Data(), size);
    } else {
        const std::int64_t n = JoinSlots(first, last, 0);
        if (n < 0) return -1;
        size = static_cast<u32>(n);
    }
    FRAMEHDR& f = m_tFrame;
    f = FRAMEHDR{};
    f.m_byMediaType = t;
    f.m_pData = m_pFrameBuf.get();
    f.m_dwDataSize = size;
    f.m_dwTimeStamp = ConvertTs(m_atSlot[first].m_dwTimeStamp);
    f.m_dwSSRC = m_dwCurSSRC;
    ++m_dwFrameId;
    // A header extension of at least 12 bytes in the last slot supplies the key flag (byte 2),
    // rate (byte 3), frame id (bytes 4..7), width (8..9) and height (10..11). Without it, the
    // frame id is the receiver's own counter, which advances in both cases.
    if (l.m_byExtLen >= 12) {
        const u8* e = l.m_abyExt;
        f.m_bKeyFrame = e[2] ? TRUE : FALSE;
        f.m_byFrameRate = e[3];
        f.m_dwFrameID = RtpGet32(e + 4);
        f.m_wVideoWidth = RtpGet16(e + 8);
        f.m_wVideoHeight = RtpGet16(e + 10);
    } else {
        f.m_dwFrameID = m_dwFrameId;
    }
    if (!MayDeliver() || size == 0) return 0;
    Deliver(f);
    return 0;
}

int CVxvNetRcv::AssembleMpeg2(u32 first, u32 last) {
    // Each payload loses its first 4 bytes before joining.
    const std::int64_t n = JoinSlots(first, last, 4);
    if (n < 0) return -1;
    FRAMEHDR& f = m_tFrame;
    f = FRAMEHDR{};
    f.m_byMediaType = MEDIA_TYPE_MPEG2;
    f.m_pData = m_pFrameBuf.get();
    f.m_dwDataSize = static_cast<u32>(n);
    f.m_dwFrameID = ++m_dwFrameId;
    f.m_dwSSRC = m_dwCurSSRC;
    const u32 ts = m_atSlot[first].m_dwTimeStamp;
    // The rate is measured on the raw 90 kHz stamp, before the stamp is divided down to
    // milliseconds.
    SetVideoRate(f, 0, ts, true);
    f.m_dwTimeStamp = ts / 90;
    TMpeg2HeadInfo h;
    ParseMpeg2Head(f.m_dwDataSize, f.m_pData, &h);
    // A size parsed from the data is remembered, so frames without one reuse the last known size.
    // Frames are dropped until a size has been seen.
    if (h.m_wWidth && h.m_wHeight) {
        m_wMpeg2Width = h.m_wWidth;
        m_wMpeg2Height = h.m_wHeight;
    }
    f.m_bKeyFrame = h.m_bKeyFrame;
    f.m_wVideoWidth = m_wMpeg2Width;
    f.m_wVideoHeight = m_wMpeg2Height;
    if (!m_wMpeg2Width || !m_wMpeg2Height) {
        MedianetLevelLine(9, "width or height is 0!\n");
        return 0;
    }
    if (!m_pfnFrame) return 0;
    Deliver(f);
    return 0;
}

int CVxvNetRcv::AssembleAmr(u32 first, u32 last) {
    static constexpr u8 kSize[8] = {12, 13, 15, 17, 19, 20, 26, 31};
    u8 pack[RTP_MAX_RCV_PAYLOAD];
    u8 out[32];
    // Each used slot is split into single frames. Each frame is sent as its TOC byte followed by
    // its speech bytes, from a local buffer that is valid only during the callback.
    for (u32 j = first;; j = (j + 1) & Mask()) {
        const TRcvSlot& s = m_atSlot[j];
        if (s.m_bUsed && ReadSlot(s, pack, sizeof pack) && s.m_dwLen >= 2) {
            u32 entries = 0;
            while (1 + entries < s.m_dwLen && (pack[1 + entries] & 0x80)) ++entries;
            ++entries;  // the first entry whose top bit is clear ends the table
            // The last TOC entry sets the frame type for every frame in the packet. If the table
            // runs to the end of the packet, the packet's last byte is used.
            const u8 toc = pack[entries < s.m_dwLen ? entries : s.m_dwLen - 1];
            // The frame type sits in bits 3..6. Types 8 and above are only logged, and the packet
            // yields nothing.
            const u32 ft = (toc >> 3) & 0x0F;
            if (ft >= 8) {
                MedianetLevelLine(13, "AMR ft error %d \n", static_cast<int>(ft));
            } else if (s.m_dwLen != 1 + entries * (kSize[ft] + 1u)) {
                MedianetLevelLine(13, "AMR Frame size is not match!");
            } else {
                const u8* speech = pack + 1 + entries;
                for (u32 k = 0; k < entries; ++k) {
                    out[0] = toc;
                    std::memcpy(out + 1, speech + k * kSize[ft], kSize[ft]);
                    FRAMEHDR& f = m_tFrame;
                    f = FRAMEHDR{};
                    f.m_byMediaType = MEDIA_TYPE_AMR;
                    f.m_pData = out;
                    f.m_dwDataSize = kSize[ft] + 1u;
                    f.m_dwFrameID = ++m_dwFrameId;
                    // All frames from one packet share its stamp, while each gets its own frame
                    // id.
                    f.m_dwTimeStamp = ConvertTs(s.m_dwTimeStamp);
                    f.m_dwSSRC = m_dwCurSSRC;
                    f.m_byAudioMode = MEDIA_TYPE_AMR;
                    if (MayDeliver()) Deliver(f);
                }
            }
        }
        if (j == last) break;
    }
    return 0;
}

int CVxvNetRcv::AssembleAudio(u32 first, u32 last) {
    // Each used slot becomes one frame read straight into the frame buffer, and all frames from
    // one call take the first slot's stamp.
    const u32 ts = m_atSlot[first].m_dwTimeStamp;
    for (u32 j = first;; j = (j + 1) & Mask()) {
        const TRcvSlot& s = m_atSlot[j];
        // A slot longer than the frame size plus NETRCV_FRAME_PAD is skipped, as is one whose read
        // fails.
        if (s.m_bUsed && s.m_dwLen <= m_dwMaxFrameSize + NETRCV_FRAME_PAD && ReadSlot(s, m_pFrameBuf.get(), s.m_dwLen)) {
            u8* d = m_pFrameBuf.get();
            u32 n = s.m_dwLen;
            const bool aac = m_byCurType >= MEDIA_TYPE_AACLC && m_byCurType <= MEDIA_TYPE_AUDIO104;
            // For types from MEDIA_TYPE_AACLC to MEDIA_TYPE_AUDIO104, a leading 4-byte header is
            // stripped when it starts 00 10 and its 13-bit size equals the rest. For example, a
            // 404-byte payload starting 00 10 0C 80 gives (12 << 5) | 16 = 400, so 400 bytes are
            // delivered.
            if (aac && n >= 4 && d[0] == 0x00 && d[1] == 0x10 && ((u32{d[2]} << 5) | (d[3] >> 3)) == n - 4) {
                d += 4;
                n -= 4;
            }
            FRAMEHDR& f = m_tFrame;
            f = FRAMEHDR{};
            f.m_byMediaType = m_byCurType;
            f.m_pData = d;
            f.m_dwDataSize = n;
            f.m_dwFrameID = ++m_dwFrameId;
            f.m_dwTimeStamp = ConvertTs(ts);
            f.m_dwSSRC = m_dwCurSSRC;
            f.m_byAudioMode = s.m_byAudioMode;
            MedianetLevelLine(13, "[medianet] audio frame id %u ts %u size %u mode %u\n", f.m_dwFrameID,
                              f.m_dwTimeStamp, n, f.m_byAudioMode);
            if (MayDeliver() && n > 0) Deliver(f);
        }
        if (j == last) break;
    }
    return 0;
}

int CVxvNetRcv::AssemblePs(u32 first, u32 last) {
    const std::int64_t n = JoinSlots(first, last, 0);
    if (n < 0) return -1;
    const u32 ts = m_atSlot[first].m_dwTimeStamp;
    ++m_dwFrameNum;
    // The joined program stream goes whole to the PS callback with its raw RTP stamp. When
    // m_bCallBackFrameWithOutPs is set, the stream is also fed to the reader, whose frames come
    // back through PsFrameSink.
    if (m_pfnPsFrame) {
        FRAMEHDR f{};
        f.m_byMediaType = MEDIA_TYPE_PS;
        f.m_pData = m_pFrameBuf.get();
        f.m_dwDataSize = static_cast<u32>(n);
        f.m_dwFrameID = ++m_dwFrameId;
        f.m_dwTimeStamp = ts;
        f.m_dwSSRC = m_dwCurSSRC;
        m_pfnPsFrame(&f, m_dwPsFrameContext);
    }
    if (!m_bCallBackFrameWithOutPs) return 0;
    // The reader opens on first use with at least CListBuffMgr::FRAME_MAX bytes. If opening fails,
    // it is tried again on the next frame.
    if (!m_hPsRead) {
        m_hPsRead = TspsReadOpen(this, m_dwMaxFrameSize < CListBuffMgr::FRAME_MAX ? CListBuffMgr::FRAME_MAX
                                                                                   : m_dwMaxFrameSize,
                                 &CVxvNetRcv::PsFrameSink);
        if (!m_hPsRead) {
            MedianetPrint("TspsReadOpen error! \n");
            return 0;
        }
    }
    const u16 r = TspsReadInputStream(m_hPsRead, m_pFrameBuf.get(), static_cast<u32>(n), ts);
    // A reader error is only logged, and the call still returns 0.
    if (r != 0) MedianetLevelLine(33, "TspsReadInputStream error(%d)!\n", r);
    return 0;
}

// The PS reader calls this for each elementary frame, with the receiver as context. It works on a
// copy of the header, with the stamp divided by 90 into milliseconds.
void CVxvNetRcv::PsFrameSink(FRAMEHDR* ptFrame, void* pContext) {
    auto* r = static_cast<CVxvNetRcv*>(pContext);
    if (!r || !ptFrame) return;
    FRAMEHDR f = *ptFrame;
    const u32 dts = f.m_dwTimeStamp;
    f.m_dwTimeStamp = dts / 90;
    const u8 t = f.m_byMediaType;
    const bool video = t == MEDIA_TYPE_MPEG4 || t == MEDIA_TYPE_H264 || t == MEDIA_TYPE_SVAC || t == MEDIA_TYPE_H265;
    if (video) {
        u8 rate = 25;
        // The rate defaults to 25. When the frame follows the last video frame by id and by at
        // least 90 ticks, the rate is 1000 over the interval in milliseconds, capped at 255. For
        // example, DTS values 3600 apart give 1000/40 = 25.
        if (r->m_bHavePsVideo && f.m_dwFrameID == r->m_dwLastPsVideoId + 1 && dts - r->m_dwLastPsVideoDts >= 90)
            rate = static_cast<u8>(std::min<u32>(1000 / ((dts - r->m_dwLastPsVideoDts) / 90), 255));
        f.m_byFrameRate = rate;
        r->m_bHavePsVideo = true;
        r->m_dwLastPsVideoId = f.m_dwFrameID;
        r->m_dwLastPsVideoDts = dts;
        // Video other than SVAC with a zero width or height is dropped, but only after the rate
        // reference has been updated.
        if (t != MEDIA_TYPE_SVAC && (!f.m_wVideoWidth || !f.m_wVideoHeight)) return;
    }
    MedianetLevelLine(33, "[medianet] ps frame type %u id %u ts %u size %u\n", t, f.m_dwFrameID, f.m_dwTimeStamp,
                      f.m_dwDataSize);
    if (r->MayDeliver()) r->m_pfnFrame(&f, r->m_dwFrameContext);
}
