#pragma once
// The memory test behind CVxBaseCodec::TestMalloc, over a meminfo file.
#include "vxdecode/vxdecrec.h"

// 0 when nCount x 13 MB are available by szMeminfo's MemAvailable, else
// nFailCode. Without that figure the blocks are allocated and freed (at
// most 25).
int VDTestMemory(int nPort, int nCount, int nFailCode, const char* szMeminfo);
