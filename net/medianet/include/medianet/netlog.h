#pragma once
// The log of the RTP media network: lines go to the platform's screen log,
// level lines only when their level is the debug level or the debug level is
// 255.
#include "zep/zeptypes.h"

// "[Medianet]" + the formatted text (at most 2047 characters) + "\n".
void MedianetPrint(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void MedianetLevelPrint(int nLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
// The text exactly as formatted (no prefix, no line end added), only when
// the level is on.
void MedianetLevelLine(int nLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
// The rule of the level lines, for lines printed directly.
bool MedianetLevelOn(int nLevel);

// Console commands: the debug level, and the version.
ZEP_API int pdinfo(int nLevel);
ZEP_API void vxvmedianetver();
// Stores the address of the version text through ppszVersion (when given)
// and returns ppszVersion.
ZEP_API char** VxvGetMedianetVer(char** ppszVersion);
