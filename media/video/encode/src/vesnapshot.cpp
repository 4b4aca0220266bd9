// BMP files, the text OSD grid and the JPEG encoder of the snapshots.
#include "vxencode/vesnapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "outside/vxcodec.h"

namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Little-endian, as BMP headers store their fields.
void PutU16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void PutU32(u8* p, u32 v) {
    PutU16(p, v);
    PutU16(p + 2, v >> 16);
}

}  // namespace

// Writes the 14-byte file header and the 40-byte information header into 54 bytes at h. A positive
// height marks rows as stored bottom-up, so callers must give the bottom row first.
void VeBmpHeaders(u8* h, int nWidth, int nHeight, int nBits, u32 dwImageBytes) {
    std::memset(h, 0, 54);
    h[0] = 'B';                               // 0: "BM"
    h[1] = 'M';
    PutU32(h + 2, dwImageBytes + 54);         // 2: file size; 6, 8 reserved 0
    PutU32(h + 10, 54);                       // 10: pixel offset
    PutU32(h + 14, 40);                       // 14: information header size
    PutU32(h + 18, static_cast<u32>(nWidth));   // 18: width
    PutU32(h + 22, static_cast<u32>(nHeight));  // 22: height (rows bottom-up)
    PutU16(h + 26, 1);                        // 26: planes
    PutU16(h + 28, static_cast<u32>(nBits));  // 28: bits per pixel; 30 compression 0
    PutU32(h + 34, dwImageBytes);             // 34: image size; the rest 0
}

// Each file row is padded to a multiple of 4 bytes; for example, width 3 at 24 bits uses 9 bytes
// and adds 3 zero bytes to make 12. When nStride already equals the padded row, the image goes out
// in one write; otherwise each row is written with its padding. A failed open gives
// VE_SNAP_ERR_FILE and a short write gives VE_SNAP_ERR_WRITE.
int VeWriteBmpFile(const char* szPath, const u8* pRows, size_t nStride, int nWidth, int nHeight, int nBits) {
    const size_t used = static_cast<size_t>(nWidth) * static_cast<size_t>(nBits / 8);
    const size_t row = (used + 3) / 4 * 4;
    const size_t image = row * static_cast<size_t>(nHeight);
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(szPath, "wb"));
    if (!f) return VE_SNAP_ERR_FILE;
    u8 head[54];
    VeBmpHeaders(head, nWidth, nHeight, nBits, static_cast<u32>(image));
    if (std::fwrite(head, 1, sizeof head, f.get()) != sizeof head) return VE_SNAP_ERR_WRITE;
    if (nStride == row) {
        if (std::fwrite(pRows, 1, image, f.get()) != image) return VE_SNAP_ERR_WRITE;
    } else {
        static constexpr u8 kPad[4] = {};
        for (int y = 0; y < nHeight; ++y) {
            if (std::fwrite(pRows + static_cast<size_t>(y) * nStride, 1, used, f.get()) != used ||
                std::fwrite(kPad, 1, row - used, f.get()) != row - used)
                return VE_SNAP_ERR_WRITE;
        }
    }
    if (std::fflush(f.get()) != 0) return VE_SNAP_ERR_WRITE;
    return 0;
}

// Room for the 54-byte headers plus 32-bit pixels at the given size.
size_t VeTextGridBytes(int nWidth, int nHeight) { return static_cast<size_t>(nWidth) * nHeight * 4 + 54; }

// The grid sizes are the picture size rounded up to whole text tiles; for example, width 100 with
// 30-pixel tiles gives 120. The image itself stays nWidth × nHeight, so tiles at the right edge
// are cut: at x = 90 only 10 pixels are copied. Without a text bitmap, the grid is 0 and the
// pixels are zeroed.
void VeTextGrid(const TTextBmp& t, int nWidth, int nHeight, u8* pImage, int* pnGridWidth, int* pnGridHeight) {
    const int tw = t.width, th = t.height;
    *pnGridWidth = tw > 0 ? (nWidth + tw - 1) / tw * tw : 0;
    *pnGridHeight = th > 0 ? (nHeight + th - 1) / th * th : 0;
    const size_t pixels = static_cast<size_t>(nWidth) * nHeight * 4;
    VeBmpHeaders(pImage, nWidth, nHeight, 32, static_cast<u32>(pixels));
    u8* px = pImage + 54;
    if (tw <= 0 || th <= 0 || !t.imgdata) {
        std::memset(px, 0, pixels);
        return;
    }
    // Cells from the top left; both bitmaps store their rows bottom-up.
    for (int y = 0; y < nHeight; ++y) {
        // Picture row y, counted from the top, takes text row th - 1 - y % th, because both
        // bitmaps store their rows bottom-up.
        const u8* textRow = t.imgdata + static_cast<size_t>(th - 1 - y % th) * tw * 4;
        u8* row = px + static_cast<size_t>(nHeight - 1 - y) * nWidth * 4;
        for (int x = 0; x < nWidth; x += tw)
            std::memcpy(row + static_cast<size_t>(x) * 4, textRow, static_cast<size_t>(std::min(tw, nWidth - x)) * 4);
    }
}

// Any change of size or kind closes the open codec; the next Encode then opens one for the new
// values.
void CVeJpegUnit::Use(int nWidth, int nHeight, int nKind) {
    if (nWidth != m_nWidth || nHeight != m_nHeight || nKind != m_nKind) Close();
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_nKind = nKind;
}

void CVeJpegUnit::Close() {
    if (m_hJpeg) VideoUnitEncoderClose(m_hJpeg);
    m_hJpeg = nullptr;
}

// Opens the JPEG codec lazily on first use after a Close, for tightly packed I420 with strides w
// and (w + 1)/2. m_dwOpens counts the opens. After a failed Process the handle stays open for the
// next call.
int CVeJpegUnit::Encode(const u8* pPicture, u32 dwQuality, u8* pOut, u32 dwRoom, u32* pdwLen) {
    const u32 w = static_cast<u32>(m_nWidth), h = static_cast<u32>(m_nHeight);
    if (!m_hJpeg) {
        TVxCodecEncParam rec;
        std::memset(&rec, 0, sizeof rec);
        const TVxCodecJpegOpt opt{VXCODEC_JPEG_BASELINE, {0, 0}};
        rec.dwCodec = VXCODEC_JPEG;
        rec.dwWidth = w;
        rec.dwHeight = h;
        rec.dwProfile = rec.dwQuality2 = dwQuality;
        rec.tIn = TVxCodecPicFmt{VXCODEC_FMT_I420, 1, w, h, w, (w + 1) / 2};
        rec.tOut = rec.tIn;
        rec.pJpegOpt = &opt;
        HVXCODEC hCodec = nullptr;
        const int r = VideoUnitEncoderOpen(&hCodec, &rec, nullptr);
        // A handle returned alongside an error is closed, so it is not kept.
        if (r || !hCodec) {
            NexoPrintLog(NEXO_LOG_ERROR, m_szTag, "VideoUnitEncoderOpen failure,vxcodec errorno:%d", r);
            if (hCodec) VideoUnitEncoderClose(hCodec);
            return VE_SNAP_ERR_JPEG;
        }
        m_hJpeg = hCodec;
        ++m_dwOpens;
    }
    TVxCodecEncInput in{pPicture, 0, {}};
    TVxCodecEncOutput o{pOut, 0, 0, dwRoom, 0};
    if (const int r = VideoUnitEncoderProcess(m_hJpeg, &in, &o)) {
        NexoPrintLog(NEXO_LOG_ERROR, m_szTag, "VideoUnitEncoderProcess failed,vxcodec errorno:%d!", r);
        // Library-not-loaded and missing-entry errors pass through unchanged; every other codec
        // error becomes VE_SNAP_ERR_JPEG.
        return r == NEXO_ERR_DLL_NOT_LOADED || r == NEXO_ERR_ENTRY_MISSING ? r : VE_SNAP_ERR_JPEG;
    }
    *pdwLen = o.dwOutLen;
    return 0;
}
