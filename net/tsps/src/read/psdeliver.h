#pragma once
// Delivery of the program-stream reader's pending frame.
#include "read/readinternal.h"

namespace tspsread {

// Hands the assembled frame (of the pending stream type and stream id) to the
// frame callback and empties the frame buffer, whether delivered or dropped.
// 0, or 18009 for a stream type without a media type or a media type that is
// neither audio nor video.
u16 PsReadCallback(TPsRead& r, u8 byStreamType, u8 byStreamId);

}  // namespace tspsread
