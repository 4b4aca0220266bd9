#pragma once
// Helpers of the ASF reader tests: frames pulled through GetNextFrame.
#include <string>
#include <vector>

#include "asftestfile.h"
#include "vxmasfreader.h"

namespace asftest {

struct TPulled {
    u8 stream;
    u32 id;
    u32 ms;
    bool key;
    Bytes data;
};

// Pulls frames until the state is 2 (or a call fails, or nMax frames came);
// the last state in *pwState.
inline std::vector<TPulled> PullAll(IVxmFileReader& r, u16* pwState, size_t nMax = 100000) {
    std::vector<TPulled> out;
    u16 wState = 0;
    while (out.size() < nMax) {
        TVxmFrameData* f = nullptr;
        const u16 w = r.GetNextFrame(&wState, &f);
        if (w) {
            wState = 0xFFFF;
            break;
        }
        out.push_back({f->m_byStreamNumber, f->m_dwFrameId, f->m_dwTimeStamp, f->m_dwKeyFrame != 0,
                       Bytes(f->m_pbyFrame, f->m_pbyFrame + f->m_dwFrameSize)});
        if (wState == VXM_STATE_END) break;
    }
    if (pwState) *pwState = wState;
    return out;
}

}  // namespace asftest
