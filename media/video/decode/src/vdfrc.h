#pragma once
// Frame-rate conversion of software-decoded pictures, 64 channels by port.
#include "vxdecode/vxdecrec.h"

enum : u32 { VD_FRC_CHANNELS = 64 };

// Writes the picture halfway between the previous one and pDecoded into the
// three planes. 0 with a picture; 32 a port above 63; 44 the conversion
// library is missing (no picture is made).
int VP_Frc_Process(u32 dwPort, __tVXFrameInfo* pDecoded, u8* pOutY, i32 nStrideY, u8* pOutU, i32 nStrideU, u8* pOutV,
                   i32 nStrideV, void* pMotionVectors, i32 bReset);
