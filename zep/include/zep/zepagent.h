#pragma once
// The platform's self-test kit: two test applications whose instances are
// test agents (CZepAgtIns) that a test controller drives over a node. An
// agent measures message throughput and integrity between two processes, the
// cost of logging, or the accuracy of timers, and reports counters back.
// Nothing starts the kit in normal operation; a test program calls
// ZepAgentStart. The records below are the controller's and the agent's
// shared wire forms: every number in them travels in network byte order.
#include <cstddef>

#include "zep/zeptypes.h"

constexpr u16 ZEP_AGT_SERVER_APP = 120;  // "ZepTestServer"
constexpr u16 ZEP_AGT_CLIENT_APP = 121;  // "ZepTestClient"
constexpr u16 ZEP_AGT_INST_NUM = 10;
constexpr u16 ZEP_AGT_NODE_PORT = 20000;  // the kit's node server when the process has none
constexpr u32 ZEP_AGT_PATTERN_MAX = 49152;

// Control events.
enum : u16 {
    ZEP_AGT_EV_START = 16,    // controller -> agent, synchronous: u32 test kind
    ZEP_AGT_EV_PARAM = 18,    // controller -> agent: the parameters of the current kind
    ZEP_AGT_EV_RESULT = 19,   // controller -> agent, synchronous: u32 kind whose results are wanted
    ZEP_AGT_EV_MSG = 20,      // agent -> agent: one test message
    ZEP_AGT_EV_MSGACK = 21,   // agent -> agent: its answer (the same bytes)
    ZEP_AGT_EV_MSGEND = 22,   // agent -> agent: end of the message test
    ZEP_AGT_EV_PATTERN = 23,  // agent -> agent: the pattern
};
// Test kinds of events 16 and 19.
enum : u32 { ZEP_AGT_KIND_TIMER = 7, ZEP_AGT_KIND_MSG = 8, ZEP_AGT_KIND_LOG = 9 };
// Agent states: the test kind running.
enum : u32 { ZEP_AGT_IDLE = 0, ZEP_AGT_MSG = 1, ZEP_AGT_LOG = 2, ZEP_AGT_TIMER = 3 };

// Answer to event 16: who the agent is.
struct TZepAgtIdent {
    u32 dwInstId;
    u8 byAliasLen;
    char achAlias[20];
    u8 abyPad[3];
};
static_assert(sizeof(TZepAgtIdent) == 28 && offsetof(TZepAgtIdent, byAliasLen) == 4 &&
                  offsetof(TZepAgtIdent, achAlias) == 5,
              "agent identity record");

// Event 18 of the message test: exactly 68 bytes.
struct TZepAgtMsgParam {
    u32 dwLead;
    u32 dwTargetIid;
    u8 abyUnused[24];
    u32 dwConnect;
    u32 dwServerIpv4;
    u16 wServerPort;
    u32 dwRounds;
    u16 wInterval;  // ms between round starts
    u16 wPerRound;
    u16 wMinLen;
    u16 wMaxLen;
    u32 dwLenCheck;
    u32 dwContentCheck;
    u16 wPatternLen;
};
static_assert(sizeof(TZepAgtMsgParam) == 68, "message-test parameter record size");
static_assert(offsetof(TZepAgtMsgParam, dwConnect) == 32 && offsetof(TZepAgtMsgParam, wServerPort) == 40 &&
                  offsetof(TZepAgtMsgParam, dwRounds) == 44 && offsetof(TZepAgtMsgParam, wInterval) == 48 &&
                  offsetof(TZepAgtMsgParam, wPerRound) == 50 && offsetof(TZepAgtMsgParam, wMinLen) == 52 &&
                  offsetof(TZepAgtMsgParam, wMaxLen) == 54 && offsetof(TZepAgtMsgParam, dwLenCheck) == 56 &&
                  offsetof(TZepAgtMsgParam, dwContentCheck) == 60 && offsetof(TZepAgtMsgParam, wPatternLen) == 64,
              "message-test parameter record layout");

// Event 18 of the timer test: 16 bytes, 28 for the calendar mode.
enum : u8 { ZEP_AGT_TM_CALENDAR = 0, ZEP_AGT_TM_PERIODIC = 1, ZEP_AGT_TM_SETKILL = 2, ZEP_AGT_TM_MANY = 3 };
struct TZepAgtTimerParam {
    u32 dwLead;
    u32 dwCount;
    u8 byMode;
    u8 abyUnused[3];
    u32 dwInterval;
    u16 wYear, wMonth, wDay, wHour, wMinute, wSecond;
};
static_assert(sizeof(TZepAgtTimerParam) == 28 && offsetof(TZepAgtTimerParam, byMode) == 8 &&
                  offsetof(TZepAgtTimerParam, dwInterval) == 12 && offsetof(TZepAgtTimerParam, wYear) == 16 &&
                  offsetof(TZepAgtTimerParam, wSecond) == 26,
              "timer-test parameter record");
constexpr size_t ZEP_AGT_TIMER_PARAM_SHORT = offsetof(TZepAgtTimerParam, wYear);

// Event 18 of the log test: a leading u32 and a 2024-byte record, of which the
// agent reads the fields below.
struct TZepAgtLogParam {
    u32 dwLead;
    u8 byTarget;     // 0 file, 1 screen
    u8 byMaxSizeKB;
    u8 abyUnused1[2];
    u32 dwMaxFiles;
    u8 byWay;        // 0 ZepLog, 1 CInstance::log
    u8 abyUnused2[3];
    u32 dwLines;
    u8 byLevelSet;
    u8 byLineLevel;
    u8 abyRest[2024 - 18];
};
static_assert(sizeof(TZepAgtLogParam) == 4 + 2024 && offsetof(TZepAgtLogParam, dwMaxFiles) == 8 &&
                  offsetof(TZepAgtLogParam, byWay) == 12 && offsetof(TZepAgtLogParam, dwLines) == 16 &&
                  offsetof(TZepAgtLogParam, byLevelSet) == 20 && offsetof(TZepAgtLogParam, byLineLevel) == 21,
              "log-test parameter record");

// Answers to event 19.
struct TZepAgtTimerResult {
    u32 dwFired, dwElapsedMs;
};
struct TZepAgtMsgResult {
    u32 dwRounds, dwTried, dwPosted, dwTimedOut, dwBytesPosted, dwDurationMs;
    u32 dwReceived, dwLenMismatch, dwContentMismatch, dwBytesReceived, dwRecvDurationMs;
};
struct TZepAgtLogResult {
    u32 dwChanged, dwDone;
};
static_assert(sizeof(TZepAgtTimerResult) == 8 && sizeof(TZepAgtMsgResult) == 44 && sizeof(TZepAgtLogResult) == 8,
              "agent result records");

// Starts the kit: the platform when it is not running, a node server on
// 127.0.0.1:20000 when the process has none, both test applications with
// their aliases. The node server's port; 0 when the kit could not start.
u16 ZepAgentStart();
