// Receive, loss and bitrate statistics of an audio decoder port.
#include "adstatis.h"

#include "nexort/nexolog.h"

namespace {
constexpr const char* kTag = "AudioDecode";
// The loss ratio is recomputed on the first queued frame more than 2000 ms after the last report.
constexpr u64 kReportMs = 2000;   // the loss ratio's window
constexpr u64 kAverageS = 60;     // the average bitrate's window
}  // namespace

// The record carries its own size; the tests expect 96.
CAudDecStatis::CAudDecStatis(int nPort, Clock pfnNow) : m_nPort(nPort), m_pfnNow(pfnNow) {
    m_tRecord.dwSize = sizeof(TVxvDecStatisEx);
}

// Counts every input, queued or lost, so the loss ratio's denominator includes the lost frames.
void CAudDecStatis::OnReceived() {
    ++m_tRecord.dwAudioRecvFrame;
    ++m_dwWindowFrames;
}

void CAudDecStatis::OnSizeLost() {
    ++m_tRecord.dwAudioSizeLose;
    ++m_tRecord.dwAudioLoseFrame;
    ++m_dwWindowLost;
}

void CAudDecStatis::OnFullLost() {
    ++m_tRecord.dwAudioFullLose;
    ++m_tRecord.dwAudioLoseFrame;
    ++m_dwWindowLost;
}

void CAudDecStatis::OnQueued(u32 dwLen) {
    const u64 now = m_pfnNow();
    // The first queued frame opens both windows at its own time; frames lost before it start
    // nothing.
    if (!m_bStarted) {
        m_bStarted = true;
        m_qwReportTime = m_qwWindowStart = now;
        m_qwTotalBytes = m_qwWindowBytes = 0;
    }
    m_qwTotalBytes += dwLen;
    m_qwWindowBytes += dwLen;

    // Only when the received count, losses included, is a multiple of 100. The rate is kbit/s over
    // whole seconds: 160000 bytes in 10 s gives 160000 * 8 / 10 / 1000 = 128; under one second the
    // old value stays.
    if (m_tRecord.dwAudioRecvFrame % 100 == 0) {
        const u64 s = (now - m_qwWindowStart) / 1000;
        if (s > 0) m_tRecord.wAudioBitRate = static_cast<u16>(m_qwWindowBytes * 8 / s / 1000);
        if (s >= kAverageS) {
            // The average over the window just ended: its own bytes only.
            m_tRecord.dwAvrAudioBitRate = static_cast<u32>(m_qwWindowBytes * 8 / s / 1000);
            m_qwWindowStart = now;
            m_qwWindowBytes = 0;
            NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]aud pass 60 s avr bitrate %d", m_nPort,
                         m_tRecord.dwAvrAudioBitRate);
        }
    }
    if (now - m_qwReportTime > kReportMs) {
        // Lost over received frames of the window in percent: 9 of 90 gives 10; an empty window
        // keeps the last ratio.
        if (m_dwWindowFrames) m_tRecord.wAudioLoseRatio = static_cast<u16>(m_dwWindowLost * 100 / m_dwWindowFrames);
        m_qwReportTime = now;
        m_dwWindowFrames = m_dwWindowLost = 0;
        NexoPrintLog(NEXO_LOG_WARN, kTag,
                     "recv %d bitrate %d lose frame %d lose ratio %d  avr bitrate %d  size lose %d full lose %d",
                     m_tRecord.dwAudioRecvFrame, m_tRecord.wAudioBitRate, m_tRecord.dwAudioLoseFrame,
                     m_tRecord.wAudioLoseRatio, m_tRecord.dwAvrAudioBitRate, m_tRecord.dwAudioSizeLose,
                     m_tRecord.dwAudioFullLose);
    }
}
