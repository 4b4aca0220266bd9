#pragma once
// The records that cross a library or process boundary between the media
// libraries (capture, encoders, decoders, players), qepush and the outside
// libraries, each defined once here. Field order is the design's; on x86-64
// every field sits at its natural alignment and pointers are 8 bytes, so the
// offsets written beside the fields (and pinned below each record) are ours.
// A side that reads a field at a fixed offset relies on its static_assert.
#include <cstddef>

#include "vxmedia/mediatype.h"
#include "zep/zeptypes.h"

// ---------------------------------------------------------------- frames

// Kinds of __tVXFrameInfo::m_dwKind.
enum : u32 {
    VXFRAME_KIND_MEMORY = 0,   // a picture in memory
    VXFRAME_KIND_AUDIO = 1,    // a sound frame, or the parameters of an audio capture open
    VXFRAME_KIND_SURFACE = 2,  // a picture in a decoder's GPU surface (m_pData: its descriptor)
};

// One raw or decoded frame, video or audio (72 bytes). The decoders, players,
// capture previews, the audio encoder and capture ports and qepush all use
// it; which view of the tail holds is told by the kind and the frame type.
struct __tVXFrameInfo {
    u8* m_pData;              // 0: picture or sound bytes; kind 2: the decoder's surface descriptor
    u32 m_dwLength;           // 8: bytes
    u32 m_dwKind;             // 12: VXFRAME_KIND_*; an audio capture open record: 4 = loopback only
    u32 m_dwState;            // 16: 0 from the decoders; the video player takes 0..2
    u32 m_dwFrameId;          // 20
    u32 m_dwReserved;         // 24
    u64 m_qwNetTimeStamp;     // 32: the compressed frame's 32-bit time stamp, high half 0
    u64 m_qwMediaTimeStamp;   // 40: the compressed frame's raw time stamp
    u32 m_dwFrameType;        // 48: picture format (VE_FRAME_* numbers) or audio media type
    union {                   // 52
        struct {
            u16 m_wFrameRate;     // 52: 0 = show at once
            u16 m_wWidth;         // 54
            u16 m_wHeight;        // 56
            u16 m_wFrameFlags;    // 58: the compressed frame's kind byte (low seven bits 0 = key picture)
            u16 m_awReserved[6];  // 60
        } video;
        struct {
            u16 m_wChannels;       // 52
            u16 m_wBitsPerSample;  // 54
            u16 m_wSampleRate;     // 56: Hz
            u16 m_awReserved[3];   // 58
            u16 m_wBitrate;        // 64: units of 10 bit/s (capture and encoder ports)
            u16 m_wCapLevel;       // 66: capture level, passed on
            u16 m_wCapError;       // 68: the capture device's error code (error frames)
            u16 m_wLoopLevel;      // 70: loopback level, passed on
        } audio;
    };
};
static_assert(sizeof(__tVXFrameInfo) == 72);
static_assert(offsetof(__tVXFrameInfo, m_dwLength) == 8);
static_assert(offsetof(__tVXFrameInfo, m_dwKind) == 12);
static_assert(offsetof(__tVXFrameInfo, m_dwState) == 16);
static_assert(offsetof(__tVXFrameInfo, m_dwFrameId) == 20);
static_assert(offsetof(__tVXFrameInfo, m_qwNetTimeStamp) == 32);
static_assert(offsetof(__tVXFrameInfo, m_qwMediaTimeStamp) == 40);
static_assert(offsetof(__tVXFrameInfo, m_dwFrameType) == 48);
static_assert(offsetof(__tVXFrameInfo, video.m_wFrameRate) == 52);
static_assert(offsetof(__tVXFrameInfo, video.m_wWidth) == 54);
static_assert(offsetof(__tVXFrameInfo, video.m_wHeight) == 56);
static_assert(offsetof(__tVXFrameInfo, video.m_wFrameFlags) == 58);
static_assert(offsetof(__tVXFrameInfo, audio.m_wChannels) == 52);
static_assert(offsetof(__tVXFrameInfo, audio.m_wBitsPerSample) == 54);
static_assert(offsetof(__tVXFrameInfo, audio.m_wSampleRate) == 56);
static_assert(offsetof(__tVXFrameInfo, audio.m_wBitrate) == 64);
static_assert(offsetof(__tVXFrameInfo, audio.m_wCapLevel) == 66);
static_assert(offsetof(__tVXFrameInfo, audio.m_wCapError) == 68);
static_assert(offsetof(__tVXFrameInfo, audio.m_wLoopLevel) == 70);

// One compressed frame (64 bytes): what the push worker, the player front,
// the decoders and the audio ports pass to each other; the loop buffer
// stores it byte for byte ahead of its payload.
struct tagRawData {
    u8* m_pbyData;          // 0: payload bytes
    u32 m_dwReserved;       // 8: audio ports: start offset of the payload; carried elsewhere
    u32 m_dwMediaType;      // 12: media type number
    u32 m_dwDataLen;        // 16: payload length (including the start offset)
    u32 m_dwFrameId;        // 20
    u32 m_dwTimeStamp;      // 24: 32-bit media time stamp
    u32 m_dwSSRC;           // 28
    u32 m_dwUnused;         // 32
    u64 m_qwRawTimeStamp;   // 40: the loop buffer uses its low 32 bits
    union {                 // 48: 16 bytes, by media type
        struct {
            u8 m_byFrameType;   // 48: low seven bits 0 = key frame; top two bits producer markers
            u8 m_byFrameRate;   // 49
            u16 m_wWidth;       // 50
            u16 m_wHeight;      // 52
            u8 m_abyUnused[10];
        } video;
        struct {
            u16 m_wChannels;       // 48
            u16 m_wSampleRate;     // 50
            u16 m_wBitsPerSample;  // 52
            u16 m_awExtra[3];      // 54: bitrate (10 bit/s), then two values passed on to the codecs
            u8 m_abyUnused[4];
        } audio;
    };
};
static_assert(sizeof(tagRawData) == 64);
static_assert(offsetof(tagRawData, m_dwReserved) == 8);
static_assert(offsetof(tagRawData, m_dwMediaType) == 12);
static_assert(offsetof(tagRawData, m_dwDataLen) == 16);
static_assert(offsetof(tagRawData, m_dwFrameId) == 20);
static_assert(offsetof(tagRawData, m_dwTimeStamp) == 24);
static_assert(offsetof(tagRawData, m_dwSSRC) == 28);
static_assert(offsetof(tagRawData, m_qwRawTimeStamp) == 40);
static_assert(offsetof(tagRawData, video.m_byFrameType) == 48);
static_assert(offsetof(tagRawData, video.m_byFrameRate) == 49);
static_assert(offsetof(tagRawData, video.m_wWidth) == 50);
static_assert(offsetof(tagRawData, video.m_wHeight) == 52);
static_assert(offsetof(tagRawData, audio.m_wChannels) == 48);
static_assert(offsetof(tagRawData, audio.m_wSampleRate) == 50);
static_assert(offsetof(tagRawData, audio.m_wBitsPerSample) == 52);
static_assert(offsetof(tagRawData, audio.m_awExtra) == 54);

// The two words after bits per sample name the sound stream of a port that
// receives two: a frame whose first word holds the stream mark belongs to
// the stream numbered in the second; every other frame to stream 1.
enum : u32 { RAWAUDIO_WORD_MARK = 0, RAWAUDIO_WORD_STREAM = 1 };
enum : u16 { RAWAUDIO_STREAM_MARK = 240 };
inline bool RawAudioMarked(const tagRawData& f) { return f.audio.m_awExtra[RAWAUDIO_WORD_MARK] == RAWAUDIO_STREAM_MARK; }
inline u16 RawAudioStreamNo(const tagRawData& f) { return f.audio.m_awExtra[RAWAUDIO_WORD_STREAM]; }
// 2 for a frame of the second sound stream, else 1.
inline int RawAudioStream(const tagRawData& f) { return RawAudioMarked(f) && RawAudioStreamNo(f) == 2 ? 2 : 1; }

// The video re-encode parameters a host hands in a __tVXFrameInfo record
// (the port's ConfigReEncode): the target media type where the frame type
// sits, then ten u16 words from byte 52.
struct TVXReEncodeParamView {
    u8 m_abyHead[48];     // 0: the frame record's first fields, unused here
    u32 m_dwMediaType;    // 48: target media type (the frame type field)
    u16 m_wFrameRate;     // 52
    u16 m_wWidth;         // 54
    u16 m_wHeight;        // 56
    u16 m_wKeyInterval;   // 58: frames
    u16 m_wProfile;       // 60
    u16 m_wLevel;         // 62
    u16 m_wBitrate;       // 64: kbit/s
    u16 m_wSpare;         // 66
    u16 m_wQp;            // 68
    u16 m_wBFrameFlags;   // 70
};
static_assert(sizeof(TVXReEncodeParamView) == sizeof(__tVXFrameInfo));
static_assert(offsetof(TVXReEncodeParamView, m_dwMediaType) == offsetof(__tVXFrameInfo, m_dwFrameType));
static_assert(offsetof(TVXReEncodeParamView, m_wFrameRate) == 52);
static_assert(offsetof(TVXReEncodeParamView, m_wWidth) == 54);
static_assert(offsetof(TVXReEncodeParamView, m_wHeight) == 56);
static_assert(offsetof(TVXReEncodeParamView, m_wKeyInterval) == 58);
static_assert(offsetof(TVXReEncodeParamView, m_wProfile) == 60);
static_assert(offsetof(TVXReEncodeParamView, m_wLevel) == 62);
static_assert(offsetof(TVXReEncodeParamView, m_wBitrate) == 64);
static_assert(offsetof(TVXReEncodeParamView, m_wQp) == 68);
static_assert(offsetof(TVXReEncodeParamView, m_wBFrameFlags) == 70);

// ---------------------------------------------------------------- capture library

constexpr u32 VXCAP_CAMERA_FORMATS = 100;  // capability entries of a camera

struct TVXCameraParam {  // 24 bytes
    i32 m_nWidth;        // 0
    i32 m_nHeight;       // 4
    i32 m_nFrameRate;    // 8
    i32 m_nDelay;        // 12: carried, never used
    i32 m_bInterlace;    // 16
    i32 m_nCapType;      // 20: 0 I420/Y211, 1 YUY2/DV, 2 MJPEG, 4 RGB24, 5 RGB32
};
static_assert(sizeof(TVXCameraParam) == 24);
static_assert(offsetof(TVXCameraParam, m_nFrameRate) == 8 && offsetof(TVXCameraParam, m_nCapType) == 20);

// A camera as the capture library describes it (3224 bytes). The caller owns
// the two 1024-byte text buffers; the library copies into them, without a
// terminator of its own.
struct TVXCaptureDevInfo {
    i32 m_nIndex;                                    // 0
    char* m_pszName;                                 // 8
    char* m_pszPath;                                 // 16
    TVXCameraParam m_atParam[VXCAP_CAMERA_FORMATS];  // 24
    u8 m_abyReserved[800];                           // 2424
};
static_assert(sizeof(TVXCaptureDevInfo) == 3224);
static_assert(offsetof(TVXCaptureDevInfo, m_pszName) == 8);
static_assert(offsetof(TVXCaptureDevInfo, m_pszPath) == 16);
static_assert(offsetof(TVXCaptureDevInfo, m_atParam) == 24);

// A rectangle in virtual-screen pixels.
struct TVXRect {  // 16 bytes
    i32 x, y, w, h;
};
static_assert(sizeof(TVXRect) == 16);

// Input and output of the desktop capture start.
struct TVXDesktopParam {
    TVXRect* m_ptSrcRect;   // 0: NULL = the whole virtual screen
    TVXRect* m_ptDeskRect;  // 8: NULL = the virtual screen
    i32 m_nMode;            // 16: 5 (screen grab); 2 answers "not supported"
    i32 m_nFrameRate;       // 20: 1..60
    i32 m_bMouse;           // 24: 1 draws the cursor
};
static_assert(sizeof(TVXDesktopParam) == 32);
static_assert(offsetof(TVXDesktopParam, m_nMode) == 16 && offsetof(TVXDesktopParam, m_bMouse) == 24);

// Settings of one encoded stream of a capture channel (64 bytes, i32 fields).
struct VideoCodecInfo {
    i32 m_nStream;       // 0: 0 or 1
    i32 m_nCodec;        // 4: 2 H.264; any other value becomes 3 (H.265) at start
    i32 m_nUnused8;      // 8
    i32 m_nFrameRate;    // 12
    i32 m_nUnused16;     // 16
    i32 m_nBitrate;      // 20: kbit/s
    i32 m_nWidth;        // 24
    i32 m_nHeight;       // 28
    i32 m_nQP;           // 32
    i32 m_nKeyInterval;  // 36: frames
    i32 m_nProfile;      // 40: H.264 66, 77 or 100
    i32 m_nLevel;        // 44
    i32 m_nFlags;        // 48: bit 0 B frames, bit 7 single slice
    i32 m_anZero[3];     // 52
};
static_assert(sizeof(VideoCodecInfo) == 64);
static_assert(offsetof(VideoCodecInfo, m_nFrameRate) == 12 && offsetof(VideoCodecInfo, m_nBitrate) == 20);
static_assert(offsetof(VideoCodecInfo, m_nWidth) == 24 && offsetof(VideoCodecInfo, m_nFlags) == 48);

// Frame kinds and codecs of TVEEncFrame.
enum : u32 { VE_KIND_OTHER = 0, VE_KIND_KEY = 3, VE_KIND_P = 4 };
enum : u32 { VE_CODEC_OTHER = 0, VE_CODEC_H264 = 2, VE_CODEC_H265 = 3 };

// One encoded frame handed to the capture library's host (56 bytes).
struct TVEEncFrame {
    u32 m_dwPort;          // 0: encoder port
    u32 m_dwFrameKind;     // 4: VE_KIND_*
    u32 m_dwCodec;         // 8: VE_CODEC_*
    u16 m_wWidth;          // 12
    u16 m_wHeight;         // 14
    u8 m_abyReserved[8];   // 16: zero
    u64 m_qwTimeStamp;     // 24: the raw picture's 90 kHz time stamp
    u64 m_qwCaptureTime;   // 32: milliseconds
    u8* m_pData;           // 40: valid during the callback only
    u32 m_dwCapacity;      // 48: size of the encoder's output buffer
    u32 m_dwLength;        // 52: bytes of this frame
};
static_assert(sizeof(TVEEncFrame) == 56);
static_assert(offsetof(TVEEncFrame, m_dwFrameKind) == 4 && offsetof(TVEEncFrame, m_wWidth) == 12);
static_assert(offsetof(TVEEncFrame, m_qwTimeStamp) == 24 && offsetof(TVEEncFrame, m_pData) == 40);
static_assert(offsetof(TVEEncFrame, m_dwLength) == 52);

// The capture library's callbacks: encoded frames (with their digest while
// MD5 marking is on, else NULL) and frame-rate/bitrate statistics.
struct TVEMD5Info;
using TVXEncodeCB = void (*)(TVEEncFrame* pFrame, TVEMD5Info* pDigest, void* pContext);
using TVXEncodeObserver = void (*)(u32 dwPort, u32 dwFps, u32 dwKbps);

// ---------------------------------------------------------------- statistics

// Statistics of a player port (96 bytes): the video decoder stream fills the
// video fields, the audio decoder port the audio ones, the player front the rest.
struct TVxvDecStatisEx {
    u32 dwSize;              // 0: 96, set by the caller
    u8 byVideoFrameRate;     // 4: decoded frames per second, 2-second window
    u8 byReserved;           // 5
    u16 wVideoBitRate;       // 6: kbit/s, 50-frame window
    u16 wAudioBitRate;       // 8: kbit/s
    u16 wReserved;           // 10
    u32 dwVideoRecvFrame;    // 12
    u32 dwAudioRecvFrame;    // 16
    u32 dwVideoLoseFrame;    // 20
    u32 dwAudioLoseFrame;    // 24
    u16 wVideoLoseRatio;     // 28: per cent, 2-second window
    u16 wAudioLoseRatio;     // 30: per cent, 2-second window
    u32 dwOutOfOrder;        // 32: video frames whose id is not after the last decoded one
    u32 dwIndexLose;         // 36: video frames lost to id gaps
    u32 dwSizeLose;          // 40: video frames refused for their size
    u32 dwFullLose;          // 44: video frames lost to a full buffer
    u32 dwAudioSizeLose;     // 48
    u32 dwAudioFullLose;     // 52
    u32 dwAvrVideoBitRate;   // 56: kbit/s over the last 60 s
    u32 dwAvrAudioBitRate;   // 60: kbit/s over the last 60 s
    u32 dwWaitKeyFrame;      // 64: 1 while waiting for a key frame
    u32 dwDecdWidth;         // 68
    u32 dwDecdHeight;        // 72
    u32 dwDecodeType;        // 76: 0 software, 1 hardware
    u32 dwDrawMode;          // 80: the video player's draw mode
    u32 dwVerticalSync;      // 84: 0 off, 1 on
    u32 dwAudioStreamNum;    // 88: sound streams of the playing file
    u32 dwAudioStream;       // 92: the selected audio stream (1 or 2)
};
static_assert(sizeof(TVxvDecStatisEx) == 96);
static_assert(offsetof(TVxvDecStatisEx, byVideoFrameRate) == 4 && offsetof(TVxvDecStatisEx, wVideoBitRate) == 6);
static_assert(offsetof(TVxvDecStatisEx, wAudioBitRate) == 8 && offsetof(TVxvDecStatisEx, dwVideoRecvFrame) == 12);
static_assert(offsetof(TVxvDecStatisEx, dwAudioRecvFrame) == 16 && offsetof(TVxvDecStatisEx, dwVideoLoseFrame) == 20);
static_assert(offsetof(TVxvDecStatisEx, dwAudioLoseFrame) == 24 && offsetof(TVxvDecStatisEx, wVideoLoseRatio) == 28);
static_assert(offsetof(TVxvDecStatisEx, wAudioLoseRatio) == 30 && offsetof(TVxvDecStatisEx, dwOutOfOrder) == 32);
static_assert(offsetof(TVxvDecStatisEx, dwIndexLose) == 36 && offsetof(TVxvDecStatisEx, dwSizeLose) == 40);
static_assert(offsetof(TVxvDecStatisEx, dwFullLose) == 44 && offsetof(TVxvDecStatisEx, dwAudioSizeLose) == 48);
static_assert(offsetof(TVxvDecStatisEx, dwAudioFullLose) == 52 && offsetof(TVxvDecStatisEx, dwAvrVideoBitRate) == 56);
static_assert(offsetof(TVxvDecStatisEx, dwAvrAudioBitRate) == 60 && offsetof(TVxvDecStatisEx, dwWaitKeyFrame) == 64);
static_assert(offsetof(TVxvDecStatisEx, dwDecdWidth) == 68 && offsetof(TVxvDecStatisEx, dwDecdHeight) == 72);
static_assert(offsetof(TVxvDecStatisEx, dwDecodeType) == 76 && offsetof(TVxvDecStatisEx, dwDrawMode) == 80);
static_assert(offsetof(TVxvDecStatisEx, dwVerticalSync) == 84 && offsetof(TVxvDecStatisEx, dwAudioStreamNum) == 88);
static_assert(offsetof(TVxvDecStatisEx, dwAudioStream) == 92);

// The older statistics record of a player port (84 bytes): the fields of
// TVxvDecStatisEx without the leading size, each 4 bytes earlier, and
// without the stream count and the selected stream.
struct TVxvDecStatis {
    u8 byVideoFrameRate;     // 0
    u8 byReserved;           // 1
    u16 wVideoBitRate;       // 2
    u16 wAudioBitRate;       // 4
    u16 wReserved;           // 6
    u32 dwVideoRecvFrame;    // 8
    u32 dwAudioRecvFrame;    // 12
    u32 dwVideoLoseFrame;    // 16
    u32 dwAudioLoseFrame;    // 20
    u16 wVideoLoseRatio;     // 24
    u16 wAudioLoseRatio;     // 26
    u32 dwOutOfOrder;        // 28
    u32 dwIndexLose;         // 32
    u32 dwSizeLose;          // 36
    u32 dwFullLose;          // 40
    u32 dwAudioSizeLose;     // 44
    u32 dwAudioFullLose;     // 48
    u32 dwAvrVideoBitRate;   // 52
    u32 dwAvrAudioBitRate;   // 56
    u32 dwWaitKeyFrame;      // 60
    u32 dwDecdWidth;         // 64
    u32 dwDecdHeight;        // 68
    u32 dwDecodeType;        // 72
    u32 dwDrawMode;          // 76
    u32 dwVerticalSync;      // 80
};
static_assert(sizeof(TVxvDecStatis) == 84);
static_assert(offsetof(TVxvDecStatis, byVideoFrameRate) == 0 && offsetof(TVxvDecStatis, wVideoBitRate) == 2);
static_assert(offsetof(TVxvDecStatis, wAudioBitRate) == 4 && offsetof(TVxvDecStatis, dwVideoRecvFrame) == 8);
static_assert(offsetof(TVxvDecStatis, dwAudioRecvFrame) == 12 && offsetof(TVxvDecStatis, dwVideoLoseFrame) == 16);
static_assert(offsetof(TVxvDecStatis, dwAudioLoseFrame) == 20 && offsetof(TVxvDecStatis, wVideoLoseRatio) == 24);
static_assert(offsetof(TVxvDecStatis, wAudioLoseRatio) == 26 && offsetof(TVxvDecStatis, dwOutOfOrder) == 28);
static_assert(offsetof(TVxvDecStatis, dwIndexLose) == 32 && offsetof(TVxvDecStatis, dwSizeLose) == 36);
static_assert(offsetof(TVxvDecStatis, dwFullLose) == 40 && offsetof(TVxvDecStatis, dwAudioSizeLose) == 44);
static_assert(offsetof(TVxvDecStatis, dwAudioFullLose) == 48 && offsetof(TVxvDecStatis, dwAvrVideoBitRate) == 52);
static_assert(offsetof(TVxvDecStatis, dwAvrAudioBitRate) == 56 && offsetof(TVxvDecStatis, dwWaitKeyFrame) == 60);
static_assert(offsetof(TVxvDecStatis, dwDecdWidth) == 64 && offsetof(TVxvDecStatis, dwDecdHeight) == 68);
static_assert(offsetof(TVxvDecStatis, dwDecodeType) == 72 && offsetof(TVxvDecStatis, dwDrawMode) == 76);
static_assert(offsetof(TVxvDecStatis, dwVerticalSync) == 80);
