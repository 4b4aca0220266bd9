// The built-in back end's sound capture: open and close of the process's one
// capture stream, its mute, volume and processing switches, and the capture
// callback with its dump and mixing steps.
#include <cstring>

#include "audcap/vxaudiocapture.h"
#include "devproxy.h"
#include "nexoplay/audioreencode.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "vxmedia/mediatype.h"

namespace {

constexpr const char* kSource = "CVXDevProxy";
constexpr int kCapStream = 0;

// The capture module serves one stream for the whole process.
// Lock order: csOpen before cs. Opens and closes of every port take csOpen,
// so they never interleave; a close holds it while it waits for the capture
// thread to end. The switches (mute, volume, processing) take cs alone, which
// is never held across that wait: a host capture callback may set them on
// another port while a close waits for it. The capture thread takes neither.
struct TCaptureState {
    std::mutex csOpen;                      // opens and closes
    std::mutex cs;                          // the switches and pOwner
    CVXDevProxy* pOwner = nullptr;          // the port holding the stream (csOpen and cs to write)
    std::atomic<bool> bEverOpened{false};   // set once, never cleared
};
TCaptureState& Capture() {
    static TCaptureState s;
    return s;
}

// Byte offsets of the two words a mixed-in ADPCM frame carries exchanged.
constexpr u32 kSwapA = 24, kSwapB = 28;

}  // namespace

bool CVXDevProxy::CaptureEverOpened() { return Capture().bEverOpened.load(); }

CVXDevProxy* CVXDevProxy::CaptureOwner() {
    std::lock_guard lk(Capture().cs);
    return Capture().pOwner;
}

BOOL32 CVXDevProxy::OpenCatureAudio(PFN_DUDOVO_CapAudioCB pfnCallBack, const __tVXFrameInfo* pFormat, void* pUser) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]Begin open capture audio", m_nPort);
    TCaptureState& st = Capture();
    std::lock_guard lkOpen(st.csOpen);
    // A second open on this port, or any open while another port holds the
    // one stream: taking the stream over would let the first port's close
    // stop the second port's sound.
    if (m_nAcPort != -1 || (st.pOwner && st.pOwner != this)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> \t%s\t%d", m_nPort, "CVXDevProxy::OpenCatureAudio", kSource,
                     __LINE__);
        m_dwLastError = DEVPROXY_ERR_NOT_SUPPORTED;
        return 0;
    }
    m_pfnCapAudio = pfnCallBack;
    m_pCapUser = pUser;
    int r = VXACAP_ERR_NOT_STARTED;
    if (ACIsStarted()) {
        __tVXFrameInfo format = pFormat ? *pFormat : __tVXFrameInfo{};
        int nAcPort = -1;
        r = ACOpenAudioRecord(kCapStream, &CVXDevProxy::CapAudioCallBack, pFormat ? &format : nullptr, this,
                              &nAcPort);
    }
    if (r != 0) {
        m_dwLastError = static_cast<u32>(r);
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> Error: %d,\t%s\t%d\n", m_nPort,
                     "CVXDevProxy::OpenCatureAudio", r, kSource, __LINE__);
        return 0;
    }
    m_nAcPort = kCapStream;
    {
        std::lock_guard lk(st.cs);
        st.pOwner = this;
    }
    st.bEverOpened = true;
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]End open capture audio", m_nPort);
    return 1;
}

BOOL32 CVXDevProxy::CloseCatureAudio() {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]Begin close Capture audio", m_nPort);
    TCaptureState& st = Capture();
    std::lock_guard lkOpen(st.csOpen);
    if (m_nAcPort == -1) return 1;
    // The stream ends and its thread is joined whether or not the capture
    // module was stopped first: its clean-up leaves the stream running, and
    // the thread calls this object back until it is joined.
    const bool bStarted = ACIsStarted();
    ACCloseAudioRecord(kCapStream);  // stops the capture thread and waits for it
    m_nAcPort = -1;
    {
        std::lock_guard lk(st.cs);
        if (st.pOwner == this) st.pOwner = nullptr;
    }
    if (!bStarted) {
        m_dwLastError = VXACAP_ERR_NOT_STARTED;
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> Error: %d,\t%s\t%d\n", m_nPort,
                     "CVXDevProxy::CloseCatureAudio", VXACAP_ERR_NOT_STARTED, kSource, __LINE__);
        return 0;
    }
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]End close Capture audio", m_nPort);
    return 1;
}

i32 CVXDevProxy::SetCapValue(int (*pfnSet)(int), i32 nValue, const char* szOp) {
    std::lock_guard lk(Capture().cs);
    if (!CaptureEverOpened()) return NotSupported();
    if (pfnSet(nValue) != 0) {
        m_dwLastError = VXACAP_ERR_NOT_STARTED;
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> Error: %d,\t%s\t%d\n", m_nPort, szOp,
                     VXACAP_ERR_NOT_STARTED, kSource, __LINE__);
        return 0;
    }
    return 1;
}

i32 CVXDevProxy::SetAudioCapMute(i32 nMute) {
    return SetCapValue(&VXAC_SetAudioCapMute, nMute, "CVXDevProxy::SetAudioCapMute");
}

i32 CVXDevProxy::SetAudioCapVolume(i32 nVolume) {
    if (nVolume < 0 || nVolume > 255) {
        std::lock_guard lk(Capture().cs);
        if (!CaptureEverOpened()) return NotSupported();
        m_dwLastError = 1;  // the port's parameter error
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> volume[0,255] %d\n", m_nPort,
                     "CVXDevProxy::SetAudioCapVolume", nVolume);
        return 0;
    }
    return SetCapValue(&VXAC_SetAudioCapVolume, nVolume, "CVXDevProxy::SetAudioCapVolume");
}

i32 CVXDevProxy::SetAudioCapProcess(i32 a, i32 b, i32 c, i32 d, i32 e, i32 f) {
    std::lock_guard lk(Capture().cs);
    if (!CaptureEverOpened()) return NotSupported();
    if (!ACIsStarted()) return 0;
    return ACSetAudioCapProcess(kCapStream, a, b, c, d, e, f) == 0 ? 1 : 0;
}

BOOL32 CVXDevProxy::EnableMixerAudio(BOOL32 bEnable) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]EnableMixerAudio enable %d ", m_nPort, bEnable);
    std::lock_guard lk(m_csMixer);
    if (bEnable == m_bMixer) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]MixerAudio already %sabled", m_nPort, m_bMixer ? "En" : "Dis");
        return 0;
    }
    if (bEnable == 1) {
        if (!m_pMixBuf) m_pMixBuf.reset(new (std::nothrow) u8[kMixBufBytes]);
        if (!m_pMixBuf) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]EnableMixerAudio malloc buffer failed", m_nPort);
            m_dwLastError = 6;
            return 0;
        }
        if (const u32 r = m_tMixLoopBuf.Init(kMixBufBytes, kMixFrameBytes); r != 0) {
            m_dwLastError = r;
            return 0;
        }
        m_bMixer = 1;
    } else if (bEnable == 0) {
        // The loop buffer is emptied and released; the mixing buffer stays.
        m_tMixLoopBuf.ClearAll();
        m_tMixLoopBuf.Uninit();
        m_bMixer = 0;
    }
    return 1;
}

void CVXDevProxy::MixInto(__tVXFrameInfo* pFrame) {
    std::lock_guard lk(m_csMixer);
    if (!m_bMixer || !m_pMixBuf) return;
    tagRawData taken{};
    if (m_tMixLoopBuf.ReadAFrame(&taken, 1) != 0) {
        NexoPrintLog(NEXO_LOG_FRAME, kRuruTag, "Mixer Audio loop buffer empty");
        return;
    }
    // A received frame of another kind is dropped; the captured one passes.
    if (taken.m_dwMediaType != MEDIA_TYPE_ADPCM) return;
    NexoPrintLog(NEXO_LOG_FRAME, kRuruTag, "Mixer Audio index %d", static_cast<int>(taken.m_dwFrameId));
    const u64 total = u64{pFrame->m_dwLength} + taken.m_dwDataLen;
    // Both together beyond the mixing buffer: the captured frame passes alone.
    if (total > kMixBufBytes || !pFrame->m_pData || !taken.m_pbyData) return;
    u8* out = m_pMixBuf.get();
    std::memcpy(out, pFrame->m_pData, pFrame->m_dwLength);
    u8* tail = out + pFrame->m_dwLength;
    std::memcpy(tail, taken.m_pbyData, taken.m_dwDataLen);
    if (taken.m_dwDataLen >= kSwapB + 4) {
        u8 tmp[4];
        std::memcpy(tmp, tail + kSwapA, 4);
        std::memcpy(tail + kSwapA, tail + kSwapB, 4);
        std::memcpy(tail + kSwapB, tmp, 4);
    }
    pFrame->m_pData = out;
    pFrame->m_dwLength = static_cast<u32>(total);
}

void CVXDevProxy::CapAudioCallBack(const __tVXFrameInfo* pFrame, void* pUser) {
    auto* self = static_cast<CVXDevProxy*>(pUser);
    if (!self || !pFrame) return;
    {
        std::lock_guard lk(self->m_csDump);
        if (pFrame->m_pData) self->m_tCapDump.Write(pFrame->m_pData, pFrame->m_dwLength);
    }
    const PFN_DUDOVO_CapAudioCB pfn = self->m_pfnCapAudio.load();
    if (!pfn) return;
    // The record is the capture module's; the host gets a copy it may read.
    __tVXFrameInfo f = *pFrame;
    self->MixInto(&f);
    pfn(&f, self->m_pCapUser.load());
}

void TAudReEncodeFree::operator()(CAudioReEncode* p) const { delete p; }

AudReEncodePtr MakeAudReEncode() { return AudReEncodePtr(new CAudioReEncode); }
