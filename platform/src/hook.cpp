#include "platform/hook.h"

#include <Zydis/Zydis.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "hookhold.h"

namespace plat {

namespace {

constexpr std::size_t kJmpLen = 5;        // jmp rel32
constexpr std::size_t kAbsJmpLen = 14;    // jmp [rip+0]; dq address
constexpr std::size_t kMaxPrologue = 24;  // up to 4 bytes, then one instruction of at most 15 and more
constexpr int kHoldTimeoutMs = 100;
constexpr std::intptr_t kReach = 0x7FFF0000;  // what a rel32 reaches, with a margin

// One trampoline with its relay and what it replaced. Blocks live in pages
// near their targets and are never unmapped: a thread may still hold a
// trampoline's address after the detach; a later attach of the same target
// takes the same block again.
struct TBlock {
    std::array<std::uint8_t, 48> code;   // the moved instructions, then a jump back
    std::array<std::uint8_t, 16> relay;  // jmp [rip+0]; dq replacement
    void* target;
    std::array<std::uint8_t, kMaxPrologue> saved;  // the target's first bytes
    std::uint8_t savedLen;                          // bytes replaced (covers 5)
    std::uint8_t codeLen;                           // moved instructions' bytes in code
    std::uint8_t nInsn;
    std::uint8_t attached;
    std::array<std::uint8_t, 8> insnOff;  // start of each moved instruction (offset in the prologue and in code)
    std::uint8_t pad[20];
};
static_assert(sizeof(TBlock) == 128, "a block is a fixed share of a page");
static_assert(offsetof(TBlock, code) == 0);

constexpr std::size_t kPage = 4096;
constexpr std::size_t kBlocksPerPage = kPage / sizeof(TBlock);

// The trampoline pages and the transaction lock. m_cs is held from a
// transaction's start to its end; it guards m_pages and every block.
struct THookPages {
    std::mutex m_cs;
    std::vector<TBlock*> m_pages;  // each the first block of a page
};
// Never destroyed, as the pages it lists are never unmapped: hooks are
// removed by other objects' exit-time destructors.
THookPages& Pages() {
    static THookPages* s = new THookPages;
    return *s;
}

// The moved prologue of a target: its bytes and instruction starts.
struct TPrologue {
    std::size_t len = 0;
    std::size_t nInsn = 0;
    std::array<std::uint8_t, 8> insnOff{};
    std::array<std::int32_t, 8> ripDisp{};      // RIP-relative displacement per instruction
    std::array<std::uint8_t, 8> dispOff{};          // its offset in the instruction; 0 for none
    std::array<std::uint8_t, 8> insnLen{};
};

HookResult Decode(const void* pTarget, TPrologue* p, std::string* pWhy) {
    const auto* code = static_cast<const std::uint8_t*>(pTarget);
    // The symbol's size, when the loader knows it.
    Dl_info info{};
    ElfW(Sym)* sym = nullptr;
    if (dladdr1(pTarget, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) != 0 && sym &&
        info.dli_saddr == pTarget && sym->st_size != 0 && sym->st_size < kJmpLen) {
        *pWhy = "the function is " + std::to_string(sym->st_size) + " bytes long";
        return HookResult::Refused;
    }
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    std::size_t off = 0;
    while (off < kJmpLen) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, code + off, 15, &insn, ops))) {
            *pWhy = "undecodable instruction at +" + std::to_string(off);
            return HookResult::Refused;
        }
        const auto cat = insn.meta.category;
        const bool bBranch = cat == ZYDIS_CATEGORY_COND_BR || cat == ZYDIS_CATEGORY_UNCOND_BR ||
                             cat == ZYDIS_CATEGORY_CALL || insn.mnemonic == ZYDIS_MNEMONIC_LOOP ||
                             insn.mnemonic == ZYDIS_MNEMONIC_LOOPE || insn.mnemonic == ZYDIS_MNEMONIC_LOOPNE ||
                             insn.mnemonic == ZYDIS_MNEMONIC_JRCXZ;
        if (bBranch && (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE)) {
            *pWhy = "a relative branch at +" + std::to_string(off);
            return HookResult::Refused;
        }
        // The function ends before 5 bytes: what follows is not its own.
        const bool bEnd = cat == ZYDIS_CATEGORY_RET || cat == ZYDIS_CATEGORY_UNCOND_BR ||
                          insn.mnemonic == ZYDIS_MNEMONIC_INT3 || insn.mnemonic == ZYDIS_MNEMONIC_UD2 ||
                          insn.mnemonic == ZYDIS_MNEMONIC_HLT;
        if (bEnd && off + insn.length < kJmpLen) {
            *pWhy = "the function ends at +" + std::to_string(off + insn.length);
            return HookResult::Refused;
        }
        const std::size_t i = p->nInsn;
        p->insnOff[i] = static_cast<std::uint8_t>(off);
        p->insnLen[i] = insn.length;
        p->dispOff[i] = 0;
        for (int k = 0; k < insn.operand_count; ++k) {
            if (ops[k].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[k].mem.base == ZYDIS_REGISTER_RIP) {
                if (insn.raw.disp.size != 32) {
                    *pWhy = "a RIP-relative operand without 32-bit displacement";
                    return HookResult::Refused;
                }
                p->dispOff[i] = insn.raw.disp.offset;
                p->ripDisp[i] = static_cast<std::int32_t>(insn.raw.disp.value);
            }
        }
        ++p->nInsn;
        off += insn.length;
    }
    p->len = off;
    return HookResult::Ok;
}

bool Near(const void* a, const void* b) {
    const auto d = reinterpret_cast<std::intptr_t>(a) - reinterpret_cast<std::intptr_t>(b);
    return d > -kReach && d < kReach;
}

// A block within reach of the target: the one it had before, or a free
// one not in taken, on a page made when none has one.
TBlock* FindBlock(void* pTarget, const std::vector<TBlock*>& taken) {
    THookPages& pages = Pages();
    TBlock* pFree = nullptr;
    for (TBlock* page : pages.m_pages) {
        if (!Near(page, pTarget)) continue;
        for (std::size_t i = 0; i < kBlocksPerPage; ++i) {
            TBlock* b = page + i;
            if (b->target == pTarget) return b;
            bool bTaken = false;
            for (const TBlock* t : taken) bTaken = bTaken || t == b;
            if (!b->target && !pFree && !bTaken) pFree = b;
        }
    }
    if (pFree) return pFree;
    // Look for free address space outward from the target, 64 KiB at a time.
    const auto base = reinterpret_cast<std::uintptr_t>(pTarget) & ~std::uintptr_t{0xFFFF};
    for (std::uintptr_t step = 0x10000; step < static_cast<std::uintptr_t>(kReach) - 0x20000; step += 0x10000) {
        for (const std::uintptr_t hint : {base - step, base + step}) {
            if (hint < 0x10000) continue;
            void* p = mmap(reinterpret_cast<void*>(hint), kPage, PROT_READ | PROT_EXEC,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == MAP_FAILED) continue;
            if (p != reinterpret_cast<void*>(hint) || !Near(p, pTarget)) {
                munmap(p, kPage);
                continue;
            }
            pages.m_pages.push_back(static_cast<TBlock*>(p));
            return static_cast<TBlock*>(p);
        }
    }
    return nullptr;
}

// The block an attach gave this trampoline, or null.
TBlock* BlockOf(void* pTrampoline) {
    for (TBlock* page : Pages().m_pages) {
        const auto d = static_cast<std::uint8_t*>(pTrampoline) - reinterpret_cast<std::uint8_t*>(page);
        if (d >= 0 && static_cast<std::size_t>(d) < kPage && d % sizeof(TBlock) == 0) {
            TBlock* b = page + d / static_cast<std::ptrdiff_t>(sizeof(TBlock));
            return b->target && b->attached ? b : nullptr;
        }
    }
    return nullptr;
}

void PutAbsJmp(std::uint8_t* at, const void* to) {
    const std::uint8_t op[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(at, op, sizeof op);
    const auto a = reinterpret_cast<std::uint64_t>(to);
    std::memcpy(at + 6, &a, 8);
}

}  // namespace

const char* HookResultName(HookResult r) {
    switch (r) {
        case HookResult::Ok: return "ok";
        case HookResult::Refused: return "prologue refused";
        case HookResult::NotHooked: return "not hooked";
        case HookResult::NoMemory: return "no trampoline memory within reach";
        case HookResult::Protect: return "page protection refused";
        case HookResult::Hold: return "a thread did not answer the hold";
        case HookResult::Busy: return "transaction ended";
    }
    return "?";
}

struct HookTransaction::Op {
    bool bAttach = true;
    void** ppPointer = nullptr;
    void* pReplacement = nullptr;
    void* pTarget = nullptr;
    TBlock* pBlock = nullptr;
    TPrologue pro;
    TBlock staged{};  // what the block becomes (attach)
};

struct HookTransaction::State {
    std::unique_lock<std::mutex> lock{Pages().m_cs};
    std::vector<Op> ops;
    bool bDone = false;
};

HookTransaction::HookTransaction() : m_p(std::make_unique<State>()) {}
HookTransaction::~HookTransaction() = default;

HookResult HookTransaction::Attach(void** ppPointer, void* pReplacement) {
    if (m_p->bDone) return HookResult::Busy;
    if (!ppPointer || !*ppPointer || !pReplacement) {
        m_error = "null pointer";
        return HookResult::Refused;
    }
    Op op;
    op.ppPointer = ppPointer;
    op.pReplacement = pReplacement;
    op.pTarget = *ppPointer;
    std::string why;
    if (const HookResult r = Decode(op.pTarget, &op.pro, &why); r != HookResult::Ok) {
        m_error = why;
        return r;
    }
    for (const Op& o : m_p->ops)
        if (o.pTarget == op.pTarget) {
            m_error = "attached twice in one transaction";
            return HookResult::Refused;
        }
    std::vector<TBlock*> taken;
    for (const Op& o : m_p->ops) taken.push_back(o.pBlock);
    op.pBlock = FindBlock(op.pTarget, taken);
    if (!op.pBlock) {
        m_error = "no free address space within 2 GiB";
        return HookResult::NoMemory;
    }
    // The trampoline: the moved instructions with RIP-relative operands
    // re-aimed from their new place, then a jump back behind them.
    TBlock& b = op.staged;
    b.target = op.pTarget;
    const auto* src = static_cast<const std::uint8_t*>(op.pTarget);
    std::memcpy(b.saved.data(), src, op.pro.len);
    b.savedLen = static_cast<std::uint8_t>(op.pro.len);
    b.nInsn = static_cast<std::uint8_t>(op.pro.nInsn);
    const auto* pNewCode = reinterpret_cast<const std::uint8_t*>(op.pBlock->code.data());
    for (std::size_t i = 0; i < op.pro.nInsn; ++i) {
        const std::size_t o = op.pro.insnOff[i];
        b.insnOff[i] = static_cast<std::uint8_t>(o);
        std::memcpy(b.code.data() + o, src + o, op.pro.insnLen[i]);
        if (op.pro.dispOff[i] == 0) continue;
        const std::int64_t aim = reinterpret_cast<std::intptr_t>(src + o + op.pro.insnLen[i]) + op.pro.ripDisp[i];
        const std::int64_t disp = aim - reinterpret_cast<std::intptr_t>(pNewCode + o + op.pro.insnLen[i]);
        if (disp < INT32_MIN || disp > INT32_MAX) {
            m_error = "a RIP-relative operand out of reach of the trampoline";
            return HookResult::Refused;
        }
        const auto d32 = static_cast<std::int32_t>(disp);
        std::memcpy(b.code.data() + o + op.pro.dispOff[i], &d32, 4);
    }
    b.codeLen = static_cast<std::uint8_t>(op.pro.len);
    PutAbsJmp(b.code.data() + op.pro.len, src + op.pro.len);
    PutAbsJmp(b.relay.data(), pReplacement);
    b.attached = 1;
    m_p->ops.push_back(op);
    return HookResult::Ok;
}

HookResult HookTransaction::Detach(void** ppPointer, void* pReplacement) {
    if (m_p->bDone) return HookResult::Busy;
    TBlock* b = ppPointer && *ppPointer ? BlockOf(*ppPointer) : nullptr;
    if (!b) {
        m_error = "the pointer is no trampoline of an attached hook";
        return HookResult::NotHooked;
    }
    std::uint64_t relayTo = 0;
    std::memcpy(&relayTo, b->relay.data() + 6, 8);
    if (relayTo != reinterpret_cast<std::uint64_t>(pReplacement)) {
        m_error = "another replacement is attached there";
        return HookResult::NotHooked;
    }
    Op op;
    op.bAttach = false;
    op.ppPointer = ppPointer;
    op.pReplacement = pReplacement;
    op.pTarget = b->target;
    op.pBlock = b;
    m_p->ops.push_back(op);
    return HookResult::Ok;
}

namespace {

// Page protection of the targets while they are written.
struct TProtect {
    std::uintptr_t page;
    bool bChanged;
};

}  // namespace

HookResult HookTransaction::Commit() {
    if (m_p->bDone) return HookResult::Busy;
    m_p->bDone = true;
    std::vector<Op>& ops = m_p->ops;
    if (ops.empty()) return HookResult::Ok;
    // Everything that allocates is done before the hold.
    std::vector<std::uintptr_t> pages;
    for (const Op& op : ops) {
        const auto a = reinterpret_cast<std::uintptr_t>(op.pTarget) & ~(kPage - 1);
        const auto e = (reinterpret_cast<std::uintptr_t>(op.pTarget) + kMaxPrologue - 1) & ~(kPage - 1);
        for (std::uintptr_t p = a; p <= e; p += kPage) pages.push_back(p);
        pages.push_back(reinterpret_cast<std::uintptr_t>(op.pBlock) & ~(kPage - 1));
    }
    std::vector<TProtect> prot;
    prot.reserve(pages.size());

    ThreadHold hold;
    if (!hold.Hold(kHoldTimeoutMs)) {
        m_error = hold.Error();
        return HookResult::Hold;
    }
    auto restore = [&] {
        for (const TProtect& p : prot)
            if (p.bChanged) mprotect(reinterpret_cast<void*>(p.page), kPage, PROT_READ | PROT_EXEC);
    };
    for (const std::uintptr_t p : pages) {
        bool bSeen = false;
        for (const TProtect& q : prot) bSeen = bSeen || q.page == p;
        if (bSeen) continue;
        if (mprotect(reinterpret_cast<void*>(p), kPage, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
            const int e = errno;
            restore();
            hold.Release();
            m_error = std::string("mprotect: ") + std::strerror(e);
            return HookResult::Protect;
        }
        prot.push_back({p, true});
    }
    // Every page is writable: nothing below can fail.
    for (Op& op : ops) {
        auto* tgt = static_cast<std::uint8_t*>(op.pTarget);
        if (op.bAttach) {
            std::memcpy(static_cast<void*>(op.pBlock), &op.staged, sizeof(TBlock));
            std::uint8_t jmp[kJmpLen] = {0xE9};
            const auto rel = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(op.pBlock->relay.data()) -
                                                       reinterpret_cast<std::intptr_t>(tgt + kJmpLen));
            std::memcpy(jmp + 1, &rel, 4);
            // The bytes past the jump up to the end of the last moved
            // instruction are never run again; int3 marks them.
            std::memset(tgt + kJmpLen, 0xCC, op.pro.len - kJmpLen);
            std::memcpy(tgt, jmp, kJmpLen);
        } else {
            std::memcpy(tgt, op.pBlock->saved.data(), op.pBlock->savedLen);
            op.pBlock->attached = 0;
        }
    }
    hold.ForEachIp(
        [](std::uintptr_t* pIp, void* pCtx) {
            for (const Op& op : *static_cast<std::vector<Op>*>(pCtx)) {
                const auto tgt = reinterpret_cast<std::uintptr_t>(op.pTarget);
                const auto code = reinterpret_cast<std::uintptr_t>(op.pBlock->code.data());
                const TBlock& b = *op.pBlock;
                if (op.bAttach && *pIp > tgt && *pIp < tgt + b.savedLen) {
                    *pIp = code + (*pIp - tgt);
                } else if (!op.bAttach && *pIp >= code && *pIp <= code + b.codeLen) {
                    *pIp = tgt + (*pIp - code);
                }
            }
        },
        &ops);
    for (Op& op : ops) *op.ppPointer = op.bAttach ? static_cast<void*>(op.pBlock->code.data()) : op.pTarget;
    restore();
    hold.Release();
    return HookResult::Ok;
}

}  // namespace plat
