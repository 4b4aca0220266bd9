/*
 * CStreamPush turns one start parameter into an RTMP push. ProcStartPush loads the capture library
 * (always needed) and the playing library (needed only for sound or preview), creates the SIO push
 * object, then starts desktop or camera capture and, if asked, the microphone; these steps run on
 * the Zep task. Both capture paths hand frames to the static OnFrame with this object as context,
 * which counts them, dumps sound to an ADTS file when enabled, and feeds SIO. CheckStream reads
 * those counts at each check, and frames SIO hands back through OnSioFrame go to the preview port.
 * OnFrame forwards only while m_dwPushId is nonzero.
 */
#include "streampush.h"

#include <cstring>

#include "medianet/mediatype.h"
#include "pushcommon/midlog.h"
#include "pushlib.h"

CStreamPush::CStreamPush() {
    m_tStartParam.m_nBitrate = 512;
    m_tStartParam.m_nHwEncode = 1;
    // Sink and shared clock are set once here and used by every later capture start; both adapters
    // get the same CCaptureTick, so sound and pictures are stamped on one clock.
    m_cNexoCapAdp.SetSink(&CStreamPush::OnFrame);
    m_cNexoCapAdp.SetTick(&m_cTick);
    m_cNexoPlayAdp.SetTick(&m_cTick);
}

CStreamPush::~CStreamPush() { ProcStopPush(); }

u32 CStreamPush::ProcStartPush(const TMpStartParam* pParam) {
    // The whole record is copied; the forced terminator keeps a URL that fills its buffer a C
    // string.
    if (pParam) std::memcpy(&m_tStartParam, pParam, sizeof m_tStartParam);
    m_tStartParam.m_szUrl[sizeof m_tStartParam.m_szUrl - 1] = '\0';
    // Counters restart so the first check compares only frames of this push.
    m_dwVideoFrames = m_dwAudioFrames = 0;
    m_dwLastVideoFrames = m_dwLastAudioFrames = 0;

    u32 err = 0;
    do {
        // A null parameter lands here too, since the copy above was skipped.
        if (!pParam || m_tStartParam.m_szUrl[0] == '\0') {
            MIDLog(MIDLOG_ERR, "[CStreamPush::ProcStartPush]  can not find url !!!");
            err = MPERR_NO_CONTENT;
            break;
        }
        if (!m_cNexoCapAdp.Init()) {
            ColorPrint(MIDLOG_ERR, "[错误]无法打开%s \n", PushLibFileName("nexovideocap").c_str());
            MIDLog(MIDLOG_ERR, "[CStreamPush::ProcStartPush]  m_cNexoCapAdp.Init failed !!");
            err = MPERR_LOAD_LIB;
            break;
        }
        // The playing library brings the sound and the preview; a push of
        // the picture alone goes on without it.
        const bool needPlay = m_tStartParam.m_bAudio != 0 || m_tStartParam.m_hPreviewWnd != 0;
        if (!m_cNexoPlayAdp.Init()) {
            if (needPlay) {
                ColorPrint(MIDLOG_ERR, "[错误]无法打开%s \n", PushLibFileName("nexoplay").c_str());
                MIDLog(MIDLOG_ERR, "[CStreamPush::ProcStartPush]  m_cNexoPlayAdp.Init failed !!");
                err = MPERR_LOAD_LIB;
                break;
            }
            MIDLog(MIDLOG_ERR, "[CStreamPush::ProcStartPush] %s not loaded: the picture is pushed without sound",
                   PushLibFileName("nexoplay").c_str());
        }
        ColorPrint(MIDLOG_DEBUG, "开始连接媒体服务器!\n");
        u32 id = 0;
        // SIO calls OnSioFrame with this object as context.
        err = SIO_CreatePushObj(m_tStartParam.m_szUrl, &id, this, &CStreamPush::OnSioFrame);
        if (err != 0) {
            MIDLog(MIDLOG_ERR, "SIO_CreatePushObj failed !!!");
            ColorPrint(MIDLOG_ERR, "[错误]连接媒体服务器出错!!!\n");
            break;
        }
        // The id is published before capture starts so that the first encoded frames are forwarded
        // rather than dropped by OnFrame.
        m_dwPushId = id;
        ColorPrint(MIDLOG_DEBUG, "连接媒体服务器成功!\n");

        const TMpStartParam& p = m_tStartParam;
        if (p.m_bDesktop)
            err = m_cNexoCapAdp.StartDeskTopCap(this, p.m_nBitrate, p.m_wKeyFrameInterval, p.m_nFrameRate,
                                                p.m_nHwEncode, p.m_nRectW, p.m_nRectH, p.m_nRectX, p.m_nRectY,
                                                p.m_nOutW, p.m_nOutH);
        else
            err = m_cNexoCapAdp.StartCap(p.m_nFrameRate, this, p.m_nBitrate, p.m_wKeyFrameInterval, p.m_nHwEncode,
                                         p.m_nOutW, p.m_nOutH);
        if (err != 0) {
            MIDLog(MIDLOG_ERR, "StartCap failed !!!!");
            break;
        }

        if (p.m_bWriteAudioFile) {
            std::lock_guard<std::mutex> g(m_dumpLock);
            // The dump file is opened only if none is open, so a restart with dumping on keeps
            // writing into the same file; the name is relative to the current directory.
            if (!m_pAudioFile) m_pAudioFile.reset(std::fopen("zorb_audio.m4a", "wb"));
        } else {
            CloseDump();
        }

        // OnSioFrame feeds the preview only while the stored port is >= 0.
        if (p.m_hPreviewWnd != 0) {
            i32 port = -1;
            m_cNexoPlayAdp.OpenStream(static_cast<unsigned long>(static_cast<u32>(p.m_hPreviewWnd)), &port);
            m_nPreviewPort = port;
        }

        MIDLog(MIDLOG_DEBUG, " will call OpenCaptureAudio !!!");
        // Sound needs the playing library even though a missing library was tolerated above when
        // neither sound nor preview was asked for.
        if (p.m_bAudio) {
            if (!m_cNexoPlayAdp.IsLoaded()) {
                MIDLog(MIDLOG_ERR, "[%s]Dll Not Open!!", "CNexoPlayAdp::OpenCaptureAudio");
                err = MPERR_AUDIO_OPEN;
                break;
            }
            if (!OpenAudio()) {
                MIDLog(MIDLOG_DEBUG, "OpenCaptureAudio:failed dwErr:%d!!!", MPERR_AUDIO_OPEN);
                err = MPERR_AUDIO_OPEN;
                break;
            }
        }
        MIDLog(MIDLOG_DEBUG, "m_nAudioCapPort:%d !!!", m_nAudioCapPort);
        ColorPrint(MIDLOG_DEBUG, "进入循环推流!!!\n");
        m_bStarted = TRUE;
        return 0;
    } while (false);

    // Cleanup runs for every failure except a missing URL before any push object exists. Clearing
    // the id first makes OnFrame drop frames while capture stops; e.g. a library load failure
    // still calls StopCap although no capture started.
    if (err != MPERR_NO_CONTENT || m_dwPushId != 0) {
        if (const u32 id = m_dwPushId.exchange(0)) SIO_DestroyObj(id);
        m_cNexoCapAdp.StopCap();
        if (m_nAudioCapPort >= 0) {
            m_cNexoPlayAdp.CloseCaptureAudio(m_nAudioCapPort);
            m_nAudioCapPort = -1;
        }
    }
    return err;
}

// The microphone uses the same OnFrame sink as the pictures; m_nAudioCapPort is -1 whenever no
// capture is open.
BOOL32 CStreamPush::OpenAudio() {
    i32 port = -1;
    if (!m_cNexoPlayAdp.OpenCaptureAudio(&port, this, &CStreamPush::OnFrame)) {
        m_nAudioCapPort = -1;
        return FALSE;
    }
    m_nAudioCapPort = port;
    return TRUE;
}

void CStreamPush::CloseDump() {
    std::lock_guard<std::mutex> g(m_dumpLock);
    m_pAudioFile.reset();
}

// Capture stops before the push object is destroyed, then counters, flags and the dump file are
// reset; called on MPEVT_STOP and by the destructor.
void CStreamPush::ProcStopPush() {
    MIDLog(MIDLOG_DEBUG, "[CStreamPush::ProcStopPush]  stop video !!");
    m_cNexoCapAdp.StopCap();
    MIDLog(MIDLOG_DEBUG, "[CStreamPush::ProcStopPush]  stop audio !!");
    if (m_nAudioCapPort >= 0) m_cNexoPlayAdp.CloseCaptureAudio(m_nAudioCapPort);
    MIDLog(MIDLOG_DEBUG, "[CStreamPush::ProcStopPush] pushid:%u  !!", m_dwPushId.load());
    m_nAudioCapPort = -1;
    if (const u32 id = m_dwPushId.exchange(0)) SIO_DestroyObj(id);
    m_dwVideoFrames = m_dwAudioFrames = 0;
    m_dwLastVideoFrames = m_dwLastAudioFrames = 0;
    m_bStarted = FALSE;
    MIDLog(MIDLOG_DEBUG, "[CStreamPush::ProcStopPush]  end2 !!");
    CloseDump();
    MIDLog(MIDLOG_DEBUG, "[CStreamPush::ProcStopPush]  end1 !!");
}

BOOL32 CStreamPush::ProcGetResolution(TMpCapResolution* pRes) {
    // Init is called on each query, so the capture library can be loaded before any push has
    // started.
    if (!m_cNexoCapAdp.Init()) {
        MIDLog(MIDLOG_ERR, "[%s] m_cNexoCapAdp.Init failed !!", "CStreamPush::ProcGetResolution");
        return FALSE;
    }
    u32 res[100][2] = {};
    // Up to 100 (width, height) pairs; a negative count fails the query, while zero succeeds with
    // an empty list.
    const i32 n = m_cNexoCapAdp.GetResolution(res, 100);
    if (n < 0) return FALSE;
    for (i32 i = 0; i < n; ++i) {
        pRes->m_atRes[i].w = res[i][0];
        pRes->m_atRes[i].h = res[i][1];
    }
    pRes->m_dwCount = static_cast<u32>(n);
    return TRUE;
}

// Three failures: no new picture since the last passing check, more than 80 consecutive refused
// frames, or SIO reporting its connection state as SIO_OK, which sets *pbReconnected. The last
// counts advance only on a pass, so e.g. counts 120 then 120 fail, and the next check still
// compares with 120.
BOOL32 CStreamPush::CheckStream(BOOL32* pbReconnected) {
    const u32 video = m_dwVideoFrames;
    if (video == m_dwLastVideoFrames) {
        ColorPrint(MIDLOG_ERR, "无视频回调!请确认摄像头接口是否松动或者卡死\n");
        MIDLog(MIDLOG_ERR, "CStreamPush::CheckStream can not cap video!");
        return FALSE;
    }
    if (m_dwWriteFailCnt > 80) {
        MIDLog(MIDLOG_ERR, "Write failed  > 80!!! ");
        return FALSE;
    }
    if (const u32 id = m_dwPushId) {
        if (SIO_CheckCnt(id) == SIO_OK) {
            if (pbReconnected) *pbReconnected = TRUE;
            ColorPrint(MIDLOG_ERR, "和媒体服务器断链恢复，需要重新推流!!!\n");
            MIDLog(MIDLOG_ERR, "Rtmp need connect!!! ");
            return FALSE;
        }
    }
    m_dwLastVideoFrames = video;
    m_dwLastAudioFrames = m_dwAudioFrames;
    return TRUE;
}

// Runs on the encoder thread for pictures and the capture thread for sound; frames arriving while
// no push id is set are dropped uncounted.
void CStreamPush::OnFrame(FRAMEHDR* pFrame, void* pContext) {
    auto* self = static_cast<CStreamPush*>(pContext);
    if (!self || !pFrame) return;
    const u32 id = self->m_dwPushId;
    if (id == 0) return;
    // H.264 and MPEG-4 count as pictures; every other media type counts as sound and goes to the
    // dump.
    if (pFrame->m_byMediaType == MEDIA_TYPE_H264 || pFrame->m_byMediaType == MEDIA_TYPE_MPEG4) {
        ++self->m_dwVideoFrames;
    } else {
        ++self->m_dwAudioFrames;
        self->WriteAdtsFrame(pFrame);
    }
    // Any accepted frame resets the refusal count, so CheckStream's limit of 80 means consecutive
    // refusals.
    if (SIO_InputFrame(id, pFrame) == SIO_REFUSED) ++self->m_dwWriteFailCnt;
    else self->m_dwWriteFailCnt = 0;
}

void CStreamPush::MakeAdtsHeader(u32 dwFrameSize, u8 h[7]) {
    // The microphone is always opened at 48000 Hz, so the header names that
    // rate (index 3) whatever the quality flag says.
    constexpr u32 kProfileLC = 1;   // profile field = object type - 1
    constexpr u32 kFreqIdx48k = 3;
    constexpr u32 kChannels = 1;
    // The 13-bit frame length counts the header too: a 300-byte frame gives 307 (0x133), so h[3] =
    // 0x40, h[4] = 0x26, h[5] = 0x7F; the largest payload that fits is 8184 bytes.
    const u32 len = dwFrameSize + 7;
    h[0] = 0xFF;
    h[1] = 0xF9;  // MPEG-2, layer 0, no CRC
    // With these constants h[2] is 0x4C: profile 1 in bits 7-6, rate index 3 in bits 5-2, channel
    // high bit 0.
    h[2] = static_cast<u8>((kProfileLC << 6) | (kFreqIdx48k << 2) | (kChannels >> 2));
    h[3] = static_cast<u8>(((kChannels & 3) << 6) | ((len >> 11) & 3));
    h[4] = static_cast<u8>((len >> 3) & 0xFF);
    h[5] = static_cast<u8>(((len & 7) << 5) | 0x1F);  // buffer fullness 0x7FF, high bits
    h[6] = 0xFC;                                       // fullness low bits, one raw data block
}

void CStreamPush::WriteAdtsFrame(const FRAMEHDR* pFrame) {
    // The lock keeps CloseDump from closing the file between the header and the payload; frames
    // without data are skipped.
    std::lock_guard<std::mutex> g(m_dumpLock);
    if (!m_pAudioFile || !pFrame->m_pData) return;
    u8 hdr[7];
    MakeAdtsHeader(pFrame->m_dwDataSize, hdr);
    std::fwrite(hdr, 1, sizeof hdr, m_pAudioFile.get());
    std::fwrite(pFrame->m_pData, 1, pFrame->m_dwDataSize, m_pAudioFile.get());
}

BOOL32 CStreamPush::ProcAudioCapCtl(TMpAdCtl* pAd) {
    MIDLog(MIDLOG_ERR, "[%s] tAd.m_byType:%d m_nAudioCapPort:%d", "CStreamPush::ProcAudioCapCtl", pAd->m_byType,
           m_nAudioCapPort);
    BOOL32 ok = FALSE;
    const bool open = m_nAudioCapPort >= 0;
    // Types: 1 reads mute, 2 sets mute, 3 reads volume, 4 sets volume. With no capture open, reads
    // report muted (1) and volume 0, an unmute (value 0) opens the microphone, a mute fails, and a
    // volume set opens the microphone first.
    switch (pAd->m_byType) {
    case 1:
        if (open) ok = m_cNexoPlayAdp.GetCapMute(m_nAudioCapPort, &pAd->m_nValue) ? TRUE : FALSE;
        else { pAd->m_nValue = 1; ok = TRUE; }
        break;
    case 2:
        if (open) ok = m_cNexoPlayAdp.SetCapMute(m_nAudioCapPort, pAd->m_nValue) ? TRUE : FALSE;
        else if (pAd->m_nValue == 0) ok = m_cNexoPlayAdp.IsLoaded() ? OpenAudio() : FALSE;
        else ok = FALSE;
        if (!open && pAd->m_nValue == 0 && !m_cNexoPlayAdp.IsLoaded())
            MIDLog(MIDLOG_ERR, "[%s]Dll Not Open!!", "CNexoPlayAdp::OpenCaptureAudio");
        break;
    case 3:
        if (open) ok = m_cNexoPlayAdp.GetAudCapVolume(m_nAudioCapPort, &pAd->m_nValue) ? TRUE : FALSE;
        else { pAd->m_nValue = 0; ok = TRUE; }
        break;
    case 4:
        if (!open) {
            if (!m_cNexoPlayAdp.IsLoaded()) {
                MIDLog(MIDLOG_ERR, "[%s]Dll Not Open!!", "CNexoPlayAdp::OpenCaptureAudio");
                break;
            }
            if (!OpenAudio()) break;
        }
        ok = m_cNexoPlayAdp.SetAudCapVolume(m_nAudioCapPort, pAd->m_nValue) ? TRUE : FALSE;
        break;
    default:
        MIDLog(MIDLOG_ERR, "[CStreamPush::ProcAudioCapCtl] unkown type !!");
        break;
    }
    MIDLog(MIDLOG_DEBUG, "[ProcAudioCapCtl] ret:%d", ok);
    return ok;
}

u32 CStreamPush::ProcOsdCtl(TMpOsdCtl* pOsd) {
    // Only one region at a time; a negative index from the library is stored as -1 and answers
    // MPERR_CTL_FAILED.
    if (pOsd->m_bCreate) {
        if (m_nOsdIndex >= 0) {
            MIDLog(MIDLOG_ERR, "[CStreamPush::ProcOsdCtl] osd already exists !!");
            return MPERR_OSD_EXISTS;
        }
        // The terminator keeps a file name that fills its buffer a C string.
        pOsd->m_szFile[sizeof pOsd->m_szFile - 1] = '\0';
        m_nOsdIndex = m_cNexoCapAdp.OsdCreateRegion(pOsd->m_szFile, pOsd->m_nX, pOsd->m_nY);
        if (m_nOsdIndex < 0) {
            m_nOsdIndex = -1;
            return MPERR_CTL_FAILED;
        }
        return 0;
    }
    // Destroy passes the current index as it is, even -1, and always clears it.
    m_cNexoCapAdp.OsdDestroyRegion(m_nOsdIndex);
    m_nOsdIndex = -1;
    return 0;
}

void CStreamPush::OnSioFrame(const FRAMEHDR* pFrame, void* pContext) {
    auto* self = static_cast<CStreamPush*>(pContext);
    if (!self) return;
    // The port is read once into a local so the check and the call use the same value.
    const i32 port = self->m_nPreviewPort;
    if (port >= 0) self->m_cNexoPlayAdp.InputPreviewFrame(port, pFrame);
}
