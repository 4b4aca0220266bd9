// Timers: a hierarchical wheel of 100 ms ticks for relative timers, a sorted
// list for calendar timers, and "TimerTask" that runs both and posts the
// expiry messages (type 5, event = timer id) to the instances.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "zepinternal.h"

namespace {

using i64 = std::int64_t;

// Unlink does nothing when next is null, so an item that Place left unlinked can still be
// released.
struct TTimerLink {
    TTimerLink* next = nullptr;  // null while linked nowhere
    TTimerLink* prev = nullptr;
};

// One timer (a block of the timer-item stack).
struct TTimerItem {
    // Must stay the first member: Item() casts a link pointer straight back to its TTimerItem.
    TTimerLink link;  // wheel slot or calendar list
    u64 expiry;       // platform ms
    u16 appId;
    u16 instId;
    u16 timerId;      // event of the expiry message
    u32 param;        // 4-byte content of the expiry message
    u64 interval;     // ms
    u16 retry;
    u64 absTime;      // calendar timers: seconds since 1970, else 0
};

// One wheel tick (jiffy) is 100 ms; the calendar list is checked every 10 ticks.
constexpr u32 kTick = 100;
// Number of refused expiry posts after which an item is dropped.
constexpr u32 kMaxRetry = 100;
// Caps how many ticks one RunWheel call catches up on.
constexpr u32 kMaxTicksPerRun = 513;
constexpr u32 kShowMax = 255;
constexpr u32 kTimerStack = 20480;

// An empty slot's head points to itself, so Append and InsertBefore never meet a null neighbour.
struct TSlot {
    TTimerLink head;
    TSlot() { head.next = head.prev = &head; }
};

u64 RealTick() { return ZepGetTick64(); }
u64 RealSeconds() { return static_cast<u64>(std::time(nullptr)); }

struct TTimerBase {
    std::mutex lock;  // guards everything below; held for a whole run of the task
    // Level 1 has one slot per tick; a level-2 slot covers 256 ticks, level 3 16384, level 4 2^20
    // and level 5 2^26.
    TSlot lv1[256];
    TSlot lvN[4][64];  // levels 2..5
    TSlot cal;         // calendar items sorted by time
    // Lists at most kShowMax items for TimerShow, in no order; items added past that are simply
    // not listed.
    TTimerItem* show[kShowMax] = {};
    u32 showCount = 0;
    // lastTick is only used to report a clock that goes backwards; baseTick is only printed with
    // it.
    u64 lastTick = 0;
    u64 baseTick = 0;
    u64 jiffies = 0;  // next tick the wheel processes
    // Counters read by ZepTimerGetStats and TimerShow; requeued counts refused posts that were
    // retried.
    u32 active = 0, requeued = 0, dropped = 0, killed = 0;
    // Replaceable through ZepTimerSetClocks.
    u64 (*clockMs)() = RealTick;
    u64 (*clockSec)() = RealSeconds;
    u32 taskId = 0;
    // The timer task sleeps on this until its next tick, a new timer or the
    // quit; waited on with lock held.
    std::condition_variable wake;

    // Where both locks are held, lock is taken before stackLock (AddRelLocked via NewItem,
    // TimerShow).
    std::mutex stackLock;  // guards the two stacks' existence
    std::unique_ptr<TZepMemStack> itemStack;
    std::unique_ptr<TZepMemStack> recStack;
};

// A function-local static, built on first use.
TTimerBase& Base() {
    static TTimerBase b;
    return b;
}

TTimerItem* Item(TTimerLink* l) { return reinterpret_cast<TTimerItem*>(l); }

void Unlink(TTimerLink* l) {
    if (!l->next) return;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
}

// Appends at the tail, so the items of one slot fire in the order they were placed.
void Append(TSlot& s, TTimerLink* l) {
    l->prev = s.head.prev;
    l->next = &s.head;
    s.head.prev->next = l;
    s.head.prev = l;
}

void InsertBefore(TTimerLink* at, TTimerLink* l) {
    l->next = at;
    l->prev = at->prev;
    at->prev->next = l;
    at->prev = l;
}

void ShowAdd(TTimerBase& b, TTimerItem* it) {
    if (b.showCount < kShowMax) b.show[b.showCount++] = it;
}

// Fills the hole with the last entry; an item that was never listed leaves the list unchanged.
void ShowDrop(TTimerBase& b, TTimerItem* it) {
    for (u32 i = 0; i < b.showCount; ++i)
        if (b.show[i] == it) {
            b.show[i] = b.show[--b.showCount];
            b.show[b.showCount] = nullptr;
            return;
        }
}

// Current platform ms with the roll-back check (under the base lock).
u64 CurrentTick(TTimerBase& b) {
    const u64 now = b.clockMs();
    if (now < b.lastTick)
        ZepPrintf(TRUE, FALSE, "[GetCurrentTickNoSema] time roll back,curTick:%llu, lastTick:%llu, baseTick:%llu\n",
                  static_cast<unsigned long long>(now), static_cast<unsigned long long>(b.lastTick),
                  static_cast<unsigned long long>(b.baseTick));
    b.lastTick = now;
    return now;
}

// Places a relative item by its expiry; cascadeLevel/cascadeSlot name the slot
// being cascaded (level 2..5), whose own index is skipped.
void Place(TTimerBase& b, TTimerItem* it, int cascadeLevel = 0, u32 cascadeSlot = 0) {
    // The expiry is rounded up to a whole tick: 1050 ms and 1100 ms both give tick 11, 1101 ms
    // gives 12.
    const u64 e = it->expiry == 0 ? 0 : (it->expiry - 1) / kTick + 1;
    const i64 d = static_cast<i64>(e) - static_cast<i64>(b.jiffies);
    // Already due: the slot of jiffies is the next one RunWheel fires, so the item fires on the
    // next tick.
    if (d < 0) {
        Append(b.lv1[b.jiffies & 255], &it->link);
        return;
    }
    if (d < 256) {
        Append(b.lv1[e & 255], &it->link);
        return;
    }
    // E.g. jiffies = 0, e = 1000: d = 1000 goes to level 2, slot (1000 >> 8) & 63 = 3; that slot
    // is cascaded at jiffy 768, where d = 232 puts it into level-1 slot 232, and it fires at jiffy
    // 1000.
    int level;
    u32 slot;
    if (d < (1 << 14)) {
        level = 2;
        slot = (e >> 8) & 63;
    } else if (d < (1 << 20)) {
        level = 3;
        slot = (e >> 14) & 63;
    } else if (d < (1 << 26)) {
        level = 4;
        slot = (e >> 20) & 63;
    } else if (d < (i64{1} << 32)) {
        level = 5;
        slot = (e >> 26) & 63;
    } else {
        return;  // beyond the wheel: linked nowhere, never fires
    }
    // An item landing back in the slot being emptied would wait a whole turn of that level; the
    // next slot is cascaded one step later instead.
    if (level == cascadeLevel && slot == cascadeSlot) slot = (slot + 1) & 63;
    Append(b.lvN[level - 2][slot], &it->link);
}

// The slot is detached whole and each link cleared before re-placing, so an item Place leaves out
// stays marked as linked nowhere.
void Cascade(TTimerBase& b, int level, u32 slot) {
    TSlot& s = b.lvN[level - 2][slot];
    TTimerLink* l = s.head.next;
    s.head.next = s.head.prev = &s.head;
    while (l != &s.head) {
        TTimerLink* next = l->next;
        l->next = l->prev = nullptr;
        Place(b, Item(l), level, slot);
        l = next;
    }
}

// Callers remove the instance's record of the item first, so no record points at a freed block.
void ReleaseItem(TTimerBase& b, TTimerItem* it) {
    Unlink(&it->link);
    ShowDrop(b, it);
    ZepFree(it);
    --b.active;
}

CInstance* InstanceOf(u16 app, u16 inst) {
    CApp* a = ZepGetApp(app);
    return a ? a->GetInstById(inst) : nullptr;
}

// Removes the instance's record of (id, item); true when one was found.
bool RemoveRecord(CInstance* p, u32 timerId, const void* item) {
    std::lock_guard<std::mutex> lk(p->m_timerLock);
    for (TZepInstTimer** pp = &p->m_timerList; *pp; pp = &(*pp)->next) {
        TZepInstTimer* r = *pp;
        if ((r->timerId & 0xFFFF) == (timerId & 0xFFFF) && (!item || r->item == item)) {
            *pp = r->next;
            ZepFree(r);
            return true;
        }
    }
    return false;
}

// The record stack lock is released before the instance's lock is taken, so the two are never held
// together. The record is pushed at the front of the list.
bool AddRecord(CInstance* p, u32 timerId, void* item) {
    TTimerBase& b = Base();
    void* blk;
    {
        std::lock_guard<std::mutex> lk(b.stackLock);
        blk = b.recStack ? StackAlloc(b.recStack.get()) : nullptr;
    }
    if (!blk) return false;
    auto* r = static_cast<TZepInstTimer*>(blk);
    r->timerId = timerId;
    r->item = item;
    std::lock_guard<std::mutex> lk(p->m_timerLock);
    r->next = p->m_timerList;
    p->m_timerList = r;
    return true;
}

// Null once the pools are destroyed or the stack has no free block.
TTimerItem* NewItem(TTimerBase& b) {
    std::lock_guard<std::mutex> lk(b.stackLock);
    return b.itemStack ? static_cast<TTimerItem*>(StackAlloc(b.itemStack.get())) : nullptr;
}

// The content is copied to a local because the post takes a pointer; 0 is treated as accepted.
int PostExpiry(const TTimerItem* it) {
    u32 param = it->param;
    return ZepPostMsg(ZEP_IID(it->appId, it->instId), it->timerId, &param, sizeof param, 0, 0, 0, TRUE,
                      ZEP_MSG_TIMEOUT);
}

// The record is removed before posting and timerMsgNum is counted even when the post is refused; a
// refused post re-adds the record and requeues the item.
void Fire(TTimerBase& b, TTimerItem* it) {
    Unlink(&it->link);
    ShowDrop(b, it);
    CApp* app = ZepGetApp(it->appId);
    CInstance* p = app ? app->GetInstById(it->instId) : nullptr;
    if (app) {
        if (p) RemoveRecord(p, it->timerId, it);
        std::lock_guard<std::mutex> lk(app->lock);
        ++app->timerMsgNum;
    }
    if (PostExpiry(it) == 0) {
        ZepFree(it);
        --b.active;
        return;
    }
    // After kMaxRetry refusals the item is freed and counted in dropped.
    if (++it->retry <= kMaxRetry) {
        if (p) AddRecord(p, it->timerId, it);
        it->expiry += it->interval / kTick + 1;
        Place(b, it);
        ShowAdd(b, it);
        ++b.requeued;
        return;
    }
    ZepFree(it);
    --b.active;
    ++b.dropped;
}

// When the level-1 index wraps to 0 the higher levels are cascaded first, each only when the one
// below also wrapped, so items pulled down for this very tick fire in the same pass.
void RunWheel(TTimerBase& b) {
    u64 now = CurrentTick(b) / kTick;
    // More than kMaxTicksPerRun overdue ticks continue on the next loop, since MsToNextTick
    // returns 1 while the wheel is behind.
    for (u32 n = 0; b.jiffies <= now && n < kMaxTicksPerRun; ++n) {
        const u64 j = b.jiffies;
        const u32 i = j & 255;
        if (i == 0) {
            const u32 s2 = (j >> 8) & 63;
            Cascade(b, 2, s2);
            if (s2 == 0) {
                const u32 s3 = (j >> 14) & 63;
                Cascade(b, 3, s3);
                if (s3 == 0) {
                    const u32 s4 = (j >> 20) & 63;
                    Cascade(b, 4, s4);
                    if (s4 == 0) Cascade(b, 5, (j >> 26) & 63);
                }
            }
        }
        ++b.jiffies;
        // Take the slot's items first: a refused expiry may be placed back into this slot.
        TSlot due;
        TSlot& s = b.lv1[i];
        if (s.head.next != &s.head) {
            due.head.next = s.head.next;
            due.head.prev = s.head.prev;
            due.head.next->prev = &due.head;
            due.head.prev->next = &due.head;
            s.head.next = s.head.prev = &s.head;
        }
        while (due.head.next != &due.head) Fire(b, Item(due.head.next));
        // Re-read so ticks that passed while firing also run in this call.
        now = CurrentTick(b) / kTick;
    }
}

// The list is sorted by time, so the walk stops at the first future item. A refused post leaves
// the item where it is, to be tried again on the next run about a second later.
void RunCalendar(TTimerBase& b) {
    const u64 now = b.clockSec();
    TTimerLink* l = b.cal.head.next;
    while (l != &b.cal.head) {
        TTimerItem* it = Item(l);
        if (it->absTime > now) break;
        TTimerLink* next = l->next;
        if (PostExpiry(it) == 0) {
            Unlink(l);
            ShowDrop(b, it);
            if (CInstance* p = InstanceOf(it->appId, it->instId)) RemoveRecord(p, it->timerId, it);
            ZepFree(it);
            --b.active;
        }
        l = next;
    }
}

// Releases every item (the task is ending), with the instances' records of them.
void ReleaseAll(TTimerBase& b) {
    // ReleaseItem unlinks the head, so each pass takes the next one until the slot is empty.
    auto drain = [&](TSlot& s) {
        while (s.head.next != &s.head) {
            TTimerItem* it = Item(s.head.next);
            if (CInstance* p = InstanceOf(it->appId, it->instId)) RemoveRecord(p, it->timerId, it);
            ReleaseItem(b, it);
        }
    };
    for (auto& s : b.lv1) drain(s);
    for (auto& lv : b.lvN)
        for (auto& s : lv) drain(s);
    drain(b.cal);
}

// Milliseconds until the wheel's next tick is due (1..kTick); under the base lock.
u32 MsToNextTick(TTimerBase& b) {
    const u64 now = b.clockMs();
    // E.g. jiffies = 12, now = 1150 ms: due = 1200, so the task sleeps 50 ms; at now = 1250 it
    // sleeps 1 ms.
    const u64 due = b.jiffies * kTick;
    if (due <= now) return 1;
    return static_cast<u32>(std::min<u64>(due - now, kTick));
}

// Runs the wheel on every 100 ms tick and the calendar about once a second,
// sleeping in between: a new timer or the quit wakes it early.
void TimerTask(ZepParam) {
    TTimerBase& b = Base();
    u64 nextCalendar = RealTick() + 10 * kTick;
    // The lock is held for the whole loop and released only inside wait_for, so calls that take
    // the base lock run while the task sleeps.
    std::unique_lock<std::mutex> lk(b.lock);
    while (!ZepState().quitting.load()) {
        RunWheel(b);
        if (RealTick() >= nextCalendar) {
            RunCalendar(b);
            nextCalendar = RealTick() + 10 * kTick;
        }
        // Checked again so a quit set during the run does not wait out another tick.
        if (ZepState().quitting.load()) break;
        b.wake.wait_for(lk, std::chrono::milliseconds(MsToNextTick(b)));
    }
    lk.unlock();
    const u32 id = b.taskId;
    {
        std::lock_guard<std::mutex> lk(b.lock);
        ReleaseAll(b);
    }
    // Removed from the registry only after every item is released, so waiting for the task to
    // leave the registry also waits for the release.
    ZepTaskRegRemove(id);
    std::printf("[TimerTask] del task[%x]\n", id);
}

// Creates a relative item and, for an instance, its record; under the base lock.
TTimerItem* AddRelLocked(TTimerBase& b, u16 app, u16 inst, u32 timerId, u32 ms, u32 param, CInstance* p) {
    TTimerItem* it = NewItem(b);
    if (!it) return nullptr;
    it->appId = app;
    it->instId = inst;
    // Only the low 16 bits become the event; the record keeps the full id.
    it->timerId = static_cast<u16>(timerId);
    it->param = param;
    it->interval = ms;
    // E.g. now = 5000 ms and ms = 250 give expiry 5250, placed at tick 53.
    it->expiry = CurrentTick(b) + ms;
    if (p && !AddRecord(p, timerId, it)) {
        ZepFree(it);
        return nullptr;
    }
    Place(b, it);
    ShowAdd(b, it);
    ++b.active;
    // Lets the task recompute its sleep, which can be up to a whole tick.
    b.wake.notify_one();
    return it;
}

// The app id must be 1..ZEP_MAX_APP with a registered app, and the instance must not be the alias.
bool AppCheck(u16 app, u16 inst) {
    if (app == 0 || app > ZEP_MAX_APP || !ZepGetApp(app)) return false;
    return inst != CInstance::ALIAS;
}

bool TimerTraceOn(u16 app) {
    CApp* a = ZepGetApp(app);
    return a && ((a->scrnTraceFlag | a->fileTraceFlag) & ZEP_TRCTIMER);
}

void TimerTrace(u16 app, const char* fmt, u16 inst, u32 id) {
    CApp* a = ZepGetApp(app);
    if (!a) return;
    const BOOL32 scr = (a->scrnTraceFlag & ZEP_TRCTIMER) != 0;
    const BOOL32 file = (a->fileTraceFlag & ZEP_TRCTIMER) != 0;
    if (scr || file) ZepTrcPrintf(scr, file, fmt, app, inst, id);
}

}  // namespace

// ---------------------------------------------------------------- start and stop

BOOL32 ZepTimerPoolsCreate() {
    TTimerBase& b = Base();
    // Either both stacks exist afterwards or neither does.
    std::lock_guard<std::mutex> lk(b.stackLock);
    b.itemStack = StackCreate(sizeof(TTimerItem), ZEP_TIMER_ITEM_MARK);
    if (!b.itemStack) {
        std::printf("ZepInit create timer pool failed\n");
        return FALSE;
    }
    b.recStack = StackCreate(sizeof(TZepInstTimer), ZEP_INST_TIMER_MARK);
    if (!b.recStack) {
        ZepStackDestroy(b.itemStack.get());
        b.itemStack.reset();
        return FALSE;
    }
    return TRUE;
}

void ZepTimerPoolsDestroy() {
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.stackLock);
    // The pointers are reset even when a destroy reports failure.
    if (b.itemStack && !ZepStackDestroy(b.itemStack.get())) std::printf("zep timerpool destroy failed ,still continue\n");
    b.itemStack.reset();
    if (b.recStack && !ZepStackDestroy(b.recStack.get()))
        std::printf("zep InstTimerpool destroy failed ,still continue\n");
    b.recStack.reset();
}

BOOL32 ZepTimerStart() {
    TTimerBase& b = Base();
    {
        std::lock_guard<std::mutex> lk(b.lock);
        b.baseTick = CurrentTick(b);
        // The wheel starts from the current tick, not from 0, so it has no past ticks to catch up
        // on.
        b.jiffies = b.baseTick / kTick;
    }
    TASKHANDLE h = ZepTaskCreate(TimerTask, "TimerTask", 10, kTimerStack, 0, 0, &b.taskId);
    if (!h) return FALSE;
    ZepTaskRegAdd(h, b.taskId, "TimerTask");
    return TRUE;
}

void ZepTimerSetClocks(u64 (*pfMs)(), u64 (*pfSeconds)()) {
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    // A null pointer restores the real clock; lastTick and jiffies are rebased so the wheel
    // continues from the new clock's time.
    b.clockMs = pfMs ? pfMs : RealTick;
    b.clockSec = pfSeconds ? pfSeconds : RealSeconds;
    b.lastTick = b.baseTick = b.clockMs();
    b.jiffies = b.lastTick / kTick;
    b.wake.notify_one();
}

void ZepTimerWake() {
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    b.wake.notify_one();
}

// Runs one pass on the caller's thread under the base lock.
void ZepTimerRunOnce(BOOL32 bCalendar) {
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    RunWheel(b);
    if (bCalendar) RunCalendar(b);
}

void ZepTimerGetStats(TZepTimerStats* p) {
    if (!p) return;
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    *p = TZepTimerStats{b.active, b.requeued, b.dropped, b.killed};
}

// No instance record is made, so KillTimer cannot find this timer; the item is returned as its
// handle, or null.
void* ZepTimerAddRel(u16 wAppId, u16 wInstId, u32 dwTimerId, u32 dwMs, u32 dwParam) {
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    return AddRelLocked(b, wAppId, wInstId, dwTimerId, dwMs, dwParam, nullptr);
}

// ---------------------------------------------------------------- instance calls

int CInstance::SetTimer(u32 dwTimerId, u32 dwMilliseconds) {
    // Returns 0 on success, 1 on failure. KillTimer is called before the base lock is taken
    // because it takes that lock itself.
    if (!AppCheck(m_appId, m_instId)) return 1;
    KillTimer(dwTimerId);
    if (TimerTraceOn(m_appId)) TimerTrace(m_appId, "app %d, ins %d set timer %d\n", m_instId, dwTimerId);
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    return AddRelLocked(b, m_appId, m_instId, dwTimerId, dwMilliseconds, 0, this) ? 0 : 1;
}

int CInstance::KillTimer(u32 dwTimerId) {
    if (m_appId == 0 || m_appId > ZEP_MAX_APP) return 1;
    if (TimerTraceOn(m_appId)) TimerTrace(m_appId, "app %d, ins %d kill timer %d\n", m_instId, dwTimerId);
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    void* item = nullptr;
    {
        std::lock_guard<std::mutex> ilk(m_timerLock);
        for (TZepInstTimer** pp = &m_timerList; *pp; pp = &(*pp)->next) {
            if ((*pp)->timerId != dwTimerId) continue;
            TZepInstTimer* r = *pp;
            item = r->item;
            *pp = r->next;
            ZepFree(r);
            break;
        }
    }
    // 1 only when no record has this id; once a record is found, 0 is returned even if the item
    // check below fails.
    if (!item) return 1;
    auto* it = static_cast<TTimerItem*>(item);
    // A record always names a live item: every release removes its record first.
    if (it->link.next && it->appId == m_appId && it->instId == m_instId && it->timerId == (dwTimerId & 0xFFFF)) {
        ReleaseItem(b, it);
        ++b.killed;
    }
    return 0;
}

int CInstance::SetAbsTimer(u32 dwTimerId, u16 wYear, u8 byMonth, u8 byDay, u8 byHour, u8 byMinute, u8 bySecond) {
    if (byMonth > 12 || byDay > 31 || byHour > 23 || byMinute > 59 || bySecond > 59) return 1;
    tm t{};
    t.tm_year = wYear - 1900;
    t.tm_mon = byMonth - 1;
    t.tm_mday = byDay;
    t.tm_hour = byHour;
    t.tm_min = byMinute;
    t.tm_sec = bySecond;
    t.tm_isdst = -1;
    const time_t when = std::mktime(&t);
    if (when == static_cast<time_t>(-1)) return 1;
    TTimerBase& b = Base();
    {
        std::lock_guard<std::mutex> lk(b.lock);
        // The time must lie ahead of the calendar clock; the block ends here so the lock is free
        // before KillTimer takes it.
        if (static_cast<u64>(when) <= b.clockSec()) return 1;
    }
    if (!AppCheck(m_appId, m_instId)) return 1;
    KillTimer(dwTimerId);
    if (TimerTraceOn(m_appId)) TimerTrace(m_appId, "app %d, ins %d set AbsTimer %d\n", m_instId, dwTimerId);
    std::lock_guard<std::mutex> lk(b.lock);
    TTimerItem* it = NewItem(b);
    if (!it) return 1;
    it->appId = m_appId;
    it->instId = m_instId;
    it->timerId = static_cast<u16>(dwTimerId);
    it->absTime = static_cast<u64>(when);
    if (!AddRecord(this, dwTimerId, it)) {
        ZepFree(it);
        return 1;
    }
    TTimerLink* at = b.cal.head.next;
    while (at != &b.cal.head && Item(at)->absTime <= it->absTime) at = at->next;
    InsertBefore(at, &it->link);
    ShowAdd(b, it);
    ++b.active;
    return 0;
}

// Searches only the calendar list; returns 1 when no item matches.
int CInstance::DelAbsTimer(u32 dwTimerId) {
    if (m_appId == 0 || m_appId > ZEP_MAX_APP) return 1;
    if (TimerTraceOn(m_appId)) TimerTrace(m_appId, "app %d, ins %d del AbsTimer %d\n", m_instId, dwTimerId);
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    for (TTimerLink* l = b.cal.head.next; l != &b.cal.head; l = l->next) {
        TTimerItem* it = Item(l);
        if (it->appId != m_appId || it->instId != m_instId || it->timerId != (dwTimerId & 0xFFFF)) continue;
        RemoveRecord(this, dwTimerId, it);
        ReleaseItem(b, it);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- show

namespace {
// Locks in the order base, stack existence, then the item stack's own lock.
void TimerShow(bool items) {
    TTimerBase& b = Base();
    std::lock_guard<std::mutex> lk(b.lock);
    u32 freeBlocks = 0;
    {
        std::lock_guard<std::mutex> slk(b.stackLock);
        if (b.itemStack) {
            std::lock_guard<std::mutex> s(b.itemStack->lock);
            freeBlocks = b.itemStack->m_dwStackAvailbleBlkNum;
        }
    }
    ZepPrintf(TRUE, FALSE, "print timer info:\n");
    ZepPrintf(TRUE, FALSE, "---------------------------\n");
    ZepPrintf(TRUE, FALSE, "total active timer %d \n", b.active);
    ZepPrintf(TRUE, FALSE, "total free timer %d \n", freeBlocks);
    ZepPrintf(TRUE, FALSE, "total killed timer %d \n", b.killed);
    ZepPrintf(TRUE, FALSE, "total %d times reorder timer dueto post <timeout> failed \n", b.requeued);
    ZepPrintf(TRUE, FALSE, "total %d timer dropped dueto exceed TTL\n", b.dropped);
    if (!items) return;
    const u64 now = b.clockMs();
    for (u32 i = 0; i < b.showCount; ++i) {
        const TTimerItem* it = b.show[i];
        ZepPrintf(TRUE, FALSE, "Timer Item%d: target appId=%d, instId=%d, timerid=%d, timeleft=%d ticks\n", i, it->appId,
                  it->instId, it->timerId, static_cast<int>(static_cast<i64>(it->expiry) - static_cast<i64>(now)));
    }
}
}  // namespace

// Counters only; ZepTimerShowItems adds the listed items.
ZEP_API void ZepTimerShow() { TimerShow(false); }
void ZepTimerShowItems() { TimerShow(true); }
