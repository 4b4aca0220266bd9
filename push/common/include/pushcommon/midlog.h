#pragma once
// Console log lines of the push worker and zorb, and the push worker's
// coloured console messages.
#include "zep/zeptypes.h"

enum : u8 {
    MIDLOG_ERR = 1,
    MIDLOG_DEBUG = 200,
    MIDLOG_INFO = 255,
};

// "%s[%s]%s\n" (tag, local time, text) when level <= the threshold.
void MIDLog(u8 byLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
// The threshold (200 at start). Only the push worker changes it (0 in its
// test mode); zorb keeps 200.
void MIDLogSetLevel(u8 byLevel);
u8 MIDLogLevel();

// Green for 200, grey for 201..255, bright red below 200; colour codes only
// when standard output is a terminal.
void ColorPrint(u8 byLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

// The tag MIDLog writes before a line of that level (empty for others).
const char* MIDLogTag(u8 byLevel);
