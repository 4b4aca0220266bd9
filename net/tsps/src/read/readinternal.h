#pragma once
// The readers behind the handles: program stream and transport stream.
#include <cstdlib>
#include <memory>

#include "tsps/tsps.h"
#include "tsps/tspsread.h"

namespace tspsread {

// The readers' buffers: zeroed (calloc, so that pages are touched only when
// used), NULL when memory is short.
struct TFreeDeleter {
    void operator()(u8* p) const { std::free(p); }
};
using TBytes = std::unique_ptr<u8[], TFreeDeleter>;
TBytes AllocBytes(u32 dwSize);

constexpr u32 PS_MAX_ENTRIES = 4;
constexpr u8 PS_NO_STREAM = 0xFF;

// One program-stream reader. No lock: one caller at a time.
struct TPsRead {
    u16 m_wSysHeaderLen = 0;
    // The last program stream map.
    u16 m_wMapLen = 0;
    u8 m_byCurrentNext = 0;
    u8 m_byMapVersion = 0;
    u16 m_wProgramInfoLen = 0;
    u16 m_wEsMapLength = 0;
    u8 m_abyMapType[PS_MAX_ENTRIES] = {};
    u8 m_abyMapId[PS_MAX_ENTRIES] = {};
    u16 m_awMapInfoLen[PS_MAX_ENTRIES] = {};
    u8 m_byMapEntries = 0;

    TTspsFrameCallBack m_pfnFrame = nullptr;
    void* m_pFrameContext = nullptr;
    TTspsStreamInfoCallBack m_pfnStreamInfo = nullptr;
    void* m_pStreamInfoContext = nullptr;

    TBytes m_pbyFrame;  // the frame being assembled
    u32 m_dwFrameLen = 0;
    TBytes m_pbyLeft;   // input not parsed yet
    u32 m_dwLeftLen = 0;

    std::unique_ptr<FRAMEHDR> m_ptFrame;  // reused for every frame
    u32 m_dwPendingRtp = 0;
    u32 m_dwInputRtp = 0;
    std::unique_ptr<TPesInfo> m_ptPesInfo;

    // Streams taken: ids 0xE0, 0xC0, 0xC1 once a map names them (else 0).
    u8 m_byVideoId = 0, m_byAudio1Id = 0, m_byAudio2Id = 0;
    u8 m_byVideoType = 0, m_byAudio1Type = 0, m_byAudio2Type = 0;

    u32 m_dwPendingDts = 0;
    u8 m_byPendingType = 0;
    u8 m_byPendingId = PS_NO_STREAM;

    u32 m_dwLastWidth = 0, m_dwLastHeight = 0;
    u32 m_bNeedMore = 0;  // a header was cut off by the end of the input
    u32 m_bFirstInput = 1;
    u32 m_dwVideoCount = 0, m_dwAudio1Count = 0, m_dwAudio2Count = 0;
    u32 m_dwMaxFrameSize = 0;
};

std::unique_ptr<TPsRead> PsReadOpen(u32 dwMaxFrameSize, void* pContext, TTspsFrameCallBack pfnFrame);
u16 PsReadInputStream(TPsRead* ptRead, const u8* pbyData, u32 dwLen, u32 dwRtpTimeStamp);
u16 PsReadReset(TPsRead* ptRead);

constexpr u32 TS_PACKET = 188;
constexpr u32 TS_MAX_PROGRAMS = 4;
constexpr u32 TS_SLOTS = 4;
constexpr u32 TS_SLOT_BUF = 0x80000;

struct TTsHead {
    u16 u16Pid = 0;
    u8 m_byErr = 0;
    u8 u8UnitStart = 0;
    u8 m_byPriority = 0;
    u8 m_byScrambling = 0;
    u8 m_byAdaptation = 0;
    u8 m_byContinuity = 0;
    u8 m_byAdaptationLen = 0;
    u8 m_byAdaptationFlags = 0;
    u8 m_byHeaderLen = 0;
};

struct TTsPat {
    u32 m_dwCrc = 0;
    u16 m_wSectionLen = 0;
    u16 m_wTsId = 0;
    u16 m_awProgram[TS_MAX_PROGRAMS] = {};
    u16 m_awNetworkPid[TS_MAX_PROGRAMS] = {};
    u16 m_awPmtPid[TS_MAX_PROGRAMS] = {};
    u8 m_byVersion = 0, m_byCurrentNext = 0, m_bySection = 0, m_byLastSection = 0;
    u8 m_byPrograms = 0;
};

struct TTsPmt {
    u32 m_dwCrc = 0;
    u16 m_wSectionLen = 0;
    u16 m_wProgram = 0;
    u16 m_wPcrPid = 0;
    u16 m_wProgramInfoLen = 0;
    u16 m_awPid[TS_MAX_PROGRAMS] = {};
    u16 m_awInfoLen[TS_MAX_PROGRAMS] = {};
    u8 m_byVersion = 0, m_byCurrentNext = 0, m_bySection = 0, m_byLastSection = 0;
    u8 m_abyType[TS_MAX_PROGRAMS] = {};
    u8 m_byStreams = 0;
};

struct TTsSlot {
    TBytes m_pbyBuf;  // TS_SLOT_BUF bytes
    u32 m_dwHeld = 0;
    std::unique_ptr<TPesInfo> m_ptPesInfo;
    u32 m_dwExpected = 0;  // PES_packet_length + 6; 0 until known, 6 for an unbounded PES
    u32 m_bStarted = 0;
    u8 m_byType = 0;
    u8 m_byLastType = 0;
    u32 m_dwFrameCount = 0;
};

// One transport-stream reader.
struct TTsRead {
    TTsHead m_tHead;
    TTsPat m_tPat;
    std::unique_ptr<TTsPmt> m_aptPmt[TS_MAX_PROGRAMS];
    TTspsFrameCallBack m_pfnFrame = nullptr;
    void* m_pFrameContext = nullptr;
    TTspsStreamInfoCallBack m_pfnStreamInfo = nullptr;
    void* m_pStreamInfoContext = nullptr;
    u32 m_bSingleProgram = 0;
    std::unique_ptr<FRAMEHDR> m_ptFrame;
    TTsSlot m_atSlot[TS_SLOTS];
    u32 m_bResync = 1;
    u8 m_abyPacket[TS_PACKET] = {};
    u32 m_dwCarry = 0;
};

std::unique_ptr<TTsRead> TsReadOpen(void* pContext, TTspsFrameCallBack pfnFrame);
u16 TsReadInputStream(TTsRead* ptRead, const u8* pbyData, u32 dwLen);

}  // namespace tspsread

// A reader handle: valid when kind PS has a program-stream reader or kind TS
// a transport-stream reader.
struct TTspsReadHandle {
    u32 m_dwKind = TSPS_READ_KIND_PS;
    std::unique_ptr<tspsread::TTsRead> m_ptTsRead;
    std::unique_ptr<tspsread::TPsRead> m_ptPsRead;
};
