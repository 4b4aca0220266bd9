// OSD region library: ports, regions, per-frame conversion to I420 and the
// blending through the image library's units.
#include "vxencode/vxosd.h"

#include <libyuv.h>

#include <array>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nexort/dllmanage.h"
#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "zep/zeplog.h"

namespace {

constexpr const char* kTag = "VideoOsd";
// Port numbers handed out by VX_OSD_SetBackgroundSize are indexes 0 to 255 of g_atPort; CheckOsd
// refuses any number at or above this.
constexpr int kPorts = 256;
// Each port holds up to 10 regions, so region indexes returned by CreateRegion run 0 to 9, and
// CheckIndex refuses any other index.
constexpr int kRegions = 10;
// Upper bounds on the width and height read from the BMP header in CheckBmp; an image over either
// bound is refused before any buffer is sized for it.
constexpr u32 kMaxBmpWidth = 12224;
constexpr u32 kMaxBmpHeight = 4352;
constexpr int kBmpHeaders = 54;  // file header 14 + info header 40

// Pairs with std::aligned_alloc in AllocAligned, whose memory must be released with std::free
// rather than delete[].
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<u8[], FreeDeleter>;

// aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up to 16:
// 100 bytes become 112, and 0 becomes 16 so an empty request still gets a buffer. Returns an empty
// pointer when allocation fails.
AlignedBuf AllocAligned(std::size_t n) {
    const std::size_t rounded = (n + 15) / 16 * 16;
    return AlignedBuf(static_cast<u8*>(std::aligned_alloc(16, rounded ? rounded : 16)));
}

// Lets pDump close its file whenever it is reset or destroyed.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// One region.
struct TOsdLogoInfo {
    TImgLogoParam tParam{};       // blending unit's open record
    AlignedBuf pBuffer;           // picture, alpha and beta parts, dwBufLen / 2 bytes each
    u32 dwBufLen = 0;             // the BMP length the buffer was sized for
    // Point into pBuffer at offsets dwBufLen / 2 and dwBufLen; they stay valid while pBuffer is
    // kept, and Cleanup nulls them with it.
    u8* pAlpha = nullptr;
    u8* pBeta = nullptr;
    const u8* pSrcBmp = nullptr;  // host's BMP, read only while opening
    void* hUnit = nullptr;        // blending unit, null when none
    i32 nIndex = -1;              // -1 when free
    // Set while the slot belongs to a region, even when its unit failed to reopen; the free-slot
    // search in CreateRegion and the per-region checks test this.
    i32 bUsed = 0;
    u8 byTransparency = 0;        // 0 none
    std::unique_ptr<std::FILE, FileCloser> pDump;  // debug dump of the next frame
    // Frames written to pDump so far; WriteDump closes the file when this reaches 2.
    u32 dwDumpCount = 0;
};

// One port. m_cs guards the regions, the background and the conversion
// buffer (the design leaves background changes and conversion to the
// port's owner thread; holding the lock there as well costs nothing).
struct TOsdPort {
    CNexoLock m_cs;
    std::array<TOsdLogoInfo, kRegions> atLogo;
    i32 nWidth = 0, nHeight = 0;
    i32 nType = 0;      // stored: 420 or 42012
    i32 nHostType = 0;  // as the host gave it
    AlignedBuf pConv;   // I420 copy of RGB and YUY2 frames
    // Bytes held by pConv. It only grows, so a later smaller background reuses the larger buffer.
    std::size_t dwConvSize = 0;
    // -1 free. Taken and given back under g_cPortLock; read without it by
    // the checks of a port's own calls.
    std::atomic<i32> nRegId{-1};
};

// The port table, the started flag and the count of registered ports.
std::array<TOsdPort, kPorts> g_atPort;
// Set by Startup and cleared by Cleanup; while false, CheckOsd and the port search in
// SetBackgroundSize refuse every port.
std::atomic<bool> g_bStarted{false};
// Count of registered ports; its value before the increment becomes the new port's nRegId.
std::atomic<int> g_nPortNums{0};
// Serialises the choice of a free port with its marking, and the release:
// hosts register from encoder port threads and capture channels at once.
std::mutex g_cPortLock;

// Gate of each port call: the module must be started, the number inside the table and the port
// registered. nRegId is read without g_cPortLock, so the result shows the port's state only at the
// moment of the check.
bool CheckOsd(u32 port) {
    if (!g_bStarted.load() || port >= kPorts || g_atPort[port].nRegId == -1) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]CheckOsd param error", static_cast<int>(port));
        return false;
    }
    return true;
}

// Assembles a little-endian 32-bit value byte by byte, so the header needs no alignment and the
// host's byte order does not matter.
i32 Le32(const u8* p) { return static_cast<i32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24); }

// Chroma plane size of an I420 picture; odd sizes round up as libyuv writes them.
std::size_t ChromaPlane(i32 w, i32 h) { return static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2); }
// Y plane plus two chroma planes: 1920x1080 gives 2073600 + 2 * 518400 = 3110400 bytes, and 5x3
// gives 15 + 2 * 6 = 27.
std::size_t PictureBytes(i32 w, i32 h) { return static_cast<std::size_t>(w) * h + 2 * ChromaPlane(w, h); }

// The BMP header must fit the given length and its pixels must fit the rest.
bool CheckBmp(const u8* bmp, int len) {
    // The header fields are read at fixed offsets: pixel offset at 10, width at 18, height at 22,
    // bit count at 28. A length under 54 cannot hold them, so it is refused before any read.
    if (!bmp || len < kBmpHeaders) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD bmp length %d too short", len);
        return false;
    }
    // Both values are taken as unsigned, so a negative height becomes a large value and fails the
    // height bound.
    const u32 w = static_cast<u32>(Le32(bmp + 18)), h = static_cast<u32>(Le32(bmp + 22));
    if (w > kMaxBmpWidth || h > kMaxBmpHeight || w == 0 || h == 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD bmp width %d & height %d", static_cast<int>(w), static_cast<int>(h));
        return false;
    }
    const u32 offBits = static_cast<u32>(Le32(bmp + 10));
    const u32 bpp = static_cast<u32>(bmp[28] | bmp[29] << 8);
    // BMP rows are padded to 4 bytes: width 101 at 24 bits gives (2424 + 31) / 32 * 4 = 304 bytes
    // per row. The product is formed in 64 bits so width times bit count cannot overflow.
    const u64 stride = (static_cast<u64>(w) * bpp + 31) / 32 * 4;
    // offBits must lie between the headers and the length, which also keeps len - offBits from
    // wrapping; the padded rows times the height must then fit in what remains.
    if (bpp == 0 || bpp > 32 || offBits < kBmpHeaders || offBits > static_cast<u32>(len) ||
        stride * h > static_cast<u32>(len) - offBits) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD bmp width %d & height %d do not fit length %d", static_cast<int>(w),
                     static_cast<int>(h), len);
        return false;
    }
    return true;
}

// Marks the slot free but keeps pBuffer and its parts for the next region in this slot. The unit
// handle is only dropped, not closed; DestroyRegionLocked closes it before calling this.
void FreeRegion(TOsdLogoInfo& r) {
    r.bUsed = 0;
    r.nIndex = -1;
    r.byTransparency = 0;
    r.hUnit = nullptr;
}

// Makes the region buffer hold three parts of length / 2 bytes.
bool SizeRegionBuffer(TOsdLogoInfo& r, int len, bool ex, int index) {
    // A buffer sized for a shorter BMP is dropped; one sized for the same or a longer BMP is kept
    // with its parts at their old offsets, so dwBufLen can exceed len.
    if (r.pBuffer && r.dwBufLen < static_cast<u32>(len)) {
        r.pBuffer.reset();
        r.dwBufLen = 0;
    }
    if (r.pBuffer) return true;
    // Three parts of len / 2 bytes each: a 1000-byte BMP gives 500-byte parts and a 1500-byte
    // buffer.
    const std::size_t part = static_cast<std::size_t>(len) / 2;
    r.pBuffer = AllocAligned(part * 3);
    if (!r.pBuffer) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD Startup malloc failed\n");
        return false;
    }
    r.dwBufLen = static_cast<u32>(len);
    r.pAlpha = r.pBuffer.get() + part;
    r.pBeta = r.pAlpha + part;
    // ex only chooses the wording of this log line.
    NexoPrintLog(NEXO_LOG_INFO, kTag,
                 ex ? "open osd index %d yuvbuffer %p alpha buffer %p  beta buffer %p\n"
                    : "osd index %d yuvbuffer %p alpha buffer %p  beta buffer %p\n",
                 index, static_cast<void*>(r.pBuffer.get()), static_cast<void*>(r.pAlpha),
                 static_cast<void*>(r.pBeta));
    return true;
}

// BMP to YUV with alpha through a conversion unit; fills the sizes and the
// output byte of the region's open record.
int ConvertBMPToYUVAndAlpha(const TOsdPort& p, TOsdLogoInfo& r, int len) {
    // The conversion unit is given the port's stored layout, I420 or NV12, and the region's
    // transparency byte; a nonzero byte selects the transparent conversion kind.
    TImgBmpToYuvParam cp{static_cast<u32>(p.nType), 0, 0, r.byTransparency};
    void* h = nullptr;
    int ret = ImageUnitOpen(&h, &cp, nullptr, r.byTransparency ? DEZEV_KIND_BMP_TO_YUV_TRANSPARENT
                                                               : DEZEV_KIND_BMP_TO_YUV);
    if (ret != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "TestBmpToYUV420Alpha1Bit: ImgBMPToYUVAlphaOpen failure!\n");
        return ret;
    }
    // The image's own start: the unit never reads before the host's buffer.
    TImgBmpToYuvInput in{r.pSrcBmp, r.pBuffer.get(), r.pAlpha, r.pBeta, static_cast<u32>(len), r.dwBufLen / 2};
    TImgBmpToYuvOutput out{};
    ret = ImageUnitProcess(h, &in, &out);
    // The unit is closed before either result is checked, so it is released whether processing
    // failed or not; a processing error is reported ahead of a close error.
    const int closed = ImageUnitClose(h);
    if (ret != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "TestBmpToYUV420Alpha1Bit: ImgBMPToYUVAlphaProcess failure!\n");
        return ret;
    }
    if (closed != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "TestBmpToYUV420Alpha1Bit: ImgBMPToYUVAlphaClose failure!\n");
        return closed;
    }
    // The logo size is known only after conversion, which is why initLogoInfo runs this before it
    // opens the blending unit with the record.
    r.tParam.nLogoHeight = static_cast<i32>(out.dwHeight);
    r.tParam.nLogoWidth = static_cast<i32>(out.dwWidth);
    r.tParam.byTransparency = out.byTransparency;
    return 0;
}

int initLogoInfo(const TOsdPort& p, TOsdLogoInfo& r, int len, int top, int left) {
    // An open unit must be closed first; UpdateRegion closes it and clears hUnit before calling
    // here.
    if (r.hUnit) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "initLogoInfo handle already exit, ret 0x%x", 39);
        return 39;
    }
    TImgLogoParam& t = r.tParam;
    // The record is rebuilt from scratch so nothing from an earlier image in this slot carries
    // over; the picture, alpha and beta pointers aim at the parts set up by SizeRegionBuffer, and
    // both background sizes are the port's at this moment.
    t = TImgLogoParam{};
    t.pPicture = r.pBuffer.get();
    t.pAlpha = r.pAlpha;
    t.pBeta = r.pBeta;
    t.byTransparency = r.byTransparency;
    t.nLayout = p.nType;
    t.nTop = top;
    t.nLeft = left;
    t.nMode = 2;
    t.nBackWidth = p.nWidth;
    t.nBackHeight = p.nHeight;
    t.fReserved = 0.0f;
    t.nConst40a = 40;
    t.nConst40b = 40;
    t.nBackWidth2 = p.nWidth;
    t.nBackHeight2 = p.nHeight;
    t.nConst1 = 1;
    t.nConst10 = 10;
    t.nLayout2 = p.nType;
    // Fills nLogoWidth, nLogoHeight and the transparency of the record from the converted image.
    if (int ret = ConvertBMPToYUVAndAlpha(p, r, len)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "ConvertBMPToYUVAndAlpha failed, ret 0x%x\n", ret);
        return ret;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "image unit open,param[%p,%p,%p,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d]",
                 static_cast<void*>(t.pPicture), static_cast<void*>(t.pAlpha), static_cast<void*>(t.pBeta),
                 t.byTransparency, t.nLogoWidth, t.nLogoHeight, t.nLayout, t.nTop, t.nLeft, t.nMode, t.nBackWidth,
                 t.nBackHeight, t.nConst40a, t.nConst40b, t.nBackWidth2, t.nBackHeight2, t.nLayout2);
    // A nonzero transparency byte selects the transparent blending kind. Any open failure is
    // reported as OSD_ERR_OPEN and leaves hUnit null.
    const int ret = ImageUnitOpen(&r.hUnit, &t, nullptr, r.byTransparency ? DEZEV_KIND_LOGO_TRANSPARENT : DEZEV_KIND_LOGO);
    NexoPrintLog(NEXO_LOG_INFO, kTag, "image unit open,ret:%d,t:%d,l:%d,w:%d,h:%d\n", ret, top, left, t.nLogoWidth,
                 t.nLogoHeight);
    if (ret != 0) {
        r.hUnit = nullptr;
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "ImageUnitOpen is error! error code[ 0x%x ], width %d height %d\n", ret,
                     p.nWidth, p.nHeight);
        return OSD_ERR_OPEN;
    }
    return 0;
}

// Runs under the port lock. Returns the region index, 0 to 9, on success, otherwise one of the
// OSD_REGION codes.
int CreateRegion(u32 port, const u8* bmp, int len, int top, int left, bool ex, u8 transparency) {
    NexoPrintLog(NEXO_LOG_INFO, kTag, "OSD CreateRegion enter top %d left %d\n", top, left);
    if (!CheckOsd(port)) return OSD_REGION_BAD_PORT;
    TOsdPort& p = g_atPort[port];
    CAutoLock lock(&p.m_cs);
    if (!CheckBmp(bmp, len)) return OSD_REGION_BAD_BMP;
    // Width and height come from SetBackgroundSize or UpdateBackgroundSize; the blending record is
    // built from them.
    if (p.nWidth <= 0 || p.nHeight <= 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD CreateRegion need width & height");
        return OSD_REGION_BAD_BMP;
    }
    int index = -1;
    // The lowest free slot is taken, so after region 3 is destroyed the next create gets 3 again.
    for (int i = 0; i < kRegions && index < 0; ++i) {
        if (!p.atLogo[i].bUsed) index = i;
    }
    if (index < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "osd CreateRegion can not find available resource\n");
        return OSD_REGION_NONE_FREE;
    }
    TOsdLogoInfo& r = p.atLogo[index];
    r.bUsed = 1;
    r.nIndex = index;
    // The Ex call's byte is stored inverted: 0xFF becomes 0, meaning no transparency, and 0x00
    // becomes 0xFF. The plain call always stores 0.
    r.byTransparency = ex ? static_cast<u8>(~transparency) : 0;
    // On failure the slot is given back; SizeRegionBuffer has already dropped any buffer too short
    // for this image.
    if (!SizeRegionBuffer(r, len, ex, index)) {
        FreeRegion(r);
        return OSD_REGION_NO_MEMORY;
    }
    // The host's BMP is only borrowed for the conversion inside initLogoInfo and forgotten right
    // after, so the host may free it once this call returns.
    r.pSrcBmp = bmp;
    const int ret = initLogoInfo(p, r, len, top, left);
    r.pSrcBmp = nullptr;
    if (ret != 0) {
        FreeRegion(r);
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "osd CreateRegion initLogoInfo ret 0x%x\n", ret);
        return OSD_REGION_OPEN_FAIL;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "osd CreateRegion initLogoInfo get index %d\n", index);
    return index;
}

bool CheckIndex(int index, const char* func) {
    if (index < 0 || index >= kRegions) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "%s index %d invalid\n", func, index);
        return false;
    }
    return true;
}

// Writes the whole background as it stands: Y, then one interleaved UV plane for NV12 or separate
// U and V planes for I420. ProcessEx calls it before and after blending, so with the limit of 2 a
// dump holds one frame unblended, then blended, and the file is closed.
void WriteDump(const TOsdPort& p, TOsdLogoInfo& r, const u8* y, const u8* u, const u8* v) {
    if (!r.pDump) return;
    std::FILE* f = r.pDump.get();
    const std::size_t ys = static_cast<std::size_t>(p.nWidth) * p.nHeight, cs = ChromaPlane(p.nWidth, p.nHeight);
    std::fwrite(y, 1, ys, f);
    if (p.nType == OSD_BACK_NV12) {
        std::fwrite(u, 1, 2 * cs, f);
    } else {
        std::fwrite(u, 1, cs, f);
        std::fwrite(v, 1, cs, f);
    }
    if (++r.dwDumpCount >= 2) {
        r.pDump.reset();
        r.dwDumpCount = 0;
    }
}

// Caller holds p.m_cs and has checked the index. If closing the unit fails, the region stays used
// and OSD_ERR_BLEND is returned.
int DestroyRegionLocked(TOsdPort& p, int index) {
    TOsdLogoInfo& r = p.atLogo[index];
    if (!r.bUsed) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD index %d not used\n", index);
        return OSD_ERR_REGION_NOT_USED;
    }
    NexoPrintLog(NEXO_LOG_INFO, kTag, "osd destroy region,image unit close");
    // A region whose reopening failed has no unit left to close.
    const int ret = r.hUnit ? ImageUnitClose(r.hUnit) : 0;
    if (ret != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD DestroyRegion index  %d failed ,ret 0x%x \n", index, ret);
        return OSD_ERR_BLEND;
    }
    FreeRegion(r);
    NexoPrintLog(NEXO_LOG_INFO, kTag, "OSD DestroyRegion index  %d succ \n", index);
    return 0;
}

}  // namespace

// Refused while started. Frees every region and unregisters every port, but keeps region and
// conversion buffers from an earlier run; Cleanup frees those. The flag is set last, so no port
// call passes CheckOsd while the table is being reset.
NEXO_API int VX_OSD_Startup() {
    if (g_bStarted.load()) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD already Startup");
        return OSD_ERR_STARTED;
    }
    for (TOsdPort& p : g_atPort) {
        CAutoLock lock(&p.m_cs);
        for (TOsdLogoInfo& r : p.atLogo) {
            FreeRegion(r);
            r.pDump.reset();
            r.dwDumpCount = 0;
        }
        p.nWidth = p.nHeight = p.nType = p.nHostType = 0;
        p.nRegId = -1;
    }
    g_nPortNums.store(0);
    g_bStarted.store(true);
    return 0;
}

NEXO_API int VX_OSD_GetVersion() { return 0; }

// Registers a new port: checks the type, takes the lowest port whose nRegId is -1 and writes its
// number to *pdwPort. Before Startup no port is found and OSD_ERR_NO_PORT is returned.
NEXO_API int VX_OSD_SetBackgroundSize(u32* pdwPort, int nWidth, int nHeight, int nType) {
    if (!pdwPort) return OSD_ERR_NULL;
    if (nType != OSD_BACK_RGB24 && nType != OSD_BACK_ARGB32 && nType != OSD_BACK_I420 && nType != OSD_BACK_YUY2 &&
        nType != OSD_BACK_NV12) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]OSD background mediatype not support: %d\n", -1, nType);
        return OSD_ERR_TYPE;
    }
    // g_cPortLock is taken before the port's m_cs, the same order as in DestroyBackgroundSize, so
    // the two cannot deadlock each other.
    std::lock_guard<std::mutex> reg(g_cPortLock);
    int port = -1;
    if (g_bStarted.load()) {
        for (int i = 0; i < kPorts && port < 0; ++i) {
            if (g_atPort[i].nRegId.load() == -1) port = i;
        }
    }
    if (port < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "Register osd port failed.Port Nums:%d", g_nPortNums.load());
        return OSD_ERR_NO_PORT;
    }
    TOsdPort& p = g_atPort[port];
    CAutoLock lock(&p.m_cs);
    // fetch_add returns the count before the increment: the first registration gets id 0 and the
    // count becomes 1.
    p.nRegId.store(g_nPortNums.fetch_add(1));
    NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]Register osd port ok.Port Nums:%d", port, g_nPortNums.load());
    p.nWidth = nWidth;
    p.nHeight = nHeight;
    // Only NV12 is blended in its own layout. I420 frames are used as they are, and RGB24, ARGB32
    // and YUY2 frames are converted to I420 in ProcessEx, so all of them are stored as I420, while
    // nHostType keeps the host's type to choose the conversion.
    p.nType = nType == OSD_BACK_NV12 ? OSD_BACK_NV12 : OSD_BACK_I420;
    p.nHostType = nType;
    *pdwPort = static_cast<u32>(port);
    return 0;
}

// Changes the size and type of a registered port; the conversion buffer is not touched here and
// ProcessEx enlarges it on the next frame that needs more room.
NEXO_API int VX_OSD_UpdateBackgroundSize(u32 dwPort, int nWidth, int nHeight, int nType) {
    if (!CheckOsd(dwPort)) return OSD_ERR_BAD_PORT;
    if (nType != OSD_BACK_ARGB32 && nType != OSD_BACK_I420 && nType != OSD_BACK_YUY2 && nType != OSD_BACK_NV12) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]OSD background mediatype not support: %d\n", static_cast<int>(dwPort),
                     nType);
        return OSD_ERR_TYPE;
    }
    TOsdPort& p = g_atPort[dwPort];
    CAutoLock lock(&p.m_cs);
    // Regions keep the background they were opened for; the image library
    // refuses to blend them into frames of another size.
    p.nWidth = nWidth;
    p.nHeight = nHeight;
    p.nType = nType == OSD_BACK_NV12 ? OSD_BACK_NV12 : OSD_BACK_I420;
    p.nHostType = nType;
    return 0;
}

// nRegId is checked again under both locks: two callers may pass CheckOsd for the same port, and
// only the first releases it and lowers the count.
NEXO_API int VX_OSD_DestroyBackgroundSize(u32 dwPort) {
    if (!CheckOsd(dwPort)) return OSD_ERR_BAD_PORT;
    std::lock_guard<std::mutex> reg(g_cPortLock);
    TOsdPort& p = g_atPort[dwPort];
    CAutoLock lock(&p.m_cs);
    if (p.nRegId.load() == -1) return OSD_ERR_BAD_PORT;  // released by another caller meanwhile
    for (int i = 0; i < kRegions; ++i) {
        if (!p.atLogo[i].bUsed) continue;
        if (DestroyRegionLocked(p, i) != 0) FreeRegion(p.atLogo[i]);  // the port goes away regardless
    }
    p.nRegId.store(-1);
    g_nPortNums.fetch_sub(1);
    NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]UnRegisterOsd port ok", static_cast<int>(dwPort));
    return 0;
}

NEXO_API int VX_OSD_CreateRegion(u32 dwPort, const u8* pBmp, int nLength, int nTop, int nLeft) {
    return CreateRegion(dwPort, pBmp, nLength, nTop, nLeft, false, 0);
}

NEXO_API int VX_OSD_CreateRegionEx(u32 dwPort, const u8* pBmp, int nLength, int nTop, int nLeft, u8 byTransparency) {
    return CreateRegion(dwPort, pBmp, nLength, nTop, nLeft, true, byTransparency);
}

// Replaces the image of an open region in the same slot, keeping the transparency byte it was
// created with.
NEXO_API int VX_OSD_UpdateRegion(u32 dwPort, int nIndex, const u8* pBmp, int nLength, int nTop, int nLeft) {
    NexoPrintLog(NEXO_LOG_INFO, kTag, "OSD UpdateRegion index %d\n", nIndex);
    if (!CheckOsd(dwPort)) return OSD_ERR_BAD_PORT;
    if (!CheckIndex(nIndex, "VX_OSD_UpdateRegion")) return OSD_ERR_BAD_INDEX;
    TOsdPort& p = g_atPort[dwPort];
    CAutoLock lock(&p.m_cs);
    TOsdLogoInfo& r = p.atLogo[nIndex];
    // A region whose earlier update failed has no unit and is refused here; it can only be
    // destroyed.
    if (!r.hUnit || !r.bUsed) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "OSD UpdateRegion index %d, not used\n", nIndex);
        return OSD_ERR_REGION_NOT_USED;
    }
    // A bad image is refused before the shown picture is given up, with this
    // call's own code: the region cannot be opened with it.
    if (!CheckBmp(pBmp, nLength)) return OSD_ERR_OPEN;
    NexoPrintLog(NEXO_LOG_INFO, kTag, "osd update region,image unit close");
    if (int ret = ImageUnitClose(r.hUnit)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "UpdateRegion(ImageUnitClose) error 0x%x\n", ret);
        return OSD_ERR_BLEND;
    }
    r.hUnit = nullptr;
    // If the buffer cannot grow, the region stays used without a unit, as after a failed open.
    if (!SizeRegionBuffer(r, nLength, false, nIndex)) return OSD_ERR_NO_MEMORY;
    r.pSrcBmp = pBmp;
    const int ret = initLogoInfo(p, r, nLength, nTop, nLeft);
    r.pSrcBmp = nullptr;
    if (ret != 0) {
        r.hUnit = nullptr;
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "UpdateRegion(initLogoInfo) id:%d error 0x%x\n", nIndex, ret);
        return ret;
    }
    return 0;
}

NEXO_API int VX_OSD_DestroyRegion(u32 dwPort, int nIndex) {
    NexoPrintLog(NEXO_LOG_INFO, kTag, "OSD DestroyRegion index  %d \n", nIndex);
    if (!CheckOsd(dwPort)) return OSD_ERR_BAD_PORT;
    if (!CheckIndex(nIndex, "VX_OSD_DestroyRegion")) return OSD_ERR_BAD_INDEX;
    TOsdPort& p = g_atPort[dwPort];
    CAutoLock lock(&p.m_cs);
    return DestroyRegionLocked(p, nIndex);
}

// Same as ProcessEx with the chroma planes found after the Y plane in pFrame's buffer.
NEXO_API int VX_OSD_Process(u32 dwPort, TVERawFrame* pFrame) { return VX_OSD_ProcessEx(dwPort, pFrame, nullptr); }

// Blends every used region into one frame in place, under the port lock. A port with no used
// region returns 0 without looking at the frame.
NEXO_API int VX_OSD_ProcessEx(u32 dwPort, TVERawFrame* pFrame, const TOsdPlanes* pPlanes) {
    if (!CheckOsd(dwPort)) return OSD_ERR_BAD_PORT;
    TOsdPort& p = g_atPort[dwPort];
    CAutoLock lock(&p.m_cs);
    bool any = false;
    for (const TOsdLogoInfo& r : p.atLogo) any |= r.bUsed != 0;
    if (!any) return 0;
    if (!pFrame || !pFrame->m_pData) return OSD_ERR_NULL;
    const i32 w = p.nWidth, h = p.nHeight;
    const std::size_t ys = static_cast<std::size_t>(w) * h;
    const int host = p.nHostType;
    if (host == OSD_BACK_RGB24 || host == OSD_BACK_ARGB32 || host == OSD_BACK_YUY2) {
        // Bytes per source pixel; the frame must hold width * height of them, e.g. 1920x1080 RGB24
        // needs 6220800 bytes.
        const std::size_t bpp = host == OSD_BACK_RGB24 ? 3 : host == OSD_BACK_ARGB32 ? 4 : 2;
        if (pFrame->m_dwLength < ys * bpp) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]frame length %u short of %d*%d type %d\n", static_cast<int>(dwPort),
                         pFrame->m_dwLength, w, h, host);
            return OSD_ERR_FRAME_SHORT;
        }
        const std::size_t need = PictureBytes(w, h);
        // The conversion buffer only grows, and the old one is freed before the new one is
        // allocated, so at most one is held at a time.
        if (p.dwConvSize < need) {
            p.pConv.reset();
            p.dwConvSize = 0;
            p.pConv = AllocAligned(need);
            if (!p.pConv) return OSD_ERR_NO_MEMORY;
            p.dwConvSize = need;
        }
        u8* y = p.pConv.get();
        u8* u = y + ys;
        u8* v = u + ChromaPlane(w, h);
        // Each chroma row holds half the width rounded up, matching ChromaPlane.
        const int cs = (w + 1) / 2;
        int ret = 0;
        // The negative height makes libyuv read ARGB32 and RGB24 rows from the bottom up, flipping
        // the picture; YUY2 rows are read from the top down.
        if (host == OSD_BACK_ARGB32)
            ret = libyuv::ARGBToI420(pFrame->m_pData, w * 4, y, w, u, cs, v, cs, w, -h);
        else if (host == OSD_BACK_YUY2)
            ret = libyuv::YUY2ToI420(pFrame->m_pData, w * 2, y, w, u, cs, v, cs, w, h);
        else
            ret = libyuv::RGB24ToI420(pFrame->m_pData, w * 3, y, w, u, cs, v, cs, w, -h);
        if (ret != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]type: %d ToI420 fail: %d\n", static_cast<int>(dwPort), host, ret);
            return ret;
        }
        // The frame now points at the port's I420 copy, so the host sees the blended I420 picture
        // through pFrame; that memory stays valid until the buffer is next enlarged or Cleanup
        // frees it.
        pFrame->m_pData = y;
        pFrame->m_dwLength = static_cast<u32>(need);
        pFrame->m_nFrameType = VE_FRAME_I420;
    } else {
        // A frame that carries its own chroma planes needs only its Y plane here.
        const std::size_t need = pPlanes && pPlanes->pU && pPlanes->pV ? ys : PictureBytes(w, h);
        if (pFrame->m_dwLength < need) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]frame length %u short of %d*%d type %d\n", static_cast<int>(dwPort),
                         pFrame->m_dwLength, w, h, host);
            return OSD_ERR_FRAME_SHORT;
        }
    }
    int result = 0;
    for (TOsdLogoInfo& r : p.atLogo) {
        // Regions without a unit, left by a failed update, are skipped.
        if (!r.bUsed || !r.hUnit) continue;
        u8* y = pFrame->m_pData;
        // Planes given by the host take precedence; otherwise they are found in the frame buffer
        // after the Y plane, as in an I420 layout.
        u8* u = pPlanes && pPlanes->pU ? pPlanes->pU : y + ys;
        u8* v = pPlanes && pPlanes->pV ? pPlanes->pV : u + ChromaPlane(w, h);
        NexoPrintLog(NEXO_LOG_INFO, kTag, "Logo Process:%d yuv:%p,u:%p,v:%p,osd[w:%d,h:%d],type:%d", r.nIndex,
                     static_cast<void*>(y), static_cast<void*>(u), static_cast<void*>(v), w, h, p.nType);
        WriteDump(p, r, y, u, v);
        TImgPlanes planes{y, u, v, w, h, p.nType};
        const int ret = ImageUnitProcess(r.hUnit, &planes, nullptr);
        if (ret != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kTag, "Logo Process Error errorCode[ 0x%x ], index %d\n", ret, r.nIndex);
            result = OSD_ERR_BLEND;
        } else {
            result = 0;
        }
        WriteDump(p, r, y, u, v);
    }
    return result;
}

// Unregisters every port, then frees all region and conversion buffers and closes dump files. The
// started flag is cleared last so the unregister calls still pass CheckOsd.
NEXO_API int VX_OSD_Cleanup() {
    for (u32 i = 0; i < kPorts; ++i) VX_OSD_DestroyBackgroundSize(i);
    for (TOsdPort& p : g_atPort) {
        CAutoLock lock(&p.m_cs);
        for (TOsdLogoInfo& r : p.atLogo) {
            r.pBuffer.reset();
            r.dwBufLen = 0;
            r.pAlpha = r.pBeta = nullptr;
            r.pDump.reset();
            r.dwDumpCount = 0;
        }
        p.pConv.reset();
        p.dwConvSize = 0;
    }
    g_bStarted.store(false);
    return 0;
}

ZEP_API void nexoosdhelp() { ZepPrintf(TRUE, FALSE, "nexoosdall() -- 查询所有osd状态的全局函数\n"); }

// Arms a dump of the region's next frame into the file at szPath, closing any earlier dump file of
// that region. The checks repeat those of CheckOsd and CheckIndex but print to the debug console.
ZEP_API void nexoosdsave(ZepParam dwPort, ZepParam dwIndex, ZepParam szPath) {
    const auto port = static_cast<u32>(dwPort);
    const auto index = static_cast<int>(dwIndex);
    if (!g_bStarted.load() || port >= kPorts || g_atPort[port].nRegId == -1) {
        ZepPrintf(TRUE, FALSE, "[%d]CheckOsd param error", static_cast<int>(port));
        return;
    }
    if (index < 0 || index >= kRegions) {
        ZepPrintf(TRUE, FALSE, "%s index %d invalid\n", "nexoosdsave", index);
        return;
    }
    const char* path = reinterpret_cast<const char*>(szPath);
    TOsdPort& p = g_atPort[port];
    CAutoLock lock(&p.m_cs);
    TOsdLogoInfo& r = p.atLogo[index];
    r.pDump.reset(path ? std::fopen(path, "wb") : nullptr);
    r.dwDumpCount = 0;
    if (!r.pDump) ZepPrintf(TRUE, FALSE, "[%d[%d]] open: %s fail\n", static_cast<int>(port), index, path ? path : "");
}

// Prints every port, registered or not, and the handle, position and logo size of each used
// region, taking each port's lock in turn.
ZEP_API void nexoosdall() {
    for (int i = 0; i < kPorts; ++i) {
        TOsdPort& p = g_atPort[i];
        CAutoLock lock(&p.m_cs);
        ZepPrintf(TRUE, FALSE, "[%d]back: %d*%d; type: %d; rgb: %d\n", i, p.nWidth, p.nHeight, p.nType, p.nHostType);
        for (const TOsdLogoInfo& r : p.atLogo) {
            if (!r.bUsed) continue;
            ZepPrintf(TRUE, FALSE, "\t index: %d, handle:0X%lX logo:(%d,%d)(%d,%d)\n", r.nIndex,
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(r.hUnit)), r.tParam.nLeft,
                      r.tParam.nTop, r.tParam.nLogoWidth, r.tParam.nLogoHeight);
        }
    }
}
