#pragma once
// The H.264 GPU decoder: parses the bitstream itself, keeps its pictures in
// accelerator surfaces and hands the accelerator compressed buffers. Three
// calls: open, process one access unit, close. Codes are 0xA40000xx.
#include "zep/zeptypes.h"

struct TH264GPUContext;

// Codes of the GPU decoder.
enum : u32 {
    H264GPU_NULL_OUT = 0xA4000001,       // open: null result pointer
    H264GPU_NULL_PARAM = 0xA4000002,     // open: null parameters
    H264GPU_NULL_CTX = 0xA4000004,       // process: null context
    H264GPU_NULL_INPUT = 0xA4000005,
    H264GPU_NULL_DATA = 0xA4000006,
    H264GPU_NULL_OUTPUT = 0xA4000007,
    H264GPU_CLOSE_NULL = 0xA4000008,
    H264GPU_NOMEM_CTX = 0xA400000C,
    H264GPU_NOMEM_BUF = 0xA400000D,      // scratch or bitstream buffer
    H264GPU_NOMEM_TABLES = 0xA400000E,
    H264GPU_NOMEM_ACCEL = 0xA4000010,
    H264GPU_NOMEM_SLICECTRL = 0xA400001B,
    H264GPU_NOMEM_SLICEDATA = 0xA400001C,
    H264GPU_NOMEM_WORK = 0xA400004D,
    H264GPU_TOO_LONG = 0xA4000059,       // access unit longer than the bitstream buffer
    H264GPU_EMPTY_INPUT = 0xA400005C,
};
// Results besides the codes: a picture was output, or none this call.
enum : int { H264GPU_OUT = 0, H264GPU_NO_OUT = 1, H264GPU_SETUP_FAIL = -1 };

// Extension records start with a tag; a pointer may lead to one record or
// to a list of them.
enum : u32 { H264GPU_EXT_OPEN = 107, H264GPU_EXT_OUT_INDEX = 404, H264GPU_EXT_LIST = 0xFEDCBA98 };

struct TH264GPUOpenExt {    // tag 107
    u32 dwTag;
    u32 dwPad;
    void* hWnd;             // X11 window id the surfaces are shown in
    u32 dwZero;
    u32 bReportIndex;       // the output picture's surface index into a tag-404 record
    u32 bReadBack;          // the output picture read back into the output's destination (default 1)
    u32 dwPad2;
};
struct TH264GPUOutIndexExt {  // tag 404, filled per call
    u32 dwTag;
    u32 dwZero;
    u32 dwSurfaceIndex;
};
struct TH264GPUExtList {
    u32 dwMagic;            // H264GPU_EXT_LIST
    u32 dwCount;
    void** ppExt;           // dwCount pointers to records; null entries are skipped
};

struct TH264GPUDecParam {
    u32 u32DecType;         // 3
    i32 l32DecPacketMode;   // 0
    i32 l32DecMaxWidth;
    i32 l32DecMaxHeight;
    void* pvExt;            // tag 107, alone or in a list
};
struct TH264GPUInput {
    const u8* pData;
    u32 dwLength;
};
struct TH264GPUOutput {
    u8* pDst;               // read-back destination: packed NV12 of the output size
    u32 dwWidth;            // output size (cropped)
    u32 dwHeight;
    u32 bDecoded;
    void* pvExt;            // tag 404, alone or in a list
};

// The bitstream buffer's size for a decoder width: the longest access unit.
inline u32 H264GPUBitstreamSize(u32 dwWidth) { return dwWidth <= 2048 ? 0xC0000u : 0x200000u; }

int H264GPUDecoderOpen(TH264GPUContext** ppCtx, const TH264GPUDecParam* pParam);
// 0 picture output, 1 none this call, or a code.
int H264GPUDecoderProcess(TH264GPUContext* pCtx, const TH264GPUInput* pIn, TH264GPUOutput* pOut);
int H264GPUDecoderClose(TH264GPUContext* pCtx);
// The stream's end: the next picture still buffered, in picture-order-count
// order, handed out as by process (0), or 1 when none is left.
int H264GPUDecoderFlush(TH264GPUContext* pCtx, TH264GPUOutput* pOut);

// The record with a tag behind an extension pointer, or null.
const void* H264GPUFindExt(const void* pvExt, u32 dwTag);
