// Echo canceller interface: three sample queues decouple the callers' frame
// lengths from the 160-sample block; far-end delay alignment; the per-block
// order core -> suppressor -> gain -> output filter.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "aec_pack.h"

namespace {

// Byte size handed to DspPoolCreate; the context, the three queues and the core are all allocated
// from this one pool.
constexpr int32_t kAecArena = 160000;

// Appends k samples (zeros ahead of them when nZeros > 0; none written when
// src is null and nZeros is 0). Returns true when old samples were dropped.
bool QueueAppend(TAecQueue& q, const int16_t* src, int k, int nZeros = 0, bool bWrite = true)
{
    // Compaction runs only when fewer than k slots remain past nWrite. If more than kAecQueue - k
    // samples are unread, the oldest k are dropped first. Example: nRead 0, nWrite 9990, k 32
    // gives 9990 > 9968, so nRead becomes 32 and the 9958 kept samples move to the front.
    bool bDropped = false;
    if (kAecQueue - q.nWrite < k) {
        if (q.nWrite - q.nRead > kAecQueue - k) {
            q.nRead = std::min(q.nRead + k, q.nWrite);
            bDropped = true;
        }
        const int nUnread = q.nWrite - q.nRead;
        std::memmove(q.pData, q.pData + q.nRead, sizeof(int16_t) * nUnread);
        q.nRead = 0;
        q.nWrite = nUnread;
    }
    // With bWrite false the call only makes k contiguous slots free at the tail and leaves nWrite
    // alone, so the caller can write there directly.
    if (!bWrite) return bDropped;
    std::memset(q.pData + q.nWrite, 0, sizeof(int16_t) * nZeros);
    // The zeros fill the first nZeros of the k slots and src fills the remaining k - nZeros;
    // nWrite advances by k either way.
    if (src) std::memcpy(q.pData + q.nWrite + nZeros, src, sizeof(int16_t) * (k - nZeros));
    q.nWrite += k;
    return bDropped;
}

// Asks for kAecQueue int16 samples (2 bytes each) with alignment argument 64 and zero-fills them;
// line is passed through to the pool's bookkeeping.
int16_t* AllocQueue(TDspPool* pPool, int line)
{
    auto* p = static_cast<int16_t*>(DspPoolAlloc(pPool, kAecQueue * 2, 64, 220, __FILE__, line));
    if (p) std::memset(p, 0, kAecQueue * 2);
    return p;
}

}  // namespace

extern "C" int AecmOpen(void** phAec, const TAecmConfig* pConfig, void* pReserved)
{
    if (!phAec || !pConfig || !pReserved) return 0x08100001;
    // Only 16 is accepted, and the frame lengths become samples as ms * 16, so a 10 ms frame is
    // 160 samples.
    if (pConfig->nRate != 16) return 0x08100002;
    if (pConfig->nNearMs < 1 || pConfig->nNearMs > 64 || pConfig->nFarMs < 1 || pConfig->nFarMs > 64)
        return 0x08100003;
    TDspPool* pPool = nullptr;
    const TDspPoolParam poolParam{kAecArena};
    if (DspPoolCreate(&pPool, &poolParam) != 0) return 0x08100004;
    // A failed open hands the blocks back in reverse order, then drops the pool.
    void* taken[4] = {};
    int nTaken = 0;
    auto fail = [&](int rc) {
        while (nTaken > 0) DspPoolFree(pPool, taken[--nTaken], __FILE__, __LINE__);
        DspPoolDestroy(pPool);
        return rc;
    };
    auto* c = static_cast<TAecmContext*>(DspPoolAlloc(pPool, sizeof(TAecmContext), 64, 220, __FILE__, __LINE__));
    if (!c) return fail(0x08100005);
    taken[nTaken++] = c;
    // Zeroing leaves every queue index at 0, nApplied at 0 (no delay applied) and the estimate
    // history at 0.
    std::memset(c, 0, sizeof *c);
    c->pPool = pPool;
    if (!(c->far.pData = AllocQueue(pPool, __LINE__))) return fail(0x08100006);
    taken[nTaken++] = c->far.pData;
    if (!(c->near.pData = AllocQueue(pPool, __LINE__))) return fail(0x08100007);
    taken[nTaken++] = c->near.pData;
    if (!(c->out.pData = AllocQueue(pPool, __LINE__))) return fail(0x08100008);
    taken[nTaken++] = c->out.pData;
    c->nNearMs = pConfig->nNearMs;
    c->nFarMs = pConfig->nFarMs;
    c->nRate = pConfig->nRate;
    c->nNearSamples = c->nNearMs * c->nRate;
    c->nFarSamples = c->nFarMs * c->nRate;
    c->nBlock = kAecBlock;
    c->bFirstCall = 1;
    // Switch roles as used below: 0 core, 1 noise suppressor, 2 gain, 3 output filter, 4 delay
    // alignment, 6 suppressor policy.
    c->sw = TAecmSwitches{{1, 1, 0, 0, 0, 0, 0, 1}};
    nsx::WebRtcNsx_InitCore(&c->nsx, 16000);
    AecGainInit(&c->agc);
    AecFilterInit(c->filt);
    aec::AecDrawPhaseTable();
    c->pCore = static_cast<aec::TAecCore*>(DspPoolAlloc(pPool, sizeof(aec::TAecCore), 64, 220, __FILE__, __LINE__));
    if (!c->pCore) return fail(0x08100009);
    aec::AecCoreInit(c->pCore);
    *phAec = c;
    return 0;
}

// Frees the core and the queues, keeping the code of the first free that fails; the result of
// freeing the context is not reported.
extern "C" int AecmClose(void* hAec)
{
    if (!hAec) return 0x0810001b;
    auto* c = static_cast<TAecmContext*>(hAec);
    TDspPool* pPool = c->pPool;
    int rc = 0;
    auto give = [&](void* p, int code) {
        if (DspPoolFree(pPool, p, __FILE__, __LINE__) != 0 && rc == 0) rc = code;
    };
    give(c->pCore, 0x0810001c);
    give(c->out.pData, 0x0810001d);
    give(c->near.pData, 0x0810001e);
    give(c->far.pData, 0x0810001f);
    DspPoolFree(pPool, c, __FILE__, __LINE__);  // keeps a tracking pool's list empty
    if (DspPoolDestroy(pPool) != 0 && rc == 0) rc = 0x08100020;
    return rc;
}

extern "C" int AecmGetVersion(char* pBuffer, int32_t nSize, uint32_t* pLength, int32_t nRate)
{
    if (nRate != 16) return 0x08100019;
    if (!pBuffer || nSize < 128) return 0x0810001a;
    // snprintf truncates to nSize, but pLength receives the full length it reports.
    const int n = std::snprintf(pBuffer, size_t(nSize), "AEC Version: audio.aec16k_v200.001, Compile time: %s %s.\n",
                                __DATE__, __TIME__);
    if (pLength) *pLength = uint32_t(n);
    return 0;
}

extern "C" int AecmGetStatus(void* hAec, TAecmConfig* pOut)
{
    if (!hAec || !pOut) return 0x08100018;
    const auto* c = static_cast<const TAecmContext*>(hAec);
    pOut->nNearMs = c->nNearMs;
    pOut->nFarMs = c->nFarMs;
    pOut->nRate = c->nRate;
    if (pOut->pSwitches)
        for (int i : {0, 1, 2, 3, 4, 6, 7}) pOut->pSwitches->sw[i] = c->sw.sw[i];
    return 0;
}

extern "C" int AecmSetConfig(void* hAec, const TAecmConfig* pConfig)
{
    if (!hAec || !pConfig || !pConfig->pSwitches) return 0x08100021;
    auto* c = static_cast<TAecmContext*>(hAec);
    const int16_t* s = pConfig->pSwitches->sw;
    // Entries are stored as they pass their check. An invalid entry returns at once, with a code
    // that grows with its index, after the earlier entries were already stored. Index 5 is neither
    // checked nor stored.
    for (int i = 0; i < 5; ++i) {
        if (s[i] != 0 && s[i] != 1) return 0x08100022 + i;
        c->sw.sw[i] = s[i];
    }
    if (s[6] < 0 || s[6] > 3) return 0x08100027;
    c->sw.sw[6] = s[6];
    if (s[7] < 0 || s[7] > 3) return 0x08100028;
    c->sw.sw[7] = s[7];
    return 0;
}

extern "C" int AecmPlaySigSet(void* hAec, TAecmPlaySig* pFrame)
{
    if (!hAec || !pFrame || !pFrame->pData) return 0x08100014;
    auto* c = static_cast<TAecmContext*>(hAec);
    // On the first call only, the far queue is prefilled with b zero samples, so the far signal
    // reaches the core b samples late. Room must remain for one far frame: with 160-sample frames,
    // b may be at most 9840. bFirstCall is cleared before the check, so a rejected delay is not
    // tried again.
    if (c->bFirstCall) {
        c->bFirstCall = 0;
        const int64_t b = int64_t(pFrame->nStartDelayA) + pFrame->nStartDelayB;
        if (b > kAecQueue - c->nFarSamples) return 0x08100015;
        if (b > 0) {
            std::memset(c->far.pData, 0, sizeof(int16_t) * size_t(b));
            c->far.nRead = 0;
            c->far.nWrite = int(b);
        }
    }
    if (!c->sw.sw[4]) {
        // dwStatus 100 reports that unread far samples were dropped to make room.
        if (QueueAppend(c->far, pFrame->pData, c->nFarSamples)) pFrame->dwStatus = 100;
        return 0;
    }
    int nZeros = 0;
    const int16_t e = c->nEstimate;
    // e counts units of 128 samples. The first frame above 8 only arms the alignment. Later frames
    // insert zeros only when no delay has been applied yet or e has moved by 4 or more units.
    // Example: e = 10 inserts 1280 - 640 = 640 zeros.
    if (e > 8) {
        if (c->nArming <= 0) {
            ++c->nArming;
        } else if (c->nApplied < 1 || std::abs(c->nApplied - e) >= 4) {
            c->nApplied = e;
            aec::AecCoreResetConvergence(c->pCore);
            nZeros = e * 128 - 640;
        }
        c->nRestart = 1;
        // Clearing the history puts ten zeros in it, and nEstimate is their minimum. So e stays at
        // 0 until ten new estimates, all above 8, have arrived.
        std::memset(c->history, 0, sizeof c->history);
    }
    QueueAppend(c->far, pFrame->pData, nZeros + c->nFarSamples, nZeros);
    return 0;
}

extern "C" int AecmProcess(void* hAec, TAecmFrame* pFrame)
{
    if (!hAec || !pFrame || !pFrame->pIn || !pFrame->pOut) return 0x08100016;
    auto* c = static_cast<TAecmContext*>(hAec);
    QueueAppend(c->near, pFrame->pIn, c->nNearSamples);
    // Unread near samples are rounded down to whole 160-sample blocks. With 8 ms frames (128
    // samples), the first call gives n = 0 and the second gives 256 -> 160.
    const int n = (c->near.nWrite - c->near.nRead) / kAecBlock * kAecBlock;

    // Near samples wait in their queue until the far queue holds at least as many.
    if (c->far.nWrite - c->far.nRead >= n && n > 0) {
        QueueAppend(c->out, nullptr, n, 0, false);
        for (int blk = 0; blk < n / kAecBlock; ++blk) {
            const int16_t* pNear = c->near.pData + c->near.nRead;
            const int16_t* pFar = c->far.pData + c->far.nRead;
            int16_t* pOut = c->out.pData + c->out.nWrite;

            int64_t s = 0;
            // Sample 0 is left out of the sum. An all-zero block marks silence, and the first
            // block with signal after silence restarts the comfort noise.
            for (int i = 1; i < kAecBlock; ++i) s += std::abs(int(pNear[i]));
            if (s == 0) {
                c->bSilence = 1;
            } else if (c->bSilence) {
                c->bSilence = 0;
                aec::AecCoreRestartNoise(c->pCore);
            }

            if (c->sw.sw[0]) {
                // Five 32-sample sub-blocks make one 160-sample block. Only an estimate the core
                // sets to 0 or more is pushed, newest first, and the oldest entry falls off.
                for (int k = 0; k < 5; ++k) {
                    int16_t est = -1;
                    aec::AecCoreProcess(c->pCore, pFar + 32 * k, pNear + 32 * k, pOut + 32 * k, &est, &c->nRestart);
                    if (est >= 0) {
                        std::memmove(c->history + 1, c->history, sizeof(int16_t) * 9);
                        c->history[0] = est;
                    }
                }
                c->nEstimate = *std::min_element(c->history, c->history + 10);
            } else {
                std::memcpy(pOut, pNear, sizeof(int16_t) * kAecBlock);
            }
            if (c->sw.sw[1]) {
                nsx::WebRtcNsx_set_policy_core(&c->nsx, c->sw.sw[6]);
                // A nonzero return from the suppressor goes straight back to the caller. This
                // block's indices are not advanced, and blocks already finished in this call stay
                // queued.
                if (int rc = nsx::WebRtcNsx_ProcessCore(&c->nsx, pOut, nullptr, pOut, nullptr); rc != 0) return rc;
            }
            if (c->sw.sw[2] && AecGainProcess(&c->agc, pOut) != 0) return 0x08100017;
            if (c->sw.sw[3]) AecFilterProcess(c->filt, pOut);
            // The indices move only after every stage has run, so the next block reads fresh
            // samples.
            c->far.nRead += kAecBlock;
            c->near.nRead += kAecBlock;
            c->out.nWrite += kAecBlock;
        }
    }

    const int nFrame = c->nNearSamples;
    const int m = c->out.nWrite - c->out.nRead;
    // Continuing the 8 ms example: the first call finds out empty and only 128 near samples
    // unread, which is not above 160, so it outputs zeros. The second call processes 160 samples,
    // outputs 128 of them and leaves 32 in out.
    if (m >= nFrame) {
        std::memcpy(pFrame->pOut, c->out.pData + c->out.nRead, sizeof(int16_t) * nFrame);
        c->out.nRead += nFrame;
        return 0;
    }
    std::memcpy(pFrame->pOut, c->out.pData + c->out.nRead, sizeof(int16_t) * m);
    c->out.nRead += m;
    const int r = nFrame - m;
    const int nNearUnread = c->near.nWrite - c->near.nRead;
    // Near samples copied here skip every stage and are consumed, so they are never processed
    // later.
    if (nNearUnread > kAecBlock && nNearUnread >= r) {
        std::memcpy(pFrame->pOut + m, c->near.pData + c->near.nRead, sizeof(int16_t) * r);
        c->near.nRead += r;
    } else {
        std::memset(pFrame->pOut + m, 0, sizeof(int16_t) * r);
    }
    return 0;
}
