#pragma once
// The push pipeline of qepush: one start parameter becomes an RTMP publisher
// fed by desktop or camera capture with H.264 and microphone AAC.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "nexoadp.h"
#include "qepush/mprecords.h"

class CStreamPush {
public:
    CStreamPush();
    ~CStreamPush();
    CStreamPush(const CStreamPush&) = delete;
    CStreamPush& operator=(const CStreamPush&) = delete;

    u32 ProcStartPush(const TMpStartParam* pParam);
    void ProcStopPush();
    BOOL32 ProcGetResolution(TMpCapResolution* pRes);
    BOOL32 CheckStream(BOOL32* pbReconnected);
    BOOL32 ProcAudioCapCtl(TMpAdCtl* pAd);
    u32 ProcOsdCtl(TMpOsdCtl* pOsd);

    static void OnFrame(FRAMEHDR* pFrame, void* pContext);
    static void OnSioFrame(const FRAMEHDR* pFrame, void* pContext);

    // 7-byte ADTS header of an AAC-LC mono frame at 48000 Hz.
    static void MakeAdtsHeader(u32 dwFrameSize, u8 abyHdr[7]);

private:
    BOOL32 OpenAudio();
    void WriteAdtsFrame(const FRAMEHDR* pFrame);
    void CloseDump();

    i32 m_nAudioCapPort = -1;
    std::atomic<u32> m_dwPushId{0};
    BOOL32 m_bStarted = FALSE;
    // Written by the frame callbacks (encoder and audio threads), read by the check.
    std::atomic<u32> m_dwWriteFailCnt{0};
    std::atomic<u32> m_dwVideoFrames{0};
    std::atomic<u32> m_dwAudioFrames{0};
    u32 m_dwLastVideoFrames = 0;  // Zep task only
    u32 m_dwLastAudioFrames = 0;
    CCaptureTick m_cTick;  // before the adapters that point to it
    CNexoplayCapAdp m_cNexoCapAdp;
    CNexoPlayAdp m_cNexoPlayAdp;
    std::mutex m_dumpLock;  // guards m_pAudioFile (audio thread writes, Zep task opens and closes)
    std::unique_ptr<FILE, int (*)(FILE*)> m_pAudioFile{nullptr, &std::fclose};
    TMpStartParam m_tStartParam{};
    i32 m_nOsdIndex = -1;
    std::atomic<i32> m_nPreviewPort{-1};
};
