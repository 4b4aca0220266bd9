#pragma once
// Image library "dezev.dll" (built as libdezev.so): the records and entry
// points both the library and its callers use. Two kinds of unit:
//  - BMP conversion (kinds 7 and 46): a BMP file image in memory becomes a
//    YUV picture with an alpha plane and a chroma-resolution alpha plane;
//  - logo blending (kinds 8 and 44): such a picture is blended into frames
//    at a fixed position.
// The "with transparency" kinds also weaken the logo by a transparency byte
// (0 none, 255 invisible).
// In-process records: field order as designed, sizes as on x86-64.
#include <cstddef>
#include <cstdint>

enum : int {
    DEZEV_KIND_BMP_TO_YUV = 7,
    DEZEV_KIND_BMP_TO_YUV_TRANSPARENT = 46,
    DEZEV_KIND_LOGO = 8,
    DEZEV_KIND_LOGO_TRANSPARENT = 44,
};

// Picture layouts the library writes and blends into.
enum : std::uint32_t { DEZEV_LAYOUT_I420 = 420, DEZEV_LAYOUT_NV12 = 42012 };

// Answers of the library's own (0 success).
enum : int {
    DEZEV_OK = 0,
    DEZEV_ERR_PARAM = 1,        // NULL record or handle, unknown kind or layout
    DEZEV_ERR_MEMORY = 2,
    DEZEV_ERR_BMP_FORMAT = 3,   // not an uncompressed 24- or 32-bit bottom-up BMP
    DEZEV_ERR_BMP_SIZE = 4,     // header dimensions do not fit the image length or the output parts
    DEZEV_ERR_OUTSIDE = 5,      // logo not wholly inside the background
    DEZEV_ERR_FRAME = 6,        // frame handed to a logo unit is not the background it was opened for
};

// Open record of a BMP conversion unit: 8 bytes.
struct TImgBmpToYuvParam {
    std::uint32_t dwLayout;       // 0: DEZEV_LAYOUT_I420 or DEZEV_LAYOUT_NV12
    std::uint16_t wReserved;      // 4: 0
    std::uint8_t byReserved;      // 6: 0
    std::uint8_t byTransparency;  // 7: passed back in the output record
};
static_assert(sizeof(TImgBmpToYuvParam) == 8);

// Input of a BMP conversion. The three parts are dwPartSize bytes each.
// Picture: Y (width x height) then U and V (I420) or interleaved UV (NV12),
// stride = width. Alpha: width x height. Beta: the alpha at chroma
// resolution, width/2 x height/2 (I420) or width x height/2, one value per
// U and V byte (NV12). Odd widths and heights lose their last column / the
// bottom row so that chroma stays aligned.
struct TImgBmpToYuvInput {
    const std::uint8_t* pBmp;    // 0: start of the BMP file image ("BM")
    std::uint8_t* pPicture;      // 8
    std::uint8_t* pAlpha;        // 16
    std::uint8_t* pBeta;         // 24
    std::uint32_t dwBmpLength;   // 32: bytes readable from pBmp
    std::uint32_t dwPartSize;    // 36: bytes of each part
};
static_assert(sizeof(TImgBmpToYuvInput) == 40);

// Output of a BMP conversion: 16 bytes.
struct TImgBmpToYuvOutput {
    std::uint32_t dwHeight;       // 0: first size value, picture height
    std::uint32_t dwWidth;        // 4: second size value, picture width
    std::uint32_t dwReserved;     // 8: not used
    std::uint8_t byTransparency;  // 12: the open record's transparency byte
};
static_assert(sizeof(TImgBmpToYuvOutput) == 16);

// Open record of a logo blending unit. The constants are carried as the
// callers fill them; the library reads the pointers, sizes, position and
// background. An odd top or left is taken one pixel up or left. The unit keeps the pointers: the parts must outlive it.
struct TImgLogoParam {
    std::uint8_t* pPicture;       // 0
    std::uint8_t* pAlpha;         // 8
    std::uint8_t* pBeta;          // 16
    std::uint8_t byTransparency;  // 24 (+3 bytes 0)
    std::int32_t nLogoWidth;      // 28: second size value of the conversion
    std::int32_t nLogoHeight;     // 32: first size value of the conversion
    std::int32_t nLayout;         // 36: background layout
    std::int32_t nTop;            // 40
    std::int32_t nLeft;           // 44
    std::int32_t anReserved[4];   // 48: 0
    std::int32_t nMode;           // 64: 2
    std::int32_t nBackWidth;      // 68
    std::int32_t nBackHeight;     // 72
    float fReserved;              // 76: 0.0
    std::int32_t nConst40a;       // 80: 40
    std::int32_t nConst40b;       // 84: 40
    std::int32_t nZero;           // 88: 0
    std::int32_t nBackWidth2;     // 92: background width
    std::int32_t nBackHeight2;    // 96: background height
    std::int32_t nConst1;         // 100: 1
    std::int32_t nConst10;        // 104: 10
    std::int32_t nLayout2;        // 108: background layout
};
static_assert(sizeof(TImgLogoParam) == 112);
static_assert(offsetof(TImgLogoParam, nLogoWidth) == 28);
static_assert(offsetof(TImgLogoParam, nBackWidth) == 68);

// Input of a logo unit: the frame to blend into, in place. The frame's size
// and layout must be the background the unit was opened for.
struct TImgPlanes {
    std::uint8_t* pY;        // 0
    std::uint8_t* pU;        // 8: U plane (I420) or interleaved UV (NV12)
    std::uint8_t* pV;        // 16: V plane (I420); not used for NV12
    std::int32_t nWidth;     // 24
    std::int32_t nHeight;    // 28
    std::int32_t nLayout;    // 32
};
static_assert(sizeof(TImgPlanes) == 40);

extern "C" {
// pParam: TImgBmpToYuvParam (kinds 7, 46) or TImgLogoParam (kinds 8, 44).
using PFN_ImageUnitOpen = int (*)(void** phUnit, void* pParam, void* pReserved, int nKind);
// Conversion: TImgBmpToYuvInput, TImgBmpToYuvOutput. Logo: TImgPlanes, NULL.
using PFN_ImageUnitProcess = int (*)(void* hUnit, void* pIn, void* pOut);
using PFN_ImageUnitClose = int (*)(void* hUnit);
}
