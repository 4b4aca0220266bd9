// Console commands of a port's sound: volume and mute, sound output and its
// devices, the demuxed ADPCM, re-encoding and synchronisation, and the
// capture with its processing.
#include <cstdio>
#include <cstring>
#include <memory>

#include "console/console.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "audcap/vxaudiocapture.h"

using namespace nexocon;  // the console's helpers

namespace {


// A frame record in its audio view: kind 1, the codec as frame type.
__tVXFrameInfo AudioFormat(ZepParam nType, ZepParam nChannels, ZepParam nBits, ZepParam nRate) {
    // Only the kind, codec and audio format are set, and the rest stays zero. Values are narrowed
    // to 16 bits, so a rate above 65535 wraps.
    __tVXFrameInfo f{};
    f.m_dwKind = 1;
    f.m_dwFrameType = static_cast<u32>(nType);
    f.audio.m_wChannels = static_cast<u16>(nChannels);
    f.audio.m_wBitsPerSample = static_cast<u16>(nBits);
    f.audio.m_wSampleRate = static_cast<u16>(nRate);
    return f;
}

// The capture callback of nexosetcap.
void CapBack(__tVXFrameInfo* pFrame, void* /*pUser*/) {
    // Null frames are ignored; otherwise the channel count, codec and length are printed.
    if (!pFrame) return;
    ZPrint("<%s> channel:%d; type:%d; len:%d\n", "pCapBack", pFrame->audio.m_wChannels,
           static_cast<int>(pFrame->m_dwFrameType), static_cast<int>(pFrame->m_dwLength));
}

}  // namespace

ZEP_API void nexogetvolume(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> volume:%d \n", Int(nPort), "nexogetvolume", DUDOVO_GetAudioVolume(Int(nPort)));
}

ZEP_API void nexosetvolume(ZepParam nPort, ZepParam nVolume) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> return:%d volume:%d\n", Int(nPort), "nexosetvolume",
           DUDOVO_SetAudioVolume(Int(nPort), Int(nVolume)), Int(nVolume));
}

ZEP_API void nexosetmute(ZepParam nPort, ZepParam bMute) {
    if (!nexocon::IsBuiltIn(nPort, "nexosetmute")) return;
    const i32 port = Int(nPort);
    // On failure the port's last error is printed first; the result line follows in both cases.
    const BOOL32 r = DUDOVO_SetAudCapMute(port, Int(bMute));
    if (!r) NexoDecPrint(0, "[%d]<%s> bmute: %d, fail: %d\n", port, "nexosetmute", Int(bMute), LastError(port));
    NexoDecPrint(0, "[%d]<%s> bmute: %d, Ret: %d\n", port, "nexosetmute", Int(bMute), r);
}

ZEP_API void nexosetmutex(ZepParam nPort, ZepParam bMute) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> return:%d Mutex:%d\n", Int(nPort), "nexosetmutex", DUDOVO_SetAudioMutex(Int(nPort), Int(bMute)),
           Int(bMute));
}

ZEP_API void nexoablemutex(ZepParam nPort, ZepParam bOn) {
    // No port check here; the call itself answers for an unknown port.
    const BOOL32 r = DUDOVO_EnableMixerAudio(Int(nPort), Int(bOn));
    NexoDecPrint(0, "[%d]<%s> enable: %d, Ret: %d\n", Int(nPort), "nexoablemutex", Int(bOn), r);
}

ZEP_API void nexojustwave(ZepParam nPort, ZepParam nCoefficient) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> return:%d nCoefficient:%d\n", Int(nPort), "nexojustwave",
           DUDOVO_AdjustWaveAudio(Int(nPort), Int(nCoefficient)), Int(nCoefficient));
}

ZEP_API void nexosetcapvolume(ZepParam nPort, ZepParam nVolume) {
    if (!nexocon::IsBuiltIn(nPort, "nexosetcapvolume")) return;
    DUDOVO_SetAudCapVolume(Int(nPort), Int(nVolume));
}

ZEP_API void nexogetcapvolume(ZepParam nPort) {
    if (!nexocon::IsBuiltIn(nPort, "nexogetcapvolume")) return;
    i32 volume = 0;
    const BOOL32 r = DUDOVO_GetAudCapVolume(Int(nPort), &volume);
    ZPrint("[%d]<%s> return:%d volume:%d\n", Int(nPort), "nexogetcapvolume", r, volume);
}

ZEP_API void nexogetcapmute(ZepParam nPort) {
    i32 mute = 0;
    const BOOL32 r = DUDOVO_GetAudCapMute(Int(nPort), &mute);
    NexoDecPrint(0, "[%d]<%s> return:%d mute:%d\n", Int(nPort), "nexogetcapmute", r, mute);
}

// The capture processing switches; the save stages switch the stage files.
ZEP_API int nexosavecappcm(ZepParam nPort, ZepParam bAgc, ZepParam nAgcLevel, ZepParam bNs, ZepParam nNsLevel,
                           ZepParam bAec, ZepParam nSave) {
    // A bad port returns its own number. A port when no capture owner exists gives
    // DEVPROXY_ERR_NOT_SUPPORTED, and a stopped capture module gives 0.
    if (!PortOk(nPort)) return Int(nPort);
    if (!CVXDevProxy::CaptureOwner()) return static_cast<int>(DEVPROXY_ERR_NOT_SUPPORTED);
    if (!ACIsStarted()) return 0;
    // The capture call's 0 for success becomes 1, and anything else 0.
    return ACSetAudioCapProcess(0, Int(bAgc), Int(nAgcLevel), Int(bNs), Int(nNsLevel), Int(bAec), Int(nSave)) == 0
               ? 1
               : 0;
}

ZEP_API void nexosetcap(ZepParam nPort, ZepParam bOn, ZepParam nType, ZepParam nChannels, ZepParam nBits,
                        ZepParam nRate) {
    if (!nexocon::IsBuiltIn(nPort, "nexosetcap")) return;
    const i32 port = Int(nPort);
    BOOL32 r = 0;
    // Only bOn 1 opens the capture with CapBack and a null user value; any other value closes it.
    if (Int(bOn) == 1) {
        __tVXFrameInfo f = AudioFormat(nType, nChannels, nBits, nRate);
        f.m_dwLength = 480;
        r = DUDOVO_OpenCaptureAudio(port, &CapBack, &f, nullptr);
    } else {
        r = DUDOVO_CloseCaptureAudio(port);
    }
    ZPrint("[%d]<%s> return:%d; type: %d, channel:%d, bit:%d, sample: %d\n", port, "nexosetcap", r, Int(nType),
           Int(nChannels), Int(nBits), Int(nRate));
}

ZEP_API int nexoplaysound(ZepParam nPort, ZepParam bOn) {
    // 1 plays and any other value stops; the call's result is returned as is.
    return Int(bOn) == 1 ? DUDOVO_PlaySound(Int(nPort)) : DUDOVO_StopSound(Int(nPort));
}

ZEP_API void nexosetadpcm(ZepParam nPort, ZepParam bOn) {
    const i32 port = Int(nPort);
    const BOOL32 r = DUDOVO_SetDemuxAdpcm(port, Int(bOn));
    ZPrint("[%d]<%s> SetDemuxAdpcm set :%d; ret: %d\n", port, "nexosetadpcm", Int(bOn), r);
    // The state is read back only after the set answered 1.
    if (r != 1) return;
    BOOL32 on = 0;
    const BOOL32 g = DUDOVO_GetDemuxAdpcm(port, &on);
    ZPrint("[%d]<%s> GetDemuxAdpcm get :%d; ret: %d\n", port, "nexosetadpcm", on, g);
}

ZEP_API void nexogetadpcm(ZepParam nPort) {
    BOOL32 on = 0;
    const BOOL32 r = DUDOVO_GetDemuxAdpcm(Int(nPort), &on);
    ZPrint("[%d]<%s> GetDemuxAdpcm set :%d; ret: %d\n", Int(nPort), "nexogetadpcm", on, r);
}

ZEP_API void nexoaudreenc(ZepParam nPort, ZepParam nType, ZepParam nChannels, ZepParam nBits, ZepParam nRate,
                          ZepParam nStream) {
    __tVXFrameInfo f = AudioFormat(nType, nChannels, nBits, nRate);
    // The result is not checked; the log line only echoes the arguments.
    DUDOVO_ConfigReEncode(Int(nPort), &f, Int(nStream));
    NexoDecPrint(0, "[%d]<%s> aud type: %d, channel: %d, bit: %d, sample: %d, stream: %d\n", Int(nPort),
                 "nexoaudreenc", Int(nType), Int(nChannels), Int(nBits), Int(nRate), Int(nStream));
}

ZEP_API void nexoaudsync(ZepParam nPort, ZepParam bOn, ZepParam nKind) {
    const i32 port = Int(nPort);
    // On failure the last error is printed first; the settings line follows in both cases.
    if (!DUDOVO_SyncToAudio(port, Int(bOn), Int(nKind)))
        NexoDecPrint(0, "[%d]<%s> fail error: %d\n", port, "nexoaudsync", LastError(port));
    NexoDecPrint(0, "[%d]<%s> bAudSync: %d, ts: %d\n", port, "nexoaudsync", Int(bOn), Int(nKind));
}

ZEP_API void nexoaudstream(ZepParam nPort, ZepParam nStream) {
    const i32 port = Int(nPort);
    const BOOL32 r = DUDOVO_SetAudioStream(port, Int(nStream));
    // As in nexoaudsync, the error line comes before the result line.
    if (!r) NexoDecPrint(0, "[%d]<%s> fail error: %d\n", port, "nexoaudstream", LastError(port));
    NexoDecPrint(0, "[%d]<%s> stream: %d, Ret: %d\n", port, "nexoaudstream", Int(nStream), r);
}

// Up to six lines of the list file (511 characters each, their last
// character, the line feed, removed) as the sound output devices.
ZEP_API void nexoplaysoundex(ZepParam nPort, ZepParam szList) {
    const i32 port = Int(nPort);
    constexpr int kMaxLines = 6;
    constexpr size_t kLineBytes = 512;
    const char* path = Str(szList);
    // fclose runs on every return path. A null path string is reported as an open failure.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(path ? std::fopen(path, "r") : nullptr, &std::fclose);
    if (!f) {
        NexoDecPrint(0, "[%d]<%s> %s open fail\n", port, "nexoplaysoundex", Shown(szList));
        return;
    }
    // Zero-filled, so lines that were not read print as empty strings in the log lines below.
    char lines[kMaxLines][kLineBytes] = {};
    const char* devices[kMaxLines] = {};
    int count = 0;
    // Stops after six lines or at end of file. fgets takes at most 511 characters, so a longer
    // line continues in the next entry.
    while (count < kMaxLines && std::fgets(lines[count], kLineBytes, f.get())) {
        const size_t n = std::strlen(lines[count]);
        if (n > 0) lines[count][n - 1] = 0;
        devices[count] = lines[count];
        ++count;
    }
    // Only the first count entries are filled and passed; zero lines passes a count of 0.
    const BOOL32 r = DUDOVO_PlaySoundEx(port, devices, count);
    if (!r)
        NexoDecPrint(0, "[%d]<%s> Guid: %s,%s,%s, fail: %d\n", port, "nexoplaysoundex", lines[0], lines[1], lines[2],
                     LastError(port));
    NexoDecPrint(0, "[%d]<%s> count: %d; Guid: %s,%s,%s, Ret: %d\n", port, "nexoplaysoundex", count, lines[0],
                 lines[1], lines[2], r);
}
