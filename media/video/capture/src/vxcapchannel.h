#pragma once
// One capture channel: its source (desktop, later a camera), the frame path
// through its OSD port into its two encoder ports, OSD regions and snapshots.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "vxcap/vxvideocap.h"
#include "vxencode/vxencdef.h"

// Codes of the channel operations (0 success).
enum : int {
    VXCAP_ERR_BUSY = 2,        // the other source runs; codec not started; region not in use
    VXCAP_ERR_OPEN = 13,
    VXCAP_ERR_TOO_LARGE = 20,
    VXCAP_ERR_READ = 40,
    VXCAP_OSD_NO_CAPTURE = -2,
    VXCAP_OSD_FAIL = -1,
};

// Channel states of the stop handshake.
enum : int { VXCAP_STARTED = 0, VXCAP_RUNNING = 1, VXCAP_STOP_ASKED = 2, VXCAP_STOPPED = 3 };

constexpr int VXCAP_OSD_REGIONS = 10;
constexpr u32 VXCAP_OSD_IMAGE_MAX = 8294500;  // 1920 x 1080 x 4 + 100

class CVXVideoCap {
public:
    CVXVideoCap() = default;
    ~CVXVideoCap() = default;
    CVXVideoCap(const CVXVideoCap&) = delete;
    CVXVideoCap& operator=(const CVXVideoCap&) = delete;

    // Sources. 0 or a code.
    int StartCapture(int nChannel, const TVXCameraParam* pParam);
    int StartDesktop(int nChannel, const TVXDesktopParam* pIn, TVXDesktopParam* pOut);
    int StopCapture();
    int StopDesktop();
    int SetCameraView(int nChannel, unsigned long hWnd);
    void TouchLock();

    // Encoding (stream index from the record; other indices succeed without effect).
    int InitCodec(const VideoCodecInfo* pInfo);
    int StartCodec(VideoCodecInfo* pInfo);
    int StopCodec(const VideoCodecInfo* pInfo);
    int ForceKeyFrame(const VideoCodecInfo* pInfo);
    int SetEncodeCallback(TVXEncodeCB pfn, void* pContext);
    int RegisterObserver(TVXEncodeObserver pfn);
    int SetCodecParameters(VideoCodecInfo* pInfo);
    int EnableMD5(int bEnable, const VideoCodecInfo* pInfo);
    int EnableHwAcceleration(int nStream, int nFlag);
    int GetCodecInfo(VideoCodecInfo* pInfo);

    // OSD: a region index 0..9 or a code.
    int OsdCreateRegion(int bFromFile, const char* szPath, const void* pData, int nLength, int x, int y);
    int OsdUpdateRegion(int nIndex, int bFromFile, const char* szPath, const void* pData, int nLength, int x, int y);
    int OsdDestroyRegion(int nIndex);

    // Snapshot of the next frame into a file under szDir; the path, or NULL.
    const char* TakePicture(const char* szDir, int nWidth, int nHeight, int nKind);

    // Library clean-up, before the encoder and OSD modules drop every port:
    // the channel destroys its regions and its OSD port, frees its buffers
    // and forgets its port numbers and its source.
    void ResetPorts();

    // The frame path, on the capture source's thread.
    static void pVidCapCallBack(TVERawFrame* pFrame, void* pChannel);

    // Frames the source delivered while the channel ran, frames given to an
    // encoder port, and those a port refused (each refusal is logged with
    // its code).
    struct TFrameCounts {
        u64 qwDelivered = 0, qwEncoded = 0, qwDropped = 0;
    };
    TFrameCounts FrameCounts() const {
        return {m_qwDelivered.load(), m_qwEncoded.load(), m_qwDropped.load()};
    }

private:
    int WaitStopped();
    int StopSource(bool bCamera);
    int ReadImage(int bFromFile, const char* szPath, const void* pData, int nLength, bool bUpdate, u32* pdwLen);
    // fn(port) on every encoder port there is, whatever the others answer;
    // the first non-zero result, 0 when all took it.
    template <class F>
    int ForEachPort(F fn);
    // Registers the stored callback and observer on a port.
    void ApplyCallbacks(i32 nPort);
    void OnFrame(TVERawFrame* pFrame);
    // The OSD port is given the frame's size and type, and every region is
    // opened again for it (frame path, takes the lock).
    void FollowSourceSize(const TVERawFrame& f);
    // Keeps a copy of the picture a region was opened with, for opening it
    // again on another background.
    void KeepRegionImage(int nIndex, u32 dwLen, int x, int y);

    // Read by the frame path without the lock.
    std::atomic<i32> m_anEncPort[2] = {-1, -1};
    std::atomic<i32> m_nOsdPort{-1};
    std::atomic<int> m_nState{VXCAP_STOPPED};
    std::atomic<int> m_bSnapRequest{0};
    std::atomic<int> m_bFrameSeen{0};
    std::atomic<u64> m_qwDelivered{0}, m_qwEncoded{0}, m_qwDropped{0};  // see FrameCounts
    std::atomic<int> m_nLastRefusal{0};  // the last code an encoder port answered a frame
    std::atomic<int> m_nIndex{-1};
    std::atomic<i32> m_nLastType{0};  // of the last frame that passed
    std::atomic<i32> m_nLastWidth{0};
    std::atomic<i32> m_nLastHeight{0};
    // Size and frame type the OSD port was last set for (written under the lock).
    std::atomic<i32> m_nOsdWidth{0};
    std::atomic<i32> m_nOsdHeight{0};
    std::atomic<i32> m_nOsdType{0};
    std::atomic<int> m_nOsdProcessResult{0};  // last answer of the frame path's blend, to log its changes

    std::mutex m_cs;  // the channel lock: guards every field below, and the waits on m_cv
    std::condition_variable m_cv;  // stop handshake and snapshot copy
    i32 m_anHwFlag[2] = {0, 0};
    TVERawFrame m_tSnapFrame{};  // data points at m_pSnapBuf
    std::unique_ptr<u8[]> m_pSnapBuf;
    u32 m_dwSnapBufSize = 0;
    int m_nSnapStatus = 0;  // 6 when the snapshot buffer could not be had
    std::unique_ptr<u8[]> m_pOsdBuf;  // 2 + VXCAP_OSD_IMAGE_MAX bytes; images start 2 bytes in
    int m_bCamRunning = 0;
    int m_bDeskRunning = 0;
    VideoCodecInfo m_atCodec[2]{};
    int m_abStarted[2] = {0, 0};
    int m_nCapFrameRate = 0;
    i32 m_anRegion[VXCAP_OSD_REGIONS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // Per region: its picture as last opened (2 bytes of alignment, then the
    // BMP file image) and its position.
    struct TRegionImage {
        std::vector<u8> image;
        int x = 0, y = 0;
    };
    TRegionImage m_atRegionImage[VXCAP_OSD_REGIONS];
    TVXEncodeCB m_pfnEncode = nullptr;
    void* m_pEncodeCtx = nullptr;
    TVXEncodeObserver m_pfnObserver = nullptr;
};

// A channel of the library's table (for its tests and benchmarks); nullptr
// outside 0..VXCAP_CHANNELS - 1.
const CVXVideoCap* VXCapChannel(int nChannel);
