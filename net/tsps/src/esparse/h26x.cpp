// The frame walk and the H.264 and H.265 header parsers.
#include <algorithm>

#include "esparse/esparseinternal.h"
#include "tsps/esparse.h"
#include "zep/zeplog.h"

namespace esparse {

// A value of 0 in any of the three fields means the frame has not yet shown it.
bool Complete(const TFrameParseInfo* p) { return p->m_bKeyFrame && p->m_wWidth && p->m_wHeight; }

// Begin is what lets one record gather a key flag from a slice and a size from an SPS arriving in
// separate units; the reset happens only when all three are already set.
bool Begin(const u8* pbyNalu, TFrameParseInfo* p, u32 dwLen) {
    if (!pbyNalu || !p || dwLen <= 1) return false;
    // One record serves consecutive frames: a finished result starts over.
    if (Complete(p)) {
        p->m_bKeyFrame = 0;
        p->m_wWidth = 0;
        p->m_wHeight = 0;
    }
    return true;
}

// Rejects cropping that leaves nothing, e.g. a width of 16 with 10 samples cropped from each side
// gives -4, and sizes a u16 cannot hold; either way the earlier size stays.
void SetSize(TFrameParseInfo* p, std::int64_t llWidth, std::int64_t llHeight) {
    if (llWidth <= 0 || llHeight <= 0 || llWidth > 0xFFFF || llHeight > 0xFFFF) return;
    p->m_wWidth = static_cast<u16>(llWidth);
    p->m_wHeight = static_cast<u16>(llHeight);
}

}  // namespace esparse

namespace {

using esparse::Begin;
using esparse::Complete;
using esparse::SetSize;

// Bytes of an H.264 unit read after emulation-prevention removal: enough for
// an SPS with both 8x8 scaling lists and for any slice header start.
constexpr u32 kH264Copy = 1024;

// Copies up to kH264Copy bytes of the unit without its emulation-prevention
// bytes, ending at a following start code. Returns the bytes written.
u32 Unescape(const u8* pbySrc, u32 dwLen, u8* pbyOut) {
    // Example: 00 00 03 01 is copied as 00 00 01, because the 03 after two zeros is dropped and
    // resets the zero count. An unescaped 00 00 00 or 00 00 01 ends the copy.
    u32 out = 0, zeros = 0;
    for (u32 i = 0; i < dwLen && out < kH264Copy; ++i) {
        const u8 b = pbySrc[i];
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        if (zeros >= 2 && b <= 0x01) break;
        zeros = b == 0 ? zeros + 1 : 0;
        pbyOut[out++] = b;
    }
    return out;
}

// Every coded slice type: the trailing, leading and sub-layer pictures
// (0-9) and the random access points (16-21: BLA, IDR_W_RADL, IDR_N_LP, CRA).
bool H265Slice(u32 dwType) { return dwType <= 9 || (dwType >= 16 && dwType <= 21); }

// H.264 profile_idc values whose SPS carries chroma format, bit depths and scaling matrices before
// log2_max_frame_num.
bool HighProfile(u32 dwProfile) {
    switch (dwProfile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Only advances the reader past one scaling list; the coefficients are not kept. Once a delta
// brings next to 0, the remaining entries carry no deltas and read nothing.
void ScalingList(TBitReader& br, u32 dwSize) {
    std::int64_t last = 8, next = 8;
    for (u32 j = 0; j < dwSize && !br.m_bOverrun; ++j) {
        if (next != 0) next = ((last + br.ReadSe()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// H.264 SPS from the byte after its NAL header. False when it fails or runs
// past its bytes.
bool H264Sps(TBitReader& br, TFrameParseInfo* p) {
    p->m_dwProfileIdc = br.Read(8);
    br.Skip(8);  // constraint_set0..2 flags and 5 more bits
    p->m_dwLevelIdc = br.Read(8);
    p->m_dwSpsId = br.ReadUe();
    p->m_dwChromaFormatIdc = 1;
    // For chroma_format_idc 3 the separate-colour-plane bit follows, then two bit depths and the
    // bypass flag; the matrix carries 8 lists, or 12 for 4:4:4, the first 6 of 16 entries and the
    // rest of 64.
    if (HighProfile(p->m_dwProfileIdc)) {
        p->m_dwChromaFormatIdc = br.ReadUe();
        if (p->m_dwChromaFormatIdc == 3) br.Skip(1);
        br.ReadUe();
        br.ReadUe();
        br.Skip(1);
        if (br.Read(1)) {
            const u32 lists = p->m_dwChromaFormatIdc == 3 ? 12 : 8;
            for (u32 i = 0; i < lists && !br.m_bOverrun; ++i)
                if (br.Read(1)) ScalingList(br, i < 6 ? 16 : 64);
        }
    }
    br.ReadUe();  // log2_max_frame_num_minus4
    // Type 0 carries one length; type 1 carries a flag, two offsets and a cycle of offsets, which
    // is capped at 255 so a broken count cannot spin; type 2 carries nothing more.
    const u32 pocType = br.ReadUe();
    if (pocType == 0) {
        br.ReadUe();
    } else if (pocType == 1) {
        br.Skip(1);
        br.ReadSe();
        br.ReadSe();
        const u32 cycle = br.ReadUe();
        if (cycle > 255) return false;
        for (u32 i = 0; i < cycle && !br.m_bOverrun; ++i) br.ReadSe();
    }
    br.ReadUe();  // max_num_ref_frames
    br.Skip(1);
    // Width in macroblocks and height in map units, both minus one; a map unit is two macroblock
    // rows when frame_mbs_only is 0.
    const u32 wMbs = br.ReadUe();
    const u32 hMaps = br.ReadUe();
    const u32 frameMbsOnly = br.Read(1);
    p->m_dwFrameMbsOnly = frameMbsOnly;
    if (!frameMbsOnly) br.Skip(1);
    br.Skip(1);
    u32 l = 0, r = 0, t = 0, b = 0;
    // Cropping offsets count two samples each in both formulas below.
    if (br.Read(1)) {
        l = br.ReadUe();
        r = br.ReadUe();
        t = br.ReadUe();
        b = br.ReadUe();
    }
    br.Skip(1);  // vui_parameters_present_flag
    // On overrun the size fields stay as they were, but profile, level and SPS id have already
    // been written.
    if (br.m_bOverrun) return false;
    // Example 1920x1080: wMbs 119 and hMaps 67 with frame_mbs_only 1 and bottom crop 4 give
    // 16*120=1920 and 16*68-2*4=1080.
    const std::int64_t w = 16 * (std::int64_t{wMbs} + 1) - 2 * (std::int64_t{l} + r);
    const std::int64_t h = 16 * (2 - std::int64_t{frameMbsOnly}) * (std::int64_t{hMaps} + 1) - 2 * (2 - std::int64_t{frameMbsOnly}) * (std::int64_t{t} + b);
    SetSize(p, w, h);
    return true;
}

// Walks the PPS only to see whether it is read whole; nothing is stored. More than 8 slice-group
// ids is refused.
bool H264Pps(TBitReader& br) {
    br.ReadUe();
    br.ReadUe();
    br.Skip(2);
    const u32 groups = br.ReadUe();
    if (groups > 8) return false;
    if (groups > 0) {
        const u32 mapType = br.ReadUe();
        if (mapType == 0) {
            for (u32 i = 0; i <= groups; ++i) br.ReadUe();
        } else if (mapType == 2) {
            for (u32 i = 0; i < groups; ++i) {
                br.ReadUe();
                br.ReadUe();
            }
        } else if (mapType >= 3 && mapType <= 5) {
            br.Skip(1);
            br.ReadUe();
        } else if (mapType == 6) {
            // Each group id takes just enough bits for groups+1 values: with groups 2, (1<<bits)
            // must reach 3, so bits is 2.
            const u32 units = br.ReadUe();
            u32 bits = 0;
            while ((1u << bits) < groups + 1) ++bits;
            for (u32 i = 0; i <= units && !br.m_bOverrun; ++i) br.Skip(bits);
        }
    }
    // Reference counts for both lists, then the weighted-prediction bit and 2-bit idc, three
    // signed QP values, and three closing flags.
    br.ReadUe();
    br.ReadUe();
    br.Skip(3);
    br.ReadSe();
    br.ReadSe();
    br.ReadSe();
    br.Skip(3);
    return !br.m_bOverrun;
}

// One H.264 unit (type already known) from the byte after its header: true
// when its header was read whole.
bool H264Unit(u32 dwType, const u8* pbyPayload, u32 dwLen, TFrameParseInfo* p) {
    // The unit is unescaped into a stack buffer first, so reads never go past the caller's bytes
    // nor past 1024.
    u8 buf[kH264Copy];
    TBitReader br;
    br.Init(buf, Unescape(pbyPayload, dwLen, buf));
    bool whole = true;
    if (dwType == 1 || dwType == 5) {
        br.ReadUe();
        const u32 sliceType = br.ReadUe();
        whole = !br.m_bOverrun;
        if (whole && (sliceType == 2 || sliceType == 7)) p->m_bKeyFrame = 1;
    } else if (dwType == 7) {
        whole = H264Sps(br, p);
    } else if (dwType == 8) {
        whole = H264Pps(br);
    }
    // The H.264 media type is written for any unit except an SPS or PPS that failed to parse.
    if (whole || (dwType != 7 && dwType != 8)) p->m_byMediaType = 106;
    return whole;
}

}  // namespace

// Returns 1 only when the record is complete (key flag, width and height), which may take several
// calls over the units of a frame.
int ParseH264(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen) {
    if (!Begin(pbyNalu, ptInfo, dwLen)) return 0;
    u32 type = pbyNalu[0] & 0x1F;
    const u8* payload = pbyNalu + 1;
    u32 n = dwLen - 1;
    // A fragmentation unit (type 28) is read only from its start fragment, whose header byte
    // carries the real type; later fragments return 0 without touching the record.
    if (type == 28) {
        if (dwLen < 3 || !(pbyNalu[1] & 0x80)) return 0;
        type = pbyNalu[1] & 0x1F;
        payload = pbyNalu + 2;
        n = dwLen - 2;
    } else if (type == 24) {
        // Each aggregated unit must lie inside the packet.
        u32 pos = 1;
        // pos+2 <= dwLen keeps the 16-bit size inside the packet; a zero size or one past the end
        // ends the walk. Only the SPS and PPS inside are read, so a slice in the aggregate never
        // sets the key flag.
        while (pos + 2 <= dwLen) {
            const u32 size = (u32{pbyNalu[pos]} << 8) | pbyNalu[pos + 1];
            pos += 2;
            if (size == 0 || size > dwLen - pos) break;
            const u32 t = pbyNalu[pos] & 0x1F;
            if (t == 7 || t == 8) H264Unit(t, pbyNalu + pos + 1, size - 1, ptInfo);
            pos += size;
        }
        return Complete(ptInfo) ? 1 : 0;
    }
    H264Unit(type, payload, n, ptInfo);
    return Complete(ptInfo) ? 1 : 0;
}

// Unlike ParseH264, returns whether the header was read whole, not whether the record is complete,
// and does not run the reset in Begin.
int ParseH264Unit(u32 dwType, const u8* pbyPayload, u32 dwLen, TFrameParseInfo* ptInfo) {
    if (!pbyPayload || !ptInfo) return 0;
    return H264Unit(dwType, pbyPayload, dwLen, ptInfo) ? 1 : 0;
}

int ParseH265(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen) {
    if (!Begin(pbyNalu, ptInfo, dwLen)) {
        ZepPrintf(TRUE, FALSE, "[ParseH265] nalu length too small\n");
        return 0;
    }
    TFrameParseInfo* p = ptInfo;
    // The H.265 header is two bytes with the type in bits 1-6 of the first; type 49 is a
    // fragmentation unit, read only from its start fragment.
    u32 type = (pbyNalu[0] >> 1) & 0x3F;
    const u8* payload = pbyNalu + 2;
    u32 n = dwLen - 2;
    if (type == 49) {
        if (dwLen < 4 || !(pbyNalu[2] & 0x80)) return 0;
        type = pbyNalu[2] & 0x3F;
        payload = pbyNalu + 3;
        n = dwLen - 3;
    }
    TNaluHeadCopy copy;
    NaluHeadCopy(n, &copy, payload);
    TBitReader& br = copy.m_tReader;
    // The media type is set before parsing, even for units that fail.
    p->m_byMediaType = 111;
    if (H265Slice(type)) {
        // A slice cannot be read before an SPS has given the coding-tree size; until then only the
        // existing record is judged.
        if (p->m_dwCtbSizeY == 0) return Complete(p) ? 1 : 0;
        const u32 first = br.Read(1);
        // Types 16-23 carry one more flag before the PPS id. A slice that is not first carries its
        // address in enough bits to number every coding tree: 1920x1080 with size 64 gives
        // 30*17=510 trees, so 9 bits.
        if (type >= 16 && type <= 23) br.Skip(1);
        br.ReadUe();
        if (!first) {
            const u64 ctb = p->m_dwCtbSizeY;
            const u64 ctbs = ((p->m_wWidth + ctb - 1) / ctb) * ((p->m_wHeight + ctb - 1) / ctb);
            u32 bits = 0;
            while (bits < 32 && (u64{1} << bits) < ctbs) ++bits;
            br.Skip(bits);
        }
        const u32 sliceType = br.ReadUe();
        if (!br.m_bOverrun && sliceType == 2) p->m_bKeyFrame = 1;
    } else if (type == 33) {
        // VPS id, sub-layer count and nesting flag, then the general profile, tier, compatibility
        // flags, constraint bits and level: 8+32+48+8 bits.
        br.Skip(4);
        const u32 maxSub = br.Read(3);
        br.Skip(1);
        br.Skip(8 + 32 + 48 + 8);
        u32 profilePresent[8] = {}, levelPresent[8] = {};
        for (u32 i = 0; i < maxSub; ++i) {
            profilePresent[i] = br.Read(1);
            levelPresent[i] = br.Read(1);
        }
        // With any sub-layers, the per-layer present flags are padded out to 8 pairs; present
        // profiles take 88 bits and present levels 8.
        if (maxSub > 0)
            for (u32 i = maxSub; i < 8; ++i) br.Skip(2);
        for (u32 i = 0; i < maxSub; ++i) {
            if (profilePresent[i]) br.Skip(88);
            if (levelPresent[i]) br.Skip(8);
        }
        const u32 spsId = br.ReadUe();
        br.ReadUe();  // chroma_format_idc
        // Luma width and height, then the conformance window, whose offsets count two samples
        // each: 1920x1088 with bottom offset 4 gives 1920x1080.
        const u32 w = br.ReadUe();
        const u32 h = br.ReadUe();
        u32 l = 0, r = 0, t = 0, b = 0;
        if (br.Read(1)) {
            l = br.ReadUe();
            r = br.ReadUe();
            t = br.ReadUe();
            b = br.ReadUe();
        }
        // An SPS cut short leaves the size, coding-tree size and SPS id as they were.
        if (br.m_bOverrun) return Complete(p) ? 1 : 0;
        SetSize(p, std::int64_t{w} - 2 * (std::int64_t{l} + r), std::int64_t{h} - 2 * (std::int64_t{t} + b));
        // Two bit depths and the POC length, then ordering info for every sub-layer or only the
        // last one, then the two coding-block sizes.
        br.ReadUe();
        br.ReadUe();
        br.ReadUe();
        const u32 ordering = br.Read(1);
        for (u32 i = ordering ? 0 : maxSub; i <= maxSub; ++i) {
            br.ReadUe();
            br.ReadUe();
            br.ReadUe();
        }
        const u32 minCb = br.ReadUe();
        const u32 diff = br.ReadUe();
        // The coding-tree size is 1 << (minCb+diff+3): minCb 0 and diff 3 give 64. The sum is kept
        // below 16 so the shift stays in range.
        if (!br.m_bOverrun && minCb + diff + 3 < 16) {
            p->m_dwCtbSizeY = 1u << (minCb + diff + 3);
            p->m_dwH265SpsId = spsId;
        }
    }
    return Complete(p) ? 1 : 0;
}

// Walks an Annex B frame start code by start code, handing each unit to the parser of its media
// type (106, 111, 107; others are skipped) until the first slice. Returns 1 for any checked input;
// completeness is read from the record afterward.
int ParseFrame(u8 byMediaType, const u8* pbyFrame, u32 dwLen, TFrameParseInfo* ptInfo) {
    if (!pbyFrame || !ptInfo || dwLen <= 4) return 0;
    auto isSlice = [byMediaType](u8 b) {
        switch (byMediaType) {
        case 106: return (b & 0x1F) == 1 || (b & 0x1F) == 5;
        case 111: return H265Slice((b >> 1) & 0x3F);
        case 107: return ((b >> 2) & 0x0F) == 1 || ((b >> 2) & 0x0F) == 2;
        default: return false;
        }
    };
    auto hand = [&](const u8* pbyUnit, u32 dwUnit) {
        if (dwUnit == 0) return;
        switch (byMediaType) {
        case 106: ParseH264(pbyUnit, ptInfo, dwUnit); break;
        case 111: ParseH265(pbyUnit, ptInfo, dwUnit); break;
        case 107:
            // The top bit of the SVAC header byte chooses the second header form.
            if (pbyUnit[0] & 0x80) ParseSvac2(pbyUnit, ptInfo, dwUnit);
            else ParseSvac(pbyUnit, ptInfo, dwUnit);
            break;
        default: break;
        }
    };
    // The next 00 00 01 at or after i; dwLen when none.
    auto next = [&](u32 i) {
        // When byte i+2 is above 1, no start code can begin at i, i+1 or i+2, so three bytes are
        // skipped at once.
        while (i + 2 < dwLen) {
            if (pbyFrame[i + 2] > 1) {
                i += 3;
            } else if (pbyFrame[i] == 0 && pbyFrame[i + 1] == 0 && pbyFrame[i + 2] == 1) {
                return i;
            } else {
                ++i;
            }
        }
        return dwLen;
    };
    u32 sc = next(0);
    while (sc < dwLen) {
        const u32 cur = sc + 3;
        if (cur >= dwLen) break;
        // A slice is handed the rest of the frame; the parsers stop at the next start code
        // themselves, and nothing after the first slice is read.
        if (isSlice(pbyFrame[cur])) {
            hand(pbyFrame + cur, dwLen - cur);
            break;
        }
        sc = next(cur);
        u32 end = sc;
        // The zero of a four-byte start code belongs to the next unit.
        if (end < dwLen && end > cur && pbyFrame[end - 1] == 0) --end;
        hand(pbyFrame + cur, end - cur);
    }
    return 1;
}
