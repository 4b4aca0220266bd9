// The test agent's records and message-test arithmetic.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "zepagentrec.h"

namespace zepagent {

namespace {
// Reads four bytes through memcpy, so p needs no alignment, then converts the big-endian wire
// value to host order.
u32 U32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
// The two-byte counterpart of U32, with the same alignment-free read and big-endian conversion.
u16 U16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}
}  // namespace

// Requires exactly sizeof(TZepAgtMsgParam) bytes, since every field is read at its fixed struct
// offset. The values are built in a local copy, so a rejected record leaves *pOut unchanged.
bool ParseMsgParam(const u8* p, u32 n, TMsgParams* pOut) {
    if (n != sizeof(TZepAgtMsgParam)) return false;
    TMsgParams m;
    m.targetIid = U32(p + offsetof(TZepAgtMsgParam, dwTargetIid));
    m.connect = U32(p + offsetof(TZepAgtMsgParam, dwConnect));
    // U32 converts to host order and htonl converts back, so serverIpv4 keeps the wire byte order.
    m.serverIpv4 = htonl(U32(p + offsetof(TZepAgtMsgParam, dwServerIpv4)));
    m.serverPort = U16(p + offsetof(TZepAgtMsgParam, wServerPort));
    m.rounds = U32(p + offsetof(TZepAgtMsgParam, dwRounds));
    m.interval = U16(p + offsetof(TZepAgtMsgParam, wInterval));
    m.perRound = U16(p + offsetof(TZepAgtMsgParam, wPerRound));
    m.minLen = U16(p + offsetof(TZepAgtMsgParam, wMinLen));
    m.maxLen = U16(p + offsetof(TZepAgtMsgParam, wMaxLen));
    m.lenCheck = U32(p + offsetof(TZepAgtMsgParam, dwLenCheck));
    m.contentCheck = U32(p + offsetof(TZepAgtMsgParam, dwContentCheck));
    m.patternLen = U16(p + offsetof(TZepAgtMsgParam, wPatternLen));
    // A test message is a prefix of the pattern: none may reach past its buffer.
    if (m.patternLen > ZEP_AGT_PATTERN_MAX || m.minLen > ZEP_AGT_PATTERN_MAX || m.maxLen > ZEP_AGT_PATTERN_MAX)
        return false;
    *pOut = m;
    return true;
}

bool ParseTimerParam(const u8* p, u32 n, TTimerParams* pOut) {
    // The short length covers count, mode and interval; only the calendar mode reads further, so
    // only that case checks the full record size.
    if (n < ZEP_AGT_TIMER_PARAM_SHORT) return false;
    TTimerParams t;
    t.count = U32(p + offsetof(TZepAgtTimerParam, dwCount));
    t.mode = p[offsetof(TZepAgtTimerParam, byMode)];
    t.interval = U32(p + offsetof(TZepAgtTimerParam, dwInterval));
    switch (t.mode) {
        case ZEP_AGT_TM_CALENDAR:
            if (n < sizeof(TZepAgtTimerParam)) return false;
            t.year = U16(p + offsetof(TZepAgtTimerParam, wYear));
            t.month = U16(p + offsetof(TZepAgtTimerParam, wMonth));
            t.day = U16(p + offsetof(TZepAgtTimerParam, wDay));
            t.hour = U16(p + offsetof(TZepAgtTimerParam, wHour));
            t.minute = U16(p + offsetof(TZepAgtTimerParam, wMinute));
            t.second = U16(p + offsetof(TZepAgtTimerParam, wSecond));
            break;
        case ZEP_AGT_TM_PERIODIC:
        case ZEP_AGT_TM_SETKILL: break;
        case ZEP_AGT_TM_MANY:
            // The limit applies only to the many-timers mode; the other modes take count as it
            // stands.
            if (t.count > kMaxManyTimers) return false;
            break;
        // An unknown mode fails the parse rather than yielding a record with no meaning.
        default: return false;
    }
    *pOut = t;
    return true;
}

bool ParseLogParam(const u8* p, u32 n, TLogParams* pOut) {
    // The record must reach at least through byLineLevel, the last field read, and may not exceed
    // the full struct.
    if (n < offsetof(TZepAgtLogParam, byLineLevel) + 1 || n > sizeof(TZepAgtLogParam)) return false;
    TLogParams l;
    l.target = p[offsetof(TZepAgtLogParam, byTarget)];
    l.maxSizeKB = p[offsetof(TZepAgtLogParam, byMaxSizeKB)];
    l.maxFiles = U32(p + offsetof(TZepAgtLogParam, dwMaxFiles));
    l.way = p[offsetof(TZepAgtLogParam, byWay)];
    l.lines = U32(p + offsetof(TZepAgtLogParam, dwLines));
    l.levelSet = p[offsetof(TZepAgtLogParam, byLevelSet)];
    l.lineLevel = p[offsetof(TZepAgtLogParam, byLineLevel)];
    *pOut = l;
    return true;
}

// Cycles through lengths: with minLen 10 and maxLen 12, the lengths run 10, 11, 12, 10. A len
// below minLen still just grows by one. When len is 65535 it is already at least maxLen, so len +
// 1 cannot wrap.
u16 NextLen(u16 len, u16 minLen, u16 maxLen) { return len >= maxLen ? minLen : static_cast<u16>(len + 1); }

bool ContentMatches(const u8* pattern, const u8* content, u32 len, u32 expected) {
    // Compares no more than the pattern buffer holds. For example, len 40 with expected 32
    // compares 32 bytes. A zero count on any side counts as a match.
    const u32 n = std::min({len, expected, ZEP_AGT_PATTERN_MAX});
    return n == 0 || std::memcmp(pattern, content, n) == 0;
}

}  // namespace zepagent
