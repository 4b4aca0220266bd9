// Console commands that load files into, or write files from, the port
// API: picture conversion, the bitmap and text OSD, the current picture.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "console/console.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"

using namespace nexocon;  // the console's helpers

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
FilePtr Open(const char* szPath, const char* szMode) {
    return FilePtr(szPath ? std::fopen(szPath, szMode) : nullptr, &std::fclose);
}

// The whole file, or nothing when it does not open or cannot be read.
bool ReadAll(const char* szPath, std::vector<u8>* pOut) {
    FilePtr f = Open(szPath, "rb");
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    pOut->resize(static_cast<size_t>(size));
    return std::fread(pOut->data(), 1, pOut->size(), f.get()) == pOut->size();
}

}  // namespace

// One picture of width x height x 3/2 bytes (I420 112, NV12 111) from the
// source file to a BMP (0) or JPEG (1) file.
ZEP_API void nexoconvertfile(ZepParam szSrc, ZepParam nWidth, ZepParam nHeight, ZepParam nPixType, ZepParam szDst,
                             ZepParam nDstType) {
    const char* cmd = "nexoconvertfile";
    const i32 width = Int(nWidth), height = Int(nHeight);
    const size_t size = width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2 : 0;
    std::unique_ptr<u8[]> buf(size ? new (std::nothrow) u8[size] : nullptr);
    FilePtr f = Open(Str(szSrc), "rb");
    if (!f || !buf) {
        NexoDecPrint(0, "<%s> src file type cannot open: %s, srcbuf: %p,error: %d\n", cmd, Shown(szSrc),
                     static_cast<void*>(buf.get()), errno);
        return;
    }
    const size_t got = std::fread(buf.get(), 1, size, f.get());
    f.reset();
    if (got == 0) {
        NexoDecPrint(0, "<%s> src file: %s read fail\n", cmd, Shown(szSrc));
        return;
    }
    BOOL32 r = 0;
    const char* kind = "bmp";
    switch (Int(nDstType)) {
        case 0:
            r = DUDOVO_ConvertToBmpFile(buf.get(), static_cast<i32>(size), width, height, Int(nPixType), Str(szDst));
            break;
        case 1:
            kind = "jpeg";
            r = DUDOVO_ConvertToJpegFile(buf.get(), static_cast<i32>(size), width, height, Int(nPixType), Str(szDst));
            break;
        default:
            kind = "unknown";
            NexoDecPrint(0, "<%s> dst file type: %d\n", cmd, Int(nDstType));
            break;
    }
    NexoDecPrint(0, "<%s> dst file type: %d-%s, Ret: %d\n", cmd, Int(nDstType), kind, r);
}

// The bitmap OSD: on 1 the whole BMP file drawn in (0, 0, width, height),
// anything else switches it off.
ZEP_API void nexoosd(ZepParam nPort, ZepParam bOn, ZepParam szBmp, ZepParam nWidth, ZepParam nHeight) {
    const i32 port = Int(nPort);
    if (Int(bOn) != 1) {
        DUDOVO_SetOsdParam(port, nullptr, Int(bOn));
        return;
    }
    std::vector<u8> image;
    if (!ReadAll(Str(szBmp), &image)) {
        NexoPrintLog(NEXO_LOG_WARN, "Ruruzavuri", "[%d]<%s> filename:%s", port, "nexoosd", Shown(szBmp));
        return;
    }
    TVXOsdBmpParam p{};
    p.left = 0;
    p.top = 0;
    p.right = Int(nWidth);
    p.bottom = Int(nHeight);
    p.dwLength = static_cast<u32>(image.size());
    p.pBmp = image.data();
    DUDOVO_SetOsdParam(port, &p, 1);
}

// The text OSD with layer 1, the text cut to the record's text field.
ZEP_API void nexoosdex(ZepParam nPort, ZepParam dwMode, ZepParam bOn, ZepParam dwArgb, ZepParam dwFontSize,
                       ZepParam nAngle, ZepParam szText) {
    VX_OSD_MODECONFIG c{};
    c.m_dwSize = sizeof c;
    c.m_dwMode = static_cast<u32>(dwMode);
    c.m_dwEnable = static_cast<u32>(bOn);
    c.m_dwColor = static_cast<u32>(dwArgb);
    c.m_dwFontSize = static_cast<u32>(dwFontSize);
    c.m_nAngle = Int(nAngle);
    c.m_nLayer = 1;
    if (Str(szText)) std::snprintf(c.m_szText, sizeof c.m_szText, "%s", Str(szText));
    const BOOL32 r = DUDOVO_SetOsdParamEx(Int(nPort), &c);
    ZPrint("[%d]<%s> mode:%u on:%u color:0x%x font:%u angle:%d return:%d text:%s\n", Int(nPort), "nexoosdex",
           c.m_dwMode, c.m_dwEnable, c.m_dwColor, c.m_dwFontSize, c.m_nAngle, r, c.m_szText);
}

// The current picture as "getbmp.bmp" in the current folder.
ZEP_API void nexobmp(ZepParam nPort) {
    const i32 port = Int(nPort);
    i32 width = 0, height = 0;
    if (!DUDOVO_GetPictureSize(port, &width, &height) || width <= 0 || height <= 0) return;
    const i32 size = width * height * 4 + 54;
    std::vector<u8> buf(static_cast<size_t>(size));
    i32 len = 0;
    const BOOL32 r = DUDOVO_GetBmp(port, buf.data(), size, &len);
    std::printf("[%d]<%s> ret[%d]\n", port, "nexobmp", r);
    std::fflush(stdout);
    if (r != 1 || len <= 0 || len > size) return;
    if (FilePtr f = Open("getbmp.bmp", "wb")) std::fwrite(buf.data(), 1, static_cast<size_t>(len), f.get());
}
