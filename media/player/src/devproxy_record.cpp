// The built-in back end's recording and re-encode hooks: live recording
// through the port recorder or the video re-encoder, the dump of the stream
// cache into a file, the re-encode parameters of video and both sound
// streams, and the writer of StartLocalRecord.
#include <cstring>

#include "devproxy.h"
#include "nexoplay/audioreencode.h"
#include "nexort/nexolog.h"
#include "portframe.h"

namespace {

constexpr const char* kSource = "CVXDevProxy";
// Each clone's largest frame is 2 MiB for video and 100 KiB for each audio stream.
constexpr u32 kCloneVideoFrame = 0x200000;
constexpr u32 kCloneAudioFrame = 102400;
// This marks a clone with no frames left. As the largest u64 value it can never be picked as the
// earliest frame.
constexpr u64 kExhausted = ~0ull;

}  // namespace

#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

BOOL32 CVXDevProxy::StartLocalRecordExt(const char* szName, i32 nRecordType, i32 nStreamType, i32 nMaxLenKB,
                                        BOOL32 bFirstVideo, BOOL32 bHeader) {
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag,
                 "StartLocalRecordExt.Filename:%s,iFileLen:%d,record type:%d,stream type:%d,bFirstVideoFrame:%d",
                 szName ? szName : "", nMaxLenKB, nRecordType, nStreamType, bFirstVideo);
    // Only stream type 0 is accepted. A length other than -1 is refused in file mode or when it is
    // under 1024 KB, so 512 fails.
    if (nStreamType != 0 || (nMaxLenKB != -1 && (m_bFileMode || nMaxLenKB < 1024))) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "StartLocalRecordExt,param error");
        m_dwLastError = 1;
        return 0;
    }
    // bFirstVideo must be exactly 0 or 1.
    if (bFirstVideo != 0 && bFirstVideo != 1) {
        m_dwLastError = 1;
        return 0;
    }
    // The flag is stored before the record type is checked, so DumpCache and later live frames use
    // it.
    m_bRecFirstVideo = bFirstVideo;
    // Type 1 writes the cache out once and returns. It does not set m_bLocalRecord.
    if (nRecordType == 1) return DumpCache(szName, nMaxLenKB);
    if (nRecordType != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<startrecord>input nRecordType %d error.", m_nPort, nRecordType);
        m_dwLastError = 1;
        return 0;
    }
    // The video re-encoder records when it needs a transcoded record. Otherwise the port recorder
    // does, with bHeader as its header flag.
    const u32 r = m_pVideoReEncode->NeedTransRecord()
                      ? static_cast<u32>(m_pVideoReEncode->StartLocalRecordExt(nMaxLenKB, szName, bFirstVideo))
                      : m_tFileRecord.Init(szName, nMaxLenKB, static_cast<u32>(bHeader));
    if (r != 0) return PROXY_FAIL(r);
    // This flag is what lets StopLocalRecord act.
    m_bLocalRecord = 1;
    return 1;
}

BOOL32 CVXDevProxy::StopLocalRecord() {
    // When no recording is running the call returns 0 without setting an error.
    if (!m_bLocalRecord) return 0;
    const u32 r = m_pVideoReEncode->Recording() ? static_cast<u32>(m_pVideoReEncode->StopLocalRecord())
                                                : m_tFileRecord.Uninit();
    if (r != 0) return PROXY_FAIL(r);
    m_bLocalRecord = 0;
    return 1;
}

BOOL32 CVXDevProxy::DumpCache(const char* szName, i32 nMaxLenKB) {
    // The cache must be enabled. The file is opened on a local recorder that is closed on every
    // return after a successful open.
    if (!m_tStreamCache.Enabled()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<startrecord>Cache buffer not created", m_nPort);
        m_dwLastError = 2;
        return 0;
    }
    TFileRecord rec;
    if (const u32 r = rec.Init(szName, nMaxLenKB, 0); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag,
                     "[%d]<startrecord>Cache buffer create file failed.Filename:%s,iFileLen:%d,bRet:%d", m_nPort,
                     szName ? szName : "", nMaxLenKB, 1);
        m_dwLastError = r;
        return 0;
    }
    // The clones, one per cached stream, in the cache's stream order.
    struct TClone {
        int nIndex;
        u32 dwMaxFrame;
        const char* szSizeLog;
        const char* szInitLog;
        const char* szWriteLog;
        CLoopBuf buf;
        tagRawData hand{};
    };
    TClone clones[3] = {
        {CStreamCache::kVideo, kCloneVideoFrame, "[%d]<startrecord>Cahced Video Size:%d",
         "[%d]<startrecord>Cache Video Clone init fail.", "[%d]<startrecord>record a Cache Video frame failed", {}, {}},
        {CStreamCache::kAudio1, kCloneAudioFrame, "[%d]<startrecord>Cached Audio1 Size:%d",
         "[%d]<startrecord>Cache Audio1 Clone init fail.", "[%d]<startrecord>record a Cahce Audio1 frame failed", {}, {}},
        {CStreamCache::kAudio2, kCloneAudioFrame, "[%d]<startrecord>Cached Audio2 Size:%d",
         "[%d]<startrecord>Cache Audio2 Clone init fail.", "[%d]<startrecord>record a Cahce Audio2 frame failed", {}, {}},
    };
    TClone& video = clones[0];
    TClone& audio1 = clones[1];
    TClone& audio2 = clones[2];
    for (TClone& c : clones) {
        const u32 bytes = m_tStreamCache.BytesHeld(c.nIndex);
        NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, c.szSizeLog, m_nPort, static_cast<int>(bytes));
        // A stream with no cached bytes gets no buffer.
        if (bytes == 0) continue;
        if (const u32 r = c.buf.Init(bytes, c.dwMaxFrame); r != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, c.szInitLog, m_nPort);
            m_dwLastError = r;
            rec.Uninit();
            return 0;
        }
    }
    // The cache copies into the clones in the order audio 1, audio 2, video.
    m_tStreamCache.CopyRecent(&audio1.buf, &audio2.buf, &video.buf);

    // Merge by arrival time; ties go to audio 1, then audio 2, then video.
    TClone* order[3] = {&audio1, &audio2, &video};
    bool bRead = false;
    for (;;) {
        for (TClone* c : order) {
            // A raw stamp of 0 marks an empty slot. A frame read with stamp 0 is bumped to 1 so it
            // is not taken for empty, and exhausted slots are never read again.
            if (c->hand.m_qwRawTimeStamp != 0) continue;
            if (c->buf.ReadAFrame(&c->hand, 1) == 0) {
                bRead = true;
                if (c->hand.m_qwRawTimeStamp == 0) c->hand.m_qwRawTimeStamp = 1;
            } else {
                c->hand.m_qwRawTimeStamp = kExhausted;
            }
        }
        TClone* next = nullptr;
        // The strict comparison leaves a tie with the clone that comes first in order. For
        // example, if audio 1 and video both hold stamp 100, audio 1 is written first.
        for (TClone* c : order)
            if (c->hand.m_qwRawTimeStamp != kExhausted && (!next || c->hand.m_qwRawTimeStamp < next->hand.m_qwRawTimeStamp))
                next = c;
        if (!next) break;
        // A failed write is only logged, and the merge goes on.
        if (rec.InputFrame(&next->hand, m_bRecFirstVideo) != 0)
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, next->szWriteLog, m_nPort);
        // Clearing the written slot makes the next round refill just that stream.
        next->hand = tagRawData{};
    }
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag,
                 "[%d]<startrecord>Cache buffer read over.video:%llu,audio1:%llu,audio2:%llu,bframe:%d", m_nPort,
                 static_cast<unsigned long long>(video.hand.m_qwRawTimeStamp),
                 static_cast<unsigned long long>(audio1.hand.m_qwRawTimeStamp),
                 static_cast<unsigned long long>(audio2.hand.m_qwRawTimeStamp), bRead ? 1 : 0);
    BOOL32 bResult = 1;
    // If no frame was read from any clone, the dump fails with code 31.
    if (!bRead) {
        m_dwLastError = 31;
        bResult = 0;
    }
    rec.Uninit();
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag,
                 "[%d]end StartLocalRecordExt.Filename:%s,iFileLen:%d,record type:%d,stream type:%d,bFirstVideoFrame:%d",
                 m_nPort, szName ? szName : "", nMaxLenKB, 1, 0, m_bRecFirstVideo.load());
    return bResult;
}

BOOL32 CVXDevProxy::ConfigReEncode(void* pRecord, i32 nKind) {
    const auto* pFrame = static_cast<const __tVXFrameInfo*>(pRecord);
    // The low nibble picks the target: 1 is video, 0 is audio 1 and 2 is audio 2. Any other value
    // returns 1 and changes nothing.
    switch (nKind & 0xF) {
    case 1: {
        // Video parameters cannot change while either recording path is active.
        if (m_pVideoReEncode->Recording() || m_bLocalRecord) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> transrecording can not set reencvideo", m_nPort,
                         "CVXDevProxy::ConfigReEncode");
            m_dwLastError = 2;
            return 0;
        }
        if (pFrame) {
            TVXReEncodeParamView v{};
            // The leading bytes of pRecord are read as the parameter view, so the caller must pass
            // at least that many bytes.
            std::memcpy(&v, pFrame, sizeof v);
            TVEEncParam p{};
            p.m_nFrameRate = v.m_wFrameRate;
            p.m_nCapFrameRate = 0;
            p.m_nBitrate = v.m_wBitrate;
            p.m_nWidth = v.m_wWidth;
            p.m_nHeight = v.m_wHeight;
            p.m_nQp = v.m_wQp;
            p.m_nKeyInterval = v.m_wKeyInterval;
            p.m_nProfile = v.m_wProfile;
            p.m_nLevel = v.m_wLevel;
            p.m_nBFrameFlags = v.m_wBFrameFlags;
            p.m_nMediaType = static_cast<i32>(v.m_dwMediaType);
            p.m_nMD5 = 0;
            if (const int r = m_pVideoReEncode->ConfigReEncode(&p); r != 0) return PROXY_FAIL(static_cast<u32>(r));
        } else {
            // A null record clears the video settings, and the hardware flag is still applied.
            m_pVideoReEncode->ClearConfig();
        }
        // A high nibble of 0x10 turns hardware acceleration on. Any other high nibble turns it
        // off.
        const int hw = (nKind & 0xF0) == 0x10 ? 1 : 0;
        if (const int r = m_pVideoReEncode->EnableHwAcceleration(hw); r != 0) return PROXY_FAIL(static_cast<u32>(r));
        return 1;
    }
    case 0:
        return m_pAudReEncode1->SetParam(pFrame) == 0 ? 1 : 0;
    case 2:
        return m_pAudReEncode2->SetParam(pFrame) == 0 ? 1 : 0;
    default:
        return 1;
    }
}

BOOL32 CVXDevProxy::StartLocalRecord(const char* szName) {
    auto refuse = [&](const char* szWhy, u32 dwCode, int nLine) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] %s", m_nPort, "CVXDevProxy::StartLocalRecord", nLine,
                     szWhy);
        m_dwLastError = dwCode;
        return 0;
    };
    if (m_bWriterRecord) return refuse("already recording", 2, __LINE__);
    if (!szName) return refuse("filename null", 1, __LINE__);
    const size_t len = std::strlen(szName);
    // Accepted names are 5 to 255 characters long.
    if (len >= 256) return refuse("filename too long", 1, __LINE__);
    if (len <= 4) return refuse("filename too short", 1, __LINE__);
    const char* ext = szName + len - 4;
    // The last four characters pick the container: .mp4 or .m4a give MP4, and .asf gives ASF. The
    // comparison is case sensitive, so "clip.MP4" is refused.
    const bool mp4 = std::strcmp(ext, ".mp4") == 0 || std::strcmp(ext, ".m4a") == 0;
    if (!mp4 && std::strcmp(ext, ".asf") != 0) return refuse("filename rec file type not vaild\n", 1, __LINE__);
    // The lock is held through creating, opening and starting the writer.
    std::lock_guard lk(m_csRec);
    // A writer left over from an earlier call is closed before it is replaced.
    if (m_pRecWriter) m_pRecWriter->Close();
    m_pRecWriter = NewRecWriter(mp4 ? ERecContainer::Mp4 : ERecContainer::Asf);
    if (!m_pRecWriter) return refuse("IVxmFileWriter::CreateNew NULL", 8, __LINE__);
    // On a failed open, the writer is closed and dropped so nothing half-open stays behind.
    if (const u16 r = m_pRecWriter->Open(szName, nullptr, 0); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] IVxmFileWriter::Open fail[err code:%d]:%s", m_nPort,
                     "CVXDevProxy::StartLocalRecord", __LINE__, r, szName);
        m_dwLastError = r;
        m_pRecWriter->Close();
        m_pRecWriter.reset();
        return 0;
    }
    // On a failed start, writing is ended and the writer is closed and dropped.
    if (const u16 r = m_pRecWriter->BeginWriting(); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] IVxmFileWriter::BeginWriting fail:%d", m_nPort,
                     "CVXDevProxy::StartLocalRecord", __LINE__, r);
        m_dwLastError = r;
        m_pRecWriter->EndWriting();
        m_pRecWriter->Close();
        m_pRecWriter.reset();
        return 0;
    }
    m_bWriterRecord = 1;
    return 1;
}
