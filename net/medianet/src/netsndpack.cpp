// The packetisers of the RTP sender, one per media type.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "medianet/mediatype.h"
#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "medianet/netsnd.h"
#include "medianet/rtpwire.h"
#include "zep/zeplog.h"

namespace {

// Splits one media frame into RTP packets according to its media type and writes them through the
// RTP session. Packetise picks the packetiser; audio and MP3 packets are sent at once, while video
// packets are queued and FlushQueue sends the queue when the loop buffer is on. Packets that need
// a header added are built in the shared scratch buffer m_abyPack, and each is written before the
// next one is built. Every packet passes through WritePack, which applies the active payload type
// and encryption and counts the packet. All packets carry the current m_dwTimeStamp, and the
// multi-packet packetisers mark the frame's last packet.
constexpr u8 kAmrHeader = 0xF0;  // no mode request (RFC 4867, octet-aligned)
// FU-A NAL unit type for H.264 fragments (RFC 6184).
constexpr u8 kFuA = 28;
// Fragmentation unit type for H.265 (RFC 7798).
constexpr u8 kH265Fu = 49;

// Packet size clamped to the range 16 to NETSND_MAX_PACK - 4, so a header of up to 4 bytes plus a
// full piece stays within NETSND_MAX_PACK, and the fragment piece sizes below stay positive.
u32 PackSize() {
    return static_cast<u32>(std::clamp(MedianetSettings().nSendPackSize.load(), 16, NETSND_MAX_PACK - 4));
}

// Reads four bytes in host byte order; memcpy avoids an unaligned read.
u32 Get32Host(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// Accepts 00 00 01 and also 00 00 00, the start of a four-byte code.
bool StartCode(const u8* p, u32 len) { return len >= 3 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || p[2] == 0); }

// The start code length at p (3 or 4), 0 when none.
u32 StartCodeLen(const u8* p, u32 len) {
    if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// NAL units of a start-code frame: a unit ends at the next start code that
// lies more than 6 bytes before the frame's end, or at the end.
template <typename F>
u16 ForEachNal(const u8* d, u32 len, F&& unit) {
    u32 pos = StartCodeLen(d, len);
    if (pos == 0) pos = 3;  // 00 00 00 xx: taken as a start code of three bytes
    while (pos < len) {
        u32 end = len, next = len;
        // The search stops while i + 6 < len, so a start code in the last 6 bytes stays inside the
        // current unit; e.g. with len 20, i goes up to 13.
        for (u32 i = pos; i + 6 < len; ++i) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
                // A zero just before 00 00 01 belongs to a four-byte start code, so it is cut from
                // the end of the unit.
                end = (i > pos && d[i - 1] == 0) ? i - 1 : i;
                next = i + 3;
                break;
            }
        }
        // last is true when no further start code was found, so this unit runs to the frame's end.
        const bool last = next >= len;
        // Empty units, such as those between back-to-back start codes, are skipped.
        if (end > pos) {
            const u16 r = unit(d + pos, end - pos, last);
            if (r != RTP_OK) return r;
        }
        pos = next;
    }
    return RTP_OK;
}

}  // namespace

// Uses the configured payload type when one is set, encrypts with the session's sequence number
// plus one, and counts only the packets the session accepts.
u16 CVxvNetSnd::WritePack(TRtpPack& p, BOOL32 bSendNow) {
    if (m_byLocalActivePT) p.m_byPayload = m_byLocalActivePT;
    if (EncryptRtpData(m_tEncrypt, &p, static_cast<u16>(m_pcRtp->SeqNum() + 1)) != 0) return NETSND_ERR_ENCRYPT;
    const u16 r = m_pcRtp->Write(&p, bSendNow);
    if (r == RTP_OK) ++m_dwPackSendNum;
    return r;
}

// Queues the first dwLen bytes of m_abyPack as one packet at the current time stamp without
// sending it; the caller must have built the packet in m_abyPack.
u16 CVxvNetSnd::QueueScratch(u8 byPayload, bool bMark, u32 dwLen) {
    TRtpPack p;
    p.m_byPayload = byPayload;
    p.m_dwTimeStamp = m_dwTimeStamp;
    p.m_byMark = bMark;
    p.m_pRealData = m_abyPack;
    p.m_nRealSize = static_cast<i32>(dwLen);
    return WritePack(p, FALSE);
}

// Sends everything queued, but only when the loop buffer is on.
void CVxvNetSnd::FlushQueue() {
    if (m_bLoopBuf) m_pcRtp->Send(INT32_MAX);
}

u16 CVxvNetSnd::Packetise(const FRAMEHDR& tFrame) {
    // A null data pointer is allowed only with size 0.
    if (!tFrame.m_pData && tFrame.m_dwDataSize) return NETSND_ERR_PARAM;
    // An empty frame without data: the copies below read nothing from it.
    static u8 s_byNone = 0;
    FRAMEHDR f = tFrame;
    if (!f.m_pData) f.m_pData = &s_byNone;
    switch (f.m_byMediaType) {
    case MEDIA_TYPE_PCMU: case MEDIA_TYPE_G7231: case MEDIA_TYPE_ADPCM: case MEDIA_TYPE_PCMA: case MEDIA_TYPE_G722:
    case MEDIA_TYPE_G728: case MEDIA_TYPE_G729: case MEDIA_TYPE_G7221C: case MEDIA_TYPE_AACLC:
    case MEDIA_TYPE_AUDIO103: case MEDIA_TYPE_AUDIO104: case MEDIA_TYPE_G726_16: case MEDIA_TYPE_G726_24:
    case MEDIA_TYPE_G726_32: case MEDIA_TYPE_G726_40: case MEDIA_TYPE_OPUS: case MEDIA_TYPE_DATA:
        return SendAudio(f, NETSND_MAX_PACK, false);
    // AMR gets a one-byte payload header, and its size limit is 16 bytes lower.
    case MEDIA_TYPE_AMR:
        return SendAudio(f, NETSND_MAX_PACK - 16, true);
    case MEDIA_TYPE_MJPEG: case MEDIA_TYPE_H262: case MEDIA_TYPE_MPEG4:
        return SendPieces(f, false);
    case MEDIA_TYPE_MP3:
        return SendPieces(f, true);
    case MEDIA_TYPE_MPEG2:
        return SendMpeg2(f);
    case MEDIA_TYPE_H261:
        return SendH261(f);
    case MEDIA_TYPE_H263: case MEDIA_TYPE_H263PLUS:
        return SendH263(f);
    case MEDIA_TYPE_H264:
        return SendH264(f);
    case MEDIA_TYPE_H265:
        return SendH265(f);
    default:
        return NETSND_ERR_PARAM;
    }
}

// One frame makes one packet, sent at once; a larger frame is rejected, not split. AMR data is
// copied into m_abyPack behind its header byte; other audio goes straight from the frame.
u16 CVxvNetSnd::SendAudio(const FRAMEHDR& f, u32 dwMax, bool bAmr) {
    if (f.m_dwDataSize > dwMax) return NETSND_ERR_AUDIO_SIZE;
    TRtpPack p;
    p.m_byPayload = f.m_byMediaType;
    p.m_dwTimeStamp = m_dwTimeStamp;
    if (bAmr) {
        m_abyPack[0] = kAmrHeader;
        std::memcpy(m_abyPack + 1, f.m_pData, f.m_dwDataSize);
        p.m_pRealData = m_abyPack;
        p.m_nRealSize = static_cast<i32>(f.m_dwDataSize + 1);
    } else {
        p.m_pRealData = f.m_pData;
        p.m_nRealSize = static_cast<i32>(f.m_dwDataSize);
    }
    return WritePack(p, TRUE);
}

// JPEG, start-code MPEG-2, MPEG-4 (queued, the frame extension) and MP3 (at
// once, its one-word extension).
u16 CVxvNetSnd::SendPieces(const FRAMEHDR& f, bool bMp3) {
    const u32 ps = PackSize();
    // At least one packet, so an empty frame still sends one marked packet. E.g. 3000 bytes at
    // pack size 1400 give 3 packets of 1400, 1400 and 200 bytes.
    const u32 count = std::max<u32>(1, (f.m_dwDataSize + ps - 1) / ps);
    u16 r = RTP_OK;
    for (u32 i = 0; i < count && r == RTP_OK; ++i) {
        const bool last = i + 1 == count;
        const u32 off = i * ps;
        const u32 len = last ? f.m_dwDataSize - off : ps;
        TRtpPack p;
        p.m_byPayload = f.m_byMediaType;
        p.m_dwTimeStamp = m_dwTimeStamp;
        p.m_pRealData = f.m_pData + off;
        p.m_nRealSize = static_cast<i32>(len);
        // Every packet carries an extension: byte 0 is the packet count and byte 1 the 1-based
        // index, both cut to 8 bits.
        p.m_byExtence = 1;
        p.m_pExData = m_abyExt;
        // Clears bytes left in m_abyExt from the previous packet.
        std::memset(m_abyExt, 0, sizeof m_abyExt);
        m_abyExt[0] = static_cast<u8>(count);
        m_abyExt[1] = static_cast<u8>(i + 1);
        p.m_nExSize = 1;
        // The last video packet grows to three words holding the key flag, frame rate, frame id
        // and picture size; for MP3 the audio mode goes into the one word.
        if (last) {
            p.m_byMark = 1;
            if (bMp3) {
                m_abyExt[2] = f.m_byAudioMode;
            } else {
                m_abyExt[2] = f.m_bKeyFrame ? 1 : 0;
                m_abyExt[3] = f.m_byFrameRate;
                RtpPut32(m_abyExt + 4, m_dwFrameId);
                RtpPut16(m_abyExt + 8, f.m_wVideoWidth);
                RtpPut16(m_abyExt + 10, f.m_wVideoHeight);
                p.m_nExSize = 3;
            }
        }
        r = WritePack(p, bMp3 ? TRUE : FALSE);
    }
    if (!bMp3) FlushQueue();
    return r;
}

// Splits the frame like SendPieces, but copies each piece into m_abyPack behind a zeroed 4-byte
// header and queues it.
u16 CVxvNetSnd::SendMpeg2(const FRAMEHDR& f) {
    const u32 ps = PackSize();
    const u32 count = std::max<u32>(1, (f.m_dwDataSize + ps - 1) / ps);
    u16 r = RTP_OK;
    for (u32 i = 0; i < count && r == RTP_OK; ++i) {
        const u32 off = i * ps;
        const u32 len = i + 1 == count ? f.m_dwDataSize - off : ps;
        std::memset(m_abyPack, 0, 4);  // MPEG video-specific header (RFC 2250), all zero
        std::memcpy(m_abyPack + 4, f.m_pData + off, len);
        r = QueueScratch(f.m_byMediaType, i + 1 == count, len + 4);
    }
    FlushQueue();
    return r;
}

// The frame starts with a host-order table: a count of 1 to 32, then 12-byte entries of RTP header
// word, offset and length; the data follows at H261_TABLE_LEN. Each entry becomes one packet made
// of its header word and its bytes; e.g. off 100 and len 500 send data bytes 100 to 599 in a
// 504-byte packet.
u16 CVxvNetSnd::SendH261(const FRAMEHDR& f) {
    const u8* d = f.m_pData;
    const u32 total = f.m_dwDataSize;
    const u32 count = total >= 4 ? Get32Host(d) : 0;
    if (total < H261_TABLE_LEN || count < 1 || count > 32) return NETSND_ERR_H261_TABLE;
    const u32 dataLen = total - H261_TABLE_LEN;
    u16 r = RTP_OK;
    u32 lastEbit = 0;
    for (u32 i = 0; i < count && r == RTP_OK; ++i) {
        const u8* e = d + 4 + 12 * i;
        const u32 hdr = Get32Host(e), off = Get32Host(e + 4), len = Get32Host(e + 8);
        // Written as len > dataLen - off so the sum cannot wrap.
        if (off > dataLen || len > dataLen - off) {
            r = NETSND_ERR_H261_TABLE;
            break;
        }
        if (len + 4 > static_cast<u32>(NETSND_MAX_PACK)) {
            MedianetPrint("H261 pack too long. PackLen=%d\n", static_cast<int>(len + 4));
            r = NETSND_ERR_PACK_LEN;
            break;
        }
        // sbit is the top 3 bits and ebit the next 3; a mismatch with the previous ebit is only
        // logged, and the packet is still sent.
        const u32 sbit = hdr >> 29, ebit = hdr >> 26 & 7;
        if (i > 0 && lastEbit + sbit != 8 && (MedianetLevelOn(11)))
            ZepPrintf(TRUE, FALSE,
                      "[CVxvNetSnd::ParasH261Head] Total:%d Cur pos:%d Last ebit:%d plus cur sbit:%d is not equal 8 \n",
                      static_cast<int>(count), static_cast<int>(i), static_cast<int>(lastEbit), static_cast<int>(sbit));
        lastEbit = ebit;
        RtpPut32(m_abyPack, hdr);
        std::memcpy(m_abyPack + 4, d + H261_TABLE_LEN + off, len);
        r = QueueScratch(f.m_byMediaType, i + 1 == count, len + 4);
    }
    FlushQueue();
    return r;
}

// The table holds a count of 1 to 150, then 20-byte entries of mode, two header words and an
// offset, with data at H263_DATA_OFFSET. A unit runs to the next entry's offset, or to the data
// end for the last one. Mode 1 adds an 8-byte header, mode 3 a 2-byte header sent as H263PLUS, and
// other modes 4 bytes.
u16 CVxvNetSnd::SendH263(const FRAMEHDR& f) {
    const u8* d = f.m_pData;
    const u32 total = f.m_dwDataSize;
    const u32 count = total >= 4 ? Get32Host(d) : 0;
    if (total < H263_DATA_OFFSET || count < 1 || count > 150) return NETSND_ERR_H263_TABLE;
    const u32 dataLen = total - H263_DATA_OFFSET;
    const auto entry = [d](u32 i) { return d + 4 + 20 * i; };
    u16 r = RTP_OK;
    u32 lastEbit = 0;
    static int s_nSaved = 0;  // frames saved at log level 100 (shell thread only)
    for (u32 i = 0; i < count && r == RTP_OK; ++i) {
        const u8* e = entry(i);
        const u32 mode = Get32Host(e), h1 = Get32Host(e + 4), h2 = Get32Host(e + 8), off = Get32Host(e + 12);
        const u32 next = i + 1 < count ? Get32Host(entry(i + 1) + 12) : dataLen;
        if (off > dataLen || next > dataLen || next < off) {
            r = NETSND_ERR_H263_TABLE;
            break;
        }
        const u32 hlen = mode == 1 ? 8 : mode == 3 ? 2 : 4;
        const u32 ebit = mode == 3 ? 0 : h1 >> 24 & 7, sbit = mode == 3 ? 0 : h1 >> 27 & 7;
        // When a unit ends mid-byte (ebit set), the shared byte is sent in both packets, so one
        // byte is added and the length clamped to the data end.
        u32 len = next - off + (ebit != 0 && i + 1 < count ? 1 : 0);
        len = std::min(len, dataLen - off);
        if (hlen + len > static_cast<u32>(NETSND_MAX_PACK)) {
            MedianetPrint("H263 pack too long. PackLen=%d\n", static_cast<int>(hlen + len));
            // At debug level 100, up to 10 oversized frames are written whole to files h263_err0
            // to h263_err9.
            if (MedianetSettings().nDebugLevel == 100 && s_nSaved < 10) {
                const std::string name = "h263_err" + std::to_string(s_nSaved);
                if (std::FILE* out = std::fopen(name.c_str(), "wb")) {
                    std::fwrite(d, 1, total, out);
                    std::fclose(out);
                    MedianetPrint("H263 Frame is saved. Count=%d\n", s_nSaved);
                }
                ++s_nSaved;
            }
            r = NETSND_ERR_PACK_LEN;
            break;
        }
        if (i > 0 && mode != 3 && lastEbit + sbit != 8 && MedianetLevelOn(11))
            ZepPrintf(TRUE, FALSE,
                      "[CVxvNetSnd::ParasH263Head] Total:%d Cur pos:%d Last ebit:%d plus cur sbit:%d is not equal 8 \n",
                      static_cast<int>(count), static_cast<int>(i), static_cast<int>(lastEbit), static_cast<int>(sbit));
        lastEbit = ebit;
        const u8* data = d + H263_DATA_OFFSET + off;
        u8 pt = f.m_byMediaType;
        if (mode == 3) {
            const u16 h = static_cast<u16>(h1);
            // The header's top 5 bits must be zero. When bit 0x0400 is set and the data starts
            // with 00 00, those two bytes are dropped from the payload.
            if (h >> 11 != 0) {  // reserved bits
                r = NETSND_ERR_PACK_LEN;
                break;
            }
            if ((h & 0x0400) && len >= 2 && data[0] == 0 && data[1] == 0) {
                data += 2;
                len -= 2;
            }
            RtpPut16(m_abyPack, h);
            pt = MEDIA_TYPE_H263PLUS;
        } else {
            RtpPut32(m_abyPack, h1);
            if (mode == 1) RtpPut32(m_abyPack + 4, h2);
        }
        std::memcpy(m_abyPack + hlen, data, len);
        r = QueueScratch(pt, i + 1 == count, hlen + len);
    }
    FlushQueue();
    return r;
}

// Sends one NAL unit, with the frame extension on every packet. A unit up to the pack size goes
// whole. A longer one becomes FU-A fragments: a 2-byte indicator and header replace the NAL header
// byte, with the start bit on the first fragment and the end bit on the last. The bytes from 1 on
// are cut into pieces of ps - 2; e.g. len 3000 at ps 1400 gives 3 pieces of 1398, 1398 and 203
// bytes.
u16 CVxvNetSnd::SendNal264(const u8* nal, u32 len, bool bLast, const u8* ext) {
    const u32 ps = PackSize();
    TRtpPack p;
    p.m_byPayload = MEDIA_TYPE_H264;
    p.m_dwTimeStamp = m_dwTimeStamp;
    p.m_byExtence = 1;
    p.m_nExSize = 3;
    p.m_pExData = const_cast<u8*>(ext);
    if (len <= ps) {
        p.m_byMark = bLast;
        p.m_pRealData = const_cast<u8*>(nal);
        p.m_nRealSize = static_cast<i32>(len);
        return WritePack(p, FALSE);
    }
    MedianetLevelLine(222, "h264 pack long slice, cut to fu-a segment.\n");
    const u32 piece = ps - 2;
    const u32 count = (len + ps - 4) / piece;
    for (u32 i = 0; i < count; ++i) {
        const u32 off = 1 + i * piece;
        const u32 n = std::min(piece, len - off);
        m_abyPack[0] = static_cast<u8>((nal[0] & 0xE0) | kFuA);
        m_abyPack[1] = static_cast<u8>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | (nal[0] & 0x1F));
        std::memcpy(m_abyPack + 2, nal + off, n);
        TRtpPack q = p;
        q.m_byMark = bLast && i + 1 == count;
        q.m_pRealData = m_abyPack;
        q.m_nRealSize = static_cast<i32>(n + 2);
        const u16 r = WritePack(q, FALSE);
        if (r != RTP_OK) {
            MedianetLevelLine(222, "h264 pack long slice, cut to fu-a segment failed(wRet = %d).\n", r);
            return r;
        }
    }
    return RTP_OK;
}

// Needs the loop buffer on, with free units for the FU-A count of the whole frame (3000 bytes at
// pack size 1400 need 3). Otherwise the queue is flushed and the frame refused. Frames come as
// start-code units or as a length table.
u16 CVxvNetSnd::SendH264(const FRAMEHDR& f) {
    const u8* d = f.m_pData;
    const u32 len = f.m_dwDataSize;
    if (len < 4) {
        MedianetPrint("[MediaNet] error : h264 frame length < 4.\n");
        return NETSND_ERR_PARAM;
    }
    const u32 ps = PackSize();
    const u32 need = (len + ps - 4) / (ps - 2);
    if (!m_bLoopBuf || m_pcRtp->LoopBufFreeUnits() < need) {
        if (MedianetLevelOn(12))
            ZepPrintf(TRUE, FALSE, "[SendOneH264Pack]CheckRemainLPBuf failed FU_NUM = %d!\n", static_cast<int>(need));
        FlushQueue();
        return NETSND_ERR_NO_ROOM;
    }
    // The H.264 frame extension, in network byte order.
    u8 ext[12];
    // Word 0 holds the key flag at bit 24, the width in bits 12 to 23 and the height in bits 0 to
    // 11, each cut to 12 bits; word 1 holds the frame rate and word 2 zero.
    RtpPut32(ext, (f.m_bKeyFrame ? 1u : 0u) << 24 | (f.m_wVideoWidth & 0xFFFu) << 12 | (f.m_wVideoHeight & 0xFFFu));
    RtpPut32(ext + 4, f.m_byFrameRate);
    RtpPut32(ext + 8, 0);
    u16 r = RTP_OK;
    if (StartCode(d, len)) {
        r = ForEachNal(d, len, [&](const u8* nal, u32 n, bool last) { return SendNal264(nal, n, last, ext); });
    } else if (len < H264_LEN_TABLE_LEN) {
        r = NETSND_ERR_PARAM;
    } else {
        // Length-table form: up to H264_LEN_TABLE_MAX host-order lengths at the start, ended by a
        // zero, with the NAL units packed after H264_LEN_TABLE_LEN bytes.
        u32 pos = H264_LEN_TABLE_LEN;
        u32 lens[H264_LEN_TABLE_MAX];
        u32 n = 0;
        for (; n < H264_LEN_TABLE_MAX; ++n) {
            lens[n] = Get32Host(d + 4 * n);
            if (lens[n] == 0) break;
        }
        for (u32 i = 0; i < n && r == RTP_OK; ++i) {
            if (lens[i] > len - pos) {
                MedianetPrint("sendlength:%d > frame length:%d \n", static_cast<int>(pos + lens[i]),
                              static_cast<int>(len));
                r = NETSND_ERR_PARAM;
                break;
            }
            // A unit counts as last when it is the last in the table or ends the frame.
            r = SendNal264(d + pos, lens[i], i + 1 == n || pos + lens[i] == len, ext);
            pos += lens[i];
        }
    }
    FlushQueue();
    return r;
}

u16 CVxvNetSnd::SendH265(const FRAMEHDR& f) {
    const u8* d = f.m_pData;
    const u32 len = f.m_dwDataSize;
    if (len < 4) {
        MedianetPrint("[MediaNet] error : h265 frame length < 4.\n");
        return NETSND_ERR_PARAM;
    }
    // Only start-code frames are accepted.
    if (!StartCode(d, len)) return NETSND_ERR_NO_START_CODE;
    const u32 ps = PackSize();
    const u16 r = ForEachNal(d, len, [&](const u8* nal, u32 n, bool last) -> u16 {
        TRtpPack p;
        p.m_byPayload = MEDIA_TYPE_H265;
        p.m_dwTimeStamp = m_dwTimeStamp;
        // Units shorter than 3 bytes go whole, because fragmenting reads a 2-byte NAL header
        // first.
        if (n <= ps || n < 3) {
            p.m_byMark = last;
            p.m_pRealData = const_cast<u8*>(nal);
            p.m_nRealSize = static_cast<i32>(n);
            return WritePack(p, FALSE);
        }
        const u32 piece = ps - 3;
        // The bytes from 2 on, rounded up to whole pieces; e.g. n 3000 at ps 1400 gives pieces of
        // 1397 and a count of 3. The type field of the payload header becomes 49, the other header
        // bits are kept, and the FU header carries the start and end bits and the original type.
        const u32 count = (n + ps - 5) / piece;
        for (u32 i = 0; i < count; ++i) {
            const u32 off = 2 + i * piece;
            const u32 k = std::min(piece, n - off);
            m_abyPack[0] = static_cast<u8>((nal[0] & 0x81) | kH265Fu << 1);
            m_abyPack[1] = nal[1];
            m_abyPack[2] = static_cast<u8>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | (nal[0] >> 1 & 0x3F));
            std::memcpy(m_abyPack + 3, nal + off, k);
            p.m_byMark = last && i + 1 == count;
            p.m_pRealData = m_abyPack;
            p.m_nRealSize = static_cast<i32>(k + 3);
            if (WritePack(p, FALSE) != RTP_OK) {
                MedianetPrint("[SendOneH265Pack_LongSlice]write to buff failed!\n");
                break;  // on with the next unit
            }
        }
        // Returns RTP_OK even after a failed fragment, so ForEachNal never stops on this path.
        return RTP_OK;
    });
    FlushQueue();
    return r;
}
