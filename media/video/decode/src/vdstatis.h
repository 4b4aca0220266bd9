#pragma once
// The video part of a decoder stream's statistics: the 50-frame bitrate
// window, the 2-second frame-rate and loss window, and the frame-info list
// behind the 60-second average bitrate.
#include <deque>
#include <memory>

#include "vxdecode/vxdecrec.h"

// One frame of the 60-second window: its bytes and arrival time.
struct TFrameInfoNode {
    u32 dwBytes;
    u32 dwReserved;
    u64 qwArrival;  // ms, the statistics clock
};
using TFrameInfoList = std::deque<TFrameInfoNode>;

// Appends a node with the frame's length and time qwNow: 0; 0 for a NULL
// frame, 1024 for a NULL list (both logged); 6 without memory.
int AddFrameInfoFromEnd(TFrameInfoList* pList, const tagRawData* pFrame, u64 qwNow);
// Removes the first node: 0; 1024 for an empty list, 0 for a NULL one (both logged).
int RemoveFrameInfoFromHead(TFrameInfoList* pList);

// Written by the decode thread only; the stream's record is read by copying.
class CVDStatis {
public:
    using Clock = u64 (*)();  // milliseconds
    explicit CVDStatis(int nPort, Clock pfnNow = &VDMilliseconds);

    // UpdateStatis for one frame the codec took or rejected, with the
    // current codec's decode kind. 0; 6 or 1024 when the frame-info list
    // failed, which ends the update. *pbReport becomes true when the
    // 2-second window closed (its figures are in rec).
    int Update(TVxvDecStatisEx& rec, const tagRawData& frame, u32 dwDecodeKind, bool* pbReport);
    // Frames lost while a key frame was awaited, for the 2-second loss ratio.
    void AddWindowLost(u32 dwLost) { m_dwWin2Lost += dwLost; }
    // Forgets the windows and the list (a closed stream starts again).
    void Reset();

private:
    const int m_nPort;
    const Clock m_pfnNow;
    u64 m_qwWin50Start = 0;   // 0: not started
    u32 m_dwWin50Frames = 0;
    u64 m_qwWin50Bytes = 0;
    u64 m_qwWin2Start = 0;    // 0: not started
    u32 m_dwWin2Frames = 0;
    u32 m_dwWin2Lost = 0;
    std::unique_ptr<TFrameInfoList> m_pList;  // made on first use
};
