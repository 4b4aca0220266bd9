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
