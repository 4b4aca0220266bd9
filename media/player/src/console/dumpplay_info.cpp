// nexoplayinfo and nexoplayall: the port's dump files played back into it.
// Per port two slots, each with a video dump (compressed frames or decoded
// pictures) and a sound dump (compressed frames or decoded sound); a video
// player thread plays the video slots and an audio player thread the sound
// slots, one slot after the other. With a control code set, the slots take
// turns every 5 s.
#include <array>
#include <atomic>

#include "console/console.h"
#include "console/dumpplay.h"
#include "devproxy.h"
#include "dumpfile/dumpread.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"

namespace {

constexpr u32 kVideoPeriodMs = 40, kAudioPeriodMs = 20;
constexpr u64 kTurnMs = 5000;
constexpr u32 kRecreateBufBytes = 10 * 1024 * 1024;

// File types of the command.
enum : u32 { kTypeVideoDat = 1, kTypeVideoYuv = 2, kTypeAudioDat = 3, kTypeAudioPcm = 4 };

// The dump of one player in one slot: its reader over the data and record
// files (compressed or decoded frames, by the file type).
struct TSlotFiles {
    CDumpRawReader tRaw;
    CDumpFrameReader tFrame;
    u32 dwType = 0;  // 0: no files
    bool Open() const { return dwType != 0; }
    void Close() {
        tRaw.Close();
        tFrame.Close();
        dwType = 0;
    }
    void Rewind() {
        tRaw.Rewind();
        tFrame.Rewind();
    }
};

struct TInfoSlot {
    TSlotFiles tVideo, tAudio;
    i32 nControl = 0;
};

// One port's dump players.
struct TInfoTask {
    // Guards nPort, the slots and their files: the command changes them,
    // the players hold it while they read a frame or act on the port. Not
    // held while a player sleeps, nor while the command stops a player.
    std::mutex mu;
    i32 nPort = -1;
    std::array<TInfoSlot, 2> atSlot;
    CPlayerThread video, audio;
};

std::array<TInfoTask, kDumpPlayTasks>& InfoTasks() {
    static std::array<TInfoTask, kDumpPlayTasks> s_atTask;
    return s_atTask;
}

// The switching origins: taken by the first video (audio) player of the
// process, moved on by a player whose slot has no partner.
std::atomic<u64> g_qwVideoOrigin{0}, g_qwAudioOrigin{0};
std::atomic<bool> g_bVideoOriginSet{false}, g_bAudioOriginSet{false};

// The player of one kind: its start period, origin and the slot files it
// plays.
struct TPlayerKind {
    bool bVideo;
    const char* szName;
    u32 dwPeriodMs;
    std::atomic<u64>* pOrigin;
    std::atomic<bool>* pOriginSet;
    TSlotFiles TInfoSlot::*pFiles;
};
const TPlayerKind kVideoKind{true, "PlayVidInfoFile", kVideoPeriodMs, &g_qwVideoOrigin,
                             &g_bVideoOriginSet, &TInfoSlot::tVideo};
const TPlayerKind kAudioKind{false, "PlayAudInfoFile", kAudioPeriodMs, &g_qwAudioOrigin,
                             &g_bAudioOriginSet, &TInfoSlot::tAudio};

// The window and hardware setting of the port's back end (0 and the given
// default for a plug-in).
void BackEndSettings(i32 nPort, DUDOVO_HWND* phWnd, i32* pnHw) {
    CFuncLock lock(nPort);
    IDevProxy* p = PortEntry(nPort);
    if (!p || p->m_hModule != DEVPROXY_BUILTIN) return;
    auto* b = static_cast<CVXDevProxy*>(p);
    *phWnd = b->PlayWnd();
    *pnHw = b->DecodeType();
}

// The slot's control code, acted on the port before the slot plays. Codes 3
// and 4 make a new port; the task keeps its number. Called with t.mu held.
void ApplyControl(TInfoTask& t, const TPlayerKind& k, i32 nControl) {
    const i32 port = t.nPort;
    DUDOVO_HWND wnd = 0;
    i32 hw = k.bVideo ? 0 : 1;
    if (k.bVideo) BackEndSettings(port, &wnd, &hw);
    switch (nControl) {
        case 1:
            DUDOVO_Pause(port, 1);
            DUDOVO_ResetBuffer(port, 1);
            DUDOVO_ResetBuffer(port, 3);
            DUDOVO_Pause(port, 0);
            break;
        case 2:
            DUDOVO_Stop(port);
            DUDOVO_Play(port, wnd);
            break;
        case 3:
        case 4: {
            if (nControl == 4 && !k.bVideo) break;
            DUDOVO_Stop(port);
            DUDOVO_CloseStream(port);
            DUDOVO_FreePort(port);
            i32 fresh = -1;
            BOOL32 ok;
            if (nControl == 3) {
                DUDOVO_Cleanup();
                DUDOVO_Startup();
                NexoPrintLog(NEXO_LOG_INFO, kDumpPlayTag, "enter DUDOVO_GetPort,company:%s,bHw:%d", "", hw);
                ok = DUDOVO_GetPortExt(nullptr, hw, &fresh);
            } else {
                ok = DUDOVO_GetPort(nullptr, hw, &fresh);
            }
            if (!ok) break;
            t.nPort = fresh;
            DUDOVO_EnableHwAcceleration(fresh, hw);
            DUDOVO_OpenStream(fresh, nullptr, 0, kRecreateBufBytes);
            DUDOVO_Play(fresh, wnd);
            break;
        }
        default:
            break;
    }
}

// Reads and hands on one frame of the slot; false at the end of a file or
// at a frame beyond any buffer (the reader logs it). Called with t.mu held.
bool PlayOneFrame(TInfoTask& t, const TPlayerKind& k, TSlotFiles& f, u32* pdwPeriodMs) {
    if (f.dwType == kTypeVideoDat || f.dwType == kTypeAudioDat) {
        tagRawData raw{};
        if (f.tRaw.Next(&raw) != DUMPREAD_FRAME) return false;
        if (k.bVideo && raw.video.m_byFrameRate != 0) *pdwPeriodMs = 1000u / raw.video.m_byFrameRate;
        const i32 kind = ClassifyMediaType(static_cast<u8>(raw.m_dwMediaType));
        if (k.bVideo) {
            if (kind == 2) DUDOVO_InputStreamData(t.nPort, &raw);
            else if (kind == 1) DUDOVO_InputVideoData(t.nPort, &raw);
        } else if (kind == 0) {
            DUDOVO_InputAudioData(t.nPort, &raw);
        } else {
            NexoDecPrint(0, "[%d]<%s> auddat wrong type : %d\n", t.nPort, k.szName, static_cast<int>(raw.m_dwMediaType));
        }
        return true;
    }
    __tVXFrameInfo frame{};
    if (f.tFrame.Next(&frame) != DUMPREAD_FRAME) return false;
    if (k.bVideo) {
        frame.m_dwKind = VXFRAME_KIND_MEMORY;
        if (frame.m_dwFrameType == VE_FRAME_I420 || frame.m_dwFrameType == VE_FRAME_NV12)
            PlayDecodedPicture(t.nPort, &frame);
    } else if (frame.m_dwKind == VXFRAME_KIND_AUDIO) {
        PlayDecodedSound(t.nPort, &frame);
    } else {
        NexoDecPrint(0, "[%d]<%s> pcm wrong type : %d\n", t.nPort, k.szName, static_cast<int>(frame.m_dwKind));
    }
    return true;
}

// Plays one slot from its start until its files end, its turn is over or
// a stop is asked for (then false).
bool PlaySlot(TInfoTask& t, const TPlayerKind& k, size_t nSlot) {
    {
        std::lock_guard lk(t.mu);
        TSlotFiles& f = t.atSlot[nSlot].*k.pFiles;
        if (!f.Open()) return true;
        f.Rewind();
    }
    u32 period = k.dwPeriodMs;
    const u64 start = plat::MonotonicMs();
    for (u32 n = 0;; ++n) {
        if (t.video.Stopping() && k.bVideo) return false;
        if (t.audio.Stopping() && !k.bVideo) return false;
        {
            std::lock_guard lk(t.mu);
            const i32 control = t.atSlot[nSlot].nControl;
            const u64 now = plat::MonotonicMs();
            if (control != 0 && ((now - k.pOrigin->load()) / kTurnMs) % 2 != nSlot) {
                if (!(t.atSlot[1 - nSlot].*k.pFiles).Open()) k.pOrigin->fetch_add(kTurnMs);
                nexocon::ZPrint("[%d]<%s> slot %d turn over\n", t.nPort, k.szName, static_cast<int>(nSlot));
                return true;
            }
        }
        if (!PaceFrame(k.bVideo ? t.video : t.audio, start, period, n)) return false;
        std::lock_guard lk(t.mu);
        TSlotFiles& f = t.atSlot[nSlot].*k.pFiles;
        if (!f.Open() || !PlayOneFrame(t, k, f, &period)) return true;
    }
}

// A player thread: the slots in turn, each with its control code first.
void PlayerThread(TInfoTask& t, const TPlayerKind& k) {
    CPlayerThread& self = k.bVideo ? t.video : t.audio;
    bool expected = false;
    if (k.pOriginSet->compare_exchange_strong(expected, true)) k.pOrigin->store(plat::MonotonicMs());
    i32 port;
    {
        std::lock_guard lk(t.mu);
        port = t.nPort;
    }
    if (!PortHasBackEnd(port)) return;
    for (;;) {
        for (size_t s = 0; s < 2; ++s) {
            if (self.Stopping()) return;
            {
                std::lock_guard lk(t.mu);
                const TInfoSlot& slot = t.atSlot[s];
                if (!(slot.*k.pFiles).Open()) continue;
                ApplyControl(t, k, slot.nControl);
            }
            if (!PlaySlot(t, k, s)) return;
        }
        if (!self.Sleep(10)) return;
    }
}

// Opens the record file, then the data file, of a slot; false with a line
// when one does not open (the slot keeps no file then).
bool OpenSlotFiles(TSlotFiles& f, const char* szPath, u32 dwType) {
    static const char* const kDataExt[] = {"", ".dat", ".yuv", ".dat", ".pcm"};
    std::string data, record;
    DumpNamesFromPath(szPath, kDataExt[dwType], ".info", &data, &record);
    DumpFilePtr pRecord(std::fopen(record.c_str(), "rb"));
    if (!pRecord) {
        NexoDecPrint(1, "<%s>[L%d] file: %s do not exit!\n", "nexoplayinfo", __LINE__, record.c_str());
        return false;
    }
    DumpFilePtr pData(std::fopen(data.c_str(), "rb"));
    if (!pData) {
        NexoDecPrint(1, "<%s>[L%d] file: %s  do not exit!\n", "nexoplayinfo", __LINE__, data.c_str());
        return false;
    }
    const bool bVideo = dwType == kTypeVideoDat;
    if (dwType == kTypeVideoDat || dwType == kTypeAudioDat)
        f.tRaw.Attach(std::move(pData), std::move(pRecord), bVideo);
    else
        f.tFrame.Attach(std::move(pData), std::move(pRecord));
    f.dwType = dwType;
    return true;
}

}  // namespace

void PlayInfo(u32 dwPort, u32 dwSlot, u32 dwType, const char* szPath, i32 nControl) {
    if (dwPort >= kDumpPlayTasks || dwSlot > 1) {
        NexoDecPrint(0, "[%d]<%s> max decode is :%d; set nid:%d, filenum:%d\n", static_cast<int>(dwPort),
                      "nexoplayinfo", static_cast<int>(kDumpPlayTasks), static_cast<int>(dwPort),
                      static_cast<int>(dwSlot));
        return;
    }
    TInfoTask& t = InfoTasks()[dwPort];
    if (!szPath) {
        t.video.Stop();
        t.audio.Stop();
    }
    const bool bVideo = dwType == kTypeVideoDat || dwType == kTypeVideoYuv;
    const bool bAudio = dwType == kTypeAudioDat || dwType == kTypeAudioPcm;
    {
        std::lock_guard lk(t.mu);
        TInfoSlot& slot = t.atSlot[dwSlot];
        TSlotFiles* f = bVideo ? &slot.tVideo : bAudio ? &slot.tAudio : nullptr;
        if (f) f->Close();
        if (szPath && f && !OpenSlotFiles(*f, szPath, dwType)) return;
        t.nPort = static_cast<i32>(dwPort);
        slot.nControl = nControl;
    }
    if (bVideo && !t.video.Running()) t.video.Start([&t] { PlayerThread(t, kVideoKind); });
    if (bAudio && !t.audio.Running()) t.audio.Start([&t] { PlayerThread(t, kAudioKind); });
}

bool PlayInfoWaitIdle(u32 dwPort, u32 dwMs) {
    if (dwPort >= kDumpPlayTasks) return true;
    TInfoTask& t = InfoTasks()[dwPort];
    const u64 end = plat::MonotonicMs() + dwMs;
    while (t.video.Running() || t.audio.Running()) {
        if (plat::MonotonicMs() >= end) return false;
        plat::SleepMs(5);
    }
    return true;
}

ZEP_API void nexoplayinfo(ZepParam nPort, ZepParam nSlot, ZepParam nType, ZepParam szPath, ZepParam nControl) {
    PlayInfo(static_cast<u32>(nPort), static_cast<u32>(nSlot), static_cast<u32>(nType),
             reinterpret_cast<const char*>(szPath), static_cast<i32>(nControl));
}

ZEP_API void nexoplayall(ZepParam nSlot, ZepParam nType, ZepParam szPath, ZepParam nControl) {
    for (i32 port = 0; port < DUDOVO_PORT_NUM; ++port) {
        if (!PortHasBackEnd(port)) continue;
        nexocon::ZPrint("\n解码器%.02d\n", port);
        nexoplayinfo(static_cast<ZepParam>(port), nSlot, nType, szPath, nControl);
        plat::SleepMs(30);
    }
}
