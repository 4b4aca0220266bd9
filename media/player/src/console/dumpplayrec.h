#pragma once
// The record files of the port's dumps as the players read them: 56-byte
// compressed-frame records in the current or the legacy layout, and 64-byte
// decoded-frame records.
#include <cstdio>

#include "vxmedia/vxmediarec.h"

// What a player found out about a compressed record file's layout.
enum class EDumpLayout { Unknown, Current, Legacy };

// Reads the next 56-byte record into *pRaw (no data pointer). The first
// record of a file decides its layout: a payload type below 255 of the
// expected class (ClassifyMediaType; a video reader takes program streams
// too) means the current layout, anything else the legacy one for the rest
// of the file (the record is read again). False at the end of the file.
bool ReadDumpRawRecord(std::FILE* pFile, i32 nWantClass, EDumpLayout* peLayout, tagRawData* pRaw);
// Reads the next 64-byte decoded-frame record into *pFrame (no data
// pointer). False at the end of the file.
bool ReadDumpFrameRecord(std::FILE* pFile, __tVXFrameInfo* pFrame);
