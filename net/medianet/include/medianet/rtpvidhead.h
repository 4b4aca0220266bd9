#pragma once
// Video header parsers of the RTP receiver: key-frame flag and picture size
// from the first bytes of a packet (H.264, H.265, SVAC NAL units) or of an
// assembled MPEG-2 frame. They never decode picture data; a header they
// cannot read leaves the record as it was.
#include "tsps/esparse.h"
#include "zep/zeptypes.h"

// H.264 state of one receiver. The key flag and the "this packet carried"
// flags describe the last packet; the size and validity persist.
struct TRcvH264Head {
    TFrameParseInfo m_tInfo{};  // width, height, SPS id of the last whole SPS
    BOOL32 m_bKeyFrame = FALSE;
    BOOL32 m_bSpsSeen = FALSE;
    BOOL32 m_bValidSPS = FALSE, m_bValidPPS = FALSE;
    BOOL32 m_bPackSps = FALSE, m_bPackPps = FALSE;  // the last packet carried one
};
// A packet payload (single unit, FU-A or STAP-A): 1; 0 for a length below 2
// or no record.
int RcvParseH264Head(const u8* pbyPayload, u32 dwLen, TRcvH264Head* ptHead);

struct TRcvH265Head {
    TFrameParseInfo m_tInfo{};  // width, height, CtbSizeY
    BOOL32 m_bKeyFrame = FALSE;
    BOOL32 m_bSpsSeen = FALSE, m_bPpsSeen = FALSE;
};
// One NAL unit or fragmentation unit (type 49): 0 or 1.
int ParseH265Head(const u8* pbyNalu, u32 dwLen, TRcvH265Head* ptHead);

struct TRcvSvacHead {
    TFrameParseInfo m_tInfo{};
    BOOL32 m_bKeyFrame = FALSE;
    BOOL32 m_bSpsSeen = FALSE, m_bPpsSeen = FALSE;
};
int RcvParseSvacHead(u32 dwLen, const u8* pbyNalu, TRcvSvacHead* ptHead);

// MPEG-2 video: the sequence header's size (rounded up to 16, or 32 for an
// interlaced sequence) and whether the first picture is an I picture.
struct TMpeg2HeadInfo {
    u16 m_wWidth = 0;
    u16 m_wHeight = 0;
    BOOL32 m_bKeyFrame = FALSE;
};
// 0 when the parse reached a picture header or the sequence end; -1 for no
// data or a start code it cannot go past.
int ParseMpeg2Head(u32 dwLen, const u8* pbyFrame, TMpeg2HeadInfo* ptInfo);
