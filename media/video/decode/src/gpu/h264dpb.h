#pragma once
// The GPU decoder's picture buffer: 25 frame stores (store i decodes into
// surface i), the order they were taken in, the reference picture lists of
// the current slice, the decoder's own reference marking (a ring-style
// sliding window and the first memory management operation) and output one
// frame late in picture-order-count order.
#include "zep/zeptypes.h"

constexpr u32 kH264Stores = 25;
constexpr u32 kH264ListMax = 48;
constexpr u32 kH264NoStore = 0xFF;
constexpr i32 kH264PocOutFirst = static_cast<i32>(0x80000000u);

struct TH264Store {
    u32 dwIndex;            // surface
    u32 dwFields;           // fields present: 1 top, 2 bottom
    i32 poc[2];             // top, bottom
    u32 used, ref, lt;      // bit 0 top, bit 1 bottom
    u32 frame_num;
    i32 FrameNumWrap;
    u32 LongTermFrameIdx;
    u32 bOutput;
    i32 PicOrderCnt;
    u32 structure;
    i32 PicNum[2], LongTermPicNum[2];  // per field: top, bottom
    u32 width, height;      // cropped
    u32 crop[4];            // left, right, top, bottom
};

// Kinds of a list entry.
enum : u32 {
    H264_REF_ST_TOP = 2,
    H264_REF_ST_BOTTOM = 4,
    H264_REF_ST_FRAME = 8,
    H264_REF_LT_FRAME = 16,
    H264_REF_LT_TOP = 18,
    H264_REF_LT_BOTTOM = 20,
};
struct TH264RefEntry {
    u32 store;  // store (and surface) index, kH264NoStore when empty
    u32 kind;
    i32 poc[2];
    i32 key;
    i32 picnum;
};

struct TH264Dpb {
    TH264Store st[kH264Stores];
    u32 order[kH264Stores];  // those in use first, in the order taken
    u32 nUsed;
    u32 waiting;             // store of a first field waiting for its second, or kH264NoStore
    u32 cur;                 // store of the current picture, or kH264NoStore
    u32 shortRef[24];        // newest first
    u32 nShortRef;
    TH264RefEntry list[2][kH264ListMax];
    u32 nList[2];
    u32 outWidth, outHeight;  // cropped size of the previous output picture
};

struct TH264GPUContext;

// All stores free; the previous output size is the decoder's own.
void H264DpbReset(TH264Dpb& d, u32 dwWidth, u32 dwHeight);
// A store for the current picture (first slice): 0 or 0xA4000045.
int H264DpbTakeStore(TH264GPUContext& c);
// The reference lists of the current slice.
void H264DpbBuildLists(TH264GPUContext& c);
// After the picture was submitted: marking, the current store, output and
// reclaiming. 0 with the output store in *pdwOut, 1 when no picture is
// shown this call.
int H264DpbFinishPicture(TH264GPUContext& c, u32* pdwOut);
// The next complete picture not yet output, in picture-order-count order
// (the flush of a stream's end): 0 with its store, 1 when none is left.
int H264DpbDrain(TH264GPUContext& c, u32* pdwOut);

constexpr u32 H264P_NO_STORE = 0xA4000045;
