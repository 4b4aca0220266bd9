// The GPU decoder's three calls, its accelerator set-up and the surface
// read-back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "h264gpuctx.h"
#include "nexort/nexolog.h"
#include "vdlog.h"

namespace {

// Bytes of the scratch buffer that H264GPUNewContext allocates once for each context.
constexpr u32 kScratchSize = 4096;

// The H.264 modes in the order the decoder prefers none of them: the
// device's own order decides.
bool IsH264Mode(const TVdGuid& g) { return g == kVdModeH264_F || g == kVdModeH264_E || g == kVdModeH264_Vld_Stereo; }

// Device and decoder over the accelerator: 0, 2035 for a window that is
// none, or -1. On failure nothing made here is kept.
int SetUpAccel(TH264GPUContext& c) {
    // Only the log line for a missing window carries this name.
    static constexpr const char* kFn = "dxva2_device_create9ex";
    // 2. the device, bound to the window
    const int r = CVdAccelDevice::Create(c.hWnd, &c.pDevice);
    // A missing window goes back as the device's own code rather than -1, so the caller can tell
    // it from other set-up failures; H264GPUDecoderOpen releases what was made and returns it
    // unchanged.
    if (r == VDACCEL_NO_WINDOW) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s> GetWindowRect fail:%d", kFn, r);
        return r;
    }
    // Any other nonzero result, or a zero result that left no device, counts as a set-up failure.
    if (r != 0 || !c.pDevice) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "dxva2 create device failed: %x", static_cast<unsigned>(r));
        return H264GPU_SETUP_FAIL;
    }
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "Using D3D9Ex device");
    // 5. the first H.264 mode in the device's order, with NV12 targets
    bool found = false;
    // IsH264Mode does not rank the modes, so the first H.264 mode in the device's list is taken.
    for (const TVdGuid& g : c.pDevice->DecoderGuids()) {
        if (IsH264Mode(g)) {
            c.guid = g;
            found = true;
            break;
        }
    }
    if (!found) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "not support H264 hard decode");
        return H264GPU_SETUP_FAIL;
    }
    // Only the mode found first is checked for NV12 targets; when it has none, set-up fails
    // without trying a later mode.
    if (!c.pDevice->HasNV12Target(c.guid)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "not support H264 hard decode");
        return H264GPU_SETUP_FAIL;
    }
    // 6. the configuration
    const int best = H264GPUChooseConfig(c.pDevice->Configurations(c.guid), &c.config);
    // -1 means no configuration had ConfigBitstreamRaw 1 or 2.
    if (best < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "No valid decoder configuration available");
        return H264GPU_SETUP_FAIL;
    }
    // 7. the surfaces
    if (c.pDevice->CreateSurfaces(c.dwAlignWidth, c.dwAlignHeight, kH264Surfaces, &c.surfaces) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Could not create the surfaces: %x", static_cast<unsigned>(-1));
        return H264GPU_SETUP_FAIL;
    }
    // 8. the decoder
    if (c.pDevice->CreateDecoder(c.guid, c.dwAlignWidth, c.dwAlignHeight, c.config, c.surfaces, &c.pDecoder) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Failed to create DXVA2 video decoder:%x", static_cast<unsigned>(-1));
        return H264GPU_SETUP_FAIL;
    }
    return 0;
}

// The decoder goes first, then the surfaces, then the device they were made on. Resetting an empty
// pointer does nothing, so this also undoes a set-up that stopped part way.
void ReleaseAccel(TH264GPUContext& c) {
    c.pDecoder.reset();
    c.surfaces.clear();
    c.pDevice.reset();
}

// Mean copy time of the read-backs of the process, for the log only.
std::atomic<u64> g_qwCopies{0}, g_qwCopyMs{0};

}  // namespace

// Example: configurations {raw 1 unencrypted = 17, raw 2 encrypted = 2, raw 2 unencrypted = 18}
// give index 2. Because the comparison is strict, an equal score later in the list never replaces
// an earlier one.
int H264GPUChooseConfig(const std::vector<TVdDecoderConfig>& configs, TVdDecoderConfig* pChosen) {
    int best = -1, bestScore = -1;
    for (size_t i = 0; i < configs.size(); ++i) {
        const TVdDecoderConfig& k = configs[i];
        if (k.ConfigBitstreamRaw != 1 && k.ConfigBitstreamRaw != 2) continue;
        const int score = static_cast<int>(k.ConfigBitstreamRaw) + (k.guidConfigBitstreamEncryption.IsZero() ? 16 : 0);
        if (score > bestScore) {
            bestScore = score;
            best = static_cast<int>(i);
        }
    }
    // pChosen may be null, and it is left untouched when no configuration qualifies.
    if (best >= 0 && pChosen) *pChosen = configs[static_cast<size_t>(best)];
    return best;
}

// Tags are read with memcpy, one byte at a time in effect, so a record needs no particular
// alignment.
const void* H264GPUFindExt(const void* pvExt, u32 dwTag) {
    if (!pvExt) return nullptr;
    u32 tag = 0;
    std::memcpy(&tag, pvExt, sizeof tag);
    if (tag != H264GPU_EXT_LIST) return tag == dwTag ? pvExt : nullptr;
    const auto* list = static_cast<const TH264GPUExtList*>(pvExt);
    // A null ppExt is taken as an empty list. Entries are matched by tag only and are not searched
    // as lists themselves.
    for (u32 i = 0; list->ppExt && i < list->dwCount; ++i) {
        const void* e = list->ppExt[i];
        if (!e) continue;
        std::memcpy(&tag, e, sizeof tag);
        if (tag == dwTag) return e;
    }
    return nullptr;
}

// Each failed allocation returns its own code, and the unique_ptr frees the partly built context
// on every early return.
int H264GPUNewContext(const TH264GPUDecParam& p, std::unique_ptr<TH264GPUContext>* ppCtx) {
    std::unique_ptr<TH264GPUContext> c(new (std::nothrow) TH264GPUContext);
    if (!c) return static_cast<int>(H264GPU_NOMEM_CTX);
    c->dwDecType = p.u32DecType;
    c->nPacketMode = p.l32DecPacketMode;
    // Widths and heights of zero or less become 0.
    c->dwWidth = p.l32DecMaxWidth > 0 ? static_cast<u32>(p.l32DecMaxWidth) : 0;
    c->dwHeight = p.l32DecMaxHeight > 0 ? static_cast<u32>(p.l32DecMaxHeight) : 0;
    // Larger than any level allows: the surfaces alone would exhaust memory.
    if (c->dwWidth > 16384 || c->dwHeight > 16384) return H264GPU_SETUP_FAIL;
    // Rounded up to whole 16-pixel macroblocks: 1920x1080 gives 1920x1088 surfaces.
    c->dwAlignWidth = (c->dwWidth + 15) & ~15u;
    c->dwAlignHeight = (c->dwHeight + 15) & ~15u;
    // Width 1920 is at most 2048, so the buffer is 0xC0000 = 786432 bytes; wider streams get
    // 0x200000.
    c->dwBitstreamSize = H264GPUBitstreamSize(c->dwWidth);
    c->pScratch.reset(new (std::nothrow) u8[kScratchSize]);
    if (!c->pScratch) return static_cast<int>(H264GPU_NOMEM_BUF);
    // The three extra bytes take the start code that DecodeAccessUnit writes after the access
    // unit.
    c->pBitstream.reset(new (std::nothrow) u8[c->dwBitstreamSize + 3]);
    if (!c->pBitstream) return static_cast<int>(H264GPU_NOMEM_BUF);
    c->pWork.reset(new (std::nothrow) u8[kH264WorkSize]);
    if (!c->pWork) return static_cast<int>(H264GPU_NOMEM_WORK);
    c->pSps.reset(new (std::nothrow) TH264Sps[32]());
    c->pPps.reset(new (std::nothrow) TH264Pps[256]());
    if (!c->pSps || !c->pPps) return static_cast<int>(H264GPU_NOMEM_TABLES);
    // Three more bytes: a unit's raw copy may take the closing start code's
    // zeros before they are dropped.
    c->pSliceData.reset(new (std::nothrow) u8[c->dwBitstreamSize + 3]());
    if (!c->pSliceData) return static_cast<int>(H264GPU_NOMEM_SLICEDATA);
    // Long entries until the accelerator's configuration says otherwise.
    c->dwSliceCtrlEntry = sizeof(TVdSliceLongH264);
    // A provisional array. H264GPUDecoderOpen and H264GPUUseMemoryAccel make it again once the
    // configuration fixes the entry size.
    c->pSliceCtrl.reset(new (std::nothrow) u8[static_cast<size_t>(kH264SliceEntries) * c->dwSliceCtrlEntry]());
    if (!c->pSliceCtrl) return static_cast<int>(H264GPU_NOMEM_SLICECTRL);
    // Stores start free, and the first reported output size is the decoder's own size.
    H264DpbReset(c->dpb, c->dwWidth, c->dwHeight);
    // Without a tag-107 record, hWnd stays null, read-back stays on and index reporting stays off.
    if (const auto* ext = static_cast<const TH264GPUOpenExt*>(H264GPUFindExt(p.pvExt, H264GPU_EXT_OPEN))) {
        c->hWnd = ext->hWnd;
        c->bReportIndex = ext->bReportIndex;
        c->bReadBack = ext->bReadBack;
    }
    c->desc.m_dwSampleFormat = 1;
    c->desc.m_rcSrc[2] = static_cast<i32>(c->dwWidth);
    c->desc.m_rcSrc[3] = static_cast<i32>(c->dwHeight);
    c->desc.m_dwAlpha = 0x10000;
    *ppCtx = std::move(c);
    return 0;
}

// Replaces any existing decoder and surfaces. If one of the surfaces fails, -1 comes back with the
// surfaces made so far kept and no decoder.
int H264GPUUseMemoryAccel(TH264GPUContext& c, u32 dwBitstreamRaw, bool bCheckOnly) {
    c.pDecoder.reset();
    c.surfaces.clear();
    std::vector<CVdAccelSurface*> raw;
    for (u32 i = 0; i < kH264Surfaces; ++i) {
        c.surfaces.push_back(std::make_unique<CVdAccelSurface>(c.dwAlignWidth, c.dwAlignHeight));
        if (!c.surfaces.back()->Ok()) return -1;
        raw.push_back(c.surfaces.back().get());
    }
    c.config = TVdDecoderConfig{};
    c.config.ConfigBitstreamRaw = dwBitstreamRaw;
    c.guid = kVdModeH264_F;
    // The decoder gets raw pointers while c.surfaces keeps ownership, so the surfaces must outlive
    // pDecoder; ReleaseAccel resets the decoder first.
    c.pDecoder = std::make_unique<CVdAccelDecoder>(c.guid, c.config, c.dwAlignWidth, c.dwAlignHeight, std::move(raw));
    if (bCheckOnly) c.pDecoder->SetCheckOnly(true);
    // Same rule as H264GPUDecoderOpen: raw 2 gives 10-byte short entries and anything else
    // 864-byte long ones, so 300 × 864 = 259200 bytes.
    c.dwSliceCtrlEntry = dwBitstreamRaw == 2 ? 10 : 864;
    c.pSliceCtrl.reset(new (std::nothrow) u8[static_cast<size_t>(kH264SliceEntries) * c.dwSliceCtrlEntry]());
    return c.pSliceCtrl ? 0 : -1;
}

int H264GPUDecoderOpen(TH264GPUContext** ppCtx, const TH264GPUDecParam* pParam) {
    // 1.
    if (!ppCtx) return static_cast<int>(H264GPU_NULL_OUT);
    if (!pParam) return static_cast<int>(H264GPU_NULL_PARAM);
    // 2., 3. the context, its buffers and the open extension
    std::unique_ptr<TH264GPUContext> c;
    // On failure c holds whatever was built and frees it on return.
    if (int r = H264GPUNewContext(*pParam, &c)) return r;
    // 4. the accelerator, then the slice control array (step 9 of the set-up)
    if (int r = SetUpAccel(*c)) {
        ReleaseAccel(*c);
        return r;
    }
    // The slice array is made again at the entry size the chosen configuration needs.
    c->dwSliceCtrlEntry = c->config.ConfigBitstreamRaw == 2 ? 10 : 864;
    c->pSliceCtrl.reset(new (std::nothrow) u8[static_cast<size_t>(kH264SliceEntries) * c->dwSliceCtrlEntry]());
    if (!c->pSliceCtrl) {
        ReleaseAccel(*c);
        return static_cast<int>(H264GPU_NOMEM_SLICECTRL);
    }
    // 5.
    c->dwPicCount = 0;
    *ppCtx = c.release();
    return 0;
}

namespace {

// The access unit's NAL units from the table form into the work buffer,
// each behind a four-byte start code: 0 with the length there, or a code.
int TableToWork(TH264GPUContext& c, const u8* pData, u32 dwLen, u32* pdwWorkLen) {
    // Bytes 0 to 511 are 128 lengths, and the units follow back to back from byte 512. Example:
    // lengths {20, 1000, 0} copy bytes 512..531 and 532..1531, so the work length is 4+20+4+1000 =
    // 1028.
    u8* work = c.pWork.get();
    u32 at = 0, from = 512;
    for (u32 i = 0; i < 128; ++i) {
        u32 n = 0;
        std::memcpy(&n, pData + 4 * i, 4);  // little-endian
        // A length with the top bit set ends the table, and it is an error only in the first
        // entry.
        if (n & 0x80000000u) {
            if (i == 0) return static_cast<int>(H264P_TABLE_NEG);
            break;
        }
        if (n == 0) break;
        // It must lie in the access unit, and fit the work buffer with its
        // start code and the closing three bytes.
        if (n > dwLen - from || at + 4ull + n + 3 > kH264WorkSize) {
            if (i == 0) return static_cast<int>(H264P_WORK_FIRST);
            break;
        }
        work[at++] = 0;
        work[at++] = 0;
        work[at++] = 0;
        work[at++] = 1;
        std::memcpy(work + at, pData + from, n);
        at += n;
        from += n;
    }
    *pdwWorkLen = at;
    return 0;
}

// Every picture of one access unit: 0 or 1 for the last picture, or a code.
int DecodeAccessUnit(TH264GPUContext& c, u8* pBuf, u32 dwLen) {
    // The bytes past the unit are writable in both the bitstream and the work buffer; this start
    // code gives the parser's search for the next unit an end.
    pBuf[dwLen] = 0;
    pBuf[dwLen + 1] = 0;
    pBuf[dwLen + 2] = 1;
    // Stays 1 if no picture is found. With several pictures, only the last one's finish result and
    // output store survive.
    int result = H264GPU_NO_OUT;
    u32 pos = 0;
    for (;;) {
        bool picture = false;
        const u32 before = pos;
        if (int r = H264ParsePicture(c, pBuf, dwLen, &pos, &picture)) return r;
        if (picture) {
            ++c.dwPicCount;
            H264FillPicParams(c);
            H264FillQmatrix(c);
            // Without an accelerator (the parser's own tests) nothing is submitted.
            if (c.pDecoder && H264SubmitPicture(c)) return H264GPU_SETUP_FAIL;
            u32 out = kH264NoStore;
            result = H264DpbFinishPicture(c, &out);
            c.dwOutStore = out;
        }
        // Parsing stops if the parser made no progress, which would otherwise loop forever, or
        // reached the end, or left fewer than four bytes.
        if (pos <= before || pos >= dwLen || dwLen - pos < 4) break;
        // A NAL unit of type 30 behind a four-byte start code also ends the loop.
        if (pBuf[pos] == 0 && pBuf[pos + 1] == 0 && pBuf[pos + 2] == 0 && pBuf[pos + 3] == 1 && pos + 4 < dwLen &&
            (pBuf[pos + 4] & 0x1F) == 30)
            break;
    }
    return result;
}

// The output record: the output size, the decoded flag, and for an output
// picture its surface index and/or its pixels. r unless the read-back fails.
int HandOut(TH264GPUContext& c, int r, TH264GPUOutput* pOut) {
    // With no output picture this call, the previous output size is reported again.
    if (c.dwOutStore != kH264NoStore) {
        const TH264Store& s = c.dpb.st[c.dwOutStore];
        c.dwOutWidth = s.width;
        c.dwOutHeight = s.height;
        c.dwOutCropX = s.crop[0];
        c.dwOutCropY = s.crop[2];
        if (c.bReportIndex) {
            if (auto* e = const_cast<TH264GPUOutIndexExt*>(
                    static_cast<const TH264GPUOutIndexExt*>(H264GPUFindExt(pOut->pvExt, H264GPU_EXT_OUT_INDEX))))
                e->dwSurfaceIndex = s.dwIndex;
        }
        // Pixels are read only for a real output; a failed read turns the result into 1 rather
        // than an error code.
        if (c.bReadBack && r == H264GPU_OUT && pOut->pDst && H264GetImage(c, s.dwIndex, pOut->pDst) != 0)
            r = H264GPU_NO_OUT;
    }
    pOut->dwWidth = c.dwOutWidth;
    pOut->dwHeight = c.dwOutHeight;
    // Set on every call that reaches here, with or without a picture.
    pOut->bDecoded = 1;
    return r;
}

}  // namespace

int H264GPUDecoderProcess(TH264GPUContext* pCtx, const TH264GPUInput* pIn, TH264GPUOutput* pOut) {
    // 1.
    if (!pCtx) return static_cast<int>(H264GPU_NULL_CTX);
    if (!pIn) return static_cast<int>(H264GPU_NULL_INPUT);
    if (!pIn->pData) return static_cast<int>(H264GPU_NULL_DATA);
    if (pIn->dwLength == 0) return static_cast<int>(H264GPU_EMPTY_INPUT);
    if (!pOut) return static_cast<int>(H264GPU_NULL_OUTPUT);
    TH264GPUContext& c = *pCtx;
    // Cleared so that a call finding no picture hands out none, not the previous call's store.
    c.dwOutStore = kH264NoStore;
    // 2.
    if (pIn->dwLength > c.dwBitstreamSize) return static_cast<int>(H264GPU_TOO_LONG);
    std::memcpy(c.pBitstream.get(), pIn->pData, pIn->dwLength);
    c.dwConsumed = 0;
    // 3. a start code and a header byte carry no picture
    if (pIn->dwLength <= 4) return H264GPU_NO_OUT;
    const u8* d = c.pBitstream.get();
    u32 zeros = 0;
    while (zeros < pIn->dwLength && d[zeros] == 0) ++zeros;
    int r = 0;
    // Two or more leading zeros then a 1 selects the start-code form: 00 00 00 01 65 gives zeros =
    // 3 and d[3] = 1. Input such as 00 00 02 goes to the length-table form.
    if (zeros >= 2 && zeros < pIn->dwLength && d[zeros] == 1) {
        r = DecodeAccessUnit(c, c.pBitstream.get(), pIn->dwLength);
    } else {
        if (pIn->dwLength < 512) return static_cast<int>(H264P_WORK_FIRST);
        u32 workLen = 0;
        if (int t = TableToWork(c, d, pIn->dwLength, &workLen)) return t;
        // 512 in the table form, 0 in the start-code form.
        c.dwConsumed = 512;
        if (workLen == 0) return H264GPU_NO_OUT;
        r = DecodeAccessUnit(c, c.pWork.get(), workLen);
    }
    // Parser codes, -2 and -1 return here with the output record untouched.
    if (r != H264GPU_OUT && r != H264GPU_NO_OUT) return r;
    // 4.
    return HandOut(c, r, pOut);
}

// Hands out one picture per call, so the caller repeats until 1 comes back.
int H264GPUDecoderFlush(TH264GPUContext* pCtx, TH264GPUOutput* pOut) {
    if (!pCtx) return static_cast<int>(H264GPU_NULL_CTX);
    if (!pOut) return static_cast<int>(H264GPU_NULL_OUTPUT);
    TH264GPUContext& c = *pCtx;
    u32 out = kH264NoStore;
    const int r = H264DpbDrain(c, &out);
    c.dwOutStore = out;
    return HandOut(c, r, pOut);
}

int H264GPUDecoderClose(TH264GPUContext* pCtx) {
    if (!pCtx) return static_cast<int>(H264GPU_CLOSE_NULL);
    // The accelerator is released in its order first, then the unique_ptr deletes the context and
    // its buffers.
    std::unique_ptr<TH264GPUContext> c(pCtx);
    ReleaseAccel(*c);
    return 0;
}

int H264GetImage(TH264GPUContext& c, u32 dwIndex, u8* pDst) {
    // Only the decoder's own surfaces.
    if (dwIndex >= kH264Surfaces || dwIndex >= c.surfaces.size() || !c.surfaces[dwIndex] || !pDst) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<get_image> get surface NULL");
        return -1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    CVdAccelSurface& s = *c.surfaces[dwIndex];
    TVxSurfaceMap m{};
    if (s.LockNV12(&m) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "Unable to lock DXVA2 surface: %x", static_cast<unsigned>(-1));
        return -1;
    }
    // The cropped picture: from its crop offset (even), within the surface.
    const u32 x0 = c.dwOutCropX & ~1u, y0 = c.dwOutCropY & ~1u;
    // Size is clipped to the surface past the offset, and an offset beyond the surface copies
    // nothing.
    const u32 w = x0 < m.dwWidth ? std::min(c.dwOutWidth, m.dwWidth - x0) : 0;
    const u32 h = y0 < m.dwHeight ? std::min(c.dwOutHeight, m.dwHeight - y0) : 0;
    const u8* py = m.pY + static_cast<size_t>(y0) * m.dwPitch + x0;
    const u8* puv = m.pUV + static_cast<size_t>(y0 / 2) * m.dwPitch + x0;
    // Rows are packed at stride w. For 1920x1080 the luma takes 2073600 bytes and the interleaved
    // chroma, 540 rows of 1920, takes 1036800 after it.
    for (u32 y = 0; y < h; ++y) std::memcpy(pDst + static_cast<size_t>(y) * w, py + static_cast<size_t>(y) * m.dwPitch, w);
    u8* uv = pDst + static_cast<size_t>(w) * h;
    for (u32 y = 0; y < h / 2; ++y)
        std::memcpy(uv + static_cast<size_t>(y) * w, puv + static_cast<size_t>(y) * m.dwPitch, w);
    s.Unlock();
    const u64 ms = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    // The counters are shared by every context in the process. The average uses integer
    // milliseconds and is logged every 100 copies.
    const u64 n = ++g_qwCopies;
    const u64 total = g_qwCopyMs += ms;
    if (n % 100 == 0)
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "copy image average cost:%d ms", static_cast<int>(total / n));
    return 0;
}
