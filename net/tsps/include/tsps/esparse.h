#pragma once
// Elementary-stream header parsers: key-frame flag and picture size of one
// compressed video frame, read from its parameter sets and first slice
// header (H.264, H.265, SVAC) or its configuration and first picture header
// (MPEG-4 visual). They read only the first bytes of a frame and never fail
// loudly: a frame they cannot read gives no key flag and no size.
#include "zep/zeptypes.h"

// Reads bits most significant first from a byte range. Bits past the end read
// as 0 and mark the reader overrun; memory past the range is never touched.
struct TBitReader {
    const u8* m_pbyData = nullptr;
    u32 m_dwLen = 0;       // bytes in the range
    u32 m_dwPos = 0;       // current byte
    u32 m_dwBitsLeft = 8;  // unread bits of the current byte
    bool m_bOverrun = false;

    void Init(const u8* pbyData, u32 dwLen);
    u32 Read(u32 dwBits);  // 0..32 bits
    void Skip(u32 dwBits);
    u32 ReadUe();          // Exp-Golomb, leading zeros counted up to 32
    i32 ReadSe();
};

// A bit reader over the start of a NAL unit: at most 30 bytes copied, with the
// emulation-prevention bytes (03 after 00 00) left out and the copy ending at
// a following start code.
constexpr u32 NALU_HEAD_COPY = 30;
struct TNaluHeadCopy {
    TBitReader m_tReader;
    u8 m_abyArea[NALU_HEAD_COPY];
};
void NaluHeadCopy(u32 dwLen, TNaluHeadCopy* ptCopy, const u8* pbySrc);

// Picture information of one frame; the caller zeroes it before each frame.
struct TFrameParseInfo {
    u8 m_byMediaType;   // 106, 111 or 107 once a NAL unit of that codec was read
    u32 m_bKeyFrame;
    u16 m_wWidth;       // pixels after cropping
    u16 m_wHeight;
    // H.264 sequence values of the frame's SPS.
    u32 m_dwProfileIdc;
    u32 m_dwLevelIdc;
    u32 m_dwSpsId;
    u32 m_dwChromaFormatIdc;
    u32 m_dwFrameMbsOnly;
    // SVAC: field/frame value of the sequence header, read by its slice parser.
    u8 m_byFieldFrame;
    // H.265: CtbSizeY and id of the frame's last SPS (0: no SPS in this frame).
    u32 m_dwCtbSizeY;
    u32 m_dwH265SpsId;
};

// 1 when the record holds a key flag, a width and a height, all non-zero.
int ParseH264(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen);
// One H.264 unit of type dwType from the byte after its header, into the
// record as it stands (nothing cleared): 1 when the slice header, SPS or
// PPS was read whole.
int ParseH264Unit(u32 dwType, const u8* pbyPayload, u32 dwLen, TFrameParseInfo* ptInfo);
int ParseH265(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen);
int ParseSvac(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen);   // first header form
int ParseSvac2(const u8* pbyNalu, TFrameParseInfo* ptInfo, u32 dwLen);  // second header form

// Walks an Annex B frame of media type 106, 111 or 107 and hands its NAL
// units to the codec's parser up to the first slice. 1; 0 for a null
// argument or a frame of 4 bytes or fewer.
int ParseFrame(u8 byMediaType, const u8* pbyFrame, u32 dwLen, TFrameParseInfo* ptInfo);

// MPEG-4 visual: VOL size and the first VOP's coding type. 1 when the parse
// ended without running past the frame.
int ParseMpeg4Header(u32 dwLen, const u8* pbyFrame, TFrameParseInfo* ptInfo);
