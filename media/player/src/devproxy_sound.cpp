// The built-in back end's sound output: the audio player ports of the port
// (start, stop, pause, buffer reset, volume), the exclusive-sound switch over
// the living proxies, the gain step, the audio stream choice, the ADPCM
// demultiplexing switch and the synchronisation of pictures with the sound.
#include "audplay/vxaudioplay.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "portframe.h"

BOOL32 CVXDevProxy::AudioPause(BOOL32 bPause) {
    if (m_anApPort[0] == -1) {
        m_dwLastError = 2;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already started", m_nPort, m_anApPort[0]);
        return 1;
    }
    for (i32 i = 0; i < m_nApNum; ++i) {
        const i32 ap = m_anApPort[static_cast<size_t>(i)];
        const int r = ap == -1 ? VXAP_ERR_PORT : APIsStarted() ? APMgrPause(ap, bPause ? 1 : 0) : VXAP_ERR_NOT_STARTED;
        if (r != 0) {
            m_dwLastError = static_cast<u32>(r);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]play pause[id %d,port %d] failed,ret:%d", m_nPort, i, ap, r);
            return 0;
        }
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]play pause[id %d,port %d] failed,ret:%d", m_nPort, i, ap, r);
    }
    return 1;
}

i32 CVXDevProxy::AudioResetBuf() {
    if (m_anApPort[0] == -1) {
        m_dwLastError = 2;
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already started", m_nPort, m_anApPort[0]);
        return 2;
    }
    for (i32 i = 0; i < m_nApNum; ++i) {
        const i32 ap = m_anApPort[static_cast<size_t>(i)];
        const int r = ap == -1 ? VXAP_ERR_PORT : APIsStarted() ? APMgrResetBuf(ap) : VXAP_ERR_NOT_STARTED;
        if (r != 0) {
            m_dwLastError = static_cast<u32>(r);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]play resetbuf[%d:%d] failed,ret:%d", m_nPort, i, ap, r);
            return r;
        }
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]play resetbuf[id %d,port %d] ret,ret:%d", m_nPort, i, ap, r);
    }
    return 0;
}
