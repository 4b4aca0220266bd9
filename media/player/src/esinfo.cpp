#include "nexoplay/esinfo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Reads bits most significant first from one unit of the working copy. Reads
// past the unit's end yield zero bits and never touch memory beyond it.
class TBitReader {
public:
    TBitReader(const u8* pby, size_t nLen) : m_pby(pby), m_nBits(nLen * 8) {}

    // The next n bits (1..32) as an unsigned number.
    u32 u(int n) {
        u32 v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    void Skip(size_t n) { m_nPos += n; }
    // Exp-Golomb code; more than 31 leading zeros marks the reader failed.
    u32 ue() {
        int z = 0;
        while (Bit() == 0) {
            if (++z > 31) {
                m_bFailed = true;
                return 0;
            }
        }
        return z == 0 ? 0 : static_cast<u32>((u64{1} << z) - 1 + u(z));
    }
    std::int64_t se() {
        const u32 k = ue();
        return (k & 1) ? (std::int64_t{k} + 1) / 2 : -(std::int64_t{k} / 2);
    }
    bool Failed() const { return m_bFailed; }

private:
    u32 Bit() {
        const size_t n = m_nPos++;
        if (n >= m_nBits) return 0;
        return (m_pby[n / 8] >> (7 - n % 8)) & 1u;
    }

    const u8* m_pby;
    size_t m_nBits;
    size_t m_nPos = 0;
    bool m_bFailed = false;
};

struct TScanState {
    bool bSps = false;
    bool bPps = false;
};

// Raw bytes of a slice unit that hold every field read of its header (at
// most seven Exp-Golomb codes of 63 bits, with emulation prevention).
constexpr size_t kHeaderBytes = 96;

// Index of the next 00 00 01 at or after nPos, nLen when none. A raw
// 00 00 01 is a start code exactly where the byte-wise scan with emulation
// removal would stop: 00 00 03 01 has a 03 between.
size_t NextStartCode(const u8* pby, size_t nPos, size_t nLen) {
    while (nPos + 2 < nLen) {
        const void* q = std::memchr(pby + nPos + 2, 0x01, nLen - nPos - 2);
        if (q == nullptr) return nLen;
        const size_t k = static_cast<size_t>(static_cast<const u8*>(q) - pby);
        if (pby[k - 1] == 0 && pby[k - 2] == 0) return k - 2;
        nPos = k - 1;
    }
    return nLen;
}

// Copies n raw bytes of a unit to pbyDst without the 0x03 that follows two
// zeros (the zero count starts afresh after it); the bytes written.
size_t Unescape(const u8* pbySrc, size_t n, u8* pbyDst) {
    size_t w = 0;
    int nZeros = 0;
    for (size_t i = 0; i < n; ++i) {
        const u8 b = pbySrc[i];
        if (nZeros >= 2 && b == 0x03) {
            nZeros = 0;
            continue;
        }
        pbyDst[w++] = b;
        nZeros = b == 0 ? nZeros + 1 : 0;
    }
    return w;
}

// Walks the units of the first nScan bytes of a frame and hands each to
// onUnit (which answers false to refuse the frame) through a bit reader over
// a working copy without emulation prevention: the whole unit when
// isParamSet says so, else the first kHeaderBytes. 0, or -1 for a null
// pointer, an empty frame, no start code in front, no memory or a refused
// unit. Clears the key flag.
template <class IsParamSet, class OnUnit>
int ParseFrame(const u8* pbyFrame, u32 dwLen, i32* pnResult, size_t nScan, IsParamSet&& isParamSet,
               OnUnit&& onUnit) {
    if (pbyFrame == nullptr || pnResult == nullptr || dwLen == 0) return -1;
    pnResult[0] = 0;
    size_t i = 0;
    while (i < nScan && pbyFrame[i] == 0) ++i;
    if (i >= nScan || pbyFrame[i] != 0x01 || i < 2) return -1;
    std::unique_ptr<u8[]> work;
    size_t nWork = 0;
    size_t r = i + 1;  // first byte after the start code
    while (r < nScan) {
        const size_t nNext = NextStartCode(pbyFrame, r, nScan);
        const size_t nUnit = nNext - r;
        const bool bWhole = nUnit > 0 && isParamSet(pbyFrame[r]);
        const size_t nTake = bWhole ? nUnit : std::min(nUnit, kHeaderBytes);
        if (nTake > nWork || !work) {
            nWork = std::max(nTake, kHeaderBytes);
            work.reset(new (std::nothrow) u8[nWork]);
            if (!work) return -1;
        }
        TBitReader br(work.get(), Unescape(pbyFrame + r, nTake, work.get()));
        if (!onUnit(br)) return -1;
        r = nNext + 3;
    }
    return 0;
}

i32 I16(u64 v) { return static_cast<std::int16_t>(static_cast<u16>(v)); }

// H.264 sequence parameter set after its unit header; false refuses it.
bool H264Sps(TBitReader& br, i32* pnResult) {
    const u32 dwProfile = br.u(24) >> 16;
    if (dwProfile != 66 && dwProfile != 77 && dwProfile != 100 && dwProfile != 110 && dwProfile != 122) return false;
    if (br.ue() > 31) return false;
    if (dwProfile >= 100) {
        if (br.ue() > 2) return false;  // chroma_format_idc
        br.ue();                         // bit depths
        br.ue();
        br.u(1);
        if (br.u(1)) {
            for (int i = 0; i < 8; ++i) {
                if (!br.u(1)) continue;
                const int nSize = i < 6 ? 16 : 64;
                std::int64_t nLast = 8, nNext = 8;
                for (int j = 0; j < nSize && !br.Failed(); ++j) {
                    if (nNext != 0) nNext = ((nLast + br.se() + 256) % 256 + 256) % 256;
                    if (nNext != 0) nLast = nNext;
                }
            }
        }
    }
    if (br.ue() > 12) return false;  // log2_max_frame_num_minus4
    const u32 dwPocType = br.ue();
    if (dwPocType > 2) return false;
    if (dwPocType == 0) {
        if (br.ue() > 12) return false;
    } else if (dwPocType == 1) {
        br.u(1);
        br.ue();
        br.ue();
        const u32 dwCycle = br.ue();
        if (dwCycle > 256) return false;
        for (u32 i = 0; i < dwCycle; ++i) br.ue();
    }
    br.ue();  // max_num_ref_frames
    br.u(1);
    const u64 qwW = (u64{br.ue()} + 1) * 16;
    const u64 qwMapH = br.ue();
    const u32 dwFrameMbsOnly = br.u(1);
    const u64 qwH = (2 - dwFrameMbsOnly) * (qwMapH + 1) * 16;
    if (!dwFrameMbsOnly) br.u(1);
    br.u(1);
    i32 nWidth = I16(qwW), nHeight = I16(qwH);
    if (br.u(1)) {
        const u64 l = br.ue(), r = br.ue(), t = br.ue(), b = br.ue();
        const u64 qwUnitY = 2 * (2 - dwFrameMbsOnly);
        nWidth = nWidth - I16(2 * l) - I16(2 * r);
        nHeight = nHeight - I16(qwUnitY * t) - I16(qwUnitY * b);
    }
    if (br.Failed()) return false;
    pnResult[1] = nWidth;
    pnResult[2] = nHeight;
    return true;
}

// H.265 sequence parameter set after its unit header; false refuses it.
bool H265Sps(TBitReader& br, i32* pnResult) {
    br.u(4);
    const u32 dwMaxSub = br.u(3);
    if (dwMaxSub > 6) return false;
    if (br.u(1) == 0 && dwMaxSub == 0) return false;
    br.Skip(96);
    bool abProfile[8] = {}, abLevel[8] = {};
    for (u32 i = 0; i < dwMaxSub; ++i) {
        abProfile[i] = br.u(1) != 0;
        abLevel[i] = br.u(1) != 0;
    }
    if (dwMaxSub > 0) br.Skip(2 * (8 - dwMaxSub));
    for (u32 i = 0; i < dwMaxSub; ++i) {
        if (abProfile[i]) br.Skip(88);
        if (abLevel[i]) br.Skip(8);
    }
    if (br.ue() > 15) return false;
    if (br.ue() != 1) return false;  // only 4:2:0
    u32 dwWidth = br.ue(), dwHeight = br.ue();
    if (br.u(1)) {
        const u32 l = br.ue(), r = br.ue(), t = br.ue(), b = br.ue();
        dwWidth -= 2 * (l + r);
        dwHeight -= 2 * (t + b);
    }
    if (br.Failed()) return false;
    pnResult[1] = static_cast<i32>(dwWidth);
    pnResult[2] = static_cast<i32>(dwHeight);
    return true;
}

// SVAC sequence header after its unit header; false refuses it.
bool SvacSps(TBitReader& br, i32* pnResult, u32* pdwFlagF) {
    const u32 dwProfile = br.u(16) >> 8;
    if (dwProfile != 0x11 && dwProfile != 0x22 && dwProfile != 0x33) return false;
    if (br.ue() >= 32) return false;
    if (br.u(2) != 1) return false;
    if (br.ue() != 0 || br.ue() != 0) return false;
    const u64 qwW = (u64{br.ue()} + 1) * 16;
    if (qwW > 1920) return false;
    const u64 qwH = (u64{br.ue()} + 1) * 16;
    if (qwH > 1088) return false;
    *pdwFlagF = br.u(1);
    br.u(3);
    if (br.Failed()) return false;
    pnResult[1] = I16(qwW);
    pnResult[2] = I16(qwH);
    return true;
}

}  // namespace

int GetH264Info(const u8* pbyFrame, u32 dwLen, i32 anResult[3]) {
    TScanState st;
    return ParseFrame(pbyFrame, dwLen, anResult, dwLen, [](u8 b) { return (b & 0x1F) == 7; }, [&](TBitReader& br) {
        const u32 dwType = br.u(8) & 0x1F;
        if (dwType == 5) {
            anResult[0] = 1;
        } else if (dwType == 1 && st.bSps && st.bPps) {
            br.ue();
            u32 dwSliceType = br.ue();
            if (dwSliceType > 4) dwSliceType -= 5;
            if (dwSliceType == 2 && !br.Failed()) anResult[0] = 1;
        } else if (dwType == 7) {
            if (!H264Sps(br, anResult)) return false;
            st.bSps = true;
        } else if (dwType == 8) {
            st.bPps = true;
        }
        return true;
    });
}

int GetH265Info(const u8* pbyFrame, u32 dwLen, i32 anResult[3]) {
    TScanState st;
    // The parameter sets of an access unit stand in its first 120 bytes.
    const size_t nCopy = std::min<u32>(dwLen, 120);
    return ParseFrame(pbyFrame, dwLen, anResult, nCopy, [](u8 b) { return ((b >> 1) & 0x3F) == 33; },
                      [&](TBitReader& br) {
        const u32 dwType = (br.u(16) >> 9) & 0x3F;
        const bool bSlice = dwType <= 1 || (dwType >= 19 && dwType <= 21);
        if (bSlice && st.bSps && st.bPps) {
            br.u(1);
            if (dwType >= 16 && dwType <= 23) br.u(1);
            br.ue();
            if (br.ue() == 2 && !br.Failed()) anResult[0] = 1;
        } else if (dwType == 33) {
            if (!H265Sps(br, anResult)) return false;
            st.bSps = true;
        } else if (dwType == 34) {
            st.bPps = true;
        }
        return true;
    });
}

int GetSvacInfo(const u8* pbyFrame, u32 dwLen, i32 anResult[3]) {
    TScanState st;
    u32 dwFlagF = 0;
    return ParseFrame(pbyFrame, dwLen, anResult, dwLen, [](u8 b) { return ((b >> 2) & 0x0F) == 7; },
                      [&](TBitReader& br) {
        const u32 dwHeader = br.u(8);
        const u32 dwType = (dwHeader >> 2) & 0x0F;
        if (dwType == 2) anResult[0] = 1;
        if ((dwType == 1 || dwType == 2) && st.bSps && st.bPps) {
            if (dwHeader & 1) br.u(8);
            if (br.ue() < 256) {
                br.u(8);
                if (dwType == 2) br.ue();
                if (dwFlagF == 0 && br.u(1)) br.u(1);
                br.ue();
                const u32 s = br.ue();
                if ((s == 2 || s == 5) && !br.Failed()) anResult[0] = 1;
            }
        } else if (dwType == 7) {
            if (!SvacSps(br, anResult, &dwFlagF)) return false;
            st.bSps = true;
        } else if (dwType == 8) {
            st.bPps = true;
        }
        return true;
    });
}
