#pragma once
// The records the video decoder takes and hands out, and its result codes.
#include "vxdecode/vxdecbase.h"

// Result codes of the video decoder besides the common ones.
enum : int {
    VD_ERR_PARAM = 1,            // an argument out of its range
    VD_ERR_STATUS = 2,           // not allowed in the stream's status
    VD_ERR_NOMEM = 6,
    VD_ERR_THREAD = 8,           // the decode thread could not be started
    VD_ERR_FULL = 11,            // no room in the loop buffer
    VD_ERR_CPU = 16,             // more decode threads asked than processors
    VD_ERR_NO_STREAM_FREE = 32,  // all 256 streams busy
    VD_ERR_NOT_SUPPORT = 34,
    VD_ERR_NULL = 36,
    VD_ERR_NEED_KEY = 41,        // waiting for a key frame / bitstream full
    VD_ERR_MEDIA_TYPE = 47,
    VD_ERR_PORT = 1025,          // bad port or no stream
    VD_ERR_TIMEOUT = 1031,       // the decode thread did not reach the awaited status
    VD_ERR_NOT_YET = 1101,
    VD_ERR_NOT_TAKEN = 1102,     // frame not taken, offer it again
    VD_ERR_NO_PICTURE = 1103,
    VD_ERR_DRAINED = 1104,
    VD_ERR_EMPTY = 1105,         // loop buffer empty
    VD_ERR_HW = 1106,            // hardware failure or no usable hardware
    VD_ERR_CODEC_NOMEM = 1107,
    VD_ERR_NOT_SHOWN = 1108,
    VD_ERR_HW_PROC = 1111,       // hardware processing failure: re-create the codec
};

// The video view of a compressed frame, by the names the decoder uses.
inline u8& VDKind(tagRawData& f) { return f.video.m_byFrameType; }
inline u8 VDKind(const tagRawData& f) { return f.video.m_byFrameType; }
inline u8& VDFrameRate(tagRawData& f) { return f.video.m_byFrameRate; }
inline u8 VDFrameRate(const tagRawData& f) { return f.video.m_byFrameRate; }
inline u16 VDWidth(const tagRawData& f) { return f.video.m_wWidth; }
inline u16 VDHeight(const tagRawData& f) { return f.video.m_wHeight; }
// Low seven bits of the kind byte 0: a key frame.
inline bool VDIsKey(const tagRawData& f) { return (VDKind(f) & 0x7F) == 0; }
// Start of the payload: the data pointer plus the start offset that the
// record's word at 8 carries (0 from most producers).
inline const u8* VDPayload(const tagRawData& f) { return f.m_pbyData + f.m_dwReserved; }
// Bytes of a w x h I420 picture as the decoders lay it out: w x h luma, then
// U and V of (w/2) x ((h+1)/2) each (an odd height keeps its last chroma row).
inline u64 VDI420Bytes(u64 w, u64 h) { return w * h + 2 * (w / 2) * ((h + 1) / 2); }


// The receive state a real-time transport reports for a stream: six u32.
// The decoder reads the first two and keeps a copy of all six.
struct TMrtcRecvState {
    u32 dwStrmBitrate;    // bits per second
    u32 dwExpectedDelay;  // ms
    u32 adwOther[4];
};
static_assert(sizeof(TMrtcRecvState) == 24);
