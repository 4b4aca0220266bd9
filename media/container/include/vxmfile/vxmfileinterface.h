#pragma once
// Container-neutral file interfaces of the media container library: the
// player records through IVxmFileWriter and plays through IVxmFileReader
// without knowing whether MP4 or ASF lies underneath. The records below are
// in-process records shared by the player, the readers and the writers: one
// definition for all of them, natural x86-64 alignment, pointers 8 bytes.
//
// The virtual operations keep their order: the player calls them by position.
#include <cstddef>

#include "zep/zeptypes.h"

// ---- results (u16) ----
enum : u16 {
    VXM_OK = 0,
    VXM_ERR_CLOUD = 2,         // a "cloud://" path, or an MP4 file without a movie box
    VXM_ERR_END = 5,           // end of data
    VXM_ERR_PARAM = 6,         // bad argument or stream index
    VXM_ERR_NOT_POSITIONED = 10,  // position or end times asked before Open
    VXM_ERR_NO_MEDIA_TYPE = 17,   // no media type for a codec id
    VXM_ERR_NOT_OPEN = 19,
    VXM_ERR_SAMPLE = 23,       // a sample was not readable
    VXM_ERR_PATH = 0xFFFF,     // CreateNew: no reader for that path
};

// ---- reader states (u16) ----
enum : u16 {
    VXM_STATE_STOPPED = 0,  // stopped or paused; also "reading failed" in a callback
    VXM_STATE_TIMED = 1,    // timed delivery (playing)
    VXM_STATE_END = 2,      // the file has ended
    VXM_STATE_IDLE = 3,     // after construction and after Close
    VXM_STATE_PULL = 4,     // pull delivery
};

// ---- speed modes ----
enum : u16 {
    VXM_SPEED_NORMAL = 0,
    VXM_SPEED_FASTER = 1,   // intervals divided by the factor
    VXM_SPEED_SLOWER = 2,   // intervals multiplied by the factor
    VXM_SPEED_NO_WAIT = 3,
};

// ---- stream types ----
enum : u16 { VXM_STREAM_AUDIO = 0, VXM_STREAM_VIDEO = 1 };

// Audio part of a stream description: the layout of a WAVE format header.
struct TVxmAudioProperty {
    u16 m_wFormatTag;           // 0   codec id
    u16 m_wChannels;            // 2
    u32 m_dwSamplesPerSec;      // 4
    u32 m_dwAvgBytesPerSec;     // 8
    u16 m_wBlockAlign;          // 12
    u16 m_wBitsPerSample;       // 14
    u16 m_wCodecDataSize;       // 16  bytes of codec-specific data
    u8* m_pbyCodecData;         // 24  the caller's buffer
};
static_assert(sizeof(TVxmAudioProperty) == 32);
static_assert(offsetof(TVxmAudioProperty, m_wCodecDataSize) == 16);
static_assert(offsetof(TVxmAudioProperty, m_pbyCodecData) == 24);

// Video part: encoded size, format data size, then the layout of a bitmap
// information header.
struct TVxmVideoProperty {
    u32 m_dwEncodedWidth;       // 0
    u32 m_dwEncodedHeight;      // 4
    u16 m_wFormatDataSize;      // 8   40 + codec-specific data size
    u32 m_dwHeaderSize;         // 12  40 + codec-specific data size
    u32 m_dwImageWidth;         // 16
    u32 m_dwImageHeight;        // 20
    u16 m_wPlanes;              // 24
    u16 m_wBitsPerPixel;        // 26
    u32 m_dwCompression;        // 28  four-character code, its letters in order in memory
    u32 m_dwImageSize;          // 32
    u32 m_dwXPelsPerMeter;      // 36
    u32 m_dwYPelsPerMeter;      // 40
    u32 m_dwColorsUsed;         // 44
    u32 m_dwColorsImportant;    // 48
    u8* m_pbyCodecData;         // 56  the caller's buffer
};
static_assert(sizeof(TVxmVideoProperty) == 64);
static_assert(offsetof(TVxmVideoProperty, m_dwHeaderSize) == 12);
static_assert(offsetof(TVxmVideoProperty, m_dwCompression) == 28);
static_assert(offsetof(TVxmVideoProperty, m_pbyCodecData) == 56);

// One stream. The player fills it for AddStream; the readers fill it in
// GetStreamProperty, copying the whole record at once.
struct TVxmStreamProperty {
    u16 m_wStreamType;                  // 0   VXM_STREAM_*
    u8 m_byStreamNumber;                // 2   1..127
    u32 m_dwErrorCorrectionType;        // 4   ASF: 0 none, 1 audio spread, 2 other
    u32 m_dwErrorCorrectionDataLength;  // 8
    u8* m_pbyErrorCorrectionData;       // 16
    u32 m_dwReserved;                   // 24
    u32 m_dwBitrate;                    // 28  bit/s
    u32 m_dwRate;                       // 32  readers: samples per second
    u32 m_dwSampleCount;                // 36
    union {                             // 40
        TVxmAudioProperty m_tAudio;
        TVxmVideoProperty m_tVideo;
    };
};
static_assert(sizeof(TVxmStreamProperty) == 104);
static_assert(offsetof(TVxmStreamProperty, m_byStreamNumber) == 2);
static_assert(offsetof(TVxmStreamProperty, m_dwErrorCorrectionType) == 4);
static_assert(offsetof(TVxmStreamProperty, m_pbyErrorCorrectionData) == 16);
static_assert(offsetof(TVxmStreamProperty, m_dwBitrate) == 28);
static_assert(offsetof(TVxmStreamProperty, m_dwSampleCount) == 36);
static_assert(offsetof(TVxmStreamProperty, m_tAudio) == 40);
static_assert(offsetof(TVxmStreamProperty, m_tVideo) == 40);

// What GetFileInfo reports. Durations in 100 ns units.
struct TVxmFileInfo {
    u64 m_qwFileLength;       // 0
    u64 m_qwCreationTime;     // 8   as the container stores it
    u64 m_qwCount;            // 16  MP4: samples of all tracks; ASF: data packets
    u64 m_qwPlayDuration;     // 24
    u64 m_qwSendDuration;     // 32
    u64 m_qwPreroll;          // 40
    u32 m_dwFlags;            // 48
    u32 m_dwMinPacketSize;    // 52
    u32 m_dwMaxPacketSize;    // 56
    u16 m_wAudioStreams;      // 60
    u16 m_wVideoStreams;      // 62
};
static_assert(sizeof(TVxmFileInfo) == 64);
static_assert(offsetof(TVxmFileInfo, m_dwFlags) == 48);
static_assert(offsetof(TVxmFileInfo, m_wVideoStreams) == 62);

// One frame handed out by a reader: packed, the fields follow each other.
#pragma pack(push, 1)
struct TVxmFrameData {
    u8 m_byStreamNumber;      // 0
    u32 m_dwFrameId;          // 1   MP4: index of the sample in its track, from 0
    u32 m_dwKeyFrame;         // 5   1 or 0
    u32 m_dwTimeStamp;        // 9   ms
    u32 m_dwFrameSize;        // 13  bytes
    u8* m_pbyFrame;           // 17  owned by the reader, valid until its next read
};
#pragma pack(pop)
static_assert(sizeof(TVxmFrameData) == 25);
static_assert(offsetof(TVxmFrameData, m_dwFrameId) == 1);
static_assert(offsetof(TVxmFrameData, m_dwTimeStamp) == 9);
static_assert(offsetof(TVxmFrameData, m_pbyFrame) == 17);

// Frame callback: user value, the reader state after the frame (1 playing,
// 2 the file has ended, 0 reading failed), the frame's time stamp in ms and
// the reader's own frame record. It runs on a timer thread while the reader
// is locked: it must not call the same reader.
using TVxmFrameCallback = void (*)(void* pUser, u16 wState, u32 dwTimeStamp, TVxmFrameData* pFrame);

// The content-description record of the ASF files: four strings, each its
// length in bytes (UTF-16LE, as ASF stores them, without a terminator).
struct TVxmContentDescription {
    u16 m_wTitleLength;        // 0
    u16 m_wAuthorLength;       // 2
    u16 m_wCopyrightLength;    // 4
    u16 m_wDescriptionLength;  // 6
    u8* m_pbyTitle;            // 8
    u8* m_pbyAuthor;           // 16
    u8* m_pbyCopyright;        // 24
    u8* m_pbyDescription;      // 32
};
static_assert(sizeof(TVxmContentDescription) == 40);
static_assert(offsetof(TVxmContentDescription, m_pbyTitle) == 8);
static_assert(offsetof(TVxmContentDescription, m_pbyDescription) == 32);

class IVxmFileReader {
public:
    // Creates the reader for the path's extension (".asf"; ".mp4", ".m4a",
    // ".aac"). *ppReader is null first; 0xFFFF for a path that names no
    // reader; 0 with a null reader when memory ran out. Delete the reader
    // through its virtual destructor.
    static u16 CreateNew(const char* szPath, IVxmFileReader** ppReader);

    virtual ~IVxmFileReader() = default;
    // dwMode: pointer-wide, the ASF reader takes a record-file header pointer here.
    virtual u16 CloudOpen(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) = 0;
    virtual u16 Open(const char* szPath, TVxmFrameCallback pfnCallback, void* pUser, ZepParam dwMode) = 0;
    virtual u16 SetCallback(void* pUser, TVxmFrameCallback pfnCallback) = 0;
    virtual u16 GetFileInfo(TVxmFileInfo* ptInfo) = 0;
    virtual u16 GetStreamCount(u16* pwCount) = 0;
    virtual u16 GetCprtMark(u32* pdwMark) { return (void)pdwMark, 0; }
    virtual u16 GetStreamInfo(u8 byIndex, u16* pwType, u32* pdwErrorCorrectionDataLength, u32* pdwCodecDataSize) = 0;
    virtual u16 GetStreamProperty(u8 byIndex, TVxmStreamProperty* ptProperty) = 0;
    // Returns the mode in force.
    virtual u16 SetPlaySpeed(u16 wMode, u32 dwFactor) = 0;
    virtual u16 SetStartPosition(u32 dwMs, u32 dwTimed, u32 dwKeySeek) = 0;
    virtual u16 GetNextFrame(u16* pwState, TVxmFrameData** pptFrame) = 0;
    virtual u16 Pause() = 0;
    virtual u16 Resume() = 0;
    virtual u16 Stop() = 0;
    virtual u16 Close() = 0;
    virtual u16 GetHeaderObjectCount(u32* pdwCount) { return (void)pdwCount, 0; }
    virtual u16 Reserved1(ZepParam) { return 0; }            // no reader overrides it
    virtual u16 Reserved2(ZepParam, ZepParam) { return 0; }  // the ASF reader answers 0
    virtual u16 GetErrorCorrectionType(u16* pwType) { return (void)pwType, 0; }
    virtual u16 GetErrorCorrectionDataLength(u32* pdwLength) { return (void)pdwLength, 0; }
    virtual u16 GetErrorCorrectionData(u8* pbyBuffer, u32 dwLength) { return (void)pbyBuffer, (void)dwLength, 0; }
    virtual u16 SetPrintLevel(u16 wLevel) { return (void)wLevel, 0; }
    virtual u16 DumpTableOfContents() { return 0; }
    virtual const char* GetErrorText(u16 wCode) { return (void)wCode, nullptr; }
    virtual u16 HexDump(const u8* pbyData, u32 dwLength) { return (void)pbyData, (void)dwLength, 0; }
    // *pbyMediaType: room for two bytes (the ASF reader writes a second value,
    // and an unknown kind writes 0xFFFF over both).
    virtual u16 CodecToMediaType(u8 byKind, u32 dwId, u8* pbyMediaType) = 0;
    virtual u16 GetContentDescriptionLength(u16* pwTitle, u16* pwAuthor, u16* pwCopyright, u16* pwDescription) {
        return (void)pwTitle, (void)pwAuthor, (void)pwCopyright, (void)pwDescription, 0;
    }
    virtual u16 GetContentDescription(TVxmContentDescription* ptDescription) { return (void)ptDescription, 0; }
    virtual u16 GetLastKeyFrameTime(u64* pqwMs) { return (void)pqwMs, 0; }
    virtual u16 GetLastFrameTime(u64* pqwMs) = 0;

protected:
    IVxmFileReader() = default;
    IVxmFileReader(const IVxmFileReader&) = delete;
    IVxmFileReader& operator=(const IVxmFileReader&) = delete;
};

// The player creates the MP4 writer for ".mp4" or ".m4a" and the ASF writer
// for ".asf", and drives it: Open, BeginWriting, AddStream per stream at its
// first frame, WriteSample per frame, EndWriting, Close, delete.
class IVxmFileWriter {
public:
    virtual ~IVxmFileWriter() = default;
    // pHeader: MP4 a u32 (1 writes the maker's file header), ASF a record-file
    // header record; the player passes null.
    virtual u16 Open(const char* szPath, void* pHeader, u32 dwCreationTime) = 0;
    virtual u16 AddStream(TVxmStreamProperty* ptProperty) = 0;
    virtual u16 SetMdatSize(u32 dwSize) { return (void)dwSize, 0; }
    virtual u16 SetBufferSize(u32 dwSize) { return (void)dwSize, 0; }
    virtual u16 BeginWriting() = 0;
    // The player passes 0 and null for the last two.
    virtual u16 WriteSample(u8 byStreamNumber, const u8* pbyData, u32 dwSize, u32 dwKeyFrame, u32 dwTimeMs,
                            u32 dwDurationMs, u32* pdwPosition) = 0;
    virtual u16 EndWriting() = 0;
    virtual u16 Close() = 0;
    virtual u16 SetFileInfo(TVxmFileInfo* ptInfo) { return (void)ptInfo, 0; }
    virtual u16 SetContentDescription(TVxmContentDescription* ptDescription) { return (void)ptDescription, 0; }
    virtual u16 SetIndexFlag(u16 wFlag) { return (void)wFlag, 0; }
    virtual u16 SetPrintLevel(u16 wLevel) { return (void)wLevel, 0; }
    virtual const char* GetErrorText(u16 wCode) { return (void)wCode, nullptr; }
    virtual u16 HexDump(const u8* pbyData, u32 dwLength) { return (void)pbyData, (void)dwLength, 0; }
    virtual u16 PrintWriteState() { return 0; }
    virtual u16 AddCreationTime(u32 dwSeconds) { return (void)dwSeconds, 0; }  // MP4 only
    virtual u16 SetMoovFreq(u32 dwSamples) { return (void)dwSamples, 0; }
    virtual u16 FlushIndexFiles() { return 0; }                                   // MP4 only
    virtual u16 FixFile(const char* szMediaPath, const char* szIndexPath) {
        return (void)szMediaPath, (void)szIndexPath, 0;
    }

protected:
    IVxmFileWriter() = default;
    IVxmFileWriter(const IVxmFileWriter&) = delete;
    IVxmFileWriter& operator=(const IVxmFileWriter&) = delete;
};

// Codec id to media type. Kind 1 (video) takes a four-character code, kind 0
// (audio) a format tag (its low 16 bits). An unknown id writes 255 and an
// unknown kind 0xFFFF over two bytes; both return 17.
u16 VxmCodecToMediaType(u8 byKind, u32 dwId, u8* pbyMediaType);
// A four-character code as stored: its letters in order in memory.
constexpr u32 VxmFourCC(const char (&sz)[5]) {
    return static_cast<u32>(static_cast<u8>(sz[0])) | static_cast<u32>(static_cast<u8>(sz[1])) << 8 |
           static_cast<u32>(static_cast<u8>(sz[2])) << 16 | static_cast<u32>(static_cast<u8>(sz[3])) << 24;
}
