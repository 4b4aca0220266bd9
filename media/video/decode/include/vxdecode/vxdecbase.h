#pragma once
// What the video decoder shares with the rest of the media libraries: the
// frame records and statistics (vxmedia/vxmediarec.h), the scoped lock
// (nexort/nexolock.h) and the ring with its two-region read (nexort/loopbuf.h).
#include "nexort/loopbuf.h"
#include "nexort/nexolock.h"
#include "vxmedia/vxmediarec.h"
