#pragma once
// Stream output of the push worker: an object table of RTMP publishers, each
// with a frame cache and its sender thread, and the exported RTMP send/pull
// interface with its poll thread.
#include "vxmedia/audiomode.h"
#include "vxmedia/framehdr.h"
#include "zep/zeptypes.h"

// Object table.
constexpr u32 SIO_MAX_OBJ = 1000;
enum : u32 { SIO_OBJ_RTMPPUSH = 1, SIO_OBJ_RTMPPULL = 2, SIO_OBJ_PLAIN = 3 };

// Results of the SIO calls.
enum : u32 {
    SIO_OK = 0,
    SIO_TABLE_FULL = 1,       // SIO_CreatePushObj
    SIO_CONNECT_FAILED = 2,   // SIO_CreatePushObj
    SIO_CHECK_CONNECTED = 1,  // SIO_CheckCnt: connected, or reconnection failed
    SIO_BAD_ID = 3,
    SIO_REFUSED = 4,          // SIO_InputFrame: not copied or queue full
};

// Called on the sender thread after each handled frame (sent or not).
using TSioFrameCB = void (*)(const FRAMEHDR* pFrame, void* pUser);

// Once per process before any other call. Ignores SIGPIPE: librtmp writes to
// sockets the server may have closed.
BOOL32 SIO_Init();
// Creates a publisher for url, connects it and stores its id (1..1000).
// pfnFrame/pContext: the frame callback of the push pipeline, if any.
u32 SIO_CreatePushObj(const char* url, u32* pdwId, void* pContext, TSioFrameCB pfnFrame = nullptr);
// Copies the frame into the publisher's cache.
u32 SIO_InputFrame(u32 dwId, const FRAMEHDR* pFrame);
// 1 connected (or reconnection failed), 0 reconnected just now, 3 bad id.
u32 SIO_CheckCnt(u32 dwId);
void SIO_DestroyObj(u32 dwId);
// The library's log line (screen, file and standard output).
void SioLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// ---- exported RTMP interface ----
constexpr u32 RTMP_API_ERR = 25001;
constexpr u32 RTMP_SLOT_NUM = 16;

struct TRtmpParam {
    char m_szUrl[512];   // 0    zero-terminated
    i32 m_nTimeOut;      // 512  librtmp's link time-out in seconds (0: librtmp's 30)
};
static_assert(sizeof(TRtmpParam) == 516);

// Send slot event: 1 = a message could not be sent, the slot has no session.
using TRtmpSndEventCB = void (*)(u32 dwId, u32 dwEvent, u32 dwParam1, u32 dwParam2, void* pUser);
// Receive slot frame, on the poll thread; the data is valid during the call.
// The callback must not stop or release its own slot.
using TRtmpRcvFrameCB = void (*)(u32 dwId, FRAMEHDR* pFrame, void* pUser);

ZEP_API u32 RtmpInit();
ZEP_API u32 RtmpUnit();
ZEP_API u32 RtmpSndCreate(TRtmpSndEventCB pfnEvent, void* pUser, const TRtmpParam* pParam, u32* pdwId);
ZEP_API u32 RtmpSndStart(u32 dwId);
ZEP_API u32 RtmpInput(u32 dwId, const FRAMEHDR* pFrame);
ZEP_API u32 RtmpSndStop(u32 dwId);
ZEP_API u32 RtmpSndRelease(u32 dwId);
ZEP_API u32 RtmpRcvCreate(u32 dwArg1, void* pArg2, const TRtmpParam* pParam, u32* pdwId);
ZEP_API u32 RtmpSetFrameCallback(u32 dwId, TRtmpRcvFrameCB pfnFrame, void* pUser);
ZEP_API u32 RtmpRcvStart(u32 dwId);
ZEP_API u32 RtmpRcvStop(u32 dwId);
ZEP_API u32 RtmpRcvRelease(u32 dwId);
