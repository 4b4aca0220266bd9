#pragma once
// Video codec library "vxcodec.dll" (built as libvxcodec.so): the records and
// entry points both the library and the video encoder ports use.
// In-process records: field order as designed, 32-bit words; a record that
// holds a pointer grows with it (the slice-setting pointer moves from offset
// 60 to 64, and everything after it by 8 bytes).
#include <cstddef>
#include <cstdint>

// Codec ids of the parameter record.
enum : std::uint32_t { VXCODEC_H264 = 3, VXCODEC_JPEG = 7, VXCODEC_H265 = 11 };

// Picture format of the parameter record: planar 4:2:0.
constexpr std::uint32_t VXCODEC_FMT_I420 = 420;

// Profile flags (offset 44).
enum : std::uint32_t { VXCODEC_PROFILE_BASELINE = 0, VXCODEC_PROFILE_MAIN = 0x8000, VXCODEC_PROFILE_HIGH = 0x10000 };

// Slice setting handed by pointer: {303, 4} four slices per picture;
// {404, 120000} one slice of at most 120000 bytes.
enum : std::uint32_t { VXCODEC_SLICE_COUNT = 303, VXCODEC_SLICE_MAXBYTES = 404 };
struct TVxCodecSlice {
    std::uint32_t dwMode;   // 0: VXCODEC_SLICE_*
    std::uint32_t dwValue;  // 4: slices, or bytes of the one slice
};
static_assert(sizeof(TVxCodecSlice) == 8);

// JPEG output setting handed by pointer (three words): {2, 0, 0}, baseline
// JFIF with 4:2:0 sampling.
enum : std::uint32_t { VXCODEC_JPEG_BASELINE = 2 };
struct TVxCodecJpegOpt {
    std::uint32_t dwMode;        // 0: VXCODEC_JPEG_BASELINE
    std::uint32_t dwReserved[2]; // 4: 0
};
static_assert(sizeof(TVxCodecJpegOpt) == 12);

// Picture description inside the parameter record (six words).
struct TVxCodecPicFmt {
    std::uint32_t dwFormat;  // VXCODEC_FMT_I420
    std::uint32_t dwPlanes;  // 1
    std::uint32_t dwWidth;
    std::uint32_t dwHeight;
    std::uint32_t dwStrideY;
    std::uint32_t dwStrideUV;
};
static_assert(sizeof(TVxCodecPicFmt) == 24);

// Parameter record of VideoUnitEncoderOpen / VideoUnitEncoderSetParam:
// 5368 bytes on the design's 32-bit build, zero but for these words.
struct TVxCodecEncParam {
    std::uint32_t dwCodec;        // 0: VXCODEC_*
    std::uint32_t dwReserved0;    // 4: 0
    std::uint32_t dwWidth;        // 8
    std::uint32_t dwHeight;       // 12
    std::uint32_t dwFrameRate;    // 16
    std::uint32_t dwFrameRate2;   // 20: same
    std::uint32_t dwBitrate;      // 24: bit/s
    std::uint32_t dwMaxBitrate;   // 28: bit/s
    std::uint32_t dwQuality;      // 32: 50
    std::uint32_t dwQpSpan;       // 36: 10
    std::uint32_t dwKeyInterval;  // 40: frames between key frames; 0 = the codec's own choice
    std::uint32_t dwProfile;      // 44: VXCODEC_PROFILE_*; JPEG: quality 1..100
    std::uint32_t dwFrameRate3;   // 48: same
    std::uint32_t dwReserved1[2]; // 52
    const TVxCodecSlice* pSlice;  // 64 (60 on 32-bit): valid during the call only
    std::uint32_t dwReserved2[2]; // 72
    TVxCodecPicFmt tIn;           // 80: the input pictures
    TVxCodecPicFmt tOut;          // 104: the coded pictures
    std::uint32_t dwQuality2;     // 128 (120 on 32-bit): JPEG quality again
    std::uint8_t abyReserved[5352 - 124];  // 132: 0
    const TVxCodecJpegOpt* pJpegOpt;       // 5360 (5352 on 32-bit): JPEG only, valid during the call
    std::uint8_t abyTail[8];               // 5368: 0
};
static_assert(offsetof(TVxCodecEncParam, pSlice) == 64);
static_assert(offsetof(TVxCodecEncParam, tIn) == 80);
static_assert(offsetof(TVxCodecEncParam, pJpegOpt) == 5360);
static_assert(sizeof(TVxCodecEncParam) == 5368 + 8);

// Input record of VideoUnitEncoderProcess: one I420 picture laid out as
// opened (Y, then U, then V, strides of the record).
struct TVxCodecEncInput {
    const std::uint8_t* pbyPicture;  // 0
    std::uint32_t dwKeyFrame;        // 8: 1 asks for a key frame on this picture
    std::uint32_t dwReserved[3];     // 12: 0
};
static_assert(sizeof(TVxCodecEncInput) == 24);

// Frame types written into the output record.
enum : std::uint32_t { VXCODEC_FRAME_KEY = 1, VXCODEC_FRAME_OTHER = 2, VXCODEC_FRAME_SKIP = 3, VXCODEC_FRAME_DROP = 4 };

// Output record of VideoUnitEncoderProcess.
struct TVxCodecEncOutput {
    std::uint8_t* pbyOut;        // 0: room for the coded frame, set by the caller
    std::uint32_t dwOutLen;      // 8: bytes written
    std::uint32_t dwFrameType;   // 12: VXCODEC_FRAME_*
    std::uint32_t dwOutSize;     // 16: bytes of the room, set by the caller (0 = 2 MiB; JPEG: width x height x 2)
    std::uint32_t dwReserved;    // 20
};
static_assert(sizeof(TVxCodecEncOutput) == 24);

constexpr std::uint32_t VXCODEC_DEFAULT_OUT_SIZE = 2097152;

// Answers of the library's own (0 success).
enum : int {
    VXCODEC_OK = 0,
    VXCODEC_ERR_PARAM = 1,    // NULL or malformed record, sizes the codec refuses
    VXCODEC_ERR_CODEC = 2,    // codec id not available
    VXCODEC_ERR_OPEN = 3,     // the codec library refused the settings
    VXCODEC_ERR_ENCODE = 4,   // the codec failed on a picture
    VXCODEC_ERR_ROOM = 5,     // the coded frame does not fit the room
    VXCODEC_ERR_MEMORY = 6,
    VXCODEC_ERR_RECONFIG = 7, // the change needs a new open
};

using HVXCODEC = void*;

extern "C" {
using PFN_VideoUnitEncoderOpen = int (*)(HVXCODEC* phCodec, const TVxCodecEncParam* pParam, void* pReserved);
using PFN_VideoUnitEncoderSetParam = int (*)(HVXCODEC hCodec, const TVxCodecEncParam* pParam);
using PFN_VideoUnitEncoderProcess = int (*)(HVXCODEC hCodec, const TVxCodecEncInput* pIn, TVxCodecEncOutput* pOut);
using PFN_VideoUnitEncoderClose = int (*)(HVXCODEC hCodec);
using PFN_VideoUnitEncoderAnalyzeErrorCode = int (*)(HVXCODEC hCodec, int nErr, int nTextSize, char* szText);
}

// ---------------------------------------------------------------- decoder

// Decoder types of the open record. 12 (SVAC) has no decoder here: its open
// answers VXDEC_ERR_TYPE.
enum : std::uint32_t {
    VXDEC_TYPE_MPEG2 = 0,    // MPEG-2 video (H.262)
    VXDEC_TYPE_H261 = 1,
    VXDEC_TYPE_H263 = 2,     // H.263 and H.263+
    VXDEC_TYPE_H264 = 3,
    VXDEC_TYPE_MPEG2_PS = 4, // MPEG-2 video of the MPEG payload
    VXDEC_TYPE_MPEG4 = 5,    // MPEG-4 part 2
    VXDEC_TYPE_MJPEG = 7,
    VXDEC_TYPE_H265 = 11,
    VXDEC_TYPE_SVAC = 12,
};

// Thread extension of the open record (tag 105).
constexpr std::uint32_t VXDEC_EXT_THREAD = 105;
struct TVxDecThreadExt {
    std::uint32_t dwTag;          // 0: VXDEC_EXT_THREAD
    std::uint32_t dwMultiThread;  // 4: 1 decodes on several threads
    std::uint32_t dwThreadCount;  // 8
    std::uint32_t dwReserved;     // 12: 0
};
static_assert(sizeof(TVxDecThreadExt) == 16);

// Open record of VideoUnitDecoderOpen. A picture of w x h is written as
// I420: h rows of Y with l32OutYStride, then (h+1)/2 rows of U and of V with
// l32OutUVStride (a chroma row wider than that stride is cut to it). A
// picture larger than l32OutWidth x l32OutHeight is refused (VXDEC_ERR_SIZE):
// the caller's buffer needs l32OutYStride x l32OutHeight +
// 2 x l32OutUVStride x ((l32OutHeight+1)/2) bytes at most.
struct TVxDecParam {
    std::uint32_t u32DecType;      // 0: VXDEC_TYPE_*
    std::int32_t l32DecPacketMode; // 4: 0, one access unit a call
    std::int32_t l32DecMaxWidth;   // 8
    std::int32_t l32DecMaxHeight;  // 12
    std::int32_t l32OutYUVType;    // 16: 420
    std::int32_t l32OutIsInterlace;// 20: 1
    std::int32_t l32OutWidth;      // 24
    std::int32_t l32OutHeight;     // 28
    std::int32_t l32OutYStride;    // 32
    std::int32_t l32OutUVStride;   // 36
    std::int32_t l32ImageQuality;  // 40: 1
    std::uint32_t dwReserved;      // 44: 0
    const TVxDecThreadExt* pExt;   // 48: NULL or the thread extension; valid during the call only
};
static_assert(sizeof(TVxDecParam) == 56);
static_assert(offsetof(TVxDecParam, l32OutYStride) == 32 && offsetof(TVxDecParam, pExt) == 48);

// Caller's flags of the input record.
enum : std::uint32_t { VXDEC_IN_NO_SHOW = 0x10 };

// Input record of VideoUnitDecoderProcess.
struct TVxDecInput {
    const std::uint8_t* pStream;   // 0: one access unit; NULL when flushing
    std::uint32_t dwStreamLen;     // 8: 0 when flushing
    std::uint32_t dwReserved;      // 12: 0
    std::uint32_t vInResParam;     // 16: the caller's sequence number, back as vOutResParam
    std::uint8_t byFlush;          // 20: 1 drains a delayed picture
    std::uint8_t byMVRequest;      // 21: 1 asks for motion vectors in pMVector (this library leaves it as given)
    std::uint8_t abyReserved[2];   // 22
    std::uint32_t dwFlags;         // 24: 0 or VXDEC_IN_NO_SHOW
    std::uint32_t dwReserved2;     // 28
    std::uint8_t* pOut;            // 32: the picture buffer, as the open record describes it
    std::uint8_t* pMVector;        // 40: motion-vector buffer, or NULL
};
static_assert(sizeof(TVxDecInput) == 48);
static_assert(offsetof(TVxDecInput, vInResParam) == 16 && offsetof(TVxDecInput, byFlush) == 20 &&
              offsetof(TVxDecInput, dwFlags) == 24 && offsetof(TVxDecInput, pOut) == 32);

// Output record of VideoUnitDecoderProcess.
struct TVxDecOutput {
    std::uint32_t dwWidth;         // 0: the picture written
    std::uint32_t dwHeight;        // 4
    std::uint32_t vOutResParam;    // 8: sequence number of the input that made it; 0 = not given
    std::uint8_t byEndOfOutput;    // 12: 1 when a flush found no picture left
    std::uint8_t abyReserved[3];   // 13
};
static_assert(sizeof(TVxDecOutput) == 16);
static_assert(offsetof(TVxDecOutput, vOutResParam) == 8 && offsetof(TVxDecOutput, byEndOfOutput) == 12);

// Answers of the decoder: 0 a picture was written, VXDEC_NO_OUT none, else
// one of the 32-bit codes (returned as int).
constexpr int VXDEC_NO_OUT = 1;
enum : std::uint32_t {
    VXDEC_ERR_PARAM = 0xA0400001,   // NULL or malformed record
    VXDEC_ERR_TYPE = 0xA0400002,    // no decoder for the type
    VXDEC_ERR_OPEN = 0xA0400003,    // libavcodec refused the open
    VXDEC_ERR_STREAM = 0xA0400004,  // the access unit could not be decoded
    VXDEC_ERR_SIZE = 0xA0400005,    // the picture is larger than the open's size or strides
    VXDEC_ERR_FORMAT = 0xA0400006,  // the picture could not be made I420
    VXDEC_ERR_NOMEM = 0xA0400016,   // out of memory
};

extern "C" {
using PFN_VideoUnitDecoderOpen = int (*)(HVXCODEC* phCodec, const TVxDecParam* pParam, void* pReserved);
using PFN_VideoUnitDecoderProcess = int (*)(HVXCODEC hCodec, const TVxDecInput* pIn, TVxDecOutput* pOut);
using PFN_VideoUnitDecoderClose = int (*)(HVXCODEC hCodec);
using PFN_VideoUnitDecoderAnalyzeErrorCode = int (*)(HVXCODEC hCodec, int nErr, int nTextSize, char* szText);
}
