// The object table and the SIO calls.
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "medianet/medianet.h"
#include "rtmppull.h"
#include "rtmppush.h"
#include "streamout/streamout.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"

namespace sio {
void StartPollThread();
}

namespace {

struct TSioObj {
    // Kind 1, the only kind created. Shared with a reconnect in progress,
    // which runs without the table lock: the publisher is freed by whichever
    // of the two lets go of it last.
    std::shared_ptr<CRtmpPush> m_pObj;
    std::unique_ptr<CRtmpPull> m_pPull; // kind 2, torn down only
    u32 m_dwKind = 0;
    // A reconnect is running: frames for the stream are counted and dropped
    // meanwhile, as sends to a closed session are.
    bool m_bReconnecting = false;
    u32 m_dwDropped = 0;
    bool InUse() const { return m_pObj || m_pPull; }
};

struct TSioTable {
    // Guards obj and every call on a table object except a reconnect, which
    // may take up to the connect limit and runs on its own shared reference.
    CSemHelper lock;
    TSioObj obj[SIO_MAX_OBJ];
};

TSioTable& Table() {
    static TSioTable t;
    return t;
}

bool ValidId(u32 id) { return id >= 1 && id <= SIO_MAX_OBJ; }

// Frees a publisher whose sender thread has stopped; one still running keeps
// its publisher alive for good rather than run on freed memory.
void DestroyPush(std::unique_ptr<CRtmpPush> p) {
    if (p && !p->Shutdown()) {
        SioLog("[SIO_DestroyObj] sender thread still running, publisher kept");
        (void)p.release();
    }
}

std::shared_ptr<CRtmpPush> SharePush(std::unique_ptr<CRtmpPush> p) {
    return std::shared_ptr<CRtmpPush>(p.release(), [](CRtmpPush* q) { DestroyPush(std::unique_ptr<CRtmpPush>(q)); });
}

}  // namespace

void SioLog(const char* szFormat, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, szFormat);
    const int n = std::vsnprintf(text, sizeof text, szFormat, ap);
    va_end(ap);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        ZepPrintf(TRUE, TRUE, "[zozaridarir]格式化字符串的时候，字符越界！\r\n");
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    ZepPrintf(TRUE, TRUE, "[zozaridarir][%s]%s\n", stamp, text);
    std::printf("%s\n", text);
}

BOOL32 SIO_Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ZepIsInitialized()) ZepInit(FALSE);
        sio::IgnoreSigPipe();
        sio::StartPollThread();
        (void)VxvSocketStartup();
        Table().lock.CreateSem();
    });
    return TRUE;
}

u32 SIO_CreatePushObj(const char* url, u32* pdwId, void* pContext, TSioFrameCB pfnFrame) {
    SioLog("[SIO_CreatePushObj]  url:%s ", url ? url : "");
    auto push = std::make_unique<CRtmpPush>();
    TSioTable& t = Table();
    CSemLockGuard g(t.lock, "SIO_CreatePushObj");
    u32 slot = SIO_MAX_OBJ;
    for (u32 i = 0; i < SIO_MAX_OBJ; ++i)
        if (!t.obj[i].InUse()) { slot = i; break; }
    if (slot == SIO_MAX_OBJ) {
        g.Release();
        push.reset();
        SioLog("[SIO_CreatePushObj]  full !!!!");
        return SIO_TABLE_FULL;
    }
    if (pdwId) *pdwId = slot + 1;
    if (!url || !*url || !push->ConnectRtmp(url, pfnFrame, pContext)) {
        SioLog("[SIO_CreatePushObj] ConnectRtmp failed !!!");
        if (pdwId) *pdwId = 0;
        g.Release();
        DestroyPush(std::move(push));
        return SIO_CONNECT_FAILED;
    }
    t.obj[slot].m_pObj = SharePush(std::move(push));
    t.obj[slot].m_dwKind = SIO_OBJ_RTMPPUSH;
    t.obj[slot].m_bReconnecting = false;
    t.obj[slot].m_dwDropped = 0;
    SioLog("[SIO_CreatePushObj]  url:%s ok  id:%d ", url, slot + 1);
    return SIO_OK;
}

u32 SIO_InputFrame(u32 dwId, const FRAMEHDR* pFrame) {
    if (!ValidId(dwId)) {
        SioLog("[SIO_InputFrame] dwId:%d failed !!!", dwId);
        return SIO_BAD_ID;
    }
    TSioTable& t = Table();
    CSemLockGuard g(t.lock, "SIO_InputFrame");
    TSioObj& o = t.obj[dwId - 1];
    CRtmpPush* p = o.m_pObj.get();
    if (!p) {
        SioLog("[SIO_InputFrame] g_tSIO_OBJ[%d].m_pObj is null !!!", dwId - 1);
        return SIO_BAD_ID;
    }
    if (o.m_bReconnecting) {
        ++o.m_dwDropped;
        return SIO_OK;
    }
    if (!p->Cache().SendFrame(pFrame)) {
        SioLog("[SIO_InputFrame] InputFrame failed !!!");
        return SIO_REFUSED;
    }
    return SIO_OK;
}

u32 SIO_CheckCnt(u32 dwId) {
    if (!ValidId(dwId)) {
        SioLog("[SIO_CheckCnt] dwId:%d failed !!!", dwId);
        return SIO_BAD_ID;
    }
    TSioTable& t = Table();
    std::shared_ptr<CRtmpPush> p;
    {
        CSemLockGuard g(t.lock, "SIO_CheckCnt");
        TSioObj& o = t.obj[dwId - 1];
        if (!o.m_pObj) return SIO_BAD_ID;
        if (o.m_bReconnecting) return SIO_CHECK_CONNECTED;  // another caller is on it
        if (o.m_pObj->IsStart()) return SIO_CHECK_CONNECTED;
        o.m_bReconnecting = true;
        o.m_dwDropped = 0;
        p = o.m_pObj;
    }
    // The connect may take up to its limit: the table stays free meanwhile,
    // so input for this stream and the others never waits on it.
    SioLog("[SIO_CheckCnt]  Try Connect Rtmp !!!");
    p->Cache().ClearFrame();
    const bool ok = p->ConnectRtmp("", nullptr, nullptr);
    u32 dropped = 0;
    {
        CSemLockGuard g(t.lock, "SIO_CheckCnt");
        TSioObj& o = t.obj[dwId - 1];
        if (o.m_pObj == p) {  // not destroyed meanwhile
            o.m_bReconnecting = false;
            dropped = std::exchange(o.m_dwDropped, 0);
        }
    }
    if (dropped) SioLog("[SIO_CheckCnt] %u frames dropped while connecting", dropped);
    if (ok) return SIO_OK;
    std::printf("无法连接媒体服务器!!\n");
    return SIO_CHECK_CONNECTED;
}

void SIO_DestroyObj(u32 dwId) {
    if (!ValidId(dwId)) {
        SioLog("[SIO_DestroyObj] dwId:%d failed !!!", dwId);
        return;
    }
    TSioTable& t = Table();
    {
        CSemLockGuard g(t.lock, "SIO_DestroyObj");
        TSioObj& o = t.obj[dwId - 1];
        if (!o.InUse()) return;
        o.m_dwKind = 0;
        o.m_bReconnecting = false;
        o.m_dwDropped = 0;
        // Destroyed under the lock, as the design does: no frame reaches it
        // half torn down. A reconnect still running holds its own reference
        // and frees the publisher when it returns.
        o.m_pObj.reset();
        o.m_pPull.reset();
    }
}
