// Video header parsers of the RTP receiver. The H.264, H.265 and SVAC NAL
// syntax is that of the elementary-stream parsers of the TS/PS library; the
// receiver keeps its own records and adds the packet-level forms (FU-A,
// STAP-A, H.265 fragmentation units). The MPEG-2 parser follows ISO/IEC
// 13818-2 from the sequence header to the first picture header.
#include "medianet/rtpvidhead.h"

#include "medianet/netlog.h"

namespace {

// One H.264 unit of a packet: the record's key flag, size and validity.
void H264Unit(u32 dwType, const u8* pbyPayload, u32 dwLen, TRcvH264Head* h) {
    TFrameParseInfo& info = h->m_tInfo;
    // ParseH264Unit reports a key slice through the record's flag; it is cleared first and
    // restored at the end, so the result reaches only h->m_bKeyFrame.
    const u32 keyBefore = info.m_bKeyFrame;
    info.m_bKeyFrame = 0;
    // This snapshot is taken after the clear, so restoring it after a broken SPS undoes whatever
    // the parse changed while keeping the flag cleared.
    const TFrameParseInfo before = info;
    const bool whole = ParseH264Unit(dwType, pbyPayload, dwLen, &info) == 1;
    if (dwType == 1 || dwType == 5) {
        if (info.m_bKeyFrame) h->m_bKeyFrame = TRUE;
    } else if (dwType == 7) {
        if (whole) {
            // m_bPackSps is cleared for each packet by RcvParseH264Head; m_bSpsSeen and
            // m_bValidSPS are not cleared here once a complete SPS arrives.
            h->m_bSpsSeen = h->m_bValidSPS = h->m_bPackSps = TRUE;
        } else {
            info = before;  // a broken SPS leaves the last size
        }
    } else if (dwType == 8 && whole) {
        h->m_bValidPPS = h->m_bPackPps = TRUE;
    }
    info.m_bKeyFrame = keyBefore;
}

// Bytes of the MPEG-2 input: the frame, zero bytes up to a multiple of 4,
// then sequence end codes for ever, so every search ends.
class CMpeg2Bits {
public:
    // m_padEnd rounds n up to a multiple of 4: n = 5 gives 8, so bytes 5 to 7 read as 0 and from
    // byte 8 on the bytes repeat 00 00 01 B7.
    CMpeg2Bits(const u8* p, u32 n) : m_p(p), m_n(n), m_padEnd((n + 3) / 4 * 4) {}
    u8 Byte(u64 i) const {
        if (i < m_n) return m_p[i];
        if (i < m_padEnd) return 0;
        static const u8 kEnd[4] = {0x00, 0x00, 0x01, 0xB7};
        // Past the padding the index cycles through kEnd, so wherever Skip leaves the cursor, an
        // end code lies within four bytes.
        return kEnd[(i - m_padEnd) % 4];
    }
    u32 Read(u32 bits) {
        u32 v = 0;
        for (u32 i = 0; i < bits; ++i) {
            const u8 b = Byte(m_bit >> 3);
            v = v << 1 | ((b >> (7 - (m_bit & 7))) & 1u);
            ++m_bit;
        }
        return v;
    }
    void Skip(u64 bits) { m_bit += bits; }
    // Aligns and moves to the next start code; its 32 bits, not consumed.
    u32 NextStartCode() {
        m_bit = (m_bit + 7) & ~u64{7};
        for (;;) {
            const u64 i = m_bit >> 3;
            // The cursor stays on the first 00, so callers Skip(32); bytes 00 00 01 B3 give 0x1B3.
            if (Byte(i) == 0 && Byte(i + 1) == 0 && Byte(i + 2) == 1) return 0x100u | Byte(i + 3);
            m_bit += 8;
        }
    }

private:
    const u8* m_p;
    u32 m_n;
    u64 m_padEnd;
    u64 m_bit = 0;
};

struct TMpeg2State {
    u32 hSize = 0, vSize = 0;
    bool seq = false;
    u32 progressiveSeq = 1;  // MPEG-1 streams carry no sequence extension
    u32 pictureStructure = 3, topFieldFirst = 0, repeatFirstField = 0;
    // Set for extensions whose length is not walked here (scalable mode 3, identifier 10);
    // ParseMpeg2Head then returns -1.
    bool fail = false;
};

// Extensions and user data after a header.
void Mpeg2Extensions(CMpeg2Bits& b, TMpeg2State& s) {
    // Consumes user data (0x1B2) and extension (0x1B5) start codes and returns at any other one,
    // with the cursor left on it for the caller.
    for (;;) {
        const u32 code = b.NextStartCode();
        if (code == 0x1B2) {
            // Only the start code is skipped; the next search walks over the user data bytes
            // themselves.
            b.Skip(32);
            continue;
        }
        if (code != 0x1B5) return;
        b.Skip(32);
        switch (b.Read(4)) {
        case 1:  // sequence extension
            b.Skip(8);
            s.progressiveSeq = b.Read(1);
            b.Skip(2);
            // The 2-bit extensions sit above the header's 12 bits: extension 1 with hSize 1920
            // gives 6016.
            s.hSize |= b.Read(2) << 12;
            s.vSize |= b.Read(2) << 12;
            b.Skip(12 + 1 + 8 + 1 + 2 + 5);
            break;
        case 2:  // sequence display extension
            b.Skip(3);
            if (b.Read(1)) b.Skip(24);
            b.Skip(14 + 1 + 14);
            break;
        case 3:  // quant matrix extension
            for (int i = 0; i < 4; ++i)
                if (b.Read(1)) b.Skip(64 * 8);
            break;
        case 4:
            b.Skip(1 + 8 + 1 + 7 + 1 + 20 + 1 + 22 + 1 + 22);
            break;
        case 5: {  // sequence scalable extension
            const u32 mode = b.Read(2);
            b.Skip(4);
            if (mode == 1) b.Skip(14 + 1 + 14 + 4 * 5);
            if (mode == 3) {
                s.fail = true;
                return;
            }
            break;
        }
        case 7: {  // picture display extension
            u32 n;
            // Frame centre offsets, 34 bits each, are counted from the last picture coding
            // extension: a progressive sequence with repeat_first_field and top_field_first set
            // has 3, so 102 bits.
            if (s.progressiveSeq)
                n = s.repeatFirstField ? (s.topFieldFirst ? 3 : 2) : 1;
            else
                n = s.pictureStructure != 3 ? 1 : (s.repeatFirstField ? 3 : 2);
            b.Skip(u64{n} * 34);
            break;
        }
        case 8:  // picture coding extension
            b.Skip(16 + 2);
            s.pictureStructure = b.Read(2);
            s.topFieldFirst = b.Read(1);
            b.Skip(4);  // frame_pred_frame_dct .. intra_vlc_format
            b.Skip(1);  // alternate_scan
            s.repeatFirstField = b.Read(1);
            b.Skip(2);  // chroma_420_type, progressive_frame
            if (b.Read(1)) b.Skip(1 + 3 + 1 + 7 + 8);
            break;
        case 9:
            b.Skip(10 + 1 + 15 + 1 + 15 + 2 + 2);
            break;
        case 10:
            s.fail = true;
            return;
        default:
            break;
        }
    }
}

}  // namespace

int RcvParseH264Head(const u8* p, u32 dwLen, TRcvH264Head* h) {
    // Returns 0 only for null pointers or fewer than 2 bytes, otherwise 1 whether or not a unit
    // was parsed.
    if (!p || !h || dwLen < 2) return 0;
    h->m_bKeyFrame = FALSE;
    h->m_bPackSps = h->m_bPackPps = FALSE;
    const u32 type = p[0] & 0x1F;
    // FU-A (28): only the start fragment (0x80 in the FU header) is parsed, typed by the FU
    // header, with data from byte 2.
    if (type == 28) {
        if (dwLen >= 3 && (p[1] & 0x80)) H264Unit(p[1] & 0x1F, p + 2, dwLen - 2, h);
    } else if (type == 24) {
        // STAP-A (24): each unit follows a 16-bit big-endian size. For 18 00 03 67 AA BB 00 02 68
        // CC a type 7 unit is parsed from byte 4 for 2 bytes, then pos 6 gives size 2 for a type 8
        // unit.
        for (u32 pos = 1; pos + 2 <= dwLen;) {
            const u32 size = u32{p[pos]} << 8 | p[pos + 1];
            pos += 2;
            // A zero or overlong size ends the walk; units before it are already applied.
            if (size == 0 || size > dwLen - pos) break;
            if (size >= 2) H264Unit(p[pos] & 0x1F, p + pos + 1, size - 1, h);
            pos += size;
        }
    } else {
        H264Unit(type, p + 1, dwLen - 1, h);
    }
    return 1;
}

int ParseH265Head(const u8* p, u32 dwLen, TRcvH265Head* h) {
    if (!p || !h || dwLen <= 1) {
        MedianetLevelLine(14, "[ParseH265Head] nalu length too small\n");
        return 0;
    }
    h->m_bKeyFrame = FALSE;
    u32 type = (p[0] >> 1) & 0x3F;
    // Type 49 is a fragmentation unit: packets under 4 bytes and non-start fragments return 1 with
    // the key cleared; start fragments take the type from byte 2.
    if (type == 49) {
        if (dwLen < 4 || !(p[2] & 0x80)) return 1;
        type = p[2] & 0x3F;
    }
    TFrameParseInfo& info = h->m_tInfo;
    info.m_bKeyFrame = 0;  // the record is never "complete": nothing is cleared
    ParseH265(p, &info, dwLen);
    if (info.m_bKeyFrame) h->m_bKeyFrame = TRUE;
    info.m_bKeyFrame = 0;
    if (type == 33) {
        if (info.m_dwCtbSizeY != 0 && info.m_wWidth != 0 && info.m_wHeight != 0) h->m_bSpsSeen = TRUE;
    } else if (type == 34) {
        // pps_pic_parameter_set_id and pps_seq_parameter_set_id must be readable.
        const u32 off = (((p[0] >> 1) & 0x3F) == 49) ? 3 : 2;
        // off passes the payload header, plus the FU header for a fragment; 64 and 16 are the
        // H.265 limits on PPS and SPS ids.
        if (dwLen > off) {
            TNaluHeadCopy c;
            NaluHeadCopy(dwLen - off, &c, p + off);
            const u32 id = c.m_tReader.ReadUe();
            const u32 sps = c.m_tReader.ReadUe();
            if (!c.m_tReader.m_bOverrun && id < 64 && sps < 16) h->m_bPpsSeen = TRUE;
        }
    }
    return 1;
}

int RcvParseSvacHead(u32 dwLen, const u8* p, TRcvSvacHead* h) {
    if (!p || !h || dwLen < 2) return 0;
    h->m_bKeyFrame = FALSE;
    u32 type = (p[0] >> 2) & 0x0F;
    // For type 14 the type is taken from bits 2 to 5 of the second byte when its top bit is set;
    // otherwise nothing is parsed.
    if (type == 14) {
        if (!(p[1] & 0x80)) return 1;
        type = (p[1] >> 2) & 0x0F;
    }
    TFrameParseInfo& info = h->m_tInfo;
    info.m_bKeyFrame = 0;
    ParseSvac(p, &info, dwLen);
    if (info.m_bKeyFrame) h->m_bKeyFrame = TRUE;
    info.m_bKeyFrame = 0;
    if (type == 7 && info.m_wWidth && info.m_wHeight) h->m_bSpsSeen = TRUE;
    if (type == 8) h->m_bPpsSeen = TRUE;
    return 1;
}

// Returns -1 for bad input, an unexpected start code or a failed extension, else 0; the sizes are
// written only after a sequence header with nonzero sizes.
int ParseMpeg2Head(u32 dwLen, const u8* pbyFrame, TMpeg2HeadInfo* ptInfo) {
    if (!pbyFrame || dwLen == 0 || !ptInfo) return -1;
    CMpeg2Bits b(pbyFrame, dwLen);
    TMpeg2State s;
    BOOL32 key = FALSE;
    for (;;) {
        const u32 code = b.NextStartCode();
        if (code == 0x1B3) {
            b.Skip(32);
            s.hSize = b.Read(12);
            s.vSize = b.Read(12);
            b.Skip(4 + 4 + 18 + 1 + 10 + 1);
            if (b.Read(1)) b.Skip(64 * 8);
            if (b.Read(1)) b.Skip(64 * 8);
            s.seq = true;
            Mpeg2Extensions(b, s);
        } else if (code == 0x1B8) {
            b.Skip(32);
            b.Skip(1 + 5 + 6 + 1 + 6 + 6 + 1 + 1);
            Mpeg2Extensions(b, s);
        } else if (code == 0x100) {
            // picture_start_code: temporal_reference, picture_coding_type and vbv_delay; P (2) and
            // B (3) pictures add 4 forward-vector bits, and B pictures add 4 more backward ones.
            b.Skip(32);
            b.Skip(10);
            const u32 type = b.Read(3);
            b.Skip(16);
            if (type == 2 || type == 3) b.Skip(4);
            if (type == 3) b.Skip(4);
            for (int i = 0; i < 256 && b.Read(1); ++i) b.Skip(8);
            Mpeg2Extensions(b, s);
            key = type == 1 ? TRUE : FALSE;
            break;
        } else if (code == 0x1B7) {
            break;
        } else {
            return -1;
        }
        if (s.fail) return -1;
    }
    if (s.fail) return -1;
    if (s.seq && s.hSize && s.vSize) {
        // Width rounds up to 16, and height to 16 if progressive, else to 32: 720x560 stays
        // 720x560 when progressive and becomes 720x576 when interlaced.
        const u32 w = (s.hSize + 15) / 16 * 16;
        const u32 hAlign = s.progressiveSeq ? 16 : 32;
        const u32 hgt = (s.vSize + hAlign - 1) / hAlign * hAlign;
        if (w <= 0xFFFF && hgt <= 0xFFFF) {
            ptInfo->m_wWidth = static_cast<u16>(w);
            ptInfo->m_wHeight = static_cast<u16>(hgt);
        }
    }
    ptInfo->m_bKeyFrame = key;
    return 0;
}
