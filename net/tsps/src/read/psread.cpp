// The program-stream reader: a scan over the input for start codes, the
// pack, system header and map steps, PES packets and frame boundaries.
#include <cstdio>
#include <cstring>
#include <new>

#include "read/psdeliver.h"
#include "read/readinternal.h"
#include "zep/zeplog.h"

namespace tspsread {

// Null when calloc fails; PsReadOpen and TsReadOpen check every buffer they allocate.
TBytes AllocBytes(u32 dwSize) { return TBytes(static_cast<u8*>(std::calloc(dwSize, 1))); }

namespace {

// Steps return this instead of a byte count. Scan then stops at that start code, and the bytes
// from there are kept as leftover for the next input.
constexpr u32 kNeedMore = 0xFFFFFFFFu;  // a step asks for more data
constexpr u32 kHeaderSkip = 40;         // a "RUDE"/"4REV" file header in front of the stream
// When more than this many bytes remain after a start code, Scan writes a warning line to the log
// file.
constexpr u32 kRemainWarn = 100000;

// 0 means no map has named that stream, so an id of 0 never matches.
bool OwnStream(const TPsRead& r, u8 byId) {
    return byId != 0 && (byId == r.m_byVideoId || byId == r.m_byAudio1Id || byId == r.m_byAudio2Id);
}

u32 Be16(const u8* p) { return (u32{p[0]} << 8) | p[1]; }

void WarnRemain(u32 dwRemain) {
    if (!TspsLogFileOn()) return;
    char line[80];
    std::snprintf(line, sizeof line, "Warning!!!u32Remain > 100000! u32Remain:%u\n", dwRemain);
    TspsLogFile(line);
}

// Bytes between packets: part of the frame of the last PES when it is one
// of ours and nothing was cut off; dropped otherwise.
void Payload(TPsRead& r, const u8* p, u32 n, bool bWholeRest) {
    // Bytes are kept only while the last PES seen belongs to a taken stream and no step is waiting
    // for more data.
    if (n == 0 || r.m_bNeedMore || !OwnStream(r, r.m_ptPesInfo->m_byStreamId)) return;
    // The check is strictly below the buffer size, so a frame of exactly the maximum is refused.
    // Bytes that do not fit are dropped whole, not truncated; only a call with the whole rest of
    // the input logs it.
    if (r.m_dwFrameLen + n < r.m_dwMaxFrameSize) {
        std::memcpy(r.m_pbyFrame.get() + r.m_dwFrameLen, p, n);
        r.m_dwFrameLen += n;
        return;
    }
    if (bWholeRest) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "Warning!!! now Framelen:%u + u32Remain:%u > ptPsRead->dwmaxframesize: %u\n", r.m_dwFrameLen,
                      n, r.m_dwMaxFrameSize);
        if (TspsLogFileOn()) TspsLogFile(line);
        ZepPrintf(TRUE, FALSE, "%s", line);
    }
}

// Whether the packet of 6 + its 16-bit length lies in the input; sets the
// need-more-data flag when it does not, clears it when it does.
bool WholePacket(TPsRead& r, const u8* p, u32 dwRemain) {
    // 6 bytes of start code, id and length field, then the length itself. For example, length
    // 0x0100 needs 262 bytes.
    r.m_bNeedMore = dwRemain < 6 || 6 + Be16(p + 4) > dwRemain;
    return !r.m_bNeedMore;
}

u32 PackHeader(TPsRead& r, const u8* p, u32 dwRemain) {
    // The stuffing length sits in the fourteenth byte, so at least 14 bytes must be present.
    if (dwRemain <= 13) {
        r.m_bNeedMore = 1;
        return kNeedMore;
    }
    r.m_bNeedMore = 0;
    // The top two bits of the fifth byte must be 01. Any other value returns kNeedMore with the
    // flag clear, so Scan stops at this start code.
    if ((p[4] >> 6) != 1) {
        TspsLog(TSPS_LOG_PS_READ, "PsRead fail: head scr fix 1 bit wrong.");
        return kNeedMore;
    }
    // The low three bits of the fourteenth byte give the stuffing count. For example, 0xFA there
    // adds 2, for a 16-byte header.
    const u32 len = 14 + (p[13] & 7);
    if (len > dwRemain) return kNeedMore;
    TspsLog(TSPS_LOG_PS_READ, "PsRead read a ps header.");
    return len;
}

u32 SystemHeader(TPsRead& r, const u8* p, u32 dwRemain) {
    if (!WholePacket(r, p, dwRemain)) return kNeedMore;
    // Only the length is kept; the header's fields are not parsed.
    r.m_wSysHeaderLen = static_cast<u16>(Be16(p + 4));
    TspsLog(TSPS_LOG_PS_READ, "PsRead read a system header.");
    return 6 + Be16(p + 4);
}

u32 StreamMap(TPsRead& r, const u8* p, u32 dwRemain) {
    if (!WholePacket(r, p, dwRemain)) return kNeedMore;
    const u32 total = 6 + Be16(p + 4);
    // Every byte read below lies inside the map (the fixed part is 12 bytes
    // with its CRC, 10 before the entries).
    if (total < 10) return total;
    r.m_wMapLen = static_cast<u16>(Be16(p + 4));
    r.m_byCurrentNext = p[6] >> 7;
    r.m_byMapVersion = p[6] & 0x1F;
    const u32 infoLen = Be16(p + 8);
    r.m_wProgramInfoLen = static_cast<u16>(infoLen);
    if (10 + infoLen + 2 > total) return total;  // its info runs past the map: skipped
    const u32 esMapLen = Be16(p + 10 + infoLen);
    r.m_wEsMapLength = static_cast<u16>(esMapLen);
    // The comparison is with the input left, not with the map: lengths that run past the input
    // make the step wait for more.
    if (infoLen + esMapLen + 12 > dwRemain) return kNeedMore;
    if (esMapLen > 1024) TspsLog(TSPS_LOG_PS_READ, "EsMapLength is larger than 1024, error!\n");

    u32 pos = 12 + infoLen;
    // Entries are read only up to the smaller of the declared end and the map's end.
    const u32 mapEnd = pos + esMapLen < total ? pos + esMapLen : total;
    // Below 16 bytes, the loop takes esMapLen/4 entries (8 bytes give 2). From 16 bytes up, it
    // runs until the bytes end. Only the first PS_MAX_ENTRIES entries are stored; later ones are
    // stepped over.
    const u32 counted = esMapLen < 16 ? esMapLen / 4 : 0xFFFFFFFFu;
    u8 n = 0;
    for (u32 k = 0; k < counted && pos + 4 <= mapEnd; ++k) {
        const u8 type = p[pos], id = p[pos + 1];
        const u32 infoLenEs = Be16(p + pos + 2);
        if (n < PS_MAX_ENTRIES) {
            r.m_abyMapType[n] = type;
            r.m_abyMapId[n] = id;
            r.m_awMapInfoLen[n] = static_cast<u16>(infoLenEs);
            ++n;
        }
        // Each entry advances by 4 plus its own info length.
        pos += 4 + infoLenEs;
    }
    r.m_byMapEntries = n;

    // Ids are only ever set, never cleared. A stream that a later map leaves out keeps its id, but
    // its type goes back to 0.
    const u8 oldIds[3] = {r.m_byVideoId, r.m_byAudio1Id, r.m_byAudio2Id};
    r.m_byVideoType = r.m_byAudio1Type = r.m_byAudio2Type = 0;
    for (u8 i = 0; i < n; ++i) {
        switch (r.m_abyMapId[i]) {
        case 0xE0: r.m_byVideoId = 0xE0; r.m_byVideoType = r.m_abyMapType[i]; break;
        case 0xC0: r.m_byAudio1Id = 0xC0; r.m_byAudio1Type = r.m_abyMapType[i]; break;
        case 0xC1: r.m_byAudio2Id = 0xC1; r.m_byAudio2Type = r.m_abyMapType[i]; break;
        default: break;
        }
    }
    // The stream-info callback fires only when an id is set for the first time. A type change
    // under an existing id is not reported.
    const bool changed = oldIds[0] != r.m_byVideoId || oldIds[1] != r.m_byAudio1Id || oldIds[2] != r.m_byAudio2Id;
    if (changed && r.m_pfnStreamInfo)
        r.m_pfnStreamInfo(TsPsPTCovertStream2Rtp(r.m_byVideoType), TsPsPTCovertStream2Rtp(r.m_byAudio1Type),
                          TsPsPTCovertStream2Rtp(r.m_byAudio2Type), r.m_pStreamInfoContext);
    TspsLog(TSPS_LOG_PS_READ, "PsRead read a ps map.");
    return total;
}

u32 PesPacket(TPsRead& r, const u8* p, u32 dwRemain) {
    if (!WholePacket(r, p, dwRemain)) return kNeedMore;
    const u32 pesLen = Be16(p + 4);
    const u32 len = 6 + pesLen;
    TPesInfo& info = *r.m_ptPesInfo;
    // A PES with length 0 has no bound, so it is parsed over the rest of the input.
    if (PesRead(p, pesLen == 0 ? dwRemain : len, &info) != TSPS_OK) {
        TspsLog(TSPS_LOG_PS_READ, "PsRead parse pes error.");
        return len;
    }
    const u8 id = info.m_byStreamId;
    u8 type = 0, streamId = PS_NO_STREAM;
    // The id must be nonzero and named by a map. Otherwise streamId stays PS_NO_STREAM and the
    // payload is not kept.
    if (id == r.m_byVideoId && id) {
        type = r.m_byVideoType;
        streamId = id;
    } else if (id == r.m_byAudio1Id && id) {
        type = r.m_byAudio1Type;
        streamId = id;
    } else if (id == r.m_byAudio2Id && id) {
        type = r.m_byAudio2Type;
        streamId = id;
    }
    TspsLog(TSPS_LOG_PS_READ, "PsRead parsed a pes<%02X>[%d]. pes_packet_length[%d], es_length[%d], dts[%d]", id, type,
            info.m_wPesPacketLength, info.m_dwEsLength, static_cast<int>(info.m_dwDts));
    // A change in DTS, type or stream closes the pending frame before this payload is added; a
    // matching PES continues it. For example, two video PES at DTS 3600 form one frame, and an
    // audio PES after them flushes it.
    if (info.m_dwDts != r.m_dwPendingDts || type != r.m_byPendingType || streamId != r.m_byPendingId) {
        PsReadCallback(r, r.m_byPendingType, r.m_byPendingId);
        // DTS validity is set only when a frame opens, from that PES's timestamp flag.
        if (info.m_bTimeStamp) info.m_bDtsValid = 1;
        r.m_dwPendingDts = info.m_dwDts;
        r.m_byPendingType = type;
        r.m_byPendingId = streamId;
        // The RTP value logged with a frame is that of the input in which the frame began.
        r.m_dwPendingRtp = r.m_dwInputRtp;
    }
    const u32 start = static_cast<u32>(info.m_pbyPayload - p);
    if (streamId != PS_NO_STREAM && pesLen != 0) {
        // A payload that would overflow the buffer discards the whole frame assembled so far.
        if (r.m_dwFrameLen + info.m_dwEsLength < r.m_dwMaxFrameSize) {
            std::memcpy(r.m_pbyFrame.get() + r.m_dwFrameLen, info.m_pbyPayload, info.m_dwEsLength);
            r.m_dwFrameLen += info.m_dwEsLength;
        } else {
            r.m_dwFrameLen = 0;
        }
    }
    // For an unbounded PES only the header is consumed. Its payload then reaches Payload as the
    // bytes between start codes.
    return pesLen == 0 ? start : len;
}

u32 OtherPacket(TPsRead& r, const u8* p, u32 dwRemain) {
    const u8 id = p[3];
    // The code treats these ids as system streams, which are always skipped by their length.
    const bool system = id == 0xBD || id == 0xBE || id == 0xBF || (id >= 0xF0 && id <= 0xF3) || id == 0xFF;
    // Inside one of our PES, a start code is payload. The three start-code bytes are copied, and
    // scanning resumes at the id byte, which the next Payload call takes.
    if (OwnStream(r, r.m_ptPesInfo->m_byStreamId) && !system) {
        // A start code inside the elementary stream: its bytes are frame data.
        if (r.m_dwFrameLen + 3 < r.m_dwMaxFrameSize) {
            std::memcpy(r.m_pbyFrame.get() + r.m_dwFrameLen, p, 3);
            r.m_dwFrameLen += 3;
        }
        return 3;
    }
    if (dwRemain < 6 || 6 + Be16(p + 4) > dwRemain) return kNeedMore;
    TspsLog(TSPS_LOG_PS_READ, "PsRead read an unknown pack<%02X> and skip.", id);
    return 6 + Be16(p + 4);
}

// The next 00 00 01 at or after i whose two following bytes lie in the input; dwLen when none.
u32 FindStartCode(const u8* p, u32 i, u32 dwLen) {
    // The search for the 01 byte begins at i+2, so a match at k always has two bytes before it in
    // range.
    while (i + 2 < dwLen) {
        const void* one = std::memchr(p + i + 2, 1, dwLen - i - 2);
        if (!one) return dwLen;
        const u32 k = static_cast<u32>(static_cast<const u8*>(one) - p);
        if (p[k - 1] == 0 && p[k - 2] == 0) return k - 2;
        // Not preceded by 00 00: the next search starts right after this 01.
        i = k - 1;
    }
    return dwLen;
}

// Returns the count of input bytes used.
u32 Scan(TPsRead& r, const u8* p, u32 dwLen) {
    u32 pos = 0;
    while (pos < dwLen) {
        const u32 sc = FindStartCode(p, pos, dwLen);
        if (sc >= dwLen) {
            // A nonzero last byte cannot begin a start code, so all the remaining bytes are
            // payload and the whole input counts as used.
            if (p[dwLen - 1] != 0) {
                Payload(r, p + pos, dwLen - pos, true);
                return dwLen;
            }
            // The last bytes may begin a start code.
            const u32 keep = dwLen - pos >= 2 ? 2 : 1;
            Payload(r, p + pos, dwLen - pos - keep, false);
            return dwLen - keep;
        }
        Payload(r, p + pos, sc - pos, false);
        pos = sc;
        const u32 remain = dwLen - sc;
        // With fewer than 4 bytes the stream id is not yet visible, so the start code waits for
        // the next input.
        if (remain < 4) return pos;
        if (remain > kRemainWarn) WarnRemain(remain);
        const u8 id = p[sc + 3];
        u32 used;
        if (id == 0xB9) {
            TspsLog(TSPS_LOG_PS_READ, "PsRead read a ps endian.");
            // The end code flushes the pending frame with stream id 0, which matches no frame
            // counter.
            PsReadCallback(r, r.m_byPendingType, 0);
            used = 4;
        } else if (id == 0xBA) {
            used = PackHeader(r, p + sc, remain);
        } else if (id == 0xBB) {
            used = SystemHeader(r, p + sc, remain);
        } else if (id == 0xBC) {
            used = StreamMap(r, p + sc, remain);
        } else if (id >= 0xC0 && id <= 0xEF) {
            used = PesPacket(r, p + sc, remain);
        } else {
            used = OtherPacket(r, p + sc, remain);
        }
        if (used == kNeedMore) return pos;
        pos += used;
    }
    return pos;
}

}  // namespace

std::unique_ptr<TPsRead> PsReadOpen(u32 dwMaxFrameSize, void* pContext, TTspsFrameCallBack pfnFrame) {
    std::unique_ptr<TPsRead> r(new (std::nothrow) TPsRead());
    if (r) {
        // Requests below 0x80000 bytes are raised to that size. The leftover buffer gets the same
        // size as the frame buffer.
        r->m_dwMaxFrameSize = dwMaxFrameSize < 0x80000 ? 0x80000 : dwMaxFrameSize;
        r->m_pbyFrame = AllocBytes(r->m_dwMaxFrameSize);
        r->m_pbyLeft = AllocBytes(r->m_dwMaxFrameSize);
        r->m_ptPesInfo.reset(new (std::nothrow) TPesInfo());
        r->m_ptFrame.reset(new (std::nothrow) FRAMEHDR());
    }
    // On any failure the unique_ptr frees whatever was already allocated.
    if (!r || !r->m_pbyFrame || !r->m_pbyLeft || !r->m_ptPesInfo || !r->m_ptFrame) {
#ifdef TSPS_PLAYER_BUILD
        TspsLog(TSPS_LOG_PS_READ, "PsReadOpen fail: memory malloc error.");
#else
        TspsLog(TSPS_LOG_PS_READ, "PsReadOpen fail: no memory for a reader of %u bytes.", dwMaxFrameSize);
#endif
        return nullptr;
    }
    r->m_pFrameContext = pContext;
    r->m_pfnFrame = pfnFrame;
    return r;
}

u16 PsReadInputStream(TPsRead* ptRead, const u8* pbyData, u32 dwLen, u32 dwRtpTimeStamp) {
    if (!ptRead || !pbyData || dwLen == 0) return TSPS_ERR_PS_INPUT;
    TPsRead& r = *ptRead;
    const u8* in = pbyData;
    u32 inLen = dwLen;
    // Leftover from the last call is joined with this input in the leftover buffer, so a packet
    // split across two inputs is parsed whole.
    if (r.m_dwLeftLen) {
        // The sum is taken in 64 bits so it cannot wrap. When it exceeds the buffer, the leftover
        // is discarded and this input is not parsed.
        if (u64{r.m_dwLeftLen} + dwLen > r.m_dwMaxFrameSize) {
            r.m_dwLeftLen = 0;
            return TSPS_ERR_PS_LEFTOVER;
        }
        std::memcpy(r.m_pbyLeft.get() + r.m_dwLeftLen, pbyData, dwLen);
        r.m_dwLeftLen += dwLen;
        in = r.m_pbyLeft.get();
        inLen = r.m_dwLeftLen;
    } else if (r.m_bFirstInput) {
        // Only the first input after open or reset is checked. It must be longer than 40 bytes and
        // begin with one of the two tags.
        if (dwLen > kHeaderSkip && (std::memcmp(pbyData, "RUDE", 4) == 0 || std::memcmp(pbyData, "4REV", 4) == 0)) {
            in += kHeaderSkip;
            inLen -= kHeaderSkip;
        }
        r.m_bFirstInput = 0;
    }
    r.m_dwInputRtp = dwRtpTimeStamp;
    const u32 used = Scan(r, in, inLen);
    const u32 rest = inLen - used;
    if (rest > r.m_dwMaxFrameSize) return TSPS_ERR_PS_LEFTOVER;
    // memmove, because in may already point into the leftover buffer.
    if (rest) std::memmove(r.m_pbyLeft.get(), in + used, rest);
    r.m_dwLeftLen = rest;
    return TSPS_OK;
}

u16 PsReadReset(TPsRead* ptRead) {
    if (!ptRead) return TSPS_ERR_PS_INPUT;
    TPsRead& r = *ptRead;
    r.m_dwLeftLen = 0;
    r.m_dwFrameLen = 0;
    std::memset(r.m_pbyFrame.get(), 0, r.m_dwMaxFrameSize);
    std::memset(r.m_pbyLeft.get(), 0, r.m_dwMaxFrameSize);
    // Only the video and first audio counters advance here, so their ids after a reset differ from
    // those before. Stream ids and types from the last map are kept.
    ++r.m_dwVideoCount;
    ++r.m_dwAudio1Count;
    r.m_bFirstInput = 1;
    r.m_bNeedMore = 0;
    r.m_dwPendingDts = 0;
    r.m_byPendingType = 0;
    r.m_byPendingId = PS_NO_STREAM;
    r.m_wSysHeaderLen = 0;
    r.m_wMapLen = 0;
    r.m_byCurrentNext = 0;
    r.m_byMapVersion = 0;
    r.m_wProgramInfoLen = 0;
    r.m_wEsMapLength = 0;
    std::memset(r.m_abyMapType, 0, sizeof r.m_abyMapType);
    std::memset(r.m_abyMapId, 0, sizeof r.m_abyMapId);
    std::memset(r.m_awMapInfoLen, 0, sizeof r.m_awMapInfoLen);
    r.m_byMapEntries = 0;
    *r.m_ptPesInfo = TPesInfo{};
    *r.m_ptFrame = FRAMEHDR{};
    return TSPS_OK;
}

}  // namespace tspsread
