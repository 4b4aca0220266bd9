#pragma once
// The records of the debug dump files, as the files hold them. The dump
// writers of the device proxy and the re-encoder and the dump readers of the
// players share them. All numbers are little-endian; the pointer fields of
// the memory records hold 0 in a file.
//
// Compressed frames (P.dat, P.txt, P.info): each frame's payload goes to the
// .dat file, its length as a "%d\n" line to the .txt file and a 56-byte
// TDumpRawRecord to the .info file. Decoded frames (P.yuv or P-ad.pcm and
// their .info): the pixel or sound bytes, then a 64-byte TDumpFrameRecord.
#include <bit>
#include <cstddef>

#include "vxmedia/vxmediarec.h"
#include "zep/zeptypes.h"

static_assert(std::endian::native == std::endian::little, "the dump records are written as they lie in memory");

// One compressed frame in a record file (56 bytes).
struct TDumpRawRecord {
    u32 m_dwData;          // 0: the data pointer in memory: 0 in the file, ignored on reading
    u32 m_dwReserved;      // 4: carried from the frame
    u32 m_dwMediaType;     // 8: MEDIA_TYPE_* number
    u32 m_dwDataLen;       // 12: payload bytes
    u32 m_dwFrameId;       // 16
    u32 m_dwTimeStamp;     // 20: 32-bit stream time stamp
    u32 m_dwSSRC;          // 24
    u32 m_dwUnused;        // 28: carried from the frame
    u64 m_qwRawTimeStamp;  // 32
    u8 m_byWord0Lo;        // 40: video frame type (0 key frame); audio: channel count, low byte
    u8 m_byWord0Hi;        // 41: video frame rate; audio: channel count, high byte
    u16 m_wWord1;          // 42: video width; audio sample rate
    u16 m_wWord2;          // 44: video height; audio bits per sample
    u16 m_wReserved0;      // 46: audio: 240 on the second sound stream's frames
    u16 m_wReserved1;      // 48: audio: 2 on the second sound stream's frames
    u8 m_abyUnused[6];     // 50: 0
};
static_assert(sizeof(TDumpRawRecord) == 56);
static_assert(offsetof(TDumpRawRecord, m_dwReserved) == 4);
static_assert(offsetof(TDumpRawRecord, m_dwMediaType) == 8);
static_assert(offsetof(TDumpRawRecord, m_dwDataLen) == 12);
static_assert(offsetof(TDumpRawRecord, m_dwFrameId) == 16);
static_assert(offsetof(TDumpRawRecord, m_dwTimeStamp) == 20);
static_assert(offsetof(TDumpRawRecord, m_dwSSRC) == 24);
static_assert(offsetof(TDumpRawRecord, m_dwUnused) == 28);
static_assert(offsetof(TDumpRawRecord, m_qwRawTimeStamp) == 32);
static_assert(offsetof(TDumpRawRecord, m_byWord0Lo) == 40);
static_assert(offsetof(TDumpRawRecord, m_byWord0Hi) == 41);
static_assert(offsetof(TDumpRawRecord, m_wWord1) == 42);
static_assert(offsetof(TDumpRawRecord, m_wWord2) == 44);
static_assert(offsetof(TDumpRawRecord, m_wReserved0) == 46);
static_assert(offsetof(TDumpRawRecord, m_wReserved1) == 48);
static_assert(offsetof(TDumpRawRecord, m_abyUnused) == 50);

// The older layout of the same 56 bytes, read only: an 8-byte pointer moves
// the fields of 4..24 on to 8..28, and the media words of 40..44 stand at
// 44..48 (video: frame type and rate are the low and high byte at 44).
struct TDumpRawRecordLegacy {
    u64 m_qwData;          // 0
    u32 m_dwReserved;      // 8
    u32 m_dwMediaType;     // 12
    u32 m_dwDataLen;       // 16
    u32 m_dwFrameId;       // 20
    u32 m_dwTimeStamp;     // 24
    u32 m_dwSSRC;          // 28
    u64 m_qwRawTimeStamp;  // 32
    u32 m_dwUnused;        // 40
    u8 m_byWord0Lo;        // 44: video frame type; audio channel count, low byte
    u8 m_byWord0Hi;        // 45: video frame rate; audio channel count, high byte
    u16 m_wWord1;          // 46: video width; audio sample rate
    u16 m_wWord2;          // 48: video height; audio bits per sample
    u8 m_abyUnused[6];     // 50
};
static_assert(sizeof(TDumpRawRecordLegacy) == 56);
static_assert(offsetof(TDumpRawRecordLegacy, m_dwReserved) == 8);
static_assert(offsetof(TDumpRawRecordLegacy, m_dwMediaType) == 12);
static_assert(offsetof(TDumpRawRecordLegacy, m_dwDataLen) == 16);
static_assert(offsetof(TDumpRawRecordLegacy, m_dwSSRC) == 28);
static_assert(offsetof(TDumpRawRecordLegacy, m_qwRawTimeStamp) == 32);
static_assert(offsetof(TDumpRawRecordLegacy, m_byWord0Lo) == 44);
static_assert(offsetof(TDumpRawRecordLegacy, m_wWord1) == 46);
static_assert(offsetof(TDumpRawRecordLegacy, m_wWord2) == 48);

// One decoded picture or sound frame in a record file (64 bytes).
struct TDumpFrameRecord {
    u32 m_dwData;             // 0: the data pointer in memory: 0 in the file
    u32 m_dwLength;           // 4: bytes of pixels or sound in the data file
    u32 m_dwKind;             // 8: VXFRAME_KIND_* (1 for sound)
    u32 m_dwState;            // 12
    u32 m_dwFrameId;          // 16
    u32 m_dwReserved;         // 20
    u64 m_qwNetTimeStamp;     // 24
    u64 m_qwMediaTimeStamp;   // 32: raw time stamp
    u32 m_dwFrameType;        // 40: picture format (111 NV12, 112 I420, ...) or audio media type
    u16 m_awMedia[10];        // 44: the frame record's media words in order (see below)
};
static_assert(sizeof(TDumpFrameRecord) == 64);
static_assert(offsetof(TDumpFrameRecord, m_dwLength) == 4);
static_assert(offsetof(TDumpFrameRecord, m_dwKind) == 8);
static_assert(offsetof(TDumpFrameRecord, m_dwFrameId) == 16);
static_assert(offsetof(TDumpFrameRecord, m_qwNetTimeStamp) == 24);
static_assert(offsetof(TDumpFrameRecord, m_qwMediaTimeStamp) == 32);
static_assert(offsetof(TDumpFrameRecord, m_dwFrameType) == 40);
static_assert(offsetof(TDumpFrameRecord, m_awMedia) == 44);
// The media words: video frame rate 44, width 46, height 48, frame flags 50,
// six reserved; audio channels 44, bits 46, sample rate 48, three reserved,
// bitrate 56, capture level 58, capture error 60, loopback level 62.
enum : u32 {
    DUMPREC_VIDEO_RATE = 0, DUMPREC_VIDEO_WIDTH = 1, DUMPREC_VIDEO_HEIGHT = 2, DUMPREC_VIDEO_FLAGS = 3,
    DUMPREC_AUDIO_CHANNELS = 0, DUMPREC_AUDIO_BITS = 1, DUMPREC_AUDIO_RATE = 2, DUMPREC_AUDIO_BITRATE = 6,
    DUMPREC_AUDIO_CAPLEVEL = 7, DUMPREC_AUDIO_CAPERROR = 8, DUMPREC_AUDIO_LOOPLEVEL = 9,
};

// The file record of a compressed frame; bVideo picks the video view of the
// media words, else the audio view. The pointer is written 0.
TDumpRawRecord DumpRawRecordOf(const tagRawData& raw, bool bVideo);
// The frame record of a file record (m_pbyData null).
tagRawData RawDataOfDumpRecord(const TDumpRawRecord& rec, bool bVideo);
tagRawData RawDataOfLegacyRecord(const TDumpRawRecordLegacy& rec, bool bVideo);

// The file record of a decoded frame: the audio view for kind 1, else the
// video view. The pointer is written 0.
TDumpFrameRecord DumpFrameRecordOf(const __tVXFrameInfo& frame);
__tVXFrameInfo FrameInfoOfDumpRecord(const TDumpFrameRecord& rec);

// Names of the dump files are built in buffers of this many bytes.
constexpr std::size_t kDumpNameBytes = 512;
