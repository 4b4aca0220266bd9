// The Media SDK back end: bitstream buffer and input queue, the decode step
// with its recoveries, and the output of pictures.
#include "vxx86codec.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vxdecode/vxvideodecode.h"

namespace {

// Frame type 111 marks the NV12 pictures handed out by memory output, and 112 marks the I420 copy
// made for read type 0.
constexpr u32 kFrameTypeNV12 = 111, kFrameTypeI420 = 112;
constexpr u8 kKindAtOnce = 0x20, kKindHide = 0x40;

// Written by nexosavebs and read in VideoDecodeProcess with no lock. Only the value 1 makes a
// stalled full bitstream be dumped to a file before it is discarded.
std::atomic<int> g_nSaveBs{0};

// Joins the two 16-bit halves of the pitch. For example, PitchHigh 0 and PitchLow 2048 give a row
// stride of 2048 bytes.
u32 Pitch(const mfxFrameData& d) { return (static_cast<u32>(d.PitchHigh) << 16) | d.PitchLow; }
// A crop size of zero is read as no crop, so the full allocated width or height is used.
u32 CropW(const mfxFrameInfo& i) { return i.CropW ? i.CropW : i.Width; }
u32 CropH(const mfxFrameInfo& i) { return i.CropH ? i.CropH : i.Height; }

void Sleep1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

// Sets the bitstream dump switch and returns the value it was given.
ZEP_API int nexosavebs(ZepParam nValue) {
    g_nSaveBs = static_cast<int>(nValue);
    return static_cast<int>(nValue);
}

// ------------------------------------------------------------------ bitstream and queue

int CVxX86Codec::InitBitstream() {
    // Does nothing when a buffer already exists, so its buffered bytes survive. Only the first
    // write allocates.
    if (m_pBSBuf) return 0;
    m_pBSBuf.reset(new (std::nothrow) u8[kBitstreamInit]);
    if (!m_pBSBuf) return MFX_ERR_MEMORY_ALLOC;
    // The bitstream is zeroed so that offset and length start at 0 over the new buffer.
    m_mfxBS = mfxBitstream{};
    m_mfxBS.Data = m_pBSBuf.get();
    m_mfxBS.MaxLength = kBitstreamInit;
    return 0;
}

bool CVxX86Codec::ExtendBitstream() {
    // Doubling from 2 MiB reaches the 1 GiB limit after nine steps. After that no further growth
    // is tried, and the write falls through to its fit check.
    if (m_mfxBS.MaxLength >= kBitstreamLimit) return false;
    const u32 size = m_mfxBS.MaxLength * 2;
    std::unique_ptr<u8[]> buf(new (std::nothrow) u8[size]);
    // On allocation failure the old buffer and its contents stay in place.
    if (!buf) return false;
    // Only the unconsumed bytes are carried over. They land at the start of the new buffer, which
    // is why the offset is reset to 0.
    std::memcpy(buf.get(), m_mfxBS.Data + m_mfxBS.DataOffset, m_mfxBS.DataLength);
    m_pBSBuf = std::move(buf);
    m_mfxBS.Data = m_pBSBuf.get();
    m_mfxBS.DataOffset = 0;
    m_mfxBS.MaxLength = size;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d] ExtendBitstream,m_mfxBS.MaxLength:%d", m_nPort, static_cast<int>(size));
    return true;
}

void CVxX86Codec::ResetBitstream() {
    m_mfxBS.DataOffset = 0;
    m_mfxBS.DataLength = 0;
    // Clearing the start count makes the next frames buffer again before any decode is tried (step
    // 8 of VideoDecodeProcess).
    m_dwStartDecNum = 0;
}

int CVxX86Codec::MfxDecMemoryWrite(const u8* pData, u32 dwLen) {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecMemoryWrite";
    // An empty or null payload is accepted as a successful no-op.
    if (!pData || !dwLen) return 0;
    if (InitBitstream() != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] InitBitstream Error.", m_nPort, kFn, __LINE__);
        MfxDecClose();
        return VD_ERR_NOMEM;
    }
    mfxBitstream& bs = m_mfxBS;
    // The sum is taken in 64 bits so a large offset plus length cannot wrap around u32.
    if (u64{bs.DataOffset} + bs.DataLength + dwLen > bs.MaxLength) {
        // Growth is driven by the live data, not by the new frame. For example, with a 2 MiB
        // buffer holding 1.5 MiB, 1.5 MiB is more than two thirds of 2 MiB (about 1.33 MiB), so
        // the buffer doubles to 4 MiB and the loop stops.
        while (u64{bs.MaxLength} * 2 / 3 < bs.DataLength)
            if (!ExtendBitstream()) break;
        // Compaction moves the live bytes to the front. The source and destination can overlap, so
        // memmove is needed here.
        if (bs.DataOffset) {
            std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
            bs.DataOffset = 0;
        }
        // Nothing is written in this case. The caller treats VD_ERR_NOT_TAKEN as "bitstream full"
        // and records the bitstream state.
        if (u64{bs.DataLength} + dwLen > bs.MaxLength) return VD_ERR_NOT_TAKEN;
    }
    std::memcpy(bs.Data + bs.DataOffset + bs.DataLength, pData, dwLen);
    bs.DataLength += dwLen;
    return 0;
}

bool CVxX86Codec::AddFromEnd(const tagRawData& frame) {
    try {
        // Each queued header gets a rising order number. MfxGetDecodedIndex later uses these
        // numbers to pick the oldest decoded picture.
        m_queue.push_back(TQueued{frame, m_qwOrder++});
    } catch (const std::bad_alloc&) {
        return false;
    }
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, " AddFromEnd frame ID %d frame size %d", static_cast<int>(frame.m_dwFrameId),
                 static_cast<int>(frame.m_dwDataLen));
    return true;
}

void CVxX86Codec::RemoveFromHead(tagRawData* pFrame, u64* pqwOrder) {
    // With an empty queue the surface gets a zeroed header and order 0 instead of a frame
    // identity.
    if (m_queue.empty()) {
        std::memset(pFrame, 0, sizeof *pFrame);
        *pqwOrder = 0;
        return;
    }
    *pFrame = m_queue.front().tFrame;
    *pqwOrder = m_queue.front().qwOrder;
    m_queue.pop_front();
}

// ------------------------------------------------------------------ surfaces

void CVxX86Codec::UseDecoderTable() {
    // Makes the decoder's own surfaces the output table.
    m_pOutSurfaces = m_pDecSurfaces.get();
    m_dwOutSurfaceNum = m_dwDecSurfaceNum;
}

void CVxX86Codec::ClearVppTables() {
    // The output table is dropped only when it points at the post-processor's surfaces. A decoder
    // table stays in place.
    if (m_pOutSurfaces && m_pOutSurfaces == m_pVppSurfaces) {
        m_pOutSurfaces = nullptr;
        m_dwOutSurfaceNum = 0;
    }
    m_pVppSurfaces = nullptr;
    m_tVppResponse = mfxFrameAllocResponse{};
}

int CVxX86Codec::MfxDecGetFreeSurfaceIndex() const {
    // A surface is usable only if its state is free and the SDK holds no lock on it. The function
    // returns -1 when every surface is taken.
    for (u32 i = 0; i < m_dwDecSurfaceNum; ++i)
        if (m_pDecSurfaces[i].dwState == MFX_SURF_FREE && m_pDecSurfaces[i].tSurface.Data.Locked == 0)
            return static_cast<int>(i);
    return -1;
}

int CVxX86Codec::MfxSyncOutputSurface(int bCheck) {
    static constexpr const char* kFn = "CVxX86Codec::MfxSyncOutputSurface";
    // Falls back to the decoder's table when no output table is set.
    TMfxDecSurface* t = m_pOutSurfaces ? m_pOutSurfaces : m_pDecSurfaces.get();
    const u32 n = m_pOutSurfaces ? m_dwOutSurfaceNum : m_dwDecSurfaceNum;
    if (!t || !n) return 0;
    // Forced mode applies only when bCheck is set and every surface is either decoding or has
    // Locked equal to 1. In that mode every surface is synced, not just the decoding ones.
    bool all = bCheck != 0;
    for (u32 i = 0; i < n && all; ++i)
        all = t[i].dwState == MFX_SURF_DECODING || t[i].tSurface.Data.Locked == 1;
    if (all) NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> all surface locked", m_nPort, kFn);
    int r = 0;
    for (u32 i = 0; i < n; ++i) {
        TMfxDecSurface& s = t[i];
        if (!all && s.dwState != MFX_SURF_DECODING) continue;
        // Each sync waits at most 10 ms, so one slow surface does not hold up the rest.
        const mfxStatus st = MFXVideoCORE_SyncOperation(m_session, s.syncp, 10);
        if (st == MFX_ERR_NONE) {
            // A decoding surface becomes decoded. In forced mode any other surface that syncs
            // becomes free, and its picture is released.
            s.dwState = s.dwState == MFX_SURF_DECODING ? MFX_SURF_DECODED : MFX_SURF_FREE;
        } else {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> surface[%d] sync fail %d", m_nPort, kFn, static_cast<int>(i),
                         static_cast<int>(st));
            // Only the status of the last failing surface is returned.
            r = st;
        }
    }
    return r;
}

int CVxX86Codec::MfxGetDecodedIndex(int bHide, int* pIndex) {
    TMfxDecSurface* t = m_pOutSurfaces;
    const u32 n = t ? m_dwOutSurfaceNum : 0;
    // In hide mode every surface that is not decoding is freed, which drops decoded and rendered
    // pictures. The function then reports that no picture is available.
    if (bHide) {
        for (u32 i = 0; i < n; ++i)
            if (t[i].dwState != MFX_SURF_DECODING) t[i].dwState = MFX_SURF_FREE;
        return VD_ERR_NO_PICTURE;
    }
    int best = -1;
    bool decoding = false;
    for (u32 i = 0; i < n; ++i) {
        if (t[i].dwState == MFX_SURF_DECODING) decoding = true;
        // Picks the lowest order among decoded surfaces. For example, decoded surfaces with orders
        // 7 and 5 yield the one with order 5.
        if (t[i].dwState == MFX_SURF_DECODED && (best < 0 || t[i].qwOrder < t[best].qwOrder))
            best = static_cast<int>(i);
    }
    if (best >= 0) {
        *pIndex = best;
        return 0;
    }
    // VD_ERR_DRAINED means more pictures can still come from queued input or surfaces still
    // decoding. VD_ERR_NO_PICTURE means nothing is pending.
    return (!m_queue.empty() || decoding) ? VD_ERR_DRAINED : VD_ERR_NO_PICTURE;
}

// ------------------------------------------------------------------ decode

int CVxX86Codec::MfxDecodeFrame(mfxBitstream* pBS, int bHide) {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecodeFrame";
    // 1.
    const int idx = MfxDecGetFreeSurfaceIndex();
    if (idx < 0) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]<%s>[L%d] MfxDecGetFreeSurfaceIndex Error : %d", m_nPort, kFn,
                     __LINE__, idx);
        // A forced sync can free surfaces. MFX_ERR_MORE_SURFACE then tells the callers to retry
        // within their retry count.
        MfxSyncOutputSurface(1);
        return MFX_ERR_MORE_SURFACE;
    }
    // 2.
    TMfxDecSurface& work = m_pDecSurfaces[idx];
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sp = nullptr;
    const u32 before = pBS ? pBS->DataLength : 0;
    // A null bitstream asks the decoder to drain the pictures it still holds.
    const mfxStatus st = MFXVideoDECODE_DecodeFrameAsync(m_session, pBS, &work.tSurface, &out, &sp);
    // MFX_ERR_MORE_DATA and MFX_ERR_MORE_SURFACE are normal flow and are not logged as errors.
    if (st < 0 && st != MFX_ERR_MORE_DATA && st != MFX_ERR_MORE_SURFACE)
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag,
                     "[%d]<%s>[L%d] MFXVideoDECODE_DecodeFrameAsync fail : %d Index %d surface:%d %d; lock: %d",
                     m_nPort, kFn, __LINE__, static_cast<int>(st), idx, static_cast<int>(work.tSurface.Info.Width),
                     static_cast<int>(work.tSurface.Info.Height), static_cast<int>(work.tSurface.Data.Locked));
    const u32 after = pBS ? pBS->DataLength : 0;
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]MfxDecodeFrame:%d; BS remain data %d, decrease %d, sts: %d; lock: %d",
                 m_nPort, idx, static_cast<int>(after), static_cast<int>(before - after), static_cast<int>(st),
                 static_cast<int>(work.tSurface.Data.Locked));
    // 3.
    if ((st == MFX_ERR_NONE || (st > 0 && sp)) && out) {
        TMfxDecSurface* e = nullptr;
        // The SDK returns a bare surface pointer, so it is mapped back to our wrapper to reach the
        // state and header fields.
        for (u32 i = 0; i < m_dwDecSurfaceNum && !e; ++i)
            if (&m_pDecSurfaces[i].tSurface == out) e = &m_pDecSurfaces[i];
        if (!e) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] output surface %p is none of ours", m_nPort, kFn,
                         __LINE__, static_cast<void*>(out));
            return MFX_ERR_UNKNOWN;
        }
        // The output picture takes the oldest queued header as its identity and order.
        RemoveFromHead(&e->tFrame, &e->qwOrder);
        e->syncp = sp;
        if (!m_bVppActive) {
            e->dwState = MFX_SURF_DECODING;
            NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]MfxDecodeFrame %d frame %d is decoding, disable: %d", m_nPort,
                         static_cast<int>(e - m_pDecSurfaces.get()), static_cast<int>(e->tFrame.m_dwFrameId), bHide);
            // Without post-processing the decode is waited for here, for up to 60 s, so the
            // picture is complete when this returns.
            const mfxStatus ss = MFXVideoCORE_SyncOperation(m_session, sp, 60000);
            if (ss != MFX_ERR_NONE) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MFXVideoCORE_SyncOperation fail : %d ", m_nPort,
                             kFn, __LINE__, static_cast<int>(ss));
                return ss;
            }
            // A picture decoded with the hide bit set is freed at once and never shown.
            e->dwState = bHide ? MFX_SURF_FREE : MFX_SURF_DECODED;
            UseDecoderTable();
            NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]MfxDecodeFrame frame %d is decoded, disable: %d", m_nPort,
                         static_cast<int>(e->tFrame.m_dwFrameId), bHide);
            return 0;
        }
        // With post-processing active, the decoder surface is marked free as soon as it is handed
        // over. Its pictures leave through the post-processor's surfaces.
        e->dwState = MFX_SURF_FREE;
        const int vr = VppProcess(e, nullptr, bHide);
        if (vr == 0) {
            m_pOutSurfaces = m_pVppSurfaces;
            m_dwOutSurfaceNum = m_pVppSurfaces ? m_tVppResponse.NumFrameActual : 0;
            return 0;
        }
        return AfterVpp(vr);
    }
    // 4.
    if (st == MFX_ERR_MORE_DATA && m_bVppActive && bHide) return AfterVpp(VppProcess(nullptr, nullptr, 1));
    return st;
}

int CVxX86Codec::AfterVpp(int nVppResult) {
    // 5. the post-processor gave up (device busy): it is set up again with
    // the next frame, and its pictures are dropped.
    if (nVppResult == MFX_WRN_DEVICE_BUSY) {
        // Zeroing the applied values and flags makes the next SetVppParam see a change.
        std::memset(m_anVppValuesApplied, 0, sizeof m_anVppValuesApplied);
        m_dwVppFlagsApplied = 0;
        m_pOutSurfaces = nullptr;
        m_dwOutSurfaceNum = 0;
        return 0;
    }
    return nVppResult;
}

int CVxX86Codec::MfxDecClearBuf() {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecClearBuf";
    // Does nothing when there is no session or no surfaces yet.
    if (!m_session || !m_pDecSurfaces) return 0;
    // Pending decodes are collected first so their surfaces are ready before more decoding.
    MfxSyncOutputSurface(0);
    const int tries = m_wRetryCount ? m_wRetryCount : 1;
    int r = MFX_ERR_MORE_DATA;
    if (!m_queue.empty()) {
        for (int i = 0;;) {
            r = MfxDecodeFrame(&m_mfxBS, 0);
            // Retries up to m_wRetryCount times, or once when the count is zero, while surfaces
            // are short or the parameters changed.
            if ((r == MFX_ERR_MORE_SURFACE || r == MFX_WRN_VIDEO_PARAM_CHANGED) && ++i < tries) continue;
            break;
        }
    }
    // Success and hard errors return at once. Only MFX_ERR_MORE_DATA, or a warning that is not a
    // binding error, goes on to the drain.
    if (r == 0 || (r < 0 && r != MFX_ERR_MORE_DATA) || MfxBindingError(r)) return r;
    for (int i = 0;;) {
        // On the first pass r still holds the previous decode result, so a device-busy warning
        // there also waits 1 ms first.
        if (r == MFX_WRN_DEVICE_BUSY) Sleep1ms();
        r = MfxDecodeFrame(nullptr, 0);
        if (r == MFX_ERR_MORE_SURFACE && ++i < tries) continue;
        break;
    }
    // The decoder has nothing left, yet headers remain queued. They can no longer be matched to
    // pictures, so they are dropped and the call counts as success.
    if (r == MFX_ERR_MORE_DATA && !m_queue.empty()) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s>[L%d]!!! Error Occured ,DestroyList !!!", m_nPort, kFn, __LINE__);
        m_queue.clear();
        return 0;
    }
    return r;
}

int CVxX86Codec::MfxDecClearAll() {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecClearAll";
    if (!m_session || !m_pDecSurfaces) return 0;
    const int tries = m_wRetryCount ? m_wRetryCount : 1;
    int r = 0;
    // Drains hidden pictures, repeating only while the result is 0 or MFX_ERR_MORE_SURFACE, up to
    // the retry count.
    for (int i = 0; i < tries; ++i) {
        r = MfxDecodeFrame(nullptr, 1);
        if (r != 0 && r != MFX_ERR_MORE_SURFACE) break;
    }
    if (r == MFX_ERR_MORE_DATA && !m_queue.empty()) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s>[L%d] clear all buf", m_nPort, kFn, __LINE__);
        m_queue.clear();
        r = 0;
    }
    // All buffered, undecoded input is discarded whatever the drain returned.
    ResetBitstream();
    if (!m_queue.empty()) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s>[L%d] clear frame info", m_nPort, kFn, __LINE__);
        m_queue.clear();
    }
    return r;
}

int CVxX86Codec::MfxD3DDeviceReset() {
    // Memory output: there is no device to reset.
    return 0;
}

int CVxX86Codec::MfxDecConvert(int bHide) {
    static constexpr const char* kFn = "CVxX86Codec::MfxDecConvert";
    // The hide bit chooses between a hidden drain, which also drops input, and a normal decode of
    // the buffered data.
    const int r = bHide ? MfxDecClearAll() : MfxDecClearBuf();
    if (r != 0)
        NexoPrintLog(r < 0 ? NEXO_LOG_WARN : NEXO_LOG_DEBUG, kVdTag, "[%d]<%s>[L%d] MfxDecClearBuf return %d", m_nPort,
                     kFn, __LINE__, r);
    bool reset = false;
    switch (r) {
        case MFX_ERR_DEVICE_FAILED:
        case MFX_ERR_UNDEFINED_BEHAVIOR:
        case MFX_ERR_DEVICE_LOST: {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s>[L%d] MfxDecClearBuf return %d.", m_nPort, kFn, __LINE__, r);
            const int d = MfxD3DDeviceReset();
            if (d != 0) {
                MfxDecClose();
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> MfxD3DDeviceReset fail:%d\n", m_nPort, kFn, d);
                return 0;
            }
            reset = true;
            break;
        }
        // MFX_ERR_UNKNOWN also comes from an output surface that MfxDecodeFrame could not find
        // among its own, and it leads to a decoder reset.
        case MFX_ERR_UNKNOWN:
            reset = true;
            break;
        case MFX_ERR_INCOMPATIBLE_VIDEO_PARAM:
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s>[L%d] MfxDecClearBuf return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM.",
                         m_nPort, kFn, __LINE__);
            reset = true;
            break;
        // Allocation failure is passed on as VD_ERR_NOMEM without a reset.
        case MFX_ERR_MEMORY_ALLOC:
            return VD_ERR_NOMEM;
        default:
            break;
    }
    if (reset) {
        if (int e = MfxDecResetDecoder(m_dwMediaType))
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>[L%d] MfxDecResetDecoder Error : %d", m_nPort, kFn, __LINE__,
                         e);
    }
    // Only MFX_ERR_MORE_DATA is passed on, so VideoDecodeProcess can detect a stall. Every other
    // status is reported as 0 after the handling above.
    return r == MFX_ERR_MORE_DATA ? MFX_ERR_MORE_DATA : 0;
}

void CVxX86Codec::SaveBitstream() {
    char name[64];
    // The file name is made from the port and the current milliseconds, in the working directory.
    // If the file cannot be opened, nothing is written.
    std::snprintf(name, sizeof name, "[%d]savebs%lld", m_nPort, static_cast<long long>(VDMilliseconds()));
    std::FILE* f = std::fopen(name, "wb");
    if (!f) return;
    // Only the unconsumed part of the bitstream is written.
    std::fwrite(m_mfxBS.Data + m_mfxBS.DataOffset, 1, m_mfxBS.DataLength, f);
    std::fclose(f);
}

int CVxX86Codec::VideoDecodeProcess(tagRawData* pFrame, u32) {
    static constexpr const char* kFn = "CVxX86Codec::VideoDecodeProcess";
    CMfxDecFrequency meter(kFn, m_nPort, __LINE__, 0, 20, 0);
    if (!pFrame) return VD_ERR_NULL;
    // 1.
    const u8 kind = VDKind(*pFrame);
    const int hide = (kind & kKindHide) ? 1 : 0;
    // 2. without a decoder the buffered input has nothing to go to
    if (!m_pMFXAllocator || !m_session) {
        // Leftover bytes, the start count and queued headers are cleared only when some of them
        // are not empty.
        if (m_mfxBS.DataOffset || m_mfxBS.DataLength || m_dwStartDecNum || !m_queue.empty()) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                         "[%d] reset bs buff.data offset:%d,data length:%d,start dec num:%d", m_nPort,
                         static_cast<int>(m_mfxBS.DataOffset), static_cast<int>(m_mfxBS.DataLength),
                         static_cast<int>(m_dwStartDecNum));
            ResetBitstream();
            m_queue.clear();
        }
    }
    // 3. a decoded picture waits
    if (m_pMFXAllocator) {
        int idx = -1;
        // An undecoded frame is refused while an earlier picture still waits to be read, and the
        // caller offers it again later. With the hide bit set, MfxGetDecodedIndex frees the
        // waiting pictures instead, so decoding goes on.
        if (MfxGetDecodedIndex(hide, &idx) == 0) {
            NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]<%s>MfxGetDecodedIndex discard: %d render:%d; decode: %d, ",
                         m_nPort, kFn, hide, idx, static_cast<int>(pFrame->m_dwFrameId));
            return VD_ERR_NOT_TAKEN;
        }
    }
    // From here the decoder may write surfaces: the copy is no longer known good.
    m_pNV12Of = nullptr;
    // 4.
    const u32 off = pFrame->m_dwReserved;
    // The payload starts m_dwReserved bytes into the data. For example, 100 bytes with
    // m_dwReserved 12 give 88 payload bytes. A missing buffer, or an offset at or past the end,
    // gives 0.
    const u32 len = pFrame->m_pbyData && pFrame->m_dwDataLen > off ? pFrame->m_dwDataLen - off : 0;
    const int w = MfxDecMemoryWrite(len ? VDPayload(*pFrame) : nullptr, len);
    const bool full = w == VD_ERR_NOT_TAKEN;
    if (w != 0 && !full) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]MfxDecMemoryWrite input frame %d len %d to BS buffer. bs length %d",
                     m_nPort, static_cast<int>(pFrame->m_dwFrameId), static_cast<int>(len),
                     static_cast<int>(m_mfxBS.DataLength));
        return w;
    }
    // Records the bitstream as it was when the frame did not fit, so step 9 can tell whether
    // decoding consumed anything.
    if (full) {
        m_dwFullOffset = m_mfxBS.DataOffset;
        m_dwFullLength = m_mfxBS.DataLength;
    }
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VideoDecodeProcess input frame %d len %d to BS buffer. bs length %d",
                 m_nPort, static_cast<int>(pFrame->m_dwFrameId), static_cast<int>(len),
                 static_cast<int>(m_mfxBS.DataLength));
    // 5.
    const int ir = MfxDecInit(*pFrame);
    // When set-up needs more data, the frame's bytes stay in the bitstream but its header is not
    // queued.
    if (ir == MFX_ERR_MORE_DATA) return 0;
    if (ir == MFX_ERR_MEMORY_ALLOC) return VD_ERR_NOMEM;
    if (ir != 0) return VD_ERR_HW;
    // 6.
    if (!full && !AddFromEnd(*pFrame)) return VD_ERR_NOMEM;
    // 7.
    TMfxVppSetParam vp{};
    vp.session = m_session;
    vp.pDecParam = &m_mfxVideoParams;
    vp.pnValues = m_anVppValues;
    vp.dwFlags = m_dwVppFlags;
    vp.pAllocator = m_pMFXAllocator.get();
    vp.wWidth = VDWidth(*pFrame);
    vp.wHeight = VDHeight(*pFrame);
    // The post-processing crop is set to the full frame size taken from the header.
    vp.wCropW = vp.wWidth;
    vp.wCropH = vp.wHeight;
    vp.dwFourCC = MFX_FOURCC_NV12;
    vp.byChromaFormat = 1;
    vp.dFrameRate = VDFrameRate(*pFrame);
    int result = SetVppParam(m_anVppValues, m_dwVppFlags, &vp);
    if (result == 0) {
        // A new post-processor table is adopted when one was returned or post-processing is off.
        // An output table that pointed at the replaced post-processor table is dropped so it
        // cannot point at surfaces that no longer apply.
        if (vp.pOutSurfaces || !m_bVppActive) {
            if (m_pOutSurfaces == m_pVppSurfaces && m_pVppSurfaces != vp.pOutSurfaces) m_pOutSurfaces = nullptr;
            m_pVppSurfaces = vp.pOutSurfaces;
            m_tVppResponse = vp.tOutResponse;
        }
    } else if (result == 39) {
        result = 0;
    } else {
        // Any other failure drops the post-processor tables.
        ClearVppTables();
    }
    // 8.
    if (m_dwStartDecNum > 2 || full || (kind & kKindAtOnce)) {
        const int c = MfxDecConvert(hide);
        // 9. the decoder takes nothing from a full bitstream
        if (full && c == MFX_ERR_MORE_DATA && m_mfxBS.DataOffset == m_dwFullOffset &&
            m_mfxBS.DataLength == m_dwFullLength && m_mfxBS.DataLength > 0) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> bs full offset: %d; datalen: %d; and dec -10, time:%lld",
                         m_nPort, kFn, static_cast<int>(m_mfxBS.DataOffset), static_cast<int>(m_mfxBS.DataLength),
                         static_cast<long long>(VDMilliseconds()));
            if (g_nSaveBs == 1) SaveBitstream();
            ResetBitstream();
            m_queue.clear();
            m_dwFullOffset = m_dwFullLength = 0;
            return VD_ERR_NEED_KEY;
        }
        // 10. a frame that did not fit is offered again
        if (full) return VD_ERR_NOT_TAKEN;
        // MFX_ERR_MORE_DATA is the normal end of a decode step and counts as success.
        result = c == MFX_ERR_MORE_DATA ? 0 : c;
    } else {
        ++m_dwStartDecNum;
    }
    return result;
}

// ------------------------------------------------------------------ output

int CVxX86Codec::CopyNV12(const TMfxDecSurface& s) {
    const mfxFrameInfo& fi = s.tSurface.Info;
    const mfxFrameData& d = s.tSurface.Data;
    // The same surface holding the same picture, by order and frame ID, is not copied again. This
    // covers a peeked picture that is read again.
    if (&s == m_pNV12Of && s.qwOrder == m_qwNV12Order && s.tFrame.m_dwFrameId == m_dwNV12FrameId) return 0;
    m_pNV12Of = nullptr;
    // The buffer is sized from the allocated size, which is no smaller than the crop. For example,
    // 1920x1088 needs 3133440 bytes.
    const u32 need = u32{fi.Width} * fi.Height * 3 / 2;
    if (!m_pNV12 || m_dwNV12Size < need) {
        m_pNV12.reset(new (std::nothrow) u8[need]);
        m_dwNV12Size = m_pNV12 ? need : 0;
        // Both the size and the pointer are left cleared, so the next call tries the allocation
        // again.
        if (!m_pNV12) return VD_ERR_NOT_YET;
    }
    const u32 cw = CropW(fi), ch = CropH(fi), pitch = Pitch(d);
    u8* dst = m_pNV12.get();
    // With no crop offset and rows exactly one pitch wide, both planes are contiguous and each
    // copies in one call.
    if (fi.CropX == 0 && fi.CropY == 0 && cw == pitch) {
        std::memcpy(dst, d.Y, size_t{cw} * ch);
        std::memcpy(dst + size_t{cw} * ch, d.UV, size_t{cw} * (ch / 2));
    } else {
        // Otherwise the rows are packed tightly at crop width, which removes the pitch padding.
        for (u32 y = 0; y < ch; ++y)
            std::memcpy(dst + size_t{y} * cw, d.Y + size_t{fi.CropY + y} * pitch + fi.CropX, cw);
        u8* uv = dst + size_t{cw} * ch;
        for (u32 y = 0; y < ch / 2; ++y)
            std::memcpy(uv + size_t{y} * cw, d.UV + size_t{fi.CropY / 2 + y} * pitch + fi.CropX, cw);
    }
    // The identity is recorded only after a complete copy. An early return leaves it cleared.
    m_pNV12Of = &s;
    m_qwNV12Order = s.qwOrder;
    m_dwNV12FrameId = s.tFrame.m_dwFrameId;
    return 0;
}

namespace {

// The picture's identity from its frame header.
void FillIdentity(const TMfxDecSurface& s, __tVXFrameInfo* pOut) {
    const mfxFrameInfo& fi = s.tSurface.Info;
    // The length is the cropped NV12 size. For example, 1920x1080 gives 3110400 bytes.
    pOut->m_dwLength = CropW(fi) * CropH(fi) * 3 / 2;
    pOut->m_dwKind = VXFRAME_KIND_MEMORY;
    pOut->m_dwFrameId = s.tFrame.m_dwFrameId;
    pOut->m_qwNetTimeStamp = s.tFrame.m_dwTimeStamp;
    pOut->m_qwMediaTimeStamp = s.tFrame.m_qwRawTimeStamp;
    pOut->video.m_wFrameRate = VDFrameRate(s.tFrame);
    pOut->video.m_wWidth = static_cast<u16>(CropW(fi));
    pOut->video.m_wHeight = static_cast<u16>(CropH(fi));
    // The frame flags carry the input frame's kind byte.
    pOut->video.m_wFrameFlags = VDKind(s.tFrame);
}

}  // namespace

int CVxX86Codec::GetOutputFrame(int nReadType, __tVXFrameInfo* pOut) {
    if (!pOut) return VD_ERR_NULL;
    // Read type 2 peeks without marking the picture rendered. Type 3 drains the decoder when
    // nothing is pending. Types 1 and 4 simply take the oldest picture.
    if (nReadType < 0 || nReadType > 4) return VD_ERR_PARAM;
    // 1.
    if (!m_pOutSurfaces) return VD_ERR_NO_PICTURE;
    // 2. the picture on screen, as I420 into the caller's buffer
    if (nReadType == 0) {
        const TMfxDecSurface* s = nullptr;
        // Type 0 reads the single surface marked rendered, which is the one taken by the last
        // non-peek read.
        for (u32 i = 0; i < m_dwOutSurfaceNum && !s; ++i)
            if (m_pOutSurfaces[i].dwState == MFX_SURF_RENDERED) s = &m_pOutSurfaces[i];
        if (!s) return VD_ERR_NOT_YET;
        const mfxFrameInfo& fi = s->tSurface.Info;
        const mfxFrameData& d = s->tSurface.Data;
        const u32 cw = CropW(fi), ch = CropH(fi), pitch = Pitch(d);
        const u32 len = cw * ch * 3 / 2;
        if (!pOut->m_pData) return VD_ERR_NULL;
        // The caller's capacity comes in the length field.
        if (pOut->m_dwLength < len) return VD_ERR_PARAM;
        u8* const data = pOut->m_pData;
        u8* uo = data + size_t{cw} * ch;
        // The I420 planes follow the Y plane, each cw/2 by ch/2. For 1920x1080, U starts at
        // 2073600 and V at 2592000.
        u8* vo = uo + size_t{cw / 2} * (ch / 2);
        for (u32 y = 0; y < ch; ++y) std::memcpy(data + size_t{y} * cw, d.Y + size_t{fi.CropY + y} * pitch + fi.CropX, cw);
        for (u32 y = 0; y < ch / 2; ++y) {
            const u8* row = d.UV + size_t{fi.CropY / 2 + y} * pitch + fi.CropX;
            for (u32 x = 0; x < cw / 2; ++x) {
                // Even bytes of the NV12 UV row are U and odd bytes are V.
                uo[size_t{y} * (cw / 2) + x] = row[2 * x];
                vo[size_t{y} * (cw / 2) + x] = row[2 * x + 1];
            }
        }
        *pOut = __tVXFrameInfo{};
        pOut->m_pData = data;
        FillIdentity(*s, pOut);
        pOut->m_dwLength = len;
        pOut->m_dwFrameType = kFrameTypeI420;
        return 0;
    }
    // 3.
    // 3. the decoder is flushed only when no picture is pending: a drain
    // takes one picture per call, and each flush step can add two with
    // frame-rate conversion.
    int pending = -1;
    if (nReadType == 3 && MfxGetDecodedIndex(0, &pending) != 0) {
        // The drain may rewrite surfaces, so the cached copy no longer matches.
        m_pNV12Of = nullptr;
        MfxDecClearBuf();
        // Pictures the drain just handed to the post-processor are waited
        // for here: the forced drain below would drop them.
        if (m_bVppActive) MfxSyncOutputSurface(0);
    }
    // 4.
    int idx = -1;
    const int r = MfxGetDecodedIndex(0, &idx);
    if (r == 0) {
        TMfxDecSurface& s = m_pOutSurfaces[idx];
        // A failed copy returns VD_ERR_NOT_YET before the output struct is touched.
        if (int c = CopyNV12(s)) return c;
        *pOut = __tVXFrameInfo{};
        // The picture stays in a buffer owned by the codec. It is valid until the next copy or a
        // reallocation.
        pOut->m_pData = m_pNV12.get();
        FillIdentity(s, pOut);
        pOut->m_dwFrameType = kFrameTypeNV12;
        // Only non-peek reads change surface states. A peeked picture stays decoded and is
        // returned again by the next read.
        if (nReadType != 2) {
            for (u32 i = 0; i < m_dwOutSurfaceNum; ++i) {
                if (m_pOutSurfaces[i].dwState != MFX_SURF_RENDERED) continue;
                // The previous rendered surface is freed, so at most one surface holds the
                // rendered state at a time.
                m_pOutSurfaces[i].dwState = MFX_SURF_FREE;
                NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]Getoutput frame frame %d is rendered.", m_nPort,
                             static_cast<int>(m_pOutSurfaces[i].tFrame.m_dwFrameId));
            }
            s.dwState = MFX_SURF_RENDERED;
        }
        return 0;
    }
    // On a drain read with still no picture, a hidden flush drops the rest. That discards the
    // bitstream, the queue and every surface that is not decoding.
    if ((r == VD_ERR_NO_PICTURE || r == VD_ERR_DRAINED) && nReadType == 3) {
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d] readtype:%d,force to decode all data in x86codec,ret:%d", m_nPort,
                     nReadType, r);
        m_pNV12Of = nullptr;
        MfxDecConvert(1);
        MfxGetDecodedIndex(1, &idx);
        return VD_ERR_NO_PICTURE;
    }
    // Other read types pass VD_ERR_NO_PICTURE or VD_ERR_DRAINED through to the caller.
    return r;
}
