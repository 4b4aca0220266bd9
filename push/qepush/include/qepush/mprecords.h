#pragma once
// qepush's reading of the control records it shares with zorb.
#include "mpproto.h"

// Presets of a start parameter, then the command line read into it.
// 0 start, 1 probe (no arguments), -1 wrong argument count.
int MpParseCmdLine(int argc, const char* const* argv, TMpStartParam* pParam);
