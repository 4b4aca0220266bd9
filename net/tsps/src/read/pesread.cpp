// The PES packet reader both stream readers use, and the stream-type map.
#include "read/readinternal.h"

namespace {

// The 33-bit time stamp in its 3 + 15 + 15 bit groups of five bytes.
void TimeStamp(const u8* p, u32* pdwLow, u32* pdwHigh) {
    // The three groups sit in bits 1-3 of byte 0, bytes 1-2 and bytes 3-4, each followed by a
    // marker bit that is dropped. The high word therefore holds only bit 32, 0 or 1.
    const u64 v = (u64{(p[0] >> 1) & 7u} << 30) | (u64{p[1]} << 22) | (static_cast<u64>(p[2] >> 1) << 15) | (u64{p[3]} << 7) |
                  (p[4] >> 1);
    *pdwLow = static_cast<u32>(v);
    *pdwHigh = static_cast<u32>(v >> 32);
}

}  // namespace

// Checks run from the prefix outward: prefix, fixed length, stream id, header flags, time stamps,
// payload start. Fields are written as they are read, so a failing call can leave part of the
// record updated.
u16 PesRead(const u8* pbyData, u32 dwLen, TPesInfo* ptInfo) {
    if (!pbyData || !ptInfo || dwLen == 0) {
        TspsLog(TSPS_LOG_PES_READ, "PesRead fail: input error.");
        return TSPS_ERR_PES_INPUT;
    }
    if (dwLen < 3 || pbyData[0] != 0 || pbyData[1] != 0 || pbyData[2] != 1) {
        TspsLog(TSPS_LOG_PES_READ, "PesRead fail: cannot find 0x000001.");
        return TSPS_ERR_PES_PREFIX;
    }
    // The stream id and the length field must be there before they are read.
    if (dwLen < 6) {
        TspsLog(TSPS_LOG_PES_READ, "PesRead fail: u32PesLength:%lu  < PES_DATA_HEAD_LENGTH \n",
                static_cast<unsigned long>(dwLen));
        return TSPS_ERR_PES_INPUT;
    }
    // Packet, stream id and length are stored before the stream check, so the caller sees the id
    // even when it gets TSPS_ERR_STREAM.
    ptInfo->m_pbyPacket = pbyData;
    ptInfo->m_dwPacketLength = dwLen;
    ptInfo->m_byStreamId = pbyData[3];
    ptInfo->m_wPesPacketLength = static_cast<u16>((pbyData[4] << 8) | pbyData[5]);
    switch (ptInfo->m_byStreamId) {
    // These ids have no optional header; their payload is marked as starting at byte 6, yet the
    // packet is still refused.
    case 0xBC: case 0xBF: case 0xF0: case 0xF1: case 0xFF: case 0xBE:
        ptInfo->m_pbyPayload = pbyData + 6;
        ptInfo->m_dwEsLength = dwLen - 6;
        TspsLog(TSPS_LOG_PES_READ, ptInfo->m_byStreamId == 0xBE ? "PesRead fail: received a padding stream."
                                                                 : "PesRead fail: received an unknown stream.");
        return TSPS_ERR_STREAM;
    default:
        break;
    }
    // The fixed optional header (two flag bytes and the header length) takes bytes 6-8.
    if (dwLen < 9) {
        TspsLog(TSPS_LOG_PES_READ, "PesRead fail: u32PesLength:%lu  < u32PayloadStart:%lu \n",
                static_cast<unsigned long>(dwLen), 9ul);
        return TSPS_ERR_PES_INPUT;
    }
    const u8 b6 = pbyData[6], b7 = pbyData[7];
    if ((b6 >> 6) != 2) {
        TspsLog(TSPS_LOG_PES_READ, "PesRead fail: fix flag 0x02 wrong.");
        return TSPS_ERR_PES_MARKER;
    }
    ptInfo->m_byScrambling = (b6 >> 4) & 3;
    ptInfo->m_byPriority = (b6 >> 3) & 1;
    ptInfo->m_byDataAlignment = (b6 >> 2) & 1;
    ptInfo->m_byCopyright = (b6 >> 1) & 1;
    ptInfo->m_byOriginal = b6 & 1;
    ptInfo->m_byPtsDtsFlags = (b7 >> 6) & 3;
    ptInfo->m_byEscr = (b7 >> 5) & 1;
    ptInfo->m_byEsRate = (b7 >> 4) & 1;
    ptInfo->m_byTrickMode = (b7 >> 3) & 1;
    ptInfo->m_byAdditionalCopy = (b7 >> 2) & 1;
    ptInfo->m_byCrc = (b7 >> 1) & 1;
    ptInfo->m_byExtension = b7 & 1;
    ptInfo->m_byHeaderDataLength = pbyData[8];
    const u32 start = u32{ptInfo->m_byHeaderDataLength} + 9;
    const u8 flags = ptInfo->m_byPtsDtsFlags;
    // Flags value 1 reads no time stamps and leaves the earlier ones in the record.
    if (flags >= 2) {
        // The time stamps must lie inside the header and the input.
        const u32 need = flags == 2 ? 14 : 19;
        if (dwLen < need || start < need) {
            TspsLog(TSPS_LOG_PES_READ, "PesRead fail: u32PesLength:%lu  < u32PayloadStart:%lu \n",
                    static_cast<unsigned long>(dwLen), static_cast<unsigned long>(need));
            return TSPS_ERR_PES_INPUT;
        }
        // The nibble before the PTS repeats the flags: 0010 for PTS only, 0011 when a DTS follows.
        if ((pbyData[9] >> 4) != flags) {
            TspsLog(TSPS_LOG_PES_READ, "PesRead fail: incomfortable PTS_DTS_FLAG. input[%02X], parsed[%02X]",
                    pbyData[9] >> 4, flags);
            return flags == 2 ? TSPS_ERR_PES_PTS_FLAG : TSPS_ERR_PES_PTSDTS_FLAG;
        }
        TimeStamp(pbyData + 9, &ptInfo->m_dwPts, &ptInfo->m_dwPts32);
        if (flags == 3) {
            // The nibble before the DTS must be 0001.
            if ((pbyData[14] >> 4) != 1) {
                TspsLog(TSPS_LOG_PES_READ, "PesRead fail: fix bits in PTS 0x01 wrong.");
                return TSPS_ERR_PES_DTS_BITS;
            }
            TimeStamp(pbyData + 14, &ptInfo->m_dwDts, &ptInfo->m_dwDts32);
        } else {
            ptInfo->m_dwDts = ptInfo->m_dwPts;
            ptInfo->m_dwDts32 = ptInfo->m_dwPts32;
        }
        ptInfo->m_bTimeStamp = 1;
    }
    if (dwLen < start) {
        TspsLog(TSPS_LOG_PES_READ, "PesRead fail: u32PesLength:%lu  < u32PayloadStart:%lu \n",
                static_cast<unsigned long>(dwLen), static_cast<unsigned long>(start));
        return TSPS_ERR_PES_INPUT;
    }
    // The payload runs to the end of the input, whatever the PES length field says. Example: 200
    // bytes with header length 5 give a start of 14 and 186 payload bytes.
    ptInfo->m_dwEsLength = dwLen - start;
    ptInfo->m_pbyPayload = pbyData + start;
    return TSPS_OK;
}

// Maps an MPEG system stream type to the media type the frames carry, e.g. 0x1B to 106 as
// ParseH264 sets; 0x04 maps differently in the two builds, and unknown types give 255.
u8 TsPsPTCovertStream2Rtp(u8 byStreamType) {
    switch (byStreamType) {
#ifdef TSPS_PLAYER_BUILD
    case 0x04: return 95;
#else
    case 0x02: return 95;
    case 0x04: return 14;
    case 0x0F: case 0x11: return 102;
    case 0xB0: return 5;
    case 0xB1: return 117;
    case 0xB2: return 98;
#endif
    case 0x10: return 97;
    case 0x1B: return 106;
    case 0x24: case 0xA4: return 111;
    case 0x80: return 107;
    case 0x90: return 8;
    case 0x92: return 13;
    case 0x93: return 4;
    case 0x99: return 18;
    case 0x9B: return 20;
    default: return 255;
    }
}
