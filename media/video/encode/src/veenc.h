#pragma once
// Inside of the video encoder ports: the port object (CVEStream), the encoder
// base (CVxBaseEnc) and the software encoder (CVxSoftEnc).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nexort/dllmanage.h"
#include "nexort/mfxframe.h"
#include "nexort/nexolock.h"
#include "nexort/nexolog.h"
#include "outside/vxcodec.h"
#include "vxencode/vxvideoencode.h"

constexpr const char* kVeTag = "VideoEnc";

// Milliseconds of a steady clock, for the meters and waits.
inline u64 VeNowMs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

class CVEStream;

// Chroma size of a 4:2:0 picture, and the bytes of a packed I420 picture.
inline int VeHalf(int n) { return (n + 1) / 2; }
inline size_t VePictureBytes(int w, int h) {
    return static_cast<size_t>(w) * h + 2 * static_cast<size_t>(VeHalf(w)) * VeHalf(h);
}
// Little-endian fields of the BMP headers.
inline void VePutU16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline void VePutU32(u8* p, u32 v) {
    VePutU16(p, v);
    VePutU16(p + 2, v >> 16);
}
// The parameters whose change re-initialises an encoder.
inline bool VeSameParam(const TVEEncParam& a, const TVEEncParam& b) {
    return a.m_nWidth == b.m_nWidth && a.m_nHeight == b.m_nHeight && a.m_nMediaType == b.m_nMediaType &&
           a.m_nFrameRate == b.m_nFrameRate && a.m_nBitrate == b.m_nBitrate && a.m_nQp == b.m_nQp &&
           a.m_nKeyInterval == b.m_nKeyInterval && a.m_nProfile == b.m_nProfile && a.m_nLevel == b.m_nLevel &&
           a.m_nBFrameFlags == b.m_nBFrameFlags;
}
// Bytes a raw picture in memory of that type and size needs.
size_t VeRawBytes(int nType, int nWidth, int nHeight);
// Planes and first-plane stride of a raw picture in memory: RGB rows of
// width x 3 or x 4 bytes, planar pictures tightly packed.
void VeRawPlanes(const TVERawFrame& tFrame, u8* apPlanes[3], int* pnStride);

// Callback the port gives every encoder: (frame, port).
using PFN_VEEncodeCB = int (*)(TVEEncFrame* pFrame, void* pContext);

// Frees with std::free (aligned blocks and work buffers).
struct CFreeDeleter {
    void operator()(void* p) const;
};
using UniqueBlock = std::unique_ptr<u8, CFreeDeleter>;
// A block aligned to 64 bytes for the vector code of libyuv and the codecs;
// NULL when out of memory.
u8* VeAlignedAlloc(size_t dwSize);

// min / max / sum / count of millisecond samples.
struct TVETimeMeter {
    u64 m_qwMax = 0;
    u64 m_qwMin = 0;
    u64 m_qwSum = 0;
    u64 m_qwCount = 0;
    void Add(u64 ms);
};

class CVxBaseEnc {
public:
    enum : int { KIND_SOFT = 0, KIND_HARD = 1 };

    explicit CVxBaseEnc(CVEStream* pPort, int nKind);
    virtual ~CVxBaseEnc();
    CVxBaseEnc(const CVxBaseEnc&) = delete;
    CVxBaseEnc& operator=(const CVxBaseEnc&) = delete;

    virtual int SetParam(const TVEEncParam& tParam);
    virtual int EncodeFrame();
    virtual void SetCallback(PFN_VEEncodeCB pfnCallback, void* pContext);
    virtual int VideoFrameWrite(const TVERawFrame& tFrame, const TVEEncParam& tParam);
    // 0 for a picture the encoders take: a known type in memory, as long as
    // its type and size say; else the answer for it (logged).
    int CheckPicture(const TVERawFrame& tFrame, const char* szFn) const;
    virtual int ResetBuffer();
    virtual int ForceKeyFrame();
    virtual int ResetDevice();
    virtual int VideoFrameReadAdd(int nQueueLen);
    virtual int VideoFrameRead() = 0;

    int Kind() const { return m_nKind; }

    // Grows the work buffer to at least dwSize bytes (kept between calls).
    int VideoBufMalloc(size_t dwSize);
    // Converts and scales one picture between the raw types (sources 101,
    // 102, 108, 111, 112; targets 111, 112). Strides are in pixels of the
    // first plane, bytes for the RGB types.
    int VideoTypeConvert(int nSrcStride, int nSrcHeight, int nSrcType, u8* const apSrc[3], int nSrcWidth,
                         int nDstType, u8* const apDst[3], int nDstStride, int nDstWidth, int nDstHeight);
    // Blends the port's text OSD into a 4:2:0 picture (yuv type 420 or 42012).
    int OsdBlend(int nWidth, int nHeight, u8* pY, int nYuvType, u8* pSecond, u8* pThird);

    // 1 in *pResult when the boot display adapter is an Intel one; -1 when
    // no display adapter is found.
    // szDrmRoot: the DRM class folder, NULL for /sys/class/drm.
    static int IntelDevice(int* pResult, const char* szDrmRoot = nullptr);
    // The factory: the hardware or the software encoder for a port.
    static int CreateEncoder(CVEStream* pPort, bool bHardware, std::unique_ptr<CVxBaseEnc>* ppEnc);

protected:
    int CreateOsd(int nWidth, int nHeight);
    void WriteLog();   // write-side meters, every 100 pictures
    void EncodeLog();  // encode-side meters, every 100 pictures
    void LogMeters(const char* szFormat, int nFirst);
    void ResetMeters();
    void ReportRunTime(u32 dwKind, u32 dwFrameNum, int nErr);
    u32 PortId() const;

    CVEStream* m_pPort;
    PFN_VEEncodeCB m_pfnCallback = nullptr;  // written before the port's thread encodes
    void* m_pContext = nullptr;
    const int m_nKind;

    // Guards the queue indices, the queue storage and the key-frame flag.
    CNexoLock m_cs;
    // Signalled when a slot read outside the lock is released.
    std::condition_variable_any m_cvRelease;
    bool m_bReading = false;  // guarded by m_cs: a slot is being encoded outside the lock
    int m_nWriteIdx = 0;      // guarded by m_cs
    int m_nReadIdx = 0;       // guarded by m_cs
    int m_nCount = 0;         // guarded by m_cs
    std::atomic<bool> m_bKeyFrame{false};

    // write side: WaitLock, SurfLock, Convert, exit; encode side: WaitLock, Read, OSD, Prorun
    std::array<TVETimeMeter, 8> m_atMeter{};

    UniqueBlock m_pConvBuf;  // work buffer; used by one converting thread at a time
    size_t m_dwConvSize = 0;

    // Text OSD, port's thread only.
    VX_OSD_MODECONFIG m_tOsdCopy{};  // the port's block as last read; font path points into m_szOsdFont
    char m_szOsdFont[512] = {};
    bool m_bOsdLoaded = false;
    std::unique_ptr<u8[]> m_pOsdImage;  // BMP file image of the tiled text
    size_t m_dwOsdImageSize = 0;
    int m_nTileWidth = 0, m_nTileHeight = 0;    // the text grid over the picture
    int m_nImageWidth = 0, m_nImageHeight = 0;  // the grid cut to the picture, as in m_pOsdImage
    int m_nTextWidth = 0, m_nTextHeight = 0;
    int m_nOsdPort = -1, m_nOsdRegion = -1;
    int m_nBackWidth = 0, m_nBackHeight = 0;
    int m_nOsdPicWidth = 0, m_nOsdPicHeight = 0;
};

// Software encoder: five queued I420 pictures, encoded by the codec library.
class CVxSoftEnc final : public CVxBaseEnc {
public:
    static constexpr int kSlots = 5;
    static constexpr u32 kOutSize = 2097152;

    explicit CVxSoftEnc(CVEStream* pPort);
    ~CVxSoftEnc() override;

    int SetParam(const TVEEncParam& tParam) override;
    int EncodeFrame() override;
    int VideoFrameWrite(const TVERawFrame& tFrame, const TVEEncParam& tParam) override;
    int ResetBuffer() override { return 0; }
    int ResetDevice() override { return 0; }
    int VideoFrameRead() override;

    // Bytes of one slot for a picture of that size.
    static size_t SlotSize(int nWidth, int nHeight);
    // Fills the codec's parameter record; pSlice must outlive the call that takes it.
    static void FillCodecParam(const TVEEncParam& p, TVxCodecEncParam* pRec, TVxCodecSlice* pSlice);

private:
    // Slot layout: raw record, parameter block, then the I420 picture.
    struct TSlotHead {
        TVERawFrame tRaw;
        TVEEncParam tParam;
    };
    static constexpr size_t kHeadSize = (sizeof(TSlotHead) + 15) / 16 * 16;

    TSlotHead* Head(int i) const { return reinterpret_cast<TSlotHead*>(m_pQueue.get() + m_dwSlotSize * i); }
    u8* Picture(int i) const { return m_pQueue.get() + m_dwSlotSize * i + kHeadSize; }
    int SoftInit(const TVEEncParam& tParam);
    int SoftRun(int nSlot);

    HVXCODEC m_hCodec = nullptr;  // port's thread
    UniqueBlock m_pQueue;         // guarded by m_cs; replaced only while !m_bReading
    size_t m_dwSlotSize = 0;      // guarded by m_cs
    std::unique_ptr<u8[]> m_pOut; // port's thread
    int m_nReadSlot = -1;         // port's thread: slot taken by VideoFrameRead
};

// Hardware encoder: Intel Media SDK through the binding layer, pictures in
// system memory (decoder surfaces in video memory have no hand-over here).
class CVxX86Enc final : public CVxBaseEnc {
public:
    explicit CVxX86Enc(CVEStream* pPort);
    ~CVxX86Enc() override;

    int SetParam(const TVEEncParam& tParam) override;
    int EncodeFrame() override;
    int VideoFrameWrite(const TVERawFrame& tFrame, const TVEEncParam& tParam) override;
    int ResetBuffer() override { return 0; }
    int ResetDevice() override;
    int VideoFrameRead() override;

    // SDK status to the module's error number.
    static int StatusToError(int nStatus);
    // The SDK's video parameters for a block; the HEVC buffer is attached
    // to pExt when the size needs it. 1051 for other media types.
    static int MfxEncParamsInit(u32 dwPort, const TVEEncParam& p, bool bSysMem, mfxVideoParam* pPar,
                                mfxExtHEVCParam* pHevc, mfxExtBuffer** ppExt);

private:
    struct TSurfSlot {
        TVERawFrame tRaw;
        TVEEncParam tParam;
        mfxFrameSurface1 tSurf;
    };
    int EncodeInit(int nFrameType, const TVEEncParam& p);
    int MfxEncInit(const TVEEncParam& p);
    // The port's applied parameters (the encoder's own without a port).
    TVEEncParam& Applied();
    int MfxCreateAllocator();
    int MFXEncodeReset();
    void FreeSurfaces();
    int MfxEncClose();
    int MfxBitstreamInit(u32 dwSize);
    int MfxBitstreamReInit();
    int LoadNextFrame(const TVERawFrame& tFrame, mfxFrameSurface1& tSurf);
    int MfxRun(TSurfSlot* pSlot);
    void WaitNotRunning(std::unique_lock<std::recursive_mutex>& lock);

    bool m_bSysMem = true;
    mfxSession m_session = nullptr;  // guarded by m_cs; replaced only while !m_bRunning
    void* m_pPlugin = nullptr;       // the SDK library's object; never freed here
    std::unique_ptr<CSysMemFrameAllocator> m_pAllocator;
    mfxFrameAllocResponse m_tResponse{};
    mfxVideoParam m_tVideoParam{};
    mfxExtHEVCParam m_tHevc{};
    mfxExtBuffer* m_apExt[1] = {};
    std::vector<TSurfSlot> m_aSlot;  // guarded by m_cs
    mfxBitstream m_tBs{};            // port's thread while running, else under m_cs
    std::unique_ptr<u8[]> m_pBsBuf;
    bool m_bRunning = false;  // guarded by m_cs: MfxRun works on the session outside the lock
    int m_nReadSlot = -1;
    TVEEncParam m_tOwnApplied{};
};

// Passes pictures on at a port's frame rate by their 90 kHz time stamps:
// a picture at most half a frame early for the next slot of the rate's grid
// goes into that slot and carries its time stamp, so pictures beyond the
// rate are dropped evenly; a picture at or past its slot starts the grid
// again from its own time (no catching up after a pause).
class CVEFramePacer {
public:
    // Whether the picture stamped dwTs is due at nFps (1..60); *pSlot gets
    // the time stamp it is passed on with. Asking again for the same picture
    // gives the same answer until Take.
    bool Due(u32 dwTs, int nFps, u32* pSlot);
    // The picture last found due was passed on.
    void Take();
    void Reset() { m_bStarted = false; }

private:
    static constexpr i64 FRAME = 90000;  // one frame in 90 kHz units times the rate
    bool m_bStarted = false;
    int m_nFps = 0;
    u32 m_dwLast = 0;  // the last time stamp seen
    i64 m_llNow = 0;   // it, counted on without wrapping, times the rate
    i64 m_llDue = 0;   // the next slot, 90 kHz units times the rate
};

// One encoder port: its state machine, its thread and the encode callback.
class CVEStream {
public:
    explicit CVEStream(u32 dwPort);
    ~CVEStream();
    CVEStream(const CVEStream&) = delete;
    CVEStream& operator=(const CVEStream&) = delete;

    int Create();
    int GetStatus();
    int InputVideoData(TVERawFrame* pFrame);
    int SetEncodeCallback(PFN_VXVE_EncodeCallback pfn, void* pContext);
    int SetEncodeObserver(PFN_VXVE_EncodeObserver pfn);
    int StartEncode(TVEEncParam* pParam);
    int StopEncode();
    int ResetDevice();
    int Close();
    int EnableMD5(int bEnable);
    int ForceKeyFrame();
    int SetEncParam(const TVEEncParam& tParam);
    int EnableHwAcceleration(int nMode);
    int SetOsdParamEx(const VX_OSD_MODECONFIG* pConfig);
    int SetRunTimeInfoCallBack(PFN_VXVE_RunTimeInfoCallback pfn, void* pContext);
    int SaveYuv(const char* szPath, int nCount);
    int SaveBit(const char* szPath);

    // Bytes a frame adds to the bitrate window, and the measured frame rate
    // of a window (the last decimal above 5 rounds up; kept to 8 bits).
    static u32 CountedBytes(const TVEEncFrame& f);
    static u32 FramesPerSecond(u32 dwFrames, u64 qwMs);
    // Parameter check shared with VXVE_SetEncParam.
    static int EncParamCmp(u32 dwPort, const char* szFunc, const TVEEncParam* p);

    // Read by the encoders (port's thread, or under m_cs).
    const u32 m_dwPort;
    TVEEncParam m_tApplied{};    // written by the encoder after each initialisation
    TVEEncParam m_tRequested{};  // guarded by m_cs
    // The encoders read the OSD block holding their own lock, which the
    // port's lock precedes: the block has a lock of its own, taken last.
    std::mutex m_csOsd;
    VX_OSD_MODECONFIG m_tOsd{};  // guarded by m_csOsd
    char m_szFontPath[512] = {}; // guarded by m_csOsd; m_tOsd's font path points here when set
    std::atomic<bool> m_bOsdChanged{false};
    // Copy of the OSD block for the port's thread.
    VX_OSD_MODECONFIG OsdConfig(char (&szFont)[512]);
    void RunTimeInfo(u32 dwKind, u32 dwFrameNum, int nErr);

private:
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using UniqueFile = std::unique_ptr<std::FILE, FileClose>;

    static int EncodeCB(TVEEncFrame* pFrame, void* pContext);
    int OnEncoded(TVEEncFrame* pFrame);
    void ThreadLoop();
    int EncodeInit();
    int WaitStatus(int nTarget);
    // Under m_cs: the port is in one of the states, else the failure is logged.
    bool InState(const char* szFn, int nState, int nOther = -1);
    // Moves the port from nFrom to nSet (taking the requested parameters
    // along when given) and waits for the thread to reach nWait; on time-out
    // the last error (when bLastError) or 1031.
    int ChangeState(const char* szFn, int nFrom, int nSet, int nWait, bool bLastError,
                    const TVEEncParam* pRequested = nullptr);
    void ResetPort();
    void ZeroStats();
    void LogParam(const char* szFunc, const TVEEncParam& p);

    CNexoLock m_cs;  // the port's lock: state, parameters, callbacks, encoder, dumps
    int m_nStatus = VE_STATE_CLOSED;          // guarded by m_cs
    int m_nLastError = 0;                     // guarded by m_cs
    std::unique_ptr<CVxBaseEnc> m_pEncoder;   // guarded by m_cs; used outside it only by the port's thread
    std::atomic<bool> m_bEncoding{false};     // the port's thread is inside m_pEncoder->EncodeFrame
    bool m_bHwWish = false;                   // guarded by m_cs
    bool m_bHwPermit = true;                  // guarded by m_cs
    CVEFramePacer m_cPacer;                   // guarded by m_cs
    std::vector<u8> m_abySurfacePicture;      // guarded by m_cs: a surface picture's NV12 copy
    int m_nStartAttempts = 3;                 // port's thread

    // A new picture wakes the port's thread out of its empty-queue wait, so
    // a picture is not held back by the poll interval.
    std::mutex m_csWake;
    std::condition_variable m_cvWake;
    bool m_bPictureQueued = false;  // guarded by m_csWake
    void WakeForPicture();
    void WaitForPicture(int nMaxMs);

    PFN_VXVE_EncodeCallback m_pfnEncode = nullptr;  // guarded by m_cs; read on the port's thread
    void* m_pEncodeCtx = nullptr;
    PFN_VXVE_EncodeObserver m_pfnObserver = nullptr;
    std::mutex m_csCb;  // guards the run-time information callback, settable in every state
    PFN_VXVE_RunTimeInfoCallback m_pfnRunTime = nullptr;
    void* m_pRunTimeCtx = nullptr;

    // Statistics, port's thread.
    u32 m_dwFps = 0;
    u32 m_dwKbps = 0;
    u32 m_dwLongKbps = 0;
    int m_nKindSeen = 0;
    bool m_bStarted = false;
    u64 m_qwBitStart = 0, m_qwRateStart = 0;
    u32 m_dwBitFrames = 0, m_dwRateFrames = 0;
    u64 m_qwBitBytes = 0;

    // Digest.
    bool m_bMD5 = false;          // guarded by m_cs
    bool m_bMD5Created = false;
    TNexoMD5Buffer m_tMD5{};

    // Raw-picture dump, guarded by m_cs.
    UniqueFile m_pYuvFile;
    int m_nYuvLeft = 0;
    // Bitstream dump, written on the port's thread without the port's lock.
    std::mutex m_csDump;
    UniqueFile m_pBitFile, m_pLenFile, m_pInfoFile;  // guarded by m_csDump

    std::atomic<bool> m_bRunning{false};
    std::thread m_thread;
};
