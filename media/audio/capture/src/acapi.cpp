// The capture port's exports, the open-record checks and the module state.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "acstream.h"
#include "audenc/vxaudioencode.h"
#include "vxmedia/mediatype.h"
#include "nexort/nexolog.h"
#include "platform/module.h"

namespace {
constexpr const char* kTag = "AudioCapture";

// Set by VXAC_Startup and cleared by VXAC_Cleanup through exchange, so a second start or an
// unmatched cleanup is refused; every other export except the scaling and version calls checks it
// first and returns 4013 when it is clear.
std::atomic<bool> g_bStarted{false};  // the module's started flag

// Fallback channels, sample rate and bits per codec; AdjustAudEncParam uses each field only where
// the caller's value is invalid.
struct TEncDefault {
    u16 wChannels, wRate, wBits;
};

// G722, AACLC and G7221C have their own defaults; any other media type falls back to mono 8000 Hz
// 16-bit.
TEncDefault DefaultsOf(u32 dwMediaType) {
    switch (dwMediaType) {
    case MEDIA_TYPE_G722: return {1, 16000, 16};
    case MEDIA_TYPE_AACLC: return {2, 32000, 16};
    case MEDIA_TYPE_G7221C: return {1, 32000, 16};
    default: return {1, 8000, 16};
    }
}

}  // namespace

// Replaces invalid channels, rate or bits by the codec's defaults and sets
// the frame length to the codec's frame.
void AdjustAudEncParam(__tVXFrameInfo* p) {
    const u32 type = p->m_dwFrameType;
    const TEncDefault d = DefaultsOf(type);
    // Each field is checked on its own: an AACLC format with 3 channels and 8 bits becomes 2
    // channels and keeps its 8 bits.
    if (p->audio.m_wChannels != 1 && p->audio.m_wChannels != 2) p->audio.m_wChannels = d.wChannels;
    if (!IsValidSampleRate(p->audio.m_wSampleRate)) p->audio.m_wSampleRate = d.wRate;
    if (p->audio.m_wBitsPerSample != 8 && p->audio.m_wBitsPerSample != 16 && p->audio.m_wBitsPerSample != 32) p->audio.m_wBitsPerSample = d.wBits;
    // The frame length in bytes is forced per codec; types not listed here, and AACLC with bits
    // other than 16, keep the caller's length, which ACOpenAudioRecord then checks.
    switch (type) {
    case MEDIA_TYPE_PCMA:
    case MEDIA_TYPE_PCMU:
    case MEDIA_TYPE_G726_16:
    case MEDIA_TYPE_G726_24:
    case MEDIA_TYPE_G726_32:
    case MEDIA_TYPE_G726_40: p->m_dwLength = 480; break;
    case MEDIA_TYPE_ADPCM: p->m_dwLength = 512; break;
    case MEDIA_TYPE_G722: p->m_dwLength = 1152; break;
    case MEDIA_TYPE_G728: p->m_dwLength = 160; break;
    case MEDIA_TYPE_AACLC:
        if (p->audio.m_wBitsPerSample == 16) p->m_dwLength = p->audio.m_wChannels == 2 ? 4096 : 2048;
        break;
    case MEDIA_TYPE_G7221C: p->m_dwLength = 1280; break;
    // The Opus frame scales with the format and is computed in u32: 48000 Hz stereo gives 48000 x
    // 2 x 320 / 8000 = 3840 bytes, and 8000 Hz mono gives 320.
    case MEDIA_TYPE_OPUS: p->m_dwLength = u32{p->audio.m_wSampleRate} * p->audio.m_wChannels * 320 / 8000; break;
    case MEDIA_TYPE_AMR: p->m_dwLength = 320; break;
    default: break;
    }
}

// 0 or 4010 for a bitrate (field x 10 bit/s) the codec does not take.
int CheckAudEncBitrate(const __tVXFrameInfo* p) {
    const u32 field = p->audio.m_wBitrate;
    // The field holds tens of bits per second, so 6400 means 64000 bit/s.
    const u32 bps = field * 10;
    const u32 rate = p->audio.m_wSampleRate;
    bool ok = true;
    const char* msg = nullptr;
    switch (p->m_dwFrameType) {
    case MEDIA_TYPE_PCMA:
    case MEDIA_TYPE_PCMU: ok = bps == 64000; msg = "PCMA bitrate invalid %d\n"; break;
    case MEDIA_TYPE_ADPCM: ok = bps == 40000; msg = "ADPCM bitrate invalid %d\n"; break;
    case MEDIA_TYPE_G722: ok = bps == 64000; msg = "G722 bitrate invalid %d\n"; break;
    case MEDIA_TYPE_G728: ok = bps == 16000; msg = "G728 bitrate invalid %d\n"; break;
    case MEDIA_TYPE_G7221C:
        ok = bps == 24000 || bps == 32000 || bps == 48000;
        msg = "G7221C bitrate invalid %d\n";
        break;
    case MEDIA_TYPE_AACLC:
        // AACLC's bitrate is tied to its sample rate (16000 Hz to 48000, 32000 Hz to 72000, 48000
        // Hz to 128000 bit/s); any other rate accepts any bitrate.
        ok = rate == 16000 ? bps == 48000 : rate == 32000 ? bps == 72000 : rate == 48000 ? bps == 128000 : true;
        msg = "AACLC bitrate invalid %d\n";
        break;
    case MEDIA_TYPE_AMR:
        ok = bps == 4750 || bps == 5150 || bps == 5900 || bps == 6700 || bps == 7400 || bps == 7950 ||
             bps == 10200 || bps == 12200;
        msg = "AMR bitrate invalid %d\n";
        break;
    case MEDIA_TYPE_G726_16: ok = bps == 16000; msg = "G726_16 bitrate invalid %d\n"; break;
    case MEDIA_TYPE_G726_24: ok = bps == 24000; msg = "G726_24 bitrate invalid %d\n"; break;
    case MEDIA_TYPE_G726_32: ok = bps == 32000; msg = "G726_32 bitrate invalid %d\n"; break;
    case MEDIA_TYPE_G726_40: ok = bps == 40000; msg = "G726_40 bitrate invalid %d\n"; break;
    case MEDIA_TYPE_OPUS: ok = bps >= 6000 && bps <= 510000; msg = "OPUS bitrate invalid %d\n"; break;
    // A media type not listed is logged but accepted with 0.
    default: NexoPrintLog(NEXO_LOG_ERROR, kTag, "audio enc type invalid \n"); return 0;
    }
    // A zero field is accepted for every codec; only a nonzero mismatch logs the codec's own
    // message and yields 4010.
    if (field == 0 || ok) return 0;
    NexoPrintLog(NEXO_LOG_ERROR, kTag, msg, static_cast<int>(field));
    return VXACAP_ERR_FORMAT;
}

void ACSetStarted(bool bStarted) { g_bStarted = bStarted; }
bool ACIsStarted() { return g_bStarted; }

// The address of this function is what locates the module whose folder is stored.
void ACGetModulePath() {
    // The folder of the module this code is linked into.
    std::string path = plat::ModuleFolderOf(reinterpret_cast<const void*>(&ACGetModulePath));
    // The stored path is cut to 256 bytes.
    if (path.size() > 256) path.resize(256);
    ACSetModulePath(std::move(path));
}

int ACOpenAudioRecord(int nStream, PFN_VXAC_AudioCallBack pfnCallBack, __tVXFrameInfo* pFormat, void* pUser,
                      int* pnPort) {
    // A null port pointer is checked first and yields 4001, even when other arguments are also
    // missing.
    if (!pnPort) return VXACAP_ERR_DEVICE;
    if (!pfnCallBack || !pFormat) return 36;
    // nStream must index one of the manager's kStreams streams; the exports always pass stream 0.
    if (nStream < 0 || nStream >= CACStreamMgr::kStreams) return VXACAP_ERR_STREAM;
    // 12000 and 24000 Hz are refused before AdjustAudEncParam could replace the rate.
    if (pFormat->audio.m_wSampleRate == 12000 || pFormat->audio.m_wSampleRate == 24000) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "Unsupport SampleRate :%d\n", pFormat->audio.m_wSampleRate);
        return VXACAP_ERR_FORMAT;
    }
    // Only the bits field is corrected, and in the caller's own record; a channel count other than
    // 1 is only warned about here and left for AdjustAudEncParam.
    if (pFormat->audio.m_wBitsPerSample != 16 || pFormat->audio.m_wChannels != 1) {
        NexoPrintLog(NEXO_LOG_WARN, kTag, "intput enc param error ! bitwidth:%d,channel:%d\n", pFormat->audio.m_wBitsPerSample,
                     pFormat->audio.m_wChannels);
        pFormat->audio.m_wBitsPerSample = 16;
    }
    // The remaining adjustments work on a copy, so the caller's record keeps its channels, rate
    // and length.
    __tVXFrameInfo f = *pFormat;
    AdjustAudEncParam(&f);
    // For the PCM pass-through type with no usable length, one 10 ms frame is derived: 16000 Hz x
    // 16 bits x 1 channel / 800 = 320 bytes.
    if ((f.m_dwLength == 0 || f.m_dwLength > 0x8000) && f.m_dwFrameType == VXACAP_MEDIA_PCM)
        f.m_dwLength = u32{f.audio.m_wSampleRate} * f.audio.m_wBitsPerSample * f.audio.m_wChannels / 800;
    // block is the bytes per sample frame; the length must be a whole number of blocks and last at
    // most 100 ms: 16000 Hz mono 16-bit allows up to 3200 bytes, since 1600 blocks x 1000 / 16000
    // = 100.
    const u32 block = u32{f.audio.m_wBitsPerSample} * f.audio.m_wChannels / 8;
    if (block == 0 || f.m_dwLength == 0 || f.m_dwLength % block != 0 ||
        u64{f.m_dwLength / block} * 1000 / f.audio.m_wSampleRate > 100)
        return VXACAP_ERR_FORMAT;
    if (CheckAudEncBitrate(&f) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "input enc param bitrate invalid %d\n", f.audio.m_wBitrate);
        return VXACAP_ERR_FORMAT;
    }
    // The stream is uninitialised first, so an open replaces a record already running; a failed
    // Init is undone again so no half-built stream remains.
    CACStream& s = ACStreamMgr().Stream(nStream);
    s.Uninit();
    if (const int r = s.Init(&f, pfnCallBack, pUser); r != 0) {
        s.Uninit();
        return r;
    }
    return 0;
}

int ACCloseAudioRecord(int nStream) {
    if (nStream < 0 || nStream >= CACStreamMgr::kStreams) return VXACAP_ERR_STREAM;
    return ACStreamMgr().Stream(nStream).Uninit();
}

int ACSetAudioCapProcess(int nStream, int a, int b, int c, int d, int e, int f) {
    if (nStream < 0 || nStream >= CACStreamMgr::kStreams) return VXACAP_ERR_STREAM;
    // The six values go to the stream unchecked, and the call reports 0 for any valid stream.
    ACStreamMgr().Stream(nStream).SetProcess(a, b, c, d, e, f);
    return 0;
}

// ---------------------------------------------------------------- exports

NEXO_API int VXAC_Startup() {
    // exchange tests and sets in one step, so of two concurrent starts only one gets 0.
    if (g_bStarted.exchange(true)) return VXACAP_ERR_STARTED;
    ACGetModulePath();
    return 0;
}

NEXO_API int VXAC_Cleanup() {
    if (!g_bStarted.exchange(false)) return VXACAP_ERR_NOT_STARTED;
    return 0;
}

NEXO_API int VXAC_OpenAudioRecord(PFN_VXAC_AudioCallBack pfnCallBack, __tVXFrameInfo* pFormat, void* pUser,
                                  int* pnPort) {
    if (!g_bStarted) return VXACAP_ERR_NOT_STARTED;
    const int r = ACOpenAudioRecord(0, pfnCallBack, pFormat, pUser, pnPort);
    // The port number is written only on success; ACOpenAudioRecord has already refused a null
    // pnPort.
    if (r == 0 && pnPort) *pnPort = 0;
    return r;
}

NEXO_API int VXAC_CloseAudioRecord() {
    if (!g_bStarted) return VXACAP_ERR_NOT_STARTED;
    // Returns 0 whenever started, whatever ACCloseAudioRecord reports.
    ACCloseAudioRecord(0);
    return 0;
}

NEXO_API int VXAC_SetAudioCapProcess(int a, int b, int c, int d, int e, int f) {
    if (!g_bStarted) return VXACAP_ERR_NOT_STARTED;
    ACSetAudioCapProcess(0, a, b, c, d, e, f);
    return 0;
}

NEXO_API int VXAC_SetAudioCapMute(int nMute) {
    if (!g_bStarted) return VXACAP_ERR_NOT_STARTED;
    ACStreamMgr().Stream(0).SetMute(nMute);
    return 0;
}

NEXO_API int VXAC_GetAudioCapMute() {
    if (!g_bStarted) return VXACAP_ERR_NOT_STARTED;
    // The stream's mute value is the result itself.
    return ACStreamMgr().Stream(0).GetMute();
}

NEXO_API int VXAC_SetAudioCapVolume(int nVolume) {
    if (!g_bStarted) return VXACAP_ERR_NOT_STARTED;
    // 0..255, 255 leaving the sound as it is: a larger value would amplify
    // and wrap the samples, a negative one invert them.
    if (nVolume < 0 || nVolume > 255) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "capture volume %d outside 0..255", nVolume);
        return VXACAP_ERR_FORMAT;
    }
    ACStreamMgr().Stream(0).SetVolume(nVolume);
    return 0;
}

NEXO_API int VXAC_GetAudioCapVolume() {
    if (!g_bStarted) return VXACAP_ERR_NOT_STARTED;
    return ACStreamMgr().Stream(0).GetVolume();
}

NEXO_API int VXAC_GetAudioRecScaling() { return 34; }
NEXO_API int VXAC_SetAudioRecScaling() { return 0; }

NEXO_API int VXAC_GetVersionEx(char* szText, int* pnLength) {
    if (pnLength) {
        char buf[1024];
        // *pnLength gets snprintf's count; szText receives the text without a terminating NUL, so
        // its end is known only from *pnLength.
        const int n = std::snprintf(buf, sizeof buf, "vxaudiocapture %x.%x.%x %d %d", 0, 1, 0, 3885, 4228);
        *pnLength = n;
        if (szText) std::memcpy(szText, buf, static_cast<size_t>(n < 1024 ? n : 1024));
    }
    // Both version calls return the same value, whether or not pnLength is given.
    return 0x10000;
}

NEXO_API int VXAC_GetVersion() { return 0x10000; }
