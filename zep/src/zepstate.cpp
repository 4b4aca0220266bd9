// Process-wide platform state: the application table, the task registry,
// the name tables, the alias table and the message dump.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <list>
#include <vector>

#include "zepinternal.h"

TZepState& ZepState() {
    // Function-local static: built on first use, and C++ makes that first construction
    // thread-safe.
    static TZepState s;
    return s;
}

u32 ZepMaxHandleTimeMs() { return ZepState().maxHandleMs.load(); }
u32 ZepMaxMsgWaiting() { return ZepState().maxMsgWaiting.load(); }
u32 ZepPostFailCount() { return ZepState().failPostApp.load(); }

// ---------------------------------------------------------------- task registry

namespace {

struct TTaskRegistry {
    std::mutex mu;  // guards recs
    // push_front keeps the newest record at the head, so First returns the most recently added
    // task.
    std::list<TZepTaskRec> recs;  // newest first
};

TTaskRegistry& Tasks() {
    static TTaskRegistry r;
    return r;
}

}  // namespace

BOOL32 ZepTaskRegAdd(TASKHANDLE h, u32 dwTaskId, const char* szName) {
    // Names of 40 characters or more, and null names, are refused before anything is stored.
    if (!szName || std::strlen(szName) >= 40) return FALSE;
    TZepTaskRec rec{dwTaskId, h, {}};
    std::snprintf(rec.name, sizeof rec.name, "%s", szName);
    auto& r = Tasks();
    std::lock_guard<std::mutex> lk(r.mu);
    // The registry now holds the handle; it is closed later by ZepTaskRegRemove or
    // ZepTaskRegDestroy, or handed out by ZepTaskRegTakeAll.
    r.recs.push_front(rec);
    return TRUE;
}

BOOL32 ZepTaskRegRemove(u32 dwTaskId) {
    TASKHANDLE h = nullptr;
    {
        auto& r = Tasks();
        std::lock_guard<std::mutex> lk(r.mu);
        for (auto it = r.recs.begin(); it != r.recs.end(); ++it) {
            if (it->taskId != dwTaskId) continue;
            h = it->handle;
            // Only the first record with this id is removed. A record whose handle is null is
            // still erased, yet the call reports FALSE.
            r.recs.erase(it);
            break;
        }
    }
    if (!h) return FALSE;
    // The handle is closed after the mutex is released, so ZepTaskClose never runs under the
    // registry lock.
    ZepTaskClose(h);
    return TRUE;
}

BOOL32 ZepTaskRegFirst(TZepTaskRec* pRec) {
    auto& r = Tasks();
    std::lock_guard<std::mutex> lk(r.mu);
    if (!pRec || r.recs.empty()) return FALSE;
    *pRec = r.recs.front();
    return TRUE;
}

// Walks newest to oldest: callers pass the id they got last. Each call scans from the head, and if
// that record was removed meanwhile the walk ends with FALSE.
BOOL32 ZepTaskRegNext(u32 dwAfterId, TZepTaskRec* pRec) {
    auto& r = Tasks();
    std::lock_guard<std::mutex> lk(r.mu);
    if (!pRec) return FALSE;
    for (auto it = r.recs.begin(); it != r.recs.end(); ++it) {
        if (it->taskId != dwAfterId) continue;
        if (++it == r.recs.end()) return FALSE;
        *pRec = *it;
        return TRUE;
    }
    return FALSE;
}

std::vector<TZepTaskRec> ZepTaskRegSnapshot() {
    auto& r = Tasks();
    std::lock_guard<std::mutex> lk(r.mu);
    return std::vector<TZepTaskRec>(r.recs.begin(), r.recs.end());
}

std::vector<TZepTaskRec> ZepTaskRegTakeAll() {
    auto& r = Tasks();
    std::lock_guard<std::mutex> lk(r.mu);
    std::vector<TZepTaskRec> all(r.recs.begin(), r.recs.end());
    // The handles go to the caller unclosed; closing them becomes the caller's job.
    r.recs.clear();
    return all;
}

void ZepTaskRegDestroy() {
    std::list<TZepTaskRec> old;
    {
        auto& r = Tasks();
        std::lock_guard<std::mutex> lk(r.mu);
        // Swapping empties the registry under the lock; the handles are then closed outside it.
        old.swap(r.recs);
    }
    for (auto& rec : old) ZepTaskClose(rec.handle);
}

// ---------------------------------------------------------------- name tables

namespace {

struct TNameTables {
    std::mutex mu;  // guards both tables
    // Indexed directly by event number 0..65534; 0xFFFF is turned away by every accessor.
    char* events[65535] = {};
    // Slot 0 is never used; application ids run 1..ZEP_MAX_APP.
    char* apps[ZEP_MAX_APP + 1] = {};
};

TNameTables& Names() {
    static TNameTables t;
    return t;
}

// The old name is freed first; if allocation fails the slot stays null, so the old name is not
// kept.
void SetName(char*& slot, const char* szName) {
    if (slot) ZepFree(slot);
    slot = nullptr;
    size_t len = std::strlen(szName);
    if (char* p = static_cast<char*>(ZepAllocMem(static_cast<u32>(len + 1)))) {
        std::memcpy(p, szName, len + 1);
        slot = p;
    }
}

}  // namespace

void ZepSetEventDesc(u16 wEvent, const char* szName) {
    if (wEvent == 0xFFFF || !szName) return;
    {
        TZepState& st = ZepState();
        // The initialised flag is read under platformLock, which is released before the names
        // mutex is taken, so the two locks are never held together.
        st.platformLock.Take();
        const bool on = st.initialised.load();
        st.platformLock.Give();
        if (!on) return;
    }
    auto& t = Names();
    std::lock_guard<std::mutex> lk(t.mu);
    SetName(t.events[wEvent], szName);
}

const char* ZepGetEventDesc(u16 wEvent) {
    // 0xFFFF yields the literal "null"; an event with no stored name yields nullptr.
    if (wEvent == 0xFFFF) return "null";
    auto& t = Names();
    std::lock_guard<std::mutex> lk(t.mu);
    // The pointer stays valid only until the next set or clear of this slot, since the lock is
    // released on return.
    return t.events[wEvent];
}

void ZepSetAppDesc(u16 wAppId, const char* szName) {
    if (wAppId < 1 || wAppId > ZEP_MAX_APP || !szName) return;
    auto& t = Names();
    std::lock_guard<std::mutex> lk(t.mu);
    SetName(t.apps[wAppId], szName);
}

const char* ZepGetAppDesc(u16 wAppId) {
    if (wAppId < 1 || wAppId > ZEP_MAX_APP) return nullptr;
    auto& t = Names();
    std::lock_guard<std::mutex> lk(t.mu);
    // Same lifetime rule as event names: the returned text belongs to the table.
    return t.apps[wAppId];
}

void ZepRegisterSystemEventNames() {
    static const struct {
        u16 ev;
        const char* name;
    } kNames[] = {
        {ZEP_CONFIRM, "ZEP_CONFIRM"},           {ZEP_POWERON, "ZEP_POWERON"},
        {ZEP_SWITCHMASTER, "ZEP_SWITCHMASTER"}, {ZEP_SWITCHSLAVE, "ZEP_SWITCHSLAVE"},
        {ZEP_OVERFLOW, "ZEP_OVERFLOW"},         {ZEP_EXCEPTION_IND, "ZEP_EXCEPTION_IND"},
        {ZEP_INSNOTEXIST, "ZEP_INSNOTEXIST"},   {ZEP_DISCONNECT, "ZEP_DISCONNECT"},
        {ZEP_BROADCASTACK, "ZEP_BROADCASTACK"}, {ZEP_NODECLOSE, "ZEP_NODECLOSE"},
        {ZEP_NETBRAECHO, "ZEP_NETBRAECHO"},     {ZEP_NETBRAECHOACK, "ZEP_NETBRAECHOACK"},
        {ZEP_QUIT, "ZEP_QUIT"},                 {ZEP_NETSTATEST, "ZEP_NETSTATEST"},
        {ZEP_NETSTATESTACK, "ZEP_NETSTATESTACK"}, {ZEP_APPCONN_ACK, "ZEP_APPCONN_ACK"},
        {ZEP_COMPRESS_SUPPORT, "ZEP_COMPRESS_SUPPORT"}, {ZEP_COMPRESS_MSG, "ZEP_COMPRESS_MSG"},
    };
    // Start-up runs this before the initialised flag is set, so it fills the
    // table directly rather than through ZepSetEventDesc.
    auto& t = Names();
    std::lock_guard<std::mutex> lk(t.mu);
    for (const auto& n : kNames) SetName(t.events[n.ev], n.name);
}

// Frees every stored event and application name and leaves each slot null.
void ZepNameTablesClear() {
    auto& t = Names();
    std::lock_guard<std::mutex> lk(t.mu);
    for (auto& p : t.events)
        if (p) {
            ZepFree(p);
            p = nullptr;
        }
    for (auto& p : t.apps)
        if (p) {
            ZepFree(p);
            p = nullptr;
        }
}

// ---------------------------------------------------------------- alias table

namespace {

u32 AliasBucket(const char* alias, u8 len, u32 n) {
    u32 h = 0;
    // Each byte is sign-extended before it is added, so bytes above 0x7F add a wrapped negative
    // value. For "ab" with n = 16: 97, then 97 * 33 + 98 = 3299, and 3299 & 15 = 3 gives bucket 3.
    for (u8 i = 0; i < len; ++i) h = h * 33 + static_cast<u32>(static_cast<int>(static_cast<signed char>(alias[i])));
    // The mask keeps the bucket in 0..n-1 for any n ≥ 1, but it reaches every bucket only when n
    // is a power of two.
    return h & (n - 1);
}

bool SameAlias(const CInstance* p, const char* alias, u8 len) {
    return p && p->m_aliasLen == len && std::memcmp(p->m_alias, alias, len) == 0;
}

}  // namespace

BOOL32 ZepAliasSet(CApp* app, TZepAliasEntry* primary, TZepAliasEntry* overflow, u32* pOverflowUsed, u32 n,
                   u16 wInst, const char* alias, u8 len) {
    // The daemon instance is never hashed; ZepAliasFind checks it directly before searching the
    // buckets.
    if (wInst != CInstance::DAEMON) {
        const u32 b = AliasBucket(alias, len, n);
        // 0xFFFF in inst marks a free entry and 0xFFFF in next marks the end of a chain.
        if (primary[b].inst == 0xFFFF) {
            primary[b] = TZepAliasEntry{wInst, b, 0xFFFF};
        } else {
            u32 freeIdx = 0xFFFF;
            // Takes the first free overflow entry; with all n in use the alias is refused.
            for (u32 i = 0; i < n; ++i)
                if (overflow[i].inst == 0xFFFF) {
                    freeIdx = i;
                    break;
                }
            if (freeIdx == 0xFFFF) return FALSE;
            TZepAliasEntry* tail = &primary[b];
            u32 steps = 0;
            while (tail->next != 0xFFFF) {
                if (tail->next > n - 1) return FALSE;
                // A chain longer than n entries can only be a cycle, so the walk is bounded by n
                // steps.
                if (++steps > n) {
                    ZepLog(ERROR_LEV, "SetInstAlias() return Cycle as dwCycTime=%d\n", steps);
                    return FALSE;
                }
                tail = &overflow[tail->next];
            }
            overflow[freeIdx] = TZepAliasEntry{wInst, b, 0xFFFF};
            tail->next = freeIdx;
            ++*pOverflowUsed;
        }
    }
    CInstance* p = app->GetInstById(wInst);
    // The instance's own alias is only stored when it fits the application's alias length and no
    // other instance already holds the same alias.
    if (p && len <= app->GetAliasLen()) {
        CInstance* other = app->FindInstByAlias(alias, len);
        if (other && other != p) return FALSE;
        std::memcpy(p->m_alias, alias, len);
        p->m_aliasLen = len;
    }
    return TRUE;
}

CInstance* ZepAliasFind(CApp* app, TZepAliasEntry* primary, u32 n, TZepAliasEntry* overflow, const char* alias,
                        u8 len) {
    // A null alias, or one longer than the application allows, finds nothing.
    if (!alias || len > app->GetAliasLen()) return nullptr;
    CInstance* d = app->GetInstById(CInstance::DAEMON);
    if (SameAlias(d, alias, len)) return d;
    const u32 b = AliasBucket(alias, len, n);
    const TZepAliasEntry* e = &primary[b];
    u32 steps = 0;
    while (e->inst != 0xFFFF) {
        CInstance* p = app->GetInstById(e->inst);
        if (SameAlias(p, alias, len)) return p;
        // Stops at the end of the chain or at an out-of-range link rather than indexing past the
        // overflow table.
        if (e->next == 0xFFFF || e->next > n - 1) return nullptr;
        if (++steps > n) {
            ZepLog(ERROR_LEV, "FindInstByAlias() return Cycle as dwCycTime=%d\n", steps);
            return nullptr;
        }
        e = &overflow[e->next];
    }
    return nullptr;
}

BOOL32 ZepAliasClear(CApp* app, TZepAliasEntry* primary, TZepAliasEntry* overflow, u32* pOverflowUsed, u32 n,
                     u16 wInst, const char* alias, u8 len) {
    if (wInst == CInstance::DAEMON || !alias || len > app->GetAliasLen()) return FALSE;
    const u32 b = AliasBucket(alias, len, n);
    // The chain as a list of entries: the primary entry, then its overflow entries.
    std::vector<TZepAliasEntry*> chain(n + 1);
    u32 count = 0;
    if (primary[b].inst == 0xFFFF) return FALSE;
    chain[count++] = &primary[b];
    while (chain[count - 1]->next != 0xFFFF) {
        const u32 nx = chain[count - 1]->next;
        if (nx > n - 1 || count > n) {
            ZepLog(ERROR_LEV, "ClearInstAlias(2) return Cycle as dwCycTime=%d\n", count);
            return FALSE;
        }
        chain[count++] = &overflow[nx];
    }
    u32 at = count;
    for (u32 i = 0; i < count; ++i)
        if (chain[i]->inst == wInst) {
            at = i;
            break;
        }
    if (at == count) return FALSE;
    // Move the rest of the chain up one place, then free its last entry.
    for (u32 i = at; i + 1 < count; ++i) chain[i]->inst = chain[i + 1]->inst;
    if (count == 1) {
        // A chain of one entry empties the primary slot itself, and no overflow entry is released.
        primary[b] = TZepAliasEntry{0xFFFF, 0, 0xFFFF};
    } else {
        *chain[count - 1] = TZepAliasEntry{0xFFFF, 0, 0xFFFF};
        // The entry before the freed one becomes the new tail, and the overflow count drops by
        // one.
        chain[count - 2]->next = 0xFFFF;
        --*pOverflowUsed;
    }
    return TRUE;
}

// ---------------------------------------------------------------- message dump

namespace {

// Text appended to a buffer of a fixed size; what does not fit is cut.
class CDumpText {
public:
    CDumpText(char* buf, u32 len) : m_buf(buf), m_len(len) {}
    __attribute__((format(printf, 2, 3))) void Put(const char* fmt, ...) {
        // Once the buffer is full, further text is dropped.
        if (m_pos >= m_len) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(m_buf + m_pos, m_len - m_pos, fmt, ap);
        va_end(ap);
        // vsnprintf returns the full length wanted even when it cuts, so the position is clamped
        // to m_len - 1 to leave the NUL in place. With m_len 8, putting "abcdefghij" stores
        // "abcdefg" and the position becomes 7; later calls only rewrite the NUL.
        if (n > 0) m_pos = std::min<u32>(m_len - 1, m_pos + static_cast<u32>(n));
    }
    u32 Length() const { return m_pos; }

private:
    char* m_buf;
    u32 m_len;
    u32 m_pos = 0;
};

}  // namespace

int MsgDump2Buf(u32 bufLen, char* buf, const CMessage* m) {
    if (bufLen < 1 || !buf || !m) return 0;
    // Buffers larger than MAX_LOG_MSG_LEN are refused, not truncated.
    if (bufLen > MAX_LOG_MSG_LEN) {
        ZepLog(ERROR_LEV, "Zep: MsgDump2Buf bufLen too long.\n");
        return 0;
    }
    CDumpText out(buf, bufLen);
    // Every call takes a new sequence number, even when the text is cut.
    const u32 seq = ++ZepState().dumpSeq;
    if (m->dstAlias && m->dstAliasLen) {
        out.Put("Message Seq=%d dst: Node=%d App=%d InstAlias=0x", seq, m->dstnode, ZEP_APPID(m->dstid));
        for (u8 i = 0; i < m->dstAliasLen; ++i) out.Put("%02x", m->dstAlias[i]);
        out.Put("\n");
    } else {
        out.Put("Message Seq=%d dst: Node=%d App=%d Ins=%d\n", seq, m->dstnode, ZEP_APPID(m->dstid), ZEP_INSID(m->dstid));
    }
    const char* ev = ZepGetEventDesc(m->event);
    out.Put("event: %s eventid=%d length=%d\n", ev ? ev : "null", m->event, m->length);
    out.Put("source: Node=%d App=%d Ins=%d\n", m->srcnode, ZEP_APPID(m->srcid), ZEP_INSID(m->srcid));
    if (m->length && m->content) {
        // At most 1136 bytes (71 rows) with long dumps on, otherwise 160 bytes (10 rows).
        const u32 limit = ZepLogSettings().longDumpOn ? 1136 : 160;
        const u32 total = std::min<u32>(m->length, limit);
        for (u32 row = 0; row < total; row += 16) {
            const u32 cnt = std::min<u32>(16, total - row);
            out.Put("%4xh: ", row);
            for (u32 i = 0; i < cnt; ++i) out.Put("%.2X ", m->content[row + i]);
            // A short last row is padded with three spaces per missing byte, so the text column
            // lines up; a 20-byte message gives one full row at 0h and a row at 10h with 4 bytes
            // and 12 pads.
            for (u32 i = cnt; i < 16; ++i) out.Put("   ");
            out.Put(";   ");
            for (u32 i = 0; i < cnt; ++i) {
                u8 c = m->content[row + i];
                // Only the visible ASCII range 33..126 is shown; spaces and control bytes print as
                // dots.
                if (c >= 33 && c <= 126) out.Put("%1c", c);
                else out.Put(".");
            }
            out.Put("\n");
        }
        out.Put("\n\n");
    } else {
        out.Put("\n");
    }
    // The count excludes the terminating NUL.
    return static_cast<int>(out.Length());
}
