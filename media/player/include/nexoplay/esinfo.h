#pragma once
// Elementary-stream info: picture size and key flag of one compressed video
// frame (an access unit in Annex B form), read from its sequence header and
// first slice header. The TS/PS reader asks these for every frame it cuts.
//
// result[0] key flag (cleared on entry), result[1] width, result[2] height
// (written only when a sequence header parses). 0, or -1 for a null pointer,
// an empty frame, a frame that does not begin with a start code or a refused
// sequence header. A frame without a sequence header answers 0 with the size
// untouched.
#include "zep/zeptypes.h"

int GetH264Info(const u8* pbyFrame, u32 dwLen, i32 anResult[3]);
int GetH265Info(const u8* pbyFrame, u32 dwLen, i32 anResult[3]);
int GetSvacInfo(const u8* pbyFrame, u32 dwLen, i32 anResult[3]);
