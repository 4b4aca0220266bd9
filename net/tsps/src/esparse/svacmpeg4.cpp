// The SVAC header parsers (both header forms) and the MPEG-4 visual header
// parser.
#include "esparse/esparseinternal.h"
#include <cstdint>

#include "tsps/esparse.h"

namespace {

using esparse::Begin;
using esparse::Complete;

// Type and payload of an SVAC unit; false for an extended header without its
// top bit.
bool SvacHead(const u8* pbyNalu, u32 dwLen, u32* pdwType, TNaluHeadCopy* ptCopy) {
    // The type sits in bits 2-5 of the first byte; type 14 is an extended header whose second
    // byte, which must have its top bit set, holds the real type. Begin has already ensured at
    // least 2 bytes.
    u32 type = (pbyNalu[0] >> 2) & 0x0F;
    const u8* payload = pbyNalu + 1;
    u32 n = dwLen - 1;
    if (type == 14) {
        if (!(pbyNalu[1] & 0x80)) return false;
        type = (pbyNalu[1] >> 2) & 0x0F;
        payload = pbyNalu + 2;
        n = dwLen - 2;
    }
    *pdwType = type;
    NaluHeadCopy(n, ptCopy, payload);
    return true;
}

// The start both header forms share: the unit's type and a reader over its
// payload; false when there is nothing to read.
bool SvacStart(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen, u32* pdwType, TNaluHeadCopy* ptCopy) {
    // SVAC media type 107 is written only once the header is accepted.
    if (!Begin(pbyNalu, ptInfo, dwLen) || !SvacHead(pbyNalu, dwLen, pdwType, ptCopy)) return false;
    ptInfo->m_byMediaType = 107;
    return true;
}

}  // namespace

// Slices read the field-frame flag left by an earlier sequence header, since one bit is present
// only when it is 0; slice type 2 marks a key frame.
int ParseSvac(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen) {
    u32 type = 0;
    TNaluHeadCopy copy;
    if (!SvacStart(pbyNalu, ptInfo, dwLen, &type, &copy)) return 0;
    TBitReader& br = copy.m_tReader;
    if (type == 2) {
        br.ReadUe();
        br.Skip(8);
        br.ReadUe();
        if (ptInfo->m_byFieldFrame == 0 && br.Read(1)) br.Skip(1);
        br.ReadUe();
        if (br.ReadUe() == 2 && !br.m_bOverrun) ptInfo->m_bKeyFrame = 1;
    } else if (type == 7) {
        // The size is stored in macroblocks minus one. Example: w 21 and h 17 give 352x288 with
        // the field flag 1, and a height of 576 with it 0.
        br.Skip(16);
        br.ReadUe();
        br.Skip(2);
        br.ReadUe();
        br.ReadUe();
        const u32 w = br.ReadUe();
        const u32 h = br.ReadUe();
        const u32 f = br.Read(1);
        br.Skip(3);
        if (!br.m_bOverrun) {
            ptInfo->m_byFieldFrame = static_cast<u8>(f);
            esparse::SetSize(ptInfo, 16 * (std::int64_t{w} + 1), 16 * (2 - std::int64_t{f}) * (std::int64_t{h} + 1));
        }
    }
    return Complete(ptInfo) ? 1 : 0;
}

// In this form any unit of type 2 marks the frame key without reading its header. The sequence
// header holds width and height minus one in 16 bits each, so 1919 and 1079 give 1920x1080.
int ParseSvac2(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen) {
    u32 type = 0;
    TNaluHeadCopy copy;
    if (!SvacStart(pbyNalu, ptInfo, dwLen, &type, &copy)) return 0;
    TBitReader& br = copy.m_tReader;
    if (type == 2) {
        ptInfo->m_bKeyFrame = 1;
    } else if (type == 7) {
        br.Skip(17);
        const u32 w = br.Read(16);
        const u32 h = br.Read(16);
        if (!br.m_bOverrun) esparse::SetSize(ptInfo, std::int64_t{w} + 1, std::int64_t{h} + 1);
    }
    return Complete(ptInfo) ? 1 : 0;
}

namespace {

// The VOL header after its start code. False when the parse ends there.
bool Mpeg4Vol(TBitReader& br, TFrameParseInfo* p) {
    // Reads as far as the layer size. Only the object types 0, 1, 16 and 17 and rectangular shape
    // go on; the optional layer id, extended aspect ratio and VBV fields are skipped by their
    // fixed bit counts.
    br.Skip(1);
    const u32 objType = br.Read(8);
    if (objType != 0 && objType != 1 && objType != 16 && objType != 17) return false;
    if (br.Read(1)) br.Skip(7);
    if (br.Read(4) == 15) br.Skip(16);
    if (br.Read(1)) {
        br.Skip(3);
        if (br.Read(1)) br.Skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    if (br.Read(2) != 0) return false;  // only rectangular layers
    br.Skip(1);
    const u32 res = br.Read(16);
    br.Skip(1);
    // A fixed VOP rate adds an increment of just enough bits for the time resolution, at least 1:
    // a resolution of 30 takes 5 bits, since 32 is the first power reaching it.
    if (br.Read(1)) {
        u32 bits = 1;
        while (bits < 16 && (1u << bits) < res) ++bits;
        br.Skip(bits);
    }
    br.Skip(1);
    const u32 w = br.Read(13);
    br.Skip(1);
    const u32 h = br.Read(13);
    br.Skip(1);
    // A zero size, or one cut short, leaves the record as it was.
    if (br.m_bOverrun || w == 0 || h == 0) return false;
    p->m_wWidth = static_cast<u16>(w);
    p->m_wHeight = static_cast<u16>(h);
    return true;
}

}  // namespace

// Scans for 00 00 01 xx words. A layer header sets the size, a VOP header sets the key flag and
// ends the scan. Because the key flag is cleared first, a frame without a VOP reports no key
// frame.
int ParseMpeg4Header(u32 dwLen, const u8* pbyFrame, TFrameParseInfo* ptInfo) {
    if (!pbyFrame || !ptInfo) return 0;
    ptInfo->m_bKeyFrame = 0;
    u32 pos = 0;
    while (pos < dwLen) {
        // Four or fewer trailing bytes end the scan with 0, even after a layer header was read.
        if (dwLen - pos < 4) return 0;  // the next word runs past the frame
        const u32 w = (u32{pbyFrame[pos]} << 24) | (u32{pbyFrame[pos + 1]} << 16) | (u32{pbyFrame[pos + 2]} << 8) |
                      pbyFrame[pos + 3];
        if (w >= 0x120 && w <= 0x12F) {
            TBitReader br;
            br.Init(pbyFrame + pos + 4, dwLen - pos - 4);
            // A layer header refused for its type or shape returns 1 with no size; one cut short
            // returns 0.
            if (!Mpeg4Vol(br, ptInfo)) return br.m_bOverrun ? 0 : 1;
            // Advances past the bytes the reader used, counting a partly read byte as whole.
            pos += 4 + br.m_dwPos + (br.m_dwBitsLeft < 8 ? 1 : 0);
        } else if (w == 0x1B6) {
            TBitReader br;
            br.Init(pbyFrame + pos + 4, dwLen - pos - 4);
            const u32 codingType = br.Read(2);
            if (br.m_bOverrun) return 0;
            // VOP coding type 0 is an I-VOP.
            ptInfo->m_bKeyFrame = codingType == 0 ? 1 : 0;
            return 1;
        } else if (w >= 0x100 && w <= 0x1FF) {
            // Any other start code is skipped whole; other bytes one at a time.
            pos += 4;
        } else {
            ++pos;
        }
    }
    return 1;
}
