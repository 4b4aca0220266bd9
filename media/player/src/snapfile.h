#pragma once
// CSnapFile: one decoded picture (I420 or NV12) of a port as a BMP or a JPEG
// file, with the port's snapshot text OSD blended in first. The built-in back
// end owns one per port; the picture conversion calls make one of their own.
//
// No lock: its owner calls it under the port's lock, or owns it alone.
#include <memory>

#include "vxencode/vesnapshot.h"
#include "vxencode/vxencdef.h"
#include "vxmedia/vxmediarec.h"

// Results of the snapshot encoder besides the OSD library's and Font2Bmp's.
enum : u32 {
    SNAP_ERR_NO_MEMORY = 6,   // the OSD canvas
    SNAP_ERR_OSD = 8,         // no OSD port or region
    SNAP_ERR_OSD_CFG = 1,     // the OSD configuration is not for snapshots
    SNAP_ERR_PATH = 11,       // font path too long
    SNAP_ERR_FILE = VE_SNAP_ERR_FILE,
    SNAP_ERR_JPEG = VE_SNAP_ERR_JPEG,
    SNAP_ERR_WRITE = VE_SNAP_ERR_WRITE,  // short write, or a picture format it cannot convert
    SNAP_ERR_SIZE = 40,       // no picture size, or fewer bytes than the size needs
    SNAP_ERR_CFG_SIZE = 54,   // the OSD configuration's size field is not its size
    SNAP_ERR_OSD_EMPTY = 64,  // the OSD text gave an empty bitmap
};

// Snapshot types: 0 32-bit BMP, 6 24-bit BMP, 1..5 JPEG at quality 100, 70,
// 50, 30, 10.
enum : i32 { SNAP_TYPE_BMP32 = 0, SNAP_TYPE_BMP24 = 6 };

// Bytes of an I420 picture: the chroma planes of an odd side rounded up.
constexpr u64 SnapI420Bytes(u64 w, u64 h) { return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2); }

// Room of a JPEG snapshot's work buffer: three bytes a pixel, and room for
// the headers of a small picture.
constexpr u64 SnapJpegRoom(u64 w, u64 h) { return w * h * 3 + 4096; }

class CSnapFile {
public:
    CSnapFile() { Init(); }
    ~CSnapFile() { Uninit(); }
    CSnapFile(const CSnapFile&) = delete;
    CSnapFile& operator=(const CSnapFile&) = delete;

    void Init();
    // Frees the canvas, the OSD port and the JPEG encoder.
    void Uninit();
    // Takes a copy of a snapshot OSD configuration (mode bit 1) with its font
    // path. 0; 36 null; 54 size field; 1 not for snapshots; 11 path too long.
    u32 SetOsd(const VX_OSD_MODECONFIG* pConfig);
    // pWork: at least width x height x 4 bytes. The picture's format is its
    // frame type (VE_FRAME_I420 or VE_FRAME_NV12); its length must cover a
    // whole picture. bBits24: 24-bit pixels (I420 only; NV12 gives 32).
    u32 EncodeBMP(const char* szFile, u8* pWork, const __tVXFrameInfo* pPicture, BOOL32 bBits24);
    // pWork: at least SnapJpegRoom(width, height) bytes, gets the JPEG
    // bitstream. The picture must be I420.
    u32 EncodeJPEG(u8* pWork, const __tVXFrameInfo* pPicture, i32 nType, const char* szFile);

    // What the last blend built, for the owner's dump and the tests.
    i32 OsdPort() const { return m_nOsdPort; }
    int CanvasWidth() const { return m_nCanvasWidth; }
    int CanvasHeight() const { return m_nCanvasHeight; }
    int TextWidth() const { return m_nTextWidth; }
    int TextHeight() const { return m_nTextHeight; }
    u32 JpegOpens() const { return m_tJpeg.Opens(); }

private:
    u32 OsdBlend(int nWidth, int nHeight, u8* pData, int nKind);
    u32 CreateOsd(int nWidth, int nHeight);
    // A picture's size and bytes; 0 when the picture may be read.
    static u32 CheckPicture(const __tVXFrameInfo* p);

    CVeJpegUnit m_tJpeg{"Ruruzavuri"};
    VX_OSD_MODECONFIG m_tOsdCfg{};
    char m_szOsdFont[513] = {};
    BOOL32 m_bOsdRebuild = 0;
    std::unique_ptr<u8[]> m_pOsdCanvas;  // BMP file image of the text grid cut to the picture
    size_t m_nCanvasCap = 0;             // bytes of m_pOsdCanvas
    int m_nCanvasWidth = 0, m_nCanvasHeight = 0;  // the whole grid
    int m_nBuiltWidth = 0, m_nBuiltHeight = 0;
    int m_nTextWidth = 0, m_nTextHeight = 0;
    int m_nBgWidth = 0, m_nBgHeight = 0, m_nBgKind = 0;
    i32 m_nOsdPort = -1;
    i32 m_nOsdRegion = -1;
};
