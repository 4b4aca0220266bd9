#pragma once
// Zep object model: applications with one task and one mailbox each, their
// instances (message-driven state machines) and the messages between them.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "zep/zeplog.h"
#include "zep/zepmem.h"
#include "zep/zepos.h"
#include "zep/zeptypes.h"

// ---- ids ----
constexpr u16 ZEP_MAX_APP = 512;
constexpr u32 ZEP_IID(u16 app, u16 ins) { return (static_cast<u32>(app) << 16) | ins; }
constexpr u16 ZEP_APPID(u32 iid) { return static_cast<u16>(iid >> 16); }
constexpr u16 ZEP_INSID(u32 iid) { return static_cast<u16>(iid & 0xFFFF); }

constexpr u16 ZEP_MAX_MSG_LEN = 0xC000;  // 49152 content bytes at most
constexpr u16 ZEP_MAX_ALIAS_LEN = 255;

// ---- message types ----
enum : u16 {
    ZEP_MSG_ASYNC = 0,
    ZEP_MSG_SYNC = 1,
    ZEP_MSG_SYNCACK = 2,
    ZEP_MSG_GSYNC = 3,
    ZEP_MSG_GSYNCACK = 4,
    ZEP_MSG_TIMEOUT = 5,
};

// ---- system events ----
enum : u16 {
    ZEP_CONFIRM = 255,
    ZEP_POWERON = 256,
    ZEP_SWITCHMASTER = 257,
    ZEP_SWITCHSLAVE = 258,
    ZEP_OVERFLOW = 259,
    ZEP_EXCEPTION_IND = 260,
    ZEP_INSNOTEXIST = 261,
    ZEP_DISCONNECT = 262,
    ZEP_BROADCASTACK = 263,
    ZEP_NODECLOSE = 264,
    ZEP_NETBRAECHO = 265,
    ZEP_NETBRAECHOACK = 272,
    ZEP_QUIT = 288,
    ZEP_NETSTATEST = 289,
    ZEP_NETSTATESTACK = 290,
    ZEP_APPCONN_ACK = 291,
    ZEP_COMPRESS_SUPPORT = 546,
    ZEP_COMPRESS_MSG = 547,
    ZEP_SYNC_ACK = 60001,
};

// Trace bits of the applications' and the process's trace masks.
enum : u16 { ZEP_TRCSTATE = 1, ZEP_TRCEVENT = 2, ZEP_TRCTIMER = 4 };

// One message: a single pool block holding this header, then the content,
// then (for messages addressed by alias) the alias bytes.
struct CMessage {
    u32 srcnode;       // node the message came from (0 = this process)
    u32 dstnode;       // destination node (0 = this process)
    u32 dstid;         // destination instance id
    u32 srcid;         // source instance id
    u16 type;          // ZEP_MSG_*
    u16 event;
    u16 length;        // content bytes, 0..49152
    u8* content;       // the bytes behind the header; null when length is 0
    u8* output;        // answer content attached by the receiver (pool block)
    u16 outlen;
    u16 reserved;      // 0 locally; carried on the wire
    u8* dstAlias;      // destination alias behind the content, or null
    u8 dstAliasLen;
};

class CApp;

// Records of an instance's timer list (kept by the timer service).
struct TZepInstTimer {
    TZepInstTimer* next;
    u32 timerId;
    void* item;
};

class CInstance {
public:
    enum : u16 {
        IDLE = 0,
        ALIAS = 0xFFFB,
        DAEMON = 0xFFFC,
        APPCONN = 0xFFFD,
        BROADCAST_ACK = 0xFFFE,
        BROADCAST = 0xFFFF,
    };
    enum : u32 { IDLE_STATE = 0 };

    virtual void DaemonInstanceEntry(const CMessage* pMsg, CApp* pApp);
    virtual void InstanceEntry(const CMessage* pMsg) = 0;
    virtual void InstanceDump(u32 /*dwParam*/) {}
    virtual void DaemonInstanceDump(u32 /*dwParam*/) {}
    virtual void InstanceExit() {}

    int post(u32 dwDstIid, u16 wEvent, const void* pContent = nullptr, u16 wLength = 0, u32 dwDstNode = 0);
    int post(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent = nullptr,
             u16 wLength = 0, u32 dwDstNode = 0);

    void GotoState(u32 dwState);
    u32 CurState() const { return m_curState; }
    u32 LastState() const { return m_lastState; }
    u16 GetAppID() const { return m_appId; }
    u16 GetInsID() const { return m_instId; }

    // Synchronous send: waits up to 1000 ms for the answer. 0 answered without
    // content, 4 answered with content, 3 no answer, 1 failure.
    int send(u32 dwDstIid, u16 wEvent, const void* pContent = nullptr, u16 wLength = 0, u32 dwDstNode = 0);
    int send(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent = nullptr,
             u16 wLength = 0, u32 dwDstNode = 0);

    // One-shot timers; the expiry arrives as a type-5 message whose event is the id.
    int SetTimer(u32 dwTimerId, u32 dwMilliseconds);
    int KillTimer(u32 dwTimerId);
    int SetAbsTimer(u32 dwTimerId, u16 wYear, u8 byMonth, u8 byDay, u8 byHour, u8 byMinute, u8 bySecond);
    int DelAbsTimer(u32 dwTimerId);

    int SetSyncAck(const void* pContent, u16 wLength);
    int SetAlias(const char* pchAlias, u8 byLen);
    void DelAlias();
    BOOL32 GetAlias(char* pchBuf, u8 byBufLen, u8* pbyAliasLen) const;

    void log(u8 byLevel, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));

    // ---- data, in the design's order ----
    u16 m_appId = 0;
    u16 m_instId = 0;
    u8 m_alias[ZEP_MAX_ALIAS_LEN] = {};  // not NUL-terminated
    u8 m_aliasLen = 0;
    u8 m_maxAliasLen = 0;
    u32 m_curState = IDLE_STATE;
    u32 m_lastState = IDLE_STATE;
    struct TStateRec {
        u32 change;
        u32 state;
    };
    u8 m_stateNext = 0;
    u32 m_stateChanges = 0;
    TStateRec m_stateHistory[10] = {};
    std::mutex m_timerLock;              // guards m_timerList (the timer task touches it too)
    TZepInstTimer* m_timerList = nullptr;
    u32 m_cleared[2] = {};

protected:
    CInstance() = default;
    ~CInstance() = default;
    CInstance(const CInstance&) = delete;
    CInstance& operator=(const CInstance&) = delete;

    friend class CApp;
    void ResetForCreate(u16 wAppId, u16 wInstId, u8 byMaxAlias);
    void ReleaseTimers();
};

class CApp {
public:
    virtual ~CApp();

    virtual CInstance* GetInstById(u16 wInstId) = 0;
    virtual BOOL32 SetInstAlias(u16 wInstId, const char* pchAlias, u8 byLen) = 0;
    virtual CInstance* FindInstByAlias(const char* pchAlias, u8 byLen) = 0;
    virtual u32 GetInstCount() = 0;
    virtual u8 GetAliasLen() = 0;
    virtual BOOL32 ResetAliasTable() = 0;
    virtual BOOL32 ClearInstAlias(u16 wInstId, const char* pchAlias, u8 byLen) = 0;

    // 0 success, 1 failure.
    int CreateApp(const char* szName, u16 wAppId, u8 byPriority, u16 wQueueSize);
    BOOL32 SetPriority(u8 byPriority);
    u8 GetPriority() const { return byPriority; }
    const char* Name() const { return name ? name : ""; }

    // ---- data, in the design's order ----
    // Counters and histories are guarded by lock.
    u32 msgInCome = 0;
    u32 msgProcessed = 0;
    u32 msgWaitingTop = 0;
    u32 timerMsgNum = 0;
    u32 maxWaiting = 0;
    u32 msgdropped = 0;
    char* name = nullptr;  // pool block, released on exit
    PIPEHANDLE mailWrite = -1;
    PIPEHANDLE mailRead = -1;
    u32 bakmsg = 0;  // messages waiting in the backup mailbox (task only)
    PIPEHANDLE bakWrite = -1;
    PIPEHANDLE bakRead = -1;
    u32 taskId = 0;
    u16 scrnTraceFlag = 0;
    u16 fileTraceFlag = 0;
    u8 scrnLogLevel = 0;
    u8 fileLogLevel = 0;
    u16 appId = 0;
    u8 byPriority = 100;
    u16 rrCursor = 0;
    TASKHANDLE task = nullptr;  // owned by the task registry
    std::mutex lock;
    CMessage* curMsg = nullptr;  // set on the task while a message is handled
    u16 lastSentEvent = 0;
    struct TMsgRec {
        u16 inst;
        u32 state;
        u16 eventIn;
        u16 eventLastSent;
    };
    u8 msgHistOldest = 0;
    u8 msgHistNext = 0;
    TMsgRec msgHistory[60] = {};
    u32 cbHistoryOn = 1;
    struct TCbRec {
        u32 seq;
        u16 inst;
        u16 event;
        u16 type;
        u32 startTick;
        u32 endTick;
        char handler[30];
    };
    u8 cbHistNext = 0;
    u32 cbSeq = 0;
    TCbRec cbHistory[10] = {};

    // The application task's own steps, also used by a waiting synchronous send.
    void ExitApp();
    void Deliver(CInstance* pIns, CMessage* pMsg, bool bDaemon);

protected:
    CApp() = default;
    CApp(const CApp&) = delete;
    CApp& operator=(const CApp&) = delete;
};

// The empty application-data class.
class CAppNoData {};

// Alias-table entry of zTemplate.
struct TZepAliasEntry {
    u16 inst;    // 0xFFFF = empty
    u32 bucket;
    u32 next;    // index into the overflow array, 0xFFFF = end of chain
};

BOOL32 ZepAliasSet(CApp* app, TZepAliasEntry* primary, TZepAliasEntry* overflow, u32* pOverflowUsed, u32 n,
                   u16 wInst, const char* alias, u8 len);
CInstance* ZepAliasFind(CApp* app, TZepAliasEntry* primary, u32 n, TZepAliasEntry* overflow, const char* alias,
                        u8 len);
BOOL32 ZepAliasClear(CApp* app, TZepAliasEntry* primary, TZepAliasEntry* overflow, u32* pOverflowUsed, u32 n,
                     u16 wInst, const char* alias, u8 len);

// The concrete application: a daemon and N instances of I, one application
// data object and the alias table.
template <class I, int N, class AppData = CAppNoData, u8 L = 0>
class zTemplate : public CApp {
    static_assert(N >= 1 && N < 0xFFFB, "instance count out of range");

public:
    zTemplate() { ResetAliasTable(); }

    CInstance* GetInstById(u16 wInstId) override {
        if (wInstId == CInstance::DAEMON) return &m_daemon;
        if (wInstId >= 1 && wInstId <= N) return &m_instances[wInstId - 1];
        return nullptr;
    }
    BOOL32 SetInstAlias(u16 wInstId, const char* pchAlias, u8 byLen) override {
        return ZepAliasSet(this, m_primary, m_overflow, &m_overflowUsed, N, wInstId, pchAlias, byLen);
    }
    CInstance* FindInstByAlias(const char* pchAlias, u8 byLen) override {
        return ZepAliasFind(this, m_primary, N, m_overflow, pchAlias, byLen);
    }
    u32 GetInstCount() override { return N; }
    u8 GetAliasLen() override { return L; }
    BOOL32 ResetAliasTable() override {
        for (int i = 0; i < N; ++i) m_primary[i] = m_overflow[i] = TZepAliasEntry{0xFFFF, 0, 0xFFFF};
        m_overflowUsed = 0;
        return TRUE;
    }
    BOOL32 ClearInstAlias(u16 wInstId, const char* pchAlias, u8 byLen) override {
        return ZepAliasClear(this, m_primary, m_overflow, &m_overflowUsed, N, wInstId, pchAlias, byLen);
    }

    I& Daemon() { return m_daemon; }
    I& Instance(int n) { return m_instances[n - 1]; }  // 1..N
    AppData& Data() { return m_data; }

private:
    I m_daemon;
    I m_instances[N];
    AppData m_data;
    TZepAliasEntry m_primary[N];
    TZepAliasEntry m_overflow[N];
    u32 m_overflowUsed = 0;
};

// ---- process-wide calls ----
CApp* ZepGetApp(u16 wAppId);
BOOL32 ZepSetAppPriority(u16 wAppId, u8 byPriority);
BOOL32 ZepGetAppPriority(u16 wAppId, u8* pbyPriority);
void ZepAppConnTest(u16 wAppId);

int ZepPost(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode = 0,
            u32 dwSrcIid = ZEP_IID(0, CInstance::ALIAS), u32 dwSrcNode = 0);
int ZepPost(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent, u16 wLength,
            u32 dwDstNode = 0, u32 dwSrcIid = ZEP_IID(0, CInstance::ALIAS));
// The one builder behind every post, send, answer and timer expiry.
int ZepPostMsg(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode, u32 dwSrcIid,
               u32 dwSrcNode, BOOL32 bLimit, u16 wType);
int ZepPostAliasMsg(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent,
                    u16 wLength, u32 dwDstNode, u32 dwSrcIid, u32 dwSrcNode, u16 wType);

// Synchronous send from outside any instance (one at a time per process).
// 0 answered without content, 4 with content, 3 no answer within 1000 ms, 1 post failed.
int ZepSend(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode = 0,
            u32 dwSrcIid = ZEP_IID(0, CInstance::ALIAS));
int ZepSend(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent, u16 wLength,
            u32 dwDstNode = 0, u32 dwSrcIid = ZEP_IID(0, CInstance::ALIAS));
constexpr u32 ZEP_SEND_TIMER = 10000;
ZEP_API void ZepTimerShow();

// Show commands of the debug shell: the failure counters and the application
// table; the instances of one application (ids 1..512) or of all; and the
// instances' dump hooks (0: every instance, 0xFFFF: busy ones, 0xFFFC: the daemon).
ZEP_API void ZepAppShow();
ZEP_API void ZepInstShow(u16 wAppId);
ZEP_API void ZepInstShowAll();
void ZepInstDump(u16 wAppId, u16 wInsId, u32 dwParam);

// Message dump of the traces; returns the characters written.
int MsgDump2Buf(u32 bufLen, char* buf, const CMessage* pMsg);

// Event and application names printed by traces.
void ZepSetEventDesc(u16 wEvent, const char* szName);
const char* ZepGetEventDesc(u16 wEvent);
void ZepSetAppDesc(u16 wAppId, const char* szName);
const char* ZepGetAppDesc(u16 wAppId);

// Longest handler time of all applications, in ms.
u32 ZepMaxHandleTimeMs();
// Highest number of messages ever waiting in one mailbox of this process.
u32 ZepMaxMsgWaiting();
// Posts that failed for want of a destination.
u32 ZepPostFailCount();

// ---- task registry ----
BOOL32 ZepTaskRegAdd(TASKHANDLE h, u32 dwTaskId, const char* szName);
// Removes the record and closes its handle.
BOOL32 ZepTaskRegRemove(u32 dwTaskId);
struct TZepTaskRec {
    u32 taskId;
    TASKHANDLE handle;
    char name[40];
};
BOOL32 ZepTaskRegFirst(TZepTaskRec* pRec);
BOOL32 ZepTaskRegNext(u32 dwAfterId, TZepTaskRec* pRec);
void ZepTaskRegDestroy();
