// Start-up of the RTP media network library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "medianet/medianet.h"
#include "medianet/netsettings.h"
#include "netinternal.h"
#include "platform/module.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"

namespace medianet {

TMedianet::~TMedianet() {
    // A host that quit the platform first leaves the threads as they are:
    // ending now, the receive thread would hand its buffer back to a pool
    // that is gone.
    if (!ZepIsInitialized()) return;
    g_bExitTask = TRUE;
    bRtcpExit = TRUE;
    if (rcvTask && g_hWatchSocket.Valid()) {
        // Wakes the receive thread out of its wait; it sees the exit flag.
        const u8 msg[16] = {};
        SendWatchMsg(*this, msg);
    }
    // The RTCP thread looks at its flag once a second.
    constexpr u32 kWaitMs = 3000;
    if (rcvTask && !ZepTaskWaitExit(rcvTask.get(), kWaitMs))
        ZepPrintf(TRUE, FALSE, "[medianet] receive thread still running at exit\n");
    if (rtcpTask && !ZepTaskWaitExit(rtcpTask.get(), kWaitMs))
        ZepPrintf(TRUE, FALSE, "[medianet] RTCP thread still running at exit\n");
}

TMedianet& Net() {
    static TMedianet net;
    return net;
}

bool IsMulticast(u32 dwAddr) {
    const u32 first = ntohl(dwAddr) >> 24;
    return first >= 224 && first <= 239;
}

bool IsBroadcastLike(u32 dwAddr) { return (ntohl(dwAddr) & 0xFF) == 0xFF; }

}  // namespace medianet

using namespace medianet;

namespace {

bool MakeSem(SemPtr& slot) {
    slot.reset();
    SEMHANDLE h = nullptr;
    if (!ZepSemBCreate(&h)) return false;
    slot.reset(h);
    return true;
}

// NetDebugCfg.ini: SocketMode and TosInfo from the working directory, the
// other sections from the program's folder.
void ReadSettingsOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        NetReadDebugCfg(MedianetSettings(), std::string("./") + NET_DEBUG_CFG, plat::ProgramFolder() + NET_DEBUG_CFG);
    });
}

// Steps up to the running receive thread; a code on failure.
u32 StartSocketsAndReceiveThread(TMedianet& n) {
    // Socket lists, zeroed and empty.
    n.g_tRcvSockList.assign(n.g_nMaxRcvSockNum, nullptr);
    n.g_tRcvSockList.clear();
    n.sndSockList.reserve(SND_SOCK_MAX);
    n.sndSockList.clear();
    n.mediaRcvList.clear();
    n.mediaSndList.clear();

    if (!SockInit()) {
        ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup SockInit Error \n");
        return MEDIANET_ERR_SOCK_INIT;
    }

    struct {
        SemPtr* slot;
        const char* name;
    } sems[] = {
        {&n.g_hSem, "g_hSem"},
        {&n.g_hTaskSem, "g_hTaskSem"},
        {&n.g_hCreateDelSem, "g_hCreateDelSem"},
        {&n.g_hMediaRcvSem, "g_hMediaRcvSem"},
        {&n.g_hMediaSndSem, "g_hMediaSndSem"},
        {&n.g_hSndSockSem, "g_hSndSockSem"},
        {&n.g_hGetTimeStampSem, "g_hGetTimeStampSem"},
    };
    for (auto& s : sems) {
        if (!MakeSem(*s.slot)) {
            ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup ZepSemBCreate %s Error  \n", s.name);
            return MEDIANET_ERR_SEM;
        }
    }

    std::srand(static_cast<unsigned>(ZepGetTick64()));

    // The shared raw socket needs CAP_NET_RAW; without it raw sends open their
    // own socket later, so a failure here is only logged.
    n.rawSocket.Reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!n.rawSocket.Valid()) {
        ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup raw socket() Error  \n");
    } else {
        int on = 1;
        if (::setsockopt(n.rawSocket.Get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0)
            ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup set raw socket() IP_HDRINCL  Error  \n");
    }
    if (!MakeSem(n.g_hRawSocketSem))
        ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup ZepSemBCreate g_hRawSocketSem Error  \n");

    plat::Fd watch(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!watch.Valid()) {
        ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup WatchSock socket() Error  \n");
        return MEDIANET_ERR_WATCH_SOCKET;
    }
    bool bound = false;
    for (u32 port = n.watchPort; port <= WATCH_PORT_LAST; ++port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u16>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(watch.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            n.watchPort = static_cast<u16>(port);
            bound = true;
            break;
        }
    }
    if (!bound) {
        ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup WatchSock bind Error  \n");
        n.watchPort = WATCH_PORT_FIRST;
        return MEDIANET_ERR_WATCH_PORT;
    }
    n.g_hWatchSocket = std::move(watch);

    // The receive thread releases g_hTaskSem once it serves the watch socket
    // (or has given up).
    n.g_bExitTask = FALSE;
    n.bRtcpExit = FALSE;
    ZepSemTake(n.g_hTaskSem.get());
    n.rcvTask.reset(ZepTaskCreate(SocketRcvTaskProc, "tRecvDataTask", 50, 0x80000, 0, 0, nullptr));
    if (!n.rcvTask) {
        ZepSemGive(n.g_hTaskSem.get());
        n.g_hWatchSocket.Reset();
        return MEDIANET_ERR_RCV_THREAD;
    }
    ZepSemTake(n.g_hTaskSem.get());
    ZepSemGive(n.g_hTaskSem.get());
    // A thread that gave up (no watch socket, no buffer) serves nothing:
    // start-up must not report success then.
    if (n.dwRcvThreadId == 0) {
        n.rcvTask.reset();
        n.g_hWatchSocket.Reset();
        return MEDIANET_ERR_RCV_THREAD;
    }
    n.bRcvTaskStarted = true;
    return MEDIANET_OK;
}

}  // namespace

u32 VxvSocketStartup() {
    TMedianet& n = Net();
    std::lock_guard<std::mutex> lk(n.startLock);
    if (n.g_nRefCount > 0) {
        ++n.g_nRefCount;
        return MEDIANET_OK;
    }
    ReadSettingsOnce();

    // A start-up that failed only at the RTCP thread left the receive thread
    // running with its sockets and semaphores: those stay.
    if (!n.bRcvTaskStarted) {
        const u32 code = StartSocketsAndReceiveThread(n);
        if (code != MEDIANET_OK) return code;
    }

    n.rtcpTask.reset(ZepTaskCreate(RtcpSndTaskProc, "tSndRtcpTask", 120, 0x80000, 0, 0, nullptr));
    if (!n.rtcpTask) {
        ZepPrintf(TRUE, FALSE, "\n VxvSocketStartup ZepTaskCreate tSndRtcpTask Error  \n");
        return MEDIANET_ERR_RTCP_THREAD;
    }
    ++n.g_nRefCount;
    n.bRunning = true;
    return MEDIANET_OK;
}

u16 VxvWatchPort() {
    TMedianet& n = Net();
    std::lock_guard<std::mutex> lk(n.startLock);
    return n.g_hWatchSocket.Valid() ? n.watchPort : 0;
}

u32 VxvRcvSockCount() { return Net().dwRcvSockCount; }
u32 VxvRcvSockCapacity() { return Net().dwRcvSockCapacity; }
