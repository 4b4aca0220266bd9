#pragma once
// State and helpers shared by the platform's own files; not for callers.
#include "zep/zeptypes.h"

// The one writer behind every log call: kind 0 log text, kind 1 console text.
void ZepLogWrite(u8 byKind, BOOL32 bScreen, BOOL32 bFile, const char* pText, u32 dwLen);
