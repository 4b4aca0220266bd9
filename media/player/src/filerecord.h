#pragma once
// TFileRecord: the local recorder of a port. It writes the compressed frames
// it is given into an MP4 (or ASF) file through IVxmFileWriter, describes
// each stream to the writer from its first usable frame, and starts a
// numbered follow-on file ("cam-1.mp4", "cam-2.mp4", ...) when the size limit
// is reached, when a stream's properties change or when a stream's time
// stamps go back behind its first frame.
//
// Lock rules: m_cs guards every field below except m_bRecording, which
// InputFrame reads before it takes the lock (a frame that comes while no
// recording runs costs no lock); it is written only under m_cs.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "vxmedia/vxmediarec.h"
#include "vxmfile/vxmfileinterface.h"

// Results of the recorder.
enum : u32 {
    REC_ERR_PARAM = 1,        // bad name, frame or stream; a property change that cannot be split
    REC_ERR_STATE = 2,        // already recording (Init), not recording (Uninit, InputFrame)
    REC_ERR_WRITER = 8,       // the writer could not be made, opened or started
    REC_ERR_NOT_ADDED = 1024, // the frame's stream is not added yet (waits for a video key frame)
    REC_ERR_LENGTH = 1034,    // empty frame, or its start offset not inside it
};

// The containers the recorder writes, chosen by the name's extension.
enum class ERecContainer { None, Mp4, Asf };
// By the last four characters of a lower-case name: ".mp4", ".m4a", ".asf".
ERecContainer RecContainerOf(const char* szLowerName);
// A new writer of that container; null when none can be made.
std::unique_ptr<IVxmFileWriter> NewRecWriter(ERecContainer eKind);

// A format record of an audio stream: the WAVE format values after the tag.
struct TRecAudioFormat {
    u16 wChannels;
    u32 dwSamplesPerSec;
    u32 dwAvgBytesPerSec;
    u16 wBlockAlign;
    u16 wBitsPerSample;
    u16 wCodecDataSize;
    std::array<u8, 12> abyCodecData;
};
// The format record of an audio payload type at a channel count and rate;
// false when no record describes it (an Opus stream of more than 2 channels).
bool RecAudioFormatOf(u8 byType, u16 wChannels, u16 wSampleRate, TRecAudioFormat* ptFormat);
// The file codec of a payload type: a video four-character code, or an audio
// format tag; 0 when the type has none.
u32 RecCodecOf(u8 byType, bool bVideo);

class TFileRecord {
public:
    static constexpr int kSlots = 8;        // room for 8; slots 0..2 are used
    static constexpr int kSlotAudio1 = 0;
    static constexpr int kSlotVideo = 1;
    static constexpr int kSlotAudio2 = 2;
    static constexpr u64 kNoLimit = ~0ull;
    static constexpr u32 kNameLen = 256;

    TFileRecord() = default;
    ~TFileRecord();
    TFileRecord(const TFileRecord&) = delete;
    TFileRecord& operator=(const TFileRecord&) = delete;

    // Opens name (".mp4"/".m4a" MP4, ".asf" ASF, any case) with a size limit
    // in KB (> 0 a limit, -1 none, anything else keeps the one before) and the
    // MP4 file-header flag. 0, 1 bad name, 2 already recording, 8 writer.
    u32 Init(const char* szName, i32 nMaxSizeKB, u32 dwHeaderFlag);
    // Finishes the file (deleting it when no stream was added). 0, or 2.
    u32 Uninit();
    // Writes one frame. audioAfterVideo: 1 audio streams wait for the video
    // stream, 0 they start at once, other values keep them out.
    u32 InputFrame(const tagRawData* pFrame, i32 nAudioAfterVideo);

    bool Recording() const { return m_bRecording.load() != 0; }
    // The file written now ("" before the first Init).
    const char* FileName() const { return m_szFileName; }

private:
    struct TSlot {
        BOOL32 m_bAdded = 0;
        BOOL32 m_bVideo = 0;
        u64 m_qwFirstTime = 0;
        u32 m_dwMediaType = 0;
        u32 m_dwWidth = 0, m_dwHeight = 0;
        u32 m_dwBufSize = 0;
        u16 m_wChannels = 0, m_wSampleRate = 0;
        u32 m_dwSsrc = 0;
    };

    u32 OpenFile(const char* szName, i32 nMaxSizeKB, u32 dwHeaderFlag);
    void CloseFile();
    // Closes the file and opens the next follow-on file.
    u32 SplitFile();
    bool Changed(int nSlot, const tagRawData& f, bool bVideo) const;
    u32 AddStream(int nSlot, const tagRawData& f, bool bVideo);
    bool AnyAdded() const;

    std::mutex m_cs;
    std::atomic<BOOL32> m_bRecording{0};
    std::unique_ptr<IVxmFileWriter> m_pWriter;  // closed before it is destroyed
    std::array<TSlot, kSlots> m_atSlot{};
    u64 m_qwMaxSize = 0;
    u64 m_qwWritten = 0;
    char m_szFileName[kNameLen] = {};
    char m_szBaseName[kNameLen] = {};
    i32 m_nSplit = 0;
};
