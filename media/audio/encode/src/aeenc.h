#pragma once
// One audio encoder port: its frame queue, its codec instance and its
// callback. Every call comes under the manager's port lock; the
// port-internal lock also orders the port against its own worker (mode 1).
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audenc/vxaudioencode.h"
#include "outside/vxaudcodec.h"

constexpr u32 AE_QUEUE_SLOTS = 64;

// One queued PCM frame and what the port keeps of its record.
struct TAEFrame {
    u32 dwLen = 0;          // payload bytes
    u32 dwFrameId = 0;
    u32 dwTimeStamp = 0;
    u32 dwRawLow = 0;       // the input's raw time stamp, passed on
    u32 dwRawHigh = 0;
    u16 wChannels = 0;
    u16 wBits = 0;
    u32 dwCodecIndex = 0;
    u32 dwSampleRate = 0;
    std::int16_t nLevel = 0;         // passed on unchanged (capture level)
    std::int16_t nLoopLevel = 0;     // passed on unchanged (loopback level)
    std::array<u8, VXAE_MAX_FRAME> abyData;
};

class CAudEncPort {
public:
    // AEEncInit: no codec, codec index 22, no callback; mode 1 starts the worker.
    CAudEncPort(int nPort, int nMode);
    // AEEncUninit: stops the worker, then closes the codec.
    ~CAudEncPort();
    CAudEncPort(const CAudEncPort&) = delete;
    CAudEncPort& operator=(const CAudEncPort&) = delete;

    int AEEncInputAFrame(const tagRawData* pFrame);
    void SetCallBack(PFN_VXAE_AudioCallBack pfn, void* pUser);
    u32 EncodedFrames() const { return m_dwEncoded; }
    u32 FailedFrames() const { return m_dwFailed; }

private:
    int AEEncOpen(u32 dwCodecIndex, u32 dwChannels, u32 dwBits, u32 dwSampleRate, u32 dwG726Bitrate,
                  u16 wBitrateField);
    int AEEncClose();
    int AEEncProcessFrames();
    // Moves the oldest queued frame to the current frame; 6010 when none.
    int PopFrame();
    void WorkerMain();

    const int m_nPort;
    const int m_nMode;

    // Guards everything below, and the callback runs under it; in mode 0 the
    // manager's port lock is held around it as well.
    std::mutex m_csInner;
    std::condition_variable m_cvQueued;  // a frame was queued, or stop (mode 1)
    bool m_bStop = false;

    PFN_VXAE_AudioCallBack m_pfnCallBack = nullptr;
    void* m_pUser = nullptr;

    HVXAUDCODEC m_hCodec = nullptr;
    u32 m_dwCodecIndex = VXAC_CODEC_NONE;  // as opened; 22 none
    u32 m_dwG726Bitrate = 0;
    u32 m_dwBits = 0;
    u32 m_dwChannels = 0;
    u32 m_dwSampleRate = 0;
    TAudAmrParam m_tAmrOpen{VXAC_CODEC_AMR, VXAC_AMR_OPEN, 0};
    TAudAmrParam m_tAmrFrame{VXAC_CODEC_AMR, VXAC_AMR_FRAME, 0};
    TAudOpusParam m_tOpus{};

    u32 m_dwEncoded = 0;
    u32 m_dwFailed = 0;

    // Queue: a slot is free to write at m_dwWrite unless it equals m_dwRead,
    // the next to encode is m_dwRead + 1; at most 63 frames wait.
    u32 m_dwWrite = 1;
    u32 m_dwRead = 0;
    std::array<TAEFrame, AE_QUEUE_SLOTS> m_aQueue;
    TAEFrame m_tCurrent;
    // Stamps of the frames the codec took but has not answered yet, oldest
    // first: a codec that holds frames back answers each with the oldest.
    struct TStamp {
        u32 dwTimeStamp;
        u32 dwRawLow, dwRawHigh;
    };
    std::deque<TStamp> m_dqHeld;
    std::array<u8, VXAE_OUT_SIZE> m_abyOut;

    std::thread m_thWorker;  // mode 1 only; last, so it starts on a whole object
};
