// The transport-stream reader: packet sync and carry, the packet header, the
// PAT and PMT of the stream's one program, and the PES assembly of its video
// and audio streams.
#include <cstring>
#include <new>

#include "read/readinternal.h"
#include "zep/zeplog.h"

namespace tspsread {

namespace {

// These types fill the video slot in Pmt.
bool VideoType(u8 t) {
    return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24 || t == 0x80 || t == 0xA4;
}

// These types fill the audio slot in Pmt.
bool AudioType(u8 t) {
    switch (t) {
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x90: case 0x92: case 0x93: case 0x99: case 0x9B: case 0xB0:
    case 0xB1: case 0xB2:
        return true;
    default:
        return false;
    }
}

// Holds exactly the union of VideoType and AudioType: the ranges 0x01..0x04 and 0x0F..0x11 cover
// 0x01, 0x02, 0x03, 0x04, 0x0F, 0x10 and 0x11.
bool DeliveredType(u8 t) {
    return (t >= 0x01 && t <= 0x04) || (t >= 0x0F && t <= 0x11) || t == 0x1B || t == 0x24 || t == 0x80 ||
           t == 0x90 || t == 0x92 || t == 0x93 || t == 0x99 || t == 0x9B || t == 0xA4 || (t >= 0xB0 && t <= 0xB2);
}

// An adaptation field control of 2 or 3 adds the adaptation field: its length byte plus 5 is the
// header length, so length 7 gives 12. The cap at 255 means a header length of 188 or more leaves
// no payload.
void ReadHead(TTsHead& h, const u8* p) {
    h.m_byErr = p[1] >> 7;
    h.u8UnitStart = (p[1] >> 6) & 1;
    h.m_byPriority = (p[1] >> 5) & 1;
    h.u16Pid = static_cast<u16>(((p[1] & 0x1F) << 8) | p[2]);
    h.m_byScrambling = p[3] >> 6;
    h.m_byAdaptation = (p[3] >> 4) & 3;
    h.m_byContinuity = p[3] & 15;
    h.m_byAdaptationLen = 0;
    h.m_byAdaptationFlags = 0;
    h.m_byHeaderLen = 4;
    if (h.m_byAdaptation >= 2) {
        h.m_byAdaptationLen = p[4];
        // Flags are read only for a nonzero field length that fits the packet.
        if (h.m_byAdaptationLen && h.m_byAdaptationLen + 5u < TS_PACKET) h.m_byAdaptationFlags = p[5];
        h.m_byHeaderLen = static_cast<u8>(h.m_byAdaptationLen + 5 > 255 ? 255 : h.m_byAdaptationLen + 5);
    }
}

// The checks PAT and PMT share; the section's offset in the packet, or 0
// with *pwErr set.
u32 SectionStart(const TTsHead& h, const u8* p, bool bPat, u16* pwErr) {
    const char* name = bPat ? "pat" : "pmt";
    if (!h.u8UnitStart) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: %s without UnitStart bit.", name);
        *pwErr = TSPS_ERR_TS_UNITSTART;
        return 0;
    }
    // The pointer field sits right after the header, so the header must leave at least that one
    // byte.
    if (h.m_byHeaderLen > 187) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: %s header incorrect length[%d].", name, h.m_byHeaderLen);
        *pwErr = TSPS_ERR_TS_HEADERLEN;
        return 0;
    }
    // The section starts after the pointer field and the bytes it skips. For example, header 4 and
    // pointer 0 give offset 5.
    const u32 start = h.m_byHeaderLen + 1u + p[h.m_byHeaderLen];
    const int left = static_cast<int>(TS_PACKET) - static_cast<int>(start);
    // Room for the fixed fields plus the CRC: 8+4 bytes for a PAT, 12+4 for a PMT.
    if (left < (bPat ? 12 : 16)) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: %s pack incorrect length[%d].", name, left);
        *pwErr = TSPS_ERR_TS_SECTIONLEN;
        return 0;
    }
    const u8* s = p + start;
    if (s[0] != (bPat ? 0 : 2)) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: %s table id wrong.", name);
        *pwErr = TSPS_ERR_TS_TABLEID;
        return 0;
    }
    if (!(s[1] & 0x80)) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: %s SECTION_SYNTAX wrong.", name);
        *pwErr = TSPS_ERR_TS_SYNTAX;
        return 0;
    }
    if (s[1] & 0x40) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: %s FIX_0 wrong.", name);
        *pwErr = TSPS_ERR_TS_FIX0;
        return 0;
    }
    return start;
}

u32 Be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }

u16 Pat(TTsRead& r, const u8* p) {
    u16 err = 0;
    const u32 start = SectionStart(r.m_tHead, p, true, &err);
    if (!start) return err;
    const u8* s = p + start;
    const u32 left = TS_PACKET - start;
    TTsPat& pat = r.m_tPat;
    pat.m_wSectionLen = static_cast<u16>(((s[1] & 0x0F) << 8) | s[2]);
    pat.m_wTsId = static_cast<u16>((s[3] << 8) | s[4]);
    pat.m_byVersion = (s[5] >> 1) & 0x1F;
    pat.m_byCurrentNext = s[5] & 1;
    pat.m_bySection = s[6];
    pat.m_byLastSection = s[7];
    // Only the low 8 bits of the section length are used, minus 9 (5 bytes after the length plus
    // the CRC), at 4 bytes per entry. For example, a length of 13 gives one entry.
    const int declared = ((pat.m_wSectionLen & 0xFF) - 9) / 4;
    // Entries only as far as the packet holds them.
    const int inPacket = static_cast<int>(left - 8) / 4;
    const int entries = declared < inPacket ? declared : inPacket;
    pat.m_byPrograms = 0;
    u32 pos = 8;
    for (int i = 0; i < entries; ++i, pos += 4) {
        const u16 prog = static_cast<u16>((s[pos] << 8) | s[pos + 1]);
        const u16 pid = static_cast<u16>(((s[pos + 2] & 0x1F) << 8) | s[pos + 3]);
        if (i < static_cast<int>(TS_MAX_PROGRAMS) && prog == 0) pat.m_awNetworkPid[i] = pid;
        // Entries with program number 0 are skipped; at most TS_MAX_PROGRAMS programs are kept.
        if (prog != 0 && pat.m_byPrograms < TS_MAX_PROGRAMS) {
            pat.m_awProgram[pat.m_byPrograms] = prog;
            pat.m_awPmtPid[pat.m_byPrograms] = pid;
            ++pat.m_byPrograms;
        }
    }
    if (pos + 4 <= left) pat.m_dwCrc = Be32(s + pos);
    // Only a single program is accepted. Any other count makes Payload refuse every stream packet,
    // and the stream-info callback gets 255 for all three types.
    if (pat.m_byPrograms == 1) {
        r.m_bSingleProgram = 1;
        return TSPS_OK;
    }
    r.m_bSingleProgram = 0;
    TspsLog(TSPS_LOG_TS_READ, "TsRead fail: program num[%d]<>1.", pat.m_byPrograms);
    if (r.m_pfnStreamInfo) r.m_pfnStreamInfo(255, 255, 255, r.m_pStreamInfoContext);
    return TSPS_ERR_TS_PROGRAMS;
}

u16 Pmt(TTsRead& r, const u8* p, TTsPmt& pmt) {
    u16 err = 0;
    const u32 start = SectionStart(r.m_tHead, p, false, &err);
    if (!start) return err;
    const u8* s = p + start;
    const u32 left = TS_PACKET - start;
    pmt.m_wSectionLen = static_cast<u16>(((s[1] & 0x0F) << 8) | s[2]);
    pmt.m_wProgram = static_cast<u16>((s[3] << 8) | s[4]);
    pmt.m_byVersion = (s[5] >> 1) & 0x1F;
    pmt.m_byCurrentNext = s[5] & 1;
    pmt.m_bySection = s[6];
    pmt.m_byLastSection = s[7];
    pmt.m_wPcrPid = static_cast<u16>(((s[8] & 0x1F) << 8) | s[9]);
    pmt.m_wProgramInfoLen = static_cast<u16>(((s[10] & 0x0F) << 8) | s[11]);
    // The low 8 bits of both lengths are used, minus 13 (9 fixed bytes after the length plus the
    // CRC); what is left is the entry bytes.
    int remain = (pmt.m_wSectionLen & 0xFF) - (pmt.m_wProgramInfoLen & 0xFF) - 13;
    u32 pos = 12 + pmt.m_wProgramInfoLen;
    u8 n = 0;
    // Entries only as far as the packet holds them.
    while (remain > 0 && pos + 5 <= left) {
        const u8 type = s[pos];
        const u16 pid = static_cast<u16>(((s[pos + 1] & 0x1F) << 8) | s[pos + 2]);
        const u16 infoLen = static_cast<u16>(((s[pos + 3] & 0x0F) << 8) | s[pos + 4]);
        if (n < TS_MAX_PROGRAMS) {
            pmt.m_abyType[n] = type;
            pmt.m_awPid[n] = pid;
            pmt.m_awInfoLen[n] = infoLen;
            ++n;
        }
        // Each entry advances by 5 plus its own info length.
        pos += 5u + infoLen;
        remain -= 5 + infoLen;
    }
    if (pos + 4 <= left) pmt.m_dwCrc = Be32(s + pos);
    // Only the program's first two streams are used.
    pmt.m_byStreams = n < 2 ? n : 2;

    TTsSlot& video = r.m_atSlot[0];
    TTsSlot& audio = r.m_atSlot[1];
    const u8 oldVideo = TsPsPTCovertStream2Rtp(video.m_byType);
    const u8 oldAudio = TsPsPTCovertStream2Rtp(audio.m_byType);
    u8 newVideo = 255, newAudio = 255;
    // Video types fill slot 0 and audio types slot 1. A later stream of the same kind overwrites
    // an earlier one's type.
    for (u8 i = 0; i < pmt.m_byStreams; ++i) {
        const u8 t = pmt.m_abyType[i];
        if (VideoType(t)) {
            video.m_byType = t;
            newVideo = TsPsPTCovertStream2Rtp(t);
        } else if (AudioType(t)) {
            audio.m_byType = t;
            newAudio = TsPsPTCovertStream2Rtp(t);
        }
    }
    // With neither kind found this is an error, but slot types set by an earlier PMT stay.
    if (newVideo == 255 && newAudio == 255) return TSPS_ERR_TS_PROGRAMS;
    // The callback fires only when the converted video or audio type changed; the third type is
    // always 255.
    if (r.m_pfnStreamInfo && (newVideo != oldVideo || newAudio != oldAudio))
        r.m_pfnStreamInfo(newVideo, newAudio, 255, r.m_pStreamInfoContext);
    return TSPS_OK;
}

// Completes the PES held in the slot and delivers it.
u16 Complete(TTsRead& r, TTsSlot& slot) {
    TPesInfo& info = *slot.m_ptPesInfo;
    // Info is cleared before each parse so fields from the previous PES cannot carry over.
    info = TPesInfo{};
    u16 result = PesRead(slot.m_pbyBuf.get(), slot.m_dwHeld, &info);
    FRAMEHDR& f = *r.m_ptFrame;
    if (result != TSPS_OK) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead: pes decode failed. may be caused by fragmentized pes pack. %d", result);
    } else {
        // Assemble sets m_byLastType only after calling this for a new unit, so the type is that
        // of the PES being closed.
        const u8 t = slot.m_byLastType;
        f.m_byMediaType = TsPsPTCovertStream2Rtp(t);
        // The data points into the slot buffer, which the slot's next PES overwrites from the
        // start.
        f.m_pData = const_cast<u8*>(info.m_pbyPayload);
        f.m_dwDataSize = info.m_dwEsLength;
        f.m_dwTimeStamp = info.m_dwPts;
        if (DeliveredType(t)) {
            TspsLog(TSPS_LOG_TS_READ, "TsRead get a frame successfully. <len=%d>", static_cast<int>(f.m_dwDataSize));
            if (r.m_pfnFrame) r.m_pfnFrame(&f, r.m_pFrameContext);
        } else {
            TspsLog(TSPS_LOG_TS_READ, "TsRead fail: stream type wrong.");
            result = TSPS_ERR_TS_TYPE;
        }
    }
    // The id is set after delivery, so a frame carries the id left by the previous Complete, of
    // whichever slot ran it.
    f.m_dwFrameID = slot.m_dwFrameCount++;
    return result;
}

u16 Assemble(TTsRead& r, u8 byType, const u8* pbyPayload, u32 dwLen, bool bUnitStart) {
    u32 id = TS_SLOTS;
    // The slot is found by stream type, not by PID. Type 0 never matches, and the first slot
    // holding the type wins.
    for (u32 i = 0; i < TS_SLOTS; ++i)
        if (r.m_atSlot[i].m_byType == byType && byType != 0) {
            id = i;
            break;
        }
    if (id == TS_SLOTS) return TSPS_ERR_TS_PID;
    TspsLog(TSPS_LOG_TS_READ, "u8UnitStart:%d, u8StreamType:%d, u8Id:%d\n", bUnitStart, byType, id);
    TTsSlot& slot = r.m_atSlot[id];
    u16 result = TSPS_OK;
    if (bUnitStart) {
        // A unit start closes the slot's open PES before the new one is copied in.
        if (slot.m_bStarted) result = Complete(r, slot);
        slot.m_bStarted = 1;
        // The PES length is read only when the payload holds it.
        slot.m_dwExpected = dwLen >= 6 ? ((u32{pbyPayload[4]} << 8) | pbyPayload[5]) + 6 : 0;
        std::memcpy(slot.m_pbyBuf.get(), pbyPayload, dwLen);
        slot.m_dwHeld = dwLen;
    } else {
        if (!slot.m_bStarted) {
            TspsLog(TSPS_LOG_TS_READ, "TsRead warning: first pack in current pes may lose.");
            slot.m_bStarted = 1;
        }
        // A payload that does not fit is refused, and the slot keeps what it already holds.
        if (slot.m_dwHeld + dwLen > TS_SLOT_BUF) {
            TspsLog(TSPS_LOG_TS_READ, "TsRead fail: frame buffer full.");
            return TSPS_ERR_TS_FULL;
        }
        std::memcpy(slot.m_pbyBuf.get() + slot.m_dwHeld, pbyPayload, dwLen);
        slot.m_dwHeld += dwLen;
    }
    slot.m_byLastType = byType;
    // A bounded PES is delivered as soon as enough bytes arrive, and the slot is emptied for the
    // next one.
    if (slot.m_dwExpected > 6 && slot.m_dwHeld >= slot.m_dwExpected) {
        const u16 e = Complete(r, slot);
        if (result == TSPS_OK) result = e;
        slot.m_dwHeld = 0;
        slot.m_bStarted = 0;
    }
    return result;
}

u16 Payload(TTsRead& r, const u8* p) {
    const TTsHead& h = r.m_tHead;
    if (h.u16Pid == 0x100 || h.u16Pid == 0x101)
        TspsLog(TSPS_LOG_TS_READ, "[TsReadGetPayload ] Debug. ptHead->u16Pid = 0x%x\n", h.u16Pid);
    if (!r.m_bSingleProgram) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: streams not support.");
        return TSPS_ERR_TS_PROGRAMS;
    }
    u8 type = 0;
    bool found = false;
    // Every PMT is searched for the PID; the stream type found there picks the slot.
    for (u32 i = 0; i < TS_MAX_PROGRAMS && !found; ++i) {
        const TTsPmt& pmt = *r.m_aptPmt[i];
        for (u8 k = 0; k < pmt.m_byStreams; ++k)
            if (pmt.m_awPid[k] == h.u16Pid) {
                type = pmt.m_abyType[k];
                found = true;
                break;
            }
    }
    if (!found) {
        TspsLog(TSPS_LOG_TS_READ, "TsRead fail: stream pid[%d] not found.", h.u16Pid);
        return TSPS_ERR_TS_PID;
    }
    // A header of 188 bytes or more leaves no payload, so Assemble gets length 0.
    const u32 len = h.m_byHeaderLen < TS_PACKET ? TS_PACKET - h.m_byHeaderLen : 0;
    return Assemble(r, type, p + (len ? h.m_byHeaderLen : 0), len, h.u8UnitStart != 0);
}

u16 Packet(TTsRead& r, const u8* p) {
    ReadHead(r.m_tHead, p);
    const u16 pid = r.m_tHead.u16Pid;
    // PID 0 carries the PAT; 0x1FFF packets are ignored.
    if (pid == 0) return Pat(r, p);
    if (pid == 0x1FFF) return TSPS_OK;
    for (u32 i = 0; i < r.m_tPat.m_byPrograms; ++i) {
        // The PCR PID is checked before the PMT PID, so a packet on it goes to Payload, which
        // accepts it only when it is also a stream PID.
        if (pid == r.m_aptPmt[i]->m_wPcrPid) return Payload(r, p);
        if (pid == r.m_tPat.m_awPmtPid[i]) return Pmt(r, p, *r.m_aptPmt[i]);
    }
    return Payload(r, p);
}

}  // namespace

// Any failed allocation returns null, and the unique_ptr frees what was already made.
std::unique_ptr<TTsRead> TsReadOpen(void* pContext, TTspsFrameCallBack pfnFrame) {
    std::unique_ptr<TTsRead> r(new (std::nothrow) TTsRead());
    if (!r) return nullptr;
    r->m_ptFrame.reset(new (std::nothrow) FRAMEHDR());
    if (!r->m_ptFrame) return nullptr;
    for (auto& pmt : r->m_aptPmt) {
        pmt.reset(new (std::nothrow) TTsPmt());
        if (!pmt) return nullptr;
    }
    for (auto& slot : r->m_atSlot) {
        slot.m_pbyBuf = AllocBytes(TS_SLOT_BUF);
        slot.m_ptPesInfo.reset(new (std::nothrow) TPesInfo());
        if (!slot.m_pbyBuf || !slot.m_ptPesInfo) return nullptr;
    }
    r->m_pFrameContext = pContext;
    r->m_pfnFrame = pfnFrame;
    return r;
}

u16 TsReadInputStream(TTsRead* ptRead, const u8* pbyData, u32 dwLen) {
    // Each call must pass exactly one 188-byte block.
    if (!ptRead || !pbyData || dwLen != TS_PACKET) return TSPS_ERR_TS_INPUT;
    TTsRead& r = *ptRead;
    // Resync finds the first 0x47 followed by 0x00 and keeps the bytes from there as the start of
    // the next packet; this input yields no packet. For example, a match at 40 carries 148 bytes,
    // and no match carries all 188.
    if (r.m_bResync) {
        u32 k = TS_PACKET;
        for (u32 i = 0; i + 1 < TS_PACKET; ++i)
            if (pbyData[i] == 0x47 && pbyData[i + 1] == 0x00) {
                k = i;
                break;
            }
        ZepPrintf(TRUE, FALSE, "[TsReadInputStream] offsize:%d\n", static_cast<int>(k));
        if (k == TS_PACKET) k = 0;
        std::memcpy(r.m_abyPacket, pbyData + k, TS_PACKET - k);
        r.m_dwCarry = TS_PACKET - k;
        r.m_bResync = 0;
        return TSPS_OK;
    }
    // Each later call completes the carried packet with the first 188−c input bytes and keeps the
    // last c for the next call. For example, c = 148 takes 40 bytes now.
    const u32 c = r.m_dwCarry;
    u8 packet[TS_PACKET];
    const u8* p = pbyData;
    if (c > 0) {
        std::memcpy(packet, r.m_abyPacket, c);
        std::memcpy(packet + c, pbyData, TS_PACKET - c);
        p = packet;
    }
    // A missing sync byte drops the carry, so the next input resyncs.
    if (p[0] != 0x47) {
        ZepPrintf(TRUE, FALSE, "%x, len:%d \n", p[0], static_cast<int>(c));
        r.m_bResync = 1;
        r.m_dwCarry = 0;
        return TSPS_ERR_TS_SYNC;
    }
    const u16 result = Packet(r, p);
    // The carry is saved after the packet is handled, from the tail of this input.
    if (c > 0) std::memcpy(r.m_abyPacket, pbyData + TS_PACKET - c, c);
    return result;
}

}  // namespace tspsread
