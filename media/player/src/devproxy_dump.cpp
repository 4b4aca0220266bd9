// The built-in back end's debug dumps: the switches the debug console calls
// and the writers of the input, decode and capture paths. Every switch and
// writer holds the dump lock (m_csDump); the cyclic restart of the video
// input dump runs inside CCyclicRawDump::Write and does not take it again.
#include <cerrno>

#include "audplay/vxaudioplay.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "portframe.h"

i32 CVXDevProxy::SetVideoBitDump(const char* szPath, BOOL32 bOn, i32 nSaveType, i32 nKeyInterval) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]video input dump %s on:%d type:%d interval:%d", m_nPort,
                 szPath ? szPath : "(null)", bOn, nSaveType, nKeyInterval);
    std::lock_guard lk(m_csDump);
    return m_tVideoInDump.Switch(szPath, bOn, nSaveType, nKeyInterval);
}

i32 CVXDevProxy::SetYuvDump(const char* szPath, BOOL32 bOn, i32 nCount) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]picture dump %s on:%d count:%d", m_nPort, szPath ? szPath : "(null)",
                 bOn, nCount);
    std::lock_guard lk(m_csDump);
    if (!szPath || !bOn) {
        m_tYuvDump.Close();
        m_bYuvDumpOn = false;
        m_nYuvDumpLeft = 0;
        return 0;
    }
    std::array<char, kDumpNameBytes> longest;
    if (!DumpFileName(szPath, ".info", &longest)) return -1;
    const int r = m_tYuvDump.Open(szPath, ".yuv", ".info");
    m_bYuvDumpOn = true;
    m_nYuvDumpLeft = nCount < 1 ? 1 : nCount;
    return r;
}

i32 CVXDevProxy::SetAudioBitDump(const char* szPath, BOOL32 bOn) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio input dump %s on:%d", m_nPort, szPath ? szPath : "(null)", bOn);
    std::lock_guard lk(m_csDump);
    if (!szPath || !bOn) {
        m_tAudioInDump.Close();
        m_tAudioIn2Dump.Close();
        return 0;
    }
    std::array<char, kDumpNameBytes> longest;
    if (!DumpFileName(szPath, "2.info", &longest)) return -1;
    const int r1 = m_tAudioInDump.Open(szPath, "");
    const int r2 = m_tAudioIn2Dump.Open(szPath, "2");
    m_tAudioInDump.SetOn(true);
    m_tAudioIn2Dump.SetOn(true);
    return r1 != 0 || r2 != 0 ? -1 : 0;
}

i32 CVXDevProxy::SetPcmDump(BOOL32 bOn, const char* szPath) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]decoded sound dump %s on:%d", m_nPort, szPath ? szPath : "(null)", bOn);
    const bool bSwitchOn = szPath && bOn;
    int r = 0;
    {
        std::lock_guard lk(m_csDump);
        if (!bSwitchOn) {
            m_tPcmDump.Close();
            m_tPcmProcDump.Close();
        } else {
            std::array<char, kDumpNameBytes> longest;
            if (!DumpFileName(szPath, "--99.pcm", &longest) || !DumpFileName(szPath, "-adproc.info", &longest))
                return -1;
            const int r1 = m_tPcmDump.Open(szPath, "-ad.pcm", "-ad.info");
            const int r2 = m_tPcmProcDump.Open(szPath, "-adproc.pcm", "-adproc.info");
            r = r1 != 0 || r2 != 0 ? -1 : 0;
        }
        if (m_anApPort[0] == -1) {
            m_dwLastError = 2;
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]audio[%d] already stoped", m_nPort, -1);
            return -1;
        }
        m_bPcmDumpOn = bSwitchOn;
    }
    // The players' own files, outside the dump lock: the players take their
    // device locks, which the decode path holds while it feeds them.
    if (!APIsStarted()) return r;
    for (const i32 ap : m_anApPort) {
        if (ap == -1) continue;
        std::array<char, kDumpNameBytes> name;
        if (bSwitchOn) std::snprintf(name.data(), name.size(), "%s--%d.pcm", szPath, static_cast<int>(ap));
        APMgrSavePcm(ap, bSwitchOn ? name.data() : nullptr);
    }
    return r;
}

i32 CVXDevProxy::SetCaptureDump(const char* szPath, BOOL32 bOn) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]capture dump %s on:%d", m_nPort, szPath ? szPath : "(null)", bOn);
    std::lock_guard lk(m_csDump);
    return m_tCapDump.Switch(szPath, bOn);
}

void CVXDevProxy::DumpVideoInputFrame(const tagRawData* pFrame) {
    if (!pFrame) return;
    std::lock_guard lk(m_csDump);
    m_tVideoInDump.Write(*pFrame);
}

void CVXDevProxy::DumpAudioInputFrame(const tagRawData* pFrame, BOOL32 bSecondStream) {
    if (!pFrame) return;
    std::lock_guard lk(m_csDump);
    (bSecondStream ? m_tAudioIn2Dump : m_tAudioInDump).Write(*pFrame, false);
}

void CVXDevProxy::NexoSaveVideoYuv(const __tVXFrameInfo* pPicture) {
    std::lock_guard lk(m_csDump);
    if (!m_bYuvDumpOn || m_nYuvDumpLeft <= 0 || !pPicture) return;
    __tVXFrameInfo rec = *pPicture;
    if (rec.m_dwKind == VXFRAME_KIND_SURFACE) {
        // No surface reaches this path with readable pixels: the record
        // goes out with no bytes, so a reader stays in step with the data.
        rec.m_dwLength = 0;
    } else if (!m_tYuvDump.WriteData(rec.m_pData, rec.m_dwLength, true)) {
        NexoPrintLog(NEXO_LOG_ERROR, "", "<%s>[L%d] failed! %d\n", "NexoSaveVideoYuv", __LINE__, errno);
    }
    if (m_tYuvDump.WriteRecord(rec, true)) --m_nYuvDumpLeft;
}

void CVXDevProxy::DumpDecodedAudio(const __tVXFrameInfo* pFrame, BOOL32 bProcessed) {
    if (!pFrame) return;
    std::lock_guard lk(m_csDump);
    if (!m_bPcmDumpOn) return;
    CFrameDump& d = bProcessed ? m_tPcmProcDump : m_tPcmDump;
    __tVXFrameInfo rec = *pFrame;
    rec.m_dwKind = VXFRAME_KIND_AUDIO;  // the audio dump player takes sound records only
    d.WriteData(rec.m_pData, rec.m_dwLength, false);
    d.WriteRecord(rec, false);
}

i32 CVideoReEncode::SetDump(const char* szPath, BOOL32 bOn, i32 nSaveType, i32 nKeyInterval) {
    std::lock_guard lk(m_csDump);
    return m_tDump.Switch(szPath, bOn, nSaveType, nKeyInterval);
}

void CVideoReEncode::DumpEncoded(const tagRawData& raw) {
    std::lock_guard lk(m_csDump);
    m_tDump.Write(raw);
}
