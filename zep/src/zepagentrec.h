#pragma once
// The test agent's reading of its controller's records (network byte order)
// and its message-test arithmetic; apart from the agent so that they can be
// fuzzed.
#include "zep/zepagent.h"

namespace zepagent {

struct TMsgParams {
    u32 targetIid = 0;
    u32 connect = 0;
    u32 serverIpv4 = 0;  // network order
    u16 serverPort = 0;
    u32 rounds = 0;
    u16 interval = 0;
    u16 perRound = 0;
    u16 minLen = 0;
    u16 maxLen = 0;
    u32 lenCheck = 0;
    u32 contentCheck = 0;
    u16 patternLen = 0;
};
// Exactly 68 bytes, with the pattern and message lengths within the pattern
// buffer; false leaves *pOut alone.
bool ParseMsgParam(const u8* p, u32 n, TMsgParams* pOut);

struct TTimerParams {
    u32 count = 0;
    u8 mode = 0;
    u32 interval = 0;
    u16 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// At least 16 bytes (28 for the calendar mode), a known mode and, for the
// many-timers mode, at most kMaxManyTimers timers.
constexpr u32 kMaxManyTimers = 1000;
bool ParseTimerParam(const u8* p, u32 n, TTimerParams* pOut);

struct TLogParams {
    u8 target = 0;
    u8 maxSizeKB = 0;
    u32 maxFiles = 0;
    u8 way = 0;
    u32 lines = 0;
    u8 levelSet = 0;
    u8 lineLevel = 0;
};
// The fields the agent uses must be there (22 bytes); at most the whole record.
bool ParseLogParam(const u8* p, u32 n, TLogParams* pOut);

// The length after len: one more, back to the minimum after the maximum.
u16 NextLen(u16 len, u16 minLen, u16 maxLen);
// Whether the first min(len, expected) bytes of a test message equal the
// pattern (a buffer of ZEP_AGT_PATTERN_MAX bytes).
bool ContentMatches(const u8* pattern, const u8* content, u32 len, u32 expected);

}  // namespace zepagent
