// The video part of the decoder statistics.
#include "vdstatis.h"

#include <new>

#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vxmedia/mediatype.h"

namespace {
// Update closes the bitrate window once this many frames have been counted, however long they
// took.
constexpr u32 kWindowFrames = 50;
// List nodes that arrived more than this many milliseconds before the current frame are dropped
// before the average is taken.
constexpr u64 kAverageSpanMs = 60000;
// Bytes of an H.264 key frame's parameter sets that the bitrate leaves out.
constexpr u32 kKeyHeaderBytes = 512;
}  // namespace

// The node keeps the frame's whole length, without the key-frame deduction that Update applies to
// its 50-frame byte count, and a reserved field of 0.
int AddFrameInfoFromEnd(TFrameInfoList* pList, const tagRawData* pFrame, u64 qwNow) {
    static constexpr const char* kFn = "AddFrameInfoFromEnd";
    // A missing frame is only logged and returns 0, so Update goes on as though a node had been
    // added.
    if (!pFrame) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s>[L%d] pFrame is empty", kFn, __LINE__);
        return 0;
    }
    if (!pList) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s>[L%d] The list is empty", kFn, __LINE__);
        return 1024;
    }
    try {
        pList->push_back(TFrameInfoNode{pFrame->m_dwDataLen, 0, qwNow});
    } catch (const std::bad_alloc&) {
        return VD_ERR_NOMEM;
    }
    return 0;
}

int RemoveFrameInfoFromHead(TFrameInfoList* pList) {
    static constexpr const char* kFn = "RemoveFrameInfoFromHead";
    if (!pList) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "<%s>[L%d] The list is empty", kFn, __LINE__);
        return 0;
    }
    if (pList->empty()) {
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "<%s>[L%d] The list next is empty", kFn, __LINE__);
        return 1024;
    }
    pList->pop_front();
    return 0;
}

CVDStatis::CVDStatis(int nPort, Clock pfnNow) : m_nPort(nPort), m_pfnNow(pfnNow) {}

void CVDStatis::Reset() {
    m_qwWin50Start = m_qwWin2Start = 0;
    m_dwWin50Frames = m_dwWin2Frames = m_dwWin2Lost = 0;
    m_qwWin50Bytes = 0;
    m_pList.reset();
}

// Bitrates come out in kbit/s over whole seconds. For example, 50 frames holding 200000 bytes over
// 2400 ms give s = 2 and 200000 * 8 / 2 / 1000 = 800. Under 1000 ms, s is 0 and the old figure
// stays.
int CVDStatis::Update(TVxvDecStatisEx& rec, const tagRawData& frame, u32 dwDecodeKind, bool* pbReport) {
    if (pbReport) *pbReport = false;
    const u64 now = m_pfnNow();
    // 1.
    if (m_qwWin50Start == 0 && m_qwWin2Start == 0) {
        m_qwWin50Start = m_qwWin2Start = now;
        m_qwWin50Bytes = 0;
    }
    // 2. an H.264 key frame's parameter sets do not count
    ++m_dwWin50Frames;
    const bool h264Key = frame.m_dwMediaType == MEDIA_TYPE_H264 && VDIsKey(frame);
    // An H.264 key frame of 10512 bytes counts as 10000. One of 400 bytes is not over the
    // deduction, so it counts whole.
    m_qwWin50Bytes += h264Key && frame.m_dwDataLen > kKeyHeaderBytes ? frame.m_dwDataLen - kKeyHeaderBytes
                                                                      : frame.m_dwDataLen;
    // 3.
    if (!m_pList) {
        m_pList.reset(new (std::nothrow) TFrameInfoList);
        if (!m_pList) return VD_ERR_NOMEM;
    }
    if (int r = AddFrameInfoFromEnd(m_pList.get(), &frame, now)) return r;
    // 4. every 50 frames: the decoded bitrate and the 60-second average
    if (m_dwWin50Frames >= kWindowFrames) {
        const u64 s = (now - m_qwWin50Start) / 1000;
        if (s > 0) rec.wVideoBitRate = static_cast<u16>(m_qwWin50Bytes * 8 / s / 1000);
        // The node just added carries now, so it is never older than the span and the list always
        // keeps at least that node.
        while (!m_pList->empty() && now - m_pList->front().qwArrival > kAverageSpanMs)
            RemoveFrameInfoFromHead(m_pList.get());
        if (!m_pList->empty()) {
            u64 bytes = 0;
            for (const TFrameInfoNode& n : *m_pList) bytes += n.dwBytes;
            const u64 span = (m_pList->back().qwArrival - m_pList->front().qwArrival) / 1000;
            // Less than a whole second between the first and the last node
            // leaves the average as it was.
            if (span > 0) rec.dwAvrVideoBitRate = static_cast<u32>(bytes * 8 / span / 1000);
        }
        m_qwWin50Start = now;
        m_dwWin50Frames = 0;
        m_qwWin50Bytes = 0;
    }
    // 5. the 2-second window
    ++m_dwWin2Frames;
    const u64 elapsed = now - m_qwWin2Start;
    if (elapsed > 1999) {
        // Tenths of frames per second, rounded up only from a tenths digit of 6. For example, 51
        // frames in 2000 ms give 255, so 25; 53 frames in 2050 ms give 258, so 26.
        const u64 tenths = u64{m_dwWin2Frames} * 10000 / elapsed;
        rec.byVideoFrameRate = static_cast<u8>(tenths / 10 + (tenths % 10 > 5 ? 1 : 0));
        const u32 all = m_dwWin2Lost + m_dwWin2Frames;
        // Percent of frames lost against all frames, truncated: 5 lost with 95 received give 500 /
        // 100 = 5.
        if (all != 0) rec.wVideoLoseRatio = static_cast<u16>(u64{m_dwWin2Lost} * 100 / all);
        NexoPrintLog(NEXO_LOG_INFO, kVdTag, "[%d]frame id %d, lost  %d recv %d", m_nPort,
                     static_cast<int>(frame.m_dwFrameId), static_cast<int>(m_dwWin2Lost),
                     static_cast<int>(m_dwWin2Frames));
        m_qwWin2Start = now;
        m_dwWin2Frames = 0;
        m_dwWin2Lost = 0;
        if (pbReport) *pbReport = true;
    }
    // 6.
    rec.dwDecodeType = dwDecodeKind;
    return 0;
}
