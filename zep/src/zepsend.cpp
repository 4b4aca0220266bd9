// Synchronous sends: from an instance (the application task waits on its own
// mailbox) and from any other thread (one at a time, under the platform lock).
#include <cstdio>
#include <cstring>

#include "platform/pipe.h"
#include "zepinternal.h"

namespace {

// Frees a message and the output buffer it owns. A null pointer is accepted and ignored, so
// callers on error paths need not check first.
void FreeMsg(CMessage* m) {
    if (!m) return;
    if (m->output) ZepFree(m->output);
    ZepFree(m);
}

// Tag of an instance's send; the application task is the only sender of its
// application, so a per-thread counter suffices.
u16 NextInstanceTag() {
    // The counter is per thread, so each application task numbers its own sends without a lock.
    static thread_local u16 seq = 0;
    // Zero is skipped when the counter wraps: after 65535 the next tag is 1, so a tag is never 0.
    if (++seq == 0) ++seq;
    return seq;
}

// Waits on the application's own mailbox for the answer of the send tagged
// wTag; other messages are put aside in the backup mailbox.
int WaitAnswer(CInstance* self, CApp* app, u16 wTag) {
    // Result codes: 0 means an answer without content or a quit request; 4 means an answer with
    // content (non-zero length); 3 means the ZEP_SEND_TIMER timeout came first; 1 means the
    // mailbox read failed, the backup write failed or an unknown type arrived. Every message read
    // is counted in msgProcessed under the application lock, including ones that are put aside or
    // dropped.
    for (;;) {
        void* p = nullptr;
        if (!plat::PipeReadPtr(app->mailRead, &p)) return 1;
        {
            std::lock_guard<std::mutex> lk(app->lock);
            ++app->msgProcessed;
        }
        CMessage* m = static_cast<CMessage*>(p);
        // A null pointer from the mailbox is logged and skipped; the wait goes on.
        if (!m) {
            ZepLog(ERROR_LEV, "Zep: CInstance::send ZepRcvMsg fail, addr=%d.\n", 0);
            continue;
        }
        // A quit request ends the wait at once and shuts the application down. The caller sees 0,
        // the same code as an empty answer.
        if (m->event == ZEP_QUIT) {
            FreeMsg(m);
            app->ExitApp();
            return 0;
        }
        if (m->type == ZEP_MSG_SYNCACK) {
            // The tag is checked so that a late answer to an earlier send cannot end this wait.
            // For example, if tag 7 timed out and its answer comes while tag 8 waits, that answer
            // is freed and the loop continues.
            if (m->reserved != wTag) {  // the answer of an earlier send that gave up
                FreeMsg(m);
                continue;
            }
            // The send timer is stopped before returning. If it were left running, its timeout
            // could later satisfy the ZEP_SEND_TIMER check below and end the next send early with
            // 3.
            self->KillTimer(ZEP_SEND_TIMER);
            // Any non-zero answer length gives 4. An answer with no content gives 0.
            const int r = m->length ? 4 : 0;
            FreeMsg(m);
            return r;
        }
        // Only the send timer ends the wait here. Timeouts of other timers fall through to the
        // branch below and are put aside.
        if (m->type == ZEP_MSG_TIMEOUT && m->event == ZEP_SEND_TIMER) {
            FreeMsg(m);
            return 3;
        }
        // Ordinary traffic that arrives during the wait is moved to the backup mailbox and counted
        // in bakmsg, so it is not dropped.
        if (m->type == ZEP_MSG_ASYNC || m->type == ZEP_MSG_SYNC || m->type == ZEP_MSG_GSYNC ||
            m->type == ZEP_MSG_TIMEOUT) {
            // If the write fails, ownership of the message never passed to the backup mailbox, so
            // it is freed here.
            if (!ZepPipeWritePtr(app->bakWrite, &m)) {
                FreeMsg(m);
                ZepLog(ERROR_LEV, "Zep: send message to mailbox failed in CInstance::send().\n");
                return 1;
            }
            ++app->bakmsg;
            continue;
        }
        // An unrecognised type aborts the send. The timer is stopped so that no stray timeout is
        // left queued.
        FreeMsg(m);
        self->KillTimer(ZEP_SEND_TIMER);
        ZepLog(ERROR_LEV, "Zep: unknown message type encountered in CInstance::send.\n");
        return 1;
    }
}

void TraceSend(u16 wScrn, u16 wFile, const char* szHead, u32 dwDst, u16 wEvent, const void* pContent, u16 wLength,
               u32 dwNode, u32 dwSrc) {
    // Nothing is traced unless ZEP_TRCEVENT is set in the screen mask or in the file mask.
    if (!((wScrn | wFile) & ZEP_TRCEVENT)) return;
    // The header lives on the stack and points at the caller's content. The length is forced to 0
    // when there is no content, so the tracer never reads through a null pointer.
    CMessage h{};
    h.dstnode = dwNode;
    h.dstid = dwDst;
    h.srcid = dwSrc;
    h.event = wEvent;
    h.length = pContent ? wLength : 0;
    h.content = static_cast<u8*>(const_cast<void*>(pContent));
    ZepTraceMsg(wScrn, wFile, szHead, &h);
}

// The waiting half of ZepSend, after the post; under the platform lock.
int WaitGlobalAnswer() {
    // Waits up to 1000 ms for the answer semaphore.
    TZepState& st = ZepState();
    bool got = st.answerSem.TakeFor(1000);
    std::lock_guard<std::mutex> lk(st.answerLock);
    // After the timed wait the semaphore is tried once more under answerLock. This catches an
    // answer that gave the semaphore between the timeout and taking the lock; otherwise that
    // answer would be reported as a timeout.
    if (!got) got = st.answerSem.TakeFor(0);  // answered just as the wait ended
    // Clearing answerSeq while still holding the lock disarms the slot before the next sender can
    // arm it.
    st.answerSeq = 0;                          // later answers are dropped
    if (!got) return 3;
    // The result follows the instance send: 3 on timeout, 4 when the answer carried content, 0
    // when it did not.
    return st.answerLen ? 4 : 0;
}

u16 ArmGlobalAnswer() {
    TZepState& st = ZepState();
    // The sequence skips 0 on wrap-around, because an answerSeq of 0 marks the slot as disarmed.
    if (++st.sendSeq == 0) ++st.sendSeq;
    std::lock_guard<std::mutex> lk(st.answerLock);
    // Leftover semaphore counts from answers to earlier sends are drained here. Without this, a
    // stale count could satisfy this send's wait before its own answer arrives.
    while (st.answerSem.TakeFor(0)) {
    }
    // The slot is armed only after draining and while holding the lock, so an answer tagged with
    // the new sequence cannot be lost in between.
    st.answerSeq = st.sendSeq;
    st.answerLen = 0;
    return st.sendSeq;
}

// Used when the post itself failed, so that no answer is accepted for a tag that was never sent.
void DisarmGlobalAnswer() {
    TZepState& st = ZepState();
    std::lock_guard<std::mutex> lk(st.answerLock);
    st.answerSeq = 0;
}

}  // namespace

// Returns 1 if the instance's application is not registered or the post fails. Otherwise it
// returns WaitAnswer's code. The message is posted as ZEP_MSG_SYNC carrying this task's tag, which
// the answer must echo.
int CInstance::send(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode) {
    CApp* app = ZepGetApp(m_appId);
    if (!app) {
        ZepPrintf(TRUE, FALSE, "Zep: fatal error in CInstance::send(): pcApp is NULL.\n");
        return 1;
    }
    TraceSend(app->scrnTraceFlag, app->fileTraceFlag, "message send app %s = %d\n", dwDstIid, wEvent, pContent,
              wLength, dwDstNode, ZEP_IID(m_appId, m_instId));
    const u16 tag = NextInstanceTag();
    if (ZepPostMsgEx(dwDstIid, wEvent, pContent, wLength, dwDstNode, ZEP_IID(m_appId, m_instId), 0, TRUE,
                     ZEP_MSG_SYNC, tag) != 0)
        return 1;
    // The timer is armed after a successful post. A failed post therefore leaves no timer behind,
    // and WaitAnswer returns 3 about a second after the post if no answer comes.
    SetTimer(ZEP_SEND_TIMER, 1000);
    return WaitAnswer(this, app, tag);
}

// This is the alias form of the send above. The same tag, timer and wait rules apply, and the
// trace records the destination as ZEP_IID(wDstApp, ALIAS).
int CInstance::send(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent,
                    u16 wLength, u32 dwDstNode) {
    CApp* app = ZepGetApp(m_appId);
    if (!app) {
        ZepPrintf(TRUE, FALSE, "Zep: fatal error in CInstance::send(): pcApp is NULL.\n");
        return 1;
    }
    TraceSend(app->scrnTraceFlag, app->fileTraceFlag, "\nmessage send app %s =%d\n", ZEP_IID(wDstApp, ALIAS), wEvent,
              pContent, wLength, dwDstNode, ZEP_IID(m_appId, m_instId));
    const u16 tag = NextInstanceTag();
    if (ZepPostAliasMsgEx(pchDstAlias, byAliasLen, wDstApp, wEvent, pContent, wLength, dwDstNode,
                          ZEP_IID(m_appId, m_instId), 0, ZEP_MSG_SYNC, tag) != 0)
        return 1;
    SetTimer(ZEP_SEND_TIMER, 1000);
    return WaitAnswer(this, app, tag);
}

// Sends from a thread that has no mailbox of its own. There is only one answer slot in the global
// state (answerSem, answerSeq, answerLen), so the platform lock serialises these sends. It is held
// for the whole post and wait, so another caller can block for about a second per send ahead of
// it.
int ZepSend(u32 dwDstIid, u16 wEvent, const void* pContent, u16 wLength, u32 dwDstNode, u32 dwSrcIid) {
    TZepState& st = ZepState();
    st.platformLock.Take();
    const auto& s = ZepLogSettings();
    TraceSend(s.screenTraceMask, s.fileTraceMask, "\nmessage send app %s = %d\n", dwDstIid, wEvent, pContent, wLength,
              dwDstNode, dwSrcIid);
    const u16 tag = ArmGlobalAnswer();
    int r;
    // When the post fails, the slot is disarmed before the lock is released, so the next sender
    // starts with a clean slot.
    if (ZepPostMsgEx(dwDstIid, wEvent, pContent, wLength, dwDstNode, dwSrcIid, 0, TRUE, ZEP_MSG_GSYNC, tag) != 0) {
        DisarmGlobalAnswer();
        r = 1;
    } else {
        r = WaitGlobalAnswer();
    }
    // The lock is given back on both the failure path and the answered path.
    st.platformLock.Give();
    return r;
}

// This is the alias form of ZepSend. The locking, arming and result codes are the same as above.
int ZepSend(const char* pchDstAlias, u8 byAliasLen, u16 wDstApp, u16 wEvent, const void* pContent, u16 wLength,
            u32 dwDstNode, u32 dwSrcIid) {
    TZepState& st = ZepState();
    st.platformLock.Take();
    const auto& s = ZepLogSettings();
    TraceSend(s.screenTraceMask, s.fileTraceMask, "\nmessage send app %s = %d\n", ZEP_IID(wDstApp, CInstance::ALIAS),
              wEvent, pContent, wLength, dwDstNode, dwSrcIid);
    const u16 tag = ArmGlobalAnswer();
    int r;
    if (ZepPostAliasMsgEx(pchDstAlias, byAliasLen, wDstApp, wEvent, pContent, wLength, dwDstNode, dwSrcIid, 0,
                          ZEP_MSG_GSYNC, tag) != 0) {
        DisarmGlobalAnswer();
        r = 1;
    } else {
        r = WaitGlobalAnswer();
    }
    st.platformLock.Give();
    return r;
}
