#pragma once
// The reading side of the TS/PS library: program streams and transport
// streams back into media frames, one FRAMEHDR per frame, through reader
// handles. Every call runs on the caller's thread; callbacks run inside the
// input call that caused them. A reader is used by one caller at a time.
//
// Two builds come from these sources: the push worker's, and the playing
// library's older one (TSPS_PLAYER_BUILD: fixed 2 MiB frames, its own
// stream-type map, AAC and Opus passed as they are, picture size and key
// flag from the registered picture-information functions).
#include "vxmedia/framehdr.h"
#include "zep/zeptypes.h"

// The reading side is exported from the playing library that carries it.
#define TSPS_READ_API __attribute__((visibility("default")))

// Result codes of the reading side.
enum : u16 {
    TSPS_ERR_READ_HANDLE = 18000,  // NULL handle or handle not valid
    TSPS_ERR_PES_INPUT = 18001,    // PesRead: bad input or packet shorter than its header
    TSPS_ERR_PES_PREFIX = 18002,   // PesRead: no 00 00 01
    TSPS_ERR_PES_MARKER = 18004,   // PesRead: the '10' bits are wrong
    TSPS_ERR_PES_PTS_FLAG = 18005, // PesRead: PTS_DTS_flags 2 and the bits before the PTS differ
    TSPS_ERR_PES_PTSDTS_FLAG = 18006,
    TSPS_ERR_PES_DTS_BITS = 18007,
    TSPS_ERR_STREAM = 18009,       // padding, map or private stream; or a frame of no deliverable type
    TSPS_ERR_TS_INPUT = 18201,     // NULL reader or data, or not 188 bytes
    TSPS_ERR_TS_UNITSTART = 18202,
    TSPS_ERR_TS_HEADERLEN = 18204,
    TSPS_ERR_TS_SECTIONLEN = 18205,
    TSPS_ERR_TS_TABLEID = 18206,
    TSPS_ERR_TS_SYNTAX = 18207,
    TSPS_ERR_TS_FIX0 = 18208,
    TSPS_ERR_TS_PROGRAMS = 18209,  // not exactly one program, or a PMT without a known stream
    TSPS_ERR_TS_PID = 18210,       // PID not in the PMT, or no slot for its stream type
    TSPS_ERR_TS_TYPE = 18211,      // a completed PES of a type not delivered
    TSPS_ERR_TS_FULL = 18212,      // slot buffer full
    TSPS_ERR_TS_SYNC = 18213,      // lost sync
    TSPS_ERR_PS_INPUT = 18401,     // NULL reader or input
    TSPS_ERR_PS_SCAN = 18402,
    TSPS_ERR_PS_LEFTOVER = 18403,  // leftover bytes would exceed the frame size
};

// Kinds of a reader handle (as of a writer handle).
enum : u32 { TSPS_READ_KIND_TS = 0, TSPS_READ_KIND_PS = 1 };

// The frame callback: the reader's record, valid only during the call.
using TTspsFrameCallBack = void (*)(FRAMEHDR* ptFrame, void* pContext);
// Media types of the video, first-audio and second-audio streams (255: none).
using TTspsStreamInfoCallBack = void (*)(u8 byVideo, u8 byAudio1, u8 byAudio2, void* pContext);

// What PesRead found in one PES packet.
struct TPesInfo {
    u32 m_dwPts;            // low 32 bits of the 33-bit PTS
    u32 m_dwPts32;          // bit 32
    u32 m_dwDts;            // PTS when only a PTS is present
    u32 m_dwDts32;
    u16 m_wPesPacketLength;
    u32 m_dwEsLength;       // packet bytes minus the payload start
    u32 m_dwPacketLength;   // bytes handed to PesRead
    u8 m_byStreamId;
    u8 m_byScrambling;
    u8 m_byPriority;
    u8 m_byDataAlignment;
    u8 m_byCopyright;
    u8 m_byOriginal;
    u8 m_byPtsDtsFlags;
    u8 m_byEscr;
    u8 m_byEsRate;
    u8 m_byTrickMode;
    u8 m_byAdditionalCopy;
    u8 m_byCrc;
    u8 m_byExtension;
    u8 m_byHeaderDataLength;
    u32 m_bTimeStamp;       // set by a packet with a PTS, never cleared by one without
    u32 m_bDtsValid;        // a frame of this reader carried a time stamp
    const u8* m_pbyPayload;
    const u8* m_pbyPacket;
};

// Reads one PES packet header. 0 or a code.
TSPS_READ_API u16 PesRead(const u8* pbyData, u32 dwLen, TPesInfo* ptInfo);

// The media type of an MPEG system stream type; 255 for none.
TSPS_READ_API u8 TsPsPTCovertStream2Rtp(u8 byStreamType);

struct TTspsReadHandle;
using TSPSREADHANDLE = TTspsReadHandle*;

#ifdef TSPS_PLAYER_BUILD
// A program-stream reader of 2 MiB frames; NULL when memory is short.
TSPS_READ_API TSPSREADHANDLE TspsReadOpen(void* pContext, TTspsFrameCallBack pfnFrame);

// The player's picture-information functions: frame, length, result (key
// flag, width, height); -1 on failure. The playing library registers its own.
using TTspsPicInfoFunc = int (*)(const u8* pbyFrame, u32 dwLen, i32 anResult[3]);
TSPS_READ_API void TspsReadSetPicInfoFuncs(TTspsPicInfoFunc pfnH264, TTspsPicInfoFunc pfnH265, TTspsPicInfoFunc pfnSvac);
#else
// A program-stream reader whose frames may hold dwMaxFrameSize bytes (at
// least 512 KiB); NULL when memory is short.
TSPS_READ_API TSPSREADHANDLE TspsReadOpen(void* pContext, u32 dwMaxFrameSize, TTspsFrameCallBack pfnFrame);
#endif
// A transport-stream reader (188 bytes per input call); NULL when memory is short.
TSPS_READ_API TSPSREADHANDLE TspsReadOpenTs(void* pContext, TTspsFrameCallBack pfnFrame);
// Sets the stream-information callback of either kind (none after open).
TSPS_READ_API u16 TspsReadSetStreamInfoCallBack(TSPSREADHANDLE hHandle, TTspsStreamInfoCallBack pfn, void* pContext);
// Closes the reader of either kind and frees the handle.
TSPS_READ_API u16 TspsReadClose(TSPSREADHANDLE hHandle);
// Feeds bytes; the RTP time stamp is that of the input (a transport stream ignores it).
TSPS_READ_API u16 TspsReadInputStream(TSPSREADHANDLE hHandle, const u8* pbyData, u32 dwLen, u32 dwRtpTimeStamp);
// Program stream: drops what is held and starts over at the next input; transport stream: nothing.
TSPS_READ_API u16 TspsReadREsetStream(TSPSREADHANDLE hHandle);
