#pragma once
// The player port's PCM ring and its audio clock.
#include <cstring>
#include <memory>
#include <new>

#include "nexort/nexoapi.h"

// Byte ring with a write index that starts at 1 and a read index that starts
// at 0: the oldest buffered byte is the one after the read index. No lock:
// the player stream's lock guards it.
class CAPRing {
public:
    static constexpr u32 kSize = 0x168000;  // 1474560 bytes

    // False when out of memory.
    bool Alloc() {
        m_pData.reset(new (std::nothrow) u8[kSize]);
        Reset();
        return m_pData != nullptr;
    }
    void Reset() {
        m_dwRead = 0;
        m_dwWrite = 1;
    }
    u32 Buffered() const { return (m_dwWrite + kSize - (m_dwRead + 1)) % kSize; }
    u32 Free() const { return kSize - 1 - Buffered(); }

    // Appends n bytes; false (nothing written) when they do not fit.
    bool Write(const u8* p, u32 n) {
        if (n > Free()) return false;
        const u32 first = n < kSize - m_dwWrite ? n : kSize - m_dwWrite;
        std::memcpy(m_pData.get() + m_dwWrite, p, first);
        std::memcpy(m_pData.get(), p + first, n - first);
        m_dwWrite = (m_dwWrite + n) % kSize;
        return true;
    }
    // Takes the oldest n bytes; false (nothing taken) when fewer are buffered.
    bool Read(u8* p, u32 n) {
        if (n > Buffered()) return false;
        const u32 from = (m_dwRead + 1) % kSize;
        const u32 first = n < kSize - from ? n : kSize - from;
        std::memcpy(p, m_pData.get() + from, first);
        std::memcpy(p + first, m_pData.get(), n - first);
        m_dwRead = (m_dwRead + n) % kSize;
        return true;
    }
    // Drops the oldest bytes so that the newest `keep` remain.
    void KeepNewest(u32 keep) {
        if (keep >= Buffered()) return;
        m_dwRead = (m_dwWrite + 2 * kSize - keep - 1) % kSize;
    }
    // The buffered bytes become the silent byte; the positions stay.
    void Silence(u8 bySilent) {
        if (!m_pData) return;
        const u32 n = Buffered(), from = (m_dwRead + 1) % kSize;
        const u32 first = n < kSize - from ? n : kSize - from;
        std::memset(m_pData.get() + from, bySilent, first);
        std::memset(m_pData.get(), bySilent, n - first);
    }

private:
    std::unique_ptr<u8[]> m_pData;
    u32 m_dwRead = 0;
    u32 m_dwWrite = 1;
};

// The audio clock in ms: it advances by the samples played x 1000 / rate and
// carries the remainder, so frames shorter than 10 ms (44100 Hz and its
// halves) do not run it fast.
class CAPClock {
public:
    u64 Ms() const { return m_qwMs; }
    void Set(u64 qwMs) {
        m_qwMs = qwMs;
        m_qwRemainder = 0;
    }
    // samples per channel at rate Hz; returns the new clock.
    u64 Advance(u32 dwSamples, u32 dwRate) {
        if (dwRate == 0) return m_qwMs;
        const u64 t = u64{dwSamples} * 1000 + m_qwRemainder;
        m_qwMs += t / dwRate;
        m_qwRemainder = t % dwRate;
        return m_qwMs;
    }

private:
    u64 m_qwMs = 0;
    u64 m_qwRemainder = 0;  // sample-ms not yet a whole ms
};
