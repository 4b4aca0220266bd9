#pragma once
// One audio decoder port: input checks, its frame queue, its codec instances
// (a second one and a mixer for two-stream ADPCM), its statistics and, in
// mode 1, its thread. Every call comes under the manager's port lock.
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adstatis.h"
#include "auddec/vxaudiodecode.h"
#include "outside/vxaudcodec.h"

constexpr u32 AD_QUEUE_SLOTS = 20;
constexpr u32 AD_OUT_SIZE = 0x8000;      // PCM room of the codec
constexpr u32 AD_MIX_OUT_SIZE = 0x4000;  // PCM room of the second ADPCM codec
constexpr u32 AD_MIX_FRAME = 320;        // a two-stream ADPCM frame
constexpr u32 AD_MIX_HALF = 160;

// One queued compressed frame and what the port keeps of its record.
struct TADFrame {
    u32 dwLen = 0;  // payload bytes
    u32 dwFrameId = 0;
    u32 dwTimeStamp = 0;
    u64 qwRawTimeStamp = 0;  // passed on
    u16 wChannels = 0;
    u16 wBits = 0;
    u32 dwCodecIndex = VXAC_CODEC_NONE;
    u32 dwSampleRate = 0;
    std::array<u8, VXAD_MAX_FRAME> abyData;
};

// What the open codec was opened for; a frame that differs re-opens it.
struct TADCodecRec {
    u32 dwCodecIndex = VXAC_CODEC_NONE;  // 22: none open
    i32 nBitrate = 0;
    u32 dwBits = 0;
    u32 dwChannels = 0;
    u32 dwSampleRate = 0;
    bool operator==(const TADCodecRec&) const = default;
};

class CAudDecPort {
public:
    // ADDecInit: no codecs, no callback, demux 0, decoding disabled.
    CAudDecPort(int nPort, int nMode, CAudDecStatis::Clock pfnNow = &VDMilliseconds);
    // Mode 1: starts the port's thread and waits until it runs; 3005 when
    // it cannot be made. Mode 0: nothing to do.
    int Start();
    // Stops the thread (mode 1), then closes the codecs (ADDecClose).
    ~CAudDecPort();
    CAudDecPort(const CAudDecPort&) = delete;
    CAudDecPort& operator=(const CAudDecPort&) = delete;

    int ADDecInputAFrame(const tagRawData* pFrame);
    void SetEnabled(bool bEnabled);
    void SetCallBack(PFN_VXAD_AudioCallBack pfn, void* pUser);
    void SetDemuxAdpcm(int nDemux);
    int GetDemuxAdpcm();
    void QueryStatis(TVxvDecStatisEx* pOut);
    u32 DecodedFrames();
    u32 FailedFrames();

private:
    // What a decode needs of the port besides the frame, taken with it.
    struct TDecodeArgs {
        PFN_VXAD_AudioCallBack pfnCallBack;
        void* pUser;
        int nDemux;
    };
    int ADDecOpen(const TADCodecRec& rec);
    int ADDecClose();
    // Moves the oldest queued frame into m_tCurrent; 3010 when none.
    int PopFrame();
    int ADDecDecodeAFrame(const TDecodeArgs& a);
    // Decodes the second stream of a two-stream ADPCM frame and mixes both
    // into m_abyMix; *pbMixed tells whether it did, *pdwSamples (the first
    // decode's count) becomes the mix's.
    int ADDecMixDecode(u32* pdwSamples, bool* pbMixed);
    void ADDecThreadProc();

    const int m_nPort;
    const int m_nMode;

    // m_csInner guards the queue, the codec record, the callback, the flags
    // and the statistics: the caller's input against the port's thread.
    // Taken before m_csCodec, never after it.
    std::mutex m_csInner;
    std::condition_variable m_cvWork;  // a frame queued, decoding enabled, or stop (mode 1)
    std::condition_variable m_cvRunning;
    bool m_bStop = true;               // cleared by the thread when it runs
    bool m_bEnabled = false;
    int m_nDemux = 0;
    PFN_VXAD_AudioCallBack m_pfnCallBack = nullptr;
    void* m_pUser = nullptr;
    TADCodecRec m_tRec;  // codec index 22 while no codec is open
    u32 m_dwWrite = 1;  // a slot is free to write at m_dwWrite unless it equals m_dwRead
    u32 m_dwRead = 0;   // the next to decode is m_dwRead + 1; at most 19 frames wait
    std::array<TADFrame, AD_QUEUE_SLOTS> m_aQueue;
    CAudDecStatis m_tStatis;

    // m_csCodec guards the codec handles, the mixer, the current frame, the
    // decode buffers and the counters: a re-open against a decode running
    // on the port's thread. The callback runs under it.
    std::mutex m_csCodec;
    HVXAUDCODEC m_hCodec = nullptr;
    HVXAUDCODEC m_hMixCodec = nullptr;
    void* m_hMixer = nullptr;
    TADFrame m_tCurrent;
    u32 m_dwDecoded = 0;
    u32 m_dwFailed = 0;
    std::array<u8, AD_OUT_SIZE> m_abyOut;
    std::array<u8, AD_MIX_OUT_SIZE> m_abyMixOut;
    std::array<u8, AD_MIX_OUT_SIZE> m_abyMix;

    std::thread m_thDecode;  // mode 1 only
};
