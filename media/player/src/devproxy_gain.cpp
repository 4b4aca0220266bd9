// The built-in back end's gain step on decoded sound, through the outside
// audio processing library. Its header cannot share a unit with the audio
// player's, so the step has a unit of its own.
#include "devproxy.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "outside/vxaudprocv2.h"
#include "portframe.h"

void CVXDevProxy::TAudProcClose::operator()(void* h) const { AudProcClose(h); }

void CVXDevProxy::AudioProc(__tVXFrameInfo& tFrame) {
    const i32 nGain = m_nGain.load();
    std::lock_guard lk(m_csAudProc);
    const TAudFormat fmt{tFrame.audio.m_wSampleRate, tFrame.audio.m_wBitsPerSample, tFrame.audio.m_wChannels};
    // A later frame in another format gets a processor opened for it.
    if (m_pAudProcHandle && !(fmt == m_tAudProcFormat)) m_pAudProcHandle.reset();
    if (!m_pAudProcHandle) {
        TAudProcOpenParam open{40, 0, tFrame.m_dwLength, fmt.wRate, fmt.wBits, fmt.wChannels, fmt.wRate, fmt.wBits,
                               fmt.wChannels, 0};
        HVXAUDPROC h = nullptr;
        if (const int r = AudProcOpen(&h, &open, 1); r != 0 || !h) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>, AudProcOpen failed, ret %d", m_nPort, "AudioProc", r);
            return;
        }
        m_pAudProcHandle.reset(h);
        m_tAudProcFormat = fmt;
    }
    if (nGain == static_cast<i32>(VXAP_GAIN_UNITY)) return;
    // A frame larger than the output buffer goes on unprocessed.
    if (tFrame.m_dwLength > kAudProcBufBytes || !tFrame.m_pData) return;
    if (!m_pAudProc) m_pAudProc = std::make_unique<u8[]>(kAudProcBufBytes);
    TAudProcInput in{32, tFrame.m_pData, m_pAudProc.get(), tFrame.m_dwLength, tFrame.m_dwLength, 16,
                     static_cast<u32>(nGain), 0};
    TAudProcOutput out{16, 0, {0, 0}};
    const int r = AudProcess(m_pAudProcHandle.get(), &in, &out);
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s>, AudProcess %d, ret %d", m_nPort, "AudioProc",
                 static_cast<int>(tFrame.m_dwLength), r);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>, AudProcess failed, ret %d", m_nPort, "AudioProc", r);
        return;
    }
    tFrame.m_pData = m_pAudProc.get();
}
