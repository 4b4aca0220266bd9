#pragma once
// Camera MJPEG frames decoded with libjpeg-turbo to the picture the channel
// takes: I420, or bottom-up BGR24 (the frame type RGB24) when I420 cannot be
// had. The output keeps the size chosen at start.
#include <cstddef>
#include <vector>

#include "vxencode/vxencdef.h"

class CMjpegDecoder {
public:
    CMjpegDecoder();
    ~CMjpegDecoder();
    CMjpegDecoder(const CMjpegDecoder&) = delete;
    CMjpegDecoder& operator=(const CMjpegDecoder&) = delete;

    // Results of Decode.
    enum : int {
        MJPEG_OK = 0,
        MJPEG_BAD = 1,     // not a JPEG picture, or one this size cannot take
        MJPEG_NO_I420 = 2  // its sampling has no I420 form: decode it as RGB24
    };

    // Decodes one frame into a picture of nWidth x nHeight of the frame type
    // nType (VE_FRAME_I420 or VE_FRAME_RGB24). A JPEG of another size is
    // scaled to it (I420), or refused (RGB24).
    int Decode(const u8* pData, size_t nLength, int nWidth, int nHeight, int nType);
    const u8* Data() const { return m_out.data(); }
    u32 Length() const { return static_cast<u32>(m_out.size()); }

private:
    int ToI420(const u8* pData, size_t nLength, int jw, int jh, int nSamp, int nWidth, int nHeight);

    void* m_hTj;  // the libjpeg-turbo decompressor
    std::vector<u8> m_out;
    std::vector<u8> m_planes;  // the JPEG's own sampling
    std::vector<u8> m_i420;    // its I420 form when a scale follows
};
