#pragma once
// Pieces of a snapshot shared by the encoder module's snapshot call and the
// player's snapshot encoder: BMP files, the text OSD laid out as a grid of
// copies over a picture, and the codec library's JPEG encoder kept open from
// one picture to the next.
#include <cstddef>

#include "nexort/nexoapi.h"
#include "vxencode/font2bmp.h"

// Results of the snapshot writers.
enum : int { VE_SNAP_ERR_FILE = 13, VE_SNAP_ERR_JPEG = 26, VE_SNAP_ERR_WRITE = 35 };

// The 54 bytes of a BMP file's headers (file header and information header)
// for a picture of nWidth x nHeight, rows bottom-up, nBits per pixel, whose
// pixel rows take dwImageBytes.
void VeBmpHeaders(u8* pHead, int nWidth, int nHeight, int nBits, u32 dwImageBytes);
// Writes a BMP file of nWidth x nHeight pixels of nBits (24 or 32): the
// headers, then the rows of pRows (bottom row first, nStride bytes apart),
// each padded to a whole number of 32-bit words. 0, VE_SNAP_ERR_FILE when
// the file is not created, VE_SNAP_ERR_WRITE on a short write.
int VeWriteBmpFile(const char* szPath, const u8* pRows, size_t nStride, int nWidth, int nHeight, int nBits);

// The text OSD over a picture of nWidth x nHeight: the grid of copies of the
// text, nGridWidth x nGridHeight (the picture rounded up to whole copies),
// with its top left at the picture's. The region library takes no image
// reaching outside its picture, so the image handed to it is the grid cut to
// the picture: pImage gets a 32-bit BMP file image of nWidth x nHeight
// (VeTextGridBytes), headers included.
size_t VeTextGridBytes(int nWidth, int nHeight);
void VeTextGrid(const TTextBmp& tText, int nWidth, int nHeight, u8* pImage, int* pnGridWidth, int* pnGridHeight);

// The codec library's JPEG encoder for one picture size and kind, kept open
// between pictures. Not locked: one owner uses it at a time.
class CVeJpegUnit {
public:
    explicit CVeJpegUnit(const char* szLogTag) : m_szTag(szLogTag) {}
    ~CVeJpegUnit() { Close(); }
    CVeJpegUnit(const CVeJpegUnit&) = delete;
    CVeJpegUnit& operator=(const CVeJpegUnit&) = delete;

    // An encoder open for another size or kind is closed; these become the
    // ones the next Encode opens for.
    void Use(int nWidth, int nHeight, int nKind);
    // Encodes an I420 picture of the size of Use (strides width and width/2)
    // at quality 1..100 into pOut (dwRoom bytes), opening the encoder when
    // none is open. 0 with *pdwLen set; VE_SNAP_ERR_JPEG, or the binding's
    // code when the codec library is missing.
    int Encode(const u8* pPicture, u32 dwQuality, u8* pOut, u32 dwRoom, u32* pdwLen);
    void Close();
    bool IsOpen() const { return m_hJpeg != nullptr; }
    // Encoders opened since construction.
    u32 Opens() const { return m_dwOpens; }

private:
    const char* m_szTag;
    void* m_hJpeg = nullptr;
    int m_nWidth = -1, m_nHeight = -1, m_nKind = 0;
    u32 m_dwOpens = 0;
};
