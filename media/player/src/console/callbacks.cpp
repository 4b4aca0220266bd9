// nexocallback: test callbacks of a port that print what they get, and
// nexoreencmode, the video re-encoder's pace mode.
#include "console/console.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "vxdecode/vxvideodecode.h"
#include "vxplay/vxvideoplay.h"

using namespace nexocon;  // the console's helpers

namespace {

// Tag of the debug lines that LogFrame and RawData write.
constexpr const char* kTag = "Ruruzavuri";

// Prints the drawable of the draw record in hex, or 0 for a null record.
void DrawCallBack(TVXDrawInfo* pInfo, void* /*pUser*/) {
    nexocon::ZPrint("<%s> %x\n", "DrawCallBack", pInfo ? static_cast<unsigned>(pInfo->dwDrawable) : 0u);
}

void EncChange(void* /*pUser*/) { nexocon::ZPrint("<%s> \n", "EncChange"); }

// A decoded picture or sound frame as the level-8 log line of its kind.
void LogFrame(int nPort, const __tVXFrameInfo* f, const char* szName, int nLine) {
    if (!f) return;
    // Kind 1 is logged with the sound fields and any other kind with the picture fields. In both,
    // the stamp is cut to its low 16 bits.
    if (f->m_dwKind == 1) {
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s>[L%d] ID:%d; Size:%d; Rate:%d; Bit:%d; Channel:%d; Stamp:%d", nPort,
                     szName, nLine, static_cast<int>(f->m_dwFrameId), static_cast<int>(f->m_dwLength),
                     f->audio.m_wSampleRate, f->audio.m_wBitsPerSample, f->audio.m_wChannels,
                     static_cast<int>(f->m_qwNetTimeStamp & 0xFFFF));
    } else {
        NexoPrintLog(NEXO_LOG_DEBUG, kTag, "[%d]<%s>[L%d] ID:%d; Size:%d; Wid:%d; Hgt:%d; Rate:%d; Stamp:%d", nPort,
                     szName, nLine, static_cast<int>(f->m_dwFrameId), static_cast<int>(f->m_dwLength),
                     f->video.m_wWidth, f->video.m_wHeight, f->video.m_wFrameRate,
                     static_cast<int>(f->m_qwNetTimeStamp & 0xFFFF));
    }
}

// Serves both the PCM and the YUV setter; LogFrame picks the line by the frame's kind.
void DecCallBack(int nPort, __tVXFrameInfo* pFrame, void* /*pUser*/) {
    LogFrame(nPort, pFrame, "DecCALLBACK", __LINE__);
}

void DecInfoCallBack(int nPort, __tVXFrameInfo* pFrame, void* /*pUser*/) {
    LogFrame(nPort, pFrame, "pSetDecInfoCallback", __LINE__);
}

void RawData(tagRawData* r, void* /*pUser*/) {
    if (!r) return;
    // Logs the video fields of the raw record, whatever its kind.
    NexoPrintLog(NEXO_LOG_DEBUG, kTag, "<%s>[L%d] ID:%d; Key:%d; Size:%d; Wid:%d; Hgt:%d; Rate:%d; Stamp:%d", "RawData",
                 __LINE__, static_cast<int>(r->m_dwFrameId), r->video.m_byFrameType, static_cast<int>(r->m_dwDataLen),
                 r->video.m_wWidth, r->video.m_wHeight, r->video.m_byFrameRate, static_cast<int>(r->m_dwTimeStamp));
}

void FileEnd(int nPort, void* /*pUser*/) { NexoDecPrint(0, "[%d]<%s>[L%d]", nPort, "pFileEndCallback", __LINE__); }

void ReEncoded(int nPort, __tVXFrameInfo* f, void* /*pUser*/) {
    if (!f) return;
    NexoDecPrint(1, "[%d]<%s>[L%d] type:%d; ID:%d; Size:%d; Rate:%d; Bit:%d; Channel:%d; Stamp:%d\n", nPort,
                 "pReEncodeCallback", __LINE__, static_cast<int>(f->m_dwFrameType), static_cast<int>(f->m_dwFrameId),
                 static_cast<int>(f->m_dwLength), f->audio.m_wSampleRate, f->audio.m_wBitsPerSample,
                 f->audio.m_wChannels, static_cast<int>(f->m_qwNetTimeStamp));
}

void RunTimeInfo(int nPort, TVxRunTimeInfo* pInfo, void* /*pUser*/) {
    // A null info record prints error 0.
    NexoDecPrint(1, "[%d]<%s>[L%d] err:%d", nPort, "pSetRunTimeInfoCallback", __LINE__,
                 pInfo ? static_cast<int>(pInfo->dwErrCode) : 0);
}

template <class F>
PFN_DUDOVO_Callback Cb(F* fn) {
    return reinterpret_cast<PFN_DUDOVO_Callback>(fn);
}

}  // namespace

ZEP_API void nexocallback(ZepParam nPort, ZepParam nNum, ZepParam bOn) {
    const i32 port = Int(nPort);
    const bool on = bOn != 0;
    // A non-zero bOn passes the printer, zero passes null. Every setter gets a null user value.
    auto pick = [on](PFN_DUDOVO_Callback fn) { return on ? fn : nullptr; };
    // nNum picks the setter: 0 draw, 1 encode-type change, 2 PCM, 3 raw data, 4 YUV, 5 decode
    // info, 6 file end, 7 re-encode, 8 run-time info. Any other number does nothing.
    switch (nNum) {
        case 0: DUDOVO_SetDrawCallBack(port, pick(Cb(&DrawCallBack)), nullptr); break;
        case 1: DUDOVO_SetEncTypeChangeCallBack(port, pick(Cb(&EncChange)), nullptr); break;
        case 2: DUDOVO_SetPCMDataCallback(port, pick(Cb(&DecCallBack)), nullptr); break;
        case 3: DUDOVO_SetRawDataCallback(port, pick(Cb(&RawData)), nullptr); break;
        case 4: DUDOVO_SetYUVDataCallback(port, pick(Cb(&DecCallBack)), nullptr); break;
        case 5: DUDOVO_SetDecInfoCallback(port, pick(Cb(&DecInfoCallBack)), nullptr); break;
        case 6: DUDOVO_SetFileEndCB(port, pick(Cb(&FileEnd)), nullptr); break;
        case 7: DUDOVO_SetReEncodeCallback(port, pick(Cb(&ReEncoded)), nullptr); break;
        case 8: DUDOVO_SetRunTimeInfoCallBack(port, pick(Cb(&RunTimeInfo)), nullptr); break;
        default: break;
    }
}

// Built-in ports only: mode 1 turns the re-encoder's pace mode on, any
// other off.
ZEP_API void nexoreencmode(ZepParam nPort, ZepParam nMode) {
    if (!nexocon::IsBuiltIn(nPort, "nexoreencmode")) return;
    SetPortReEncodePaceMode(Int(nPort), Int(nMode));
}
