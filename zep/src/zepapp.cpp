// Applications, instances and local message delivery.
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "zepinternal.h"

namespace {

// Stack size in bytes for each application task, passed to ZepTaskCreate.
constexpr u32 kAppStack = 204800;
// Source instance id used by the connection test and its acknowledgement.
constexpr u16 kAliasSrc = CInstance::ALIAS;

// Holds the header and its tail (content, alias) in one block, so one ZepFree releases both.
CMessage* AllocMsg(u32 dwBytes) { return static_cast<CMessage*>(ZepAllocMem(dwBytes)); }

// Releases a message and the answer attached to it.
void FreeMsg(CMessage* pMsg) {
    // Null is accepted, so failure paths can call this unconditionally.
    if (!pMsg) return;
    if (pMsg->output) ZepFree(pMsg->output);
    ZepFree(pMsg);
}

void LogMsgFields(const CMessage* m) {
    ZepLog(ERROR_LEV, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
           m->srcnode, m->dstnode, m->dstid, m->srcid, m->type, m->event, m->length);
}

// Puts a message into an application's mailbox with the drop logs of a local post.
int Enqueue(CApp* app, CMessage* pMsg, BOOL32 bLimit, bool bAliasForm) {
    // The message belongs to ZepAppEnqueue from here on: on a drop or a failed write it is already
    // freed. Returns 0 only when posted.
    const u16 id = app->appId;
    switch (ZepAppEnqueue(app, pMsg, bLimit)) {
        case EZepEnqueue::Posted: return 0;
        case EZepEnqueue::Dropped:
            ZepLog(ERROR_LEV, bAliasForm ? "Zep: postmsg, App%d's message dropped\n" : "Zep: postmsg, app %d's message dropped\n",
                   id);
            return 1;
        case EZepEnqueue::WriteFailed:
            ZepLog(ERROR_LEV, "Zep: postmsg, send message to app%d failed, discard it.\n", id);
            return 1;
    }
    return 1;
}

// The registered destination application, or null after releasing the
// message and counting the failed post.
CApp* DestApp(CMessage* pMsg, u16 wAppId) {
    // On either failure the message is freed here, so callers must not touch it after a null
    // return.
    CApp* app = ZepGetApp(wAppId);
    if (!app) {
        FreeMsg(pMsg);
        ZepLog(ERROR_LEV, "Zep: postmsg, app%d not exists\n", wAppId);
        ++ZepState().failPostApp;
        return nullptr;
    }
    // The next idle instance of an application without instances does not exist.
    if (ZEP_INSID(pMsg->dstid) == CInstance::IDLE && app->GetInstCount() == 0) {
        FreeMsg(pMsg);
        ZepLog(ERROR_LEV, "Zep: postmsg, app%d has no instance for the next idle one\n", wAppId);
        ++ZepState().failPostApp;
        return nullptr;
    }
    return app;
}

void NoteLastSent(u32 dwSrcIid, u32 dwSrcNode, u16 wEvent) {
    u16 src = ZEP_APPID(dwSrcIid);
    // Only local senders (node 0) with a valid application id are recorded. Deliver copies this
    // event into each history entry of the sending application.
    if (dwSrcNode != 0 || src < 1 || src > ZEP_MAX_APP) return;
    if (CApp* a = ZepState().apps[src].load(std::memory_order_acquire)) a->lastSentEvent = wEvent;
}

}  // namespace

// ---------------------------------------------------------------- posting

EZepEnqueue ZepAppEnqueue(CApp* app, CMessage* pMsg, BOOL32 bLimit) {
    // The counters change under the app lock, but the pipe write happens outside it. The waiting
    // count is messages in minus messages processed; a drop also counts as processed so the two
    // stay balanced. For example, with maxWaiting 100, 151 in and 50 processed, waiting is 101 and
    // the message is dropped. Without bLimit, the count still feeds the high-water marks.
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lk(app->lock);
        ++app->msgInCome;
        u32 waiting = app->msgInCome - app->msgProcessed;
        if (waiting > app->msgWaitingTop) app->msgWaitingTop = waiting;
        AtomicMax(ZepState().maxMsgWaiting, waiting);
        if (bLimit && waiting > app->maxWaiting) {
            ++app->msgdropped;
            ++app->msgProcessed;
            dropped = true;
        }
    }
    if (dropped) {
        FreeMsg(pMsg);
        return EZepEnqueue::Dropped;
    }
    // The pipe carries the pointer, not the message; the reading task frees it after handling.
    if (!ZepPipeWritePtr(app->mailWrite, &pMsg)) {
        {
            std::lock_guard<std::mutex> lk(app->lock);
            ++app->msgdropped;
            ++app->msgProcessed;
        }
        FreeMsg(pMsg);
        return EZepEnqueue::WriteFailed;
    }
    return EZepEnqueue::Posted;
}

void ZepGlobalAnswer(u16 wTag, const u8* pContent, u16 wLength) {
    // Only the send still waiting for this tag takes the answer; a late one is
    // dropped rather than handed to the next sender.
    TZepState& st = ZepState();
    std::lock_guard<std::mutex> lk(st.answerLock);
    // Tag 0 never matches. Zeroing answerSeq below means a second answer with the same tag is
    // ignored.
    if (wTag == 0 || wTag != st.answerSeq) return;
    // A null content yields a zero-length answer.
    st.answerLen = pContent ? wLength : 0;
    if (st.answerLen) std::memcpy(st.answerBuf, pContent, st.answerLen);
    st.answerSeq = 0;
    // Wakes the sender blocked on this tag.
    st.answerSem.Give();
}


int ZepPostMsg(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode, u32 dwSrcIid,
               u32 dwSrcNode, BOOL32 bLimit, u16 wType) {
    return ZepPostMsgEx(dwDstIid, wEvent, pContent, wLength, dwDstNode, dwSrcIid, dwSrcNode, bLimit, wType, 0);
}

int ZepPostMsgEx(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode, u32 dwSrcIid,
                 u32 dwSrcNode, BOOL32 bLimit, u16 wType, u16 wReserved) {
    // Oversized content fails before anything is allocated. A null pointer or zero length both
    // become an empty message.
    if (wLength > ZEP_MAX_MSG_LEN) return 1;
    if (!pContent || wLength == 0) {
        pContent = nullptr;
        wLength = 0;
    }
    NoteLastSent(dwSrcIid, dwSrcNode, wEvent);
    // A connection acknowledgement to a local application is only logged and reported as success.
    // This is where the answer to ZepAppConnTest ends.
    if (wEvent == ZEP_APPCONN_ACK && dwDstNode == 0) {
        ZepLog(ERROR_LEV, "Zep: AppId %d received APP_CONNECT_ACK messaeg\n", ZEP_APPID(dwDstIid));
        return 0;
    }
    CMessage* m = AllocMsg(sizeof(CMessage) + wLength);
    if (!m) {
        ZepLog(ERROR_LEV, "[zep]ZepPostMsg failed ZepAllocMem return NULL\n");
        return 1;
    }
    m->srcnode = dwSrcNode;
    m->dstnode = dwDstNode;
    m->dstid = dwDstIid;
    m->srcid = dwSrcIid;
    m->type = wType;
    m->event = wEvent;
    m->length = wLength;
    m->reserved = wReserved;
    if (wLength) {
        // Content sits directly after the header in the same allocation.
        m->content = reinterpret_cast<u8*>(m + 1);
        std::memcpy(m->content, pContent, wLength);
    }
    // A message for another node goes to ZepNodePostMsg together with its ownership.
    if (dwDstNode != 0) return ZepNodePostMsg(m);

    CApp* app = DestApp(m, ZEP_APPID(dwDstIid));
    return app ? Enqueue(app, m, bLimit, false) : 1;
}

int ZepPostAliasMsg(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent,
                    u16 wLength, u32 dwDstNode, u32 dwSrcIid, u32 dwSrcNode, u16 wType) {
    return ZepPostAliasMsgEx(pchDstAlias, byAliasLen, wDstApp, wEvent, pContent, wLength, dwDstNode, dwSrcIid,
                             dwSrcNode, wType, 0);
}

int ZepPostAliasMsgEx(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent,
                      u16 wLength, u32 dwDstNode, u32 dwSrcIid, u32 dwSrcNode, u16 wType, u16 wReserved) {
    // The node header carries no alias length: the receiver could not frame it.
    if (dwDstNode != 0) {
        ZepLog(ERROR_LEV, "Zep: alias post to node %d refused\n", dwDstNode);
        return 1;
    }
    if (!pchDstAlias || byAliasLen == 0) return 1;
    if (wLength > ZEP_MAX_MSG_LEN) return 1;
    if (!pContent || wLength == 0) {
        pContent = nullptr;
        wLength = 0;
    }
    NoteLastSent(dwSrcIid, dwSrcNode, wEvent);
    // Layout: header, then content, then the alias. The alias is not NUL-terminated; dstAliasLen
    // gives its length.
    CMessage* m = AllocMsg(sizeof(CMessage) + wLength + byAliasLen);
    if (!m) {
        ZepLog(ERROR_LEV, "Zep: postmsg failed due to ZepAllocMem return NULL.\n");
        return 1;
    }
    m->srcnode = dwSrcNode;
    m->dstnode = dwDstNode;
    // The destination instance is the alias marker; ZepAppEntry later replaces it with the
    // instance that holds the alias.
    m->dstid = ZEP_IID(wDstApp, CInstance::ALIAS);
    m->srcid = dwSrcIid;
    m->reserved = wReserved;
    m->type = wType;
    m->event = wEvent;
    m->length = wLength;
    u8* tail = reinterpret_cast<u8*>(m + 1);
    if (wLength) {
        m->content = tail;
        std::memcpy(tail, pContent, wLength);
    }
    m->dstAlias = tail + wLength;
    m->dstAliasLen = byAliasLen;
    std::memcpy(m->dstAlias, pchDstAlias, byAliasLen);
    if (dwDstNode != 0) return ZepNodePostMsg(m);

    CApp* app = DestApp(m, wDstApp);
    return app ? Enqueue(app, m, TRUE, true) : 1;  // the queue limit always applies to alias posts
}

namespace {
// Dump of a message that is about to be built, for the post traces.
CMessage TraceHeader(u32 dst, u16 ev, const void* content, u16 len, u32 node, u32 src) {
    CMessage h{};
    h.dstnode = node;
    h.dstid = dst;
    h.srcid = src;
    h.event = ev;
    h.length = content ? len : 0;
    h.content = static_cast<u8*>(const_cast<void*>(content));
    return h;
}
}  // namespace

// Traces against the global masks, then posts with the queue limit on as an asynchronous message.
int ZepPost(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode, u32 dwSrcIid,
            u32 dwSrcNode) {
    const auto& s = ZepLogSettings();
    if ((s.screenTraceMask | s.fileTraceMask) & ZEP_TRCEVENT) {
        CMessage h = TraceHeader(dwDstIid, wEvent, pContent, wLength, dwDstNode, dwSrcIid);
        ZepTraceMsg(s.screenTraceMask, s.fileTraceMask, "message post app: %s = %d\n", &h);
    }
    return ZepPostMsg(dwDstIid, wEvent, pContent, wLength, dwDstNode, dwSrcIid, dwSrcNode, TRUE, ZEP_MSG_ASYNC);
}

// The alias form of ZepPost; the source node is always 0, so the post counts as local.
int ZepPost(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent, u16 wLength,
            u32 dwDstNode, u32 dwSrcIid) {
    const auto& s = ZepLogSettings();
    if ((s.screenTraceMask | s.fileTraceMask) & ZEP_TRCEVENT) {
        CMessage h = TraceHeader(ZEP_IID(wDstApp, CInstance::ALIAS), wEvent, pContent, wLength, dwDstNode, dwSrcIid);
        ZepTraceMsg(s.screenTraceMask, s.fileTraceMask, "message post app: %s = %d\n", &h);
    }
    return ZepPostAliasMsg(pchDstAlias, byAliasLen, wDstApp, wEvent, pContent, wLength, dwDstNode, dwSrcIid, 0,
                           ZEP_MSG_ASYNC);
}

// The head format receives the destination application's name and id. If formatting fails or fills
// the buffer, nothing is logged. The dump gets the remaining room less one byte, and its returned
// length is added to n.
void ZepTraceMsg(u16 wScrnMask, u16 wFileMask, const char* szHead, const CMessage* pMsg) {
    BOOL32 scr = (wScrnMask & ZEP_TRCEVENT) != 0;
    BOOL32 file = (wFileMask & ZEP_TRCEVENT) != 0;
    if (!scr && !file) return;
    char buf[MAX_LOG_MSG_LEN];
    u16 app = ZEP_APPID(pMsg->dstid);
    const char* name = ZepGetAppDesc(app);
    int n = std::snprintf(buf, sizeof buf, szHead, name ? name : "null", app);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return;
    n += MsgDump2Buf(static_cast<u32>(sizeof buf - n - 1), buf + n, pMsg);
    ZepLogText(scr, file, buf, static_cast<u32>(n));
}

// ---------------------------------------------------------------- applications

CApp* ZepGetApp(u16 wAppId) {
    // The acquire load pairs with the release store in CreateApp, so a caller sees a fully set-up
    // application or null.
    if (wAppId < 1 || wAppId > ZEP_MAX_APP) return nullptr;
    return ZepState().apps[wAppId].load(std::memory_order_acquire);
}

BOOL32 ZepSetAppPriority(u16 wAppId, u8 byPriority) {
    CApp* app = ZepGetApp(wAppId);
    if (!app) {
        ZepLog(ERROR_LEV, "Zep: ZepSetAppPriority() but app%d NOT exist.\n", wAppId);
        return FALSE;
    }
    return app->SetPriority(byPriority);
}

BOOL32 ZepGetAppPriority(u16 wAppId, u8* pbyPriority) {
    CApp* app = ZepGetApp(wAppId);
    if (!app) {
        ZepLog(ERROR_LEV, "Zep: ZepSetAppPriority() but app%d NOT exist.\n", wAppId);
        return FALSE;
    }
    // A null pbyPriority still returns TRUE, as long as the application exists.
    if (pbyPriority) *pbyPriority = app->GetPriority();
    return TRUE;
}

void ZepAppConnTest(u16 wAppId) {
    if (wAppId < 1 || wAppId > ZEP_MAX_APP) return;
    // Route answers the APPCONN instance with a local ZEP_APPCONN_ACK, which ZepPostMsgEx logs.
    // That log line shows the application's task is dispatching.
    ZepPost(ZEP_IID(wAppId, CInstance::APPCONN), 0, nullptr, 0, 0, ZEP_IID(0, kAliasSrc), 0);
}

static void ZepAppEntry(ZepParam dwParam);

CApp::~CApp() {
    // An application still registered at destruction would leave its task on freed memory.
    if (appId >= 1 && appId <= ZEP_MAX_APP && ZepState().apps[appId].load() == this) {
        std::fprintf(stderr, "[zep]warining app :%s still exit when zep quit\n", Name());
    }
}

// Order matters: validate, reset counters and instances, create both pipes, publish the
// application, then start its task. Each failure after a pipe exists closes what was opened and
// clears the slot, so a retry starts clean. wQueueSize sets both the pipe capacity and the drop
// limit.
int CApp::CreateApp(const char* szName, u16 wAppId, u8 byPrio, u16 wQueueSize) {
    const u32 n = GetInstCount();
    if (wAppId < 1 || wAppId > ZEP_MAX_APP) {
        ZepLog(ERROR_LEV, "Zep: app id %d out of range 1..%d\n", wAppId, ZEP_MAX_APP);
        return 1;
    }
    if (!ZepGlobalMemPool()->initialised) {
        ZepLog(ERROR_LEV, "Zep: app%d created before the memory pool exists\n", wAppId);
        return 1;
    }
    if (ZepState().apps[wAppId].load()) {
        ZepLog(ERROR_LEV, "Zep: app%d create twice, maybe cause to unexpected issue.\n", wAppId);
        return 1;
    }
    // The priority never goes below 80; for example, a request of 50 becomes 80.
    byPriority = byPrio < 80 ? 80 : byPrio;
    if (szName) {
        size_t len = std::strlen(szName);
        name = static_cast<char*>(ZepAllocMem(static_cast<u32>(len + 1)));
        // If the allocation fails, name stays null.
        if (name) std::memcpy(name, szName, len + 1);
    }
    ResetAliasTable();
    appId = wAppId;
    maxWaiting = wQueueSize;
    scrnTraceFlag = fileTraceFlag = 0;
    scrnLogLevel = fileLogLevel = 0;
    msgHistOldest = msgHistNext = 0;
    cbHistNext = 0;
    msgInCome = msgProcessed = msgdropped = 0;
    bakmsg = 0;
    rrCursor = 0;

    const u8 maxAlias = GetAliasLen();
    // The daemon is reset apart from the numbered instances 1..n, since it has its own id.
    if (CInstance* d = GetInstById(CInstance::DAEMON)) d->ResetForCreate(wAppId, CInstance::DAEMON, maxAlias);
    else ZepLog(ERROR_LEV, "Zep: CInstance::DAEMON is NULL\n");
    for (u32 i = 1; i <= n; ++i) {
        if (CInstance* p = GetInstById(static_cast<u16>(i))) p->ResetForCreate(wAppId, static_cast<u16>(i), maxAlias);
        else ZepLog(ERROR_LEV, "Zep: Instance%d is NULL\n", i);
    }

    if (!ZepPipeCreate(&mailRead, &mailWrite, wQueueSize)) {
        ZepLog(ERROR_LEV, "Zep: create %s task mailbox fail\n", Name());
        return 1;
    }
    if (!ZepPipeCreate(&bakRead, &bakWrite, wQueueSize)) {
        ZepPipeClose(mailRead, mailWrite);
        mailRead = mailWrite = -1;
        ZepLog(ERROR_LEV, "Zep: create %s task's backup mailbox fail\n", Name());
        return 1;
    }
    // Registered before the task runs so that its first read finds the table in place.
    ZepState().apps[wAppId].store(this, std::memory_order_release);
    ZepSetAppDesc(wAppId, szName);
    // The application pointer is the task parameter; ZepAppEntry casts it back.
    task = ZepTaskCreate(ZepAppEntry, Name(), byPriority, kAppStack, reinterpret_cast<ZepParam>(this), 0, &taskId);
    if (!task) {
        ZepState().apps[wAppId].store(nullptr);
        ZepPipeClose(mailRead, mailWrite);
        ZepPipeClose(bakRead, bakWrite);
        mailRead = mailWrite = bakRead = bakWrite = -1;
        ZepLog(ERROR_LEV, "Zep: create %s task fail\n", Name());
        return 1;
    }
    ZepTaskRegAdd(task, taskId, Name());
    ZepQuitAtExit();
    return 0;
}

BOOL32 CApp::SetPriority(u8 byPrio) {
    // No floor of 80 applies here, unlike CreateApp. The stored priority changes only after the
    // platform accepts it.
    if (!task || !ZepTaskSetPriority(task, byPrio)) {
        ZepLog(ERROR_LEV, "CApp::SetPriority() for app%d failed, byPrior=%d.\n", appId, byPrio);
        return FALSE;
    }
    byPriority = byPrio;
    return TRUE;
}

// Each delivery is logged in a 60-slot history under the lock. When the write index catches the
// oldest one, the oldest advances, so at most 59 records are kept. For example, after 60
// deliveries slots 1 to 59 are held.
void CApp::Deliver(CInstance* pIns, CMessage* pMsg, bool bDaemon) {
    {
        std::lock_guard<std::mutex> lk(lock);
        msgHistory[msgHistNext] = TMsgRec{pIns->GetInsID(), pIns->CurState(), pMsg->event, lastSentEvent};
        msgHistNext = static_cast<u8>((msgHistNext + 1) % 60);
        if (msgHistNext == msgHistOldest) msgHistOldest = static_cast<u8>((msgHistOldest + 1) % 60);
    }
    const char* handler = bDaemon ? "DaemonInstanceEntry" : "InstanceEntry";
    if (!cbHistoryOn) {
        if (bDaemon) pIns->DaemonInstanceEntry(pMsg, this);
        else pIns->InstanceEntry(pMsg);
        return;
    }
    // The callback history is 10 slots, overwritten in turn. The slot is filled with the start
    // tick before the handler runs and the end tick after it returns.
    TCbRec& r = cbHistory[cbHistNext];
    r = TCbRec{++cbSeq, pIns->GetInsID(), pMsg->event, pMsg->type, plat::TickCount32(), 0, {}};
    std::snprintf(r.handler, sizeof r.handler, "%s", handler);
    if (bDaemon) pIns->DaemonInstanceEntry(pMsg, this);
    else pIns->InstanceEntry(pMsg);
    r.endTick = plat::TickCount32();
    cbHistNext = static_cast<u8>((cbHistNext + 1) % 10);
}

void CApp::ExitApp() {
    const u32 n = GetInstCount();
    // Index 0 stands for the daemon, then instances 1..n follow. Each instance leaves and drops
    // its alias and timers before the mailboxes close.
    for (u32 i = 0; i <= n; ++i) {
        CInstance* p = GetInstById(i == 0 ? static_cast<u16>(CInstance::DAEMON) : static_cast<u16>(i));
        if (!p) continue;
        p->InstanceExit();
        p->m_aliasLen = 0;
        p->ReleaseTimers();
    }
    if (name) {
        ZepFree(name);
        name = nullptr;
    }
    ZepPipeClose(mailRead, mailWrite);
    ZepPipeClose(bakRead, bakWrite);
    mailRead = mailWrite = bakRead = bakWrite = -1;
    const u16 id = appId;
    const u32 tid = taskId;
    // The slot is cleared before deregistration, so ZepGetApp returns null for this id once the
    // registry shows the task gone.
    task = nullptr;
    ZepState().apps[id].store(nullptr, std::memory_order_release);
    ZepTaskRegRemove(tid);  // last: a waiter on the registry sees the task gone only after cleanup
}

// ---------------------------------------------------------------- the application task

namespace {

// Next message: the backup mailbox first (messages put aside by a waiting
// synchronous send), else the mailbox. False when the mailbox is broken.
bool ReceiveNext(CApp* app, CMessage** ppMsg) {
    // A failed read from the backup mailbox still returns true with a null message, which
    // ZepAppEntry logs and skips. The backup path does not touch msgProcessed.
    void* p = nullptr;
    if (app->bakmsg > 0) {
        --app->bakmsg;
        if (!plat::PipeReadPtr(app->bakRead, &p)) p = nullptr;
        *ppMsg = static_cast<CMessage*>(p);
        return true;
    }
    if (!plat::PipeReadPtr(app->mailRead, &p)) return false;
    {
        std::lock_guard<std::mutex> lk(app->lock);
        // Balances the msgInCome counted in ZepAppEnqueue, freeing one place under the drop limit.
        ++app->msgProcessed;
    }
    *ppMsg = static_cast<CMessage*>(p);
    return true;
}

// Sends whatever SetSyncAck attached during handling. A null output goes out as an empty answer,
// and the output is freed whatever the type.
void Answer(CMessage* m) {
    // Answers carry the send's tag back in the reserved word.
    if (m->type == ZEP_MSG_SYNC) {
        ZepPostMsgEx(m->srcid, ZEP_SYNC_ACK, m->output, m->outlen, m->srcnode, m->dstid, m->dstnode, FALSE,
                     ZEP_MSG_SYNCACK, m->reserved);
    } else if (m->type == ZEP_MSG_GSYNC) {
        if (m->srcnode == 0) {
            // A global send from this node waits on the tag in ZepGlobalAnswer rather than in a
            // mailbox.
            ZepGlobalAnswer(m->reserved, m->output, m->outlen);
        } else {
            ZepPostMsgEx(m->srcid, ZEP_SYNC_ACK, m->output, m->outlen, m->srcnode, m->dstid, m->dstnode, FALSE,
                         ZEP_MSG_GSYNCACK, m->reserved);
        }
    }
    if (m->output) {
        ZepFree(m->output);
        m->output = nullptr;
        m->outlen = 0;
    }
}

void Route(CApp* app, CMessage* m) {
    const u32 n = app->GetInstCount();
    const u16 ins = ZEP_INSID(m->dstid);
    switch (ins) {
        case CInstance::DAEMON:
            if (CInstance* d = app->GetInstById(CInstance::DAEMON)) app->Deliver(d, m, true);
            return;
        case CInstance::IDLE: {
            if (n == 0) {  // refused at the post; a message from a node may still come
                ZepPost(m->srcid, ZEP_OVERFLOW, m->content, m->length, m->srcnode, 0, 0);
                return;
            }
            // Round-robin search starting after the last chosen instance. For example, with n 4
            // and rrCursor 2, instances 3, 4, 1 and 2 are tried, and the first idle one becomes
            // the new cursor.
            const u32 c = app->rrCursor % n;
            for (u32 k = 0; k < n; ++k) {
                const u16 num = static_cast<u16>((c + k) % n + 1);
                CInstance* p = app->GetInstById(num);
                if (p && p->CurState() == CInstance::IDLE_STATE) {
                    app->rrCursor = num;
                    app->Deliver(p, m, false);
                    return;
                }
            }
            // When no instance is idle, the content goes back to the sender as ZEP_OVERFLOW, with
            // source 0.
            ZepPost(m->srcid, ZEP_OVERFLOW, m->content, m->length, m->srcnode, 0, 0);
            return;
        }
        case CInstance::APPCONN:
            ZepPost(ZEP_IID(app->appId, 0), ZEP_APPCONN_ACK, nullptr, 0, 0, ZEP_IID(0, kAliasSrc), 0);
            return;
        case CInstance::BROADCAST_ACK:
        case CInstance::BROADCAST:
            // Broadcasts reach only instances that are not idle.
            for (u32 i = 1; i <= n; ++i) {
                CInstance* p = app->GetInstById(static_cast<u16>(i));
                if (p && p->CurState() != CInstance::IDLE_STATE) app->Deliver(p, m, false);
            }
            if (ins == CInstance::BROADCAST_ACK)
                ZepPost(m->srcid, ZEP_BROADCASTACK, m->content, m->length, m->srcnode, m->dstid, m->dstnode);
            return;
        default:
            // Ids beyond the instance count are logged with the message fields and not delivered.
            if (ins > n) {
                ZepLog(ERROR_LEV, "Zep: illegal instance appid %d instid %d instmax %d\n", app->appId, ins, n);
                LogMsgFields(m);
                return;
            }
            if (CInstance* p = app->GetInstById(ins)) app->Deliver(p, m, false);
            return;
    }
}

}  // namespace


// Runs once per application task, until the mailbox fails or ZEP_QUIT arrives. Each message is
// received, expanded if compressed, published as curMsg so SetSyncAck can attach a reply, resolved
// from alias to instance, routed, answered, timed and freed. curMsg is cleared before every free.
static void ZepAppEntry(ZepParam dwParam) {
    CApp* app = reinterpret_cast<CApp*>(dwParam);
    for (;;) {
        CMessage* m = nullptr;
        if (!ReceiveNext(app, &m)) {
            ZepLog(ERROR_LEV, "zeprcvmsg fail, quit app[%d]\n", app->appId);
            return;
        }
        if (!m) {
            ZepLog(ERROR_LEV, "Zep: ZepAppEntry ZepRcvMsg fail, addr=%d.\n", 0);
            continue;
        }
        if (m->event == ZEP_COMPRESS_MSG) {
            CMessage* x = ZepExpandMsg(m);
            if (!x) {
                ZepLog(ERROR_LEV,
                       "Zep: Message uncompress failed.\n \tsrcnode(%lu) dstnode(%lu) dstid(%lu) srcid(%lu) "
                       "type(%lu) event(%lu) length(%lu)\n",
                       static_cast<unsigned long>(m->srcnode), static_cast<unsigned long>(m->dstnode),
                       static_cast<unsigned long>(m->dstid), static_cast<unsigned long>(m->srcid),
                       static_cast<unsigned long>(m->type), static_cast<unsigned long>(m->event),
                       static_cast<unsigned long>(m->length));
                FreeMsg(m);
                continue;
            }
            m = x;
        }
        app->curMsg = m;
        // A zero length with a content pointer is dropped without routing.
        if (m->length == 0 && m->content) {
            app->curMsg = nullptr;
            FreeMsg(m);
            continue;
        }
        if (m->event == ZEP_QUIT) {
            app->curMsg = nullptr;
            FreeMsg(m);
            // ExitApp runs on this task, after the quit message is freed; returning ends the task.
            app->ExitApp();
            return;
        }
        if (ZEP_INSID(m->dstid) == CInstance::ALIAS) {
            CInstance* p = app->FindInstByAlias(reinterpret_cast<const char*>(m->dstAlias), m->dstAliasLen);
            if (!p) {
                ZepTraceMsg(app->scrnTraceFlag, app->fileTraceFlag,
                            "alias message recved but instance not found, app: %s = %d\n", m);
                app->curMsg = nullptr;
                FreeMsg(m);
                continue;
            }
            // Rewrites the alias marker to the concrete instance, so Route treats it as an
            // ordinary numbered post.
            m->dstid = ZEP_IID(app->appId, p->GetInsID());
        }
        // Acknowledgements have no handler on an application's mailbox and are only traced.
        if (m->type == ZEP_MSG_SYNCACK || m->type == ZEP_MSG_GSYNCACK) {
            ZepTraceMsg(app->scrnTraceFlag, app->fileTraceFlag, "Zep: unexpected syncack message recved in app: %s = %d\n",
                        m);
            app->curMsg = nullptr;
            FreeMsg(m);
            continue;
        }
        ZepTraceMsg(app->scrnTraceFlag, app->fileTraceFlag, "message recved app: %s = %d\n", m);
        const u64 t0 = plat::MonotonicMs();
        Route(app, m);
        Answer(m);
        // The handling time covers both routing and answering.
        AtomicMax(ZepState().maxHandleMs, static_cast<u32>(plat::MonotonicMs() - t0));
        app->curMsg = nullptr;
        FreeMsg(m);
    }
}

// ---------------------------------------------------------------- instances

void CInstance::ResetForCreate(u16 wAppId, u16 wInstId, u8 byMaxAlias) {
    m_appId = wAppId;
    m_instId = wInstId;
    m_curState = m_lastState = IDLE_STATE;
    m_maxAliasLen = byMaxAlias;
    m_aliasLen = 0;
    // The alias buffer is cleared only when aliases are allowed.
    if (byMaxAlias > 0) std::memset(m_alias, 0, sizeof m_alias);
    m_stateNext = 0;
    m_stateChanges = 0;
    std::memset(m_stateHistory, 0, sizeof m_stateHistory);
    m_cleared[0] = m_cleared[1] = 0;
}

void CInstance::ReleaseTimers() {
    // Frees every timer node under the timer lock, leaving the list empty.
    std::lock_guard<std::mutex> lk(m_timerLock);
    while (TZepInstTimer* t = m_timerList) {
        m_timerList = t->next;
        ZepFree(t);
    }
}

// The default daemon handler only logs that the application supplied no daemon of its own.
void CInstance::DaemonInstanceEntry(const CMessage* /*pMsg*/, CApp* pApp) {
    log(0, "Zep: message received in default daemon instance of app %d.\nCheck your daemon implementation, please!\n",
        pApp ? pApp->appId : m_appId);
}

// The source is always this instance on node 0. Tracing follows the application's flags, not the
// global masks.
int CInstance::post(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode) {
    CApp* app = ZepGetApp(m_appId);
    if (!app) {
        ZepLog(ERROR_LEV, "Zep: instance's appId=%d error.\n", m_appId);
        return 1;
    }
    if ((app->scrnTraceFlag | app->fileTraceFlag) & ZEP_TRCEVENT) {
        CMessage h = TraceHeader(dwDstIid, wEvent, pContent, wLength, dwDstNode, ZEP_IID(m_appId, m_instId));
        ZepTraceMsg(app->scrnTraceFlag, app->fileTraceFlag, "message post app: %s = %d\n", &h);
    }
    return ZepPostMsg(dwDstIid, wEvent, pContent, wLength, dwDstNode, ZEP_IID(m_appId, m_instId), 0, TRUE,
                      ZEP_MSG_ASYNC);
}

int CInstance::post(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent,
                    u16 wLength, u32 dwDstNode) {
    CApp* app = ZepGetApp(m_appId);
    if (!app) {
        ZepLog(ERROR_LEV, "Zep: instance's appId=%d error.\n", m_appId);
        return 1;
    }
    if ((app->scrnTraceFlag | app->fileTraceFlag) & ZEP_TRCEVENT) {
        CMessage h = TraceHeader(ZEP_IID(wDstApp, CInstance::ALIAS), wEvent, pContent, wLength, dwDstNode,
                                 ZEP_IID(m_appId, m_instId));
        ZepTraceMsg(app->scrnTraceFlag, app->fileTraceFlag, "message post app: %s = %d\n", &h);
    }
    return ZepPostAliasMsg(pchDstAlias, byAliasLen, wDstApp, wEvent, pContent, wLength, dwDstNode,
                           ZEP_IID(m_appId, m_instId), 0, ZEP_MSG_ASYNC);
}

void CInstance::GotoState(u32 dwState) {
    ++m_stateChanges;
    m_lastState = m_curState;
    m_curState = dwState;
    // The guard returns an out-of-range index to slot 0 before the write; the history is a 10-slot
    // ring.
    if (m_stateNext > 9) m_stateNext = 0;
    m_stateHistory[m_stateNext] = TStateRec{m_stateChanges, dwState};
    m_stateNext = static_cast<u8>((m_stateNext + 1) % 10);
    if (CApp* app = ZepGetApp(m_appId)) {
        BOOL32 scr = (app->scrnTraceFlag & ZEP_TRCSTATE) != 0;
        BOOL32 file = (app->fileTraceFlag & ZEP_TRCSTATE) != 0;
        if (scr || file) ZepTrcPrintf(scr, file, "Zep: app %d, ins %d, goto state %d\n", m_appId, m_instId, dwState);
    }
}

int CInstance::SetSyncAck(const void* pContent, u16 wLength) {
    // Valid only while this application is handling a message, because the reply attaches to
    // curMsg. An earlier reply is replaced and freed; Answer sends this one and frees it.
    if (!pContent || wLength == 0 || wLength > ZEP_MAX_MSG_LEN) return 1;
    CApp* app = ZepGetApp(m_appId);
    if (!app || !app->curMsg) return 1;
    u8* out = static_cast<u8*>(ZepAllocMem(wLength));
    if (!out) return 1;
    std::memcpy(out, pContent, wLength);
    CMessage* m = app->curMsg;
    if (m->output) ZepFree(m->output);
    m->output = out;
    m->outlen = wLength;
    return 0;
}

int CInstance::SetAlias(const char* pchAlias, u8 byLen) {
    CApp* app = ZepGetApp(m_appId);
    if (!pchAlias || byLen == 0 || byLen > m_maxAliasLen || !app) return 1;
    // Returns 5 when any instance of the application already holds the alias, this one included.
    if (app->FindInstByAlias(pchAlias, byLen)) return 5;
    // The application's table is updated before the local copy, so a refused entry leaves the
    // instance unchanged.
    if (!app->SetInstAlias(m_instId, pchAlias, byLen)) return 1;
    std::memcpy(m_alias, pchAlias, byLen);
    m_aliasLen = byLen;
    return 0;
}

void CInstance::DelAlias() {
    if (m_aliasLen == 0) return;
    if (CApp* app = ZepGetApp(m_appId))
        app->ClearInstAlias(m_instId, reinterpret_cast<const char*>(m_alias), m_aliasLen);
    m_aliasLen = 0;
    std::memset(m_alias, 0, sizeof m_alias);
}

BOOL32 CInstance::GetAlias(char* pchBuf, u8 byBufLen, u8* pbyAliasLen) const {
    if (m_aliasLen == 0) {
        ZepLog(ERROR_LEV, "GetAlias return false,m_alias:%s,m_aliaslen:%d\n", "", m_aliasLen);
        return FALSE;
    }
    if (!pchBuf || byBufLen < m_aliasLen) {
        ZepLog(ERROR_LEV, "GetAlias return false,buflen:%d,m_aliaslen:%d\n", byBufLen, m_aliasLen);
        return FALSE;
    }
    // The copy is not NUL-terminated; the length comes back through pbyAliasLen when given.
    std::memcpy(pchBuf, m_alias, m_aliasLen);
    if (pbyAliasLen) *pbyAliasLen = m_aliasLen;
    return TRUE;
}

void CInstance::log(u8 byLevel, const char* szFormat, ...) {
    if (!szFormat) return;
    CApp* app = ZepGetApp(m_appId);
    if (!app) return;
    // A line goes to a sink when that sink's level is at least byLevel.
    BOOL32 scr = app->scrnLogLevel >= byLevel;
    BOOL32 file = app->fileLogLevel >= byLevel;
    if (!scr && !file) return;
    char buf[MAX_LOG_MSG_LEN];
    va_list ap;
    va_start(ap, szFormat);
    int n = std::vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    // An empty result is reported as a failure too.
    if (n == 0) {
        ZepPrintf(TRUE, FALSE, "Zep: _vsnprintf() failed in CInstance::log().\n");
        return;
    }
    // Output too long for the buffer is dropped whole, not cut short.
    if (n < 0 || n >= static_cast<int>(MAX_LOG_MSG_LEN)) {
        ZepPrintf(TRUE, FALSE, "Zep: msg's length is over MAX_LOG_MSG_LEN in CInstance::log().\n");
        return;
    }
    ZepLogText(scr, file, buf, static_cast<u32>(n));
}
