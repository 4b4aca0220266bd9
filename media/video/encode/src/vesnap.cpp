// Snapshot encoder: one raw picture to a BMP file (written here) or a JPEG
// file (encoded by the codec library), at a chosen size, without a port.
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "veenc.h"
#include "vxencode/vesnapshot.h"
#include "zep/zeplog.h"

namespace {

constexpr const char* kSnapFn = "VXVEStream_EncodeJpeg";

enum : int { SNAP_ERR_FILE = VE_SNAP_ERR_FILE, SNAP_ERR_WRITE = VE_SNAP_ERR_WRITE };

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileClose>;

// The base encoder's converter, without a queue of its own.
class CVESnapConv final : public CVxBaseEnc {
public:
    // Built without a port and used only through VideoTypeConvert in EncodeScale; nothing is ever
    // queued on it, so VideoFrameRead always answers that there is no data.
    CVESnapConv() : CVxBaseEnc(nullptr, KIND_SOFT) {}
    int VideoFrameRead() override { return VE_ERR_NO_DATA; }
};

// The process-wide snapshot object; one snapshot at a time.
class CVESnapFile {
public:
    // Holds m_cs for the whole call because the conversion buffer, the converter and the JPEG unit
    // are shared. Checks run in order: arguments, then kind, then type and length. Kinds 0 and 6
    // write a BMP. Kinds 1 to 5 write a JPEG whose quality comes from kQuality; for example, kind
    // 3 gives quality 50.
    int EncodeJpeg(const TVERawFrame* pFrame, int nWidth, int nHeight, int nKind, const char* szPath) {
        std::lock_guard lock(m_cs);
        // Sizes are read only from a non-null frame, so the log line also works for a null pFrame.
        // A null pFrame then fails the next check through sw = 0.
        const int sw = pFrame ? pFrame->m_nWidth : 0, sh = pFrame ? pFrame->m_nHeight : 0;
        NexoPrintLog(NEXO_LOG_WARN, kVeTag, "<%s>[%d]file: %s; width*height:%d*%d->%d*%d", kSnapFn, __LINE__,
                     szPath ? szPath : "", sw, sh, nWidth, nHeight);
        // The m_pData test is reached only when sw > 0, which means pFrame is non-null by then.
        if (!szPath || nWidth <= 0 || nHeight <= 0 || sw <= 0 || sh <= 0 || !pFrame->m_pData) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "<%s>[%d] error param file: %s; width*height:%d*%d->%d*%d", kSnapFn,
                         __LINE__, szPath ? szPath : "", sw, sh, nWidth, nHeight);
            return VE_ERR_PARAM;
        }
        // An unknown kind writes nothing and says so.
        if (nKind < 0 || nKind > 6) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "<%s>[%d] kind %d not supported", kSnapFn, __LINE__, nKind);
            return VE_ERR_PARAM;
        }
        const int type = pFrame->m_nFrameType;
        const bool known = type == VE_FRAME_RGB24 || type == VE_FRAME_ARGB32 || type == VE_FRAME_YUY2 ||
                           type == VE_FRAME_NV12 || type == VE_FRAME_I420;
        // A picture shorter than its type and size says would be read past its end.
        if (!known || pFrame->m_dwLength < VeRawBytes(type, sw, sh)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "<%s> type: %d; width: %d; height: %d; len: %d", kSnapFn, type, sw,
                         sh, static_cast<int>(pFrame->m_dwLength));
            return VE_ERR_PARAM;
        }
        const u8* pic = pFrame->m_pData;
        // Only an I420 picture already at the target size is used in place. Any other picture is
        // converted and scaled into m_aI420. An NV12 picture at 1920x1080 going to 1920x1080 is
        // still converted.
        if (type != VE_FRAME_I420 || sw != nWidth || sh != nHeight) {
            if (int r = EncodeScale(*pFrame, nWidth, nHeight)) {
                NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "<%s>[%d] EncodeScale fail: %d", kSnapFn, __LINE__, r);
                return r;
            }
            pic = m_aI420.data();
        }
        // Kind 6 gives 24-bit RGB rows and kind 0 gives 32-bit ARGB rows.
        if (nKind == 0 || nKind == 6) {
            const int r = WriteBmp(pic, nWidth, nHeight, nKind == 6 ? 24 : 32, szPath);
            NexoPrintLog(NEXO_LOG_INFO, kVeTag, "Snap BMP ret %d\n", r);
            return r;
        }
        const int r = WriteJpeg(pic, nWidth, nHeight, nKind, szPath);
        NexoPrintLog(NEXO_LOG_INFO, kVeTag, "Snap JPEG ret %d\n", r);
        return r;
    }

private:
    // m_aI420 only grows, so a smaller snapshot reuses the larger buffer. The result is also kept
    // in m_nError. For 1920x1080 it needs 2073600 + 2 × 960 × 540 = 3110400 bytes.
    int EncodeScale(const TVERawFrame& f, int w, int h) {
        m_nError = 0;
        const size_t need = VePictureBytes(w, h);
        if (m_aI420.size() < need) {
            try {
                m_aI420.resize(need);
            } catch (const std::bad_alloc&) {
                m_nError = VE_ERR_NO_MEMORY;
                return m_nError;
            }
        }
        u8* src[3];
        int stride = 0;
        VeRawPlanes(f, src, &stride);
        // The target is packed I420: Y, then U, then V, each chroma plane VeHalf(w) × VeHalf(h).
        // The Y stride passed below is w.
        u8* dst[3] = {m_aI420.data(), m_aI420.data() + static_cast<size_t>(w) * h, nullptr};
        dst[2] = dst[1] + static_cast<size_t>(VeHalf(w)) * VeHalf(h);
        m_nError = m_tConv.VideoTypeConvert(stride, f.m_nHeight, f.m_nFrameType, src, f.m_nWidth, VE_FRAME_I420, dst,
                                            w, w, h);
        return m_nError;
    }

    // row is the unpadded row width, w × bits/8. VeWriteBmpFile pads each row to 4 bytes; for
    // example, w = 721 at 24 bits gives 2163 bytes per row here and 2164 in the file.
    static int WriteBmp(const u8* pic, int w, int h, int bits, const char* szPath) {
        const size_t row = static_cast<size_t>(w) * (bits / 8);
        std::unique_ptr<u8[]> px(new (std::nothrow) u8[row * h]);
        if (!px) return VE_ERR_NO_MEMORY;
        const u8* y = pic;
        const u8* u = y + static_cast<size_t>(w) * h;
        const u8* v = u + static_cast<size_t>(VeHalf(w)) * VeHalf(h);
        // A negative height writes the bottom row first.
        const int r = bits == 24 ? libyuv::I420ToRGB24(y, w, u, VeHalf(w), v, VeHalf(w), px.get(),
                                                        static_cast<int>(row), w, -h)
                                 : libyuv::I420ToARGB(y, w, u, VeHalf(w), v, VeHalf(w), px.get(),
                                                      static_cast<int>(row), w, -h);
        // A non-zero libyuv result is returned as the snapshot's result, and no file is opened.
        if (r) return r;
        return VeWriteBmpFile(szPath, px.get(), row, w, h, bits);
    }

    int WriteJpeg(const u8* pic, int w, int h, int kind, const char* szPath) {
        // Indexed by kind; only kinds 1 to 5 reach here, since kinds 0 and 6 go to WriteBmp.
        static constexpr u32 kQuality[6] = {0, 100, 70, 50, 30, 10};
        // Closes the codec when size or kind change, so Encode reopens it for the new picture.
        m_tJpeg.Use(w, h, kind);
        // Output room is twice the luma size; for example, 1920x1080 gives 4147200 bytes.
        const size_t room = static_cast<size_t>(w) * h * 2;
        std::unique_ptr<u8[]> out(new (std::nothrow) u8[room]);
        if (!out) return VE_ERR_NO_MEMORY;
        u32 len = 0;
        if (const int r = m_tJpeg.Encode(pic, kQuality[kind], out.get(), static_cast<u32>(room), &len)) return r;
        NexoPrintLog(NEXO_LOG_DEBUG, kVeTag, "encode jpeg,filename:%s", szPath);
        UniqueFile f(std::fopen(szPath, "wb"));
        if (!f) {
            NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "encode jpeg,open filename:%s failed", szPath);
            return SNAP_ERR_FILE;
        }
        // A short write or a failed flush returns SNAP_ERR_WRITE. The file is closed by UniqueFile
        // on every return.
        if (std::fwrite(out.get(), 1, len, f.get()) != len) return SNAP_ERR_WRITE;
        if (std::fflush(f.get()) != 0) return SNAP_ERR_WRITE;
        return 0;
    }

    std::mutex m_cs;  // one snapshot at a time; guards everything below
    int m_nError = 0;
    CVESnapConv m_tConv;
    std::vector<u8> m_aI420;
    CVeJpegUnit m_tJpeg{kVeTag};
};

// One object for the process; its mutex serialises callers of VXVE_EncodeJpeg.
CVESnapFile g_tSnapFile;

}  // namespace

NEXO_API int VXVE_EncodeJpeg(TVERawFrame* pFrame, int nWidth, int nHeight, int nKind, const char* szPath) {
    return g_tSnapFile.EncodeJpeg(pFrame, nWidth, nHeight, nKind, szPath);
}

// Reads one raw picture from a file and writes the four snapshots in kShots from it. The file
// names carry the millisecond counter at the time of each shot.
ZEP_API void nexovesnap(ZepParam szFileName, ZepParam dwMediaType, ZepParam dwWidth, ZepParam dwHeight) {
    static constexpr const char* kFn = "nexovesnap";
    const char* name = reinterpret_cast<const char*>(szFileName);
    const int type = static_cast<int>(dwMediaType), w = static_cast<int>(dwWidth), h = static_cast<int>(dwHeight);
    UniqueFile in(name ? std::fopen(name, "rb") : nullptr);
    if (!in || w <= 0 || h <= 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVeTag, "<%s> filename:%s", kFn, name ? name : "");
        return;
    }
    // Buffer size by type: YUY2 takes 2 bytes per pixel, NV12 and I420 take 1.5, and every other
    // type takes 4. For example, a 1920x1080 NV12 picture is 3110400 bytes.
    const size_t size = type == VE_FRAME_YUY2                              ? static_cast<size_t>(w) * h * 2
                        : (type == VE_FRAME_NV12 || type == VE_FRAME_I420) ? static_cast<size_t>(w) * h * 3 / 2
                                                                           : static_cast<size_t>(w) * h * 4;
    std::vector<u8> pic(size);
    TVERawFrame f{};
    f.m_pData = pic.data();
    // The length is the byte count actually read, so a short file fails the length check in
    // EncodeJpeg instead of being read past its end.
    f.m_dwLength = static_cast<u32>(std::fread(pic.data(), 1, size, in.get()));
    f.m_nWidth = w;
    f.m_nHeight = h;
    f.m_nFrameType = type;
    struct Shot {
        const char* format;
        int width, height, kind;
    };
    static constexpr Shot kShots[] = {{"snap32-%d.bmp", 720, 576, 0},
                                      {"snap32-%d.bmp", 1920, 1080, 0},
                                      {"snap24-%d.bmp", 1920, 1080, 6},
                                      {"snap%d.jpg", 1920, 1080, 1}};
    char file[64] = {};
    for (const Shot& s : kShots) {
        std::snprintf(file, sizeof file, s.format, static_cast<int>(VDMilliseconds()));
        VXVE_EncodeJpeg(&f, s.width, s.height, s.kind, file);
    }
    // file holds the name of the last shot, the JPEG.
    ZepPrintf(TRUE, FALSE, "<%s> file: %s wid*hig:%d*%d\n", kFn, file, 1920, 1080);
}
