// nexoplaydecfile: plays up to two hand-made streams into a port, each a
// data file NAME.dat with a length file NAME.txt (compressed frames), or raw
// I420/NV12 pictures back to back (the length file must exist, unread).
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/dumpplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vxencode/vxencdef.h"
#include "vxmedia/mediatype.h"

namespace {

// A codec name of the command: its payload type, whether the stream is raw
// pictures, and for sound its channels and rate.
struct TCodecName {
    const char* szName;
    u8 byType;
    bool bRaw;
    bool bAudio;
    u16 wChannels;
    u32 dwRate;
};

constexpr TCodecName kCodecs[] = {
    {"aac", MEDIA_TYPE_AACLC, false, true, 1, 16000},
    {"aac-32", MEDIA_TYPE_AACLC, false, true, 1, 32000},
    {"aac-48", MEDIA_TYPE_AACLC, false, true, 1, 48000},
    {"aac-16-2", MEDIA_TYPE_AACLC, false, true, 2, 16000},
    {"aac-32-2", MEDIA_TYPE_AACLC, false, true, 2, 32000},
    {"aac-48-2", MEDIA_TYPE_AACLC, false, true, 2, 48000},
    {"opus-8-1", MEDIA_TYPE_OPUS, false, true, 1, 8000},
    {"opus-12-1", MEDIA_TYPE_OPUS, false, true, 1, 12000},
    {"opus-16-1", MEDIA_TYPE_OPUS, false, true, 1, 16000},
    {"opus-24-1", MEDIA_TYPE_OPUS, false, true, 1, 24000},
    {"opus-48-1", MEDIA_TYPE_OPUS, false, true, 1, 48000},
    {"opus-8-2", MEDIA_TYPE_OPUS, false, true, 2, 8000},
    {"opus-12-2", MEDIA_TYPE_OPUS, false, true, 2, 12000},
    {"opus-16-2", MEDIA_TYPE_OPUS, false, true, 2, 16000},
    {"opus-24-2", MEDIA_TYPE_OPUS, false, true, 2, 24000},
    {"opus-48-2", MEDIA_TYPE_OPUS, false, true, 2, 48000},
    {"adpcm", MEDIA_TYPE_ADPCM, false, true, 1, 8000},
    {"pcma", MEDIA_TYPE_PCMA, false, true, 1, 8000},
    {"pcmu", MEDIA_TYPE_PCMU, false, true, 1, 8000},
    {"g721", MEDIA_TYPE_G721, false, true, 1, 8000},
    {"g722", MEDIA_TYPE_G722, false, true, 1, 16000},
    {"g7221c", MEDIA_TYPE_G7221C, false, true, 1, 32000},
    {"g726-16", MEDIA_TYPE_G726_16, false, true, 1, 8000},
    {"g726-24", MEDIA_TYPE_G726_24, false, true, 1, 8000},
    {"g726-32", MEDIA_TYPE_G726_32, false, true, 1, 8000},
    {"g726-40", MEDIA_TYPE_G726_40, false, true, 1, 8000},
    {"h264", MEDIA_TYPE_H264, false, false, 0, 0},
    {"mpg2", MEDIA_TYPE_MPEG2, false, false, 0, 0},
    {"mp4", MEDIA_TYPE_MPEG4, false, false, 0, 0},
    {"mjpg", MEDIA_TYPE_MJPEG, false, false, 0, 0},
    {"h265", MEDIA_TYPE_H265, false, false, 0, 0},
    {"svac", MEDIA_TYPE_SVAC, false, false, 0, 0},
    {"i420", VE_FRAME_I420, true, false, 0, 0},
    {"nv12", VE_FRAME_NV12, true, false, 0, 0},
};

const TCodecName* FindCodec(const char* szName) {
    for (const TCodecName& c : kCodecs)
        if (std::strcmp(c.szName, szName) == 0) return &c;
    return nullptr;
}

constexpr u32 kDefaultDurationMs = 40;
constexpr size_t kMinRawBuffer = 20000;

// One stream of the player.
struct TDecStream {
    u16 wWidth = 0, wHeight = 0;
    u32 dwDurationMs = kDefaultDurationMs;
    bool bEncoded = true;
    bool bAudio = false;
    u8 byType = 0;
    u16 wChannels = 0;
    u32 dwRate = 0;
    DumpFilePtr pData;
    CDumpLengthReader tLen;
};

// The decoded-file player of a port: its streams and its thread. The
// streams are set up before the thread starts and then belong to it.
struct TDecTask {
    i32 nPort = -1;
    std::array<TDecStream, 2> atStream;
    CPlayerThread thread;
};

std::array<TDecTask, kDumpPlayTasks>& DecTasks() {
    static std::array<TDecTask, kDumpPlayTasks> s_atTask;
    return s_atTask;
}

// Opens NAME.txt (text) and NAME.dat of a stream; false with a line when one
// does not open.
bool OpenInputFile(TDecStream& s, const char* szFile) {
    std::string data, lengths;
    DumpNamesFromPath(szFile, ".dat", ".txt", &data, &lengths);
    if (!s.tLen.Open(lengths.c_str())) {
        NexoPrintLog(NEXO_LOG_ERROR, kDumpPlayTag, "<%s>[L%d] file do not exit!", "OpenInputFile", __LINE__);
        return false;
    }
    s.pData.reset(std::fopen(data.c_str(), "rb"));
    if (!s.pData) {
        NexoPrintLog(NEXO_LOG_ERROR, kDumpPlayTag, "<%s>[L%d]file do not exit!", "OpenInputFile", __LINE__);
        return false;
    }
    return true;
}

// Sets the stream's payload type from its codec name; false for a null or
// unknown name.
bool InitParam(TDecStream& s, const char* szCodec) {
    if (!szCodec) {
        NexoDecPrint(1, "<%s>[L%d]-null codec\n", "InitParam", __LINE__);
        return false;
    }
    const TCodecName* c = FindCodec(szCodec);
    if (!c) {
        NexoDecPrint(1, "<%s>[L%d]-Unknown codec %s\n", "InitParam", __LINE__, szCodec);
        return false;
    }
    s.byType = c->byType;
    s.bAudio = c->bAudio;
    s.wChannels = c->wChannels;
    s.dwRate = c->dwRate;
    if (c->bRaw) s.bEncoded = false;
    return true;
}

// One run of an encoded stream to its end; false when a stop was asked for.
bool PlayEncoded(TDecTask& t, TDecStream& s, CPlayBuffer& buf) {
    if (!s.pData) return true;
    tagRawData raw{};
    const u64 start = plat::MonotonicMs();
    for (u32 n = 1;; ++n) {
        if (!PaceFrame(t.thread, start, s.dwDurationMs, n - 1)) return false;
        i32 len = 0;
        if (!s.tLen.Next(&len)) return true;
        if (len < 0 || !buf.Fit(static_cast<size_t>(len))) {
            NexoPrintLog(NEXO_LOG_ERROR, kDumpPlayTag, "[%d]<%s> frame %u length %d beyond 0..%u, run ends", t.nPort,
                         "PlayDecFile", n, len, kDumpMaxPayload);
            return true;
        }
        if (std::fread(buf.Data(), 1, static_cast<size_t>(len), s.pData.get()) != static_cast<size_t>(len))
            return true;
        raw.m_pbyData = buf.Data();
        raw.m_dwDataLen = static_cast<u32>(len);
        raw.m_dwFrameId = n;
        raw.m_dwTimeStamp = kDefaultDurationMs * n;
        raw.m_qwRawTimeStamp = kDefaultDurationMs * n;
        raw.m_dwMediaType = s.byType;
        if (s.bAudio) {
            raw.audio.m_wChannels = s.wChannels;
            raw.audio.m_wSampleRate = static_cast<u16>(s.dwRate);
            raw.audio.m_wBitsPerSample = 16;
            DUDOVO_InputAudioData(t.nPort, &raw);
        } else {
            raw.video.m_wWidth = s.wWidth;
            raw.video.m_wHeight = s.wHeight;
            raw.video.m_byFrameType = 0;
            raw.video.m_byFrameRate = static_cast<u8>(1000 / s.dwDurationMs);
            DUDOVO_InputVideoData(t.nPort, &raw);
        }
    }
}

// One run of a raw picture stream to its end; false when a stop was asked for.
bool PlayRaw(TDecTask& t, TDecStream& s, CPlayBuffer& buf) {
    if (!s.pData || !PortHasBackEnd(t.nPort)) return true;
    const size_t picBytes = static_cast<size_t>(s.wWidth) * s.wHeight * 3 / 2;
    if (picBytes == 0 || !buf.Fit(picBytes)) return true;
    __tVXFrameInfo pic{};
    for (u32 n = 1;; ++n) {
        if (t.thread.Stopping()) return false;
        if (std::fread(buf.Data(), 1, picBytes, s.pData.get()) != picBytes) return true;
        pic.m_pData = buf.Data();
        pic.m_dwLength = static_cast<u32>(picBytes);
        pic.m_dwKind = VXFRAME_KIND_MEMORY;
        pic.m_dwFrameId = n;
        pic.m_qwNetTimeStamp = kDefaultDurationMs * n;
        pic.m_qwMediaTimeStamp = kDefaultDurationMs * n;
        pic.m_dwFrameType = s.byType;
        pic.video.m_wFrameRate = static_cast<u16>(1000 / s.dwDurationMs);
        pic.video.m_wWidth = s.wWidth;
        pic.video.m_wHeight = s.wHeight;
        if (!PlayDecodedPicture(t.nPort, &pic)) return true;
        if (!t.thread.Sleep(s.dwDurationMs)) return false;
    }
}

// The player thread: stream 2, stream 1, stream 2, ... each run to its end.
// Nothing follows the end of a run (the end of a file, a short read or a
// length beyond any buffer), so the stream's files close there, and once
// both streams are closed the thread ends.
void DecPlayerThread(TDecTask& t) {
    size_t rawBytes = kMinRawBuffer;
    for (const TDecStream& s : t.atStream)
        rawBytes = std::max(rawBytes, static_cast<size_t>(s.wWidth) * s.wHeight * 3 / 2);
    CPlayBuffer buf(rawBytes);
    for (;;) {
        bool bAny = false;
        for (size_t i : {size_t{1}, size_t{0}}) {
            TDecStream& s = t.atStream[i];
            if (!s.pData) continue;
            bAny = true;
            if (!(s.bEncoded ? PlayEncoded(t, s, buf) : PlayRaw(t, s, buf))) return;
            s.pData.reset();
            s.tLen.Close();
        }
        if (!bAny) return;
    }
}

}  // namespace

bool PlayDecFile(u32 dwPort, const TDecFileStream (&atStream)[2]) {
    if (dwPort >= kDumpPlayTasks) {
        NexoDecPrint(0, "[%d]<%s> max decode is :%d\n", static_cast<int>(dwPort), "nexoplaydecfile",
                      static_cast<int>(kDumpPlayTasks));
        return false;
    }
    TDecTask& t = DecTasks()[dwPort];
    t.thread.Stop();
    t.nPort = static_cast<i32>(dwPort);
    for (size_t i = 0; i < 2; ++i) {
        TDecStream& s = t.atStream[i];
        s = TDecStream{};
        const TDecFileStream& a = atStream[i];
        s.wWidth = static_cast<u16>(a.nWidth);
        s.wHeight = static_cast<u16>(a.nHeight);
        s.dwDurationMs = a.nDurationMs <= 0 || a.nDurationMs > 1000 ? kDefaultDurationMs
                                                                    : static_cast<u32>(a.nDurationMs);
    }
    for (size_t i = 0; i < 2; ++i)
        if (atStream[i].szFile && !OpenInputFile(t.atStream[i], atStream[i].szFile)) break;
    for (size_t i = 0; i < 2; ++i)
        if (!InitParam(t.atStream[i], atStream[i].szCodec)) break;
    if (!t.thread.Start([&t] { DecPlayerThread(t); })) return false;
    plat::SleepMs(100);
    return true;
}

bool DecFileWaitIdle(u32 dwPort, u32 dwMs) {
    if (dwPort >= kDumpPlayTasks) return true;
    const u64 end = plat::MonotonicMs() + dwMs;
    while (DecTasks()[dwPort].thread.Running()) {
        if (plat::MonotonicMs() >= end) return false;
        plat::SleepMs(5);
    }
    return true;
}

ZEP_API void nexoplaydecfile(ZepParam nPort, ZepParam szFile1, ZepParam szCodec1, ZepParam nWidth1, ZepParam nHeight1,
                             ZepParam nDuration1, ZepParam szFile2, ZepParam szCodec2, ZepParam nWidth2,
                             ZepParam nHeight2) {
    const TDecFileStream a[2] = {
        {reinterpret_cast<const char*>(szFile1), reinterpret_cast<const char*>(szCodec1), static_cast<i32>(nWidth1),
         static_cast<i32>(nHeight1), static_cast<i32>(nDuration1)},
        {reinterpret_cast<const char*>(szFile2), reinterpret_cast<const char*>(szCodec2), static_cast<i32>(nWidth2),
         static_cast<i32>(nHeight2), 0},
    };
    PlayDecFile(static_cast<u32>(nPort), a);
}
