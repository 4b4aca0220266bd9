// nexoopenps: feeds "ps.dat" of the current folder to a port in the chunks
// whose lengths "ps.txt" lists, three times over.
#include <array>
#include <cerrno>
#include <cstring>

#include "console/console.h"
#include "console/dumpplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vxmedia/mediatype.h"

namespace {

constexpr size_t kPsBuffer = 512 * 1024;
constexpr u32 kPsPasses = 3;
constexpr u32 kPsChunkGapMs = 25;

std::array<CPlayerThread, DUDOVO_PORT_NUM>& PsThreads() {
    static std::array<CPlayerThread, DUDOVO_PORT_NUM> s_atThread;
    return s_atThread;
}

DumpFilePtr OpenPsFile(const char* szName, const char* szMode) {
    DumpFilePtr f(std::fopen(szName, szMode));
    if (!f) {
        const int err = errno;
        NexoPrintLog(NEXO_LOG_ERROR, kDumpPlayTag, "<%s> %s: %s (%d)", "nexoopenps", szName, std::strerror(err), err);
        nexocon::ZPrint("<%s> open %s failed: %s\n", "nexoopenps", szName, std::strerror(err));
    }
    return f;
}

// The chunks go in as a program stream with packet numbers counting up from
// 1, so that the port's reader keeps the frames that span two chunks.
void PsThread(CPlayerThread& thread, i32 nPort) {
    CPlayBuffer buf(kPsBuffer);
    DumpFilePtr dat = OpenPsFile("ps.dat", "rb");
    if (!dat) return;
    CDumpLengthReader txt;
    if (!txt.Attach(OpenPsFile("ps.txt", "r"))) return;
    u32 passes = 0, seq = 0;
    bool bChunkInPass = false;
    while (passes < kPsPasses) {
        i32 len = 0;
        if (!txt.Next(&len)) {
            // A length file without one length would never end a pass.
            if (!bChunkInPass) return;
            txt.Rewind();
            std::rewind(dat.get());
            ++passes;
            bChunkInPass = false;
            continue;
        }
        bChunkInPass = true;
        if (len < 0 || !buf.Fit(static_cast<size_t>(len))) {
            NexoPrintLog(NEXO_LOG_ERROR, kDumpPlayTag, "[%d]<%s> chunk length %d beyond 0..%u, play ends", nPort,
                         "nexoopenps", len, kDumpMaxPayload);
            return;
        }
        size_t got = std::fread(buf.Data(), 1, static_cast<size_t>(len), dat.get());
        if (got < static_cast<size_t>(len)) std::rewind(dat.get());
        if (got == 0) continue;
        tagRawData raw{};
        raw.m_pbyData = buf.Data();
        raw.m_dwDataLen = static_cast<u32>(got);
        raw.m_dwMediaType = MEDIA_TYPE_PS;
        raw.m_dwFrameId = ++seq;
        DUDOVO_InputStreamData(nPort, &raw);
        if (!thread.Sleep(kPsChunkGapMs)) return;
    }
}

}  // namespace

bool OpenPsWaitIdle(u32 dwPort, u32 dwMs) {
    if (dwPort >= DUDOVO_PORT_NUM) return true;
    const u64 end = plat::MonotonicMs() + dwMs;
    while (PsThreads()[dwPort].Running()) {
        if (plat::MonotonicMs() >= end) return false;
        plat::SleepMs(5);
    }
    return true;
}

ZEP_API void nexoopenps(ZepParam nPort) {
    const u32 port = static_cast<u32>(nPort);
    if (port >= DUDOVO_PORT_NUM) return;
    CPlayerThread& thread = PsThreads()[port];
    thread.Stop();
    if (!thread.Start([&thread, port] { PsThread(thread, static_cast<i32>(port)); })) return;
    plat::SleepMs(100);
}
