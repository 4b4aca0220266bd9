#pragma once
// Receive, loss and bitrate statistics of an audio decoder port: the audio
// part of the player's statistics record. No lock of its own: the port
// calls it under its port-internal lock.
#include "nexort/nexolock.h"
#include "vxmedia/vxmediarec.h"

class CAudDecStatis {
public:
    using Clock = u64 (*)();  // milliseconds
    CAudDecStatis(int nPort, Clock pfnNow);

    void OnReceived();
    void OnSizeLost();
    void OnFullLost();
    // ADDecStatis: after each queued frame of dwLen bytes.
    void OnQueued(u32 dwLen);
    const TVxvDecStatisEx& Record() const { return m_tRecord; }

private:
    const int m_nPort;
    const Clock m_pfnNow;
    TVxvDecStatisEx m_tRecord{};
    bool m_bStarted = false;   // a frame was queued
    u64 m_qwReportTime = 0;    // start of the 2 s window
    u64 m_qwWindowStart = 0;   // start of the 60 s window
    u64 m_qwTotalBytes = 0;    // every queued byte
    u64 m_qwWindowBytes = 0;   // bytes queued in the 60 s window
    u32 m_dwWindowFrames = 0;  // frames received in the 2 s window
    u32 m_dwWindowLost = 0;    // frames lost in the 2 s window
};
