#pragma once
// What a capture node offers: every format, frame size and frame interval,
// one capability per format and size, in the node's order.
#include <vector>

#include "platform/v4l2dev.h"
#include "vxmedia/vxmediarec.h"

// A frame interval in seconds, num / den.
struct TCamInterval {
    u32 num = 0;
    u32 den = 0;
};

struct TCamCap {
    u32 dwPixFmt = 0;
    i32 nWidth = 0;
    i32 nHeight = 0;
    i32 nFrameRate = 0;  // 1 / the shortest interval
    i32 bInterlace = 0;
    i32 nCapType = -1;   // -1: a format the capture library does not take
    bool bStepwise = false;  // intervals: [0] shortest, [1] longest, [2] step; else the list
    std::vector<TCamInterval> aIntervals;
};

// Capture type of a pixel format: YUYV 1, YU12 0, MJPG 2, RGB24 4, DV 1; else -1.
int CamCapType(u32 dwPixFmt);
// Frame type of the frames a capture type gives (VE_FRAME_*), 0 for none.
i32 CamFrameType(int nCapType);
// Whether the interval 1 / nFps is one the capability offers.
bool CamIntervalListed(const TCamCap& tCap, int nFps);
// All capabilities of the node, the unknown formats included: 0, or 7008
// when the formats cannot be listed or there is none.
int EnumCamCaps(const plat::V4l2Fd& fd, std::vector<TCamCap>* pCaps);
// The four letters of a pixel format, for the log.
void CamFourcc(u32 dwPixFmt, char (&szOut)[5]);
