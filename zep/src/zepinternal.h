#pragma once
// State and helpers shared by the platform's own files; not for callers.
#include <atomic>
#include <mutex>

#include "platform/sem.h"
#include "zep/zep.h"

// The one writer behind every log call: kind 0 log text, kind 1 console text.
void ZepLogWrite(u8 byKind, BOOL32 bScreen, BOOL32 bFile, const char* pText, u32 dwLen);

// Process-wide platform state.
struct TZepState {
    std::atomic<CApp*> apps[ZEP_MAX_APP + 1] = {};  // slot 0 unused
    std::atomic<u32> maxMsgWaiting{0};             // highest waiting count of any mailbox
    std::atomic<u32> maxHandleMs{0};               // longest handler time of any application
    std::atomic<u32> failPostApp{0};               // local posts to a missing application
    std::atomic<u32> failPostNode{0};              // remote posts to a node not in use
    std::atomic<u32> dumpSeq{0};                   // message dump sequence

    // Serialises ZepInit, ZepQuit, ZepIsInitialized and global synchronous sends.
    plat::Semaphore platformLock{1, 1};
    std::atomic<bool> initialised{false};
    std::atomic<bool> quitting{false};

    // Answer of a global synchronous send, handed over by the receiving task.
    plat::Semaphore answerSem{0, 1};
    u8 answerBuf[ZEP_MAX_MSG_LEN] = {};
    u16 answerLen = 0;
};
TZepState& ZepState();

// The remote branch of ZepPostMsg: takes the built message (releases it on failure).
int ZepNodePostMsg(CMessage* pMsg);

// Traces a message with its dump when a trace mask's message bit is set.
void ZepTraceMsg(u16 wScrnMask, u16 wFileMask, const char* szHead, const CMessage* pMsg);

inline void AtomicMax(std::atomic<u32>& a, u32 v) {
    u32 cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}
