#pragma once
// FLV tags of a play session back into FRAMEHDR frames: H.264 with the stored
// SPS and PPS in front of the frame after a sequence header, AAC as it came.
#include <atomic>
#include <functional>
#include <vector>

#include "streamout/streamout.h"

namespace sio {

constexpr u32 READ_BUF_BYTES = 512 * 1024;

// Reassembly state of one receive slot.
struct TRcvAsm {
    std::vector<u8> buf;    // READ_BUF_BYTES once the first video tag comes
    u32 dwSpsPpsLen = 0;    // 00 00 00 01 SPS 00 00 00 01 PPS at the start of buf
    bool bPending = false;  // the parameter sets go in front of the next frame
};

using TDeliver = std::function<void(FRAMEHDR&)>;

// Every whole tag of one read (which may start with the 13-byte FLV file
// header); deliver gets each frame, its data valid during the call.
void ParseFlvRead(TRcvAsm& a, const u8* d, u32 n, std::atomic<u32>& videoCounter, std::atomic<u32>& audioCounter,
                  const TDeliver& deliver);

}  // namespace sio
